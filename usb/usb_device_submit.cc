// CUsbDevice: reading the client's message and submitting its URBs (the session's read thread).
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/yorbkit/exception.h"
#include "pal/sync.h"
#include "pal/thread.h"
#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"

using usbdevice_internal::CsLock;
using usbdevice_internal::kUrbOff;
using usbdevice_internal::ToNarrow;
using usbsupport::Log;
using usbsupport::LogFrom;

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

bool CUsbDevice::GrowOutBufferLocked(uint64_t required) {
  if (required <= m_nOutBuffer) return true;
  const uint64_t size = std::max<uint64_t>(
      required, std::min<uint64_t>(std::max<uint64_t>(2 * m_nOutBuffer, kInitialOutBuffer),
                                   kMaxContainerSize));
  Log(kLogDebug, u"CUsbDevice::SubmitUrb: Resizing buffer oldSize: %d, newSize: %d",
      static_cast<DWORD>(m_nOutBuffer), static_cast<DWORD>(size));
  m_OutBuffer.reset();
  m_nOutBuffer = 0;
  if (!usbsupport::ArmedAllocationFailure(usbsupport::Allocation::kUrbOutBuffer))
    m_OutBuffer.reset(new (std::nothrow) BYTE[static_cast<size_t>(size)]);
  if (!m_OutBuffer) {
    // The buffer is made here, at the first submission, rather than with the device.
    Log(kLogError, u"CUsbDevice::CUsbDevice: Can`t create URB out buffer %s",
        usbsupport::ErrorText(ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  m_nOutBuffer = static_cast<size_t>(size);
  return true;
}

BOOL CUsbDevice::SubmitUrb(IUsbDeviceClient* caller, const BYTE* header, DWORD dwLength,
                           BOOL bFlagged) {
  if (!caller || dwLength < kNetUrbHeaderBytes) return FALSE;
  bool deviceFailure = false;
  BOOL result;
  DWORD unread = 0;
  bool collect;
  {
    CsLock submitting(&m_csSubmit);
    IUsbDeviceClient* const previous = m_pSubmitter;
    m_pSubmitter = caller;
    m_dwUnread = 0;
    m_dwRefusal = 0;
    BeginSubmission();
    result = SubmitUrbHeld(header, dwLength, bFlagged, &deviceFailure);
    collect = EndSubmission();
    unread = result ? m_dwUnread : 0;  // FALSE: nothing was read, the caller skips the rest
    const ULONG refusal = result ? m_dwRefusal : 0;
    // A refused request is answered: the client waits for every IRP id it sent. Under
    // m_csSubmit, so the stop event the connection lock is waited with stays open.
    if (refusal) AnswerRefused(caller, header, refusal);
    m_dwUnread = 0;
    m_dwRefusal = 0;
    m_pSubmitter = previous;
  }
  // What the driver completed while the request was submitted is answered from here, with no
  // lock held, instead of waking the URB thread for it.
  if (collect) CollectCompletions(false);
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
    LogFrom(SubmitterSource(), kLogError,
            u"CUsbDevice::SubmitUrb: request of function %d too large, refused",
            NetGet<USHORT>(header, 4));
    m_dwRefusal = USBD_STATUS_INVALID_PARAMETER;
    return TRUE;
  }
  // The out buffer belongs to the read thread's submission path; grown outside the device
  // lock's I/O-free rule only by allocation.
  BYTE* c;
  size_t capacity;
  {
    CsLock lock(&m_csDevice);
    if (!GrowOutBufferLocked(required)) return FALSE;
    c = m_OutBuffer.get();
    capacity = m_nOutBuffer;
  }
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
          LogFrom(SubmitterSource(), kLogDebug, u"CUsbDevice::SubmitUrb: symlink empty");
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
  bool collect;
  {
    CsLock submitting(&m_csSubmit);
    IUsbDeviceClient* const previous = m_pSubmitter;
    m_pSubmitter = caller;
    m_dwUnread = 0;
    BeginSubmission();
    result = SubmitMassStorageHeld(header, dwLength);
    collect = EndSubmission();
    unread = result ? m_dwUnread : 0;
    m_dwUnread = 0;
    m_pSubmitter = previous;
  }
  if (collect) CollectCompletions(false);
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
      LogFrom(SubmitterSource(), kLogError,
              u"CUsbDevice::SubmitMassStorage: incorrect packet size ()");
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
