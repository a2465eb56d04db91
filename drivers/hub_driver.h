// The hub and host-controller device objects, written once for both worlds: the Windows hub
// I/O controls (node information, connection information and its EX and EX_V2 forms, a child
// hub's name, descriptors through a port) and the host controller's root-hub name, with their
// input checks and record layouts. What a port holds is the backend's: it answers through a
// table of operations, under its own lock, for the duration of one call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drivers/usbioctl.h"
#include "pal/types.h"

namespace drivers {

// What a hub knows of one of its downstream ports at the last scan.
struct UsbPortStatus {
  // NoDeviceConnected, DeviceConnected, or DeviceFailedEnumeration (a device is there but
  // has no node). The other fields count only when DeviceConnected.
  DWORD connection = NoDeviceConnected;
  USB_DEVICE_DESCRIPTOR descriptor{};
  BYTE configuration = 0;    // bConfigurationValue in force; 0: unconfigured
  BYTE speed = UsbLowSpeed;  // UsbLowSpeed .. UsbSuperSpeed
  USHORT address = 0;
  bool isHub = false;
  // Only what the backend can tell: the EX_V2 flags say the device runs at these speeds.
  bool superSpeed = false;
  bool superSpeedPlus = false;
  std::u16string hubName;  // a hub's device name (no "\\.\"); empty for other devices
};

// One hub as its backend shows it. Every member is set; each runs under the backend's lock.
struct UsbHubOperations {
  // Downstream ports, numbered from 1.
  ULONG ports = 0;
  // USB_PROTOCOL_* bits the hub's ports speak (the EX_V2 answer).
  ULONG protocols = USB_PROTOCOL_USB110 | USB_PROTOCOL_USB200;
  // What is at `port` (1..ports). Cannot fail: an empty port is NoDeviceConnected.
  std::function<void(ULONG port, UsbPortStatus* status)> portStatus;
  // A descriptor of the device at `port` (1..ports), whole; the front end trims it to what
  // the request and the caller's buffer hold.
  // Errors: ERROR_DEVICE_NOT_CONNECTED when nothing is at the port; ERROR_GEN_FAILURE when
  // the device has no such descriptor or will not give it.
  std::function<DWORD(ULONG port, BYTE type, BYTE index, WORD languageId,
                      std::vector<uint8_t>* descriptor)>
      portDescriptor;
};

// The I/O controls of one hub object. Unknown codes answer ERROR_INVALID_FUNCTION; *returned
// is 0 unless data is given back. The caller has checked that the hub is present
// (ERROR_DEVICE_NOT_CONNECTED otherwise).
DWORD HubDeviceControl(const UsbHubOperations& hub, DWORD code, const void* in, DWORD inLength,
                       void* out, DWORD outLength, DWORD* returned);

// The I/O controls of one host-controller object: IOCTL_USB_GET_ROOT_HUB_NAME, answered with
// `rootHubName` (a device name, no "\\.\"), as much of it as fits. The caller has checked that
// the controller is present.
DWORD HcdDeviceControl(const std::u16string& rootHubName, DWORD code, void* out, DWORD outLength,
                       DWORD* returned);

}  // namespace drivers
