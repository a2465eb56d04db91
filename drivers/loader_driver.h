// The loader driver's device object ("\\.\zqusbload2"), written once for both worlds: its
// I/O controls (driver substitution and restore, port cycle, the non-unique device list, port
// power) with their input checks and record layouts. What a request does to the bus is the
// backend's: it answers through a table of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "drivers/usbioctl.h"
#include "pal/types.h"

namespace drivers {

// The longest instance id the loader reads, in bytes with its NUL (an id is far shorter).
inline constexpr DWORD kLoaderMaxIdBytes = 2048;

// One backend's loader. Each operation is called with its request checked and answers with
// the Win32 error code the I/O control returns as it is; each takes the backend's locks itself.
struct UsbLoaderOperations {
  // Asks for the node's driver to be switched (substitute: to the sharing driver; else back
  // to its own) at its next re-enumeration.
  // Errors: ERROR_FILE_NOT_FOUND for an unknown id; ERROR_NOT_SUPPORTED for a node whose
  // driver is never switched.
  std::function<DWORD(const std::u16string& instanceId, bool substitute)> switchDriver;
  // Re-enumerates the device or hub: it is away for a scan and comes back with the switch
  // asked for in force.
  // Errors: ERROR_FILE_NOT_FOUND for an unknown id; ERROR_INVALID_PARAMETER for a node that
  // is not a present device or hub; ERROR_BUSY while its last switch is still under way; the
  // error of the switch or the reset.
  std::function<DWORD(const std::u16string& instanceId)> cyclePort;
  // Takes the list of devices whose serial numbers are not unique (bytes as given). Empty:
  // the backend has no use for it, and the request succeeds.
  std::function<DWORD(const uint8_t* bytes, size_t size)> setNonUniqueDevices;
  // Switches a port's power (on: and re-enumerates what hangs there). `hub` is the caller's
  // handle of one of the backend's hub objects; `port` is at least 1.
  // Errors: ERROR_INVALID_HANDLE when `hub` is not one; ERROR_INVALID_PARAMETER when the hub
  // has no such port; ERROR_DEVICE_NOT_CONNECTED when the hub is gone.
  std::function<DWORD(HANDLE hub, ULONG port, bool on)> resetPower;
};

// The I/O controls of the loader object; unknown codes answer ERROR_INVALID_FUNCTION.
DWORD LoaderDeviceControl(const UsbLoaderOperations& loader, DWORD code, const void* in,
                          DWORD inLength);

// The instance id of a loader request: UTF-16 up to its NUL, not empty. False when the input
// is not one.
bool ReadLoaderInstanceId(const void* in, DWORD inLength, std::u16string* id);

}  // namespace drivers
