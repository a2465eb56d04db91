// CUsbEngine: what client sessions ask of the engine (connect requests, URBs, releases, device
// options, device lists), the records of connect requests that wait for sharing, and the
// SHA-1 and random-number services of the authentication.
#include <sys/random.h>

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/protocol.h"
#include "pal/byte_order.h"
#include "service/usb_engine.h"
#include "usb/usb_instance.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using usbsupport::LogFrom;

// =============================================================================================
// Connect, URBs, release
// =============================================================================================

BOOL CUsbEngine::FinishConnectToDev(const BYTE* pRequest, CUsbClientConnection* pConnection) {
  return FinishConnectToDev(pRequest, pConnection, nullptr);
}

BOOL CUsbEngine::FinishConnectToDev(const BYTE* pRequest, CUsbClientConnection* pConnection,
                                    std::vector<std::vector<BYTE>>* pFeatures) {
  if (!pRequest) return 0;
  const DWORD uniqId = pal::GetLe32(pRequest);
  const BYTE* digest = pRequest + 4;
  IUsbEngineNet* net = m_svc.pNet;
  CritLock lock(&m_csDevices);
  // Under the device-map lock, as every look at a session from here: a session being
  // released is not looked at after its release took that lock.
  IUsbDeviceClient* client = (net && pConnection) ? net->AsDeviceClient(pConnection) : nullptr;
  // The lines a client's request causes are limited per client.
  const char16_t* source = client ? client->GetLogSource() : nullptr;
  auto slot = FindSlot(uniqId);
  if (!slot) {
    LogFrom(source, kLogError, u"CUsbEngine::FinishConnectToDev: Device not found, uniqid=%d",
            uniqId);
    lock.Unlock();
    if (net && pConnection) {
      net->NotifyApiDeviceState(pConnection, uniqId, kConnectNotAvailable);
      net->SendConnectAnswer(pConnection, uniqId, ConnectResultToStatus(kConnectNotAvailable));
    }
    return 0;
  }
  CUsbDevice* dev = slot->pDevice.get();
  if (pFeatures) {
    for (const std::vector<BYTE>& f : *pFeatures)
      dev->SetFeature(f.data(), static_cast<DWORD>(f.size()));
    pFeatures->clear();
  }
  // The device's connection lock nests inside the device-map lock, so the connect runs under
  // it; the device's own answers to the client go through the session's send mutex.
  const DWORD result = dev->OnConnected(client, digest);
  switch (result) {
    case kConnectOk:
      slot->pHolder = pConnection;
      SendDeviceInfoToAllClients(dev, 1);
      SendDevAvailToApi(nullptr, dev);
      if (IsInterface(dev)) {
        if (CUsbDevice* parent = FindDevice(ParentOf(dev))) SendDevAvailToApi(nullptr, parent);
      }
      Log(kLogDebug, u"CUsbEngine::FinishConnectToDev: completed successfully");
      ApplyPowerSettings();
      break;
    case kConnectShareOnRequest: {
      Log(kLogDebug, u"CUsbEngine::FinishConnectToDev: Device need to be connected, but is not shared, "
             u"device added to connect list and share procedure called.(nUniqId = %d)",
          uniqId);
      // The client's feature records stay with the device (SetFeature above, or its
      // device-options message), which uses them when the waiting connect is finished.
      AddConnectionRecord(uniqId, pConnection, {}, digest);
      const UsbDevRule rule = dev->GetRule();
      dev->Share(rule.RuleId != kNoRuleId ? (rule.Rule.TSmask & 1) : 0);
      break;
    }
    default:
      lock.Unlock();
      if (net && pConnection) {
        net->NotifyApiDeviceState(pConnection, uniqId, result);
        net->SendConnectAnswer(pConnection, uniqId, ConnectResultToStatus(result));
      }
      LogFrom(source, kLogDebug,
              u"CUsbEngine::FinishConnectToDev: error occurs in device connect (device %d, "
              u"error %d)",
              uniqId, result);
      break;
  }
  return 1;
}

BOOL CUsbEngine::OnDeviceUrb(DWORD nUniqId, const BYTE* pUrbHeader, DWORD dwLength, BOOL bFlagged,
                             BOOL bMassStorage, CUsbClientConnection* pConnection) {
  std::shared_ptr<DeviceSlot> slot;
  IUsbDeviceClient* client = nullptr;
  {
    CritLock lock(&m_csDevices);
    client = (m_svc.pNet && pConnection) ? m_svc.pNet->AsDeviceClient(pConnection) : nullptr;
    slot = FindSlot(nUniqId);
    if (!slot) {
      LogFrom(client ? client->GetLogSource() : nullptr, kLogDebug,
              u"CUsbEngine::OnDeviceUrb(): Device not found");
      return FALSE;
    }
    // A client submits only to the device it holds.
    if (!client || !slot->pDevice->IsConnectedTo(client)) return FALSE;
    Pin(slot.get());
  }
  // The device reads the rest of the message from this client only: no engine lock is held
  // for that, so the check above may be stale by then, and the device checks again.
  CUsbDevice* dev = slot->pDevice.get();
  const BOOL r = bMassStorage ? dev->SubmitMassStorage(client, pUrbHeader, dwLength)
                              : dev->SubmitUrb(client, pUrbHeader, dwLength, bFlagged);
  Unpin(slot.get());
  return r;
}

void CUsbEngine::OnDeviceDisconnected(DWORD nUniqId, CUsbClientConnection* pConnection,
                                      BOOL bNotify) {
  CritLock lock(&m_csDevices);
  IUsbDeviceClient* const client =
      (m_svc.pNet && pConnection) ? m_svc.pNet->AsDeviceClient(pConnection) : nullptr;
  auto slot = FindSlot(nUniqId);
  if (!slot) {
    LogFrom(client ? client->GetLogSource() : nullptr, kLogError,
            u"CUsbEngine::OnDeviceDisconnected: Device not found, it`s unplugged?");
    // The session that named a device it cannot hold gets the server information again; the
    // others' lists did not change, and a peer repeating such requests must not make the
    // service write to every session once per request.
    if (m_svc.pNet && pConnection)
      m_svc.pNet->PostServerInfo(pConnection);
    else if (m_svc.pNet && m_svc.pNet->HasNetworkEngine())
      m_svc.pNet->SendServerInfoToAll();
    return;
  }
  CUsbDevice* dev = slot->pDevice.get();
  if (pConnection && (!client || !dev->IsConnectedTo(client))) return;
  Log(kLogDebug, u"CUsbEngine::OnDeviceDisconnected: Start nUniqId=%d", nUniqId);
  if (pConnection) RemoveConnectionRecord(nUniqId, pConnection);
  dev->ResetConnection();
  slot->pHolder = nullptr;
  if (bNotify && m_svc.pNet && m_svc.pNet->HasNetworkEngine()) m_svc.pNet->SendServerInfoToAll();
  ApplyPowerSettings();
  const UsbDevRule rule = dev->GetRule();
  if (bNotify && rule.RuleId != kNoRuleId && rule.Rule.PostponeShare) {
    Log(kLogInfo, u"CUsbEngine::OnDeviceDisconnected: Device disconnected, preparing for unsharing");
    dev->Unshare(0, 0);
  }
  if (bNotify) {
    SendDevAvailToApi(nullptr, dev);
    SendDeviceInfoToAllClients(dev);
    if (IsInterface(dev)) {
      if (CUsbDevice* parent = FindDevice(ParentOf(dev))) SendDevAvailToApi(nullptr, parent);
    }
  }
}

void CUsbEngine::DisconnectClientDevices(CUsbClientConnection* pConnection) {
  if (!pConnection) return;
  CritLock lock(&m_csDevices);
  std::vector<DWORD> ids;
  for (auto& [id, slot] : m_devices) ids.push_back(id);
  for (DWORD id : ids) OnDeviceDisconnected(id, pConnection, 1);
  // Still under the device-map lock: a sharing that completes next (OnDeviceShared takes that
  // lock) must not find a waiting record and connect the device to a session that is deleted
  // once this returns.
  ForgetConnectionRecords(pConnection);
}

void CUsbEngine::SetTroubleOptByVirtSide(DWORD nUniqId, BYTE bCachingLevel, BYTE bSetFirstConfig,
                                         BYTE bResetPortPower) {
  // The level is stored in a rule: only what the stored form and the settings file take.
  if (bCachingLevel < 1 || bCachingLevel > 10) {
    Log(kLogError, u"CUsbEngine::SetTroubleOptByVirtSide: caching level %d refused, uniqId=%d", bCachingLevel,
        nUniqId);
    return;
  }
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(nUniqId);
  if (!dev || dev->GetState() == kUsbStatePartlyShared) return;
  const DWORD tsmask = (bSetFirstConfig ? 2u : 0u) | (bResetPortPower ? 1u : 0u);
  const UsbDevRule current = dev->GetRule();
  if (current.RuleId != kNoRuleId && IdentifiesDevice(current.Info)) {
    Log(kLogInfo, u"CUsbEngine::SetTroubleOptByVirtSide: modifying strict device rule, uniqId=%d (rp=%d, "
           u"rd=%d, cl=%d)",
        nUniqId, bResetPortPower, bSetFirstConfig, bCachingLevel);
    {
      CritLock rules(&m_csRules);
      if (UsbDevRule* r = FindRuleLocked(current.RuleId)) {
        r->Rule.CachingLevel = bCachingLevel;
        r->Rule.TSmask = tsmask;
        dev->SetRule(*r);
      }
    }
    dev->SetCachingLevel(bCachingLevel);
    return;
  }
  Log(kLogInfo, u"CUsbEngine::SetTroubleOptByVirtSide: creating strict device rule, uniqId=%d (rp=%d, "
         u"rd=%d, cl=%d)",
      nUniqId, bResetPortPower, bSetFirstConfig, bCachingLevel);
  DeviceInfo info = MakeRuleInfo(dev);
  if (current.RuleId != kNoRuleId) info.devinterface = current.Info.devinterface;
  // Without a rule the block is a default one, which is disabled: it only keeps the options
  // until a share operation enables it.
  DeviceRule action = current.RuleId != kNoRuleId ? current.Rule : NewDeviceRule();
  action.TSmask = tsmask;
  action.CachingLevel = bCachingLevel;
  const std::u16string name = dev->GetName();
  const size_t n = std::min<size_t>(name.size(), 255);
  std::memset(action.RuleName, 0, sizeof action.RuleName);
  std::memcpy(action.RuleName, name.data(), n * sizeof(WCHAR));
  AddRule(info, action, nullptr);
}

void CUsbEngine::SetDeviceFeatures(const BYTE* pData, DWORD dwLength) {
  if (!pData || dwLength < 4) return;
  const DWORD uniqId = pal::GetLe32(pData);
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(uniqId);
  if (!dev) return;
  uint64_t offset = 4;
  while (dwLength - offset >= 8) {
    const uint64_t size = pal::GetLe32(pData + offset + 4);
    if (size < 8 || size > dwLength - offset) break;
    dev->SetFeature(pData + offset, static_cast<DWORD>(size));
    offset += size;
  }
}

// =============================================================================================
// Lists and reports for sessions
// =============================================================================================

BOOL CUsbEngine::SendAllDevicesToClient(CUsbClientConnection* pConnection) {
  if (!pConnection || !m_svc.pNet) return 0;
  // Every change of a device or port is announced under the device-map or the port-map lock,
  // so with both held the list is queued for the session and the session joins the senders
  // to all sessions in one step: a change is either in the list or reaches the session after
  // it. Queuing is no I/O (the session's writer thread writes), so a client that reads slowly
  // holds up nobody else.
  CritLock lock(&m_csDevices);
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& [id, slot] : m_devices) {
      CUsbDevice* dev = slot->pDevice.get();
      if (IsInterface(dev) != (pass == 1)) continue;
      if ((dev->IsShareFlagSet() || dev->GetState() == kUsbStatePartlyShared) &&
          !m_svc.pNet->PostDeviceInfo(pConnection, MakeNetRecord(id, dev)))
        return 0;
    }
  }
  CritLock rules(&m_csRules);
  CritLock portLock(&m_csPorts);
  for (auto& [location, e] : m_ports)
    if (e.dwShared && !m_svc.pNet->PostPortInfo(pConnection, MakePortRecord(e))) return 0;
  return m_svc.pNet->FinishDeviceList(pConnection);
}

void CUsbEngine::CollectDeviceClasses(DWORD nUniqId, std::vector<DeviceClassTriple>* pOut) {
  if (!pOut) return;
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(nUniqId);
  if (!dev) return;
  auto add = [&](const DevClassTriple& t) {
    pOut->push_back({static_cast<BYTE>(t.Class), static_cast<BYTE>(t.SubClass),
                     static_cast<BYTE>(t.Protocol)});
  };
  if (IsInterface(dev) || dev->GetState() != kUsbStatePartlyShared) {
    for (const DevClassTriple& t : dev->GetDeviceInfo().devclass) add(t);
    return;
  }
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* other = slot->pDevice.get();
    if (!IsInterface(other) || ParentOf(other) != nUniqId || !other->IsShareFlagSet()) continue;
    const DeviceInfo info = other->GetDeviceInfo();
    if (!info.devclass.empty()) add(info.devclass.front());
  }
}

template <class Fn>
void CUsbEngine::ForEachDeviceHeldBy(IUsbDeviceClient* client, Fn fn) {
  CritLock lock(&m_csDevices);
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    const DWORD state = dev->GetState();
    if (!dev->IsConnectedTo(client) || (state != kUsbStateShared && state != kUsbStatePartlyShared) ||
        dev->GetClientAddress() == 0xFFFFFFFFu)
      continue;
    fn(id, dev);
  }
}

BOOL CUsbEngine::SendApiDeviceConnectedByClient(CUsbClientConnection* pConnection) {
  if (!pConnection || !m_svc.pNet) return 0;
  ForEachDeviceHeldBy(m_svc.pNet->AsDeviceClient(pConnection), [&](DWORD, CUsbDevice* dev) {
    if (!m_svc.pApi || !m_svc.pApi->SendDeviceInfo(nullptr, dev))
      Log(kLogError, u"%s Can`t send device info", u"CUsbEngine::SendApiDeviceConnectedByClient: ");
  });
  return 1;
}

BOOL CUsbEngine::SendToAllNetClientDevicesConnectedByClient(CUsbClientConnection* pConnection) {
  if (!pConnection || !m_svc.pNet) return 0;
  ForEachDeviceHeldBy(m_svc.pNet->AsDeviceClient(pConnection), [&](DWORD id, CUsbDevice* dev) {
    if (!m_svc.pNet->HasNetworkEngine() ||
        !m_svc.pNet->SendDeviceInfoToAll(MakeNetRecord(id, dev), 1))
      Log(kLogError, u"%s Can`t send device info",
          u"CUsbEngine::SendToAllNetClientDevicesConnectedByClient: ");
  });
  return 1;
}

DWORD CUsbEngine::GetDeviceClientAddress(DWORD nUniqId, DeviceHolder* pResult) {
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(nUniqId);
  DeviceHolder result = DeviceHolder::kNoSuchDevice;
  DWORD address = 0xFFFFFFFFu;
  if (dev) {
    address = dev->GetClientAddress();
    result = address == 0xFFFFFFFFu ? DeviceHolder::kNoHolder : DeviceHolder::kHeld;
  }
  if (pResult) *pResult = result;
  return address;
}

BOOL CUsbEngine::HasDevice(DWORD nUniqId) {
  CritLock lock(&m_csDevices);
  return FindDevice(nUniqId) ? TRUE : FALSE;
}

DWORD CUsbEngine::GetInterfaceClient(DWORD nParentUniqId, UsbDevRule* pRule, std::u16string* pText) {
  CritLock lock(&m_csDevices);
  if (pText) pText->clear();
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    if (!IsInterface(dev) || ParentOf(dev) != nParentUniqId) continue;
    if (pRule && pRule->RuleId == kNoRuleId) {
      const UsbDevRule r = dev->GetRule();
      if (r.RuleId != kNoRuleId) pRule->Assign(r);
    }
    const DWORD address = dev->GetClientAddress();
    if (address != 0xFFFFFFFFu) {
      if (pText) *pText = dev->GetClientDefinedString();
      return address;
    }
  }
  return 0xFFFFFFFFu;
}

// =============================================================================================
// Connection records
// =============================================================================================

void CUsbEngine::AddConnectionRecord(DWORD nUniqId, CUsbClientConnection* pConnection,
                                     std::vector<std::vector<BYTE>> features, const BYTE* pDigest) {
  CritLock lock(&m_csConnRecords);
  ConnectionRecord& r = m_connRecords[nUniqId];
  if (pDigest) std::memcpy(r.Digest, pDigest, 20);
  r.Features = std::move(features);
  r.pConnection = pConnection;
}

BOOL CUsbEngine::GetConnectedDeviceRecord(DWORD nUniqId, ConnectionRecord* pOut) {
  CritLock lock(&m_csConnRecords);
  auto it = m_connRecords.find(nUniqId);
  if (it == m_connRecords.end()) return FALSE;
  if (pOut) *pOut = it->second;
  return TRUE;
}

BOOL CUsbEngine::GetConnectedDeviceRecord(DWORD uniqId) {
  return GetConnectedDeviceRecord(uniqId, nullptr);
}

void CUsbEngine::RemoveConnectionRecord(DWORD nUniqId, CUsbClientConnection* pConnection) {
  CritLock lock(&m_csConnRecords);
  auto it = m_connRecords.find(nUniqId);
  if (it != m_connRecords.end() && it->second.pConnection == pConnection) m_connRecords.erase(it);
}

void CUsbEngine::ForgetConnectionRecords(CUsbClientConnection* pConnection) {
  CritLock lock(&m_csConnRecords);
  for (auto it = m_connRecords.begin(); it != m_connRecords.end();) {
    if (it->second.pConnection == pConnection)
      it = m_connRecords.erase(it);
    else
      ++it;
  }
}

// =============================================================================================
// Crypto
// =============================================================================================

void CUsbEngine::Sha1Digest(const BYTE* pChallenge, const BYTE* pSecret, DWORD dwSecretLength,
                            BYTE* pDigest) {
  CritLock lock(&m_csCrypto);
  unsigned int n = 0;
  BYTE out[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, pChallenge, 20) == 1 &&
            (dwSecretLength == 0 || EVP_DigestUpdate(ctx, pSecret, dwSecretLength) == 1) &&
            EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 20;
  EVP_MD_CTX_free(ctx);
  if (ok) {
    std::memcpy(pDigest, out, 20);
  } else {
    // A digest nobody can match: the check that uses it fails.
    Log(kLogError, u"CUsbEngine::Sha1Digest: digest failed");
    RAND_bytes(pDigest, 20);
  }
}

void CUsbEngine::RandomBytes(BYTE* pBuffer, DWORD dwCount) {
  CritLock lock(&m_csCrypto);
  if (dwCount == 0) return;
  if (RAND_bytes(pBuffer, static_cast<int>(dwCount)) == 1) return;
  size_t done = 0;
  while (done < dwCount) {
    const ssize_t n = getrandom(pBuffer + done, dwCount - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
}
