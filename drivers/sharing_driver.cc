/*
 * Turns one I/O control into at most one call on the backend: the switch checks the buffers for
 * the code, and the backend's error code goes back unchanged. No state is kept between calls, so
 * locking and request lifetime rest with the backend. *returned is zeroed first, so a refused call
 * reports no data.
 */
#include "drivers/sharing_driver.h"

#include <cstring>

#include "pal/byte_order.h"
#include "pal/devio.h"
#include "pal/errors.h"
#include "pal/handle.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace drivers {

DWORD SharedDeviceControl(ISharedDeviceBackend& device, DWORD code, const void* in, DWORD inLength,
                          void* out, DWORD outLength, DWORD* returned) {
  *returned = 0;
  switch (code) {
    case IOCTL_ZQUSB_INITDRIVER: {
      // The caller's event, named by the low 32 bits of its handle; the object keeps a
      // duplicate, so the caller may close its own.
      if (!in || inLength != 4) return ERROR_INVALID_PARAMETER;
      const DWORD low = pal::GetLe32(static_cast<const uint8_t*>(in));
      HANDLE dup = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), pal::HandleFromLow32(low), GetCurrentProcess(),
                           &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return ERROR_INVALID_HANDLE;
      }
      device.BindEvent(dup);
      return ERROR_SUCCESS;
    }
    case IOCTL_ZQUSB_SUBMIT_URB: {
      if (!in || inLength < sizeof(urb_container_header_t)) return ERROR_INVALID_PARAMETER;
      urb_container_header_t h;
      std::memcpy(&h, in, sizeof h);
      // Added in 64 bits: a datasize of 0xFFFFFFFF would wrap a 32-bit sum to a small number and
      // pass. Surplus input after the data is accepted, but Submit is told only the checked size.
      if (uint64_t(h.datasize) + sizeof h > inLength) return ERROR_INVALID_PARAMETER;
      // A cancel container needs just its irp_id, yet must pass the same size checks.
      if (h.flags & ZQ_CONTAINER_FLAG_CANCEL) return device.Cancel(h.irp_id);
      return device.Submit(h, static_cast<const uint8_t*>(in), sizeof h + h.datasize);
    }
    case IOCTL_ZQUSB_GET_COMPLETE_URB:
      return device.HandOver(in, inLength, out, outLength, returned);
    case IOCTL_ZQUSB_CANCEL_PENDING:
      device.CancelAll();
      return ERROR_SUCCESS;
    case IOCTL_ZQUSB_CONFIGURE_DEVICE:
      return device.ConfigureDevice();
    case IOCTL_ZQUSB_GET_OWNER_PID: {
      if (!out || outLength < 4) return ERROR_INSUFFICIENT_BUFFER;
      pal::PutLe32(static_cast<uint8_t*>(out), GetCurrentProcessId());
      *returned = 4;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace drivers
