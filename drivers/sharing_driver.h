// The sharing driver's device objects, written once for both worlds: the I/O controls of one
// shared device or interface (bind the completion event, submit a container, cancel one by its
// irp id, hand the completions over, cancel all, configure, owner pid) with their checks. What
// a request does on the bus is the backend's: each world carries a device object out through
// ISharedDeviceBackend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/usbioctl.h"
#include "pal/types.h"

namespace drivers {

// One device object as a world carries it out. The front end calls it with the checks done;
// each operation answers with a Win32 error code that the I/O control returns as it is.
class ISharedDeviceBackend {
 public:
  virtual ~ISharedDeviceBackend() = default;

  // Takes the completion event (a handle of the backend's own, which it closes when it is
  // replaced or the object ends) and sets it at once when completions wait. Cannot fail.
  virtual void BindEvent(HANDLE event) = 0;

  // Cancels the request submitted with this irp id: it completes with ZQ_STATUS_CANCELLED
  // (a transfer in flight once it is back). An unknown id is no error.
  // Errors: ERROR_DEVICE_NOT_CONNECTED when the device is gone.
  virtual DWORD Cancel(DWORD irpId) = 0;

  // Takes a container of `size` bytes (header and datasize checked) for execution; the
  // request completes through the completion queue, never in this answer. The caller may
  // reuse its buffer as soon as this returns.
  // Errors: ERROR_DEVICE_NOT_CONNECTED when the device is gone; a refusal the world was told
  // to give (the simulated world's fault knob).
  virtual DWORD Submit(const urb_container_header_t& header, const uint8_t* container,
                       size_t size) = 0;

  // IOCTL_ZQUSB_GET_COMPLETE_URB: hands completed containers over (HandOverCompletedUrbs).
  // Errors: those of HandOverCompletedUrbs.
  virtual DWORD HandOver(const void* in, DWORD inLength, void* out, DWORD outLength,
                         DWORD* returned) = 0;

  // Cancels every request the object holds; each completes with ZQ_STATUS_CANCELLED.
  virtual void CancelAll() = 0;

  // Selects the device's first configuration.
  // Errors: ERROR_DEVICE_NOT_CONNECTED when gone, ERROR_GEN_FAILURE when the device refuses.
  virtual DWORD ConfigureDevice() = 0;
};

// The I/O controls of one device object: the input checks, then the backend's operation.
// Unknown codes answer ERROR_INVALID_FUNCTION; *returned is 0 unless data is given back.
DWORD SharedDeviceControl(ISharedDeviceBackend& device, DWORD code, const void* in, DWORD inLength,
                          void* out, DWORD outLength, DWORD* returned);

}  // namespace drivers
