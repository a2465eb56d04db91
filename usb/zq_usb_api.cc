/*
 * Talks to two kernel drivers through DeviceIoControl and handles the containers they exchange: a
 * header followed by datasize bytes. For a device, a container is submitted, the driver signals
 * the completion event, and finished records are read back and matched to the request by irp_id;
 * the synchronous call runs that whole cycle in one buffer. For the loader, calls pass instance
 * ids or switch a hub port's power off and on. Failing calls report through the last error, which
 * is saved before logging or cleanup and set again, while failures in constructors throw.
 */
#include "usb/zq_usb_api.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "pal/file.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "usb/urb_container_log.h"
#include "usb/usb_support.h"

using usbsupport::ErrorText;
using usbsupport::Log;

namespace {
constexpr char kLogTag[] = "CZqUsbApi(phys)";
constexpr char16_t kLoaderName[] = u"\\\\.\\zqusbload2";
// Shared by all CZqUsbLoadApi objects and read when a reset reaches its pause, so a new value
// applies from the next pause on.
std::atomic<DWORD> g_resetTimeoutMs{4000};
std::atomic<CZqUsbLoadApi::ResetPause> g_resetPause{nullptr};


// The drivers' records carry handles as 32-bit values, and the log prints them that way too.
uint32_t Low32(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

// Milliseconds left until deadline (GetTickCount based, wrap-safe); 0 when passed.
DWORD Remaining(DWORD start, DWORD total) {
  // With start 1000, total 4000 and a tick count of 3500, 2500 ms have elapsed and 1500 remain.
  DWORD elapsed = PalTickElapsed(start, GetTickCount());
  return elapsed >= total ? 0 : total - elapsed;
}
}  // namespace

// ---- FileHandleHolder ---------------------------------------------------------------------------

FileHandleHolder::~FileHandleHolder() { Close(); }

// Setting the handle already held does nothing; otherwise Close would close the very handle that
// is then stored.
void FileHandleHolder::Reset(HANDLE h) {
  if (h == m_h) return;
  Close();
  m_h = h;
}

void FileHandleHolder::Close() {
  if (IsValid()) CloseHandle(m_h);
  // Forgetting the handle keeps a second Close, such as the destructor's after an explicit one,
  // from closing it twice.
  m_h = INVALID_HANDLE_VALUE;
}

// ---- _urb_container_t ---------------------------------------------------------------------------

void _urb_container_t::iterator::Check() {
  // A record counts only when its header and its whole datasize are inside the buffer.
  uint64_t left = static_cast<uint64_t>(m_end - m_p);
  // Moving to m_end makes the iterator equal to end(), so a cut-off header or record simply ends
  // the walk.
  if (left < sizeof(urb_container_header_t)) {
    m_p = m_end;
    return;
  }
  urb_container_header_t h;
  std::memcpy(&h, m_p, sizeof h);
  // The sum is made in 64 bits because a datasize near 4 GB would wrap in 32 and look as if it
  // fitted.
  if (sizeof(urb_container_header_t) + uint64_t(h.datasize) > left) m_p = m_end;
}

// Must not be called at end(): it reads the header at m_p, which Check has accepted only for a
// position before the end.
_urb_container_t::iterator& _urb_container_t::iterator::operator++() {
  urb_container_header_t h;
  std::memcpy(&h, m_p, sizeof h);
  m_p += sizeof(urb_container_header_t) + h.datasize;
  Check();
  return *this;
}

// Counts whole records up to the first one that does not fit; anything behind that one is not
// reached.
size_t _urb_container_t::Count() const {
  size_t n = 0;
  for (auto it = begin(); !(it == end()); ++it) ++n;
  return n;
}

// The results point into the viewed buffer and last only as long as it does. Each output may be
// null, and none is written when the result is false. With datasize 154 and a URB Length of 136,
// data starts 136 bytes into the URB and dataLength is 18.
bool _urb_container_t::GetFirstUrb(const _URB_HEADER** urb, const uint8_t** data,
                                   size_t* dataLength) const {
  auto it = begin();
  if (it == end()) return false;
  const urb_container_header_t* h = *it;
  if (h->iocode != IOCTL_INTERNAL_USB_SUBMIT_URB) return false;
  if (h->datasize < sizeof(_URB_HEADER)) return false;
  const uint8_t* u = reinterpret_cast<const uint8_t*>(h) + sizeof(urb_container_header_t);
  uint16_t length;
  std::memcpy(&length, u, sizeof length);
  // The upper bound keeps datasize - length from wrapping below zero.
  if (length < sizeof(_URB_HEADER) || length > h->datasize) return false;
  if (urb) *urb = reinterpret_cast<const _URB_HEADER*>(u);
  if (data) *data = u + length;
  if (dataLength) *dataLength = h->datasize - length;
  return true;
}

// ---- CZqUsbApi ------------------------------------------------------------------------------------

CZqUsbApi::CZqUsbApi(const char* symlink, HANDLE hCompleteEvent) { Open(symlink, hCompleteEvent); }

CZqUsbApi::~CZqUsbApi() { Close(); }

int32_t CZqUsbApi::HandleForLog() const {
  return m_hDevice.IsValid() ? static_cast<int32_t>(Low32(m_hDevice.Get())) : -1;
}

// Each failing step sets its own location code for the exception: 79 for opening the device, 98
// for creating the event, 89 for binding it. Success returns from the innermost branch, so the
// code after the branches is the shared failure path.
void CZqUsbApi::Open(const char* symlink, HANDLE hCompleteEvent) {
  char name[260];
  const char* link = symlink ? symlink : "";
  if (std::strncmp(link, "\\\\.\\", 4) == 0) {
    PalStrCopyA(name, sizeof name, link);
  } else {
    std::string s = std::string("\\\\.\\") + link;
    PalStrCopyA(name, sizeof name, s);
  }
  Log(kLogInfo, u"CZqUsbApi::Open device, symlink: %S", name);

  int location = 0;
  HANDLE created = nullptr;
  m_hDevice.Reset(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (m_hDevice.Get() == INVALID_HANDLE_VALUE) {
    Log(kLogError, u"CreateFile for device \"%S\" failed! %s", name, ErrorText(GetLastError()));
    location = 79;
  } else {
    HANDLE ev = hCompleteEvent;
    // created stays null for a caller's event; that is how both the failure path and m_bOwnEvent
    // know whether the event is this object's to close.
    if (!ev) ev = created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!ev) {
      Log(kLogError, u"create hCompleteEvent event failed! %s", ErrorText(GetLastError()));
      location = 98;
    } else {
      uint32_t low = Low32(ev);
      DWORD returned = 0;
      if (!DeviceIoControl(m_hDevice.Get(), IOCTL_ZQUSB_INITDRIVER, &low, sizeof low, nullptr, 0, &returned,
                           nullptr)) {
        Log(kLogError, u"VUSB_IOCTL_INITDRIVER failed. %s. Device handle = %d", ErrorText(GetLastError()),
            HandleForLog());
        location = 89;
      } else {
        // The members are set only once the driver has accepted the event, so a failed Open leaves
        // no event recorded.
        m_hCompleteEvent = ev;
        m_bOwnEvent = created != nullptr;
        return;
      }
    }
  }
  // Read ahead of the cleanup below, whose calls can set a last error of their own.
  DWORD error = GetLastError();
  Log(kLogError, u"Initialization of USB api for device with symlink %S. Event handle(%d)", name,
      static_cast<int32_t>(Low32(hCompleteEvent)));
  if (created) CloseHandle(created);
  m_hDevice.Reset(nullptr);
  usbsupport::Throw(error, u"ZqUsbApi", location);
}

void CZqUsbApi::Close() {
  // The device goes first because the driver was given the event; the event handle is closed only
  // after the device handle.
  m_hDevice.Close();
  // An event made by Open is this object's own; a caller's event is never closed here.
  if (m_bOwnEvent && m_hCompleteEvent) CloseHandle(m_hCompleteEvent);
  m_bOwnEvent = false;
  // With no event recorded, SyncSubmitUrb refuses to run after Close.
  m_hCompleteEvent = nullptr;
}

// size is the room in the buffer, not the amount sent: the header plus its datasize goes to the
// driver, so a large buffer may hold a small container. A container that claims more than size is
// refused before the driver sees it.
BOOL CZqUsbApi::SubmitUrb(void* container, DWORD size) {
  if (!container) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  urb_container_header_t h;
  DWORD returned = 0;
  if (size < sizeof h) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(&h, container, sizeof h);
  uint64_t total = sizeof h + uint64_t(h.datasize);
  BOOL ok = FALSE;
  if (total > size) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    // total is at most size here, so the cast to DWORD loses nothing.
    ok = DeviceIoControl(m_hDevice.Get(), IOCTL_ZQUSB_SUBMIT_URB, container, DWORD(total), nullptr, 0,
                         &returned, nullptr);
  }
  if (!ok) {
    DWORD error = GetLastError();
    Log(kLogError,
        u"Submitting urb{unit = %d, flags = %d, status = %d, iocode = 0x%x, irp_id = %d, "
        u"datasize = %d} FAILED! %s! dwMaxSize(%d), dw(%d)",
        h.unit, h.flags, h.status, h.iocode, h.irp_id, h.datasize, ErrorText(error), size,
        returned);
    SetLastError(error);
    return FALSE;
  }
  UrbContainerLog(kLogTag, HandleForLog(), container, size_t(total), FALSE, FALSE);
  return TRUE;
}

// The driver receives gap as its input and leaves that many bytes before each record. *returned is
// set on failure too, to the byte count the driver reported.
BOOL CZqUsbApi::GetCompleteUrb(void* buffer, DWORD size, DWORD gap, DWORD* returned) {
  DWORD got = 0;
  BOOL ok = buffer ? DeviceIoControl(m_hDevice.Get(), IOCTL_ZQUSB_GET_COMPLETE_URB, &gap, sizeof gap,
                                     buffer, size, &got, nullptr)
                   : (SetLastError(ERROR_INVALID_PARAMETER), FALSE);
  if (returned) *returned = got;
  // An empty answer gets its own error and no log line, because TakeOwnCompletion treats
  // ERROR_NO_DATA as a reason to wait again.
  if (ok && got == 0) {
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  if (!ok) {
    DWORD error = GetLastError();
    // Zeroed and filled with at most size bytes, so a buffer shorter than six words is not read
    // past its end and the missing fields print as 0.
    uint32_t w[6] = {};
    if (buffer) std::memcpy(w, buffer, std::min<size_t>(sizeof w, size));
    Log(kLogError,
        u"Getting complete urb{unit = %d, flags = %d, status = %d, iocode = 0x%x, irp_id = %d, "
        u"datasize = %d} FAILED! %s! dwMaxSize(%d), dw(%d)",
        w[0], w[1], w[2], w[3], w[4], w[5], ErrorText(error), size, got);
    SetLastError(error);
    return FALSE;
  }
  if (usbsupport::LogEnabled(10)) {
    // Walk the records as the driver laid them out: gap, header, datasize bytes.
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint64_t pos = 0, end = std::min<uint64_t>(got, size);
    // Each step covers gap + header + datasize. With gap 8 and datasize 18, the next record's gap
    // begins 26 bytes plus one header further on.
    while (pos + gap + sizeof(urb_container_header_t) <= end) {
      urb_container_header_t h;
      std::memcpy(&h, p + pos + gap, sizeof h);
      uint64_t rec = sizeof h + uint64_t(h.datasize);
      if (pos + gap + rec > end) break;
      UrbContainerLog(kLogTag, HandleForLog(), p + pos + gap, size_t(rec), TRUE, FALSE);
      pos += gap + rec;
    }
  }
  return TRUE;
}

// No irp_id is passed, so the call cannot name one particular request.
BOOL CZqUsbApi::CancelPendingIrp() {
  DWORD returned = 0;
  if (!DeviceIoControl(m_hDevice.Get(), IOCTL_ZQUSB_CANCEL_PENDING, nullptr, 0, nullptr, 0, &returned,
                       nullptr)) {
    DWORD error = GetLastError();
    Log(kLogError, u"Canceling pending irp failed! Device handle(%d). %s", HandleForLog(),
        ErrorText(error));
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL CZqUsbApi::ConfigureDevice() {
  DWORD returned = 0;
  if (!DeviceIoControl(m_hDevice.Get(), IOCTL_ZQUSB_CONFIGURE_DEVICE, nullptr, 0, nullptr, 0, &returned,
                       nullptr)) {
    DWORD error = GetLastError();
    Log(kLogError, u"Configuring device failed! Device handle(%d). %s", HandleForLog(), ErrorText(error));
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// totalMs is one budget for the whole search, not for each wait. On success the wanted record
// starts at container; on failure the buffer may hold other requests' records, so its old contents
// are gone either way.
bool CZqUsbApi::TakeOwnCompletion(void* container, DWORD bufferSize, uint32_t irpId,
                                  DWORD totalMs) {
  DWORD start = GetTickCount();
  for (;;) {
    // The wait shrinks on each pass. Once nothing remains it is 0, which only polls the event.
    DWORD wait = WaitForSingleObject(m_hCompleteEvent, Remaining(start, totalMs));
    if (wait != WAIT_OBJECT_0) return false;
    DWORD got = 0;
    if (!GetCompleteUrb(container, bufferSize, 0, &got)) {
      // Only an empty answer is retried, and only while time remains; other errors end the search
      // with the last error in place.
      if (GetLastError() == ERROR_NO_DATA && Remaining(start, totalMs) > 0) {
        // A manual-reset event the driver has not cleared yet: do not spin on it.
        Sleep(1);
        continue;
      }
      return false;
    }
    // Look for our record among those returned; drop the others (not ours to answer).
    uint8_t* p = static_cast<uint8_t*>(container);
    uint64_t pos = 0;
    while (pos + sizeof(urb_container_header_t) <= got) {
      urb_container_header_t h;
      std::memcpy(&h, p + pos, sizeof h);
      uint64_t rec = sizeof h + uint64_t(h.datasize);
      if (pos + rec > got) break;
      if (h.irp_id == irpId) {
        // memmove, because the record may overlap its new place when it is longer than what lies
        // before it.
        if (pos) std::memmove(p, p + pos, size_t(rec));
        return true;
      }
      Log(kLogWarning, u"SyncSubmitUrb: dropped completion of another request (irp_id = %u)", h.irp_id);
      pos += rec;
    }
    // The batch held no match, so the event is waited on again unless the budget is used up.
    if (Remaining(start, totalMs) == 0) return false;
  }
}

// Can block for timeoutMs plus kCancelDrainMs, since a failed wait is followed by a cancel and a
// second, bounded wait. The buffer must be large enough for the completion as well as the request.
BOOL CZqUsbApi::SyncSubmitUrb(void* container, DWORD bufferSize, DWORD timeoutMs) {
  if (!m_hCompleteEvent) {
    Log(kLogError, u"SyncSubmitUrb: error m_hCompleteEvent event not created");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!container || bufferSize < sizeof(urb_container_header_t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* h = static_cast<urb_container_header_t*>(container);
  // A request without an id gets the process id, so that its completion can be told from others.
  // The value stays in the caller's buffer.
  if (h->irp_id == 0) h->irp_id = GetCurrentProcessId();
  // Kept in a local because completions overwrite the buffer, header included.
  uint32_t irpId = h->irp_id;
  if (!SubmitUrb(container, bufferSize)) return FALSE;

  if (TakeOwnCompletion(container, bufferSize, irpId, timeoutMs)) {
    // h now reads the completion's header, which TakeOwnCompletion has put at the front. A
    // non-zero status becomes ERROR_GEN_FAILURE, and the status itself stays in the buffer for the
    // caller.
    if (h->status == 0) return TRUE;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  DWORD error = GetLastError();
  Log(kLogError, u"SyncSubmitUrb: wait for completion of event failed. %s", ErrorText(error));
  CancelPendingIrp();
  // The cancelled request still comes back once; take it so that it does not reach the next
  // reader of this device's completions.
  TakeOwnCompletion(container, bufferSize, irpId, kCancelDrainMs);
  // Set last, since the cancel and the drain change the last error. The buffer may now hold a
  // completion, so a caller that retries must build the request again.
  SetLastError(ERROR_TIMEOUT);
  return FALSE;
}

// ---- CZqUsbLoadApi ----------------------------------------------------------------------------------

void CZqUsbLoadApi::SetResetTimeout(DWORD ms) { g_resetTimeoutMs.store(ms); }
DWORD CZqUsbLoadApi::GetResetTimeout() { return g_resetTimeoutMs.load(); }
void CZqUsbLoadApi::SetResetPauseForTesting(ResetPause pause) { g_resetPause.store(pause); }

CZqUsbLoadApi::CZqUsbLoadApi() {
  if (!OpenLoader()) usbsupport::ThrowLastError(u"ZqUsbLoad", 78);
}

BOOL CZqUsbLoadApi::OpenLoader() {
  // The new handle is opened before Reset closes the old one. If opening fails,
  // INVALID_HANDLE_VALUE is stored and the loader counts as closed.
  m_hLoader.Reset(CreateFileW(kLoaderName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  return m_hLoader.IsValid();
}

BOOL CZqUsbLoadApi::SendInstanceId(DWORD code, const WCHAR* instanceId) {
  if (!instanceId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t len = std::char_traits<char16_t>::length(instanceId);
  DWORD returned = 0;
  // The byte count includes the terminating NUL: a 3-character id is sent as (3 + 1) * 2 = 8
  // bytes.
  return DeviceIoControl(m_hLoader.Get(), code, const_cast<WCHAR*>(instanceId),
                         DWORD((len + 1) * sizeof(WCHAR)), nullptr, 0, &returned, nullptr);
}

BOOL CZqUsbLoadApi::SubstDriver(const WCHAR* id) { return SendInstanceId(IOCTL_ZQLOAD_SUBST_DRIVER, id); }
BOOL CZqUsbLoadApi::RestoreDriver(const WCHAR* id) { return SendInstanceId(IOCTL_ZQLOAD_RESTORE_DRIVER, id); }
BOOL CZqUsbLoadApi::CyclePort(const WCHAR* id) { return SendInstanceId(IOCTL_ZQLOAD_CYCLE_PORT, id); }

BOOL CZqUsbLoadApi::SetNonUniqDevices(const void* buffer, DWORD length) {
  DWORD returned = 0;
  // The buffer goes to the driver unchanged as input; the const_cast is there because
  // DeviceIoControl takes a non-const pointer.
  if (!DeviceIoControl(m_hLoader.Get(), IOCTL_ZQLOAD_SET_NON_UNIQ,
                       const_cast<void*>(buffer), length, nullptr, 0, &returned, nullptr)) {
    DWORD error = GetLastError();
    Log(kLogError, u"Set non uniq devices failed! Device handle(%d). %s",
        static_cast<int32_t>(Low32(m_hLoader.Get())), ErrorText(error));
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Blocks the calling thread for the whole pause, 4000 ms unless SetResetTimeout changed it. The
// result is TRUE only when both the off and the on request succeeded.
BOOL CZqUsbLoadApi::ResetPower(const WCHAR* hubPath, uint64_t portPath) {
  // The port is the deepest tier's byte. Byte 0 is the host controller, never a port: a path
  // without any port byte is refused rather than powering down some other port.
  uint8_t port = 0;
  // Searches from the top byte down for the first non-zero one. For 0x030201, byte 2 gives port 3;
  // for 0x01 only byte 0 is set, so port stays 0 and the path is refused.
  for (int i = 7; i >= 1; --i) {
    uint8_t b = uint8_t(portPath >> (8 * i));
    if (b) {
      port = b;
      break;
    }
  }
  if (port == 0) {
    Log(kLogError, u"Invaslid port Id received %llu", portPath);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE hub = hubPath ? CreateFileW(hubPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr)
                       : INVALID_HANDLE_VALUE;
  BOOL ok = FALSE;
  if (hub == INVALID_HANDLE_VALUE) {
    if (!hubPath) SetLastError(ERROR_INVALID_PARAMETER);
    Log(kLogError, u"Error opening hub handle. %s", ErrorText(GetLastError()));
  } else {
    ZQ_POWER_RECORD rec{};
    // The loader works on the hub through this handle value, so the hub stays open until both
    // power requests are done.
    rec.hubHandle = Low32(hub);
    rec.port = port;
    rec.powerOn = 0;
    DWORD returned = 0;
    // If switching off fails, the pause and the switching on are both skipped.
    if (!DeviceIoControl(m_hLoader.Get(), IOCTL_ZQLOAD_RESET_POWER, &rec, sizeof rec, nullptr, 0,
                         &returned, nullptr)) {
      Log(kLogError, u"Error while swithing power off");
    } else {
      if (ResetPause pause = g_resetPause.load()) {
        pause(GetResetTimeout());
      } else {
        Sleep(GetResetTimeout());
      }
      rec.powerOn = 1;
      if (!DeviceIoControl(m_hLoader.Get(), IOCTL_ZQLOAD_RESET_POWER, &rec, sizeof rec, nullptr,
                           0, &returned, nullptr)) {
        Log(kLogError, u"Error while swithing power on");
      } else {
        ok = TRUE;
      }
    }
    // CloseHandle may change the last error, so it is saved across the call for the report below.
    DWORD error = GetLastError();
    CloseHandle(hub);
    SetLastError(error);
  }
  if (!ok) {
    DWORD error = GetLastError();
    Log(kLogError, u"ResetPower for device failed! Device handle(%d). %s",
        static_cast<int32_t>(Low32(m_hLoader.Get())), ErrorText(error));
    SetLastError(error);
  }
  return ok;
}

// ---- GET_DESCRIPTOR container -------------------------------------------------------------------------

size_t BuildGetDescriptorContainer(void* buffer, size_t bufferSize, BOOL fromDevice,
                                   uint8_t descriptorType, uint8_t index, uint16_t languageId,
                                   uint32_t length) {
  // Added in 64 bits so that a length near 4 GB is caught by the next check instead of wrapping. A
  // length of 18 gives 178.
  uint64_t total = uint64_t(length) + kGetDescriptorDataOffset;
  if (total > 0xFFFFFFFFull) return 0;
  // This comes before the length check, so asking for the size with length 0 gives 160 rather than
  // 0.
  if (!buffer) return size_t(total);
  if (length == 0 || bufferSize < total) return 0;
  std::memset(buffer, 0, size_t(total));
  auto* h = static_cast<urb_container_header_t*>(buffer);
  h->flags = ZQ_CONTAINER_FLAGS_REQUEST;
  h->iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  // datasize leaves out the container header, which SubmitUrb adds again to get the number of
  // bytes to send.
  h->datasize = length + uint32_t(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
  auto* urb = reinterpret_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(h + 1);
  // Covers the request structure without the data area, so GetFirstUrb finds the data at URB start
  // + Length.
  urb->Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
  urb->Hdr.Function = fromDevice ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                                 : URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
  urb->TransferBufferLength = length;
  // The driver takes the data area from the container; the field keeps the address's low
  // 32 bits, sign-extended, as the driver has always been given.
  int32_t low = int32_t(uint32_t(reinterpret_cast<uintptr_t>(
      static_cast<uint8_t*>(buffer) + kGetDescriptorDataOffset)));
  // The cast through int64_t copies bit 31 upwards: low bits 0x80001000 become 0xFFFFFFFF80001000,
  // while 0x7FFF0000 keeps a zero upper half.
  urb->TransferBuffer = uint64_t(int64_t(low));
  urb->Index = index;
  urb->DescriptorType = descriptorType;
  urb->LanguageId = languageId;
  return size_t(total);
}
