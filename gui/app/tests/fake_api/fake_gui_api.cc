// A stand-in of the API library for the console's model tests: it exports the ZqVen names,
// logs every call with its arguments, returns scripted results and outputs, and delivers
// scripted records through the event callback on a thread of its own, as the real library
// does. Tests drive it through the FakeGui* functions, bound by name from the same file the
// model loads.
//
// Built three times: complete; without ZqVenApiInitEx (FAKE_NO_INIT_EX); and without the last
// required name, ZqVenSetAdditionalOptions (FAKE_NO_LAST).
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apilib/kelvard_api.h"

// Two halves share one global state, and no function holds both of its mutexes at once. The event
// half, under qlock, runs from FakeGuiEmit through the queue to the worker thread and the model's
// callback, with FakeGuiFlush as the way to wait for it. The call half, under lock, runs through
// Call, which logs a request, runs the probe and returns the scripted result. Init starts a fresh
// worker and ZqVenCleanUp stops it, while FakeGuiReset clears the call half alone. C linkage keeps
// the names unmangled, so dlsym can find them.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Event {
  uint32_t type;
  bool hasRecord;
  std::vector<uint8_t> bytes;
};

// The worker is a std::thread in a static object, so it must be joined before the library is
// unloaded or the process ends: destroying a joinable thread terminates the process.
struct State {
  // Delivery.
  std::mutex qlock;
  std::condition_variable qchanged;
  std::deque<Event> queue;
  // True from the moment an event leaves the queue until its callback has returned. An empty queue
  // alone would not tell FakeGuiFlush that delivery is over.
  bool busy = false;
  bool stop = false;
  std::thread worker;
  ZqVenEventCallback callback = nullptr;
  void* context = nullptr;
  uint32_t options = 0;

  // Calls and scripted answers.
  std::mutex lock;
  std::string calls;
  // Keyed by function name. A name without an entry answers 0.
  std::map<std::string, uint32_t> results;
  std::map<uint64_t, std::u16string> portNames;
  uint32_t aliasShow = 0;
  std::u16string importError;
  std::vector<std::vector<uint8_t>> packets;
  void (*probe)(const char*, void*) = nullptr;
  void* probeContext = nullptr;
};

State g_state;

// A null pointer is logged as "(null)", so a test can tell it from an empty string. Each 16-bit
// unit becomes one to three bytes: 0x00E9 is below 0x800 and gives 0xC0 | 3 = 0xC3, then 0x80 |
// 0x29 = 0xA9.
std::string Utf8(const char16_t* s) {
  if (!s) return "(null)";
  std::string r;
  for (; *s; ++s) {
    const char16_t c = *s;
    if (c < 0x80) {
      r += static_cast<char>(c);
    } else if (c < 0x800) {
      r += static_cast<char>(0xC0 | (c >> 6));
      r += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      r += static_cast<char>(0xE0 | (c >> 12));
      r += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return r;
}

// Logs a call, runs the probe on the calling thread and returns the scripted result.
uint32_t Call(const char* name, const std::string& args) {
  void (*probe)(const char*, void*);
  void* ctx;
  uint32_t result = 0;
  {
    std::lock_guard<std::mutex> g(g_state.lock);
    g_state.calls += std::string(name) + "(" + args + ")\n";
    auto it = g_state.results.find(name);
    if (it != g_state.results.end()) result = it->second;
    probe = g_state.probe;
    ctx = g_state.probeContext;
  }
  // The probe runs with the mutex released, because it may block for a while or come back into the
  // library, and std::mutex is not recursive. The result was read before it, so a result scripted
  // by the probe counts from the next call on.
  if (probe) probe(name, ctx);
  return result;
}

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

void Worker() {
  std::unique_lock<std::mutex> g(g_state.qlock);
  for (;;) {
    g_state.qchanged.wait(g, [] { return g_state.stop || !g_state.queue.empty(); });
    // Stop is tested before the queue, so events still waiting are dropped, not delivered.
    if (g_state.stop) return;
    Event e = std::move(g_state.queue.front());
    g_state.queue.pop_front();
    g_state.busy = true;
    ZqVenEventCallback cb = g_state.callback;
    void* ctx = g_state.context;
    // The callback runs without qlock, so it may queue further events or call other library
    // functions. The callback and context were copied while the lock was still held.
    g.unlock();
    // Records are handed out aligned, as the real library does.
    std::vector<uint64_t> aligned((e.bytes.size() + 7) / 8 + 1, 0);
    if (!e.bytes.empty()) std::memcpy(aligned.data(), e.bytes.data(), e.bytes.size());
    if (cb) cb(e.type, e.hasRecord ? aligned.data() : nullptr, ctx);
    g.lock();
    g_state.busy = false;
    // The worker and the callers of FakeGuiFlush wait on the same condition, so waking a single
    // waiter could pick the wrong one.
    g_state.qchanged.notify_all();
  }
}

// Must not run on the worker itself, that is from the event callback, since a thread cannot join
// itself. Without a running worker it just clears the queue and the callback, so a repeated call
// does no harm.
void StopWorker() {
  {
    std::lock_guard<std::mutex> g(g_state.qlock);
    g_state.stop = true;
    g_state.qchanged.notify_all();
  }
  // Joined with qlock released, because the worker needs that mutex to see the stop flag and to
  // finish its current event.
  if (g_state.worker.joinable()) g_state.worker.join();
  std::lock_guard<std::mutex> g(g_state.qlock);
  g_state.queue.clear();
  g_state.callback = nullptr;
  // Lowered again so that the next worker does not return at once.
  g_state.stop = false;
}

// Stopping first is required: assigning to a joinable std::thread terminates the process. It also
// discards events queued before this call, so a test must emit after the model has started.
uint32_t Init(ZqVenEventCallback callback, void* context, const uint32_t* options) {
  StopWorker();
  {
    std::lock_guard<std::mutex> g(g_state.qlock);
    g_state.callback = callback;
    g_state.context = context;
    g_state.options = options ? *options : 0;
  }
  g_state.worker = std::thread(Worker);
  // Both init functions are logged under this one name; the plain one shows up as
  // ZqVenApiInitEx(0).
  return Call("ZqVenApiInitEx", Num(options ? *options : 0));
}

}  // namespace

// ---- Controls ----------------------------------------------------------------------------

FAKE_EXPORT void FakeGuiReset() {
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.calls.clear();
  g_state.results.clear();
  g_state.portNames.clear();
  g_state.aliasShow = 0;
  g_state.importError.clear();
  g_state.packets.clear();
  g_state.probe = nullptr;
  g_state.probeContext = nullptr;
}
// Copies the call log (and clears it when asked); returns its full length.
FAKE_EXPORT size_t FakeGuiCalls(char* out, size_t capacity, bool clear) {
  std::lock_guard<std::mutex> g(g_state.lock);
  const size_t n = g_state.calls.size();
  if (out && capacity) {
    const size_t c = n < capacity - 1 ? n : capacity - 1;
    std::memcpy(out, g_state.calls.data(), c);
    out[c] = 0;
  }
  if (clear) g_state.calls.clear();
  return n;
}
FAKE_EXPORT void FakeGuiSetResult(const char* name, uint32_t result) {
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.results[name] = result;
}
FAKE_EXPORT void FakeGuiSetPortName(uint64_t location, const char16_t* name) {
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.portNames[location] = name;
}
FAKE_EXPORT void FakeGuiSetImportError(const char16_t* text) {
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.importError = text;
}
FAKE_EXPORT void FakeGuiSetAliasShow(uint32_t show) {
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.aliasShow = show;
}
FAKE_EXPORT void FakeGuiSetProbe(void (*probe)(const char*, void*), void* context) {
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.probe = probe;
  g_state.probeContext = context;
}
FAKE_EXPORT uint32_t FakeGuiOptions() {
  std::lock_guard<std::mutex> g(g_state.qlock);
  return g_state.options;
}
// Queues one event (record null when size is 0 and hasRecord is false).
FAKE_EXPORT void FakeGuiEmit(uint32_t type, const void* record, size_t size) {
  Event e{type, record != nullptr, {}};
  if (record) e.bytes.assign(static_cast<const uint8_t*>(record),
                             static_cast<const uint8_t*>(record) + size);
  std::lock_guard<std::mutex> g(g_state.qlock);
  g_state.queue.push_back(std::move(e));
  g_state.qchanged.notify_all();
}
// Waits until every queued event has been delivered.
FAKE_EXPORT void FakeGuiFlush() {
  std::unique_lock<std::mutex> g(g_state.qlock);
  g_state.qchanged.wait(g, [] {
    return (g_state.queue.empty() && !g_state.busy) || !g_state.worker.joinable();
  });
}
FAKE_EXPORT size_t FakeGuiPacketCount() {
  std::lock_guard<std::mutex> g(g_state.lock);
  return g_state.packets.size();
}
// With a null buffer it only reports the size, which lets a caller ask first and copy second. An
// index past the end gives 0.
FAKE_EXPORT size_t FakeGuiPacket(size_t index, void* out, size_t capacity) {
  std::lock_guard<std::mutex> g(g_state.lock);
  if (index >= g_state.packets.size()) return 0;
  const auto& p = g_state.packets[index];
  if (out) std::memcpy(out, p.data(), p.size() < capacity ? p.size() : capacity);
  return p.size();
}

// ---- The function set ------------------------------------------------------------------

namespace {
// A packet is an ApiRuleRecord, a 4-byte tail length and then the tail, so a tail of 10 bytes
// keeps sizeof(ApiRuleRecord) + 14 bytes. Added and edited rules go into one list in call order,
// even when the scripted result is a failure.
void KeepPacket(const void* packet) {
  if (!packet) return;
  const uint8_t* p = static_cast<const uint8_t*>(packet);
  uint32_t tail;
  // Copied, not read through a cast pointer, since the packet's address need not be aligned for a
  // 32-bit read.
  std::memcpy(&tail, p + sizeof(ApiRuleRecord), 4);
  std::lock_guard<std::mutex> g(g_state.lock);
  g_state.packets.emplace_back(p, p + sizeof(ApiRuleRecord) + 4 + tail);
}
}  // namespace

extern "C" {
FAKE_EXPORT uint32_t ZqVenApiInit(ZqVenEventCallback callback, void* context) {
  return Init(callback, context, nullptr);
}
#ifndef FAKE_NO_INIT_EX
FAKE_EXPORT uint32_t ZqVenApiInitEx(ZqVenEventCallback callback, void* context,
                                    const uint32_t* options) {
  return Init(callback, context, options);
}
#endif
FAKE_EXPORT uint32_t ZqVenCleanUp(void) {
  // The worker is joined before the call is logged, so no event reaches the model once this
  // function has returned.
  StopWorker();
  return Call("ZqVenCleanUp", "");
}
FAKE_EXPORT uint32_t ZqVenGetDeviceList(void) { return Call("ZqVenGetDeviceList", ""); }
FAKE_EXPORT uint32_t ZqVenGetInterfacesList(uint32_t id) {
  return Call("ZqVenGetInterfacesList", Num(id));
}
FAKE_EXPORT uint32_t ZqVenGetRulesList(void) { return Call("ZqVenGetRulesList", ""); }
FAKE_EXPORT uint32_t ZqVenGetClientsList(void) { return Call("ZqVenGetClientsList", ""); }
FAKE_EXPORT uint32_t ZqVenShareDevice(uint32_t id) { return Call("ZqVenShareDevice", Num(id)); }
FAKE_EXPORT uint32_t ZqVenUnshareDevice(uint32_t id) {
  return Call("ZqVenUnshareDevice", Num(id));
}
FAKE_EXPORT uint32_t ZqVenDisconnectDevice(uint32_t id) {
  return Call("ZqVenDisconnectDevice", Num(id));
}
FAKE_EXPORT uint32_t ZqVenEditNickName(uint32_t id, const char16_t* name) {
  return Call("ZqVenEditNickName", Num(id) + "," + Utf8(name));
}
FAKE_EXPORT uint32_t ZqVenGetDeviceOnPort(uint64_t, char16_t*) {
  return Call("ZqVenGetDeviceOnPort", "");
}
FAKE_EXPORT uint32_t ZqVenAddRule(const void* packet) {
  KeepPacket(packet);
  return Call("ZqVenAddRule", "");
}
FAKE_EXPORT uint32_t ZqVenEditRule(uint32_t id, const void* packet) {
  KeepPacket(packet);
  return Call("ZqVenEditRule", Num(id));
}
FAKE_EXPORT uint32_t ZqVenRemoveRule(uint32_t id) { return Call("ZqVenRemoveRule", Num(id)); }
// The output pointers are ignored: even with a result of 0 the caller's variables keep the values
// they had. The other queries with unnamed outputs behave the same way.
FAKE_EXPORT uint32_t ZqVenGetPortList(uint64_t*, uint32_t*) { return Call("ZqVenGetPortList", ""); }
FAKE_EXPORT uint32_t ZqVenGetPortName(uint64_t location, char16_t* name) {
  std::u16string found;
  // The name is fetched in a block of its own because Call takes the same mutex.
  bool have;
  {
    std::lock_guard<std::mutex> g(g_state.lock);
    auto it = g_state.portNames.find(location);
    have = it != g_state.portNames.end();
    if (have) found = it->second;
  }
  uint32_t r = Call("ZqVenGetPortName", Hex(location));
  // A location without a scripted name fails with 5, unless the test has scripted another non-zero
  // result, which wins.
  if (r == 0 && !have) r = 5;
  if (r == 0) {
    // Writes up to 255 characters and a terminator, so the caller's buffer must hold 256.
    const size_t n = found.size() < 255 ? found.size() : 255;
    std::memcpy(name, found.data(), n * 2);
    name[n] = 0;
  }
  return r;
}
FAKE_EXPORT uint32_t ZqVenSetPortName(uint64_t location, const char16_t* name) {
  return Call("ZqVenSetPortName", Hex(location) + "," + Utf8(name));
}
FAKE_EXPORT uint32_t ZqVenGetServerTCP(uint16_t*) { return Call("ZqVenGetServerTCP", ""); }
FAKE_EXPORT uint32_t ZqVenSetServerTCP(uint16_t p) { return Call("ZqVenSetServerTCP", Num(p)); }
FAKE_EXPORT uint32_t ZqVenGetSslState(CertificateSettings*) { return Call("ZqVenGetSslState", ""); }
FAKE_EXPORT uint32_t ZqVenSslEnable(const CertificateSettings*) {
  return Call("ZqVenSslEnable", "");
}
FAKE_EXPORT uint32_t ZqVenSslDisable(void) { return Call("ZqVenSslDisable", ""); }
FAKE_EXPORT uint32_t ZqVenGetPassword(PasswordSettings*) { return Call("ZqVenGetPassword", ""); }
FAKE_EXPORT uint32_t ZqVenSetPassword(const PasswordSettings*) {
  return Call("ZqVenSetPassword", "");
}
FAKE_EXPORT uint32_t ZqVenGetUPnPState(uint32_t*) { return Call("ZqVenGetUPnPState", ""); }
FAKE_EXPORT uint32_t ZqVenSetUPnPState(uint32_t on) { return Call("ZqVenSetUPnPState", Num(on)); }
FAKE_EXPORT uint32_t ZqVenGetAliasSettings(char16_t*, uint32_t, uint32_t* showOthers, uint32_t,
                                           uint32_t*) {
  uint32_t show;
  {
    std::lock_guard<std::mutex> g(g_state.lock);
    show = g_state.aliasShow;
  }
  const uint32_t r = Call("ZqVenGetAliasSettings", "");
  // Only this output is filled, and only on success; the alias text and the last output stay as
  // they were.
  if (r == 0 && showOthers) *showOthers = show;
  return r;
}
FAKE_EXPORT uint32_t ZqVenSetAliasSettings(const char16_t*, uint32_t, uint32_t, uint32_t*) {
  return Call("ZqVenSetAliasSettings", "");
}
FAKE_EXPORT uint32_t ZqVenGetAdditionalOptions(ApiAdditionalOptions*) {
  return Call("ZqVenGetAdditionalOptions", "");
}
#ifndef FAKE_NO_LAST
FAKE_EXPORT uint32_t ZqVenSetAdditionalOptions(const ApiAdditionalOptions*) {
  return Call("ZqVenSetAdditionalOptions", "");
}
#endif
FAKE_EXPORT uint32_t ZqVenExportSettingsW(const char16_t* p) {
  return Call("ZqVenExportSettingsW", Utf8(p));
}
FAKE_EXPORT uint32_t ZqVenImportSettingsW(const char16_t* p) {
  return Call("ZqVenImportSettingsW", Utf8(p));
}
// A query of the last answer, not a request: not logged as a call.
FAKE_EXPORT uint32_t ZqVenGetImportError(char16_t* text, uint32_t chars) {
  // The zero check also protects the chars - 1 below, which would wrap to a huge count. With room
  // for 4 characters, "abcdef" comes back as "abc" and a terminator.
  if (!text || chars == 0) return 87;
  std::lock_guard<std::mutex> g(g_state.lock);
  const size_t n = std::min<size_t>(g_state.importError.size(), chars - 1);
  std::copy_n(g_state.importError.data(), n, text);
  text[n] = 0;
  return 0;
}
FAKE_EXPORT uint32_t ZqVenConnectToClient(const char16_t* host, uint16_t port, const char16_t*,
                                          const char16_t*) {
  // Only the host and port are logged; the two strings after them are ignored.
  return Call("ZqVenConnectToClient", Utf8(host) + "," + Num(port));
}
FAKE_EXPORT uint32_t ZqVenRemoveClient(uint32_t id) { return Call("ZqVenRemoveClient", Num(id)); }
FAKE_EXPORT uint32_t ZqVenLogGetLevel(uint32_t*) { return Call("ZqVenLogGetLevel", ""); }
FAKE_EXPORT uint32_t ZqVenLogSetLevel(uint32_t l) { return Call("ZqVenLogSetLevel", Num(l)); }
FAKE_EXPORT uint32_t ZqVenLogGetPath(char16_t*) { return Call("ZqVenLogGetPath", ""); }
FAKE_EXPORT uint32_t ZqVenLogClear(void) { return Call("ZqVenLogClear", ""); }
}  // extern "C"
