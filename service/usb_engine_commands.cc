// CUsbEngine: the control commands of the API pipe server that concern devices, rules, ports,
// the TCP port, the alias, the settings file and the power option.
#include <algorithm>
#include <cstring>

#include "pal/text.h"
#include "service/service_settings.h"
#include "service/settings_file_io.h"
#include "service/usb_engine.h"
#include "usb/usb_instance.h"
#include "usb/usb_support.h"

using usbsupport::Log;

namespace {

constexpr DWORD kDefaultTcpPort = 33000;

std::u16string Widen8(const char* s, size_t max) {
  std::u16string out;
  for (size_t i = 0; i < max && s[i]; ++i) out.push_back(static_cast<unsigned char>(s[i]));
  return out;
}

std::u16string FromField(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return std::u16string(s, n);
}

void CopyToField(const std::u16string& text, WCHAR* out, size_t cap) {
  const size_t n = std::min(text.size(), cap - 1);
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// One hexadecimal number at *pos (as %x reads it: optional 0x, at least one digit).
bool ReadHex(const std::u16string& s, size_t* pos, uint64_t* out) {
  size_t i = *pos;
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') &&
      i + 2 < s.size() && HexDigit(s[i + 2]) >= 0)
    i += 2;
  uint64_t v = 0;
  size_t digits = 0;
  while (i < s.size() && HexDigit(s[i]) >= 0) {
    v = (v << 4) | static_cast<uint64_t>(HexDigit(s[i]));
    ++i;
    ++digits;
  }
  if (!digits) return false;
  *pos = i;
  *out = v;
  return true;
}

// "VID_PID_REV_KEY" as the settings file keeps a nickname's device: three hexadecimal numbers
// and a key of up to 259 characters without blanks.
bool ParseNickKey(const std::u16string& text, WORD* vid, WORD* pid, WORD* rev, std::u16string* key) {
  size_t pos = 0;
  uint64_t v[3];
  for (int i = 0; i < 3; ++i) {
    if (!ReadHex(text, &pos, &v[i])) return false;
    if (pos >= text.size() || text[pos] != u'_') return false;
    ++pos;
  }
  while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
  size_t end = pos;
  while (end < text.size() && end - pos < 259 && text[end] != u' ' && text[end] != u'\t' &&
         text[end] != u'\n' && text[end] != u'\r')
    ++end;
  if (end == pos) return false;
  *vid = static_cast<WORD>(v[0]);
  *pid = static_cast<WORD>(v[1]);
  *rev = static_cast<WORD>(v[2]);
  *key = text.substr(pos, end - pos);
  return true;
}

bool IsHexNumber(const std::u16string& s, uint64_t* out) {
  size_t pos = 0;
  return ReadHex(s, &pos, out) && pos == s.size();
}

}  // namespace

// =============================================================================================
// Lists
// =============================================================================================

BOOL CUsbEngine::SendDevicesToApi(void* target) {
  CritLock lock(&m_csDevices);
  if (!m_svc.pApi) return 0;
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    if (IsInterface(dev)) continue;
    if (!m_svc.pApi->SendDeviceInfo(target, dev)) return 0;
  }
  return m_svc.pApi->SendListEnd(target, FALSE) ? 1 : 0;
}

BOOL CUsbEngine::SendInterfacesToApi(void* target, DWORD nUniqId) {
  CritLock lock(&m_csDevices);
  if (!m_svc.pApi) return 0;
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    if (nUniqId != 0xFFFFFFFFu && ParentOf(dev) != nUniqId) continue;
    if (!m_svc.pApi->SendDeviceInfo(target, dev)) return 0;
  }
  return m_svc.pApi->SendListEnd(target, TRUE) ? 1 : 0;
}

BOOL CUsbEngine::SendRulesToApi(void* target) {
  CritLock lock(&m_csRules);
  if (!m_svc.pApi) return 0;
  for (const UsbDevRule& r : m_rules)
    if (!m_svc.pApi->SendRule(target, r)) return 0;
  for (const auto& [id, key] : m_UnreadableRules)
    if (!m_svc.pApi->SendUnreadableRule(target, id, key)) return 0;
  return 1;
}

BOOL CUsbEngine::EditNickName(DWORD nUniqId, const std::u16string& nick) {
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(nUniqId);
  if (!dev) return FALSE;
  const std::u16string text = nick.substr(0, std::min<size_t>(nick.find(u'\0'), 255));
  dev->SetNickName(text.c_str());
  SendDevAvailToApi(nullptr, dev);
  SendDeviceInfoToAllClients(dev);
  return TRUE;
}

// =============================================================================================
// TCP port
// =============================================================================================

DWORD CUsbEngine::GetTcpPort(DWORD* pPort) {
  if (!pPort) return 4;
  DWORD port = kDefaultTcpPort;
  if (!m_svc.pSettings || !m_svc.pSettings->GetPortNumber(&port)) port = kDefaultTcpPort;
  *pPort = port;
  return 0;
}

DWORD CUsbEngine::SetTCPPort(DWORD dwPort) {
  DWORD current = kDefaultTcpPort;
  if (!m_svc.pSettings || !m_svc.pSettings->GetPortNumber(&current)) {
    current = kDefaultTcpPort;
    Log(kLogWarning, u"SetTCPPort: Can`t get previous TCP port value from reg.");
  }
  if (dwPort == current) return 0;
  const DWORD r = MoveListenPort(current, dwPort);
  if (r != 0) return r;
  if (!m_svc.pSettings || !m_svc.pSettings->SetPortNumber(dwPort)) {
    Log(kLogError, u"SetTCPPort: Can`t save TCP port!");
    // The listener goes back to the stored port: the stored, the reported and the listening
    // port stay one.
    MoveListenPort(dwPort, current);
    return 1;
  }
  return 0;
}

DWORD CUsbEngine::MoveListenPort(DWORD dwOldPort, DWORD dwPort) {
  const bool net = m_svc.pNet && m_svc.pNet->HasNetworkEngine();
  if (net && m_svc.pSettings && m_svc.pSettings->IsUPnPEnabled()) {
    m_svc.pNet->ChangePort(static_cast<WORD>(dwOldPort));
    m_svc.pNet->UPnPForwardPort(static_cast<WORD>(dwPort));
  }
  const DWORD r = net ? m_svc.pNet->ChangeListenPort(dwPort) : 1;
  if (r != 0) {
    Log(kLogError, u"SetTCPPort: Can`t change TCP port!");
    if (net && m_svc.pSettings && m_svc.pSettings->IsUPnPEnabled()) {
      m_svc.pNet->ChangePort(static_cast<WORD>(dwPort));
      m_svc.pNet->UPnPForwardPort(static_cast<WORD>(dwOldPort));
    }
  }
  return r;
}

// =============================================================================================
// Settings file
// =============================================================================================

DWORD CUsbEngine::ExportSettings(const std::u16string& path) {
  CritLock lock(&m_csRules);
  const std::vector<UsbDevRule> rules(m_rules.begin(), m_rules.end());
  return (m_svc.pSettings && m_svc.pSettings->ExportXml(path, rules)) ? 0 : 1;
}

DWORD CUsbEngine::ExportSettingsToFd(int fd) {
  std::string content;
  {
    CritLock lock(&m_csRules);
    const std::vector<UsbDevRule> rules(m_rules.begin(), m_rules.end());
    if (!m_svc.pSettings || !m_svc.pSettings->ExportXmlContent(rules, &content)) return 1;
  }
  std::string error;
  if (!SettingsWriteFd(fd, content, &error)) {
    Log(kLogError, u"CUsbEngine::ExportSettings(): the settings file cannot be written: %S", error.c_str());
    return 1;
  }
  return 0;
}

DWORD CUsbEngine::ImportSettingsFromFd(int fd, std::u16string* why) {
  std::u16string reason;
  if (!why) why = &reason;
  why->clear();
  std::string content, error;
  if (!SettingsReadFd(fd, kSettingsFileMaxBytes, &content, &error)) {
    Log(kLogError, u"CUsbEngine::ImportSettings(): the settings file is refused: %S", error.c_str());
    *why = u"The settings file is refused: " + PalUtf8ToUtf16(error) + u".";
    return 1;
  }
  UsbEngineImport imported;
  if (!m_svc.pSettings || !m_svc.pSettings->ImportXmlContent(content, &imported, why)) return 1;
  std::vector<std::u16string> warnings;
  const DWORD result = ApplyImported(std::move(imported), &warnings);
  if (result == 0) {
    for (const std::u16string& line : warnings) {
      if (!why->empty()) why->push_back(u'\n');
      *why += line;
    }
  }
  return result;
}

DWORD CUsbEngine::ImportSettings(const std::u16string& path) {
  UsbEngineImport imported;
  if (!m_svc.pSettings || !m_svc.pSettings->ImportXml(path, &imported)) return 1;
  std::vector<std::u16string> warnings;  // in the log already
  return ApplyImported(std::move(imported), &warnings);
}

DWORD CUsbEngine::ApplyImported(UsbEngineImport imported, std::vector<std::u16string>* warnings) {
  *warnings = std::move(imported.Warnings);
  // The lines found here (the reader's are logged already).
  auto warn = [warnings](std::u16string line) {
    Log(kLogWarning, u"CUsbEngine::ImportSettings(): %s", line.c_str());
    warnings->push_back(std::move(line));
  };
  DWORD oldPort = kDefaultTcpPort;
  if (!m_svc.pSettings->GetPortNumber(&oldPort)) oldPort = kDefaultTcpPort;
  // Password settings the network engine refuses (a password required but none of 1 to 255
  // characters given) are not stored either: the service keeps the ones it runs with.
  const size_t passwordLength = FromField(imported.Password.Password, 256).size();
  if (imported.Password.UsePassword != 0 && (passwordLength < 1 || passwordLength > 255)) {
    if (imported.bHasPassword)
      warn(
          u"The password settings are not imported: they ask for a password of 1 to 255 "
          u"characters and hold none.");
    imported.bHasPassword = FALSE;
  }
  // The rules as they will stand: one equal to an earlier one is refused as AddRule would,
  // and so are those past the cap (the file's reader keeps no more, and says so), so that
  // the stored list and the running one are the same.
  std::vector<UsbDevRule> list;
  for (const UsbDevRule& r : imported.Rules) {
    if (list.size() >= kMaxStoredRules) break;
    if (std::none_of(list.begin(), list.end(),
                     [&](const UsbDevRule& k) { return DeviceInfoEquals(k.Info, r.Info); }))
      list.push_back(r);
  }
  // The nicknames the import takes from plugged devices are deleted in the same change.
  imported.ClearedNickNames = NickNamesAnImportClears(imported.dwVersion, imported.NickNames);
  // The listener moves first: a port it cannot take (another program holds it) fails the
  // import before anything is stored, so that the stored, the reported and the listening port
  // never part. Without a network engine (a restore at the start) the stored port is the one
  // it will listen on once it runs; nothing listens yet that could move.
  const bool net = m_svc.pNet && m_svc.pNet->HasNetworkEngine();
  const bool movePort = imported.bHasTcpPort && imported.dwTcpPort != oldPort && net;
  if (movePort && MoveListenPort(oldPort, imported.dwTcpPort) != 0) {
    Log(kLogError, u"CUsbEngine::ImportSettings(): the service cannot listen on the TCP port %u of the file; "
                   u"nothing is imported",
        static_cast<unsigned>(imported.dwTcpPort));
    return 1;
  }
  DWORD portNamesLeftOut = 0;
  std::vector<std::pair<std::u16string, std::u16string>> absentNickNames;
  {
    // Everything the file brings is stored first, as one change: a failure or a crash on the
    // way leaves the old settings whole. The running rules and their keys follow it under the
    // same hold of the rule-list lock, so that a rule change of another API client comes
    // wholly before the import (and is replaced with the rest of the old list) or wholly
    // after it (on the file's rules and their keys), and a kill leaves one list or the other.
    CritLock devices(&m_csDevices);
    CritLock rules(&m_csRules);
    std::vector<DWORD> keys;
    if (!m_svc.pSettings->ApplyImport(imported, list, &portNamesLeftOut, &keys)) {
      Log(kLogError, u"CUsbEngine::ImportSettings(): the imported settings could not be stored");
      if (movePort) MoveListenPort(imported.dwTcpPort, oldPort);
      warnings->clear();
      return 1;
    }
    // The stored list is known again: it is the one just written.
    m_bRulesLoadFailed = false;
    // The password before the rules that may share more (the network engine's settings lock
    // is a leaf, and nothing here waits for a peer).
    if (net) m_svc.pNet->SetPasswordSettings(imported.Password);
    absentNickNames = SetImportedNickNames(imported.dwVersion, std::move(imported.NickNames));
    m_bImportingRules = true;
    while (!m_rules.empty()) RemoveRule(m_rules.front().RuleId);
    // The names are stored already (with the rest, up to the cap): only announced here.
    for (const auto& [location, name] : imported.PortNames) AnnouncePortName(location);
    // Each rule of the list runs under the key the import stored it in.
    m_RuleKeys.clear();
    for (size_t i = 0; i < list.size(); ++i) {
      const size_t before = m_rules.size();
      AddRule(list[i].Info, list[i].Rule, nullptr);
      if (m_rules.size() != before && i < keys.size() && keys[i] != kNoRuleKey)
        m_RuleKeys[m_rules.back().RuleId] = keys[i];
    }
    m_bImportingRules = false;
  }
  if (portNamesLeftOut)
    warn(
        pal::FormatString(u"Port names of the file not imported: %u (as many ports as MaxPortNames "
                          u"allows have a name).",
                          static_cast<unsigned>(portNamesLeftOut)));
  // Registry writes only, one per name (thousands may take seconds): after the lock is
  // released, as no rule depends on them.
  StoreAbsentNickNames(absentNickNames);
  ReapplyRules();
  return 0;
}

std::vector<std::pair<std::u16string, std::u16string>>::iterator CUsbEngine::FindNickEntry(
    CUsbDevice* dev, DWORD dwVersion, std::vector<std::pair<std::u16string, std::u16string>>* entries,
    std::u16string* nick) {
  const DeviceInfo info = dev->GetDeviceInfo();
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    if (dwVersion <= 2) {
      const std::u16string instance = FromField(dev->GetInstance()->szInstanceId, 200);
      if (PalCompareNoCase(it->first.substr(0, 200), instance) == 0) {
        *nick = it->second;
        return it;
      }
      continue;
    }
    WORD vid, pid, rev;
    std::u16string key;
    if (!ParseNickKey(it->second, &vid, &pid, &rev, &key)) continue;
    if (vid != info.Vid || pid != info.Pid || rev != info.bcdDevice) continue;
    const std::u16string serial = Widen8(info.Serial, sizeof info.Serial);
    uint64_t location = 0;
    const bool bySerial = !serial.empty() && PalCompareNoCase(key.substr(0, 260), serial) == 0;
    const bool byPort = IsHexNumber(key, &location) && location == info.PortPath();
    if (bySerial || byPort) {
      *nick = it->first;
      return it;
    }
  }
  nick->clear();
  return entries->end();
}

std::vector<DeviceInfo> CUsbEngine::NickNamesAnImportClears(
    DWORD dwVersion, std::vector<std::pair<std::u16string, std::u16string>> entries) {
  std::vector<DeviceInfo> cleared;
  CritLock lock(&m_csDevices);
  for (auto& [id, slot] : m_devices) {
    std::u16string nick;
    auto match = FindNickEntry(slot->pDevice.get(), dwVersion, &entries, &nick);
    if (match != entries.end())
      entries.erase(match);
    else
      cleared.push_back(slot->pDevice->GetDeviceInfo());
  }
  return cleared;
}

void CUsbEngine::ImportNickNames(DWORD dwVersion,
                                 std::vector<std::pair<std::u16string, std::u16string>> entries) {
  StoreAbsentNickNames(SetImportedNickNames(dwVersion, std::move(entries)));
}

std::vector<std::pair<std::u16string, std::u16string>> CUsbEngine::SetImportedNickNames(
    DWORD dwVersion, std::vector<std::pair<std::u16string, std::u16string>> entries) {
  CritLock lock(&m_csDevices);
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    std::u16string nick;
    auto match = FindNickEntry(dev, dwVersion, &entries, &nick);
    if (match != entries.end()) entries.erase(match);
    dev->SetNickName(nick.c_str());
    SendDevAvailToApi(nullptr, dev);
    SendDeviceInfoToAllClients(dev);
  }
  return entries;
}

void CUsbEngine::StoreAbsentNickNames(
    const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
  if (!m_svc.pSettings) return;
  for (const auto& [first, second] : entries) {
    WORD vid, pid, rev;
    std::u16string key;
    if (ParseNickKey(second, &vid, &pid, &rev, &key))
      m_svc.pSettings->SetNickNameByKey(vid, pid, rev, key, first);
  }
}

// =============================================================================================
// Ports
// =============================================================================================

void CUsbEngine::GetPortList(std::vector<uint64_t>* pOut) {
  if (!pOut) return;
  // The port map holds every port without a hub; a port with a device on it is not empty
  // either. The devices are read at the time of the request (plugging a device changes no hub).
  std::vector<uint64_t> occupied;
  {
    CritLock devices(&m_csDevices);
    for (auto& [id, slot] : m_devices) occupied.push_back(slot->pDevice->GetDeviceInfo().PortPath());
  }
  std::sort(occupied.begin(), occupied.end());
  CritLock lock(&m_csPorts);
  for (auto& [location, e] : m_ports)
    if (!std::binary_search(occupied.begin(), occupied.end(), location)) pOut->push_back(location);
}

bool CUsbEngine::IsKnownPort(uint64_t location) {
  {
    CritLock devices(&m_csDevices);
    for (auto& [id, slot] : m_devices)
      if (slot->pDevice->GetDeviceInfo().PortPath() == location) return true;
  }
  CritLock ports(&m_csPorts);
  return m_ports.count(location) != 0;
}

BOOL CUsbEngine::SetPortName(uint64_t location, const std::u16string& name) {
  if (!m_svc.pSettings) return FALSE;
  // Any local user may name ports, and the names share one cap: a name is taken only for a
  // port this computer has, or to change (or clear) one that is named. An import is not held
  // to this: it restores the names of ports that may be unplugged now.
  std::u16string stored;
  if (!IsKnownPort(location) && !m_svc.pSettings->GetPortName(location, &stored)) {
    usbsupport::LogFrom(
        u"port names", kLogWarning,
        u"CUsbEngine::SetPortName(): %I64x is no port of this computer; its name is "
        u"not stored",
        location);
    return FALSE;
  }
  if (!m_svc.pSettings->SetPortName(location, name)) return FALSE;
  AnnouncePortName(location);
  return TRUE;
}

void CUsbEngine::AnnouncePortName(uint64_t location) {
  CritLock rules(&m_csRules);
  for (const UsbDevRule& r : m_rules) {
    if (IsPortRule(r.Info) && r.Info.PortPath() == location && m_svc.pApi)
      m_svc.pApi->SendRule(nullptr, r);
  }
  CritLock ports(&m_csPorts);
  auto it = m_ports.find(location);
  if (it != m_ports.end() && it->second.dwShared && m_svc.pNet && m_svc.pNet->HasNetworkEngine())
    m_svc.pNet->SendPortInfoToAll(MakePortRecord(it->second));
}

BOOL CUsbEngine::GetPortName(uint64_t location, WCHAR (&name)[256]) {
  std::u16string text;
  if (!m_svc.pSettings || !m_svc.pSettings->GetPortName(location, &text)) return FALSE;
  std::memset(name, 0, sizeof name);
  CopyToField(text, name, 256);
  return TRUE;
}

BOOL CUsbEngine::GetDeviceOnPort(uint64_t location, WCHAR (&name)[256]) {
  CritLock lock(&m_csDevices);
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    if (IsInterface(dev) || dev->GetPortPath() != location) continue;
    CopyToField(dev->GetName(), name, 256);
    return TRUE;
  }
  return FALSE;
}

// =============================================================================================
// Alias
// =============================================================================================

DWORD CUsbEngine::NormalizeAlias(std::u16string* pText) {
  if (!pText || pText->empty()) return 0;
  std::u16string out;
  size_t i = 0;
  const std::u16string& s = *pText;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != u' ' && s[i] != u'\t') ++i;
    if (i > start) {
      if (!out.empty()) out += u' ';
      out.append(s, start, i - start);
    }
  }
  if (out.size() > 32) out.resize(32);
  if (out == s) return 0;
  *pText = out;
  return 1;
}

DWORD CUsbEngine::GetAliasSettings(AliasSettings* pRecord) {
  if (!pRecord) return 4;
  CritLock lock(&m_csDevices);
  if (pRecord->dwNormalize) pRecord->dwFixed = NormalizeAlias(&m_strAlias);
  std::memset(pRecord->szName, 0, sizeof pRecord->szName);
  CopyToField(m_strAlias, pRecord->szName, 256);
  pRecord->dwShowOtherAliases = m_dwShowOtherAliases;
  return 0;
}

DWORD CUsbEngine::SetAliasSettings(AliasSettings* pRecord) {
  if (!pRecord) return 4;
  CritLock lock(&m_csDevices);
  m_dwShowOtherAliases = pRecord->dwShowOtherAliases;
  std::u16string name = FromField(pRecord->szName, 255);
  if (pRecord->dwNormalize) {
    pRecord->dwFixed = NormalizeAlias(&name);
    if (pRecord->dwFixed) {
      std::memset(pRecord->szName, 0, sizeof pRecord->szName);
      CopyToField(name, pRecord->szName, 256);
    }
  }
  m_strAlias = name;
  if (!m_svc.pSettings || !m_svc.pSettings->SetAliasSettings(m_strAlias, m_dwShowOtherAliases))
    Log(kLogError, u"CUsbEngine::SetAliasSettings Save alias settings in the registry fails");
  return 0;
}

std::u16string CUsbEngine::GetAlias() {
  CritLock lock(&m_csDevices);
  return m_strAlias;
}

DWORD CUsbEngine::GetShowOtherAliases() {
  CritLock lock(&m_csDevices);
  return m_dwShowOtherAliases;
}

void CUsbEngine::SendAliasToClients(CUsbClientConnection* pConnection) {
  const std::u16string alias = GetAlias();
  if (!m_svc.pNet) return;
  if (pConnection)
    m_svc.pNet->SendIdentifyString(pConnection, alias);
  else if (m_svc.pNet->HasNetworkEngine())
    m_svc.pNet->SendIdentifyStringToAll(alias);
}

BOOL CUsbEngine::BroadcastAlias(void* target) {
  CritLock lock(&m_csDevices);
  if (!m_svc.pApi) return 0;
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    if (IsInterface(dev) || !dev->IsConnected()) continue;
    if (!m_svc.pApi->SendDeviceInfo(target, dev)) break;
  }
  return m_svc.pApi->SendListEnd(target, FALSE) ? 1 : 0;
}

// =============================================================================================
// Power option
// =============================================================================================

void CUsbEngine::SetAdditionalOptions(DWORD dwMode) {
  if (m_svc.pSettings) m_svc.pSettings->SetPreventSleep(dwMode);
  CritLock lock(&m_csDevices);
  m_dwPreventSleep = dwMode;
  ApplyPowerSettings();
}

void CUsbEngine::GetAdditionalOptions(DWORD* pMode) {
  if (!pMode) return;
  CritLock lock(&m_csDevices);
  *pMode = m_dwPreventSleep;
}
