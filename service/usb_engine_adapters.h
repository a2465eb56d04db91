// The engine's neighbours as the service wires them: the network engine and its sessions, the
// plug manager, and the platform's power request and safe-mode flag.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "service/sleep_inhibitor.h"
#include "service/usb_engine.h"

class CNetworkEngine;
class CPlugUnplugManager;
class IPlugSettings;

// Sends through CNetworkEngine (set once it exists) and straight to one CUsbClientConnection.
class CUsbEngineNetAdapter : public IUsbEngineNet {
 public:
  explicit CUsbEngineNetAdapter(CNetworkEngine* engine = nullptr) : m_pEngine(engine) {}
  void SetNetworkEngine(CNetworkEngine* engine) { m_pEngine.store(engine); }

  BOOL HasNetworkEngine() override { return m_pEngine.load() != nullptr; }
  BOOL SendDeviceInfoToAll(const NetDeviceRecord& device, DWORD dwMode) override;
  BOOL SendDeviceUnavailableToAll(DWORD nUniqId) override;
  BOOL SendPortInfoToAll(const NetPortRecord& port) override;
  BOOL SendServerInfoToAll() override;
  void SendIdentifyStringToAll(const std::u16string& text) override;
  DWORD ChangeListenPort(DWORD dwPort) override;
  void ChangePort(WORD wOldPort) override;
  void UPnPForwardPort(WORD wPort) override;
  DWORD SetPasswordSettings(const PasswordSettings& settings) override;
  IUsbDeviceClient* AsDeviceClient(CUsbClientConnection* pConnection) override;
  BOOL PostDeviceInfo(CUsbClientConnection* pConnection, const NetDeviceRecord& device) override;
  BOOL PostPortInfo(CUsbClientConnection* pConnection, const NetPortRecord& port) override;
  BOOL FinishDeviceList(CUsbClientConnection* pConnection) override;
  BOOL SendConnectAnswer(CUsbClientConnection* pConnection, DWORD nUniqId, DWORD dwStatus) override;
  void NotifyApiDeviceState(CUsbClientConnection* pConnection, DWORD nUniqId,
                            DWORD dwResult) override;
  BOOL SendIdentifyString(CUsbClientConnection* pConnection, const std::u16string& text) override;
  BOOL PostServerInfo(CUsbClientConnection* pConnection) override;

 private:
  std::atomic<CNetworkEngine*> m_pEngine;
};

// The plug manager's requests; the owner marks through the plug settings.
class CUsbEnginePlugAdapter : public IUsbEnginePlug {
 public:
  CUsbEnginePlugAdapter(CPlugUnplugManager* manager, IPlugSettings* settings)
      : m_pManager(manager), m_pSettings(settings) {}
  DeviceStateMark MarkDeviceToChangeState(DWORD nUniqId, DeviceStateAction action,
                                          BOOL bResetPower, BOOL bDelayed) override;
  DWORD MakeDeviceUnshared(DWORD nUniqId) override;
  void GetEmptyPorts(std::vector<uint64_t>* pPorts) override;
  BOOL IsDeviceOwnedByOther(const WCHAR* instanceId, const WCHAR* owner) override;

 private:
  CPlugUnplugManager* m_pManager;
  IPlugSettings* m_pSettings;
};

// The power request is an event handle that names the request; setting it takes the login
// manager's sleep lock (service/sleep_inhibitor.h) with the request's reason, clearing or
// closing it lets the lock go. There is no safe mode.
class CUsbEngineDefaultPlatform : public IUsbEnginePlatform {
 public:
  HANDLE PowerCreateRequest(const WCHAR* reason) override;
  BOOL PowerSetRequest(HANDLE h) override;
  BOOL PowerClearRequest(HANDLE h) override;
  void CloseRequest(HANDLE h) override;
  DWORD GetCleanBoot() override { return 0; }

 private:
  pal::Mutex m_mu;  // a leaf lock
  std::map<HANDLE, std::string> m_reasons GUARDED_BY(m_mu);
  HANDLE m_hHolder GUARDED_BY(m_mu) = nullptr;  // the request the lock is taken for
  CSleepInhibitor m_inhibitor;
};
