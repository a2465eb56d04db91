// The device-setup answers built from a USB device's descriptors, the same for every world:
// instance ids, hardware and compatible ids, location texts, device interface paths, the
// node's presence, and the loader's mark on a node's hardware key. Each world knows where its
// devices are and what drives them; how a node says so is written here once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "drivers/usbioctl.h"
#include "pal/setupapi.h"
#include "pal/types.h"

namespace drivers {

// Name of the sharing driver's service on a shared node, and what such a node calls itself.
inline constexpr const char16_t* kSharingService = u"zqusbshr";
inline constexpr const char16_t* kSharedDeviceDescription = u"Kelvard Shared USB Device";

// Upper-case hex digits, `width` at the least.
std::string Hex(DWORD v, int width);
// FNV-1a of the text's code units, in the 28 bits an instance id's place part shows.
DWORD Fnv(std::string_view s);
DWORD Fnv(std::u16string_view s);

// Win32-style interface path for a node: "\\.\" + id with '\' as '#' + "#{guid}" (lower case).
std::u16string InterfacePath(const std::u16string& instanceId, const GUID& cls);

// "USB\VID_xxxx&PID_xxxx".
std::string UsbVidPid(const USB_DEVICE_DESCRIPTOR& dd);
// A device's instance id: "USB\VID_xxxx&PID_xxxx\" + the serial number (UTF-8) when it has
// one the caller can use, else the place, "5&<placeHash>&0&<port>", as Windows forms it.
std::u16string UsbDeviceInstanceId(const USB_DEVICE_DESCRIPTOR& dd, const std::string& serial,
                                   DWORD placeHash, int port);
// The instance id of interface `iface` of a composite device whose own id is `deviceId`.
std::u16string UsbInterfaceInstanceId(const USB_DEVICE_DESCRIPTOR& dd, int iface,
                                      const std::u16string& deviceId);
// "Port_#0003.Hub_#0002".
std::u16string UsbLocationInfo(int port, int hubOrdinal);

// Class, subclass and protocol of an interface.
struct UsbClassTriple {
  BYTE cls = 0, subClass = 0, protocol = 0;
};
// A device node's hardware and compatible ids. A composite device shows its device class and
// USB\COMPOSITE; another one the class of its first interface (`first`, may be null) where its
// device class is 0.
void FillUsbDeviceIds(const USB_DEVICE_DESCRIPTOR& dd, bool composite, const UsbClassTriple* first,
                      pal::DeviceNodeProperties* p);
// An interface node's hardware and compatible ids.
void FillUsbInterfaceIds(const USB_DEVICE_DESCRIPTOR& dd, int iface, const UsbClassTriple& c,
                         pal::DeviceNodeProperties* p);
// The one device interface of a device or interface node: the sharing driver's while the
// node is bound to it, else the USB device interface.
std::pair<GUID, std::u16string> UsbNodeInterface(const std::u16string& instanceId, bool bound);

// A node's presence and its physical device object's name.
void MarkNodePresent(pal::DEVINST devInst, bool hostController, pal::DeviceNodeProperties* p);
void MarkNodeAbsent(pal::DeviceNodeProperties* p);

// The loader's mark ("ZqSubst" = 1) on the node's hardware key, where the plug manager reads
// it; set or removed. Writes the registry: call with no lock of the world held.
void WriteSubstitutedMark(const std::u16string& instanceId, bool set);

}  // namespace drivers
