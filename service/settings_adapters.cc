/*
 * Hands the settings calls of the network layer and the plug manager straight to a
 * CServiceSettings object, which does the work. Arguments, output pointers and results go through
 * unchanged, with no caching and no checks, so a failure reaches the caller just as the settings
 * object reported it. Adapters built on one settings object share its state.
 */
#include "service/settings_adapters.h"

BOOL CNetSettingsAdapter::GetPortNumber(WORD* pPort) { return m_pSettings->GetPortNumber(pPort); }
BOOL CNetSettingsAdapter::GetPortName(ULONGLONG u64Location, std::u16string* pName) {
  return m_pSettings->GetPortName(u64Location, pName);
}
// No unit conversion happens at this level: the parameters here are named in milliseconds, those
// of SetPingOptions in seconds, so don't feed values read here back into the setter unscaled.
void CNetSettingsAdapter::GetPingOptions(DWORD* pdwTickMs, DWORD* pdwTimeoutMs) {
  m_pSettings->GetPingOptions(pdwTickMs, pdwTimeoutMs);
}
void CNetSettingsAdapter::SetPingOptions(DWORD dwTickSeconds, DWORD dwTimeoutSeconds) {
  m_pSettings->SetPingOptions(dwTickSeconds, dwTimeoutSeconds);
}
// Test the result for nonzero, not against TRUE: CUsbEngineSettingsAdapter returns the same call
// as a DWORD.
BOOL CNetSettingsAdapter::GetInterruptCfg() { return m_pSettings->GetInterruptCfg(); }
BOOL CNetSettingsAdapter::GetPassword(PasswordSettings* pSettings) {
  return m_pSettings->GetPassword(pSettings);
}
BOOL CNetSettingsAdapter::SetPassword(const PasswordSettings& settings) {
  return m_pSettings->SetPassword(settings);
}
BOOL CNetSettingsAdapter::GetCertificates(CertificateSettings* pSettings) {
  return m_pSettings->GetCertificates(pSettings);
}
BOOL CNetSettingsAdapter::SetCertificates(const CertificateSettings& settings) {
  return m_pSettings->SetCertificates(settings);
}
BOOL CNetSettingsAdapter::GetHandshakeText(std::string* pText) {
  return m_pSettings->GetHandshakeText(pText);
}
void CNetSettingsAdapter::GetNetLimits(NetLimits* pLimits) { m_pSettings->GetNetLimits(pLimits); }
BOOL CNetSettingsAdapter::LoadCallbacks(std::vector<CallbackInfo>* pList) {
  return m_pSettings->LoadCallbacks(pList);
}
BOOL CNetSettingsAdapter::SaveCallbacks(const std::vector<CallbackInfo>& list) {
  return m_pSettings->SaveCallbacks(list);
}

DWORD CPlugSettingsAdapter::GetObtainAddress() { return m_pSettings->GetObtainAddress(); }
BOOL CPlugSettingsAdapter::GetDoNotObtainDeviceName() {
  return m_pSettings->GetDoNotObtainDeviceName();
}
BOOL CPlugSettingsAdapter::GetRemoveSerial(std::vector<uint8_t>* data) {
  return m_pSettings->GetRemoveSerial(data);
}
BOOL CPlugSettingsAdapter::GetWaitActionTimeout(DWORD* ms) {
  return m_pSettings->GetWaitActionTimeout(ms);
}
