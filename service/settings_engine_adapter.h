// The service's settings and tag storage as the USB engine sees them (IUsbEngineSettings,
// IUsbEngineTags): thin adapters over CServiceSettings and CDevTagStorage.
#pragma once

#include "service/dev_tag_storage.h"
#include "service/service_settings.h"
#include "service/usb_engine.h"

class CUsbEngineSettingsAdapter : public IUsbEngineSettings {
 public:
  // `tags` turns the stored tag texts into ids and back; the same storage should back the
  // engine's IUsbEngineTags.
  CUsbEngineSettingsAdapter(CServiceSettings* settings, CDevTagStorage* tags)
      : m_pSettings(settings), m_pTags(tags) {}

  BOOL GetPreventSleep(DWORD* pMode) override;
  BOOL SetPreventSleep(DWORD dwMode) override;
  BOOL GetResetTimeout(DWORD* pMs) override;
  BOOL LoadRules(std::vector<UsbDevRule>* pRules, std::vector<std::u16string>* pUnreadable,
                 std::vector<DWORD>* pKeys) override;
  BOOL SaveRules(const std::vector<UsbDevRule>& rules, std::vector<DWORD>* pKeys) override;
  BOOL StoreRule(const UsbDevRule& rule, DWORD* pKey) override;
  BOOL DeleteRules(const std::vector<DWORD>& keys) override;
  BOOL GetAliasSettings(std::u16string* pAlias, DWORD* pShowOthers) override;
  BOOL SetAliasSettings(const std::u16string& alias, DWORD dwShowOthers) override;
  BOOL GetPortNumber(DWORD* pPort) override;
  BOOL SetPortNumber(DWORD dwPort) override;
  BOOL IsUPnPEnabled() override;
  BOOL GetPortName(uint64_t u64Location, std::u16string* pName) override;
  BOOL SetPortName(uint64_t u64Location, const std::u16string& name) override;
  DWORD GetInterruptCfg() override;
  BOOL GetNickName(const DeviceInfo& info, std::u16string* pNick) override;
  BOOL SetNickName(const DeviceInfo& info, const std::u16string& nick) override;
  BOOL SetNickNameByKey(WORD wVid, WORD wPid, WORD wRev, const std::u16string& key,
                        const std::u16string& nick) override;
  BOOL GetLegacyNickName(const WCHAR* instanceId, std::u16string* pNick) override;
  BOOL MigrateLegacyNickName(const WCHAR* instanceId, const std::u16string& text) override;
  // Never throws: a file that cannot be created or opened is a failure (logged).
  BOOL ExportXml(const std::u16string& path, const std::vector<UsbDevRule>& rules) override;
  // A file without password settings reports the stored ones, so that handing them on
  // changes nothing (the engine hands them on unconditionally); without a port, bHasTcpPort
  // is FALSE.
  BOOL ImportXml(const std::u16string& path, UsbEngineImport* pOut) override;
  BOOL ExportXmlContent(const std::vector<UsbDevRule>& rules, std::string* pContent) override;
  BOOL ImportXmlContent(const std::string& content, UsbEngineImport* pOut,
                        std::u16string* pError) override;
  // One registry group (CServiceSettings::ApplyImport).
  BOOL ApplyImport(const UsbEngineImport& in, const std::vector<UsbDevRule>& rules,
                   DWORD* pPortNamesLeftOut, std::vector<DWORD>* pRuleKeys) override;

 private:
  void TakeImported(ImportedSettings& in, UsbEngineImport* pOut);
  CServiceSettings* m_pSettings;
  CDevTagStorage* m_pTags;
};

class CUsbEngineTagsAdapter : public IUsbEngineTags {
 public:
  explicit CUsbEngineTagsAdapter(CDevTagStorage* tags) : m_pTags(tags) {}
  BOOL SetRuleTags(DWORD nRuleId, const std::u16string& text, std::vector<uint32_t>* pIds) override;
  BOOL GetTagsText(const std::vector<uint32_t>& ids, std::u16string* pText) override;

 private:
  CDevTagStorage* m_pTags;
};
