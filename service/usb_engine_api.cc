/*
 * Carries traffic both ways between the USB engine and the API pipe server. Outward, the sender
 * turns devices and rules into plain facts and hands them to the server, returning FALSE when
 * there is none. Inward, the handler passes each command to the USB engine, the network engine or
 * the service settings, converting types where the two sides differ. The USB engine is fixed when
 * the handler is built and must outlive it. The network engine, like the sender's engine, is an
 * atomic pointer that may still be null, so the code using either has a fallback.
 */
#include "service/usb_engine_api.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "net/network_engine.h"
#include "service/api_pipe_server.h"
#include "service/api_records.h"
#include "service/service_settings.h"
#include "service/usb_device_types.h"
#include "usb/usb_instance.h"

namespace {

// Used by the UPnP commands when the settings hold no port number or hold 0.
constexpr DWORD kDefaultTcpPort = 33000;

// The length is bounded by the field size, so a field filled to its last byte without a terminator
// is still read correctly.
std::string Narrow(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

}  // namespace

// =============================================================================================
// Notifications
// =============================================================================================

ApiDeviceFacts CUsbEngineApiSender::MakeFacts(CUsbEngine* engine, CUsbDevice* device) {
  // Collects one device's record fields. A null engine is allowed: the interface count of a whole
  // device and the client of a partly shared one are then not looked up. Calling back into the
  // engine is possible with the device-map lock held, because that lock can be taken again by the
  // same thread.
  ApiDeviceFacts f;
  UsbDevInstance* inst = device->GetInstance();
  const DeviceInfo info = device->GetDeviceInfo();
  const UsbDevRule rule = device->GetRule();
  f.nUniqId = device->GetUniqId();
  f.nParentId = inst->nParentUniqId;
  f.dwState = device->GetState();
  f.dwDeviceType = inst->nDeviceType;
  f.nRuleId = rule.RuleId;
  // The rule block means something only when a rule is attached; otherwise both flags keep the
  // defaults of ApiDeviceFacts.
  if (rule.RuleId != kNoRuleId) {
    f.bRuleShare = rule.Rule.Share;
    f.bRulePostponeShare = rule.Rule.PostponeShare;
  }
  f.wVid = info.Vid;
  f.wPid = info.Pid;
  f.wRevision = info.bcdDevice;
  f.strSerial = Narrow(info.Serial, sizeof info.Serial);
  f.u64PortLocation = info.PortPath();
  // The class list can be empty, and front() on an empty vector is undefined, so bHasClass tells
  // whether firstClass was filled.
  if (!info.devclass.empty()) {
    f.bHasClass = true;
    f.firstClass = info.devclass.front();
  }
  f.dwClientAddress = device->GetClientAddress();
  f.strClientIdentify = device->GetClientDefinedString();
  f.strName = device->GetName();
  const std::u16string shown = device->GetDisplayName();
  // The nickname stays empty when the display name is just the device's own name.
  if (shown != f.strName) f.strNickName = shown;
  const std::u16string ruleName =
      rule.RuleId != kNoRuleId ? std::u16string(rule.Rule.NewName) : std::u16string();
  // Tells a nickname of the device's own from one its rule supplies. With name "Disk" and NewName
  // "Backup", a display name "Backup" gives false, while "Scanner" gives true.
  f.bNickNameSet = !f.strNickName.empty() && f.strNickName != ruleName;
  f.bTls = device->IsClientSsl() != 0;
  f.strCertCommonName = device->GetClientCertificateCN();
  f.strTlsDescription = device->GetClientSslDescription();
  // An interface puts its own nInterface value in this field; a whole device puts the number of
  // its interfaces there.
  if (inst->IsInterface()) {
    f.nInterfaceCount = inst->nInterface;
  } else if (engine) {
    f.nInterfaceCount = engine->CountInterfaces(f.nUniqId);
    // A partly shared device is held through its interfaces, so the client fields set above are
    // replaced by those of the first interface found with a client. If none has one, the address
    // becomes 0xFFFFFFFF and the text empty.
    if (f.dwState == kUsbStatePartlyShared) {
      std::u16string text;
      const DWORD address = engine->GetInterfaceClient(f.nUniqId, nullptr, &text);
      f.dwClientAddress = address;
      f.strClientIdentify = text;
    }
  }
  return f;
}

BOOL CUsbEngineApiSender::SendDeviceInfo(void* target, CUsbDevice* device) {
  if (!m_pServer || !device) return FALSE;
  return m_pServer->SendDeviceInfo(static_cast<ApiTarget>(target),
                                   MakeFacts(m_pEngine.load(), device));
}

// Takes the ids and a DeviceInfo rather than a device object, so the device type is worked out
// from the class list alone.
BOOL CUsbEngineApiSender::SendDeviceUnavailable(DWORD nUniqId, DWORD nRuleId,
                                                const DeviceInfo& info) {
  if (!m_pServer) return FALSE;
  return m_pServer->SendDeviceUnavailable(nUniqId, nRuleId,
                                          static_cast<DWORD>(GetDeviceType(info.devclass)));
}

BOOL CUsbEngineApiSender::SendListEnd(void* target, BOOL bInterfaces) {
  return m_pServer ? m_pServer->SendListEnd(static_cast<ApiTarget>(target), bInterfaces) : FALSE;
}

BOOL CUsbEngineApiSender::SendRule(void* target, const UsbDevRule& rule) {
  if (!m_pServer) return FALSE;
  std::u16string tags;
  if (CUsbEngine* engine = m_pEngine.load()) {
    // A nonzero result means the tags could not be produced, and the rule is then not sent at all.
    // Without an engine the rule still goes out, with empty tags.
    if (engine->GetRuleTagsText(rule, &tags) != 0) return FALSE;
  }
  return m_pServer->SendRule(static_cast<ApiTarget>(target), rule,
                             static_cast<DWORD>(GetDeviceType(rule.Info.devclass)), tags);
}

BOOL CUsbEngineApiSender::SendUnreadableRule(void* target, DWORD nRuleId, const std::u16string& key) {
  if (!m_pServer) return FALSE;
  // Only what the record can say without the stored values: the id, the key as the name,
  // disabled, naming nothing.
  UsbDevRule rule;
  rule.RuleId = nRuleId;
  rule.Rule = DeviceRule();
  // At most 255 units are copied, so a key of 300 units loses its last 45.
  const size_t n = std::min<size_t>(key.size(), 255);
  std::copy(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), rule.Rule.RuleName);
  // This type value takes the place of a real device type, which cannot be derived because the
  // rule's device information was not read.
  return m_pServer->SendRule(static_cast<ApiTarget>(target), rule, kApiDeviceTypeUnreadableRule, u"");
}

BOOL CUsbEngineApiSender::SendSharingFailed(DWORD nUniqId) {
  return m_pServer ? m_pServer->SendSharingFailed(nUniqId) : FALSE;
}

// =============================================================================================
// Commands: the engine
// =============================================================================================

BOOL CUsbEngineApiHandler::SendDevicesToApi(ApiTarget target) {
  return m_pEngine->SendDevicesToApi(target);
}

BOOL CUsbEngineApiHandler::SendRulesToApi(ApiTarget target) {
  return m_pEngine->SendRulesToApi(target);
}

BOOL CUsbEngineApiHandler::SendInterfacesToApi(ApiTarget target, DWORD uniqId) {
  return m_pEngine->SendInterfacesToApi(target, uniqId);
}

bool CUsbEngineApiHandler::IsDeviceSwitching(DWORD uniqId) {
  return m_pEngine->IsDeviceSwitching(uniqId);
}

DWORD CUsbEngineApiHandler::AddRuleFromApi(const DeviceInfo& info, const DeviceRule& rule,
                                           const DWORD* interfaces, const std::u16string* tags) {
  // Null is passed on as null, which keeps "no list given" distinct from a list whose entries are
  // all zero.
  if (!interfaces) return m_pEngine->AddRuleFromApi(info, rule, nullptr, tags);
  // The array carries no length: a caller passing a non-null pointer must supply
  // kApiRuleInterfaces entries.
  const std::vector<uint32_t> list(interfaces, interfaces + kApiRuleInterfaces);
  return m_pEngine->AddRuleFromApi(info, rule, &list, tags);
}

DWORD CUsbEngineApiHandler::RemoveRule(DWORD ruleId) { return m_pEngine->RemoveRule(ruleId); }

DWORD CUsbEngineApiHandler::EditRule(DWORD ruleId, const ApiRuleRecord& record,
                                     const ApiTagText& tags) {
  DeviceInfo info;
  // Starts from the default rule, so a field the conversion leaves alone still has a defined
  // value.
  DeviceRule rule = NewDeviceRule();
  if (!ApiRuleRecordToRule(record, &info, &rule)) return 4;
  // Nothing is edited on this path; it only picks which error the caller gets.
  if (tags.dwError != 0 || tags.bOutOfBounds) {
    // The checks keep their order: lifetime (4), unknown rule (5), then the tail (4).
    if (rule.RuleTTL == 1 && !IdentifiesDevice(info)) return 4;
    for (const UsbDevRule& r : m_pEngine->GetRules())
      if (r.RuleId == ruleId) return 4;
    return 5;
  }
  const std::vector<uint32_t> interfaces(record.Interfaces, record.Interfaces + kApiRuleInterfaces);
  // A record without tags is handled as one with empty tags, so the engine gets a non-null text
  // pointer either way.
  const std::u16string text = tags.bPresent ? tags.text : std::u16string();
  // Rule records never carry the stored password back to the API clients, so an edit that keeps
  // the protection without typing a new password means "keep the stored one".
  const bool keepPassword = record.dwPasswordProtected != 0 && record.szDevicePass[0] == 0;
  return m_pEngine->EditRule(ruleId, info, rule, interfaces, &text, keepPassword);
}

BOOL CUsbEngineApiHandler::EditNickName(DWORD uniqId, const std::u16string& nickName) {
  return m_pEngine->EditNickName(uniqId, nickName);
}

// A device that left for its driver switch is answered as switching (by the engine); one still
// there whose switch runs takes the share or unshare rule when the switch ends: done.
DWORD CUsbEngineApiHandler::ShareDevice(DWORD uniqId) { return m_pEngine->ShareDevice(uniqId); }

DWORD CUsbEngineApiHandler::UnshareDevice(DWORD uniqId) { return m_pEngine->UnshareDevice(uniqId); }

DWORD CUsbEngineApiHandler::GetTcpPort(DWORD* port) { return m_pEngine->GetTcpPort(port); }

DWORD CUsbEngineApiHandler::SetTCPPort(DWORD port) { return m_pEngine->SetTCPPort(port); }

DWORD CUsbEngineApiHandler::GetTcpPortState() { return m_pEngine->GetTcpPortState(); }

DWORD CUsbEngineApiHandler::ExportSettings(int fd) { return m_pEngine->ExportSettingsToFd(fd); }

DWORD CUsbEngineApiHandler::ImportSettings(int fd, std::u16string* why) {
  return m_pEngine->ImportSettingsFromFd(fd, why);
}

void CUsbEngineApiHandler::GetPortList(std::vector<ULONGLONG>* locations) {
  // The engine fills a vector of uint64_t, which C++ does not convert to a vector of ULONGLONG, so
  // the elements are copied over. Earlier contents of the caller's vector are replaced.
  std::vector<uint64_t> list;
  m_pEngine->GetPortList(&list);
  if (locations) locations->assign(list.begin(), list.end());
}

BOOL CUsbEngineApiHandler::SetPortName(ULONGLONG location, const std::u16string& name) {
  return m_pEngine->SetPortName(location, name);
}

BOOL CUsbEngineApiHandler::GetPortName(ULONGLONG location, std::u16string* name) {
  // The engine writes into a fixed buffer of 256 units, zeroed first. The caller's string is
  // changed only on success, and a null name turns the call into a plain check.
  WCHAR buffer[256] = {};
  if (!m_pEngine->GetPortName(location, buffer)) return FALSE;
  if (name) *name = buffer;
  return TRUE;
}

BOOL CUsbEngineApiHandler::GetDeviceOnPort(ULONGLONG location, std::u16string* name) {
  WCHAR buffer[256] = {};
  if (!m_pEngine->GetDeviceOnPort(location, buffer)) return FALSE;
  if (name) *name = buffer;
  return TRUE;
}

// The two alias methods below copy bytes between these structures, so both definitions have to
// change together; a size difference stops the build.
static_assert(sizeof(ApiAliasSettings) == sizeof(AliasSettings));

DWORD CUsbEngineApiHandler::GetAliasSettings(ApiAliasSettings* settings) {
  if (!settings) return 4;
  AliasSettings a;
  // The block is copied in before the call, so the engine sees what the caller put there, and
  // copied back whatever the result, so a failed call can also change it.
  std::memcpy(&a, settings, sizeof a);
  const DWORD r = m_pEngine->GetAliasSettings(&a);
  std::memcpy(settings, &a, sizeof a);
  return r;
}

DWORD CUsbEngineApiHandler::SetAliasSettings(ApiAliasSettings* settings) {
  if (!settings) return 4;
  AliasSettings a;
  std::memcpy(&a, settings, sizeof a);
  const DWORD r = m_pEngine->SetAliasSettings(&a);
  std::memcpy(settings, &a, sizeof a);
  return r;
}

void CUsbEngineApiHandler::SendAliasToAllClients() { m_pEngine->SendAliasToClients(nullptr); }

BOOL CUsbEngineApiHandler::BroadcastAlias(ApiTarget target) {
  return m_pEngine->BroadcastAlias(target);
}

void CUsbEngineApiHandler::SetAdditionalOptions(DWORD mode) {
  m_pEngine->SetAdditionalOptions(mode);
}

DWORD CUsbEngineApiHandler::GetAdditionalOptions() {
  // Preset so that a defined value is returned even if the engine writes nothing.
  DWORD mode = 0;
  m_pEngine->GetAdditionalOptions(&mode);
  return mode;
}

// =============================================================================================
// Commands: the network engine
// =============================================================================================

BOOL CUsbEngineApiHandler::SetSslState(const CertificateSettings& settings, std::u16string* why) {
  // The pointer is loaded once, so the null test and the call use the same value even if
  // SetNetworkEngine runs in between. The other network commands do likewise. The atomic does not
  // keep the engine alive, so it must outlast running commands.
  CNetworkEngine* n = m_pNetwork.load();
  return n ? n->SetSslState(settings, why) : FALSE;
}

BOOL CUsbEngineApiHandler::GetSslSettings(CertificateSettings* settings) {
  CNetworkEngine* n = m_pNetwork.load();
  return n ? n->GetSslSettings(settings) : FALSE;
}

DWORD CUsbEngineApiHandler::SetPasswordSettings(const PasswordSettings& settings) {
  CNetworkEngine* n = m_pNetwork.load();
  // Without a network engine, the commands with a DWORD result answer 6, while the BOOL ones
  // answer FALSE.
  return n ? n->SetPasswordSettings(settings) : 6;
}

DWORD CUsbEngineApiHandler::GetPasswordSettings(PasswordSettings* settings) {
  CNetworkEngine* n = m_pNetwork.load();
  return n ? n->GetPasswordSettings(settings) : 6;
}

DWORD CUsbEngineApiHandler::ConnectToClient(const std::u16string& host, WORD port,
                                            const std::u16string& message, DWORD passwordSet,
                                            const std::u16string& password) {
  CNetworkEngine* n = m_pNetwork.load();
  // The engine receives pointers into the caller's strings, which are valid for the duration of
  // this call.
  return n ? n->ConnectToClient(host.c_str(), port, message.c_str(), passwordSet, password.c_str())
           : 6;
}

DWORD CUsbEngineApiHandler::RemoveCallback(LONG id) {
  CNetworkEngine* n = m_pNetwork.load();
  return n ? n->RemoveCallback(id) : 6;
}

void CUsbEngineApiHandler::SendCallbackListToApi() {
  if (CNetworkEngine* n = m_pNetwork.load()) n->SendCallbackListToApi();
}

DWORD CUsbEngineApiHandler::ConnectDeviceOnClient(DWORD uniqId, LONG sessionId) {
  CNetworkEngine* n = m_pNetwork.load();
  return n ? n->ConnectDeviceOnClient(uniqId, sessionId) : 6;
}

DWORD CUsbEngineApiHandler::DisconnectDeviceOnClient(DWORD uniqId) {
  CNetworkEngine* n = m_pNetwork.load();
  if (!n) return 6;
  // The network engine is asked first, and only its "not found" answer is reconsidered; other
  // results pass through unchanged.
  const DWORD r = n->DisconnectDeviceOnClient(uniqId);
  // Between drivers the device has no client either way, but it is not unknown.
  if (r == eApiResultNotFound && m_pEngine->IsDeviceSwitching(uniqId)) return eApiResultSwitching;
  return r;
}

void CUsbEngineApiHandler::SetPingOptions(DWORD intervalSeconds, DWORD timeoutSeconds) {
  if (CNetworkEngine* n = m_pNetwork.load()) n->SetPingOptions(intervalSeconds, timeoutSeconds);
}

// The units differ from SetPingOptions: that one takes seconds, this one reports milliseconds.
void CUsbEngineApiHandler::GetPingOptions(DWORD* intervalMs, DWORD* timeoutMs) {
  if (CNetworkEngine* n = m_pNetwork.load()) {
    n->GetPingOptions(intervalMs, timeoutMs);
    return;
  }
  // With no network engine to ask, fixed values are reported: 15 seconds between pings and a 45
  // second timeout.
  if (intervalMs) *intervalMs = 15000;
  if (timeoutMs) *timeoutMs = 45000;
}

// =============================================================================================
// Commands: the service settings
// =============================================================================================

BOOL CUsbEngineApiHandler::SetDisableShareAll(DWORD value) {
  CServiceSettings settings;
  // Any nonzero value, such as 5, is stored as TRUE.
  return settings.SetDisableShareAll(value ? TRUE : FALSE);
}

void CUsbEngineApiHandler::EnableUPnP() {
  WORD port = 0;
  {
    // The inner block ends the settings object's life before the network engine is called. The
    // setting is stored even when there is no network engine to act on it.
    CServiceSettings settings;
    settings.SetUPnPEnabled(TRUE);
    if (!settings.GetPortNumber(&port) || port == 0) port = kDefaultTcpPort;
  }
  if (CNetworkEngine* n = m_pNetwork.load()) n->UPnPForwardPort(port);
}

void CUsbEngineApiHandler::DisableUPnP() {
  WORD port = 0;
  DWORD wasOn = 0;
  {
    CServiceSettings settings;
    // Must be read before the next line clears it, or the check below would find UPnP off every
    // time.
    wasOn = settings.GetUPnPEnabled();
    settings.SetUPnPEnabled(FALSE);
    if (!settings.GetPortNumber(&port) || port == 0) port = kDefaultTcpPort;
  }
  // If UPnP was already off, the network engine is left undisturbed.
  if (!wasOn) return;
  // Passes the stored port, or the default, so the port number itself is not being changed here.
  if (CNetworkEngine* n = m_pNetwork.load()) n->ChangePort(port);
}

BOOL CUsbEngineApiHandler::GetUPnPEnabled() {
  CServiceSettings settings;
  return settings.GetUPnPEnabled() ? TRUE : FALSE;
}
