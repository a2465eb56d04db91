/*
 * Turns one URB container into a readable multi-line text and hands it to the USB log as a single
 * entry. UrbContainerLog checks the level, copies the container header and works out how many URB
 * bytes may be read; Fields then picks a layout from the trace kind in the drivers' function
 * table. Every piece goes through one Text, which stops for good at the first piece that does not
 * fit. The offsets are fixed positions in the URB, so each reader compares the usable length
 * before it loads anything. Buffer addresses found in the URB are printed as numbers and never
 * followed.
 */
#include "usb/urb_container_log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "drivers/urb_functions.h"
#include "pal/byte_order.h"
#include "pal/format.h"
#include "usb/usb_defs.h"
#include "usb/usb_support.h"

namespace {

constexpr size_t kTextChars = 4096;
constexpr char P[] = "\r\nUrbContainerLog:          ";
constexpr char I[] = "    ";
// 19 characters of prefix plus 188 signs make 207, and it is written twice, so the two rules take
// 414 of the text's 4096 characters.
const std::string kSeparator = std::string("\r\nUrbContainerLog: ") + std::string(188, '=');

const char* IoCodeName(uint32_t code) {
  if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) return "IOCTL_INTERNAL_USB_SUBMIT_URB";
  if (code == IOCTL_INTERNAL_USB_RESET_PORT) return "IOCTL_INTERNAL_USB_RESET_PORT";
  return "?";
}

// The names the trace gives a URB function, from the drivers' table ("?" where it gives none).
const char* StructName(const drivers::UrbFunctionRow* row) {
  return row && row->traceStructure ? row->traceStructure : "?";
}
const char* FunctionName(const drivers::UrbFunctionRow* row) {
  return row && row->traceName ? row->traceName : "?";
}

// Values 0 to 3 index the table; anything larger, which can come straight from the URB, gives "?"
// and never reads past it.
const char* TypeName(uint32_t t) {
  static const char* const kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return t < 4 ? kNames[t] : "?";
}

// Bit 7 of an endpoint address is the direction: 0x81 is IN, 0x01 is OUT.
const char* DirName(uint32_t address) { return (address & 0x80) ? "IN" : "OUT"; }

// A pipe handle read as the client's pipe key; a real driver handle names nothing.
void PipeTexts(uint64_t handle, const char** type, const char** dir) {
  // A key fits in 16 bits, with the type in the high byte and the endpoint address in the low one:
  // 0x0281 gives Bulk and IN. With any higher bit set, both texts become "?".
  if (handle >> 16) {
    *type = *dir = "?";
    return;
  }
  *type = TypeName(uint32_t(handle >> 8) & 0xFF);
  *dir = DirName(uint32_t(handle));
}

// The names hold only for standard requests, so a non-zero type in bits 5 and 6 gives "Unknown":
// 0x80 with request 6 is GET_DESCRIPTOR, while 0x21 with request 6 is a class request and stays
// unnamed.
const char* RequestName(uint8_t bmRequestType, uint8_t bRequest) {
  static const char* const kNames[] = {
      "GET_STATUS", "CLEAR_FEATURE", "Reserved for future use", "SET_FEATURE",
      "Reserved for future use", "SET_ADDRESS", "GET_DESCRIPTOR", "SET_DESCRIPTOR",
      "GET_CONFIGURATION", "SET_CONFIGURATION", "GET_INTERFACE", "SET_INTERFACE",
      "SYNCH_FRAME", "SET_ENCRYPTION", "GET_ENCRYPTION", "SET_HANDSHAKE",
      "GET_HANDSHAKE", "SET_CONNECTION", "SET_SECURITY_DATA", "GET_SECURITY_DATA",
      "SET_WUSB_DATA", "LOOPBACK_DATA_WRITE", "LOOPBACK_DATA_READ", "SET_INTERFACE_DS"};
  if ((bmRequestType >> 5) & 3) return "Unknown";
  return bRequest < 24 ? kNames[bRequest] : "Unknown";
}

// Loads a value that may lie at any alignment. It checks no bounds; the caller must have made sure
// that offset + sizeof(T) lies inside the buffer.
template <class T>
T Read(const uint8_t* p, size_t offset) {
  return pal::LoadUnaligned<T>(p + offset);
}

// Appends formatted pieces to one text; the first piece that does not fit ends the text.
class Text {
 public:
  template <class... A>
  bool Add(const char* format, const A&... args) {
    if (full_) return false;
    pal::FormatResult r = pal::Format(buf_ + len_, kTextChars - len_, format, args...);
    if (r.truncated) {
      // Cuts back to the end of the last whole piece, so no half-written field shows. full_ then
      // stays set, or a later, shorter piece could slip in after the gap and look as if nothing
      // were missing.
      buf_[len_] = 0;
      full_ = true;
      return false;
    }
    len_ += r.length;
    return true;
  }
  const char* c_str() const { return buf_; }
  bool full() const { return full_; }

 private:
  char buf_[kTextChars] = {};
  size_t len_ = 0;
  bool full_ = false;
};

// Walks the interface entries that follow the fixed 40-byte part, each as long as its own Length
// field says. Stops as soon as an Add fails, since nothing further would be kept.
void SelectConfiguration(Text& t, const uint8_t* urb, size_t urbLen) {
  if (urbLen < 40) return;
  uint64_t descriptor = Read<uint64_t>(urb, 24);
  if (!t.Add("%s%sFields:%s%s%sConfigurationDescriptor = %#llx, ConfigurationHandle = %#llx;",
             P, I, P, I, I, descriptor, Read<uint64_t>(urb, 32)))
    return;
  // Without a configuration descriptor no interface entries are looked for.
  if (!descriptor) return;
  if (!t.Add("%s%s_USBD_INTERFACE_INFORMATION:", P, I)) return;
  size_t pos = 40;
  for (int n = 0; pos + USBD_INTERFACE_INFORMATION_HEADER <= urbLen; ++n) {
    const uint8_t* e = urb + pos;
    uint16_t len = Read<uint16_t>(e, 0);
    uint32_t pipes = Read<uint32_t>(e, 16);
    // An entry must hold its own header and lie inside the URB; its pipes must fit it.
    if (len < USBD_INTERFACE_INFORMATION_HEADER || len > urbLen - pos) break;
    if (!t.Add("%s%sInterface[%i]:%s%s%sFields:%s%s%s%sLength = %#hx, InterfaceNumber = %#hx, "
               "AlternateSetting = %#hx, Class = %#hx, SubClass = %#hx, Protocol = %#hx, "
               "InterfaceHandle = %#llx, NumberOfPipes = %lu;",
               P, I, n, P, I, I, P, I, I, I, len, e[2], e[3], e[4], e[5], e[6],
               Read<uint64_t>(e, 8), pipes))
      return;
    // The pipe count comes from the data, so the loop is also capped by what the entry's length
    // can hold: an entry claiming 5 pipes with room for 2 lists 2, while the heading still shows
    // 5.
    uint64_t room = (len - USBD_INTERFACE_INFORMATION_HEADER) / sizeof(USBD_PIPE_INFORMATION);
    if (pipes) {
      if (!t.Add("%s%s%s_USBD_PIPE_INFORMATION[%lu]:", P, I, I, pipes)) return;
      for (uint32_t j = 0; j < pipes && j < room; ++j) {
        const uint8_t* pi = e + USBD_INTERFACE_INFORMATION_HEADER + j * sizeof(USBD_PIPE_INFORMATION);
        uint64_t handle = Read<uint64_t>(pi, 8);
        uint32_t pipeType = Read<uint32_t>(pi, 4);
        const char *kt, *kd;
        PipeTexts(handle, &kt, &kd);
        if (!t.Add("%s%s%sPipes[%lu]:%s%s%s%sMaximumPacketSize = %#hx, EndpointAddress = %#hx(%s), "
                   "Interval = %#hx, PipeType = %#hx(%s), PipeHandle = %#llx(%s,%s), "
                   "MaximumTransferSize = %#lx, PipeFlags = %#lx;",
                   P, I, I, j, P, I, I, I, Read<uint16_t>(pi, 0), pi[2], DirName(pi[2]), pi[3],
                   pipeType, TypeName(pipeType), handle, kt, kd, Read<uint32_t>(pi, 16),
                   Read<uint32_t>(pi, 20)))
          return;
      }
    }
    // The length check above guarantees at least a header's worth of progress, so a zero Length
    // cannot loop forever, and pos never passes urbLen, which keeps urbLen - pos from wrapping.
    pos += len;
  }
}

// Needs 8 readable bytes. The masks keep each index inside its table: for 0xA1 the direction is 1
// (Device-to-host), the type 1 (Class) and the recipient 1 (Interface).
void SetupPacket(Text& t, const uint8_t* setup) {
  static const char* const kDir[] = {"Host-to-device", "Device-to-host"};
  static const char* const kType[] = {"Standard", "Class", "Vendor", "Reserved"};
  static const char* const kRecipient[] = {"Device", "Interface", "Endpoint", "Other"};
  uint8_t rt = setup[0];
  uint8_t dir = rt >> 7, type = (rt >> 5) & 3, recipient = rt & 3;
  t.Add("%s%sSetupPacket (%#llx):%s%s%snbmRequestType (%#x): Dir(%#x): %s, Type(%#x): %s, "
        "Recipient(%#x): %s%s%s%sbRequest (%#x): %s, wValue: %#hx, wIndex: %#hx, wLength: %#hx",
        P, I, Read<uint64_t>(setup, 0), P, I, I, rt, dir, kDir[dir], type, kType[type],
        recipient, kRecipient[recipient], P, I, I, setup[1], RequestName(rt, setup[1]),
        Read<uint16_t>(setup, 2), Read<uint16_t>(setup, 4), Read<uint16_t>(setup, 6));
}

// Adds the part that depends on the function. An unknown function, or a URB too short for its
// layout, adds nothing, and the trace keeps just the URB header.
void Fields(Text& t, const drivers::UrbFunctionRow* row, const uint8_t* urb, size_t urbLen) {
  using drivers::UrbTrace;
  const char *kt, *kd;
  switch (row ? row->trace : UrbTrace::kNone) {
    case UrbTrace::kSelectConfiguration:
      SelectConfiguration(t, urb, urbLen);
      break;
    case UrbTrace::kControlTransfer: {
      if (urbLen < sizeof(_URB_CONTROL_TRANSFER)) return;
      uint64_t handle = Read<uint64_t>(urb, 24);
      PipeTexts(handle, &kt, &kd);
      if (!t.Add("%s%sFields:%s%s%sPipeHandle = %#llx(%s,%s), TransferFlags = %#lx, "
                 "TransferBufferLength = %#lx, TransferBuffer = %#llx, TransferBufferMDL = %#llx, "
                 "SetupPacket = %#llx.",
                 P, I, P, I, I, handle, kt, kd, Read<uint32_t>(urb, 32), Read<uint32_t>(urb, 36),
                 Read<uint64_t>(urb, 40), Read<uint64_t>(urb, 48), Read<uint64_t>(urb, 128)))
        return;
      // The setup packet is the 8 bytes at offset 128, covered by the size check at the top of
      // this case.
      SetupPacket(t, urb + 128);
      break;
    }
    case UrbTrace::kTransfer: {
      if (urbLen < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return;
      uint64_t handle = Read<uint64_t>(urb, 24);
      PipeTexts(handle, &kt, &kd);
      t.Add("%s%sFields:%s%s%sPipeHandle = %#llx(%s,%s), TransferFlags = %#lx, "
            "TransferBufferLength = %#lx, TransferBuffer = %#llx, TransferBufferMDL = %#llx.",
            P, I, P, I, I, handle, kt, kd, Read<uint32_t>(urb, 32), Read<uint32_t>(urb, 36),
            Read<uint64_t>(urb, 40), Read<uint64_t>(urb, 48));
      break;
    }
    case UrbTrace::kDescriptorRequest:
      if (urbLen < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) return;
      t.Add("%s%sFields:%s%s%sTransferBufferLength = %#lx, TransferBuffer = %#llx, "
            "TransferBufferMDL = %#llx, Index = %#hx, DescriptorType = %#hx, LanguageId = %#hx.",
            P, I, P, I, I, Read<uint32_t>(urb, 36), Read<uint64_t>(urb, 40),
            Read<uint64_t>(urb, 48), urb[130], urb[131], Read<uint16_t>(urb, 132));
      break;
    case UrbTrace::kPipeHandle:
      // 32 is the end of the 8-byte handle at offset 24.
      if (urbLen < 32) return;
      t.Add("PipeHandle = %#llx", Read<uint64_t>(urb, 24));
      break;
    case UrbTrace::kOsFeatureDescriptor:
      if (urbLen < sizeof(_URB_OS_FEATURE_DESCRIPTOR_REQUEST)) return;
      // Only the low five bits of byte 128 are shown as the recipient.
      t.Add("%s%sFields:%s%s%sTransferBufferLength = %#lx, TransferBuffer = %#llx, "
            "TransferBufferMDL = %#llx, Recipient = %#hx, InterfaceNumber = %#hx, "
            "MS_PageIndex = %#hx, MS_FeatureDescriptorIndex = %#hx.",
            P, I, P, I, I, Read<uint32_t>(urb, 36), Read<uint64_t>(urb, 40),
            Read<uint64_t>(urb, 48), uint16_t(urb[128] & 0x1F), urb[130], urb[131],
            Read<uint16_t>(urb, 132));
      break;
    case UrbTrace::kNone:
      break;
  }
}

}  // namespace

void UrbContainerLog(const char* tag, int32_t handle, const void* container, size_t length,
                     BOOL answer, BOOL debug) {
  DWORD level = debug ? 3 : 10;
  if (!usbsupport::LogEnabled(level)) return;
  // Reached only when the trace level is on, so a null container goes unreported otherwise.
  if (!container) {
    usbsupport::Log(kLogError, u"Class CCompleteIrpStorage method UrbContainerLog(): NULL pointer.");
    return;
  }
  if (length < sizeof(urb_container_header_t)) return;
  const uint8_t* c = static_cast<const uint8_t*>(container);
  urb_container_header_t h;
  // Copied out because the caller's buffer need not be aligned for the header struct.
  std::memcpy(&h, c, sizeof h);

  // On the heap, so the 4096-character buffer does not weigh on the calling thread's stack.
  auto text = std::make_unique<Text>();
  Text& t = *text;
  // The answer flag wins: the cancel bit is looked at only for containers going to the device.
  const char* direction = answer ? "Answer from device"
                          : (h.flags & ZQ_CONTAINER_FLAG_CANCEL) ? "CANCEL to device"
                                                               : "Request to device";
  t.Add("%s", kSeparator);
  t.Add("\r\nUrbContainerLog: %s:   %s(%#lx):", tag ? tag : "", direction, handle);
  t.Add("%sURB_CONTAINER:%s%sirp_id = %u, iocode = %#lx(%s), flags = %#lx, status = %#lx, "
        "unit = %#lx, datasize = %#lx;",
        P, P, I, h.irp_id, h.iocode, IoCodeName(h.iocode), h.flags, h.status, h.unit,
        h.datasize);
  if (h.datasize != 0 && !t.full()) {
    // Only the bytes that are really there: the URB ends at its Length, the container at
    // datasize, and the caller's buffer at length.
    uint64_t avail = std::min<uint64_t>(h.datasize, length - sizeof h);
    // Needed before Length and Function may be read. The subtraction above cannot wrap, as shorter
    // containers have already returned.
    if (avail >= sizeof(_URB_HEADER)) {
      const uint8_t* urb = c + sizeof h;
      uint16_t urbLength = Read<uint16_t>(urb, 0);
      uint16_t function = Read<uint16_t>(urb, 2);
      // The smallest of the three limits counts. With 100 bytes present after the container
      // header, datasize 200 and a URB Length of 136, urbLen is 100. A Length of 0 still prints
      // the URB header, but Fields then finds nothing it may read.
      size_t urbLen = size_t(std::min<uint64_t>(urbLength, avail));
      const drivers::UrbFunctionRow* row = drivers::FindUrbFunction(function);
      t.Add("%s%s:", P, StructName(row));
      t.Add("%s%s_URB_HEADER:%s%s%sLength = %#hx, Function = %#hx(%s), Status = %#lx;", P, I, P,
            I, I, urbLength, function, FunctionName(row), Read<uint32_t>(urb, 4));
      if (!t.full()) Fields(t, row, urb, urbLen);
    }
  }
  // Refused once the text is full, so a trace without its closing rule was cut short.
  t.Add("%s", kSeparator);
  // The text is passed as an argument and not as the format, so a percent sign in the tag is
  // printed as it is.
  usbsupport::Log(level, u"%hs", t.c_str());
}
