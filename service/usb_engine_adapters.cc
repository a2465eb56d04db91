/*
 * Connects the USB engine's interfaces to the network engine, single client connections, the plug
 * manager and the platform's power requests. The net and plug adapters hold plain pointers they
 * don't own and forward each call, answering with a fixed fallback when the target is null. The
 * platform part keeps state of its own: a map from event handle to reason, and the one handle that
 * currently holds the sleep lock. A power request is created first, then set and cleared, and
 * finally closed.
 */
#include "service/usb_engine_adapters.h"

#include "net/network_engine.h"
#include "net/usb_client_connection.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "usb/plug_unplug_manager.h"

BOOL CUsbEngineNetAdapter::SendDeviceInfoToAll(const NetDeviceRecord& device, DWORD dwMode) {
  // One load into a local makes the null test and the call use the same pointer, even if
  // SetNetworkEngine stores another in between. The atomic covers only the pointer, so the engine
  // must outlive calls in progress.
  CNetworkEngine* e = m_pEngine.load();
  return e ? e->SendDeviceInfoToAll(&device, dwMode) : FALSE;
}

BOOL CUsbEngineNetAdapter::SendDeviceUnavailableToAll(DWORD nUniqId) {
  CNetworkEngine* e = m_pEngine.load();
  return e ? e->SendDeviceUnavailableToAll(nUniqId) : FALSE;
}

BOOL CUsbEngineNetAdapter::SendPortInfoToAll(const NetPortRecord& port) {
  CNetworkEngine* e = m_pEngine.load();
  return e ? e->SendPortInfoToAll(port) : FALSE;
}

BOOL CUsbEngineNetAdapter::SendServerInfoToAll() {
  CNetworkEngine* e = m_pEngine.load();
  return e ? e->SendServerInfoToAll() : FALSE;
}

void CUsbEngineNetAdapter::SendIdentifyStringToAll(const std::u16string& text) {
  if (CNetworkEngine* e = m_pEngine.load()) e->SendIdentifyStringToAll(text);
}

DWORD CUsbEngineNetAdapter::ChangeListenPort(DWORD dwPort) {
  CNetworkEngine* e = m_pEngine.load();
  // Without an engine the answer is 1, not the 0 that the BOOL senders give.
  return e ? e->ChangeListenPort(dwPort) : 1;
}

void CUsbEngineNetAdapter::ChangePort(WORD wOldPort) {
  if (CNetworkEngine* e = m_pEngine.load()) e->ChangePort(wOldPort);
}

void CUsbEngineNetAdapter::UPnPForwardPort(WORD wPort) {
  if (CNetworkEngine* e = m_pEngine.load()) e->UPnPForwardPort(wPort);
}

DWORD CUsbEngineNetAdapter::SetPasswordSettings(const PasswordSettings& settings) {
  CNetworkEngine* e = m_pEngine.load();
  return e ? e->SetPasswordSettings(settings) : 1;
}

IUsbDeviceClient* CUsbEngineNetAdapter::AsDeviceClient(CUsbClientConnection* pConnection) {
  // The implicit upcast needs the full class from usb_client_connection.h; a null connection stays
  // null.
  return pConnection;
}

BOOL CUsbEngineNetAdapter::PostDeviceInfo(CUsbClientConnection* pConnection,
                                          const NetDeviceRecord& device) {
  return pConnection ? pConnection->PostDeviceInfo(device) : FALSE;
}

BOOL CUsbEngineNetAdapter::PostPortInfo(CUsbClientConnection* pConnection,
                                        const NetPortRecord& port) {
  return pConnection ? pConnection->PostPortInfo(port) : FALSE;
}

BOOL CUsbEngineNetAdapter::FinishDeviceList(CUsbClientConnection* pConnection) {
  return pConnection ? pConnection->FinishDeviceList() : FALSE;
}

BOOL CUsbEngineNetAdapter::SendConnectAnswer(CUsbClientConnection* pConnection, DWORD nUniqId,
                                             DWORD dwStatus) {
  return pConnection ? pConnection->SendConnectAnswer(nUniqId, dwStatus) : FALSE;
}

void CUsbEngineNetAdapter::NotifyApiDeviceState(CUsbClientConnection* pConnection, DWORD nUniqId,
                                                DWORD dwResult) {
  // Source 1: a failed connect attempt found by the service, with the engine's result.
  if (pConnection) pConnection->NotifyApiDeviceState(nUniqId, 1, dwResult, 1, 1);
}

BOOL CUsbEngineNetAdapter::SendIdentifyString(CUsbClientConnection* pConnection,
                                              const std::u16string& text) {
  return pConnection ? pConnection->SendIdentifyString(text) : FALSE;
}

BOOL CUsbEngineNetAdapter::PostServerInfo(CUsbClientConnection* pConnection) {
  return pConnection ? pConnection->SendServerInfo(TRUE) : FALSE;
}

DeviceStateMark CUsbEnginePlugAdapter::MarkDeviceToChangeState(DWORD nUniqId,
                                                               DeviceStateAction action,
                                                               BOOL bResetPower, BOOL bDelayed) {
  if (!m_pManager) return DeviceStateMark::kNoPlugManager;
  // Action and result cross as plain numbers, so the enum values must match those the manager
  // uses.
  return static_cast<DeviceStateMark>(m_pManager->MarkDeviceToChangeState(
      nUniqId, static_cast<uint32_t>(action), bResetPower, bDelayed));
}

DWORD CUsbEnginePlugAdapter::MakeDeviceUnshared(DWORD nUniqId) {
  return m_pManager ? m_pManager->MakeDeviceUnshared(nUniqId) : ERROR_NOT_READY;
}

void CUsbEnginePlugAdapter::GetEmptyPorts(std::vector<uint64_t>* pPorts) {
  // Without a manager the vector is left as the caller passed it.
  if (m_pManager) m_pManager->GetEmptyPorts(pPorts);
}

BOOL CUsbEnginePlugAdapter::IsDeviceOwnedByOther(const WCHAR* instanceId, const WCHAR* owner) {
  // When ownership can't be looked up, the device counts as owned by another.
  if (!m_pSettings || !instanceId) return TRUE;
  return m_pSettings->IsDeviceOwnedByOther(std::u16string(instanceId), owner);
}

HANDLE CUsbEngineDefaultPlatform::PowerCreateRequest(const WCHAR* reason) {
  // Manual reset, initially unsignalled: once set, the event stays so until ResetEvent.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h) {
    pal::MutexLock g(&m_mu);
    m_reasons[h] = PalUtf16ToUtf8(reason ? std::u16string(reason) : std::u16string());
  }
  return h;
}

BOOL CUsbEngineDefaultPlatform::PowerSetRequest(HANDLE h) {
  std::string why;
  {
    pal::MutexLock g(&m_mu);
    auto it = m_reasons.find(h);
    if (it == m_reasons.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Copying the reason lets Take run after m_mu is released, which keeps it a leaf lock.
    why = it->second;
    // The latest request set becomes the holder: after setting A and then B, clearing A only
    // resets A's event, while clearing B releases the lock.
    m_hHolder = h;
  }
  if (!m_inhibitor.Take(why)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return SetEvent(h);
}

BOOL CUsbEngineDefaultPlatform::PowerClearRequest(HANDLE h) {
  {
    pal::MutexLock g(&m_mu);
    if (m_hHolder != h) return ResetEvent(h);
    m_hHolder = nullptr;
  }
  m_inhibitor.Release();
  return ResetEvent(h);
}

void CUsbEngineDefaultPlatform::CloseRequest(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return;
  bool holder;
  {
    pal::MutexLock g(&m_mu);
    // The entry must go before CloseHandle, since the system may reuse the handle value for a new
    // request.
    m_reasons.erase(h);
    holder = m_hHolder == h;
    if (holder) m_hHolder = nullptr;
  }
  // Covers a request closed while still set, without a prior PowerClearRequest.
  if (holder) m_inhibitor.Release();
  CloseHandle(h);
}
