// Fakes of the USB engine's neighbours (API pipe server, network engine and sessions, plug
// manager, settings, tags, platform) that record what the engine sends, and a fixture that
// plugs made-up devices into an engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/testing/testing.h"
#include "service/service_settings.h"
#include "service/usb_engine.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/usb_instance.h"

namespace enginetest {

// A client session: the device side is the USB layer's fake client; the engine only ever sees
// it as an opaque CUsbClientConnection pointer that the fake network maps back.
class FakeSession : public usbdevtest::FakeClient {
 public:
  using usbdevtest::FakeClient::FakeClient;
  // The pointer is a disguised FakeSession, so nothing may dereference it as a
  // CUsbClientConnection. From undoes the cast, and FakeNet uses its result at once, so the
  // session must still be alive when a token is passed in.
  CUsbClientConnection* Token() { return reinterpret_cast<CUsbClientConnection*>(this); }
  static FakeSession* From(CUsbClientConnection* c) { return reinterpret_cast<FakeSession*>(c); }

  // Guards the records below. FakeNet takes this mutex, not its own, when it writes to one
  // session, so a test that reads while the engine runs must lock it too.
  std::mutex mu;
  std::vector<std::pair<DWORD, DWORD>> answers;   // (uniqId, status)
  std::vector<std::pair<DWORD, DWORD>> apiStates;  // (uniqId, result)
  std::vector<DWORD> deviceInfos;                  // uniqIds sent to this session alone
  std::vector<uint64_t> portInfos;
  int listEnds = 0;  // the device list finished (after its records)
  std::vector<std::u16string> identify;
  int serverInfos = 0;  // sent to this session alone
  // Makes PostDeviceInfo return FALSE without recording the id.
  bool failDeviceInfo = false;
};

// Holds values copied at the time of the send, so a test can still inspect them after the device
// has been deleted.
struct ApiDevice {
  DWORD uniqId;
  DWORD state;
  bool available;
  void* target;
};

// Stands in for the API pipe: sends are appended to the lists under mu, and tests read them
// afterwards. Clear empties the lists but leaves failAfter and onRule as they were set.
class FakeApi : public IUsbEngineApi {
 public:
  BOOL SendDeviceInfo(void* target, CUsbDevice* device) override {
    std::lock_guard<std::mutex> l(mu);
    // A null device is refused before it is recorded and does not use up a step of failAfter.
    if (!device) return FALSE;
    devices.push_back({device->GetUniqId(), device->GetState(), device->IsShareFlagSet() != 0, target});
    // The failing send is recorded as well. With failAfter = 2 the first two sends see 2 and 1 and
    // succeed, the third sees 0 and fails, and later ones see negative values and succeed again.
    // Starting from -1 the count moves away from zero.
    return failAfter-- != 0;
  }
  BOOL SendDeviceUnavailable(DWORD id, DWORD ruleId, const DeviceInfo&) override {
    std::lock_guard<std::mutex> l(mu);
    gone.push_back({id, ruleId});
    return TRUE;
  }
  BOOL SendListEnd(void* target, BOOL interfaces) override {
    std::lock_guard<std::mutex> l(mu);
    // Device lists leave a 1 and interface lists a 9, so tests can check which list ended and in
    // what order.
    ends.push_back(interfaces ? 9 : 1);
    return TRUE;
  }
  BOOL SendRule(void*, const UsbDevRule& rule) override {
    {
      std::lock_guard<std::mutex> l(mu);
      rules.push_back(rule);
    }
    // Runs after mu is released, so the hook may call back into this fake. std::mutex is not
    // recursive, and holding it here would block such a hook on itself.
    if (onRule) onRule(rule);
    return TRUE;
  }
  // Called on every SendRule, on the engine's thread (set it while no engine call runs).
  std::function<void(const UsbDevRule&)> onRule;
  BOOL SendUnreadableRule(void*, DWORD id, const std::u16string& key) override {
    std::lock_guard<std::mutex> l(mu);
    unreadable.emplace_back(id, key);
    return TRUE;
  }
  BOOL SendSharingFailed(DWORD id) override {
    std::lock_guard<std::mutex> l(mu);
    failed.push_back(id);
    return TRUE;
  }
  size_t CountDevice(DWORD id) {
    std::lock_guard<std::mutex> l(mu);
    // Counts sends, not devices: one device sent three times gives 3.
    return std::count_if(devices.begin(), devices.end(), [&](const ApiDevice& d) { return d.uniqId == id; });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    devices.clear();
    gone.clear();
    ends.clear();
    rules.clear();
    unreadable.clear();
    failed.clear();
  }
  std::mutex mu;
  std::vector<ApiDevice> devices;
  std::vector<std::pair<DWORD, DWORD>> gone;
  std::vector<int> ends;
  std::vector<UsbDevRule> rules;
  std::vector<std::pair<DWORD, std::u16string>> unreadable;
  std::vector<DWORD> failed;
  long failAfter = -1;  // the send after this many fails; -1 never
};

// Stands in for the network engine. Broadcasts are recorded here under mu, while messages to one
// client are recorded in that client's FakeSession under the session's own mutex.
class FakeNet : public IUsbEngineNet {
 public:
  // With the default null pointer the fake never calls back into an engine.
  explicit FakeNet(CUsbEngine** engine = nullptr) : engine_(engine) {}
  BOOL HasNetworkEngine() override { return hasEngine; }
  BOOL SendDeviceInfoToAll(const NetDeviceRecord& d, DWORD mode) override {
    // The real sender asks the engine for the classes first (under the engine's lock).
    if (engine_ && *engine_) {
      // The classes are thrown away; the call matters for the locks it takes. It comes before mu
      // is locked, since holding mu while entering the engine could deadlock with a thread that
      // holds an engine lock and waits for mu.
      std::vector<DeviceClassTriple> classes;
      (*engine_)->CollectDeviceClasses(d.nUniqId, &classes);
    }
    // Both lists grow under one lock, so entry n of holders belongs to entry n of infoToAll.
    std::lock_guard<std::mutex> l(mu);
    infoToAll.push_back({d.nUniqId, mode});
    holders.push_back(d.pHolder);
    return TRUE;
  }
  BOOL SendDeviceUnavailableToAll(DWORD id) override {
    std::lock_guard<std::mutex> l(mu);
    unavailToAll.push_back(id);
    return TRUE;
  }
  BOOL SendPortInfoToAll(const NetPortRecord& p) override {
    std::lock_guard<std::mutex> l(mu);
    portsToAll.push_back({p.u64Location, p.dwShared});
    return TRUE;
  }
  BOOL SendServerInfoToAll() override {
    std::lock_guard<std::mutex> l(mu);
    ++serverInfos;
    return TRUE;
  }
  void SendIdentifyStringToAll(const std::u16string& t) override {
    std::lock_guard<std::mutex> l(mu);
    identifyToAll.push_back(t);
  }
  DWORD ChangeListenPort(DWORD port) override {
    std::lock_guard<std::mutex> l(mu);
    listenPorts.push_back(port);
    // The port is recorded whatever the result, so a test can set listenResult to a failure and
    // still see which port was tried.
    return listenResult;
  }
  void ChangePort(WORD p) override {
    std::lock_guard<std::mutex> l(mu);
    upnpRemoved.push_back(p);
  }
  void UPnPForwardPort(WORD p) override {
    std::lock_guard<std::mutex> l(mu);
    upnpAdded.push_back(p);
  }
  DWORD SetPasswordSettings(const PasswordSettings& s) override {
    std::lock_guard<std::mutex> l(mu);
    passwords.push_back(s);
    return 0;
  }
  IUsbDeviceClient* AsDeviceClient(CUsbClientConnection* c) override {
    // No lock is held around the hook, so it may block or use this fake without stopping other
    // threads' broadcasts.
    if (onAsDeviceClient) onAsDeviceClient(c);
    return FakeSession::From(c);
  }
  // Called on every AsDeviceClient, on the calling thread (set it while no engine call runs).
  std::function<void(CUsbClientConnection*)> onAsDeviceClient;
  BOOL PostDeviceInfo(CUsbClientConnection* c, const NetDeviceRecord& d) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    // Refusal comes before the push, so deviceInfos lists just the records that were accepted.
    if (s->failDeviceInfo) return FALSE;
    s->deviceInfos.push_back(d.nUniqId);
    return TRUE;
  }
  BOOL PostPortInfo(CUsbClientConnection* c, const NetPortRecord& p) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    s->portInfos.push_back(p.u64Location);
    return TRUE;
  }
  BOOL FinishDeviceList(CUsbClientConnection* c) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    ++s->listEnds;
    return TRUE;
  }
  BOOL SendConnectAnswer(CUsbClientConnection* c, DWORD id, DWORD status) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    s->answers.push_back({id, status});
    return TRUE;
  }
  void NotifyApiDeviceState(CUsbClientConnection* c, DWORD id, DWORD result) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    s->apiStates.push_back({id, result});
  }
  BOOL SendIdentifyString(CUsbClientConnection* c, const std::u16string& t) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    s->identify.push_back(t);
    return TRUE;
  }
  BOOL PostServerInfo(CUsbClientConnection* c) override {
    FakeSession* s = FakeSession::From(c);
    std::lock_guard<std::mutex> l(s->mu);
    ++s->serverInfos;
    return TRUE;
  }
  size_t CountInfo(DWORD id) {
    std::lock_guard<std::mutex> l(mu);
    // Matches the id alone, so sends with different modes are added together.
    return std::count_if(infoToAll.begin(), infoToAll.end(), [&](auto& p) { return p.first == id; });
  }
  size_t CountUnavail(DWORD id) {
    std::lock_guard<std::mutex> l(mu);
    return std::count(unavailToAll.begin(), unavailToAll.end(), id);
  }
  void Clear() {
    // Resets device, port and server-info broadcasts. Identify strings, listen ports, UPnP calls,
    // passwords and the records inside sessions stay.
    std::lock_guard<std::mutex> l(mu);
    infoToAll.clear();
    holders.clear();
    unavailToAll.clear();
    portsToAll.clear();
    serverInfos = 0;
  }

  std::mutex mu;
  std::vector<std::pair<DWORD, DWORD>> infoToAll;  // (uniqId, mode)
  // Kept for comparison with a session's Token; the pointers may outlive their session.
  std::vector<const CUsbClientConnection*> holders;
  std::vector<DWORD> unavailToAll;
  std::vector<std::pair<uint64_t, DWORD>> portsToAll;
  std::vector<std::u16string> identifyToAll;
  std::vector<DWORD> listenPorts;
  std::vector<WORD> upnpRemoved, upnpAdded;
  std::vector<PasswordSettings> passwords;
  int serverInfos = 0;
  DWORD listenResult = 0;
  // FALSE: the service has not made its network engine yet (the start's restore).
  BOOL hasEngine = TRUE;

 private:
  // Points at the fixture's engine pointer rather than at an engine, because the fake is built
  // first and the engine may be replaced during a test.
  CUsbEngine** engine_;
};

// Records requests to switch a device's driver but carries none out. The test plays the plug
// manager's second half itself by calling OnDeviceShared, OnSharingFailed or OnDeviceUnshared on
// the engine.
class FakePlug : public IUsbEnginePlug {
 public:
  DeviceStateMark MarkDeviceToChangeState(DWORD id, DeviceStateAction action, BOOL reset,
                                          BOOL delayed) override {
    std::lock_guard<std::mutex> l(mu);
    // The delayed flag is not recorded. The answer is markResult for any id, so a test sets it
    // before the call it wants to steer.
    marks.push_back({id, static_cast<DWORD>(action), reset});
    return static_cast<DeviceStateMark>(markResult);
  }
  DWORD MakeDeviceUnshared(DWORD id) override {
    std::lock_guard<std::mutex> l(mu);
    unshared.push_back(id);
    return 0;
  }
  void GetEmptyPorts(std::vector<uint64_t>* p) override {
    std::lock_guard<std::mutex> l(mu);
    *p = emptyPorts;
  }
  BOOL IsDeviceOwnedByOther(const WCHAR*, const WCHAR*) override { return TRUE; }
  struct Mark {
    DWORD id, action;
    BOOL reset;
  };
  std::vector<Mark> Marks(DWORD id) {
    // Returns a copy in call order, so the caller can walk it without holding mu while the engine
    // adds more marks.
    std::lock_guard<std::mutex> l(mu);
    std::vector<Mark> out;
    for (auto& m : marks)
      if (m.id == id) out.push_back(m);
    return out;
  }
  std::mutex mu;
  std::vector<Mark> marks;
  std::vector<DWORD> unshared;
  std::vector<uint64_t> emptyPorts;
  DWORD markResult = 0;
};

// An in-memory settings store that can outlive an engine, so a second engine can load what the
// first one saved. Rules are kept twice, in `keyed` by key number and in `stored` as a flat list.
// A test seeds `stored`, and LoadRules builds `keyed` from it.
class FakeSettings : public IUsbEngineSettings {
 public:
  BOOL GetPreventSleep(DWORD* m) override {
    // Until something is stored the answer is FALSE and *m is untouched, so the initial value of
    // preventSleep is not reported by itself.
    if (!hasPreventSleep) return FALSE;
    *m = preventSleep;
    return TRUE;
  }
  BOOL SetPreventSleep(DWORD m) override {
    preventSleep = m;
    hasPreventSleep = true;
    return TRUE;
  }
  BOOL GetResetTimeout(DWORD*) override { return FALSE; }
  // `stored` is the stored list in key order; `keyed` the same by key number.
  BOOL LoadRules(std::vector<UsbDevRule>* r, std::vector<std::u16string>* unreadable,
                 std::vector<DWORD>* keys) override {
    std::lock_guard<std::mutex> l(mu);
    *unreadable = unreadableKeys;
    *r = stored;
    keyed.clear();
    keys->clear();
    // Numbers the rules afresh, so (*keys)[i] belongs to (*r)[i] and gaps left by deletions close:
    // rules under keys 0 and 2 come back as 0 and 1.
    for (DWORD k = 0; k < stored.size(); ++k) {
      keyed[k] = stored[k];
      keys->push_back(k);
    }
    return TRUE;
  }
  BOOL SaveRules(const std::vector<UsbDevRule>& r, std::vector<DWORD>* keys) override {
    std::lock_guard<std::mutex> l(mu);
    ++saves;
    // wholeSaves rises here but not in StoreRule or DeleteRules, which lets a test tell a rewrite
    // of the list from a change to single rules.
    ++wholeSaves;
    NumberRules(r, keys);
    return TRUE;
  }
  BOOL StoreRule(const UsbDevRule& r, DWORD* key) override {
    std::lock_guard<std::mutex> l(mu);
    ++saves;
    // key is both input and output. kNoRuleKey asks for a new key, one above the highest in use:
    // keys 0 and 3 give 4, an empty store gives 0. Any other value overwrites or creates the rule
    // under that key.
    if (*key == kNoRuleKey) *key = keyed.empty() ? 0 : keyed.rbegin()->first + 1;
    keyed[*key] = r;
    Sync();
    return TRUE;
  }
  BOOL DeleteRules(const std::vector<DWORD>& keys) override {
    std::lock_guard<std::mutex> l(mu);
    ++saves;
    // Unknown keys are ignored and the remaining rules keep their keys, so keys the engine already
    // holds stay usable.
    for (DWORD k : keys) keyed.erase(k);
    Sync();
    return TRUE;
  }
  // Rebuilds `stored` after a change to `keyed`; the map's ordering puts it in key order. It takes
  // no lock itself, so the caller must hold mu.
  void Sync() {
    stored.clear();
    for (const auto& [k, x] : keyed) stored.push_back(x);
  }
  // A whole list stored anew: keys 0.. in order, none for a rule kept until restart.
  void NumberRules(const std::vector<UsbDevRule>& r, std::vector<DWORD>* keys) {
    // Called with mu already held by SaveRules and ApplyImport; locking again here would deadlock.
    keyed.clear();
    keys->clear();
    for (const UsbDevRule& x : r) {
      // Such a rule is not stored but still fills its place in keys, so keys stays parallel to r.
      // If the second of three rules has RuleTTL 2, the keys are 0, kNoRuleKey, 1.
      if (x.Rule.RuleTTL == 2) {
        keys->push_back(kNoRuleKey);
        continue;
      }
      // The map was emptied above and is filled without gaps, so its size is the next free number.
      const DWORD k = static_cast<DWORD>(keyed.size());
      keyed[k] = x;
      keys->push_back(k);
    }
    Sync();
  }
  BOOL GetAliasSettings(std::u16string* a, DWORD* s) override {
    if (!hasAlias) return FALSE;
    *a = alias;
    *s = showOthers;
    return TRUE;
  }
  BOOL SetAliasSettings(const std::u16string& a, DWORD s) override {
    alias = a;
    showOthers = s;
    hasAlias = true;
    return TRUE;
  }
  BOOL GetPortNumber(DWORD* p) override {
    if (!hasPort) return FALSE;
    *p = port;
    return TRUE;
  }
  BOOL SetPortNumber(DWORD p) override {
    port = p;
    hasPort = true;
    return TRUE;
  }
  BOOL IsUPnPEnabled() override { return upnp; }
  BOOL GetPortName(uint64_t loc, std::u16string* n) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = portNames.find(loc);
    if (it == portNames.end()) return FALSE;
    *n = it->second;
    return TRUE;
  }
  // As the settings do: clearing deletes the name.
  BOOL SetPortName(uint64_t loc, const std::u16string& n) override {
    std::lock_guard<std::mutex> l(mu);
    if (n.empty())
      portNames.erase(loc);
    else
      portNames[loc] = n;
    return TRUE;
  }
  DWORD GetInterruptCfg() override { return 0; }
  BOOL GetNickName(const DeviceInfo&, std::u16string*) override { return FALSE; }
  BOOL SetNickName(const DeviceInfo&, const std::u16string&) override { return TRUE; }
  BOOL SetNickNameByKey(WORD vid, WORD pid, WORD rev, const std::u16string& key,
                        const std::u16string& nick) override {
    std::lock_guard<std::mutex> l(mu);
    // Stores key and nickname as one string, such as "K=N"; vid, pid and rev are dropped.
    keyedNicks.push_back(key + u"=" + nick);
    return TRUE;
  }
  BOOL GetLegacyNickName(const WCHAR*, std::u16string*) override { return FALSE; }
  BOOL MigrateLegacyNickName(const WCHAR*, const std::u16string&) override { return TRUE; }
  BOOL ExportXml(const std::u16string&, const std::vector<UsbDevRule>& r) override {
    // Keeps just the number of rules handed over, enough to check that an export took place and
    // how large it was.
    exported = r.size();
    return TRUE;
  }
  BOOL ImportXml(const std::u16string&, UsbEngineImport* out) override {
    if (!importOk) return FALSE;
    *out = toImport;
    return TRUE;
  }
  BOOL ExportXmlContent(const std::vector<UsbDevRule>& r, std::string* content) override {
    exported = r.size();
    *content = "<xml/>";
    return TRUE;
  }
  BOOL ImportXmlContent(const std::string&, UsbEngineImport* out, std::u16string*) override {
    if (!importOk) return FALSE;
    *out = toImport;
    return TRUE;
  }
  BOOL ApplyImport(const UsbEngineImport& in, const std::vector<UsbDevRule>& rules, DWORD* leftOut,
                   std::vector<DWORD>* keys) override {
    std::lock_guard<std::mutex> l(mu);
    // Fails before anything is written, so stored rules, port and names, as well as both output
    // arguments, stay as they were.
    if (!applyOk) return FALSE;
    *leftOut = portNamesLeftOut;
    // Counted in applies alone; saves and wholeSaves do not move although the rules are replaced.
    ++applies;
    appliedPassword = in.bHasPassword;
    NumberRules(rules, keys);  // as SaveRules numbers them
    // A port missing from the import leaves the current one in force.
    if (in.bHasTcpPort) {
      port = in.dwTcpPort;
      hasPort = true;
    }
    // Merges into the existing names: a location the import does not mention keeps its name.
    for (const auto& [location, name] : in.PortNames) portNames[location] = name;
    return TRUE;
  }

  std::mutex mu;
  std::vector<UsbDevRule> stored;
  std::map<DWORD, UsbDevRule> keyed;
  std::vector<std::u16string> unreadableKeys;  // what LoadRules reports
  int saves = 0;                               // every write of rules
  int wholeSaves = 0;                          // writes of the whole list
  bool hasPreventSleep = false;
  DWORD preventSleep = 2;
  bool hasAlias = false;
  std::u16string alias;
  DWORD showOthers = 1;
  bool hasPort = false;
  DWORD port = 33000;
  BOOL upnp = FALSE;
  std::map<uint64_t, std::u16string> portNames;
  std::vector<std::u16string> keyedNicks;
  size_t exported = 0;
  bool importOk = true;
  bool applyOk = true;
  int applies = 0;
  BOOL appliedPassword = FALSE;
  DWORD portNamesLeftOut = 0;  // what ApplyImport reports
  UsbEngineImport toImport;
};

// Turns comma-separated tag text into ids and back. An id is the tag's index in names, and since
// names are never removed or reordered, an id stays valid for the life of the fake.
class FakeTags : public IUsbEngineTags {
 public:
  BOOL SetRuleTags(DWORD, const std::u16string& text, std::vector<uint32_t>* ids) override {
    std::lock_guard<std::mutex> l(mu);
    ids->clear();
    size_t start = 0;
    // Starting from no names, "a,b" gives ids 0 and 1, and a later "b,c" gives 1 and 2. The <=
    // lets a trailing comma yield a last empty name, and the second condition keeps empty text
    // from yielding one, so it gives no ids.
    while (start <= text.size() && !text.empty()) {
      size_t end = text.find(u',', start);
      if (end == std::u16string::npos) end = text.size();
      const std::u16string name = text.substr(start, end - start);
      auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) {
        names.push_back(name);
        // push_back may reallocate and invalidate the iterator, so it is taken anew.
        it = names.end() - 1;
      }
      ids->push_back(static_cast<uint32_t>(it - names.begin()));
      start = end + 1;
    }
    return TRUE;
  }
  BOOL GetTagsText(const std::vector<uint32_t>& ids, std::u16string* text) override {
    std::lock_guard<std::mutex> l(mu);
    text->clear();
    for (uint32_t id : ids) {
      // An unknown id stops the conversion; text then holds the names joined so far.
      if (id >= names.size()) return FALSE;
      if (!text->empty()) *text += u",";
      *text += names[id];
    }
    return TRUE;
  }
  std::mutex mu;
  std::vector<std::u16string> names;
};

// Stands in for the platform's power requests, with a gate that can hold a caller inside
// PowerSetRequest. One condition variable serves both the caller at the gate and the test waiting
// for it, so wakeups go to all waiters and each rechecks its own condition.
class FakePlatform : public IUsbEnginePlatform {
 public:
  HANDLE PowerCreateRequest(const WCHAR* reason) override {
    std::lock_guard<std::mutex> l(mu);
    reasons.push_back(reason);
    // Handles are the numbers 1, 2, 3 and so on: never null, distinct, and not to be passed to a
    // real system call.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(++next));
  }
  BOOL PowerSetRequest(HANDLE) override {
    std::unique_lock<std::mutex> l(mu);
    // Counted on entry, while held rises after the gate. With the gate closed a test can therefore
    // see setCalls at 1 and Held at 0, which means that the call is still waiting.
    ++setCalls;
    cv.notify_all();
    // A login manager that does not answer: the call waits until the test opens the gate.
    cv.wait_for(l, std::chrono::seconds(120), [&] { return !gateClosed; });
    // Reached when the gate opens or after 120 seconds without it. The timeout keeps a forgotten
    // OpenGate from hanging the run, and the call still reports success.
    ++held;
    return TRUE;
  }
  // Makes PowerSetRequest wait until OpenGate.
  void CloseGate() {
    // Affects calls that have yet to check the gate; one that has passed it is not held back.
    std::lock_guard<std::mutex> l(mu);
    gateClosed = true;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> l(mu);
      gateClosed = false;
    }
    // Notified after mu is released, so a woken caller does not run straight into a lock still
    // held here.
    cv.notify_all();
  }
  bool WaitForSetCalls(int n) {
    std::unique_lock<std::mutex> l(mu);
    // n is a total since the fake was made, not a number of new calls, because setCalls is never
    // reset. Returns false if the total is not reached within 60 seconds.
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return setCalls >= n; });
  }
  BOOL PowerClearRequest(HANDLE) override {
    std::lock_guard<std::mutex> l(mu);
    // The handle is not checked, so held is simply completed sets minus clears.
    --held;
    return TRUE;
  }
  void CloseRequest(HANDLE) override {}
  DWORD GetCleanBoot() override { return cleanBoot; }
  int Held() {
    std::lock_guard<std::mutex> l(mu);
    return held;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool gateClosed = false;
  int setCalls = 0;
  std::vector<std::u16string> reasons;
  int held = 0;
  int next = 0;
  DWORD cleanBoot = 0;
};

// A made-up device or interface.
struct DevSpec {
  // The one field without a default, so each spec has to name it. Designated initialisers must
  // follow the order of declaration here: classes before parent, parent before iface.
  uint32_t id;
  WORD vid = 0x1234;
  WORD pid = 0x5678;
  WORD rev = 0x0100;
  const char16_t* serial = u"";
  uint64_t port = 0x0401;  // 1-4
  std::vector<DevClassTriple> classes = {{8, 6, 0x50}};
  uint32_t parent = 0xFFFFFFFFu;
  uint32_t iface = 0xFFFFFFFFu;
  const char16_t* name = u"Disk";
};

inline DeviceInfo Info(WORD vid, WORD pid, WORD rev = 0xFFFF, const char* serial = "",
                       uint64_t port = kNoPortPath, std::vector<DevClassTriple> classes = {},
                       std::vector<uint32_t> ifaces = {}) {
  DeviceInfo i;
  i.Vid = vid;
  i.Pid = pid;
  i.bcdDevice = rev;
  std::memset(i.Serial, 0, sizeof i.Serial);
  // strncpy adds no terminator when the serial has 255 characters or more, so the closing zero has
  // to come from the memset above.
  std::strncpy(i.Serial, serial, 255);
  i.SetPortPath(port);
  i.devclass = std::move(classes);
  i.devinterface = std::move(ifaces);
  return i;
}

inline DeviceRule Action(BYTE share, BYTE enable = 1) {
  // Starts from the engine's own new rule so that fields other than Share and Enable keep its
  // defaults.
  DeviceRule r = NewDeviceRule();
  r.Share = share;
  r.Enable = enable;
  return r;
}

// Wires one engine to the fakes and plugs made-up devices into it. A test usually calls Plug,
// reports outcomes through Shared, then checks the fakes' records or the device through State,
// Available and RuleOf.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeEngine(); }
  void TearDown() override { DestroyEngine(); }

  // Overwrites engine_ without deleting the old engine, so a test that wants other workers or a
  // restart calls DestroyEngine first.
  void MakeEngine(CUsbEngine::Workers workers = CUsbEngine::Workers::kThreads) {
    // The engine gets plain pointers to the fixture's members. They stay valid because TearDown
    // deletes the engine before the members are destroyed.
    UsbEngineServices s;
    s.pApi = &api_;
    s.pNet = &net_;
    s.pPlug = &plug_;
    s.pSettings = &settings_;
    s.pTags = &tags_;
    s.pPlatform = &platform_;
    engine_ = new CUsbEngine(s, workers);
  }
  void DestroyEngine() {
    // The engine goes first, as its devices may still read the instances. The fakes keep their
    // contents, so the next MakeEngine works with the same settings_. A second call does no harm:
    // deleting null is allowed.
    delete engine_;
    engine_ = nullptr;
    instances_.clear();
  }

  UsbDevInstance* Plug(const DevSpec& d, BOOL shared = FALSE) {
    auto inst = std::make_unique<UsbDevInstance>();
    inst->nUniqId = d.id;
    inst->nParentUniqId = d.parent;
    inst->nInterface = d.iface;
    inst->devDescr.idVendor = d.vid;
    inst->devDescr.idProduct = d.pid;
    inst->devDescr.bcdDevice = d.rev;
    inst->classes = d.classes;
    inst->portPath = d.port;
    std::u16string serial(d.serial), name(d.name);
    std::memcpy(inst->szSerial, serial.data(), serial.size() * 2);
    std::memcpy(inst->szName, name.data(), name.size() * 2);
    // Uses just the last digit of the id: id 12 with serial "S" gives USB\VID_2\S. Ids 1 and 11
    // with the same serial therefore share an instance id, so give them different serials if that
    // matters.
    std::u16string instanceId = u"USB\\VID_" + std::u16string(1, u'0' + d.id % 10) + u"\\" + serial;
    std::memcpy(inst->szInstanceId, instanceId.data(), instanceId.size() * 2);
    UsbDevInstance* raw = inst.get();
    // Stored before the engine sees the pointer, so ownership is settled first. Plugging an id
    // again frees its previous instance, so unplug the old device beforehand.
    instances_[d.id] = std::move(inst);
    engine_->OnDevicePlugged(raw, shared);
    return raw;
  }
  // The instance stays in instances_ after this, until the same id is plugged again or the engine
  // is destroyed.
  void Unplug(uint32_t id) { engine_->OnDeviceUnplugged(id); }

  DWORD State(DWORD id) {
    // The result stays 0 if the callback does not run, so 0 alone does not prove that the device
    // exists.
    DWORD s = 0;
    engine_->WithDevice(id, [&](CUsbDevice& d) { s = d.GetState(); });
    return s;
  }
  bool Available(DWORD id) {
    bool a = false;
    engine_->WithDevice(id, [&](CUsbDevice& d) { a = d.IsShareFlagSet() != 0; });
    return a;
  }
  UsbDevRule RuleOf(DWORD id) {
    UsbDevRule r;
    // Copies the rule inside the callback, so the result remains usable after the device changes
    // or goes. Without a callback it is a default-constructed rule.
    engine_->WithDevice(id, [&](CUsbDevice& d) { r = d.GetRule(); });
    return r;
  }
  // The plug manager's report that the switch to the sharing driver completed.
  BOOL Shared(DWORD id) { return engine_->OnDeviceShared(id, u"\\\\?\\zqshared#fake", nullptr, nullptr); }

  // Declared first, so it is constructed before the fakes and destroyed after them.
  kvtest::ScopedRoot root_;
  CUsbEngine* engine_ = nullptr;
  FakeApi api_;
  // Takes the address of engine_, so the fake follows each engine that MakeEngine creates and sees
  // null after DestroyEngine.
  FakeNet net_{&engine_};
  FakePlug plug_;
  FakeSettings settings_;
  FakeTags tags_;
  FakePlatform platform_;
  std::map<uint32_t, std::unique_ptr<UsbDevInstance>> instances_;
};

}  // namespace enginetest
