/*
 * Translates between the USB engine's view of settings and tags and the forms that
 * CServiceSettings and CDevTagStorage work with. Most calls are forwarded, with the tag storage
 * added where rules are loaded or saved. An XML import takes two steps: ImportXml or
 * ImportXmlContent parses into ImportedSettings and TakeImported turns that into a UsbEngineImport
 * without storing anything, then ApplyImport converts it back and hands it to the settings to be
 * stored. Exceptions thrown by pointer during file import and export end here as a logged FALSE.
 */
#include "service/settings_engine_adapter.h"

#include <cstring>
#include <memory>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"
#include "pal/format.h"
#include "pal/text.h"
#include "service/secret_protect.h"
#include "service/settings_xml.h"

BOOL CUsbEngineSettingsAdapter::GetPreventSleep(DWORD* pMode) { return m_pSettings->GetPreventSleep(pMode); }
BOOL CUsbEngineSettingsAdapter::SetPreventSleep(DWORD dwMode) { return m_pSettings->SetPreventSleep(dwMode); }
BOOL CUsbEngineSettingsAdapter::GetResetTimeout(DWORD* pMs) { return m_pSettings->GetResetTimeout(pMs); }

BOOL CUsbEngineSettingsAdapter::LoadRules(std::vector<UsbDevRule>* pRules,
                                          std::vector<std::u16string>* pUnreadable,
                                          std::vector<DWORD>* pKeys) {
  // The settings call also reports these two values, for which the engine's interface has no
  // place; they are received here and dropped.
  DWORD next = 0;
  BOOL disable = FALSE;
  return m_pSettings->LoadRules(pRules, &next, &disable, m_pTags, pUnreadable, pKeys);
}

BOOL CUsbEngineSettingsAdapter::SaveRules(const std::vector<UsbDevRule>& rules,
                                          std::vector<DWORD>* pKeys) {
  return m_pSettings->SaveRules(rules, m_pTags, pKeys);
}

BOOL CUsbEngineSettingsAdapter::StoreRule(const UsbDevRule& rule, DWORD* pKey) {
  return m_pSettings->StoreRule(rule, m_pTags, pKey);
}

BOOL CUsbEngineSettingsAdapter::DeleteRules(const std::vector<DWORD>& keys) {
  return m_pSettings->DeleteRules(keys);
}

BOOL CUsbEngineSettingsAdapter::GetAliasSettings(std::u16string* pAlias, DWORD* pShowOthers) {
  return m_pSettings->GetAliasSettings(pAlias, pShowOthers);
}
BOOL CUsbEngineSettingsAdapter::SetAliasSettings(const std::u16string& alias, DWORD dwShowOthers) {
  return m_pSettings->SetAliasSettings(alias, dwShowOthers);
}

// Widens the stored 16-bit port to the engine's DWORD. On failure *pPort keeps its old value, so
// the caller must look at the result first.
BOOL CUsbEngineSettingsAdapter::GetPortNumber(DWORD* pPort) {
  WORD port = 0;
  if (!m_pSettings->GetPortNumber(&port)) return FALSE;
  *pPort = port;
  return TRUE;
}

BOOL CUsbEngineSettingsAdapter::SetPortNumber(DWORD dwPort) {
  // Checked before the cast, which would otherwise wrap: 65616 (0x10050) would be stored as port
  // 80. Zero passes this test and is left to the settings object.
  if (dwPort > 0xFFFF) return FALSE;
  return m_pSettings->SetPortNumber(WORD(dwPort));
}

BOOL CUsbEngineSettingsAdapter::IsUPnPEnabled() { return m_pSettings->GetUPnPEnabled() != 0; }

BOOL CUsbEngineSettingsAdapter::GetPortName(uint64_t u64Location, std::u16string* pName) {
  return m_pSettings->GetPortName(u64Location, pName);
}
BOOL CUsbEngineSettingsAdapter::SetPortName(uint64_t u64Location, const std::u16string& name) {
  return m_pSettings->SetPortName(u64Location, name);
}
DWORD CUsbEngineSettingsAdapter::GetInterruptCfg() { return m_pSettings->GetInterruptCfg(); }

BOOL CUsbEngineSettingsAdapter::GetNickName(const DeviceInfo& info, std::u16string* pNick) {
  return m_pSettings->GetNickName(info, pNick);
}
BOOL CUsbEngineSettingsAdapter::SetNickName(const DeviceInfo& info, const std::u16string& nick) {
  return m_pSettings->SetNickName(info, nick);
}

// Builds the name under which the nickname is stored from the three ids and the key, for callers
// that have no DeviceInfo at hand.
BOOL CUsbEngineSettingsAdapter::SetNickNameByKey(WORD wVid, WORD wPid, WORD wRev,
                                                 const std::u16string& key, const std::u16string& nick) {
  // Hexadecimal without leading zeros: 0x0403, 0x6001 and 0x0600 give "403_6001_600_" before the
  // key. Names already stored depend on this format, so changing it would orphan them.
  std::u16string name = pal::FormatString(u"%x_%x_%x_", unsigned(wVid), unsigned(wPid), unsigned(wRev)) + key;
  // The prefix takes at most 15 characters, so at least the first 185 of a long key survive. Keys
  // that differ only beyond the cut share one nickname.
  if (name.size() > 200) name.resize(200);
  return m_pSettings->SetNickNameByKey(name, nick);
}

BOOL CUsbEngineSettingsAdapter::GetLegacyNickName(const WCHAR* instanceId, std::u16string* pNick) {
  // Refused here, so the settings object is never called with a null id.
  if (!instanceId) return FALSE;
  return m_pSettings->GetLegacyNickName(instanceId, pNick);
}
BOOL CUsbEngineSettingsAdapter::MigrateLegacyNickName(const WCHAR* instanceId, const std::u16string& text) {
  if (!instanceId) return FALSE;
  return m_pSettings->MigrateLegacyNickName(instanceId, text);
}

BOOL CUsbEngineSettingsAdapter::ExportXml(const std::u16string& path, const std::vector<UsbDevRule>& rules) {
  try {
    return m_pSettings->ExportXml(path.c_str(), rules);
  } catch (yorbkit::CYorbException* e) {
    // The exception arrives as a pointer; own holds it while its error code is logged.
    auto own = yorbkit::Own(e);
    CZqLogger::Log(kLogError, u"CServiceSettings::ExportXml(): can`t create the settings file (err=%d).",
                   own->m_dwError);
    return FALSE;
  }
}

// Tells two failures apart in the log: content that is refused, with the parser's reason, and a
// file that cannot be opened, with an error code. *pOut is written only after success.
BOOL CUsbEngineSettingsAdapter::ImportXml(const std::u16string& path, UsbEngineImport* pOut) {
  ImportedSettings in;
  std::u16string error;
  try {
    if (!m_pSettings->ImportXml(path.c_str(), &in, &error)) {
      CZqLogger::Log(kLogError, u"CServiceSettings::ImportXml(): the settings file is refused: %s", error.c_str());
      return FALSE;
    }
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    CZqLogger::Log(kLogError, u"CServiceSettings::ImportXml(): can`t open the settings file (err=%d).", own->m_dwError);
    return FALSE;
  }
  TakeImported(in, pOut);
  return TRUE;
}

BOOL CUsbEngineSettingsAdapter::ExportXmlContent(const std::vector<UsbDevRule>& rules,
                                                 std::string* pContent) {
  return m_pSettings->ExportXmlContent(rules, pContent);
}

BOOL CUsbEngineSettingsAdapter::ImportXmlContent(const std::string& content, UsbEngineImport* pOut,
                                                 std::u16string* pError) {
  ImportedSettings in;
  std::u16string error;
  // Parses the text in memory directly, so there is no file and no open error to catch. The reason
  // for a refusal is logged and, if pError is given, returned too.
  if (!ParseSettingsXml(content.data(), content.size(), &in, &error)) {
    CZqLogger::Log(kLogError, u"CServiceSettings::ImportXml(): the settings file is refused: %s", error.c_str());
    if (pError) *pError = error;
    return FALSE;
  }
  TakeImported(in, pOut);
  return TRUE;
}

// Consumes `in`: its strings and lists are moved out, so it must not be used afterwards. The
// warnings are logged first because the move empties them.
void CUsbEngineSettingsAdapter::TakeImported(ImportedSettings& in, UsbEngineImport* pOut) {
  // What a damaged field cost: each named, the rest of the file is taken.
  for (const std::u16string& warning : in.Warnings)
    CZqLogger::Log(kLogWarning, u"CServiceSettings::ImportXml(): %s", warning.c_str());
  // Filled locally and moved to *pOut at the end, so nothing from an earlier import is left in the
  // caller's object.
  UsbEngineImport out;
  out.Warnings = std::move(in.Warnings);
  out.dwVersion = in.dwVersion;
  out.bHasTcpPort = in.bHasPort;
  out.dwTcpPort = in.bHasPort ? in.wPort : 0;
  out.bHasPassword = in.bHasPassword;
  // bHasPassword stays FALSE when the stored password is filled in, so the caller can still tell
  // that the file had none.
  if (in.bHasPassword) {
    out.Password = in.Password;
  } else if (!m_pSettings->GetPassword(&out.Password)) {
    // Nothing usable stored either: the service runs without a password already.
    std::memset(&out.Password, 0, sizeof(out.Password));
  }
  // The pair is nickname first, key second; ApplyImport unpacks it in that same order.
  for (NickNameEntry& n : in.NickNames) out.NickNames.emplace_back(std::move(n.sNickName), std::move(n.sKey));
  for (PortNameEntry& p : in.PortNames) out.PortNames.emplace_back(p.u64Location, std::move(p.sName));
  out.Rules = std::move(in.Rules);
  *pOut = std::move(out);
}

BOOL CUsbEngineSettingsAdapter::ApplyImport(const UsbEngineImport& in,
                                            const std::vector<UsbDevRule>& rules,
                                            DWORD* pPortNamesLeftOut,
                                            std::vector<DWORD>* pRuleKeys) {
  ImportedSettings s;
  s.dwVersion = in.dwVersion;
  // Checks the full DWORD, since the cast below can turn a bad value into a plausible one: 70000
  // becomes 4464, but bHasPort is then FALSE.
  s.bHasPort = in.bHasTcpPort && in.dwTcpPort >= 1 && in.dwTcpPort <= 0xFFFF;
  s.wPort = static_cast<WORD>(in.dwTcpPort);
  s.bHasPassword = in.bHasPassword;
  s.Password = in.Password;
  for (const auto& [nick, key] : in.NickNames) s.NickNames.push_back({nick, key});
  for (const auto& [location, name] : in.PortNames) s.PortNames.push_back({location, name});
  s.ClearedNickNames = in.ClearedNickNames;
  // The rules come from the separate argument; in.Rules is not looked at.
  s.Rules = rules;
  DWORD next = 0;
  const BOOL ok = m_pSettings->ApplyImport(s, &next, nullptr, pPortNamesLeftOut, pRuleKeys);
  // The local copies of the device and service passwords are wiped whether or not the import
  // succeeded, which is why the result waits in ok.
  for (UsbDevRule& r : s.Rules) secretprotect::Wipe(r.Rule.DevicePass, sizeof(r.Rule.DevicePass));
  secretprotect::Wipe(&s.Password, sizeof(s.Password));
  return ok;
}

// Rule tags are kept under kTagOwnerRule, the same owner kind that GetTagsText passes, so ids
// stored here can be turned back into text there.
BOOL CUsbEngineTagsAdapter::SetRuleTags(DWORD nRuleId, const std::u16string& text, std::vector<uint32_t>* pIds) {
  return m_pTags->SetTagsFromText(kTagOwnerRule, nRuleId, text, pIds);
}

BOOL CUsbEngineTagsAdapter::GetTagsText(const std::vector<uint32_t>& ids, std::u16string* pText) {
  *pText = m_pTags->TagsToText(kTagOwnerRule, ids);
  return TRUE;
}
