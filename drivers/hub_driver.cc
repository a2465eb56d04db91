/*
 * Turns hub and host-controller I/O controls into byte records for the caller's buffer.
 * HubDeviceControl picks a case by code, checks the buffers and the port number, asks the
 * backend's operations what the port holds, and builds the answer in locals before copying it out.
 * HcdDeviceControl touches no port and works from the name it is given. Both send names through
 * PutNameRecord, which relies on their having checked the output pointer.
 */
#include "drivers/hub_driver.h"

#include <algorithm>
#include <cstring>

#include "pal/byte_order.h"
#include "pal/errors.h"

namespace drivers {

namespace {

// A name record: `prefix` bytes of fixed fields (the first of which the caller fills), then
// the name and its NUL; as much as fits goes out, and the record says the whole size.
DWORD PutNameRecord(const std::u16string& name, ULONG port, bool withPort, void* out,
                    DWORD outLength, DWORD* returned) {
  const size_t prefix = withPort ? 8 : 4;
  // Two bytes per UTF-16 unit, NUL included: a three-unit name needs 8 + 2 * 4 = 16 bytes with a
  // port, 12 without.
  const DWORD needed = static_cast<DWORD>(prefix + 2 * (name.size() + 1));
  std::vector<uint8_t> b(needed, 0);
  if (withPort) pal::PutLe32(b.data(), port);
  // The size sits in the last four bytes of the prefix: offset 4 behind a port, offset 0 without
  // one. It stays the full size even when the copy below is cut, so a caller with a short buffer
  // learns how much to ask for.
  pal::PutLe32(b.data() + prefix - 4, needed);
  std::memcpy(b.data() + prefix, name.data(), 2 * name.size());
  const DWORD n = std::min(needed, outLength);
  std::memcpy(out, b.data(), n);
  *returned = n;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD HubDeviceControl(const UsbHubOperations& hub, DWORD code, const void* in, DWORD inLength,
                       void* out, DWORD outLength, DWORD* returned) {
  *returned = 0;
  // The port every connection request starts with.
  auto portOf = [&](ULONG* port) {
    // The length is tested before the read, since the port takes four bytes. Port 0 and numbers
    // past the last port stop here, so the backend's operations get only ports they have.
    if (!in || inLength < 4) return false;
    *port = pal::GetLe32(static_cast<const uint8_t*>(in));
    return *port >= 1 && *port <= hub.ports;
  };
  switch (code) {
    case IOCTL_USB_GET_NODE_INFORMATION: {
      if (!out || outLength < sizeof(USB_NODE_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
      USB_NODE_INFORMATION info{};
      info.NodeType = UsbHub;
      info.u.HubInformation.HubDescriptor.bDescriptorLength = 9;
      info.u.HubInformation.HubDescriptor.bDescriptorType = 0x29;
      // The field is one byte: without the cap, 300 ports would become 44 in the cast.
      info.u.HubInformation.HubDescriptor.bNumberOfPorts =
          static_cast<BYTE>(std::min<ULONG>(hub.ports, 255));
      std::memcpy(out, &info, sizeof info);
      *returned = sizeof info;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < USB_NODE_CONNECTION_INFORMATION_FIXED) {
        return ERROR_INSUFFICIENT_BUFFER;
      }
      UsbPortStatus status;
      hub.portStatus(port, &status);
      // One zeroed record serves both codes. Unless a device is connected, only the index and the
      // status are filled in and the rest goes out as zeros.
      USB_NODE_CONNECTION_INFORMATION_EX info{};
      info.ConnectionIndex = port;
      info.ConnectionStatus = status.connection;
      if (status.connection == DeviceConnected) {
        info.DeviceDescriptor = status.descriptor;
        info.CurrentConfigurationValue = status.configuration;
        // The older form has a low-speed flag where the EX form has the speed.
        info.Speed = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION
                         ? static_cast<BYTE>(status.speed == UsbLowSpeed)
                         : status.speed;
        info.DeviceIsHub = status.isHub;
        info.DeviceAddress = status.address;
      }
      std::memcpy(out, &info, USB_NODE_CONNECTION_INFORMATION_FIXED);
      *returned = USB_NODE_CONNECTION_INFORMATION_FIXED;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2: {
      ULONG port = 0;
      if (!portOf(&port) || inLength < sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2)) {
        return ERROR_INVALID_PARAMETER;
      }
      USB_NODE_CONNECTION_INFORMATION_EX_V2 v2;
      // Working on a copy lets input and output be the same buffer; the port index and Length go
      // back as they came.
      std::memcpy(&v2, in, sizeof v2);
      if (v2.Length != sizeof v2) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < sizeof v2) return ERROR_INSUFFICIENT_BUFFER;
      UsbPortStatus status;
      hub.portStatus(port, &status);
      v2.SupportedUsbProtocols = hub.protocols;
      v2.Flags = 0;
      // The plus flags are added only on top of the SuperSpeed ones, so superSpeedPlus alone sets
      // nothing.
      if (status.connection == DeviceConnected && status.superSpeed) {
        v2.Flags = USB_V2_FLAG_OPERATING_AT_SUPER_SPEED | USB_V2_FLAG_SUPER_SPEED_CAPABLE;
        if (status.superSpeedPlus) {
          v2.Flags |=
              USB_V2_FLAG_OPERATING_AT_SUPER_SPEED_PLUS | USB_V2_FLAG_SUPER_SPEED_PLUS_CAPABLE;
        }
      }
      std::memcpy(out, &v2, sizeof v2);
      *returned = sizeof v2;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_NAME: {
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < sizeof(USB_NODE_CONNECTION_NAME)) return ERROR_INSUFFICIENT_BUFFER;
      UsbPortStatus status;
      hub.portStatus(port, &status);
      // Only a hub has a name to give.
      if (status.connection != DeviceConnected || !status.isHub || status.hubName.empty()) {
        return ERROR_INVALID_PARAMETER;
      }
      return PutNameRecord(status.hubName, port, true, out, outLength, returned);
    }
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
      if (!in || inLength < USB_DESCRIPTOR_REQUEST_HEADER) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < USB_DESCRIPTOR_REQUEST_HEADER) return ERROR_INSUFFICIENT_BUFFER;
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      // The request's header goes back in front of the descriptor; the caller may pass one
      // buffer as both, so it is copied before anything is written. Its setup packet holds
      // wValue (type and index), wIndex (language) and wLength.
      uint8_t request[USB_DESCRIPTOR_REQUEST_HEADER];
      std::memcpy(request, in, sizeof request);
      // The type is the high byte of wValue and the index the low one: 0x0301 asks for type 3,
      // index 1.
      const WORD wValue = pal::GetLe16(request + 6);
      const WORD wIndex = pal::GetLe16(request + 8);
      const WORD wLength = pal::GetLe16(request + 10);
      std::vector<uint8_t> descriptor;
      if (DWORD r = hub.portDescriptor(port, static_cast<BYTE>(wValue >> 8),
                                       static_cast<BYTE>(wValue), wIndex, &descriptor)) {
        return r;
      }
      // The subtraction cannot wrap, because outLength was checked against the header size above.
      // The smallest limit wins: an 18-byte descriptor asked for with wLength 9 gives 9 bytes if
      // the buffer has room for them.
      const size_t n =
          std::min<size_t>({descriptor.size(), wLength, outLength - USB_DESCRIPTOR_REQUEST_HEADER});
      std::memcpy(out, request, sizeof request);
      // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
      if (n) {
        std::memcpy(static_cast<uint8_t*>(out) + USB_DESCRIPTOR_REQUEST_HEADER, descriptor.data(),
                    n);
      }
      *returned = static_cast<DWORD>(USB_DESCRIPTOR_REQUEST_HEADER + n);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

DWORD HcdDeviceControl(const std::u16string& rootHubName, DWORD code, void* out, DWORD outLength,
                       DWORD* returned) {
  *returned = 0;
  if (code != IOCTL_USB_GET_ROOT_HUB_NAME) return ERROR_INVALID_FUNCTION;
  if (!out || outLength < sizeof(USB_ROOT_HUB_NAME)) return ERROR_INSUFFICIENT_BUFFER;
  return PutNameRecord(rootHubName, 0, false, out, outLength, returned);
}

}  // namespace drivers
