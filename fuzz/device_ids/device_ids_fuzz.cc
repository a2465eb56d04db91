// The texts a device node gives the plug manager, from the input, through the parsing its scan
// applies to each node: the instance id's interface form and number, vendor, product and
// serial from the instance id, vendor, product and revision from the first hardware id, the
// class triple from the compatible ids, the bounds of the multi-string lists, the port of the
// location text, and the hub chipsets whose addresses are not ports. A few nodes as a scan
// meets them (a device, interfaces with and without "MI_", hubs) take the input's texts in
// place of their own. Input: one byte whose bits pick the fields replaced (bit 0 instance id,
// 1 hardware ids, 2 compatible ids, 3 location), then UTF-16LE texts separated by U+FFFF; node
// n takes text n % count, as in device_ids_e2e, which runs the same input through whole scans.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usb/usb_instance.h"
#include "usb/usb_support.h"

namespace {

struct NodeTexts {
  bool hub;  // read as a parent too: are its addresses ports?
  std::u16string instanceId;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string locationInfo;
};

// The nodes' own texts, as the setup interface gives them.
const std::vector<NodeTexts>& OwnTexts() {
  static const std::vector<NodeTexts> kNodes = {
      {false,
       u"USB\\VID_1209&PID_0001\\LB000001",
       {u"USB\\VID_1209&PID_0001&REV_0100", u"USB\\VID_1209&PID_0001"},
       {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF&SubClass_00", u"USB\\Class_FF"},
       u"Port_#0003.Hub_#0001"},
      {false,
       u"USB\\VID_1209&PID_0002&MI_01\\6&2A6B1F0C&0&0001",
       {u"USB\\VID_1209&PID_0002&REV_0100&MI_01", u"USB\\VID_1209&PID_0002&MI_01"},
       {u"USB\\Class_03&SubClass_01&Prot_01", u"USB\\Class_03&SubClass_01", u"USB\\Class_03"},
       u""},
      {false,
       u"USB\\VID_1209&PID_0002&IFA\\6&1&0&1",
       {u"USB\\VID_1209&PID_0002&REV_0100"},
       {u"USB\\DevClass_00&SubClass_00&Prot_00"},
       u"0000.0014.0000.002.000.000.000.000.000"},
      {true,
       u"USB\\VID_0451&PID_8142\\5&3A4B1C&0&2",
       {u"USB\\VID_0451&PID_8142&REV_0100", u"USB\\VID_0451&PID_8142"},
       {u"USB\\Class_09&SubClass_00&Prot_01", u"USB\\Class_09&SubClass_00", u"USB\\Class_09"},
       u"Port_#0002.Hub_#0001"},
      {true,
       u"USB\\VID_1022&PID_7914\\5&1&0&4",
       {u"USB\\VID_1022&PID_7914&REV_0020", u"USB\\VID_1022&PID_7914"},
       {u"USB\\Class_09&SubClass_00&Prot_00"},
       u"Port_#0004.Hub_#0002"},
  };
  return kNodes;
}

// What the scan reads of one node's texts; the results are touched so that none is dropped.
void ReadNode(const NodeTexts& node) {
  volatile uint32_t sink = 0;
  // Instance ids of 200 units or more are not read at all.
  if (node.instanceId.empty() || node.instanceId.size() >= 200) return;
  uint32_t number = 0;
  sink = sink + uint32_t(usbsupport::InterfaceFormOf(node.instanceId, &number)) + number;
  const std::vector<std::u16string> hardwareIds = usbsupport::FitMultiString(node.hardwareIds);
  const std::vector<std::u16string> compatibleIds = usbsupport::FitMultiString(node.compatibleIds);
  sink = sink + usbsupport::PortFromLocation(node.locationInfo);
  // As a parent, from its own list (not bounded as the node's are).
  if (node.hub && !node.hardwareIds.empty())
    sink = sink + usbsupport::HubAddressesAreNotPorts(node.hardwareIds[0]);
  UsbDevInstance instance;
  usbsupport::FillDeviceIds(node.instanceId, hardwareIds, compatibleIds, &instance);
  sink = sink + instance.devDescr.idVendor + instance.devDescr.idProduct +
         instance.devDescr.bcdDevice + instance.devDescr.bDeviceClass +
         uint32_t(instance.classes.size());
  for (WCHAR c : instance.szSerial) {
    if (!c) break;
    sink = sink + c;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t fields = data[0];
  std::vector<std::u16string> texts(1);
  for (size_t i = 1; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == u'\xFFFF') texts.emplace_back(); else texts.back().push_back(c);
  }
  auto text = [&](size_t k) -> const std::u16string& { return texts[k % texts.size()]; };
  const std::vector<NodeTexts>& own = OwnTexts();
  for (size_t n = 0; n < own.size(); ++n) {
    NodeTexts node = own[n];
    if (fields & 1) node.instanceId = text(n);
    if (fields & 2) node.hardwareIds = {text(n), text(n + 1)};
    if (fields & 4) node.compatibleIds = {text(n + 2), text(n + 3)};
    if (fields & 8) node.locationInfo = text(n + 4);
    ReadNode(node);
  }
  return 0;
}
