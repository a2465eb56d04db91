// The service's settings as the network layer (INetSettings) and the plug manager
// (IPlugSettings) see them: thin adapters over CServiceSettings, which keeps the stored forms.
#pragma once

#include "net/service_core.h"
#include "service/service_settings.h"
#include "usb/plug_events.h"

// Holds no settings of its own, so each call reflects what the CServiceSettings object answers at
// that moment.
class CNetSettingsAdapter : public INetSettings {
 public:
  // The pointer is stored without a null check and each method dereferences it, so it has to be
  // valid from the first call on.
  explicit CNetSettingsAdapter(CServiceSettings* settings) : m_pSettings(settings) {}
  BOOL GetPortNumber(WORD* pPort) override;
  BOOL GetPortName(ULONGLONG u64Location, std::u16string* pName) override;
  void GetPingOptions(DWORD* pdwTickMs, DWORD* pdwTimeoutMs) override;
  void SetPingOptions(DWORD dwTickSeconds, DWORD dwTimeoutSeconds) override;
  BOOL GetInterruptCfg() override;
  BOOL GetPassword(PasswordSettings* pSettings) override;
  BOOL SetPassword(const PasswordSettings& settings) override;
  BOOL GetCertificates(CertificateSettings* pSettings) override;
  BOOL SetCertificates(const CertificateSettings& settings) override;
  BOOL GetHandshakeText(std::string* pText) override;
  void GetNetLimits(NetLimits* pLimits) override;
  BOOL LoadCallbacks(std::vector<CallbackInfo>* pList) override;
  BOOL SaveCallbacks(const std::vector<CallbackInfo>& list) override;

 private:
  // Borrowed, not owned: there is no destructor that frees it, so the settings object must outlive
  // this adapter.
  CServiceSettings* m_pSettings;
};

// Kept apart from CNetSettingsAdapter so that the plug manager depends on just the four calls it
// makes.
class CPlugSettingsAdapter : public IPlugSettings {
 public:
  explicit CPlugSettingsAdapter(CServiceSettings* settings) : m_pSettings(settings) {}
  DWORD GetObtainAddress() override;
  BOOL GetDoNotObtainDeviceName() override;
  BOOL GetRemoveSerial(std::vector<uint8_t>* data) override;
  BOOL GetWaitActionTimeout(DWORD* ms) override;

 private:
  // Borrowed as well; it may be the same object that a CNetSettingsAdapter uses.
  CServiceSettings* m_pSettings;
};
