// A stand-in of the API library for the utility's tests: it exports the ZqVen names, records
// every call with its arguments, returns scripted results and outputs, and delivers scripted
// list records through the event callback on a thread of its own, as the real library does.
// Tests drive it through the FakeApi* functions, which they bind by name from the same file
// the utility loads.
//
// Built three times: complete; without ZqVenApiInitEx (FAKE_NO_INIT_EX); and without a
// required name (FAKE_MISSING_REQUIRED drops ZqVenSetAdditionalOptions).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apilib/kelvard_api.h"

// C linkage keeps the names unmangled, so a test can find them by their plain spelling with dlsym,
// and default visibility keeps them exported even in a build that hides symbols. The functions
// inside the extern "C" block further down carry only the attribute.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Event {
  uint32_t type;
  std::vector<uint8_t> bytes;
};

struct State {
  // This mutex is not recursive, and Call, Keep and Enqueue each lock it themselves. Code that
  // already holds it must release it before calling them, or the thread blocks on itself.
  std::mutex lock;
  // Signalled when events are queued, when a delivery ends and when the session stops. Worker and
  // FakeApiEmit wait on it for different conditions, hence notify_all: waking just one thread
  // could wake the wrong one.
  std::condition_variable changed;
  std::deque<Event> queue;
  bool busy = false;  // a callback is running
  // Ends Worker and also releases a waiting FakeApiEmit. Clean-up and the destructor set it, and
  // Start clears it for the next session.
  bool stop = false;
  std::thread worker;
  ZqVenEventCallback callback = nullptr;
  void* context = nullptr;

  std::string calls;
  // Keyed by the exported function's name. An entry stays in force for later calls until it is
  // overwritten or the state is reset.
  std::map<std::string, uint32_t> results;
  std::map<std::string, std::vector<uint8_t>> blobs;  // last input record per function
  // When false, a list delivers its records but no end marker, which lets a test drive the caller
  // into its time-out.
  bool sendListEnds = true;

  std::vector<ApiDeviceRecord> devices;
  std::vector<ApiDeviceRecord> interfaces;
  std::vector<Event> duringDeviceList;  // delivered before the device list's end
  std::vector<std::pair<ApiRuleRecord, std::u16string>> rules;  // with their tag text
  bool extended = false;  // started with ZqVenApiInitEx and option bit 0
  std::vector<ApiCallbackRecord> clients;

  CertificateSettings ssl{};
  PasswordSettings password{};
  std::u16string aliasName;
  uint32_t aliasShow = 0;
  uint32_t aliasFixed = 0;
  // Handed out by ZqVenSetAliasSettings, while aliasFixed is handed out by ZqVenGetAliasSettings,
  // so a test can script the two answers separately.
  uint32_t aliasFixedOnSet = 0;
  ApiAdditionalOptions options{};
  uint16_t tcpPort = 33000;
  uint32_t tcpPortState = 0;
  std::u16string logPath;
  uint32_t linkReport = 4;  // what the start reports: 4 link up, 3 the service not reached
  int fileError = 0;        // the errno export and import leave (why the open failed)
  std::u16string importError;
  std::u16string sslError;  // the reason a refused ZqVenSslEnable leaves

  // Unloading the library ends a session that was never cleaned up.
  ~State() {
    {
      std::lock_guard<std::mutex> g(lock);
      stop = true;
      changed.notify_all();
    }
    // Destroying a std::thread that is still joinable terminates the process, so the worker has to
    // be joined here. The lock is released first, because Worker needs it to wake up and see stop.
    if (worker.joinable()) worker.join();
  }
};

// The state is built on first use, and the language makes that initialisation thread-safe. Being a
// static of the library, it is destroyed when the library is unloaded or the process exits, which
// runs ~State.
State& S() {
  static State s;
  return s;
}

// Turns UTF-16 into UTF-8 for the call record. A null pointer becomes "(null)", so the record
// tells it apart from an empty string.
std::string Utf8(const char16_t* s) {
  if (!s) return "(null)";
  std::string r;
  for (; *s; ++s) {
    char32_t c = *s;
    // Looking at s[1] stays in bounds, because s[0] is not the terminator. A pair is joined into
    // one code point: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 in hex, written as F0 9F 98
    // 80. A surrogate without its partner fails this test and goes through the three-byte branch
    // as it is.
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      r += static_cast<char>(c);
    } else if (c < 0x800) {
      r += static_cast<char>(0xC0 | (c >> 6));
      r += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      r += static_cast<char>(0xE0 | (c >> 12));
      r += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      r += static_cast<char>(0xF0 | (c >> 18));
      r += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      r += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return r;
}

// Records the call and returns its scripted result (0 unless set). A test that runs the
// utility as a child process names a file in FAKE_KELVARD_API_LOG to read the calls from.
uint32_t Call(const std::string& name, const std::string& args = "") {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  const std::string line = name + "(" + args + ")\n";
  s.calls += line;
  // The file is opened for appending and closed again on each call, so a line is already written
  // out when the function returns, even if the child process ends abruptly later. The lock is
  // still held here, so lines from different threads do not mix.
  if (const char* log = std::getenv("FAKE_KELVARD_API_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  auto it = s.results.find(name);
  return it == s.results.end() ? 0 : it->second;
}

// Copies the bytes, since the caller's buffer may be gone by the time a test asks for them. A
// later call under the same name replaces the earlier record.
void Keep(const std::string& name, const void* p, size_t n) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  const auto* b = static_cast<const uint8_t*>(p);
  s.blobs[name] = std::vector<uint8_t>(b, b + n);
}

// Packs a record into an event by copying its raw bytes, so T must be trivially copyable. It
// touches only the given vector and takes no lock, which allows its use while the state is locked.
template <class T>
void Push(std::vector<Event>* out, uint32_t type, const T& record) {
  Event e{type, std::vector<uint8_t>(sizeof(T))};
  std::memcpy(e.bytes.data(), &record, sizeof(T));
  out->push_back(std::move(e));
}

void Enqueue(std::vector<Event> events) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& e : events) s.queue.push_back(std::move(e));
  s.changed.notify_all();
}

// The body of the delivery thread: it takes one event at a time from the front of the queue, so
// the callback sees events in the order they were queued and never two at once from this thread.
void Worker() {
  State& s = S();
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    s.changed.wait(g, [&] { return s.stop || !s.queue.empty(); });
    // Stop is tested before the queue is read, so events still waiting when a session ends are not
    // delivered.
    if (s.stop) return;
    Event e = std::move(s.queue.front());
    s.queue.pop_front();
    // Set under the same hold of the lock that removed the event. Otherwise FakeApiEmit could see
    // an empty queue and an idle worker while the callback had yet to run.
    s.busy = true;
    ZqVenEventCallback cb = s.callback;
    void* ctx = s.context;
    // The callback runs without the lock, since it may call an API function that takes it. The
    // callback and context were copied beforehand, so they are not read here while another thread
    // changes them.
    g.unlock();
    // An event without bytes reaches the callback as a null record. The bytes belong to this loop
    // pass, so the callback must copy whatever it wants to keep.
    if (cb) cb(e.type, e.bytes.empty() ? nullptr : e.bytes.data(), ctx);
    g.lock();
    s.busy = false;
    s.changed.notify_all();
  }
}

// The end marker is a zeroed record with the id 0xFFFFFFFF. Device and interface lists share it;
// only the event type given to Push differs.
ApiDeviceRecord DeviceListEnd(uint32_t) {
  ApiDeviceRecord r{};
  r.nDeviceId = 0xFFFFFFFFu;
  return r;
}

}  // namespace

// ---- Control of the fake ----------------------------------------------------------------

FAKE_EXPORT void FakeApiReset() {
  // Clears the scripted data and the records but leaves the session alone: the queue, callback,
  // context, stop flag and worker stay as they are. Lines already written to the log file stay
  // too.
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.clear();
  s.results.clear();
  s.blobs.clear();
  s.sendListEnds = true;
  s.devices.clear();
  s.interfaces.clear();
  s.duringDeviceList.clear();
  s.rules.clear();
  s.extended = false;
  s.clients.clear();
  s.ssl = {};
  s.password = {};
  s.aliasName.clear();
  s.aliasShow = s.aliasFixed = s.aliasFixedOnSet = 0;
  s.options = {};
  s.tcpPort = 33000;
  s.tcpPortState = 0;
  s.logPath.clear();
  s.linkReport = 4;
  s.fileError = 0;
  s.importError.clear();
  s.sslError.clear();
}
FAKE_EXPORT const char* FakeApiCalls() {
  // The returned pointer refers to this static copy, so it holds only until the next FakeApiCalls.
  // The copy keeps the text stable while other calls add to the record.
  static std::string copy;
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  copy = s.calls;
  return copy.c_str();
}
FAKE_EXPORT void FakeApiSetResult(const char* function, uint32_t result) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.results[function] = result;
}
// Copies the last input record of a function; false when it had none of that size.
FAKE_EXPORT bool FakeApiLastInput(const char* function, void* out, size_t size) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.blobs.find(function);
  // The size must match exactly. For a rule packet that means the record, the four bytes of tail
  // length and the tail itself, not just the record.
  if (it == s.blobs.end() || it->second.size() != size) return false;
  std::memcpy(out, it->second.data(), size);
  return true;
}
FAKE_EXPORT void FakeApiSendListEnds(bool on) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.sendListEnds = on;
}
// The parent id decides the list: 0xFFFFFFFF marks a device of the top level, and any other value
// makes the record an interface of that parent.
FAKE_EXPORT void FakeApiAddDevice(const ApiDeviceRecord* r) {
  std::lock_guard<std::mutex> g(S().lock);
  (r->nParentId == 0xFFFFFFFFu ? S().devices : S().interfaces).push_back(*r);
}
// A record of any type delivered during the device list, before its end.
FAKE_EXPORT void FakeApiAddDuringDeviceList(uint32_t type, const void* record, size_t size) {
  std::lock_guard<std::mutex> g(S().lock);
  Event e{type, std::vector<uint8_t>(size)};
  std::memcpy(e.bytes.data(), record, size);
  S().duringDeviceList.push_back(std::move(e));
}
FAKE_EXPORT void FakeApiAddRuleRecord(const ApiRuleRecord* r) {
  std::lock_guard<std::mutex> g(S().lock);
  S().rules.emplace_back(*r, std::u16string());
}
// A rule with tags: its records carry the tag item when the session asked for it.
FAKE_EXPORT void FakeApiAddRuleWithTags(const ApiRuleRecord* r, const char16_t* tags) {
  std::lock_guard<std::mutex> g(S().lock);
  S().rules.emplace_back(*r, std::u16string(tags));
}
FAKE_EXPORT void FakeApiAddClient(const ApiCallbackRecord* r) {
  std::lock_guard<std::mutex> g(S().lock);
  S().clients.push_back(*r);
}
// Delivers one record through the callback now and returns once it was delivered.
FAKE_EXPORT void FakeApiEmit(uint32_t type, const void* record, size_t size) {
  std::vector<Event> v;
  // A null record yields an event without bytes whatever size says, and Worker then passes null to
  // the callback.
  Event e{type, std::vector<uint8_t>(record ? size : 0)};
  if (record && size) std::memcpy(e.bytes.data(), record, size);
  // A rule record is followed by its tail length, so four zero bytes are added to say that the
  // tail is empty.
  if (record && type == 2) e.bytes.resize(e.bytes.size() + 4, 0);  // no tail
  v.push_back(std::move(e));
  Enqueue(std::move(v));
  State& s = S();
  std::unique_lock<std::mutex> g(s.lock);
  // Waits until the whole queue is drained, including events queued earlier, and the callback has
  // returned. It needs a running session, and it must not be called from the callback itself,
  // since busy stays true until that callback returns.
  s.changed.wait(g, [&] { return s.stop || (s.queue.empty() && !s.busy); });
}
FAKE_EXPORT void FakeApiSetSsl(const CertificateSettings* c) {
  std::lock_guard<std::mutex> g(S().lock);
  S().ssl = *c;
}
FAKE_EXPORT void FakeApiSetPassword(const PasswordSettings* p) {
  std::lock_guard<std::mutex> g(S().lock);
  S().password = *p;
}
FAKE_EXPORT void FakeApiSetAlias(const char16_t* name, uint32_t show, uint32_t fixed,
                                 uint32_t fixedOnSet) {
  std::lock_guard<std::mutex> g(S().lock);
  // The name must not be null, as a string cannot be assigned from a null pointer. The setters for
  // the SSL and import reasons do take null and store an empty text.
  S().aliasName = name;
  S().aliasShow = show;
  S().aliasFixed = fixed;
  S().aliasFixedOnSet = fixedOnSet;
}
FAKE_EXPORT void FakeApiSetOptions(const ApiAdditionalOptions* o) {
  std::lock_guard<std::mutex> g(S().lock);
  S().options = *o;
}
FAKE_EXPORT void FakeApiSetTcpPort(uint16_t port) {
  std::lock_guard<std::mutex> g(S().lock);
  S().tcpPort = port;
}
FAKE_EXPORT void FakeApiSetTcpPortState(uint32_t state) {
  std::lock_guard<std::mutex> g(S().lock);
  S().tcpPortState = state;
}
FAKE_EXPORT void FakeApiSetLogPath(const char16_t* path) {
  std::lock_guard<std::mutex> g(S().lock);
  S().logPath = path;
}
FAKE_EXPORT void FakeApiSetLink(uint32_t report) {
  std::lock_guard<std::mutex> g(S().lock);
  S().linkReport = report;
}
FAKE_EXPORT void FakeApiSetSslError(const char16_t* reason) {
  std::lock_guard<std::mutex> g(S().lock);
  S().sslError = reason ? reason : u"";
}
FAKE_EXPORT void FakeApiSetFileError(int error, const char16_t* importReason) {
  std::lock_guard<std::mutex> g(S().lock);
  S().fileError = error;
  S().importError = importReason ? importReason : u"";
}

// ---- The function set -------------------------------------------------------------------

extern "C" {

namespace {
uint32_t Start(const std::string& name, const std::string& args, ZqVenEventCallback callback,
               void* context, bool extended) {
  const uint32_t r = Call(name, args);
  // A scripted failure returns before the session is touched: no callback is registered, no thread
  // is started and no link event is queued.
  if (r != 0) return r;
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.extended = extended;
  s.callback = callback;
  s.context = context;
  s.stop = false;
  // After a clean-up the worker has been moved out and is no longer joinable, so a new thread is
  // made; a second start without a clean-up keeps the running one. The new thread blocks on the
  // lock until this function returns, and stop is already false by then.
  if (!s.worker.joinable()) s.worker = std::thread(Worker);
  // The link comes up (or is found down) after the start returns, as with the real library.
  s.queue.push_back(Event{s.linkReport, {}});
  s.changed.notify_all();
  return 0;
}
}  // namespace

__attribute__((visibility("default"))) uint32_t ZqVenApiInit(ZqVenEventCallback callback,
                                                             void* context) {
  return Start("ZqVenApiInit", "", callback, context, false);
}

#ifndef FAKE_NO_INIT_EX
__attribute__((visibility("default"))) uint32_t ZqVenApiInitEx(ZqVenEventCallback callback,
                                                               void* context,
                                                               const uint32_t* options) {
  // Null options count as 0. Only bit 0 decides on the extended session, while the full value is
  // recorded: 3 is logged as "3" and is extended too.
  const uint32_t bits = options ? *options : 0;
  return Start("ZqVenApiInitEx", std::to_string(bits), callback, context, (bits & 1) != 0);
}
#endif

__attribute__((visibility("default"))) uint32_t ZqVenCleanUp(void) {
  // The scripted result is ignored, and clean-up returns 0 in any case.
  Call("ZqVenCleanUp");
  State& s = S();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.stop = true;
    s.queue.clear();
    s.changed.notify_all();
    // The thread is moved out under the lock but joined after it is released, because Worker must
    // take the lock again to finish. Clean-up must not be called from the callback, as the worker
    // would then join itself.
    t = std::move(s.worker);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(s.lock);
  s.callback = nullptr;
  return 0;
}

__attribute__((visibility("default"))) uint32_t ZqVenGetDeviceList(void) {
  const uint32_t r = Call("ZqVenGetDeviceList");
  if (r) return r;
  std::vector<Event> v;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& d : S().devices) Push(&v, 1, d);
    // These events come after all the device records, so one that repeats a device id reaches the
    // callback as a later change to that device. They are copied, not moved, so that a second
    // request delivers them again.
    for (const auto& e : S().duringDeviceList) v.push_back(e);
    if (S().sendListEnds) Push(&v, 1, DeviceListEnd(1));
  }
  // The events are gathered first and queued after the block has released the lock, which Enqueue
  // takes itself. The request returns at once, and the records arrive later on the worker's
  // thread.
  Enqueue(std::move(v));
  return 0;
}

__attribute__((visibility("default"))) uint32_t ZqVenGetInterfacesList(uint32_t id) {
  // The id is recorded as a signed number, so 0xFFFFFFFF, which asks for the interfaces of all
  // devices, appears as -1.
  const uint32_t r = Call("ZqVenGetInterfacesList", std::to_string(static_cast<int32_t>(id)));
  if (r) return r;
  std::vector<Event> v;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& d : S().interfaces)
      if (d.nParentId == id || id == 0xFFFFFFFFu) Push(&v, 9, d);
    if (S().sendListEnds) Push(&v, 9, DeviceListEnd(9));
  }
  Enqueue(std::move(v));
  return 0;
}

__attribute__((visibility("default"))) uint32_t ZqVenGetRulesList(void) {
  const uint32_t r = Call("ZqVenGetRulesList");
  if (r) return r;
  std::vector<Event> v;
  {
    std::lock_guard<std::mutex> g(S().lock);
    // Each record is followed by its tail length and tail, as the real library delivers it.
    auto push = [&](const ApiRuleRecord& rec, const std::u16string& tags) {
      Event e{2, std::vector<uint8_t>(sizeof(rec) + 4)};
      std::memcpy(e.bytes.data(), &rec, sizeof(rec));
      if (S().extended) {
        // The tail is one item: its type, the length of its text in bytes, then the text. For the
        // tags "ab", l is 4 and t is 12, so the event grows to the record plus 16 bytes. In a
        // session that is not extended, the four length bytes stay zero and nothing follows.
        const uint32_t l = static_cast<uint32_t>(tags.size() * 2), t = 8 + l, type = 1;
        std::memcpy(e.bytes.data() + sizeof(rec), &t, 4);
        e.bytes.resize(sizeof(rec) + 4 + t);
        std::memcpy(e.bytes.data() + sizeof(rec) + 4, &type, 4);
        std::memcpy(e.bytes.data() + sizeof(rec) + 8, &l, 4);
        std::memcpy(e.bytes.data() + sizeof(rec) + 12, tags.data(), l);
      }
      v.push_back(std::move(e));
    };
    for (const auto& [rec, tags] : S().rules) push(rec, tags);
    ApiRuleRecord end{};
    end.nRuleId = 0xFFFFFFFFu;
    // The end marker takes the same path as a rule, so in an extended session it also carries a
    // tag item, with a text length of 0 and a tail of 8 bytes.
    if (S().sendListEnds) push(end, u"");
  }
  Enqueue(std::move(v));
  return 0;
}

__attribute__((visibility("default"))) uint32_t ZqVenGetClientsList(void) {
  const uint32_t r = Call("ZqVenGetClientsList");
  if (r) return r;
  std::vector<Event> v;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (const auto& d : S().clients) Push(&v, 10, d);
    ApiCallbackRecord end{};
    end.nId = 0xFFFFFFFFu;
    end.dwStatus = 7;
    if (S().sendListEnds) Push(&v, 10, end);
  }
  Enqueue(std::move(v));
  return 0;
}

// The function's own name becomes the key for its scripted result and the text in the call record.
// The id is printed signed, so 0xFFFFFFFF reads as -1, unlike in ZqVenEditNickName and
// ZqVenEditRule, which print it unsigned.
#define FAKE_ID_CALL(name)                                                          \
  __attribute__((visibility("default"))) uint32_t name(uint32_t id) {              \
    return Call(#name, std::to_string(static_cast<int32_t>(id)));                  \
  }
FAKE_ID_CALL(ZqVenShareDevice)
FAKE_ID_CALL(ZqVenUnshareDevice)
FAKE_ID_CALL(ZqVenDisconnectDevice)
FAKE_ID_CALL(ZqVenRemoveRule)
FAKE_ID_CALL(ZqVenRemoveClient)
FAKE_ID_CALL(ZqVenLogSetLevel)
FAKE_ID_CALL(ZqVenSetUPnPState)
#undef FAKE_ID_CALL

__attribute__((visibility("default"))) uint32_t ZqVenEditNickName(uint32_t id,
                                                                  const char16_t* name) {
  return Call("ZqVenEditNickName", std::to_string(id) + "," + Utf8(name));
}
// Only the name is recorded, and the output buffer is left untouched even when the result is 0.
// The port list, port name, UPnP state and log level getters behave the same way.
__attribute__((visibility("default"))) uint32_t ZqVenGetDeviceOnPort(uint64_t, char16_t*) {
  return Call("ZqVenGetDeviceOnPort");
}

// The packet is the 3380-byte record and its tail length; both are kept.
__attribute__((visibility("default"))) uint32_t ZqVenAddRule(const void* packet) {
  // The tail length is copied out with memcpy, as the packet is an untyped pointer with no promise
  // of alignment. The packet must hold the record, these four bytes and as many more as they
  // state, since Keep reads that far. It is kept before the result is known, so a refused rule can
  // be examined as well.
  uint32_t tail = 0;
  std::memcpy(&tail, static_cast<const uint8_t*>(packet) + sizeof(ApiRuleRecord), 4);
  Keep("ZqVenAddRule", packet, sizeof(ApiRuleRecord) + 4 + tail);
  ApiRuleRecord rule;
  std::memcpy(&rule, packet, sizeof(rule));
  // Zero-filled and with room for one unit beyond 256, so the text is terminated even if a field
  // of that length is completely filled. ZqVenSetPassword does the same.
  char16_t pass[257] = {};
  std::memcpy(pass, rule.szDevicePass, sizeof(rule.szDevicePass));
  return Call("ZqVenAddRule", "pass=" + Utf8(pass) + ",protected=" +
                                  std::to_string(rule.dwPasswordProtected));
}
__attribute__((visibility("default"))) uint32_t ZqVenEditRule(uint32_t id, const void* packet) {
  uint32_t tail = 0;
  std::memcpy(&tail, static_cast<const uint8_t*>(packet) + sizeof(ApiRuleRecord), 4);
  Keep("ZqVenEditRule", packet, sizeof(ApiRuleRecord) + 4 + tail);
  return Call("ZqVenEditRule", std::to_string(id));
}

__attribute__((visibility("default"))) uint32_t ZqVenGetPortList(uint64_t*, uint32_t*) {
  return Call("ZqVenGetPortList");
}
__attribute__((visibility("default"))) uint32_t ZqVenGetPortName(uint64_t, char16_t*) {
  return Call("ZqVenGetPortName");
}
__attribute__((visibility("default"))) uint32_t ZqVenSetPortName(uint64_t, const char16_t*) {
  return Call("ZqVenSetPortName");
}

__attribute__((visibility("default"))) uint32_t ZqVenGetServerTCP(uint16_t* port) {
  const uint32_t r = Call("ZqVenGetServerTCP");
  if (r == 0) *port = S().tcpPort;
  return r;
}
__attribute__((visibility("default"))) uint32_t ZqVenGetServerTCPState(uint32_t* state) {
  // This getter does not go through Call, so it leaves no trace in the call record and cannot be
  // scripted to fail.
  std::lock_guard<std::mutex> g(S().lock);
  *state = S().tcpPortState;
  return 0;
}
__attribute__((visibility("default"))) uint32_t ZqVenSetServerTCP(uint16_t port) {
  return Call("ZqVenSetServerTCP", std::to_string(port));
}
__attribute__((visibility("default"))) uint32_t ZqVenGetSslState(CertificateSettings* c) {
  const uint32_t r = Call("ZqVenGetSslState");
  if (r == 0) {
    std::lock_guard<std::mutex> g(S().lock);
    *c = S().ssl;
  }
  return r;
}
__attribute__((visibility("default"))) uint32_t ZqVenSslEnable(const CertificateSettings* c) {
  Keep("ZqVenSslEnable", c, sizeof(*c));
  return Call("ZqVenSslEnable");
}
__attribute__((visibility("default"))) uint32_t ZqVenSslDisable(void) {
  return Call("ZqVenSslDisable");
}
__attribute__((visibility("default"))) uint32_t ZqVenGetPassword(PasswordSettings* p) {
  const uint32_t r = Call("ZqVenGetPassword");
  if (r == 0) {
    std::lock_guard<std::mutex> g(S().lock);
    *p = S().password;
  }
  return r;
}
__attribute__((visibility("default"))) uint32_t ZqVenSetPassword(const PasswordSettings* p) {
  Keep("ZqVenSetPassword", p, sizeof(*p));
  char16_t pw[257] = {};
  std::memcpy(pw, p->Password, sizeof(p->Password));
  return Call("ZqVenSetPassword", std::to_string(p->UsePassword) + "," + Utf8(pw));
}
__attribute__((visibility("default"))) uint32_t ZqVenGetUPnPState(uint32_t*) {
  return Call("ZqVenGetUPnPState");
}

__attribute__((visibility("default"))) uint32_t ZqVenGetAliasSettings(char16_t* name,
                                                                      uint32_t chars,
                                                                      uint32_t* show,
                                                                      uint32_t normalise,
                                                                      uint32_t* fixed) {
  // The record says which output pointers were given instead of their values, which would change
  // from run to run.
  const uint32_t r =
      Call("ZqVenGetAliasSettings", std::string(name ? "name" : "null") + "," +
                                        std::to_string(chars) + "," + std::to_string(normalise) +
                                        "," + (fixed ? "fixed" : "null"));
  if (r) return r;
  std::lock_guard<std::mutex> g(S().lock);
  if (name && chars) {
    // One unit is reserved for the terminator: with chars 8 and an alias of ten units, seven are
    // copied and name[7] is set to 0. With chars 0 the subtraction would wrap round, so the test
    // above skips the copy.
    const size_t n = std::min<size_t>(S().aliasName.size(), chars - 1);
    std::memcpy(name, S().aliasName.data(), n * 2);
    name[n] = 0;
  }
  if (show) *show = S().aliasShow;
  if (fixed) *fixed = S().aliasFixed;
  return 0;
}
__attribute__((visibility("default"))) uint32_t ZqVenSetAliasSettings(const char16_t* name,
                                                                      uint32_t show,
                                                                      uint32_t normalise,
                                                                      uint32_t* fixed) {
  const uint32_t r = Call("ZqVenSetAliasSettings", Utf8(name) + "," + std::to_string(show) +
                                                       "," + std::to_string(normalise));
  if (r == 0 && fixed) *fixed = S().aliasFixedOnSet;
  return r;
}

__attribute__((visibility("default"))) uint32_t ZqVenGetAdditionalOptions(
    ApiAdditionalOptions* o) {
  const uint32_t r = Call("ZqVenGetAdditionalOptions");
  if (r == 0) {
    std::lock_guard<std::mutex> g(S().lock);
    *o = S().options;
  }
  return r;
}
#ifndef FAKE_MISSING_REQUIRED
__attribute__((visibility("default"))) uint32_t ZqVenSetAdditionalOptions(
    const ApiAdditionalOptions* o) {
  Keep("ZqVenSetAdditionalOptions", o, sizeof(*o));
  const uint32_t r = Call("ZqVenSetAdditionalOptions");
  if (r == 0) {
    std::lock_guard<std::mutex> g(S().lock);
    // Unlike the SSL and password setters, this one stores what it was given, so a later
    // ZqVenGetAdditionalOptions returns it. A scripted failure leaves the stored options
    // unchanged, though the input is still kept for FakeApiLastInput.
    S().options = *o;
  }
  return r;
}
#endif

namespace {
uint32_t FileCall(const char* name, const char16_t* path) {
  const uint32_t r = Call(name, Utf8(path));
  int error;
  {
    std::lock_guard<std::mutex> g(S().lock);
    error = S().fileError;
  }
  // Set as the last step, after the lock is released, because the file access in Call may itself
  // change errno. It is written on success as well, with 0 unless a test has set another value.
  errno = error;
  return r;
}
}  // namespace
__attribute__((visibility("default"))) uint32_t ZqVenExportSettingsW(const char16_t* path) {
  return FileCall("ZqVenExportSettingsW", path);
}
__attribute__((visibility("default"))) uint32_t ZqVenImportSettingsW(const char16_t* path) {
  return FileCall("ZqVenImportSettingsW", path);
}
__attribute__((visibility("default"))) uint32_t ZqVenGetImportError(char16_t* text,
                                                                    uint32_t chars) {
  // Refusing zero chars also protects the subtraction below from wrapping round. With chars 1 only
  // the terminator is written. The query bypasses Call, so it does not appear in the call record.
  if (!text || chars == 0) return 4;
  std::lock_guard<std::mutex> g(S().lock);
  const size_t n = std::min<size_t>(S().importError.size(), chars - 1);
  std::copy_n(S().importError.data(), n, text);
  text[n] = 0;
  return 0;
}
__attribute__((visibility("default"))) uint32_t ZqVenGetSslError(char16_t* text, uint32_t chars) {
  if (!text || chars == 0) return 4;
  std::lock_guard<std::mutex> g(S().lock);
  const size_t n = std::min<size_t>(S().sslError.size(), chars - 1);
  std::copy_n(S().sslError.data(), n, text);
  text[n] = 0;
  return 0;
}
__attribute__((visibility("default"))) uint32_t ZqVenConnectToClient(const char16_t* host,
                                                                     uint16_t port,
                                                                     const char16_t* password,
                                                                     const char16_t* message) {
  return Call("ZqVenConnectToClient", Utf8(host) + "," + std::to_string(port) + "," +
                                          Utf8(password) + "," + Utf8(message));
}
__attribute__((visibility("default"))) uint32_t ZqVenLogGetLevel(uint32_t*) {
  return Call("ZqVenLogGetLevel");
}
__attribute__((visibility("default"))) uint32_t ZqVenLogGetPath(char16_t* path) {
  const uint32_t r = Call("ZqVenLogGetPath");
  if (r == 0) {
    std::lock_guard<std::mutex> g(S().lock);
    // The function is given no buffer size, so the caller must provide room for 260 units: at most
    // 259 of the path and the terminator. A longer path is cut.
    const size_t n = std::min<size_t>(S().logPath.size(), 259);
    std::memcpy(path, S().logPath.data(), n * 2);
    path[n] = 0;
  }
  return r;
}
__attribute__((visibility("default"))) uint32_t ZqVenLogClear(void) {
  return Call("ZqVenLogClear");
}

}  // extern "C"
