// The device-setup answers both worlds build from a device's descriptors: instance ids,
// hardware and compatible ids, locations and interface paths, in the forms the plug manager
// reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/usb_node.h"

namespace {

// The length 18 and type 1 are what the USB standard fixes for a device descriptor. Subclass and
// protocol stay 0, which is why ids built from the device's own class end in SubClass_00&Prot_00.
USB_DEVICE_DESCRIPTOR Descriptor(WORD vid, WORD pid, WORD rev, BYTE cls) {
  USB_DEVICE_DESCRIPTOR dd{};
  dd.bLength = 18;
  dd.bDescriptorType = 1;
  dd.idVendor = vid;
  dd.idProduct = pid;
  dd.bcdDevice = rev;
  dd.bDeviceClass = cls;
  return dd;
}

TEST(UsbNode, InstanceIdsNameTheSerialOrThePlace) {
  const USB_DEVICE_DESCRIPTOR dd = Descriptor(0x1d6b, 0x0104, 0x0100, 0);
  EXPECT_EQ(drivers::UsbDeviceInstanceId(dd, "SN42", 0x1234567, 3),
            u"USB\\VID_1D6B&PID_0104\\SN42");
  // Without a serial number the last part is made from the place instead: the third argument in
  // hexadecimal, then the fourth, giving 1234567 and 3.
  EXPECT_EQ(drivers::UsbDeviceInstanceId(dd, "", 0x1234567, 3),
            u"USB\\VID_1D6B&PID_0104\\5&1234567&0&3");
  const std::u16string device = u"USB\\VID_1D6B&PID_0104\\SN42";
  // An interface's id contains seven hex digits hashed from its parent device's full instance id,
  // so interfaces of two devices with the same vendor and product ids can be told apart.
  const std::string hash = drivers::Hex(drivers::Fnv(device), 7);
  EXPECT_EQ(
      drivers::UsbInterfaceInstanceId(dd, 2, device),
      u"USB\\VID_1D6B&PID_0104&MI_02\\6&" + std::u16string(hash.begin(), hash.end()) + u"&0&0002");
  // Both text forms of one ASCII name hash alike, so either world may hash what it holds.
  EXPECT_EQ(drivers::Fnv(std::string("/sys/devices/usb1/1-2")),
            drivers::Fnv(std::u16string(u"/sys/devices/usb1/1-2")));
  // The port comes first and the hub second, both in decimal padded to four digits: 12 becomes
  // 0012, not 000C.
  EXPECT_EQ(drivers::UsbLocationInfo(3, 12), u"Port_#0003.Hub_#0012");
}

TEST(UsbNode, HardwareAndCompatibleIds) {
  const drivers::UsbClassTriple hid{3, 1, 2};
  struct Case {
    const char* what;
    BYTE deviceClass;
    bool composite;
    const drivers::UsbClassTriple* first;
    std::vector<std::u16string> compatible;
  };
  // Compatible ids run from the most specific to the least. Device class 0 defers to the first
  // interface, or to zeros if there is none; a nonzero class wins over the interface. A composite
  // device uses the DevClass_ form and adds USB\COMPOSITE at the end.
  const Case cases[] = {
      {"class from the first interface",
       0,
       false,
       &hid,
       {u"USB\\Class_03&SubClass_01&Prot_02", u"USB\\Class_03&SubClass_01", u"USB\\Class_03"}},
      {"no interface",
       0,
       false,
       nullptr,
       {u"USB\\Class_00&SubClass_00&Prot_00", u"USB\\Class_00&SubClass_00", u"USB\\Class_00"}},
      {"a device class of its own",
       0xFF,
       false,
       &hid,
       {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF&SubClass_00", u"USB\\Class_FF"}},
      {"composite",
       0xEF,
       true,
       &hid,
       {u"USB\\DevClass_EF&SubClass_00&Prot_00", u"USB\\DevClass_EF&SubClass_00",
        u"USB\\DevClass_EF", u"USB\\COMPOSITE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pal::DeviceNodeProperties p;
    drivers::FillUsbDeviceIds(Descriptor(0x0781, 0x5567, 0x0126, c.deviceClass), c.composite,
                              c.first, &p);
    EXPECT_EQ(p.hardwareIds, (std::vector<std::u16string>{u"USB\\VID_0781&PID_5567&REV_0126",
                                                          u"USB\\VID_0781&PID_5567"}));
    EXPECT_EQ(p.compatibleIds, c.compatible);
  }
  pal::DeviceNodeProperties p;
  // Interface ids add MI_ and the interface number to both hardware ids, and take the class from
  // the interface's triple, not from the device descriptor.
  drivers::FillUsbInterfaceIds(Descriptor(0x0781, 0x5567, 0x0126, 0), 1, hid, &p);
  EXPECT_EQ(p.hardwareIds, (std::vector<std::u16string>{u"USB\\VID_0781&PID_5567&REV_0126&MI_01",
                                                        u"USB\\VID_0781&PID_5567&MI_01"}));
  EXPECT_EQ(p.compatibleIds.front(), u"USB\\Class_03&SubClass_01&Prot_02");
}

TEST(UsbNode, ABoundNodeShowsTheSharingInterface) {
  const auto shared = drivers::UsbNodeInterface(u"USB\\VID_1&PID_2\\S", true);
  EXPECT_EQ(shared.first, pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
  // rfind from position 0 tests for a prefix: the backslashes of the instance id have become #
  // signs, and a GUID in braces begins after them.
  EXPECT_EQ(shared.second.rfind(u"\\\\.\\USB#VID_1&PID_2#S#{", 0), 0u);
  EXPECT_EQ(drivers::UsbNodeInterface(u"X", false).first, pal::GUID_DEVINTERFACE_USB_DEVICE);

  pal::DeviceNodeProperties p;
  drivers::MarkNodePresent(7, false, &p);
  EXPECT_TRUE(p.present);
  EXPECT_EQ(p.pdoName, u"\\Device\\USBPDO-7");
  // The same properties are marked again without being cleared, so the new name has to replace the
  // old one.
  drivers::MarkNodePresent(8, true, &p);
  EXPECT_EQ(p.pdoName, u"\\Device\\NTPNP_PCI8");
  drivers::MarkNodeAbsent(&p);
  EXPECT_FALSE(p.present);
  EXPECT_TRUE(p.pdoName.empty());
}

}  // namespace
