// CUsbDevice: lifecycle, sharing state, client attachment, URB submission and the URB thread.
// The conversions are in usb/net_urb.cc.
#include "usb/usb_device.h"
#include "foundation/yorbkit/locks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/yorbkit/base64.h"
#include "foundation/yorbkit/exception.h"
#include "pal/lock_order.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_support.h"
#include "usb/usb_vendors.h"

using usbsupport::Log;

namespace {

constexpr const char16_t* kOwnerMark = u"ZqBrolvane";
constexpr size_t kUrbOff = 24;  // the URB inside a container

using CsLock = yorbkit::CCritSecLock;

std::string ToNarrow(const std::u16string& s) {
  std::string out;
  for (char16_t ch : s) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
  return out;
}

std::u16string FromWide(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return std::u16string(s, n);
}

}  // namespace

// =============================================================================================
// Construction
// =============================================================================================

CUsbDevice::CUsbDevice(UsbDevInstance* instance, IUsbDeviceHost* host)
    : m_pHost(host), m_pInstance(instance) {
  InitializeCriticalSection(&m_csDevice);
  InitializeCriticalSection(&m_csSubmit);
  InitializeCriticalSection(&m_csDriverCall);
  m_hConnMutex = CreateMutexW(nullptr, FALSE, nullptr);
  // The documented nesting, checked in Debug builds.
  static const PalLockRank kConnectionRank{kLockRankDeviceConnection, "device connection lock"};
  static const PalLockRank kDriverCallRank{kLockRankDeviceDriverCall, "device driver-call gate"};
  static const PalLockRank kDeviceRank{kLockRankDevice, "device lock"};
  PalSetCriticalSectionRank(&m_csDevice, &kDeviceRank);
  PalSetCriticalSectionRank(&m_csDriverCall, &kDriverCallRank);
  if (m_hConnMutex) PalSetMutexRank(m_hConnMutex, &kConnectionRank);
  m_Rule.RuleId = kNoRuleId;
  m_bInterruptCaching = m_pHost->GetInterruptCfg();

  // Identification.
  const USB_DEVICE_DESCRIPTOR& dd = m_pInstance->devDescr;
  m_Info.Vid = dd.idVendor;
  m_Info.Pid = dd.idProduct;
  m_Info.bcdDevice = dd.bcdDevice;
  m_Info.devclass = m_pInstance->classes;
  m_Info.SetPortPath(m_pInstance->portPath);
  if (m_pInstance->IsInterface()) m_Info.devinterface.push_back(m_pInstance->nInterface);
  std::memset(m_Info.Serial, 0, sizeof m_Info.Serial);
  const std::string serial = ToNarrow(FromWide(m_pInstance->szSerial, 260));
  std::memcpy(m_Info.Serial, serial.data(), std::min<size_t>(serial.size(), 255));

  // Nickname: the user's own, from the settings or moved over from the older store.
  std::u16string nick;
  if (m_pHost->GetNickName(m_Info, &nick) && !nick.empty()) {
    m_sNickName = nick.substr(0, 256);
    m_bUserNickName = true;
  } else if (m_pHost->GetLegacyNickName(m_pInstance->szInstanceId, &nick) && !nick.empty()) {
    m_sNickName = nick.substr(0, 256);
    m_bUserNickName = true;
    m_pHost->MigrateLegacyNickName(m_pInstance->szInstanceId, std::u16string());
    m_pHost->SetNickName(m_Info, m_sNickName);
  }

  // Name.
  m_sName = FromWide(m_pInstance->szName, 260);
  if (m_sName.empty()) {
    WCHAR product[256] = {}, maker[256] = {};
    const bool hasProduct = dd.iProduct &&
                            GetStringFromList(dd.iProduct, m_pInstance->strings, product, 256);
    const bool hasMaker = dd.iManufacturer &&
                          GetStringFromList(dd.iManufacturer, m_pInstance->strings, maker, 256);
    if (hasProduct && product[0]) {
      m_sName = (hasMaker && maker[0]) ? FromWide(maker, 256) + u" " + FromWide(product, 256)
                                       : FromWide(product, 256);
    } else {
      const std::u16string vendor = GetUsbVendorName(dd.idVendor);
      m_sName = vendor.empty() ? std::u16string(u"Usb device")
                               : u"Usb device  (" + vendor + u")";
    }
    if (m_pInstance->IsInterface()) {
      char16_t suffix[32];
      pal::Format(suffix, 32, u" (#%.3d)", m_pInstance->nInterface);
      m_sName += suffix;
    }
  }

  try {
    m_OutBuffer.resize(kInitialOutBuffer);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"CUsbDevice::CUsbDevice: Can`t create URB out buffer %s",
        usbsupport::ErrorText(ERROR_NOT_ENOUGH_MEMORY).c_str());
    CloseHandle(m_hConnMutex);
    DeleteCriticalSection(&m_csDriverCall);
    DeleteCriticalSection(&m_csSubmit);
    DeleteCriticalSection(&m_csDevice);
    usbsupport::Throw(ERROR_NOT_ENOUGH_MEMORY, u"UsbDevice", 299);
  }
  m_pHost->RandomBytes(m_Challenge, sizeof m_Challenge);
  Log(kLogDebug, u"CUsbDevice::CUsbDevice : New instance of usb device created (UniqId: %d)",
      m_pInstance->nUniqId);
  if (m_bInterruptCaching)
    Log(kLogDebug, u"CUsbDevice::CUsbDevice : Interrupt caching for device(%d) is on", m_pInstance->nUniqId);
}

CUsbDevice::~CUsbDevice() {
  if (IsConnected()) {
    DisconnectClient(TRUE);
    ResetConnection();
  }
  StopUrbProcessing();
  ReleaseStoppedProcessing();
  {
    CsLock lock(&m_csDevice);
    m_sSharedSymlink.clear();
    m_pZqUsbApi.reset();
    if (m_hevComplete) CloseHandle(m_hevComplete);
    m_hevComplete = nullptr;
    m_SplitReads.clear();
    m_SplitPool.clear();
  }
  if (m_hConnMutex) CloseHandle(m_hConnMutex);
  DeleteCriticalSection(&m_csDriverCall);
  DeleteCriticalSection(&m_csSubmit);
  DeleteCriticalSection(&m_csDevice);
}

// =============================================================================================
// Connection lock
// =============================================================================================

void CUsbDevice::EnterConnection() { WaitForSingleObject(m_hConnMutex, INFINITE); }
void CUsbDevice::LeaveConnection() { ReleaseMutex(m_hConnMutex); }

bool CUsbDevice::EnterConnectionFromDeviceThread() {
  HANDLE stop = m_hevStop;
  if (!stop) return false;
  HANDLE handles[2] = {stop, m_hConnMutex};
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) {
    // Stop may have been set while the lock was being taken: honour it.
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
      ReleaseMutex(m_hConnMutex);
      return false;
    }
    return true;
  }
  return false;
}

bool CUsbDevice::EnterConnectionForSubmission() {
  // Without URB processing (conversion tests) no stop can be under way.
  if (!m_hevStop) {
    EnterConnection();
    return true;
  }
  return EnterConnectionFromDeviceThread();
}

bool CUsbDevice::OnUrbThread() const { return GetCurrentThreadId() == m_dwUrbThreadId.load(); }

// =============================================================================================
// Sharing
// =============================================================================================

BOOL CUsbDevice::OnShared(const std::u16string& symlink, HANDLE hevComplete, CZqUsbApi* api) {
  Log(kLogDebug, u"CUsbDevice::OnShared: nUniqId=%i, Symlink =\"%s\"", GetUniqId(), symlink.c_str());
  if (!m_pHost->IsDeviceOwnedByOther(m_pInstance->szInstanceId, kOwnerMark)) {
    Log(kLogDebug, u"CUsbDevice::OnShared: Device used by another program, Exit, OK nUniqId = %i",
        GetUniqId());
    SetState(kUsbStateBusy);
    return FALSE;
  }
  SetState(kUsbStateShared);
  const bool wantsShare = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.Share == 1;
  const bool postpone = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.PostponeShare;
  if (!wantsShare || (postpone && !m_pHost->GetConnectedDeviceRecord(GetUniqId()))) {
    Log(kLogInfo, u"CUsbDevice::OnShared:  Device shared, but is not correct state, unshare procedure "
           u"called nUniqId=%i",
        GetUniqId());
    Unshare(m_Rule.Rule.TSmask & 1, TRUE);
    if (!postpone) return FALSE;
  }
  BOOL result = TRUE;
  bool stopFirst = false;
  {
    CsLock lock(&m_csDevice);
    stopFirst = m_hevComplete != nullptr;
  }
  if (stopFirst) StopUrbProcessing();
  {
    CsLock lock(&m_csDevice);
    if (m_hevComplete) CloseHandle(m_hevComplete);
    m_hevComplete = nullptr;
    m_pZqUsbApi.reset();
    m_sSharedSymlink = symlink;
    if (m_sSharedSymlink.empty()) {
      // Refused: the caller keeps the new interface and event and frees them.
      Log(kLogError, u"CUsbDevice::OnShared(): m_sSharedSymlink is empty.");
      result = FALSE;
    } else {
      m_pZqUsbApi.reset(api);
      m_hevComplete = hevComplete;
    }
  }
  m_bShare = 1;
  return result;
}

void CUsbDevice::OnUnshared() {
  Log(kLogDebug, u"CUsbDevice::OnUnshared(): DeviceId: %d", GetUniqId());
  SetState(kUsbStateNotShared);
  StopUrbProcessing();
  {
    CsLock lock(&m_csDevice);
    m_sSharedSymlink.clear();
    m_pZqUsbApi.reset();
    if (m_hevComplete) CloseHandle(m_hevComplete);
    m_hevComplete = nullptr;
  }
  const bool share = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.Share == 1;
  if (!share) {
    m_bShare = 0;
  } else if (m_Rule.Rule.PostponeShare) {
    if (m_pHost->GetConnectedDeviceRecord(GetUniqId())) {
      Log(kLogDebug, u"CUsbDevice::OnUnshared(): nUniqId = %i, Device unshared, pospone shared enable, "
             u"and device in connect list, share procedure called",
          GetUniqId());
      Share(m_Rule.Rule.TSmask & 1);
    }
  } else {
    m_bShare = 0;
    Log(kLogDebug, u"CUsbDevice::OnUnshared(): nUniqId = %i, Device unshared, but is not correct state, "
           u"share procedure called",
        GetUniqId());
    Share(m_Rule.Rule.TSmask & 1);
  }
}

DWORD CUsbDevice::Share(BOOL bResetPower) {
  const DWORD state = GetState();
  DWORD result = 0;
  if (state == kUsbStateBusy || state == kUsbStateNotShared || state == kUsbStatePartlyShared ||
      state == kUsbStateUnshareRequested) {
    Log(kLogInfo, u"CUsbDevice::Share(): share: nUniqId = %i, szDevInstId = \"%s\"", GetUniqId(),
        m_pInstance->szInstanceId);
    m_nSharedInterfaces = 0;
    // The plug manager's refusal is the caller's answer, not a success.
    result = m_pHost->MarkDeviceToChangeState(GetUniqId(), 1, bResetPower, FALSE);
    if (result == 0) SetState(kUsbStateShareRequested);
  } else if (state == kUsbStateUnshareFailed) {
    SetState(kUsbStateShared);
  }
  return result;
}

DWORD CUsbDevice::Unshare(BOOL bResetPower, BOOL bAfterTimeout) {
  const DWORD state = GetState();
  DWORD result = 0;
  if (state == kUsbStateShared) {
    Log(kLogInfo, u"CUsbDevice::Unshare(): unshare: nUniqId = %i, szDevInstId = \"%s\", isTimeout = %d",
        GetUniqId(), m_pInstance->szInstanceId, bAfterTimeout);
    if (IsConnected()) DisconnectClient(TRUE);
    result = m_pHost->MarkDeviceToChangeState(GetUniqId(), 2, bResetPower, bAfterTimeout);
    if (result == 0)
      SetState(kUsbStateUnshareRequested);
    else if (result == 170)
      SetState(kUsbStateBusy);
    if (!(m_Rule.RuleId != kNoRuleId && m_Rule.Rule.PostponeShare)) m_bShare = 0;
  } else if (state == kUsbStateShareFailed) {
    SetState(kUsbStateNotShared);
  }
  return result;
}

DWORD CUsbDevice::ApplyRule() {
  SetCachingLevel(m_Rule.RuleId != kNoRuleId ? m_Rule.Rule.CachingLevel : 0);
  if (m_Rule.RuleId == kNoRuleId) return 5;
  Log(kLogInfo, u"CUsbDevice::ApplyRule: Rule %d applied for device %d", m_Rule.RuleId, GetUniqId());
  if (!m_bUserNickName) m_sNickName = FromWide(m_Rule.Rule.NewName, 256);
  const DeviceRule& r = m_Rule.Rule;
  if (r.Share == 1 && !r.PostponeShare) return Share(r.TSmask & 1);
  if (r.Share == 1) {
    if (IsConnected()) return 0;
    m_bShare = 1;
    if (m_pHost->GetConnectedDeviceRecord(GetUniqId())) {
      Log(kLogInfo, u"CUsbDevice::ApplyRule: device in connect list, sharing");
      return Share(r.TSmask & 1);
    }
  } else {
    m_bShare = 0;
  }
  return Unshare(r.TSmask & 1, FALSE);
}

void CUsbDevice::SetRule(const UsbDevRule& rule) {
  if (!m_pInstance->IsInterface() || !rule.Info.devinterface.empty()) m_Rule.Assign(rule);
}

void CUsbDevice::ClearRule() {
  m_Rule.RuleId = kNoRuleId;
  m_bShare = 0;
  if (!m_bUserNickName) m_sNickName.clear();
}

BOOL CUsbDevice::DevicePartShared() {
  Log(kLogDebug, u"CUsbDevice::DevicePartShared: shared interfaces before: %d", m_nSharedInterfaces);
  if (GetState() == kUsbStateShared) return FALSE;
  ++m_nSharedInterfaces;
  Log(kLogDebug, u"CUsbDevice::DevicePartShared: shared interfaces after: %d", m_nSharedInterfaces);
  if (m_nSharedInterfaces == 1) {
    m_bShare = 1;
    SetState(kUsbStatePartlyShared);
    return TRUE;
  }
  return FALSE;
}

BOOL CUsbDevice::DevicePartUnShared() {
  Log(kLogDebug, u"CUsbDevice::DevicePartUnShared: shared interfaces before: %d", m_nSharedInterfaces);
  if (GetState() != kUsbStatePartlyShared || m_nSharedInterfaces == 0) return FALSE;
  --m_nSharedInterfaces;
  Log(kLogDebug, u"CUsbDevice::DevicePartUnShared: shared interfaces after: %d", m_nSharedInterfaces);
  if (m_nSharedInterfaces == 0) {
    m_bShare = 0;
    SetState(kUsbStateNotShared);
    return TRUE;
  }
  return FALSE;
}

void CUsbDevice::SetCachingLevel(DWORD level) {
  m_dwCachingLevel = level;
  if (m_pHidOptimizer) m_pHidOptimizer->ChangeCachingLevel(level);
}

void CUsbDevice::SetNickName(const WCHAR* text) {
  if (text) m_pHost->SetNickName(m_Info, text);
  if (text && text[0]) {
    m_sNickName = text;
    m_bUserNickName = true;
    return;
  }
  m_bUserNickName = false;
  m_sNickName.clear();
  if (m_Rule.RuleId != kNoRuleId && m_Rule.Rule.NewName[0])
    m_sNickName = FromWide(m_Rule.Rule.NewName, 256);
}

std::string CUsbDevice::GetSerialText() const {
  if (m_Rule.RuleId != kNoRuleId && m_Rule.Rule.NewSerial[0])
    return ToNarrow(FromWide(m_Rule.Rule.NewSerial, 256));
  const std::u16string desc = FromWide(m_pInstance->szDescSerial, 260);
  if (!desc.empty()) return ToNarrow(desc);
  return ToNarrow(FromWide(m_pInstance->szSerial, 260));
}

void CUsbDevice::GetChallenge(BYTE* out) const { std::memcpy(out, m_Challenge, sizeof m_Challenge); }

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
  if (m_pClient) {
    if (m_Rule.RuleId == kNoRuleId || m_Rule.Rule.ForceDisconnect != 1) {
      LeaveConnection();
      return kConnectHeldByOther;
    }
    DisconnectClient(FALSE);
  }
  if (!CheckDevicePassword(client, digest)) {
    LeaveConnection();
    return kConnectWrongPassword;
  }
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
    Log(kLogDebug, u"CUsbDevice::OnConnected: TROUBLESHOOTING_SET1STCONFIG: ConfigureDevice.");
    if (const std::shared_ptr<CZqUsbApi> api = PinDriver())
      api->ConfigureDevice();
    else
      Log(kLogError, u"CUsbDevice::OnConnected(): m_pZqUsbApi is NULL.");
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
    Log(kLogError, u"CUsbDevice::OnConnected(): StartUrbProcessing failed");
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

BOOL CUsbDevice::IsConnected() {
  EnterConnection();
  const BOOL r = m_pClient != nullptr;
  LeaveConnection();
  return r;
}

BOOL CUsbDevice::IsConnectedTo(const IUsbDeviceClient* client) {
  EnterConnection();
  const BOOL r = client && m_pClient == client;
  LeaveConnection();
  return r;
}

DWORD CUsbDevice::GetClientAddress() {
  EnterConnection();
  const DWORD r = m_pClient ? m_pClient->GetPeerAddress() : 0xFFFFFFFFu;
  LeaveConnection();
  return r;
}

std::u16string CUsbDevice::GetClientDefinedString() {
  EnterConnection();
  std::u16string r = m_pClient ? m_pClient->GetClientDefinedString() : std::u16string();
  LeaveConnection();
  return r;
}

BOOL CUsbDevice::IsClientSsl() {
  EnterConnection();
  const BOOL r = m_pClient ? m_pClient->IsSslEnabled() : FALSE;
  LeaveConnection();
  return r;
}

std::u16string CUsbDevice::GetClientSslDescription() {
  WCHAR buffer[257] = {};
  EnterConnection();
  if (m_pClient) m_pClient->GetSslDescription(buffer, 257);
  LeaveConnection();
  return FromWide(buffer, 256);
}

std::u16string CUsbDevice::GetClientCertificateCN() {
  EnterConnection();
  std::u16string r = m_pClient ? m_pClient->GetCertificateCN() : std::u16string();
  LeaveConnection();
  return r;
}

DWORD CUsbDevice::GetClientFlags() {
  // Optimizer threads ask this: a detach holds the connection lock while it deletes them, so
  // they never wait for it once the stop event is set (0 then, as without a client).
  if (!EnterConnectionFromDeviceThread()) return 0;
  const DWORD r = m_pClient ? m_pClient->GetFlags() : 0;
  LeaveConnection();
  return r;
}

// =============================================================================================
// Optimizers
// =============================================================================================

void CUsbDevice::CreateOptimizers() {
  IUsbOptimizerFactory* factory = m_pHost->GetOptimizerFactory();
  if (!factory || !m_pClient) return;
  {
    CsLock lock(&m_csDevice);
    if (!m_pZqUsbApi) return;
  }
  for (const UsbConfigRecord& config : m_pInstance->configs) {
    for (const UsbInterfaceGroup& group : config.groups) {
      for (const UsbInterfaceRecord& rec : group) {
        const USB_INTERFACE_DESCRIPTOR& d = rec.desc;
        if (d.bInterfaceClass == 8 && d.bInterfaceSubClass == 6 && d.bInterfaceProtocol == 0x50 &&
            m_bMassStorage && !m_pMassStorageOptimizer) {
          m_pMassStorageOptimizer = factory->CreateMassStorageOptimizer(this);
          if (m_pMassStorageOptimizer)
            Log(kLogDebug, u"CUsbDevice::CreateOptimizer: Massstorage optim enabled");
        }
        for (const auto& ep : rec.endpoints) {
          const bool in = (ep[2] & 0x80) != 0;
          if (in && (ep[3] & 3) != 0 && m_bInterruptCaching && !m_pHidOptimizer) {
            m_pHidOptimizer = factory->CreateHidOptimizer(this);
            if (m_pHidOptimizer) {
              m_pHidOptimizer->ChangeCachingLevel(m_dwCachingLevel);
              Log(kLogDebug, u"CUsbDevice::OnSelectInterface: InterruptIN optim enabled. cachingLevel=%d",
                  m_dwCachingLevel);
            }
          }
          if (d.bInterfaceClass == 1 && d.bInterfaceSubClass == 2) {
            auto feature = m_Features.find(kFeatureIsochCaching);
            if (!m_pIsochOptimizer && feature != m_Features.end() && feature->second.size() >= 16) {
              const DWORD caching = NetGet<DWORD>(feature->second.data(), 8);
              const DWORD inStack = NetGet<DWORD>(feature->second.data(), 12);
              m_pIsochOptimizer = factory->CreateIsochOptimizer(this, caching, inStack);
              if (m_pIsochOptimizer)
                Log(kLogDebug, u"CUsbDevice::CreateOptimizer: Isochromous sream optim enabled, "
                       u"cachingTime(ms)=%d, inStack(ms)=%d",
                    caching, inStack);
            }
            if (m_pIsochOptimizer)
              m_pIsochOptimizer->AddEndpoint(d.bInterfaceNumber, d.bInterfaceClass,
                                             d.bInterfaceSubClass, d.bInterfaceProtocol, ep.data(),
                                             ep.size());
          }
        }
      }
    }
  }
}

BOOL CUsbDevice::SubmitContainer(void* container, DWORD size) { return DoSubmit(container, size); }

std::shared_ptr<CZqUsbApi> CUsbDevice::PinDriver() {
  CsLock lock(&m_csDevice);
  return m_pZqUsbApi;
}

BOOL CUsbDevice::DoSubmit(void* container, DWORD size) {
  CsLock gate(&m_csDriverCall);
  if (m_bDriverCancelled.load()) return FALSE;
  const std::shared_ptr<CZqUsbApi> api = PinDriver();
  return api ? api->SubmitUrb(container, size) : FALSE;
}

BOOL CUsbDevice::SendToClient(const void* message, DWORD length) {
  if (OnUrbThread()) {
    // An optimizer answering on the URB thread: after the answers gathered before it.
    FlushBatch();
    const IUsbDeviceClient::UrbPacket packet{message, length};
    return SendFromUrbThread(&packet, 1);
  }
  if (!EnterConnectionFromDeviceThread()) return FALSE;
  const BOOL ok = m_pClient ? m_pClient->SendUrbPacket(message, length) : FALSE;
  LeaveConnection();
  return ok;
}

BOOL CUsbDevice::ReceiveFromClient(BYTE* buffer, DWORD count) { return ReadPayload(buffer, count); }

ULONGLONG CUsbDevice::GetPipeHandle(DWORD pipeKey) {
  ULONGLONG handle = 0;
  return LookupPipe(pipeKey, &handle) ? handle : 0;
}

DWORD CUsbDevice::GetMaxPacketSize(DWORD pipeKey) {
  CsLock lock(&m_csDevice);
  auto config = m_pInstance->configsByValue.find(m_bCurrentConfig);
  if (config == m_pInstance->configsByValue.end()) return 0;
  for (const UsbInterfaceGroup& group : config->second.groups) {
    for (const UsbInterfaceRecord& rec : group) {
      for (const auto& ep : rec.endpoints) {
        if (ep.size() < 7 || MakePipeKey(ep[2], ep[3]) != pipeKey) continue;
        const DWORD w = ep[4] | (ep[5] << 8);
        // Bits 11 and 12: more transactions per microframe.
        return (w & 0x7FF) * (1 + ((w >> 11) & 3));
      }
    }
  }
  return 0;
}

void CUsbDevice::SetPipeLocked(DWORD key, ULONGLONG handle) {
  auto it = m_PipeMap.find(key);
  if (it != m_PipeMap.end()) {
    if (it->second == handle) return;
    const ULONGLONG old = it->second;
    it->second = handle;
    // The old handle's index entry named this key: it goes to the next key still mapped to
    // that handle, if any.
    auto r = m_PipeKeys.find(old);
    if (r != m_PipeKeys.end() && r->second == key) {
      m_PipeKeys.erase(r);
      for (const auto& [k, v] : m_PipeMap) {
        if (v == old) {
          m_PipeKeys.emplace(old, k);
          break;
        }
      }
    }
  } else {
    m_PipeMap.emplace(key, handle);
  }
  auto r = m_PipeKeys.find(handle);
  if (r == m_PipeKeys.end())
    m_PipeKeys.emplace(handle, key);
  else if (key < r->second)
    r->second = key;
}

bool CUsbDevice::FindPipeKeyLocked(ULONGLONG handle, DWORD* key) const {
  auto r = m_PipeKeys.find(handle);
  if (r == m_PipeKeys.end()) return false;
  *key = r->second;
  return true;
}

bool CUsbDevice::LookupPipe(DWORD pipeKey, ULONGLONG* handle) {
  *handle = 0;
  CsLock lock(&m_csDevice);
  auto it = m_PipeMap.find(pipeKey);
  if (it != m_PipeMap.end()) {
    *handle = it->second;
    return true;
  }
  // Endpoint 0 of control type (either direction bit): the default pipe, which has no handle.
  return (pipeKey & ~0x80u) == 0;
}

BOOL CUsbDevice::FindPipeKey(ULONGLONG handle, DWORD* key) {
  CsLock lock(&m_csDevice);
  if (FindPipeKeyLocked(handle, key)) return TRUE;
  *key = 0;
  return FALSE;
}

DWORD CUsbDevice::GetCurrentConfiguration() {
  CsLock lock(&m_csDevice);
  return m_bCurrentConfig;
}

void CUsbDevice::AttachClientForTesting(IUsbDeviceClient* client) {
  EnterConnection();
  m_pClient = client;
  m_pAttached.store(client);
  m_pSubmitter = client;
  m_bFullPipeEntries = client && (client->GetFlags() & kUsbClientFullPipeEntries) ? 1 : 0;
  LeaveConnection();
}

size_t CUsbDevice::GetOutBufferSize() {
  CsLock lock(&m_csDevice);
  return m_OutBuffer.size();
}

// =============================================================================================
// Reading the client's message
// =============================================================================================

BOOL CUsbDevice::ReadPayload(BYTE* buffer, DWORD count) {
  if (count == 0) return TRUE;
  if (count > m_dwUnread || !m_pSubmitter) return FALSE;
  // A stop under way means the submitter's attachment is ending: refused, like a detached one.
  if (!EnterConnectionForSubmission()) return FALSE;
  // Never another client's connection: the submitter may have been detached, and a new client
  // attached, since the engine checked it.
  if (m_pClient != m_pSubmitter) {
    LeaveConnection();
    return FALSE;
  }
  const bool ok = m_pSubmitter->ReceiveWithPingTimeout(buffer, 0, count);
  LeaveConnection();
  // A failed read leaves the connection broken; nothing of this message is read any more.
  m_dwUnread = ok ? m_dwUnread - count : 0;
  return ok ? TRUE : FALSE;
}

bool CUsbDevice::SubmitterAttached() {
  // Without the connection lock: a message that carries no payload never waits for it.
  return m_pSubmitter && m_pAttached.load() == m_pSubmitter;
}

void CUsbDevice::DrainFromCaller(IUsbDeviceClient* caller, DWORD count) {
  BYTE scratch[4096];
  while (count > 0) {
    const DWORD n = std::min<DWORD>(count, sizeof scratch);
    // A failed read broke the connection: its session ends, nothing is left in step to keep.
    if (!caller->ReceiveWithPingTimeout(scratch, 0, n)) return;
    count -= n;
  }
}

// =============================================================================================
// URB path
// =============================================================================================

BOOL CUsbDevice::SubmitUrb(IUsbDeviceClient* caller, const BYTE* header, DWORD dwLength,
                           BOOL bFlagged) {
  if (!caller || dwLength < kNetUrbHeaderBytes) return FALSE;
  bool deviceFailure = false;
  BOOL result;
  DWORD unread = 0;
  {
    CsLock submitting(&m_csSubmit);
    IUsbDeviceClient* const previous = m_pSubmitter;
    m_pSubmitter = caller;
    m_dwUnread = 0;
    m_dwRefusal = 0;
    result = SubmitUrbHeld(header, dwLength, bFlagged, &deviceFailure);
    unread = result ? m_dwUnread : 0;  // FALSE: nothing was read, the caller skips the rest
    const ULONG refusal = result ? m_dwRefusal : 0;
    // A refused request is answered: the client waits for every IRP id it sent. Under
    // m_csSubmit, so the stop event the connection lock is waited with stays open.
    if (refusal) AnswerRefused(caller, header, refusal);
    m_dwUnread = 0;
    m_dwRefusal = 0;
    m_pSubmitter = previous;
  }
  // Outside m_csSubmit and the connection lock: a detach waits for neither this read nor a
  // slow client, and the bytes come from the caller whether or not it is still attached.
  if (unread) DrainFromCaller(caller, unread);
  if (deviceFailure) {
    // Outside m_csSubmit: the detach reports to the engine, whose lock a thread waiting for
    // m_csSubmit may hold.
    Log(kLogError, u"CUsbDevice::SubmitUrb: Urb device failure, removing usb api object");
    DisconnectClient(TRUE);
    CsLock lock(&m_csDevice);
    m_pZqUsbApi.reset();
  }
  return result;
}

std::vector<BYTE> CUsbDevice::BuildRefusalAnswer(const BYTE* header, ULONG usbdStatus,
                                                 DWORD uniqId) {
  std::vector<BYTE> m(kNetUrbMessageHeader, 0);
  BYTE* nh = m.data() + 12;
  const NetUrbHeader h = ReadNetUrbHeader(header);
  NetSet<DWORD>(m.data(), 0, kMsgUrb);
  NetSet<DWORD>(m.data(), 4, kNetUrbMessageHeader);
  NetSet<DWORD>(m.data(), 8, uniqId);
  NetSet<DWORD>(nh, 0, h.dwIrpId);
  NetSet<USHORT>(nh, 4, h.wFunction);
  NetSet<DWORD>(nh, 6, usbdStatus);
  NetSet<DWORD>(nh, 10, ZQ_STATUS_UNSUCCESSFUL);
  NetSet<DWORD>(nh, 14, h.dwTransferFlags);
  NetSet<DWORD>(nh, 18, h.dwPipeKey);
  // No data and, for the forms whose fields announce a payload (isochronous packets,
  // select pairs and pipes), no payload either: only the request fields the answer of a
  // control request echoes.
  if (h.wFunction == kNetUrbPipeRequest || (h.wFunction < 256 && NetUrbCarriesRequestBytes(h.wFunction)))
    std::memcpy(nh + 26, h.Request, 8);
  return m;
}

void CUsbDevice::AnswerRefused(IUsbDeviceClient* caller, const BYTE* header, ULONG usbdStatus) {
  const std::vector<BYTE> m = BuildRefusalAnswer(header, usbdStatus, GetUniqId());
  if (!EnterConnectionForSubmission()) return;
  // Only to the caller while it holds the device: a detached caller was told so already.
  if (m_pClient == caller && !caller->SendUrbPacket(m.data(), static_cast<DWORD>(m.size())))
    Log(kLogDebug, u"UrbThread: Can`t send urb. %s", usbsupport::LastErrorText().c_str());
  LeaveConnection();
}

BOOL CUsbDevice::SubmitUrbHeld(const BYTE* header, DWORD dwLength, BOOL bFlagged,
                               bool* deviceFailure) {
  // The engine's check that the caller holds the device may be stale by now.
  if (!IsUrbProcessing() || !SubmitterAttached()) return FALSE;
  m_dwUnread = dwLength - kNetUrbHeaderBytes;
  const uint64_t required = GetRequiredContainerSize(header);
  if (required == 0) {
    Log(kLogError, u"CUsbDevice::SubmitUrb: request of function %d too large, refused",
        NetGet<USHORT>(header, 4));
    m_dwRefusal = USBD_STATUS_INVALID_PARAMETER;
    return TRUE;
  }
  // The out buffer belongs to the read thread's submission path; grown outside the device
  // lock's I/O-free rule only by allocation.
  {
    CsLock lock(&m_csDevice);
    if (required > m_OutBuffer.size()) {
      Log(kLogDebug, u"CUsbDevice::SubmitUrb: Resizing buffer oldSize: %d, newSize: %d",
          static_cast<DWORD>(m_OutBuffer.size()), static_cast<DWORD>(required));
      try {
        std::vector<BYTE>().swap(m_OutBuffer);
        m_OutBuffer.resize(required);
      } catch (const std::bad_alloc&) {
        m_OutBuffer.clear();
      }
    }
    if (m_OutBuffer.empty()) return FALSE;
  }
  BYTE* c = m_OutBuffer.data();
  const size_t capacity = m_OutBuffer.size();
  // What the conversion leaves unread (refused, or the caller detached in the middle) is
  // drained by SubmitUrb once the locks are released.
  const BOOL convert = ConvertNetworkToUrb(header, c, capacity, dwLength, bFlagged);
  if (!convert) return TRUE;
  const NetUrbHeader h = ReadNetUrbHeader(header);
  const DWORD size = kUrbOff + NetGet<DWORD>(c, offsetof(urb_container_header_t, datasize));
  if (m_pHidOptimizer)
    m_pHidOptimizer->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c), size,
                                       h.dwPipeKey);

  // Up to four submissions with the interface at hand, then three with a new one.
  int failures = 0;
  bool replaced = false, submitted = false, stop = false;
  for (;;) {
    std::shared_ptr<CZqUsbApi> api;
    bool ok = false, end = false;
    {
      // The gate, not the device lock, spans the driver call: the URB thread collects
      // meanwhile, and a stop's cancel still cannot overtake this submission.
      CsLock gate(&m_csDriverCall);
      {
        CsLock lock(&m_csDevice);
        if (m_sSharedSymlink.empty()) {
          Log(kLogDebug, u"CUsbDevice::SubmitUrb: symlink empty");
          m_dwRefusal = USBD_STATUS_REQUEST_FAILED;
          end = true;
        } else if (!IsUrbProcessing()) {
          // A stop under way ends the caller's attachment: nothing more goes to the driver
          // for it (the stop cancels what is pending under the gate after clearing the flag).
          end = true;
        } else {
          if (!m_pZqUsbApi) {
            try {
              const std::string link = ToNarrow(m_sSharedSymlink);
              m_pZqUsbApi = std::make_shared<CZqUsbApi>(link.c_str(), m_hevComplete);
              Log(kLogDebug, u"CUsbDevice::SubmitUrb: ZqUsbApi recreated");
            } catch (yorbkit::CYorbException* e) {
              std::unique_ptr<yorbkit::CYorbException> owned(e);
              Log(kLogDebug, u"CUsbDevice::SubmitUrb: Error of create CZqUsbApi object.");
            }
          }
          api = m_pZqUsbApi;
        }
      }
      if (api) ok = api->SubmitUrb(c, size) != FALSE;
    }
    if (end) break;
    if (ok) {
      submitted = true;
      break;
    }
    if (failures == 3) {
      if (replaced) {
        stop = true;
      } else {
        CsLock lock(&m_csDevice);
        if (m_pZqUsbApi == api) m_pZqUsbApi.reset();
        replaced = true;
        failures = 0;
      }
    }
    if (stop) break;
    Sleep(100);
    Log(kLogWarning, u"CUsbDevice::SubmitUrb: Urb submitting failed, attempt: %d", failures);
    ++failures;
  }
  if (!submitted && replaced) *deviceFailure = true;
  return TRUE;
}

BOOL CUsbDevice::SubmitMassStorage(IUsbDeviceClient* caller, const BYTE* header,
                                   DWORD dwLength) {
  if (!caller || dwLength < kNetUrbHeaderBytes) return FALSE;
  BOOL result;
  DWORD unread = 0;
  {
    CsLock submitting(&m_csSubmit);
    IUsbDeviceClient* const previous = m_pSubmitter;
    m_pSubmitter = caller;
    m_dwUnread = 0;
    result = SubmitMassStorageHeld(header, dwLength);
    unread = result ? m_dwUnread : 0;
    m_dwUnread = 0;
    m_pSubmitter = previous;
  }
  if (unread) DrainFromCaller(caller, unread);
  return result;
}

BOOL CUsbDevice::SubmitMassStorageHeld(const BYTE* header, DWORD dwLength) {
  if (!IsUrbProcessing() || !SubmitterAttached()) return FALSE;
  m_dwUnread = dwLength - kNetUrbHeaderBytes;
  BYTE current[kNetUrbHeaderBytes];
  std::memcpy(current, header, sizeof current);
  uint64_t left = dwLength;
  for (;;) {
    const uint64_t record = uint64_t(kNetUrbHeaderBytes) + NetGet<DWORD>(current, 22);
    if (left < record) {
      Log(kLogError, u"CUsbDevice::SubmitMassStorage: incorrect packet size ()");
      break;
    }
    const DWORD before = m_dwUnread;
    DWORD taken = 0;
    if (m_pMassStorageOptimizer)
      taken = m_pMassStorageOptimizer->InBulkPhys(current, static_cast<DWORD>(record));
    // An entry no optimizer took still leaves the connection, so the next header is read in
    // step.
    const uint64_t dataLeft = record - kNetUrbHeaderBytes;
    const uint64_t consumed = before - m_dwUnread;
    if (!taken || consumed < dataLeft) {
      BYTE scratch[4096];
      uint64_t rest = dataLeft - std::min(consumed, dataLeft);
      while (rest > 0) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(rest, sizeof scratch));
        // Refused (the client was detached): SubmitMassStorage drains the rest.
        if (!ReadPayload(scratch, n)) return TRUE;
        rest -= n;
      }
    }
    left -= record;
    if (left == 0) return TRUE;
    if (!ReadPayload(current, kNetUrbHeaderBytes)) return TRUE;
  }
  return TRUE;  // the rest is drained by SubmitMassStorage
}

// =============================================================================================
// URB processing
// =============================================================================================

BOOL CUsbDevice::StartUrbProcessing(const std::u16string& symlink) {
  if (IsUrbProcessing()) return FALSE;
  Log(kLogDebug, u"CUsbDevice::StartUrbProcessing: begin, uniqID=%d", GetUniqId());
  {
    CsLock lock(&m_csDevice);
    if (!m_pZqUsbApi) {
      try {
        const std::string link = ToNarrow(symlink);
        m_pZqUsbApi = std::make_shared<CZqUsbApi>(link.c_str(), m_hevComplete);
      } catch (yorbkit::CYorbException* e) {
        std::unique_ptr<yorbkit::CYorbException> owned(e);
        Log(kLogError, u"CUsbDevice::StartUrbProcessing(): can`t recreate CZqUsbApi");
        return FALSE;
      }
    }
  }
  // What an earlier attachment that ended on its own URB thread left behind.
  ReleaseStoppedProcessing();
  DiscardStaleCompletions();
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevStop) {
    Log(kLogError, u"CUsbDevice::StartUrbProcessing(): creating m_hevStop event failed");
    return FALSE;
  }
  m_bDriverCancelled = false;
  m_bUrbProcessing = 1;
  DWORD id = 0;
  m_hUrbThread = CreateThread(nullptr, 0, &CUsbDevice::UrbThreadProc, this, 0, &id);
  if (!m_hUrbThread) {
    m_bUrbProcessing = 0;
    Log(kLogError, u"CUsbDevice::StartUrbProcessing(): Can`t create urb thread.");
    CloseHandle(m_hevStop);
    m_hevStop = nullptr;
    return FALSE;
  }
  return TRUE;
}

void CUsbDevice::DiscardStaleCompletions() {
  // The stop that ended the previous attachment cancelled its requests after its URB thread
  // had stopped collecting: their records (and any that completed on the way) still wait in
  // the driver. They answer the previous client's IRP ids and must not reach the next one.
  const std::shared_ptr<CZqUsbApi> api = PinDriver();
  if (!api) return;
  std::vector<BYTE> scratch;
  size_t size = 64 * 1024;
  for (;;) {
    try {
      if (scratch.size() < size) scratch.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    DWORD got = 0;
    if (api->GetCompleteUrb(scratch.data(), static_cast<DWORD>(scratch.size()), 0, &got)) continue;
    if (GetLastError() != ERROR_MORE_DATA || size >= kMaxContainerSize + kCompletionGap) return;
    size = std::min<size_t>(size * 4, kMaxContainerSize + kCompletionGap);
  }
}

void CUsbDevice::StopUrbProcessing() {
  if (m_bUrbProcessing.exchange(0) == 0) return;
  {
    // Every submission that saw the flag set has left the driver call by now; none that
    // comes later reaches the driver.
    CsLock gate(&m_csDriverCall);
    m_bDriverCancelled = true;
    if (const std::shared_ptr<CZqUsbApi> api = PinDriver()) api->CancelPendingIrp();
  }
  if (m_hevStop) SetEvent(m_hevStop);
  if (!OnUrbThread() && m_hUrbThread) {
    if (WaitForSingleObject(m_hUrbThread, kStopWaitMs) != WAIT_OBJECT_0) {
      // The thread may still run: it must never find its objects gone, so keep waiting.
      Log(kLogError, u"CUsbDevice::StopUrbProcessing: URB thread of device %d does not end",
          GetUniqId());
      WaitForSingleObject(m_hUrbThread, INFINITE);
    }
    CloseHandle(m_hUrbThread);
    m_hUrbThread = nullptr;
  }
  // On the URB thread itself (it detached its client) the optimizers stay until a thread of
  // the engine releases them: a read thread may be inside one of them right now.
  if (!OnUrbThread()) ReleaseStoppedProcessing();
}

void CUsbDevice::ReleaseStoppedProcessing() {
  if (IsUrbProcessing() || OnUrbThread()) return;
  // A submission still running on the read thread may be inside an optimizer: wait for it.
  // It does not wait for the connection lock while the stop event is set, so this ends.
  CsLock submitting(&m_csSubmit);
  // Optimizers end their own threads; the stop event has told them to.
  m_pHidOptimizer.reset();
  m_pIsochOptimizer.reset();
  m_pMassStorageOptimizer.reset();
  if (m_hUrbThread) {
    WaitForSingleObject(m_hUrbThread, INFINITE);
    CloseHandle(m_hUrbThread);
    m_hUrbThread = nullptr;
  }
  if (m_hevStop) {
    CloseHandle(m_hevStop);
    m_hevStop = nullptr;
  }
}

DWORD CUsbDevice::UrbThreadProc(void* param) {
  static_cast<CUsbDevice*>(param)->UrbThread();
  return 0;
}

void CUsbDevice::UrbThread() {
  m_dwUrbThreadId = GetCurrentThreadId();
  HANDLE stop = m_hevStop;
  HANDLE complete = nullptr;
  {
    CsLock lock(&m_csDevice);
    complete = m_hevComplete ? m_hevComplete
                             : (m_pZqUsbApi ? m_pZqUsbApi->GetCompleteEvent() : nullptr);
  }
  std::vector<BYTE> buffer;
  try {
    buffer.resize(4194304 + kCompletionGap);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"UrbThread: Can`t create URB buffer. size: %d", 4194304 + kCompletionGap);
    m_dwUrbThreadId = 0;
    return;
  }
  bool disconnect = false;
  for (;;) {
    HANDLE handles[2] = {stop, complete};
    const DWORD r = WaitForMultipleObjects(complete ? 2 : 1, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      Log(kLogInfo, u"UrbThread: Unplug/Unshare");
      break;
    }
    if (r != WAIT_OBJECT_0 + 1) {
      Log(kLogDebug, u"UrbThread: Wait failed. %s", usbsupport::LastErrorText().c_str());
      disconnect = true;
      break;
    }
    size_t required;
    {
      CsLock lock(&m_csDevice);
      required = m_OutBuffer.size() + kCompletionGap;
    }
    if (buffer.size() < required) {
      Log(kLogDebug, u"UrbThread: Resizing buffer, oldSize: %d, newSize: %d",
          static_cast<DWORD>(buffer.size()), static_cast<DWORD>(required));
      try {
        std::vector<BYTE>().swap(buffer);
        buffer.resize(required);
      } catch (const std::bad_alloc&) {
        Log(kLogError, u"UrbThread: Can`t create URB buffer. size: %d", static_cast<DWORD>(required));
        break;
      }
    }
    DWORD got = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    // Collected without any lock held: submissions go on meanwhile.
    if (const std::shared_ptr<CZqUsbApi> api = PinDriver()) {
      ok = api->GetCompleteUrb(buffer.data(), static_cast<DWORD>(buffer.size()), kCompletionGap,
                               &got);
      if (!ok) error = GetLastError();
    }
    if (ok) {
      ProcessCompletions(buffer.data(), std::min<DWORD>(got, static_cast<DWORD>(buffer.size())));
      continue;
    }
    if (error == ERROR_MORE_DATA) {
      size_t size;
      {
        CsLock lock(&m_csDevice);
        size = m_OutBuffer.size() + kCompletionGap;
      }
      // The driver's record is larger than any container this device submits: grow to the
      // cap so the queue cannot stall on it.
      if (size <= buffer.size()) size = std::min<size_t>(buffer.size() * 2, kMaxContainerSize + kCompletionGap);
      Log(kLogDebug, u"UrbThread: Resizing buffer, oldSize: %d, newSize: %d",
          static_cast<DWORD>(buffer.size()), static_cast<DWORD>(size));
      try {
        std::vector<BYTE>().swap(buffer);
        buffer.resize(size);
      } catch (const std::bad_alloc&) {
        Log(kLogError, u"UrbThread: Can`t create URB buffer. size: %d", static_cast<DWORD>(size));
        break;
      }
    } else {
      Log(kLogError, u"UrbThread:  GetCompleteUrb failed");
      // Without a driver interface nobody resets the event: do not spin on it.
      CsLock lock(&m_csDevice);
      if (!m_pZqUsbApi && complete) ResetEvent(complete);
    }
  }
  m_SavedCopy.clear();
  m_SavedCopy.shrink_to_fit();
  if (disconnect) DisconnectClient(TRUE);
  m_dwUrbThreadId = 0;
}

void CUsbDevice::ProcessCompletions(BYTE* buffer, DWORD got) {
  // Every answer of this collection goes out in one send. Answers built in place stay valid
  // until then (each lies inside its own record); one built in m_Answer (select, split read)
  // is sent before the next conversion may reuse that buffer.
  m_Batch.clear();
  size_t pos = 0;
  while (uint64_t(pos) + kCompletionGap + kUrbOff <= got) {
    const DWORD datasize = NetGet<DWORD>(buffer, pos + kCompletionGap + 20);
    const uint64_t recordSize = uint64_t(kCompletionGap) + kUrbOff + datasize;
    if (pos + recordSize > got) {
      Log(kLogError, u"UrbThread: completion record runs past the returned bytes");
      break;
    }
    BYTE* record = buffer + pos;
    DWORD length = 0, kind = kMsgUrb;
    BYTE* message = nullptr;
    if (ConvertUrbToNetwork(record, static_cast<size_t>(recordSize), &length, &message, &kind)) {
      NetSet<DWORD>(message, 8, GetUniqId());
      bool held = false;
      if (kind == kMsgUrbInterrupt && m_pHidOptimizer)
        held = m_pHidOptimizer->CachedUrbFromDevice(message, length, NetGet<DWORD>(message, 12)) != 0;
      if (!held) {
        m_Batch.push_back({message, length});
        if (message < buffer || message >= buffer + got) FlushBatch();
      }
    }
    pos += static_cast<size_t>(recordSize);
  }
  FlushBatch();
}

void CUsbDevice::FlushBatch() {
  if (m_Batch.empty()) return;
  if (!SendFromUrbThread(m_Batch.data(), static_cast<DWORD>(m_Batch.size())))
    Log(kLogDebug, u"UrbThread: Can`t send urb. %s", usbsupport::LastErrorText().c_str());
  m_Batch.clear();
}

BOOL CUsbDevice::SendFromUrbThread(const IUsbDeviceClient::UrbPacket* packets, DWORD count) {
  // No connection lock: the client cannot go away while this thread runs, since every detach
  // stops URB processing, which joins this thread, before it drops the client.
  IUsbDeviceClient* client = m_pAttached.load();
  if (!client || !m_hevStop || WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) return FALSE;
  return count == 1 ? client->SendUrbPacket(packets[0].pBuffer, packets[0].dwLength)
                    : client->SendUrbPackets(packets, count);
}
