// A command handler for API tests: remembers what it was asked, answers from its fields and,
// when a server is attached, sends its small device and rule lists through the server's
// senders the way the USB engine does.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/api_command_handler.h"
#include "service/api_pipe_server.h"

// Stands in for the service behind the API: a test fills the fields, sends commands and then
// checks what was recorded. Many overrides append a line to calls, some with their main argument,
// and answer from a field or a fixed value. List requests go out through pServer and fail without
// one, after being recorded. The mutex guards the record and the last-seen values, because
// commands run on dispatch threads while the test reads. devices, rules, switching and ports are
// read without it, so they must be filled before commands arrive, whereas the atomic results may
// change at any time.
class FakeApiHandler : public IApiCommandHandler {
 public:
  CApiPipeServer* pServer = nullptr;
  std::vector<ApiDeviceFacts> devices;
  std::vector<UsbDevRule> rules;

  std::mutex lock;
  std::vector<std::string> calls;  // "Share 7", ...
  std::u16string lastText;
  int lastFd = -1;
  std::atomic<DWORD> ruleResult{0};  // what AddRuleFromApi and RemoveRule return
  std::u16string lastTags;
  bool lastTagsPresent = false;
  DeviceInfo lastInfo;
  DeviceRule lastRule;
  PasswordSettings password{};
  CertificateSettings cert{};
  std::atomic<DWORD> shareResult{0};
  std::set<DWORD> switching;  // devices between drivers
  std::atomic<DWORD> tcpPortState{0};
  std::atomic<DWORD> disableShareAll{0xFFFFFFFFu};
  std::vector<ULONGLONG> ports;
  // Runs inside ShareDevice on the connection's dispatch thread (a service that is slow to
  // answer); set before the first command.
  std::function<void(DWORD uniqId)> onShare;

  // Takes the lock itself, so overrides that already hold it push to calls directly; calling Note
  // there would lock a non-recursive mutex twice.
  void Note(std::string s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(std::move(s));
  }
  // Returns a copy, so the caller can walk it without the lock while commands keep adding lines.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(lock);
    calls.clear();
  }
  // Compares whole lines: "Share 7" matches neither "Share 70" nor "Unshare 7".
  bool Called(const std::string& s) {
    for (auto& c : Calls())
      if (c == s) return true;
    return false;
  }

  // Sends only the entries whose parent is kWholeDevice. The first failed send ends the list
  // early, without its end mark.
  BOOL SendDevicesToApi(ApiTarget target) override {
    Note("SendDevices");
    if (!pServer) return FALSE;
    for (auto& d : devices)
      if (d.nParentId == kWholeDevice && !pServer->SendDeviceInfo(target, d)) return FALSE;
    return pServer->SendListEnd(target, FALSE);
  }
  // Every rule goes out with the same device type and tags, and no end mark follows, unlike the
  // two device lists.
  BOOL SendRulesToApi(ApiTarget target) override {
    Note("SendRules");
    if (!pServer) return FALSE;
    for (auto& r : rules)
      if (!pServer->SendRule(target, r, kApiDeviceTypeOther, u"alpha,beta")) return FALSE;
    return TRUE;
  }
  bool IsDeviceSwitching(DWORD uniqId) override { return switching.count(uniqId) != 0; }
  BOOL SendInterfacesToApi(ApiTarget target, DWORD uniqId) override {
    Note("SendInterfaces " + std::to_string(uniqId));
    if (!pServer) return FALSE;
    // kApiAllDevices sends every entry, whole devices included; another id sends just the entries
    // that have it as parent. The TRUE in the end mark tells this list from the one of
    // SendDevicesToApi.
    for (auto& d : devices)
      if ((uniqId == kApiAllDevices || d.nParentId == uniqId) && !pServer->SendDeviceInfo(target, d))
        return FALSE;
    return pServer->SendListEnd(target, TRUE);
  }
  DWORD AddRuleFromApi(const DeviceInfo& info, const DeviceRule& rule, const DWORD* interfaces,
                       const std::u16string* tags) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("AddRule");
    lastInfo = info;
    std::memcpy(static_cast<void*>(&lastRule), &rule, sizeof(rule));
    // A null pointer and an empty text both leave lastTags empty; only this flag tells them apart.
    lastTagsPresent = tags != nullptr;
    lastTags = tags ? *tags : u"";
    return ruleResult;
  }
  DWORD RemoveRule(DWORD ruleId) override {
    Note("RemoveRule " + std::to_string(ruleId));
    // Id 99 plays the unknown rule here and in EditRule, whatever ruleResult says.
    return ruleId == 99 ? eApiResultNotFound : ruleResult.load();
  }
  DWORD EditRule(DWORD ruleId, const ApiRuleRecord& record, const ApiTagText& tags) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("EditRule " + std::to_string(ruleId));
    lastTagsPresent = tags.bPresent;
    lastTags = tags.text;
    // A tag error wins over the unknown rule: id 99 with dwError set returns dwError. The call and
    // its tags are recorded even then.
    if (tags.dwError) return tags.dwError;
    return ruleId == 99 ? eApiResultNotFound : 0;
  }
  BOOL EditNickName(DWORD uniqId, const std::u16string& nickName) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("EditNickName " + std::to_string(uniqId));
    lastText = nickName;
    // Only device 5 exists for nicknames; another id is refused, though its call and text are
    // still recorded.
    return uniqId == 5;
  }
  DWORD ShareDevice(DWORD uniqId) override {
    // Recorded before the hook runs, so a test can see "Share 7" while onShare still blocks. The
    // hook runs without the lock, so it may use Calls, and shareResult is read after it, so it may
    // also change the answer.
    Note("Share " + std::to_string(uniqId));
    if (onShare) onShare(uniqId);
    return shareResult.load();
  }
  DWORD UnshareDevice(DWORD uniqId) override {
    Note("Unshare " + std::to_string(uniqId));
    return 0;
  }
  DWORD GetTcpPort(DWORD* port) override {
    *port = 33000;
    return 0;
  }
  DWORD SetTCPPort(DWORD port) override {
    Note("SetTCPPort " + std::to_string(port));
    return 0;
  }
  DWORD GetTcpPortState() override { return tcpPortState.load(); }
  std::atomic<DWORD> exportResult{0};
  std::u16string importWhy;  // the reason a refused import gives, or a taken one's warnings
  std::atomic<DWORD> importResult{1};
  DWORD ExportSettings(int fd) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("Export");
    // Only the number is kept; the descriptor is not duplicated, so it may be closed by the time a
    // test looks at it.
    lastFd = fd;
    return exportResult.load();
  }
  // Runs inside ImportSettings on the administrator connection's dispatch thread (an import
  // that takes long); set before the first command.
  std::function<void()> onImport;
  DWORD ImportSettings(int fd, std::u16string* why) override {
    // Runs before the lock is taken, so a long import does not block Calls. Unlike a share,
    // "Import" appears in the record only once the hook has returned.
    if (onImport) onImport();
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("Import");
    lastFd = fd;
    *why = importWhy;
    return importResult.load();
  }
  void GetPortList(std::vector<ULONGLONG>* locations) override { *locations = ports; }
  BOOL SetPortName(ULONGLONG location, const std::u16string& name) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("SetPortName");
    lastText = name;
    return TRUE;
  }
  BOOL GetPortName(ULONGLONG location, std::u16string* name) override {
    // Just this one location has a name; for others *name is left untouched.
    if (location != 0x0201) return FALSE;
    *name = u"front left";
    return TRUE;
  }
  BOOL GetDeviceOnPort(ULONGLONG location, std::u16string* name) override { return FALSE; }
  DWORD GetAliasSettings(ApiAliasSettings* settings) override {
    settings->dwShowOthers = 1;
    ApiWriteWide(settings->szName, 256, u"bench");
    // Any nonzero dwNormalize is reported as fixed: 5 gives 1, 0 gives 0.
    settings->dwFixed = settings->dwNormalize ? 1 : 0;
    return 0;
  }
  DWORD SetAliasSettings(ApiAliasSettings* settings) override {
    Note("SetAlias");
    return 0;
  }
  void SendAliasToAllClients() override { Note("SendAliasToAllClients"); }
  BOOL BroadcastAlias(ApiTarget target) override {
    Note("BroadcastAlias");
    return TRUE;
  }
  void SetAdditionalOptions(DWORD mode) override { Note("SetAdditionalOptions " + std::to_string(mode)); }
  DWORD GetAdditionalOptions() override { return 2; }
  BOOL SetSslState(const CertificateSettings& settings, std::u16string* why) override {
    Note("SetSslState " + std::to_string(settings.UseSrvCertificates));
    // A certificate path starting with x is the refused case, and its reason is written only if
    // the caller passed a place for it. Accepted settings are not stored: GetSslSettings keeps
    // returning cert as the test set it.
    if (settings.PathToSrvCert[0] != u'x') return TRUE;
    if (why) *why = u"The certificate file x cannot be read.";
    return FALSE;
  }
  BOOL GetSslSettings(CertificateSettings* settings) override {
    *settings = cert;
    return TRUE;
  }
  // As the network engine: a password required but none given is refused.
  DWORD SetPasswordSettings(const PasswordSettings& settings) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("SetPassword");
    // A refusal leaves the earlier password settings in place, so GetPasswordSettings still
    // returns those, but the attempt is recorded.
    if (settings.UsePassword != 0 && settings.Password[0] == 0) return eApiResultInvalidParameter;
    password = settings;
    return 0;
  }
  DWORD GetPasswordSettings(PasswordSettings* settings) override {
    std::lock_guard<std::mutex> g(lock);
    *settings = password;
    return 0;
  }
  DWORD ConnectToClient(const std::u16string& host, WORD port, const std::u16string& message,
                        DWORD passwordSet, const std::u16string& pass) override {
    std::lock_guard<std::mutex> g(lock);
    // The line holds the port and passwordSet, as in "ConnectToClient 33000 1"; the host goes to
    // lastText, and message and pass are not kept.
    calls.push_back("ConnectToClient " + std::to_string(port) + " " + std::to_string(passwordSet));
    lastText = host;
    return 0;
  }
  DWORD RemoveCallback(LONG id) override { return id < 0 ? eApiResultInvalidParameter : 0; }
  void SendCallbackListToApi() override {
    Note("SendCallbackList");
    if (!pServer) return;
    // The list is always empty: one default-constructed record is all that is sent.
    CallbackInfo end;
    pServer->SendCallbackInfo(end);
  }
  DWORD ConnectDeviceOnClient(DWORD uniqId, LONG sessionId) override { return 4; }
  DWORD DisconnectDeviceOnClient(DWORD uniqId) override { return 4; }
  void SetPingOptions(DWORD intervalSeconds, DWORD timeoutSeconds) override {
    Note("SetPing " + std::to_string(intervalSeconds) + " " + std::to_string(timeoutSeconds));
  }
  // Fixed milliseconds, independent of SetPingOptions, which takes seconds and only records them.
  // 45999 is no whole number of seconds, so a division by 1000 gives 45 and rounding gives 46.
  void GetPingOptions(DWORD* intervalMs, DWORD* timeoutMs) override {
    *intervalMs = 15000;
    *timeoutMs = 45999;
  }
  BOOL SetDisableShareAll(DWORD value) override {
    // Leaves no line in calls; a test reads the field, which holds 0xFFFFFFFF until the first
    // call.
    disableShareAll = value;
    return TRUE;
  }
  void EnableUPnP() override { Note("EnableUPnP"); }
  void DisableUPnP() override { Note("DisableUPnP"); }
  BOOL GetUPnPEnabled() override { return TRUE; }
};
