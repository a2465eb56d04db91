/*
 * Turns a USB device descriptor, plus where the device sits, into the strings and properties
 * Windows device setup reports for a node. UsbVidPid supplies the common stem; the instance id and
 * hardware id builders append serial, place, revision or interface number to it. A device's
 * instance id then feeds its interfaces' ids, the device interface path and the registry key of
 * the loader's mark. No state is kept here: results go back by value, into the caller's properties
 * record or into the registry.
 */
#include "drivers/usb_node.h"

#include <cstdio>

#include "pal/registry.h"
#include "pal/text.h"

namespace drivers {

std::string Hex(DWORD v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", width, v);
  return b;
}

// The mask drops the top four bits, so the result fits the seven hex digits the ids print.
DWORD Fnv(std::string_view s) {
  DWORD h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h & 0x0FFFFFFF;
}

// Hashes whole 16-bit units, so it agrees with the narrow overload for ASCII text but not for
// UTF-8 text beyond it.
DWORD Fnv(std::u16string_view s) {
  DWORD h = 2166136261u;
  for (char16_t c : s) h = (h ^ c) * 16777619u;
  return h & 0x0FFFFFFF;
}

std::u16string InterfacePath(const std::u16string& instanceId, const GUID& cls) {
  std::u16string p = u"\\\\.\\";
  for (char16_t c : instanceId) p.push_back(c == u'\\' ? u'#' : c);
  return p + u"#" + pal::GuidToLowerString(cls);
}

std::string UsbVidPid(const USB_DEVICE_DESCRIPTOR& dd) {
  return "USB\\VID_" + Hex(dd.idVendor, 4) + "&PID_" + Hex(dd.idProduct, 4);
}

std::u16string UsbDeviceInstanceId(const USB_DEVICE_DESCRIPTOR& dd, const std::string& serial,
                                   DWORD placeHash, int port) {
  // Without a serial, placeHash 0x1A2B and port 3 end the id in "5&0001A2B&0&3"; the port is
  // decimal.
  const std::string id = UsbVidPid(dd) + "\\";
  if (!serial.empty()) return PalUtf8ToUtf16(id + serial);
  return PalUtf8ToUtf16(id + "5&" + Hex(placeHash, 7) + "&0&" + std::to_string(port));
}

std::u16string UsbInterfaceInstanceId(const USB_DEVICE_DESCRIPTOR& dd, int iface,
                                      const std::u16string& deviceId) {
  // Hashing the parent's id keeps interfaces of two identical devices apart, provided the caller
  // passes the same spelling each time.
  return PalUtf8ToUtf16(UsbVidPid(dd) + "&MI_" + Hex(iface, 2) + "\\6&" + Hex(Fnv(deviceId), 7) +
                        "&0&" + Hex(iface, 4));
}

std::u16string UsbLocationInfo(int port, int hubOrdinal) {
  char loc[48];
  std::snprintf(loc, sizeof loc, "Port_#%04d.Hub_#%04d", port, hubOrdinal);
  return PalUtf8ToUtf16(loc);
}

namespace {

// "USB\<prefix>_cc&SubClass_ss&Prot_pp", then without the protocol, then the class alone.
std::vector<std::u16string> ClassIds(const char* prefix, BYTE c, BYTE s, BYTE p) {
  // Ordered from most to least specific, the order in which Windows ranks compatible ids.
  const std::string cls = std::string("USB\\") + prefix + "_" + Hex(c, 2);
  const std::string sub = cls + "&SubClass_" + Hex(s, 2);
  return {PalUtf8ToUtf16(sub + "&Prot_" + Hex(p, 2)), PalUtf8ToUtf16(sub), PalUtf8ToUtf16(cls)};
}

}  // namespace

void FillUsbDeviceIds(const USB_DEVICE_DESCRIPTOR& dd, bool composite, const UsbClassTriple* first,
                      pal::DeviceNodeProperties* p) {
  const std::string vp = UsbVidPid(dd);
  p->hardwareIds = {PalUtf8ToUtf16(vp + "&REV_" + Hex(dd.bcdDevice, 4)), PalUtf8ToUtf16(vp)};
  if (composite) {
    p->compatibleIds =
        ClassIds("DevClass", dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol);
    p->compatibleIds.push_back(u"USB\\COMPOSITE");
    return;
  }
  UsbClassTriple c{dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol};
  // Class 0 in a device descriptor defers to the interfaces: 0/0/0 with a first interface of 3/1/1
  // gives Class_03&SubClass_01&Prot_01. With no interface given it stays Class_00.
  if (c.cls == 0 && first) c = *first;
  p->compatibleIds = ClassIds("Class", c.cls, c.subClass, c.protocol);
}

void FillUsbInterfaceIds(const USB_DEVICE_DESCRIPTOR& dd, int iface, const UsbClassTriple& c,
                         pal::DeviceNodeProperties* p) {
  const std::string vp = UsbVidPid(dd);
  p->hardwareIds = {PalUtf8ToUtf16(vp + "&REV_" + Hex(dd.bcdDevice, 4) + "&MI_" + Hex(iface, 2)),
                    PalUtf8ToUtf16(vp + "&MI_" + Hex(iface, 2))};
  p->compatibleIds = ClassIds("Class", c.cls, c.subClass, c.protocol);
}

std::pair<GUID, std::u16string> UsbNodeInterface(const std::u16string& instanceId, bool bound) {
  const GUID& cls = bound ? pal::GUID_DEVINTERFACE_ZQUSB_SHARED : pal::GUID_DEVINTERFACE_USB_DEVICE;
  return {cls, InterfacePath(instanceId, cls)};
}

void MarkNodePresent(pal::DEVINST devInst, bool hostController, pal::DeviceNodeProperties* p) {
  p->present = true;
  p->pdoName = (hostController ? u"\\Device\\NTPNP_PCI" : u"\\Device\\USBPDO-") +
               PalUtf8ToUtf16(std::to_string(devInst));
}

void MarkNodeAbsent(pal::DeviceNodeProperties* p) {
  p->present = false;
  p->pdoName.clear();
}

void WriteSubstitutedMark(const std::u16string& instanceId, bool set) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId;
  HKEY h = nullptr;
  // Setting creates a missing key, while removal only opens an existing one, so clearing leaves no
  // empty key behind. Failures are not reported to the caller.
  if (set) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                        nullptr) == ERROR_SUCCESS) {
      DWORD one = 1;
      RegSetValueExW(h, u"ZqSubst", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
      RegCloseKey(h);
    }
  } else if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_WRITE, &h) == ERROR_SUCCESS) {
    RegDeleteValueW(h, u"ZqSubst");
    RegCloseKey(h);
  }
}

}  // namespace drivers
