// CUsbDevice: attaching, detaching and asking the remote client.
#include "usb/usb_device.h"

#include <cstring>
#include <new>

#include "foundation/yorbkit/base64.h"
#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using usbdevice_internal::CsLock;
using usbdevice_internal::FromWide;
using usbdevice_internal::ToNarrow;

// =============================================================================================
// Client
// =============================================================================================

BOOL CUsbDevice::CheckDevicePassword(IUsbDeviceClient* client, const BYTE* digest) {
  if (m_Rule.RuleId == kNoRuleId || !m_Rule.Rule.DevicePass[0]) return TRUE;
  // The digest answers the challenge this very session was sent: one captured from another
  // session was made over another challenge and proves nothing here.
  BYTE challenge[20];
  if (!client->GetDeviceChallenge(GetUniqId(), challenge)) return FALSE;
  const std::string text = ToNarrow(FromWide(m_Rule.Rule.DevicePass, 255));
  uint8_t* secret = nullptr;
  size_t size = 0;
  if (yorbkit::Base64Decode(text.c_str(), text.size(), &secret, &size) != 0) return FALSE;
  BYTE expected[20];
  m_pHost->Sha1Digest(challenge, secret, static_cast<DWORD>(size), expected);
  std::memset(secret, 0, size);
  free(secret);
  // Constant time: the digest is a secret's proof.
  BYTE diff = 0;
  for (int i = 0; i < 20; ++i) diff |= static_cast<BYTE>(expected[i] ^ digest[i]);
  return diff == 0;
}

DWORD CUsbDevice::OnConnected(IUsbDeviceClient* client, const BYTE* digest) {
  if (!client) return kConnectFailed;
  EnterConnection();
  if (m_pClient == client) {
    LeaveConnection();
    return kConnectAlreadyYours;
  }
  if (m_pClient && (m_Rule.RuleId == kNoRuleId || m_Rule.Rule.ForceDisconnect != 1)) {
    LeaveConnection();
    return kConnectHeldByOther;
  }
  // The password is checked before the device is taken from its holder: a wrong one must not
  // throw the rightful client out.
  if (!CheckDevicePassword(client, digest)) {
    LeaveConnection();
    return kConnectWrongPassword;
  }
  if (m_pClient) DisconnectClient(FALSE);
  const DWORD state = GetState();
  if (!m_bShare || state == kUsbStatePartlyShared) {
    LeaveConnection();
    return kConnectNotAvailable;
  }
  if (state != kUsbStateShared) {
    const bool onRequest = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.Share && m_Rule.Rule.PostponeShare;
    LeaveConnection();
    return onRequest ? kConnectShareOnRequest : kConnectNotAvailable;
  }
  if (m_Rule.RuleId != kNoRuleId && (m_Rule.Rule.TSmask & 2)) {
    usbsupport::LogFrom(client->GetLogSource(), kLogDebug,
                        u"CUsbDevice::OnConnected: TROUBLESHOOTING_SET1STCONFIG: ConfigureDevice.");
    if (const std::shared_ptr<CZqUsbApi> api = PinDriver())
      api->ConfigureDevice();
    else
      usbsupport::LogFrom(client->GetLogSource(), kLogError,
                          u"CUsbDevice::OnConnected(): m_pZqUsbApi is NULL.");
  }
  const DWORD flags = client->GetFlags();
  m_bFullPipeEntries = (flags & kUsbClientFullPipeEntries) ? 1 : 0;
  m_pClient = client;
  m_pAttached.store(client);
  // The client's own hello bit decides: the session's answer word always offers 0x100 while
  // the setting is on, whether or not the client can read kind-7 answers.
  if (m_bInterruptCaching && !client->SupportsInterruptConfig()) m_bInterruptCaching = 0;
  std::u16string link;
  {
    CsLock lock(&m_csDevice);
    link = m_sSharedSymlink;
  }
  if (!StartUrbProcessing(link)) {
    usbsupport::LogFrom(client->GetLogSource(), kLogError,
                        u"CUsbDevice::OnConnected(): StartUrbProcessing failed");
    m_pClient = nullptr;
    m_pAttached.store(nullptr);
    m_bInterruptCaching = m_pHost->GetInterruptCfg();
    LeaveConnection();
    return kConnectFailed;
  }
  // The features the device takes, sent back to the client in ascending id.
  std::vector<BYTE> block;
  for (auto& [id, record] : m_Features) {
    if (id == kFeatureIsochCaching && record.size() >= 12 && NetGet<DWORD>(record.data(), 8) != 40) {
      DWORD caching = m_Rule.RuleId != kNoRuleId ? m_Rule.Rule.IsochCachingTime : 150;
      if (caching == 0) caching = 150;
      NetSet<DWORD>(record.data(), 8, caching);
    }
    if (id == kFeatureInterruptCachingOff) m_bInterruptCaching = 0;
    block.insert(block.end(), record.begin(), record.end());
  }
  client->SendDeviceOptions(block.data(), static_cast<DWORD>(block.size()), GetUniqId());
  std::vector<std::vector<BYTE>> configs, strings;
  {
    CsLock lock(&m_csDevice);
    for (const UsbConfigRecord& c : m_pInstance->configs) configs.push_back(c.raw);
    for (const UsbStringEntry& s : m_pInstance->strings) {
      std::vector<BYTE> e{s.index, static_cast<BYTE>(s.langId), static_cast<BYTE>(s.langId >> 8)};
      e.insert(e.end(), s.desc.begin(), s.desc.end());
      strings.push_back(std::move(e));
    }
  }
  if (!client->SendAllInfoForConnectDevice(GetUniqId(),
                                           reinterpret_cast<const BYTE*>(&m_pInstance->devDescr),
                                           configs, strings, m_pInstance->speed)) {
    LeaveConnection();
    return kConnectFailed;
  }
  CreateOptimizers();
  LeaveConnection();
  return kConnectOk;
}

void CUsbDevice::SetFeature(const BYTE* record, DWORD size) {
  if (!record || size < 8) return;
  const DWORD id = NetGet<DWORD>(record, 0);
  const DWORD declared = NetGet<DWORD>(record, 4);
  if (declared < 8 || declared > size) return;
  switch (id) {
    case kFeatureIsochCaching:
      if (declared < 16) return;
      Log(kLogDebug, u"CUsbDevice::SetFeature: client supports ISOCH caching. cachingTime(ms)=%d, "
             u"inStack(ms)=%d",
          NetGet<DWORD>(record, 8), NetGet<DWORD>(record, 12));
      break;
    case kFeatureMassStorage:
      m_bMassStorage = 1;
      Log(kLogDebug, u"CUsbDevice::SetFeature: client supports mass storage optimization");
      break;
    case kFeatureInterruptCachingOff:
      m_bInterruptCaching = 0;
      Log(kLogDebug, u"CUsbDevice::SetFeature: client turned off interrupt caching");
      break;
    case kFeatureScanner:
      Log(kLogDebug, u"CUsbDevice::SetFeature: client supports M500 optimization (struct size = %d)",
          declared);
      Log(kLogDebug, u"CUsbDevice::SetFeature: client supports M500 optimization, but this version "
             u"doesn`t");
      return;
    default:
      return;
  }
  try {
    m_Features[id].assign(record, record + declared);
  } catch (const std::bad_alloc&) {
    m_Features.erase(id);
  }
}

void CUsbDevice::DisconnectClient(BOOL bNotify) {
  bool detached = false;
  if (OnUrbThread()) {
    // The URB thread never blocks on the connection lock without watching its stop event.
    if (!EnterConnectionFromDeviceThread()) return;
  } else {
    EnterConnection();
  }
  if (m_pClient) {
    IUsbDeviceClient* client = m_pClient;
    StopUrbProcessing();
    client->SendDeviceDisconnected(GetUniqId());
    m_pClient = nullptr;
    m_pAttached.store(nullptr);
    m_bInterruptCaching = m_pHost->GetInterruptCfg();
    detached = true;
  }
  LeaveConnection();
  if (!detached) return;
  if (OnUrbThread())
    m_pHost->PostDeviceDisconnected(GetUniqId(), bNotify);
  else
    m_pHost->OnDeviceDisconnected(GetUniqId(), bNotify);
}

void CUsbDevice::ResetConnection() {
  StopUrbProcessing();
  ReleaseStoppedProcessing();
  m_bInterruptCaching = m_pHost->GetInterruptCfg();
  EnterConnection();
  m_pClient = nullptr;
  m_pAttached.store(nullptr);
  m_Features.clear();
  m_bMassStorage = 0;
  LeaveConnection();
}

// The attached client (null when none) asked under the connection lock, so that a detach
// waits for the question to end.
template <class Ask>
auto CUsbDevice::AskClient(Ask ask) {
  EnterConnection();
  auto r = ask(m_pClient);
  LeaveConnection();
  return r;
}

BOOL CUsbDevice::IsConnected() {
  return AskClient([](IUsbDeviceClient* c) -> BOOL { return c != nullptr; });
}

BOOL CUsbDevice::IsConnectedTo(const IUsbDeviceClient* client) {
  return AskClient([client](IUsbDeviceClient* c) -> BOOL { return client && c == client; });
}

DWORD CUsbDevice::GetClientAddress() {
  return AskClient([](IUsbDeviceClient* c) { return c ? c->GetPeerAddress() : 0xFFFFFFFFu; });
}

std::u16string CUsbDevice::GetClientDefinedString() {
  return AskClient([](IUsbDeviceClient* c) { return c ? c->GetClientDefinedString() : std::u16string(); });
}

BOOL CUsbDevice::IsClientSsl() {
  return AskClient([](IUsbDeviceClient* c) -> BOOL { return c ? c->IsSslEnabled() : FALSE; });
}

std::u16string CUsbDevice::GetClientSslDescription() {
  WCHAR buffer[257] = {};
  AskClient([&buffer](IUsbDeviceClient* c) { return c ? c->GetSslDescription(buffer, 257) : 0u; });
  return FromWide(buffer, 256);
}

std::u16string CUsbDevice::GetClientCertificateCN() {
  return AskClient([](IUsbDeviceClient* c) { return c ? c->GetCertificateCN() : std::u16string(); });
}

DWORD CUsbDevice::GetClientFlags() {
  // Optimizer threads ask this: a detach holds the connection lock while it deletes them, so
  // they never wait for it once the stop event is set (0 then, as without a client).
  if (!EnterConnectionFromDeviceThread()) return 0;
  const DWORD r = m_pClient ? m_pClient->GetFlags() : 0;
  LeaveConnection();
  return r;
}
