// Golden texts of the URB container log and its level gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pal/text.h"
#include "usb/tests/usb_test_support.h"
#include "usb/urb_container_log.h"
#include "usb/usb_defs.h"

using usbtest::LogCapture;

namespace {

const std::string P = "\r\nUrbContainerLog:          ";
const std::string I = "    ";
const std::string SEP = "\r\nUrbContainerLog: " + std::string(188, '=');

std::vector<uint8_t> Make(const urb_container_header_t& h, const void* urb, size_t n) {
  std::vector<uint8_t> c(sizeof h + n);
  std::memcpy(c.data(), &h, sizeof h);
  if (n) std::memcpy(c.data() + sizeof h, urb, n);
  return c;
}

std::string LogOf(const std::vector<uint8_t>& c, int32_t handle, BOOL answer) {
  LogCapture log(10);
  UrbContainerLog("CZqUsbApi(phys)", handle, c.data(), c.size(), answer, FALSE);
  auto lines = log.lines();
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
  EXPECT_EQ(lines[0].level, 10u);
  return PalUtf16ToUtf8(lines[0].text);
}

_URB_BULK_OR_INTERRUPT_TRANSFER Bulk(uint64_t pipe) {
  _URB_BULK_OR_INTERRUPT_TRANSFER b{};
  b.Hdr.Length = sizeof b;
  b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  b.PipeHandle = pipe;
  b.TransferFlags = 3;
  b.TransferBufferLength = 16;
  b.TransferBuffer = 0xDEADDEAD;
  return b;
}

}  // namespace

TEST(UrbContainerLog, CancelPrintsOnlyTheContainerLine) {
  urb_container_header_t h{0, 1, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 5, 0};
  EXPECT_EQ(LogOf(Make(h, nullptr, 0), 7, FALSE),
            SEP + "\r\nUrbContainerLog: CZqUsbApi(phys):   CANCEL to device(0x7):" + P +
                "URB_CONTAINER:" + P + I +
                "irp_id = 5, iocode = 0x220003(IOCTL_INTERNAL_USB_SUBMIT_URB), flags = 0x1, "
                "status = 0, unit = 0, datasize = 0;" +
                SEP);
}

TEST(UrbContainerLog, ResetPortPrintsNoUrb) {
  urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_RESET_PORT, 9, 0};
  EXPECT_EQ(LogOf(Make(h, nullptr, 0), -1, FALSE),
            SEP + "\r\nUrbContainerLog: CZqUsbApi(phys):   Request to device(0xffffffff):" + P +
                "URB_CONTAINER:" + P + I +
                "irp_id = 9, iocode = 0x220007(IOCTL_INTERNAL_USB_RESET_PORT), flags = 0x6, "
                "status = 0, unit = 0, datasize = 0;" +
                SEP);
}

TEST(UrbContainerLog, PipeKeyNamesTypeAndDirectionARealHandleDoesNot) {
  const struct {
    uint64_t pipe;
    std::string shown;
  } cases[] = {
      {0x282, "0x282(Bulk,IN)"},
      {0x302, "0x302(Interrupt,OUT)"},
      {0x0502, "0x502(?,OUT)"},
      {0xFFFF800012345678ull, "0xffff800012345678(?,?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto b = Bulk(c.pipe);
    urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 33, sizeof b};
    EXPECT_EQ(LogOf(Make(h, &b, sizeof b), 12, TRUE),
              SEP + "\r\nUrbContainerLog: CZqUsbApi(phys):   Answer from device(0xc):" + P +
                  "URB_CONTAINER:" + P + I +
                  "irp_id = 33, iocode = 0x220003(IOCTL_INTERNAL_USB_SUBMIT_URB), flags = 0x6, "
                  "status = 0, unit = 0, datasize = 0x80;" +
                  P + "_URB_BULK_OR_INTERRUPT_TRANSFER:" + P + I + "_URB_HEADER:" + P + I + I +
                  "Length = 0x80, Function = 0x9(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), "
                  "Status = 0;" +
                  P + I + "Fields:" + P + I + I + "PipeHandle = " + c.shown +
                  ", TransferFlags = 0x3, TransferBufferLength = 0x10, TransferBuffer = "
                  "0xdeaddead, TransferBufferMDL = 0." +
                  SEP);
  }
}

TEST(UrbContainerLog, SetupPacketNamesStandardRequestsOnly) {
  _URB_CONTROL_TRANSFER t{};
  t.Hdr.Length = sizeof t;
  t.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
  t.PipeHandle = 0x80;
  t.TransferFlags = 1;
  t.TransferBufferLength = 0x12;
  const uint8_t getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  std::memcpy(t.SetupPacket, getDescriptor, 8);
  urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 1, sizeof t};
  std::string text = LogOf(Make(h, &t, sizeof t), 3, FALSE);
  EXPECT_NE(text.find(P + I + "Fields:" + P + I + I +
                      "PipeHandle = 0x80(Control,IN), TransferFlags = 0x1, TransferBufferLength = "
                      "0x12, TransferBuffer = 0, TransferBufferMDL = 0, SetupPacket = "
                      "0x12000001000680." +
                      P + I + "SetupPacket (0x12000001000680):" + P + I + I +
                      "nbmRequestType (0x80): Dir(0x1): Device-to-host, Type(0): Standard, "
                      "Recipient(0): Device" +
                      P + I + I + "bRequest (0x6): GET_DESCRIPTOR, wValue: 0x100, wIndex: 0, "
                      "wLength: 0x12" + SEP),
            std::string::npos)
      << text;

  const uint8_t vendor[8] = {0x41, 0x06, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00};
  std::memcpy(t.SetupPacket, vendor, 8);
  text = LogOf(Make(h, &t, sizeof t), 3, FALSE);
  EXPECT_NE(text.find("nbmRequestType (0x41): Dir(0): Host-to-device, Type(0x2): Vendor, "
                      "Recipient(0x1): Interface" + P + I + I + "bRequest (0x6): Unknown, wValue: "
                      "0x1234, wIndex: 0x2, wLength: 0"),
            std::string::npos)
      << text;
}

TEST(UrbContainerLog, ManyInterfacesAreCutAt4096Characters) {
  // A select configuration with 30 interfaces of 4 pipes each.
  std::vector<uint8_t> urb(40);
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> e(24 + 4 * 24);
    USBD_INTERFACE_INFORMATION ii{};
    ii.Length = uint16_t(e.size());
    ii.InterfaceNumber = uint8_t(i);
    ii.NumberOfPipes = 4;
    std::memcpy(e.data(), &ii, 24);
    for (int j = 0; j < 4; ++j) {
      USBD_PIPE_INFORMATION p{};
      p.EndpointAddress = uint8_t(0x81 + j);
      p.PipeType = 2;
      p.PipeHandle = 0x281 + j;
      std::memcpy(e.data() + 24 + 24 * j, &p, 24);
    }
    urb.insert(urb.end(), e.begin(), e.end());
  }
  _URB_HEADER hdr{};
  hdr.Length = uint16_t(urb.size());
  hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  std::memcpy(urb.data(), &hdr, sizeof hdr);
  uint64_t desc = 0xDEADBEAF, handle = 0xDEADDEAD;
  std::memcpy(urb.data() + 24, &desc, 8);
  std::memcpy(urb.data() + 32, &handle, 8);
  urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 2, uint32_t(urb.size())};
  std::string text = LogOf(Make(h, urb.data(), urb.size()), 1, FALSE);
  EXPECT_LE(text.size(), 4095u);
  EXPECT_GT(text.size(), 3000u);
  // What fits is written whole, piece by piece; the rest (and the closing line) is dropped.
  EXPECT_EQ(text.back(), ';');
  EXPECT_EQ(text.rfind(SEP), 0u);
  EXPECT_NE(text.find(P + I + "_USBD_INTERFACE_INFORMATION:" + P + I + "Interface[0]:"),
            std::string::npos);
  EXPECT_NE(text.find("Pipes[0]:" + P + I + I + I +
                      "MaximumPacketSize = 0, EndpointAddress = 0x81(IN), Interval = 0, PipeType = "
                      "0x2(Bulk), PipeHandle = 0x281(Bulk,IN), MaximumTransferSize = 0, "
                      "PipeFlags = 0;"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Interface[29]"), std::string::npos) << text;
}

TEST(UrbContainerLog, MalformedUrbsPrintNoFieldsAndReadNothingOutside) {
  // An interface entry whose Length runs past the URB ends the walk.
  std::vector<uint8_t> urb(40 + 24);
  _URB_HEADER hdr{};
  hdr.Length = uint16_t(urb.size());
  std::memcpy(urb.data(), &hdr, sizeof hdr);
  uint64_t desc = 1;
  std::memcpy(urb.data() + 24, &desc, 8);
  USBD_INTERFACE_INFORMATION ii{};
  ii.Length = 24 + 24 * 50;
  ii.NumberOfPipes = 50;
  std::memcpy(urb.data() + 40, &ii, 24);
  urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 2, uint32_t(urb.size())};
  std::string text = LogOf(Make(h, urb.data(), urb.size()), 1, FALSE);
  EXPECT_EQ(text.find("Interface[0]"), std::string::npos);
  EXPECT_NE(text.find("_USBD_INTERFACE_INFORMATION:"), std::string::npos);

  // A control transfer whose container is shorter than the URB: header only.
  _URB_CONTROL_TRANSFER t{};
  t.Hdr.Length = sizeof t;
  t.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
  urb_container_header_t h2{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 2, 100};
  text = LogOf(Make(h2, &t, 100), 1, FALSE);
  EXPECT_NE(text.find("_URB_HEADER:"), std::string::npos);
  EXPECT_EQ(text.find("Fields:"), std::string::npos);

  // A datasize beyond the bytes given: only what is there is read.
  urb_container_header_t h3{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 2, 0x7FFFFFFF};
  auto c = Make(h3, &t, 20);
  text = LogOf(c, 1, FALSE);
  EXPECT_EQ(text.find("_URB_HEADER:"), std::string::npos);
  EXPECT_NE(text.find("datasize = 0x7fffffff;"), std::string::npos);
}

TEST(UrbContainerLog, NothingIsFormattedWhenLevel10IsOff) {
  LogCapture log(3);
  urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 2, 0x7FFFFFFF};
  // A header that promises far more than is there: formatting would read past it.
  UrbContainerLog("CZqUsbApi(phys)", 1, &h, 0x7FFFFFFF, FALSE, FALSE);
  UrbContainerLog("CZqUsbApi(phys)", 1, nullptr, 0, FALSE, FALSE);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(log.checks(), 2);

  // The debug flag writes at level 3, and a null container is reported when the level is on.
  urb_container_header_t ok{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 2, 0};
  UrbContainerLog("T", 1, &ok, sizeof ok, FALSE, TRUE);
  UrbContainerLog("T", 1, nullptr, 0, FALSE, TRUE);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3u);
  EXPECT_EQ(lines[1].level, 0u);
  EXPECT_EQ(lines[1].text, u"Class CCompleteIrpStorage method UrbContainerLog(): NULL pointer.");
}
