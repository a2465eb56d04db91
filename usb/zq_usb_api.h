// The service's side of the maker's two kernel drivers: CZqUsbLoadApi for the loader driver
// (driver substitution, port cycling, port power) and CZqUsbApi for one device object of the
// sharing driver (URB containers in, completion records out). Codes and records are in
// usb/usb_defs.h. Neither class locks: CUsbDevice serialises its CZqUsbApi calls, and the
// plug manager's manage thread is the only user of CZqUsbLoadApi.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/yorbkit/holders.h"
#include "pal/types.h"
#include "usb/usb_defs.h"

// Owner of one handle for which only INVALID_HANDLE_VALUE is invalid (null counts as valid).
class FileHandleHolder {
 public:
  FileHandleHolder() = default;
  explicit FileHandleHolder(HANDLE h) : m_h(h) {}
  ~FileHandleHolder();
  FileHandleHolder(const FileHandleHolder&) = delete;
  FileHandleHolder& operator=(const FileHandleHolder&) = delete;

  void Reset(HANDLE h);
  void Close();
  bool IsValid() const { return m_h != INVALID_HANDLE_VALUE; }
  bool IsInvalid() const { return m_h == INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return m_h; }

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
};

// A non-owning view over a buffer of plain containers (completion records with gap 0).
// Only whole records are seen: a record whose datasize runs past the buffer ends the walk.
class _urb_container_t {
 public:
  _urb_container_t(const void* buffer, size_t length)
      : m_p(static_cast<const uint8_t*>(buffer)), m_n(buffer ? length : 0) {}
  virtual ~_urb_container_t() = default;

  class iterator {
   public:
    iterator(const uint8_t* p, const uint8_t* end) : m_p(p), m_end(end) { Check(); }
    const urb_container_header_t* operator*() const {
      return reinterpret_cast<const urb_container_header_t*>(m_p);
    }
    iterator& operator++();
    bool operator==(const iterator& o) const { return m_p == o.m_p; }

   private:
    void Check();
    const uint8_t* m_p;
    const uint8_t* m_end;
  };
  iterator begin() const { return iterator(m_p, m_p + m_n); }
  iterator end() const { return iterator(m_p + m_n, m_p + m_n); }
  size_t Count() const;

  // The URB of the first record and a pointer to its data (URB start + Length), only when
  // that record is a SUBMIT_URB whose URB header and Length fit inside its datasize.
  bool GetFirstUrb(const _URB_HEADER** urb, const uint8_t** data, size_t* dataLength) const;

 private:
  const uint8_t* m_p;
  size_t m_n;
};

// One opened device object of the sharing driver.
class CZqUsbApi {
 public:
  // Opens the device object behind the symbolic link ("\\.\" is put in front unless the link
  // has it) and binds the completion event to it; without an event an auto-reset one is
  // made (and closed with this object). Throws CYorbException* ("ZqUsbApi") on failure.
  CZqUsbApi(const char* symlink, HANDLE hCompleteEvent);
  virtual ~CZqUsbApi();
  CZqUsbApi(const CZqUsbApi&) = delete;
  CZqUsbApi& operator=(const CZqUsbApi&) = delete;

  BOOL SubmitUrb(void* container, DWORD size);
  // Fills the buffer with completion records, each preceded by a gap of `gap` bytes. A call
  // that returns no bytes fails; a buffer too small for the first record fails with
  // ERROR_MORE_DATA.
  BOOL GetCompleteUrb(void* buffer, DWORD size, DWORD gap, DWORD* returned);
  BOOL CancelPendingIrp();
  BOOL ConfigureDevice();
  // Submits one container and waits up to timeoutMs for its own completion, which replaces
  // the request in the same buffer. Completions of other requests met on the way are
  // dropped. After a time-out the request is cancelled and its completion awaited (bounded).
  BOOL SyncSubmitUrb(void* container, DWORD bufferSize, DWORD timeoutMs);
  void Close();

  HANDLE GetCompleteEvent() const { return m_hCompleteEvent; }
  HANDLE GetDeviceHandle() const { return m_hDevice.Get(); }

  // How long SyncSubmitUrb waits for a cancelled request to come back.
  static constexpr DWORD kCancelDrainMs = 2000;

 private:
  void Open(const char* symlink, HANDLE hCompleteEvent);
  int32_t HandleForLog() const;
  // Takes completions until the one with irpId is at the front of the buffer.
  bool TakeOwnCompletion(void* container, DWORD bufferSize, uint32_t irpId, DWORD deadlineMs);

  HANDLE m_hCompleteEvent = nullptr;
  yorbkit::handle_holder m_hDevice;
  bool m_bOwnEvent = false;
};

// The loader driver "\\.\zqusbload2".
class CZqUsbLoadApi {
 public:
  // Opens the loader; throws CYorbException* ("ZqUsbLoad", 78) when it cannot.
  CZqUsbLoadApi();
  virtual ~CZqUsbLoadApi() = default;

  BOOL OpenLoader();
  BOOL SubstDriver(const WCHAR* instanceId);
  BOOL RestoreDriver(const WCHAR* instanceId);
  BOOL CyclePort(const WCHAR* instanceId);
  BOOL SetNonUniqDevices(const void* buffer, DWORD length);
  // Switches the power of the device's port on its parent hub off and on again, with the
  // reset time-out in between. A port path without a port byte is refused.
  BOOL ResetPower(const WCHAR* hubPath, uint64_t portPath);
  BOOL IsOpen() const { return m_hLoader.Get() != nullptr && m_hLoader.IsValid(); }

  // "ResetTimeout": the pause between power off and on (the engine sets it once at start).
  static void SetResetTimeout(DWORD ms);
  static DWORD GetResetTimeout();
  // Test seam: the pause itself, called with the reset time-out on the thread that resets
  // (null: Sleep). A test uses it to act while the power is off and to end the pause then.
  using ResetPause = void (*)(DWORD ms);
  static void SetResetPauseForTesting(ResetPause pause);

 private:
  BOOL SendInstanceId(DWORD code, const WCHAR* instanceId);
  FileHandleHolder m_hLoader;
};

// Writes a GET_DESCRIPTOR container into buffer and returns its total size (length + 160);
// with a null buffer only the size. 0 (nothing written) when the buffer is too small or
// length is 0. The whole container is zeroed first and flags is 6.
size_t BuildGetDescriptorContainer(void* buffer, size_t bufferSize, BOOL fromDevice,
                                   uint8_t descriptorType, uint8_t index, uint16_t languageId,
                                   uint32_t length);
