// CUsbDevice: construction and the connection lock. Sharing, the client, the optimizers' side,
// URB submission, the URB conversions and the URB thread are in usb/usb_device_*.cc; the
// connection-free converter they call is usb/net_urb.cc.
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pal/lock_order.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"
#include "usb/usb_vendors.h"

using usbsupport::Log;
using usbdevice_internal::CsLock;
using usbdevice_internal::FromWide;
using usbdevice_internal::ToNarrow;

// =============================================================================================
// Construction
// =============================================================================================

CUsbDevice::CUsbDevice(UsbDevInstance* instance, IUsbDeviceHost* host)
    : m_pHost(host), m_pInstance(instance) {
  InitializeCriticalSection(&m_csDevice);
  InitializeCriticalSection(&m_csSubmit);
  InitializeCriticalSection(&m_csDriverCall);
  InitializeCriticalSection(&m_csCollector);
  m_pConsumer = std::make_shared<CCompletionConsumer>(this);
  // The documented nesting, checked in Debug builds (the connection lock has its rank).
  static const PalLockRank kDriverCallRank{kLockRankDeviceDriverCall, "device driver-call gate"};
  static const PalLockRank kDeviceRank{kLockRankDevice, "device lock"};
  PalSetCriticalSectionRank(&m_csDevice, &kDeviceRank);
  PalSetCriticalSectionRank(&m_csDriverCall, &kDriverCallRank);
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

  // The URB out buffer is made by the first submission, at the size it needs (SubmitUrb):
  // most devices never carry a URB, and a buffer made here would cost every one of them.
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
  // A backend thread may still hold the completion event and offer it: from here on that
  // reaches nothing (and one offer under way is waited for).
  m_pConsumer->Detach();
  {
    CsLock lock(&m_csDevice);
    ForgetSharedDriverLocked();
    m_SplitReads.clear();
    m_SplitPool.clear();
  }
  DeleteCriticalSection(&m_csCollector);
  DeleteCriticalSection(&m_csDriverCall);
  DeleteCriticalSection(&m_csSubmit);
  DeleteCriticalSection(&m_csDevice);
}

void CUsbDevice::ForgetSharedDriverLocked() {
  m_sSharedSymlink.clear();
  m_pZqUsbApi.reset();
  if (m_hevComplete) CloseHandle(m_hevComplete);
  m_hevComplete = nullptr;
}

// =============================================================================================
// Connection lock
// =============================================================================================

// The connection lock's own calls: the analysis sees m_ConnLock taken and given back here, not
// the lock object it stands for.
void CUsbDevice::EnterConnection() NO_THREAD_SAFETY_ANALYSIS { m_ConnectionLock.Enter(); }
void CUsbDevice::LeaveConnection() NO_THREAD_SAFETY_ANALYSIS { m_ConnectionLock.Leave(); }

bool CUsbDevice::EnterConnectionFromDeviceThread() NO_THREAD_SAFETY_ANALYSIS {
  // Without a stop event (no URB processing) the device's threads have nothing to wait for.
  if (!m_hevStop) return false;
  return m_ConnectionLock.EnterUnless(m_bStopSet);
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
