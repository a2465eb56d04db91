// The USB engine as the API pipe server sees it, and the server as the engine sees it:
//   CUsbEngineApiSender: the engine's notifications (IUsbEngineApi) built into API records from
//     the devices and rules and sent through CApiPipeServer;
//   CUsbEngineApiHandler: the server's commands (IApiCommandHandler) carried out by the engine,
//     the network engine (set once it exists) and the service settings.
#pragma once

#include <atomic>

#include "service/api_command_handler.h"
#include "service/usb_engine.h"

class CApiPipeServer;
class CNetworkEngine;
struct ApiDeviceFacts;

class CUsbEngineApiSender : public IUsbEngineApi {
 public:
  explicit CUsbEngineApiSender(CApiPipeServer* server) : m_pServer(server) {}
  // The engine whose devices are described (interface counts, clients of interfaces, tags).
  void SetEngine(CUsbEngine* engine) { m_pEngine.store(engine); }

  BOOL SendDeviceInfo(void* target, CUsbDevice* device) override;
  BOOL SendDeviceUnavailable(DWORD nUniqId, DWORD nRuleId, const DeviceInfo& info) override;
  BOOL SendListEnd(void* target, BOOL bInterfaces) override;
  BOOL SendRule(void* target, const UsbDevRule& rule) override;
  BOOL SendUnreadableRule(void* target, DWORD nRuleId, const std::u16string& key) override;
  BOOL SendSharingFailed(DWORD nUniqId) override;

  // The record facts of one device (called with the engine's device-map lock held or not).
  static ApiDeviceFacts MakeFacts(CUsbEngine* engine, CUsbDevice* device);

 private:
  CApiPipeServer* m_pServer;
  std::atomic<CUsbEngine*> m_pEngine{nullptr};
};

class CUsbEngineApiHandler : public IApiCommandHandler {
 public:
  explicit CUsbEngineApiHandler(CUsbEngine* engine, CNetworkEngine* network = nullptr)
      : m_pEngine(engine), m_pNetwork(network) {}
  void SetNetworkEngine(CNetworkEngine* network) { m_pNetwork.store(network); }

  BOOL SendDevicesToApi(ApiTarget target) override;
  BOOL SendRulesToApi(ApiTarget target) override;
  BOOL SendInterfacesToApi(ApiTarget target, DWORD uniqId) override;
  bool IsDeviceSwitching(DWORD uniqId) override;
  DWORD AddRuleFromApi(const DeviceInfo& info, const DeviceRule& rule, const DWORD* interfaces,
                       const std::u16string* tags) override;
  DWORD RemoveRule(DWORD ruleId) override;
  DWORD EditRule(DWORD ruleId, const ApiRuleRecord& record, const ApiTagText& tags) override;
  BOOL EditNickName(DWORD uniqId, const std::u16string& nickName) override;
  DWORD ShareDevice(DWORD uniqId) override;
  DWORD UnshareDevice(DWORD uniqId) override;
  DWORD GetTcpPort(DWORD* port) override;
  DWORD SetTCPPort(DWORD port) override;
  DWORD GetTcpPortState() override;
  DWORD ExportSettings(int fd) override;
  DWORD ImportSettings(int fd, std::u16string* why) override;
  void GetPortList(std::vector<ULONGLONG>* locations) override;
  BOOL SetPortName(ULONGLONG location, const std::u16string& name) override;
  BOOL GetPortName(ULONGLONG location, std::u16string* name) override;
  BOOL GetDeviceOnPort(ULONGLONG location, std::u16string* name) override;
  DWORD GetAliasSettings(ApiAliasSettings* settings) override;
  DWORD SetAliasSettings(ApiAliasSettings* settings) override;
  void SendAliasToAllClients() override;
  BOOL BroadcastAlias(ApiTarget target) override;
  void SetAdditionalOptions(DWORD mode) override;
  DWORD GetAdditionalOptions() override;

  BOOL SetSslState(const CertificateSettings& settings, std::u16string* why = nullptr) override;
  BOOL GetSslSettings(CertificateSettings* settings) override;
  DWORD SetPasswordSettings(const PasswordSettings& settings) override;
  DWORD GetPasswordSettings(PasswordSettings* settings) override;
  DWORD ConnectToClient(const std::u16string& host, WORD port, const std::u16string& message,
                        DWORD passwordSet, const std::u16string& password) override;
  DWORD RemoveCallback(LONG id) override;
  void SendCallbackListToApi() override;
  DWORD ConnectDeviceOnClient(DWORD uniqId, LONG sessionId) override;
  DWORD DisconnectDeviceOnClient(DWORD uniqId) override;
  void SetPingOptions(DWORD intervalSeconds, DWORD timeoutSeconds) override;
  void GetPingOptions(DWORD* intervalMs, DWORD* timeoutMs) override;

  BOOL SetDisableShareAll(DWORD value) override;
  void EnableUPnP() override;
  void DisableUPnP() override;
  BOOL GetUPnPEnabled() override;

 private:
  CUsbEngine* m_pEngine;
  std::atomic<CNetworkEngine*> m_pNetwork;
};
