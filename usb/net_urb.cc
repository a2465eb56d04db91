// Conversions between client URB messages and driver URB containers. Every length that comes
// from the client (message length, transfer lengths, packet and interface counts) or from the
// driver (datasize, URB Length, counts inside a completed URB) is checked against what
// remains, in 64-bit arithmetic, before anything is read or written: a bad message fails that
// one request and nothing else.
#include "usb/net_urb.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "usb/usb_descriptors.h"
#include "usb/usb_optimizer.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using usbsupport::LogFrom;

namespace {

using F = NetUrbForm;
// NetUrbContainerSize also falls back to this for a function that a client may not request, so
// that ConvertNetworkToUrb still gets a container and can refuse the message with its own status
// and log line.
constexpr DWORD kAny = 176;  // the container of a function the table does not size

// The service's own functions, which a client sends in place of a URB function; the driver
// columns are empty, as none reaches the driver under its own number.
// clang-format off
constexpr NetUrbFunctionRow kServiceFunctions[] = {
  // function                                    name                              form                     req  urb  size   +len   setup  pipe
  {kNetUrbSelectConfiguration,                   u"select configuration",          F::kSelectConfiguration, true,  0,   12352, false, false, false, 0, 0, 0, drivers::UrbDirection::kNone, false, false, false, nullptr, nullptr, drivers::UrbTrace::kNone},
  {kNetUrbSelectInterface,                       u"select interface",              F::kSelectInterface,     true,  0,   6248,  false, false, false, 0, 0, 0, drivers::UrbDirection::kNone, false, false, false, nullptr, nullptr, drivers::UrbTrace::kNone},
  {kNetUrbPipeRequest,                           u"pipe request",                  F::kPipeRequest,         true,  40,  64,    false, false, true, 0, 0, 0, drivers::UrbDirection::kNone, false, false, false, nullptr, nullptr, drivers::UrbTrace::kNone},
  {kNetUrbResetPort,                             u"reset port",                    F::kResetPort,           true,  0,   24,    false, false, false, 0, 0, 0, drivers::UrbDirection::kNone, false, false, false, nullptr, nullptr, drivers::UrbTrace::kNone},
  {kNetUrbCancel,                                u"cancel",                        F::kCancel,              true,  0,   24,    false, false, false, 0, 0, 0, drivers::UrbDirection::kNone, false, false, false, nullptr, nullptr, drivers::UrbTrace::kNone},
};
// clang-format on

constexpr size_t kUrbOff = URB_CONTAINER_URB_OFFSET;
// Largest select payload a client may send: 255 pairs and 255 interfaces of 30 pipes.
constexpr uint64_t kMaxSelectPayload = 2 * 255 + 255 * 30 * kPipeEntryFull;
// Bytes of every URB form that are zeroed before a request is filled in.
constexpr size_t kUrbClear = sizeof(_URB_ISOCH_TRANSFER);
// Caps that keep one message's container in bounds (the device's out buffer grows to them).
constexpr uint64_t kMaxRequestContainer = 64ull << 20;
// NetUrbPrefixLength and BuildIsoch apply the same cap and must stay in step. At 8 bytes a packet
// the prefix is at most 8 * 1024 = 8192 bytes, and the URB built from it still fits its 16-bit
// Length.
constexpr DWORD kMaxPackets = 1024;

// The interface record of (number, alternate setting) in a configuration.
const UsbInterfaceRecord* FindInterface(const UsbConfigRecord& config, uint8_t number,
                                        uint8_t alternate) {
  // A linear search that returns the first match. The pointer refers into config, so it is good
  // for as long as the record lives unchanged.
  for (const UsbInterfaceGroup& group : config.groups) {
    for (const UsbInterfaceRecord& rec : group) {
      if (rec.desc.bInterfaceNumber == number && rec.desc.bAlternateSetting == alternate)
        return &rec;
    }
  }
  // Null is an ordinary answer here: both select builders then write an entry without pipes
  // instead of refusing the request.
  return nullptr;
}

// One USBD_PIPE_INFORMATION from an endpoint descriptor (at least 7 bytes).
void FillPipeInformation(const std::vector<uint8_t>& ep, BYTE* pipe) {
  // Writes one whole pipe entry from the raw descriptor bytes. It must run before ApplyPipeEntry,
  // because this memset would wipe the flags and sizes the client asked for.
  std::memset(pipe, 0, sizeof(USBD_PIPE_INFORMATION));
  const uint8_t address = ep[2];
  const uint8_t attributes = ep[3];
  // The packet size is little-endian in the descriptor: bytes 0x00, 0x02 give 512.
  NetSet<USHORT>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize),
                 static_cast<USHORT>(ep[4] | (ep[5] << 8)));
  pipe[offsetof(USBD_PIPE_INFORMATION, EndpointAddress)] = address;
  pipe[offsetof(USBD_PIPE_INFORMATION, Interval)] = ep[6];
  // The low two attribute bits are the transfer type; the higher bits are masked off, so
  // attributes 0x05 give type 1, isochronous.
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeType), attributes & 3u);
  // The largest value stands until a client pipe entry replaces it; a pipe for which the client
  // sent no entry keeps it.
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize), 0xFFFFFFFFu);
  NetSet<ULONGLONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeHandle),
                    MakePipeKey(address, attributes));
}

// The interface part of a USBD_INTERFACE_INFORMATION (24 bytes; pipes follow).
void FillInterfaceInformation(const UsbInterfaceRecord& rec, uint8_t number, uint8_t alternate,
                              BYTE* info, ULONGLONG interfaceHandle) {
  // The caller must have checked that the header and all pipe entries fit, since the memset covers
  // both. The pipe entries are left zeroed for FillPipeInformation to fill in.
  const size_t pipes = rec.endpoints.size();
  std::memset(info, 0, USBD_INTERFACE_INFORMATION_HEADER + sizeof(USBD_PIPE_INFORMATION) * pipes);
  // Length is what a reader uses to step to the next interface, so it must count the pipes: two
  // endpoints at 24 bytes each give 24 + 48 = 72.
  NetSet<USHORT>(info, offsetof(USBD_INTERFACE_INFORMATION, Length),
                 static_cast<USHORT>(USBD_INTERFACE_INFORMATION_HEADER +
                                     sizeof(USBD_PIPE_INFORMATION) * pipes));
  info[offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber)] = number;
  info[offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting)] = alternate;
  info[offsetof(USBD_INTERFACE_INFORMATION, Class)] = rec.desc.bInterfaceClass;
  info[offsetof(USBD_INTERFACE_INFORMATION, SubClass)] = rec.desc.bInterfaceSubClass;
  info[offsetof(USBD_INTERFACE_INFORMATION, Protocol)] = rec.desc.bInterfaceProtocol;
  NetSet<ULONGLONG>(info, offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle), interfaceHandle);
  NetSet<ULONG>(info, offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes),
                static_cast<ULONG>(pipes));
}

// An interface the configuration does not have: a zeroed entry of its own length, no pipes.
void FillAbsentInterface(BYTE* info) {
  // The number and alternate setting stay zero as well. A Length of the bare header lets a walk
  // over the entries step past this one.
  std::memset(info, 0, USBD_INTERFACE_INFORMATION_HEADER);
  NetSet<USHORT>(info, offsetof(USBD_INTERFACE_INFORMATION, Length),
                 static_cast<USHORT>(USBD_INTERFACE_INFORMATION_HEADER));
}

// Applies the next client pipe entry to a pipe; false when fewer bytes than one entry remain.
bool ApplyPipeEntry(std::span<const BYTE> payload, size_t* pos, DWORD entry, BYTE* pipe) {
  // On false neither the pipe nor *pos has changed, so the pipe keeps its descriptor values and a
  // later call sees the same remaining bytes. The sum is taken in 64 bits so it cannot wrap.
  if (uint64_t(*pos) + entry > payload.size()) return false;
  const BYTE* e = payload.data() + *pos;
  // An entry holds the flags at 0 and the maximum transfer size at 4. The full form adds a packet
  // size at 8, sent as 32 bits and cut to the 16 bits the pipe entry holds.
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeFlags), NetGet<ULONG>(e, 0));
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize), NetGet<ULONG>(e, 4));
  if (entry == kPipeEntryFull)
    NetSet<USHORT>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize),
                   static_cast<USHORT>(NetGet<ULONG>(e, 8)));
  *pos += entry;
  return true;
}

// The length counts the whole message from its first byte, these eight bytes included, which is
// why callers pass the final write position or the front plus the data.
void WriteMessageHeader(BYTE* msg, DWORD kind, DWORD length) {
  NetSet<DWORD>(msg, 0, kind);
  NetSet<DWORD>(msg, 4, length);
}

// Starts from a fresh request, so nothing a builder had collected before the failure, such as
// interface offsets, reaches the caller.
NetUrbRequest Refused(NetUrbConvert result, ULONG status) {
  NetUrbRequest r;
  r.result = result;
  r.refusal = status;
  return r;
}

// The transfer fields the control, bulk, descriptor and vendor forms share (offsets of the
// control transfer, which every one of them keeps in the same place).
void SetTransfer(BYTE* urb, const NetUrbHeader& h, bool flags, bool pipe, ULONGLONG handle) {
  // A field that is switched off is not written and stays zero, because ConvertNetworkToUrb has
  // cleared the URB before any builder runs.
  if (pipe) NetSet<ULONGLONG>(urb, offsetof(_URB_CONTROL_TRANSFER, PipeHandle), handle);
  if (flags) NetSet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferFlags), h.dwTransferFlags);
  NetSet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength),
                h.dwTransferBufferLength);
  // The data travels right behind the URB in the container, so the pointer field carries a fixed
  // placeholder and no address.
  NetSet<ULONGLONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBuffer),
                    URB_PLACEHOLDER_TRANSFER_BUFFER);
}

// Turns the 8-byte (length, status) pairs at the front of the payload into the URB's packet array.
// Request holds the start frame at 0 and the packet count at 4. The span c is the whole container
// and the URB starts at kUrbOff inside it.
NetUrbRequest BuildIsoch(const NetUrbHeader& h, std::span<const BYTE> prefix, DWORD payload,
                         std::span<BYTE> c, ULONGLONG pipe, const char16_t* source) {
  BYTE* urb = c.data() + kUrbOff;
  const DWORD n = NetGet<DWORD>(h.Request, 4);
  const uint64_t descriptors = 8ull * n;
  // The client's transfer length counts the pairs as well as the data, so it may not be smaller
  // than the pairs alone. NetUrbPrefixLength reports a zero prefix for the cases it finds
  // malformed, and the same conditions here turn those into a refusal.
  if (n > kMaxPackets || descriptors > payload || h.dwTransferBufferLength < descriptors ||
      prefix.size() != descriptors) {
    LogFrom(source, kLogError,
            u"ConvertNetworkToUrb: malformed isochronous request (packets %u, length %u, "
            u"message %u)",
            n, DWORD(h.dwTransferBufferLength), payload);
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  }
  // The URB's Length counts the structure (which holds one packet) plus a packet each.
  const uint64_t urbLength =
      sizeof(_URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * uint64_t(n);
  // The caller has only made sure of the fixed form; the packet array grows beyond it, so the room
  // has to be checked before the memset below.
  if (kUrbOff + urbLength > c.size())
    return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
  // The first kUrbClear bytes are already zero; this clears just the part the extra packets add.
  std::memset(urb + kUrbClear, 0, urbLength - kUrbClear);
  SetTransfer(urb, h, true, true, pipe);
  // Must come after SetTransfer, which stores the client's length with the pairs still in it. With
  // 3 packets and a client length of 244, the URB gets 244 - 24 = 220.
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength),
                h.dwTransferBufferLength - static_cast<DWORD>(descriptors));
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, StartFrame), NetGet<ULONG>(h.Request, 0));
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets), n);
  DWORD offset = 0, errors = 0;
  for (DWORD i = 0; i < n; ++i) {
    const BYTE* d = prefix.data() + 8 * i;
    BYTE* p = urb + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * i;
    const ULONG status = NetGet<ULONG>(d, 4);
    // Offsets are the running sum of the lengths before: packets of 100, 50 and 70 bytes get
    // offsets 0, 100 and 150. A packet's own length is therefore implied by the next offset, and
    // Length is written as 0.
    NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset), offset);
    NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length), 0);
    NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Status), status);
    offset += NetGet<ULONG>(d, 0);
    // A packet that arrives with a nonzero status is counted, so that ErrorCount agrees with the
    // statuses copied into the array.
    if (status != 0) ++errors;
  }
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, ErrorCount), errors);
  NetUrbRequest r;
  r.urbLength = static_cast<size_t>(urbLength);
  // The pairs have been consumed into the URB, so only the bytes after them remain to be placed
  // behind it.
  r.dataLength = payload - static_cast<DWORD>(descriptors);
  return r;
}

// Request holds the configuration value and the number k of interfaces named. The payload is k
// pairs of (interface number, alternate setting), then the pipe entries of those interfaces in the
// same order. The result is a URB with one variable-length entry per interface, with the raw
// configuration descriptor behind it.
NetUrbRequest BuildSelectConfiguration(const NetUrbHeader& h, std::span<const BYTE> prefix,
                                       DWORD payload, std::span<BYTE> c,
                                       const NetUrbRequestContext& context) {
  BYTE* urb = c.data() + kUrbOff;
  const uint8_t value = h.Request[0];
  const uint8_t k = h.Request[1];
  // Replaces the service's own number, which ConvertNetworkToUrb has just stored, with the
  // function the driver understands.
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), URB_FUNCTION_SELECT_CONFIGURATION);
  NetUrbRequest r;
  r.selectsConfiguration = true;
  if (value == 0) {
    // Unconfigure: null descriptor and handle; anything the message carries is drained.
    LogFrom(context.pszLogSource, kLogWarning, u"SELECT_CONFIGURATION: indConfiguration == 0");
    // configurationValue is left unset on this path, which tells the caller that no descriptor
    // follows the URB.
    r.urbLength = sizeof(_URB_SELECT_CONFIGURATION);
    return r;
  }
  NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor),
                    URB_PLACEHOLDER_CONFIG_DESCRIPTOR);
  NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle),
                    URB_PLACEHOLDER_HANDLE);
  // The configuration record supplies the endpoints and the descriptor, so a nonzero value cannot
  // be served without one.
  if (!context.configuration) {
    LogFrom(context.pszLogSource, kLogError,
            u"CUsbDevice::ConvertNetworkToUrb: Wrong configuration index received.");
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  }
  const UsbConfigRecord& config = *context.configuration;
  std::vector<std::pair<uint8_t, uint8_t>> interfaces;
  if (k > 0) {
    // The pairs must lie inside the payload, name no more interfaces than the configuration
    // has, and name each interface once: the driver gets one entry per interface.
    if (2ull * k > payload || payload > kMaxSelectPayload || prefix.size() != payload ||
        k > config.header.bNumInterfaces) {
      LogFrom(context.pszLogSource, kLogError,
              u"CUsbDevice::ConvertNetworkToUrb: malformed select configuration (%u interfaces, "
              u"%u bytes)",
              k, payload);
      return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
    }
    // An interface number is a single byte, so 256 flags cover all values and the index needs no
    // check.
    bool seen[256] = {};
    for (unsigned i = 0; i < k; ++i) {
      const uint8_t number = prefix[2 * i];
      if (seen[number]) {
        LogFrom(context.pszLogSource, kLogError,
                u"CUsbDevice::ConvertNetworkToUrb: select configuration names interface %d twice",
                number);
        return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
      }
      seen[number] = true;
      interfaces.push_back({number, prefix[2 * i + 1]});
    }
  } else {
    // Without pairs, interfaces 0 up to bNumInterfaces - 1 are taken at alternate setting 0. A
    // number the configuration does not have still gets an entry, from FillAbsentInterface.
    for (unsigned i = 0; i < config.header.bNumInterfaces; ++i)
      interfaces.push_back({uint8_t(i), 0});
  }
  const DWORD entry = context.fullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
  // The pipe entries start behind the pairs: for k = 2, at byte 4. This position runs on across
  // all interfaces and is not reset for each one.
  size_t entryPos = 2u * k;
  // Interface entries vary in length and are laid end to end from the structure's Interface
  // member; pos is the offset from the start of the URB.
  size_t pos = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (const auto& [number, alternate] : interfaces) {
    const UsbInterfaceRecord* rec = FindInterface(config, number, alternate);
    const size_t length = USBD_INTERFACE_INFORMATION_HEADER +
                          (rec ? sizeof(USBD_PIPE_INFORMATION) * rec->endpoints.size() : 0);
    // The second limit is there because pos ends up as the URB's Length, which has 16 bits; a
    // longer URB would be stored with a truncated length.
    if (kUrbOff + pos + length > c.size() || pos + length > 0xFFFF) {
      LogFrom(context.pszLogSource, kLogError,
              u"CUsbDevice::ConvertNetworkToUrb: select configuration too large");
      return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
    }
    BYTE* info = urb + pos;
    // Records where each entry starts, relative to the URB, since the variable lengths rule out
    // computing it from an index.
    r.interfaces.push_back(pos);
    // An absent interface takes no pipe entries from the payload, so the next interface goes on
    // reading at the same position.
    if (!rec) {
      FillAbsentInterface(info);
      pos += length;
      continue;
    }
    FillInterfaceInformation(*rec, number, alternate, info, 0);
    // Starts true for each interface when pairs were sent. Running out of entries is not an error:
    // the remaining pipes keep their descriptor values. The flag keeps the log to one line per
    // interface.
    bool entriesLeft = k > 0;
    for (size_t p = 0; p < rec->endpoints.size(); ++p) {
      BYTE* pipe = info + USBD_INTERFACE_INFORMATION_HEADER + sizeof(USBD_PIPE_INFORMATION) * p;
      FillPipeInformation(rec->endpoints[p], pipe);
      if (entriesLeft && !ApplyPipeEntry(prefix, &entryPos, entry, pipe)) {
        LogFrom(context.pszLogSource, kLogInfo,
                u"CUsbDevice::ConvertNetworkToUrb: No more IN-buffer to set correct "
                u"MaximumTransferSize, it`s OK if other side is Linux");
        entriesLeft = false;
      }
    }
    pos += length;
  }
  // The configuration descriptor follows the URB.
  const size_t total = config.raw.size();
  // The loop has checked the entries only, so the descriptor needs a check of its own before the
  // copy.
  if (kUrbOff + pos + total > c.size())
    return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
  std::memcpy(urb + pos, config.raw.data(), total);
  // The URB ends before the descriptor; the caller adds the descriptor's size when it sets
  // datasize.
  r.urbLength = pos;
  r.configurationValue = value;
  return r;
}

// Request names one interface and its alternate setting, so the payload has no pairs and is pipe
// entries from its first byte. The URB gets a single interface entry and nothing follows it.
NetUrbRequest BuildSelectInterface(const NetUrbHeader& h, std::span<const BYTE> prefix,
                                   DWORD payload, std::span<BYTE> c,
                                   const NetUrbRequestContext& context) {
  BYTE* urb = c.data() + kUrbOff;
  const uint8_t number = h.Request[0];
  const uint8_t alternate = h.Request[1];
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), URB_FUNCTION_SELECT_INTERFACE);
  NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle),
                    context.configurationHandle);
  // For an oversized payload NetUrbPrefixLength asks for no prefix; such a message ends here. The
  // size test also keeps the entries within what the prefix really holds.
  if (payload > kMaxSelectPayload || prefix.size() != payload) {
    LogFrom(context.pszLogSource, kLogError,
            u"CUsbDevice::ConvertNetworkToUrb: malformed select interface (%u bytes)", payload);
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  }
  // A missing configuration is treated like an interface that is not in it: the request goes on
  // with an entry that has no pipes.
  const UsbInterfaceRecord* rec =
      context.configuration ? FindInterface(*context.configuration, number, alternate) : nullptr;
  constexpr size_t kInfo = offsetof(_URB_SELECT_INTERFACE, Interface);
  BYTE* info = urb + kInfo;
  size_t length = USBD_INTERFACE_INFORMATION_HEADER;
  if (rec) {
    length += sizeof(USBD_PIPE_INFORMATION) * rec->endpoints.size();
    if (kUrbOff + kInfo + length > c.size())
      return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
    // Here the interface handle is a placeholder, whereas the entries of a select configuration
    // carry 0.
    FillInterfaceInformation(*rec, number, alternate, info, URB_PLACEHOLDER_HANDLE);
    const DWORD entry = context.fullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
    size_t entryPos = 0;
    for (size_t p = 0; p < rec->endpoints.size(); ++p) {
      BYTE* pipe = info + USBD_INTERFACE_INFORMATION_HEADER + sizeof(USBD_PIPE_INFORMATION) * p;
      FillPipeInformation(rec->endpoints[p], pipe);
      // A failed call leaves entryPos where it was, so the remaining pipes find too few bytes too
      // and keep their descriptor values.
      if (!ApplyPipeEntry(prefix, &entryPos, entry, pipe))
        LogFrom(context.pszLogSource, kLogDebug,
                u"CUsbDevice::ConvertNetworkToUrb: No more IN-buffer to set correct "
                u"MaximumTransferSize");
    }
  } else {
    FillAbsentInterface(info);
  }
  NetUrbRequest r;
  r.urbLength = kInfo + length;
  // Recorded as in a select configuration, so a caller can handle the entries of both selects
  // alike.
  r.interfaces.push_back(kInfo);
  return r;
}

}  // namespace

// The driver's table is searched first, so a number present in both tables would resolve to the
// driver's row. Null means the function is unknown; callers must test for it.
const NetUrbFunctionRow* FindNetUrbFunction(USHORT function) {
  if (const NetUrbFunctionRow* row = drivers::FindUrbFunction(function)) return row;
  for (const NetUrbFunctionRow& row : kServiceFunctions)
    if (row.function == function) return &row;
  return nullptr;
}

// Used for answers as well, so the eight bytes go into Request on the way back for the same
// functions that take them from it on the way in.
bool NetUrbCarriesRequestBytes(USHORT f) {
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  return row && row->setupPacket;
}

// Works from the message header alone, so the container can be sized before the payload is read.
// Zero means that no container should be made: the header is short or the size is over the cap.
uint64_t NetUrbContainerSize(std::span<const BYTE> header) {
  if (header.size() < kNetUrbHeaderBytes) return 0;
  const NetUrbHeader h = ReadNetUrbHeader(header.data());
  const NetUrbFunctionRow* row = FindNetUrbFunction(h.wFunction);
  uint64_t size = row && row->request ? row->containerSize : kAny;
  if (row && row->request && row->plusTransferLength) {
    // The sum is 64-bit, so a client length near 4 GB cannot wrap to a small size and slip under
    // the cap.
    size += h.dwTransferBufferLength;
    // The transfer length already counts 8 bytes per packet, but the URB needs 12. Ten packets
    // with 1000 data bytes arrive as 1080; the URB side needs 120 + 1000 = 1120, which is 1080 +
    // 40.
    if (row->form == NetUrbForm::kIsochronous) size += 4ull * NetGet<DWORD>(h.Request, 4);
  }
  return size > kMaxRequestContainer ? 0 : size;
}

// Tells how many payload bytes must be at hand before ConvertNetworkToUrb can run; the rest is
// data it never looks at. Except for a short header the answer is kOk even for a bad message, with
// a zero prefix, and the conversion does the refusing.
NetUrbConvert NetUrbPrefixLength(std::span<const BYTE> header, DWORD payload, DWORD* prefix,
                                 ULONG* refusal) {
  *prefix = 0;
  *refusal = 0;
  if (header.size() < kNetUrbHeaderBytes) {
    *refusal = USBD_STATUS_INVALID_PARAMETER;
    return NetUrbConvert::kMalformed;
  }
  const NetUrbHeader h = ReadNetUrbHeader(header.data());
  const NetUrbFunctionRow* row = FindNetUrbFunction(h.wFunction);
  if (!row || !row->request) return NetUrbConvert::kOk;  // the conversion refuses it
  switch (row->form) {
    case NetUrbForm::kIsochronous: {
      const DWORD n = NetGet<DWORD>(h.Request, 4);
      const uint64_t descriptors = 8ull * n;
      if (n > kMaxPackets || descriptors > payload || h.dwTransferBufferLength < descriptors)
        return NetUrbConvert::kOk;  // refused by the conversion, with its log line
      *prefix = static_cast<DWORD>(descriptors);
      return NetUrbConvert::kOk;
    }
    case NetUrbForm::kSelectConfiguration:
      // Unconfiguring, or selecting without pairs, needs nothing from the payload.
      if (h.Request[0] == 0 || h.Request[1] == 0) return NetUrbConvert::kOk;
      // With pairs the conversion needs the whole payload, as the pipe entries follow them. A
      // payload that fails these limits is left unread and is refused there by the same tests.
      if (2ull * h.Request[1] > payload || payload > kMaxSelectPayload) return NetUrbConvert::kOk;
      *prefix = payload;
      return NetUrbConvert::kOk;
    case NetUrbForm::kSelectInterface:
      // An oversized payload leaves the prefix at 0, which then differs from the payload length
      // and makes BuildSelectInterface refuse.
      if (payload <= kMaxSelectPayload) *prefix = payload;
      return NetUrbConvert::kOk;
    default:
      return NetUrbConvert::kOk;
  }
}

// Fills the container from its URB part outwards: the URB is cleared and built first, then its
// Length is set, and the container header is copied in last, once datasize is known. A refusal
// returns before that copy, so the container must not be used unless the result is kOk.
NetUrbRequest ConvertNetworkToUrb(std::span<const BYTE> header, std::span<const BYTE> prefix,
                                  DWORD payload, std::span<BYTE> c,
                                  const NetUrbRequestContext& context) {
  if (header.size() < kNetUrbHeaderBytes || prefix.size() > payload)
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  // Asked of every function, even those that send no URB, so the code below can clear and fill the
  // fixed part of any form without another check.
  if (c.size() < kUrbOff + kUrbClear)
    return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
  const NetUrbHeader h = ReadNetUrbHeader(header.data());
  const USHORT f = h.wFunction;
  urb_container_header_t ch{};
  ch.status = h.dwContainerStatus;
  ch.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  // The driver's completion brings this id back, and the answer returns it to the client to match
  // it with the request.
  ch.irp_id = h.dwIrpId;
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  // A row without the request flag is a function the table knows but a client may not send
  // directly, such as the individual pipe functions, which go through the pipe request form.
  if (!row || !row->request) {
    LogFrom(context.pszLogSource, kLogError, u"ConvertNetworkToUrb: Unknown function %d", f);
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_URB_FUNCTION);
  }
  // A cancel is a container header alone: the id says which request is meant, the flag says what
  // to do, and datasize stays 0.
  if (row->form == NetUrbForm::kCancel) {
    ch.flags = ZQ_CONTAINER_FLAG_CANCEL;
    std::memcpy(c.data(), &ch, sizeof ch);
    return NetUrbRequest{};
  }
  ch.flags = ZQ_CONTAINER_FLAGS_REQUEST;
  if (row->form == NetUrbForm::kResetPort) {
    ch.iocode = IOCTL_INTERNAL_USB_RESET_PORT;
    std::memcpy(c.data(), &ch, sizeof ch);
    return NetUrbRequest{};
  }
  BYTE* urb = c.data() + kUrbOff;
  // Clears the fixed part only; a builder whose URB runs past it must clear the rest itself.
  std::memset(urb, 0, kUrbClear);
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), f);
  NetSet<ULONG>(urb, offsetof(_URB_HEADER, Status), h.dwUrbStatus);

  // The pipe a request names must be one a select answer gave; only the default control
  // pipe has no handle, and a transfer on it is a control transfer.
  ULONGLONG pipe = 0;
  if (row->namesPipe) {
    // An empty lookup function counts as an unknown pipe. The lookup is given the client's key and
    // supplies the driver's handle.
    const bool known = context.lookupPipe && context.lookupPipe(h.dwPipeKey, &pipe);
    const bool transfer =
        row->form == NetUrbForm::kBulkOrInterrupt || row->form == NetUrbForm::kIsochronous;
    // A key may resolve to handle 0, the default control pipe. That is accepted for control
    // transfers and pipe requests, but not for bulk, interrupt or isochronous ones.
    if (!known || (transfer && pipe == 0)) {
      LogFrom(context.pszLogSource, kLogError,
              u"ConvertNetworkToUrb: unknown pipe %x (function %d)", DWORD(h.dwPipeKey), f);
      return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
  }
  // These defaults suit the forms of fixed length; the isochronous and select builders return a
  // request of their own that replaces them.
  NetUrbRequest r;
  r.urbLength = row->urbLength;
  r.dataLength = payload;
  switch (row->form) {
    case NetUrbForm::kFrameNumber:
      NetSet<ULONG>(urb, offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber),
                    NetGet<ULONG>(h.Request, 0));
      break;
    case NetUrbForm::kControlTransfer:
    case NetUrbForm::kBulkOrInterrupt:
      SetTransfer(urb, h, true, true, pipe);
      break;
    case NetUrbForm::kDescriptorOrStatus:
      // Neither the flags nor the pipe is written for this form, so both keep the zeros of the
      // cleared URB.
      SetTransfer(urb, h, false, false, 0);
      break;
    case NetUrbForm::kVendorOrClass:
      SetTransfer(urb, h, true, false, 0);
      break;
    case NetUrbForm::kFeature:
      // The client names the feature and the recipient's index where the answer reports
      // them (offsets 26 and 28).
      NetSet<USHORT>(urb, offsetof(_URB_CONTROL_FEATURE_REQUEST, FeatureSelector),
                     NetGet<USHORT>(h.Request, 0));
      NetSet<USHORT>(urb, offsetof(_URB_CONTROL_FEATURE_REQUEST, Index),
                     NetGet<USHORT>(h.Request, 2));
      break;
    case NetUrbForm::kIsochronous:
      r = BuildIsoch(h, prefix, payload, c, pipe, context.pszLogSource);
      break;
    case NetUrbForm::kSelectConfiguration:
      r = BuildSelectConfiguration(h, prefix, payload, c, context);
      break;
    case NetUrbForm::kSelectInterface:
      r = BuildSelectInterface(h, prefix, payload, c, context);
      break;
    case NetUrbForm::kPipeRequest: {
      USHORT fn = NetGet<USHORT>(h.Request, 0);
      // A zero function in the request stands for an abort.
      if (fn == 0) fn = URB_FUNCTION_ABORT_PIPE;
      const NetUrbFunctionRow* inner = FindNetUrbFunction(fn);
      // The named function must be a driver pipe function. The test on request turns away the
      // service's own pipe request number, which has the same form but means nothing to the
      // driver.
      if (!inner || inner->request || inner->form != NetUrbForm::kPipeRequest) {
        LogFrom(context.pszLogSource, kLogError, u"ConvertNetworkToUrb: Unknown pipe request %d",
                fn);
        return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_URB_FUNCTION);
      }
      NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), fn);
      NetSet<ULONGLONG>(urb, offsetof(_URB_PIPE_REQUEST, PipeHandle), pipe);
      break;
    }
    // Both have returned above; they are listed so that the switch covers every form.
    case NetUrbForm::kResetPort:
    case NetUrbForm::kCancel:
      break;
  }
  // Must come before the lengths are used, as a refused request has none that mean anything.
  if (r.result != NetUrbConvert::kOk) return r;
  if (row->form == NetUrbForm::kSelectConfiguration || row->form == NetUrbForm::kSelectInterface) {
    // Nothing follows the select payload; the configuration descriptor (select
    // configuration) is counted in datasize.
    r.dataLength = 0;
    // configurationValue is set only after the builder has found a configuration, so the pointer
    // can be followed whenever the value is nonzero.
    const size_t extra = row->form == NetUrbForm::kSelectConfiguration && r.configurationValue
                             ? context.configuration->raw.size()
                             : 0;
    ch.datasize = static_cast<DWORD>(r.urbLength + extra);
  } else {
    // The select builders have checked their room themselves; for the other forms this is the one
    // test that the payload fits behind the URB.
    if (uint64_t(kUrbOff) + r.urbLength + r.dataLength > c.size()) {
      LogFrom(context.pszLogSource, kLogError,
              u"ConvertNetworkToUrb: payload of %u bytes does not fit (function %d)", r.dataLength,
              f);
      return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
    }
    ch.datasize = static_cast<DWORD>(r.urbLength + r.dataLength);
  }
  // Set after the builders, since only they know the length of a variable form. It leaves out the
  // data, and a completion is later split into URB and data at this length.
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Length), static_cast<USHORT>(r.urbLength));
  if (row->setupPacket)
    std::memcpy(urb + offsetof(_URB_CONTROL_TRANSFER, SetupPacket), h.Request, 8);
  std::memcpy(c.data(), &ch, sizeof ch);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Completion record -> answer
// ---------------------------------------------------------------------------------------------

namespace {

// Bytes of the copy every answer may read: the longest fixed URB form.
constexpr size_t kSavedMinimum = kUrbOff + sizeof(_URB_ISOCH_TRANSFER);

// The row of a URB function a driver completes; the service's own functions never come back.
const NetUrbFunctionRow* FindCompletedFunction(USHORT f) {
  // The comparison drops a service number found in a completed URB, so callers handle it like an
  // unknown function.
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  return row && row->function < kNetUrbSelectConfiguration ? row : nullptr;
}

// Picks the forms whose PipeHandle field is a real handle. ReadNetUrbCompletion looks up a key
// only for these, since in other forms the same bytes may hold something else.
bool AnswerNamesPipe(const NetUrbFunctionRow* row) {
  if (!row) return false;
  switch (row->form) {
    case NetUrbForm::kControlTransfer:
    case NetUrbForm::kBulkOrInterrupt:
    case NetUrbForm::kIsochronous:
    case NetUrbForm::kPipeRequest:
      return true;
    default:
      return false;
  }
}

// The answer of a select configuration or select interface, built in the context's buffer.
NetUrbAnswer BuildSelectAnswer(const BYTE* S, size_t savedSize, const NetUrbAnswerContext& context) {
  // Reads from the saved copy only. It first walks the interfaces and their pipes to find the
  // payload size, then allocates and writes the message. The collected info pointers refer into
  // the copy, so the copy must outlive the answer. The caller has made sure that savedSize is at
  // least kUrbOff.
  NetUrbAnswer a;
  const BYTE* su = S + kUrbOff;
  // The driver's Length is taken only as far as bytes were saved; each offset read from an
  // interface entry is held against this limit.
  const size_t urbAvail = std::min<size_t>(NetGet<USHORT>(su, offsetof(_URB_HEADER, Length)),
                                           savedSize - kUrbOff);
  const USHORT f = NetGet<USHORT>(su, offsetof(_URB_HEADER, Function));
  const ULONG urbStatus = NetGet<ULONG>(su, offsetof(_URB_HEADER, Status));
  const DWORD status = NetGet<DWORD>(S, offsetof(urb_container_header_t, status));
  const bool ok = urbStatus == 0 && status == 0;
  const DWORD entry = context.fullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
  constexpr size_t kInfoHeader = USBD_INTERFACE_INFORMATION_HEADER;
  constexpr size_t kPipe = sizeof(USBD_PIPE_INFORMATION);

  uint8_t configValue = 0;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
    // The configuration descriptor follows the URB when one was selected.
    const size_t urbLength = NetGet<USHORT>(su, offsetof(_URB_HEADER, Length));
    const BYTE* descriptor = su + urbLength;
    // Zero when the URB's Length reaches the end of the saved bytes or passes it, which keeps the
    // descriptor from being read at all.
    const size_t descriptorBytes = savedSize > kUrbOff + urbLength ? savedSize - kUrbOff - urbLength : 0;
    // A configuration counts as selected if the URB has a descriptor pointer and at least the 9
    // bytes of a configuration descriptor, of type 2, follow it. The order matters: the size is
    // tested before a byte is read. Byte 4 is then the interface count and byte 5 the
    // configuration value.
    const bool selected =
        NetGet<ULONGLONG>(su, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor)) != 0 &&
        descriptorBytes >= 9 && descriptor[1] == 2;
    const unsigned maxInterfaces = selected ? descriptor[4] : 0;
    if (selected) configValue = descriptor[5];
    // The header must fit before its Length is read, and the entry must fit before it is kept. The
    // descriptor's count also bounds the walk, so bytes after the last interface are not taken for
    // another one.
    for (size_t pos = offsetof(_URB_SELECT_CONFIGURATION, Interface);
         a.interfaces.size() < maxInterfaces && pos + kInfoHeader <= urbAvail;) {
      const USHORT len = NetGet<USHORT>(su, pos + offsetof(USBD_INTERFACE_INFORMATION, Length));
      // A Length shorter than the header, zero included, would not carry the walk past the entry,
      // so the walk ends and keeps what it has.
      if (len < kInfoHeader || pos + len > urbAvail) break;
      a.interfaces.push_back({su + pos, len, {}});
      pos += len;
    }
    a.selectsConfiguration = true;
    a.configurationSelected = selected;
    a.configurationValue = configValue;
    a.configurationHandle =
        NetGet<ULONGLONG>(su, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle));
  } else {
    constexpr size_t kInfo = offsetof(_URB_SELECT_INTERFACE, Interface);
    // A failed select interface reports no interface, while a failed select configuration still
    // lists the entries found; pipesValid tells the caller whether the handles count.
    if (ok && urbAvail >= kInfo + kInfoHeader) {
      const USHORT len = NetGet<USHORT>(su, kInfo + offsetof(USBD_INTERFACE_INFORMATION, Length));
      if (len >= kInfoHeader && kInfo + size_t(len) <= urbAvail)
        a.interfaces.push_back({su + kInfo, len, {}});
    }
  }

  uint64_t pipesTotal = 0;
  for (NetUrbSelectedInterface& l : a.interfaces) {
    // The claimed pipe count is cut to what the entry has room for: an entry of 72 bytes holds (72
    // - 24) / 24 = 2 pipes, even if it claims 5.
    const DWORD pipes = std::min<DWORD>(
        NetGet<ULONG>(l.info, offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes)),
        static_cast<DWORD>((l.length - kInfoHeader) / kPipe));
    for (DWORD p = 0; p < pipes; ++p) {
      const BYTE* pipe = l.info + kInfoHeader + kPipe * p;
      // The client knows a pipe by this key and the driver by its handle; keeping the two together
      // lets later requests and completions be translated.
      const DWORD key =
          MakePipeKey(pipe[offsetof(USBD_PIPE_INFORMATION, EndpointAddress)],
                      static_cast<uint8_t>(NetGet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeType))));
      l.pipes.push_back({key, NetGet<ULONGLONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeHandle))});
    }
    pipesTotal += pipes;
  }
  a.pipesValid = ok;
  // A select configuration sends two bytes per interface before the pipe entries, the layout its
  // request has; a select interface sends just the pipe entries.
  const uint64_t payload =
      (f == URB_FUNCTION_SELECT_CONFIGURATION ? 2ull * a.interfaces.size() : 0) + pipesTotal * entry;
  std::vector<BYTE>& out = *context.answer;
  try {
    // Zero-filling matters, since header fields that are not set below go to the client as they
    // are. The copy is untouched, so the collected pointers stay good.
    out.assign(kNetUrbMessageHeader + payload, 0);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"ConvertUrbToNetwork: Not enought memory");
    a.result = NetUrbConvert::kTooLarge;
    return a;
  }
  // The message and header pointers returned refer into this vector and become stale once the
  // caller changes or reuses it.
  BYTE* msg = out.data();
  BYTE* nh = msg + 12;
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwIrpId),
                   NetGet<DWORD>(S, offsetof(urb_container_header_t, irp_id)));
  // The client sent the service's number, so the answer carries that and not the driver's
  // function.
  NetSet<USHORT>(nh, offsetof(NetUrbHeader, wFunction),
                 f == URB_FUNCTION_SELECT_CONFIGURATION ? kNetUrbSelectConfiguration
                                                        : kNetUrbSelectInterface);
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwUrbStatus), urbStatus);
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwContainerStatus), status);
  BYTE* request = nh + offsetof(NetUrbHeader, Request);
  size_t pos = kNetUrbMessageHeader;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
    request[0] = configValue;
    // The walk stopped at a count taken from one descriptor byte, so the number is at most 255 and
    // the cast loses nothing.
    request[1] = static_cast<BYTE>(a.interfaces.size());
    for (const NetUrbSelectedInterface& l : a.interfaces) {
      msg[pos++] = l.info[offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber)];
      msg[pos++] = l.info[offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting)];
    }
  } else if (!a.interfaces.empty()) {
    request[0] = a.interfaces[0].info[offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber)];
    request[1] = a.interfaces[0].info[offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting)];
  }
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwTransferBufferLength), static_cast<DWORD>(payload));
  for (const NetUrbSelectedInterface& l : a.interfaces) {
    // Runs over the pipes collected above and not over the count in the entry, which is what keeps
    // both the reads and the writes within bounds.
    for (size_t p = 0; p < l.pipes.size(); ++p) {
      const BYTE* pipe = l.info + kInfoHeader + kPipe * p;
      NetSet<ULONG>(msg, pos, NetGet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeFlags)));
      NetSet<ULONG>(msg, pos + 4,
                    NetGet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize)));
      if (entry == kPipeEntryFull)
        NetSet<ULONG>(msg, pos + 8,
                      NetGet<USHORT>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize)));
      pos += entry;
    }
  }
  // pos has passed exactly the bytes counted in payload, so it equals the size of the buffer.
  WriteMessageHeader(msg, kMsgUrb, static_cast<DWORD>(pos));
  a.message = msg;
  a.header = nh;
  a.length = static_cast<DWORD>(pos);
  return a;
}

NetUrbAnswer Failed(NetUrbConvert result) {
  NetUrbAnswer a;
  a.result = result;
  return a;
}

}  // namespace

bool NetUrbAnswerNamesPipe(USHORT function) { return AnswerNamesPipe(FindCompletedFunction(function)); }

// Checks a completion record and splits it into URB and data without changing it. The result is
// set to kOk only where a check has passed for good; the earlier returns leave the default. The
// later steps rely on the lengths found here.
NetUrbCompletion ReadNetUrbCompletion(
    std::span<const BYTE> record, const std::function<bool(ULONGLONG handle, DWORD* key)>& findPipeKey) {
  NetUrbCompletion c;
  if (record.size() < kCompletionGap + kUrbOff) return c;
  std::memcpy(&c.header, record.data() + kCompletionGap, sizeof c.header);
  const urb_container_header_t& hdr = c.header;
  // datasize comes from the driver; added up in 64 bits it cannot wrap and pass for a small
  // record.
  const uint64_t recordSize = uint64_t(kCompletionGap) + kUrbOff + hdr.datasize;
  if (recordSize > record.size()) return c;
  // A port reset completes without a URB, so it has to be recognised before any URB field is read.
  if (hdr.iocode == IOCTL_INTERNAL_USB_RESET_PORT) {
    c.resetPort = true;
    c.result = NetUrbConvert::kOk;
    return c;
  }
  if (hdr.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Log(kLogError, u"URBCOVERT: Not urb submit, code: %d", hdr.iocode);
    return c;
  }
  // Eight bytes cover the Length, Function and Status of the URB header, the least that can be
  // answered.
  if (hdr.datasize < 8) {
    Log(kLogError, u"ConvertUrbToNetwork: completion without a URB (datasize %u)", hdr.datasize);
    return c;
  }
  const BYTE* urb = record.data() + kCompletionGap + kUrbOff;
  const USHORT urbLength = NetGet<USHORT>(urb, offsetof(_URB_HEADER, Length));
  c.function = NetGet<USHORT>(urb, offsetof(_URB_HEADER, Function));
  // With datasize 600 and a Length of 128, the URB is 128 bytes and the data 472. If datasize is
  // only 100, the URB is cut to 100 and there is no data.
  c.urbLength = std::min<size_t>(urbLength, hdr.datasize);
  c.dataLength = hdr.datasize > urbLength ? hdr.datasize - urbLength : 0;
  constexpr size_t kHandle = offsetof(_URB_CONTROL_TRANSFER, PipeHandle);
  // Read only if the field lies inside the URB; otherwise the handle keeps its default.
  if (kHandle + 8 <= c.urbLength) c.pipeHandle = NetGet<ULONGLONG>(urb, kHandle);
  // Handle 0 is the default control pipe and has no entry to look up.
  if (NetUrbAnswerNamesPipe(c.function) && c.pipeHandle != 0 && findPipeKey)
    c.pipeKnown = findPipeKey(c.pipeHandle, &c.pipeKey);
  // The lookup may have written a key and still reported failure; such a key must not reach the
  // answer.
  if (!c.pipeKnown) c.pipeKey = 0;
  c.result = NetUrbConvert::kOk;
  return c;
}

// Copies the container header and URB aside. Call it after ReadNetUrbCompletion has succeeded, as
// the lengths are used unchecked, and before ConvertUrbToNetwork, which writes its message over
// those bytes of the record.
bool SaveNetUrbCompletion(std::span<const BYTE> record, NetUrbCompletion* completion,
                          std::vector<BYTE>* copy) {
  const BYTE* container = record.data() + kCompletionGap;
  // A select configuration keeps everything up to datasize because its descriptor lies behind the
  // URB. The other functions keep the URB alone, so their data is not copied.
  const size_t saved =
      kUrbOff + (completion->function == URB_FUNCTION_SELECT_CONFIGURATION ? completion->header.datasize
                                                                           : completion->urbLength);
  try {
    copy->assign(container, container + saved);
    // Padding with zeros lets the conversion read fields at fixed offsets from a short URB.
    if (copy->size() < kSavedMinimum) copy->resize(kSavedMinimum, 0);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"ConvertUrbToNetwork: Not enought memory");
    return false;
  }
  // The length before padding, so that bounds taken from it cover the driver's bytes and not the
  // added zeros.
  completion->saved = saved;
  return true;
}

// Builds the answer in place. The message header is written directly in front of the data, over
// the gap, container header and URB, so the data never moves. From then on URB fields are read
// from the copy. Selects are the exception and use the context's buffer.
NetUrbAnswer ConvertUrbToNetwork(std::span<BYTE> record, const NetUrbCompletion& completion,
                                 std::span<const BYTE> copy, const NetUrbAnswerContext& context) {
  if (completion.result != NetUrbConvert::kOk) return Failed(NetUrbConvert::kMalformed);
  BYTE* const rec = record.data();
  const urb_container_header_t& hdr = completion.header;
  if (completion.resetPort) {
    if (record.size() < kNetUrbMessageHeader) return Failed(NetUrbConvert::kMalformed);
    std::memset(rec, 0, kNetUrbMessageHeader);
    BYTE* nh = rec + 12;
    NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwIrpId), hdr.irp_id);
    NetSet<USHORT>(nh, offsetof(NetUrbHeader, wFunction), kNetUrbResetPort);
    NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwContainerStatus), hdr.status);
    WriteMessageHeader(rec, kMsgUrb, kNetUrbMessageHeader);
    NetUrbAnswer a;
    a.message = rec;
    a.header = nh;
    a.length = kNetUrbMessageHeader;
    return a;
  }
  // Without the saved minimum the fixed offsets read below could lie past the end of the copy.
  if (completion.saved < kUrbOff || copy.size() < std::max(completion.saved, kSavedMinimum) ||
      record.size() < kCompletionGap + kUrbOff + completion.urbLength)
    return Failed(NetUrbConvert::kMalformed);
  const USHORT f = completion.function;
  const BYTE* S = copy.data();
  const BYTE* su = S + kUrbOff;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION || f == URB_FUNCTION_SELECT_INTERFACE)
    return BuildSelectAnswer(S, completion.saved, context);

  const NetUrbFunctionRow* row = FindCompletedFunction(f);
  const NetUrbForm form = row ? row->form : NetUrbForm::kCancel;  // kCancel: none that completes
  const DWORD pipeKey = completion.pipeKey;
  const size_t urbAvail = completion.urbLength;
  const DWORD dataLength = completion.dataLength;
  // Read for every form, which the padded copy allows. For forms without these fields the values
  // mean nothing, and the switch below does not send them.
  const ULONG transferFlags = NetGet<ULONG>(su, offsetof(_URB_CONTROL_TRANSFER, TransferFlags));
  const ULONG transferLength = NetGet<ULONG>(su, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength));
  // The direction of a transfer: its pipe's, or the transfer flags' for a pipe not in the map.
  const bool in = completion.pipeKnown ? PipeKeyIsIn(pipeKey)
                                       : (transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  DWORD messageKind = kMsgUrb;
  // The short interrupt form is used only if the caller wants it and the pipe is known, inbound
  // and of type 3, interrupt.
  if (form == NetUrbForm::kBulkOrInterrupt && context.interruptAnswers && completion.pipeKnown &&
      PipeKeyIsIn(pipeKey) && PipeKeyType(pipeKey) == 3)
    messageKind = kMsgUrbInterrupt;

  // Isochronous packets that the URB really holds.
  constexpr size_t kPackets = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
  constexpr size_t kPacket = sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  DWORD packets = 0;
  if (form == NetUrbForm::kIsochronous) {
    constexpr size_t kCount = offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets);
    // The count is trusted only if the field lies inside the URB, and is then cut to the packets
    // that fit behind the fixed part; a truncated URB gives 0.
    const DWORD n = kCount + 4 <= urbAvail ? NetGet<ULONG>(su, kCount) : 0;
    const size_t room = urbAvail > kPackets ? (urbAvail - kPackets) / kPacket : 0;
    packets = static_cast<DWORD>(std::min<size_t>(n, room));
  }
  BYTE* dataStart = rec + kCompletionGap + kUrbOff + urbAvail;
  // Everything that has to stand before the data: the header, and for isochronous answers one
  // 8-byte pair per packet.
  const size_t front = messageKind == kMsgUrbInterrupt ? kNetUrbInterruptHeader
                                                       : kNetUrbMessageHeader + 8ull * packets;
  // The room comes from the gap, the container header and the URB together; with too little, the
  // message would start before the record.
  if (size_t(dataStart - rec) < front) {
    Log(kLogError, u"ConvertUrbToNetwork: no room for the answer (function %d)", f);
    return Failed(NetUrbConvert::kMalformed);
  }
  BYTE* msg = dataStart - front;
  // The interrupt form has its pipe key at byte 12, which moves the URB header on to byte 16.
  BYTE* nh = msg + (messageKind == kMsgUrbInterrupt ? 16 : 12);
  // Clears from byte 8 to the end of the URB header. The first eight bytes are written at the end,
  // when the length is known, and the packet pairs are filled completely by their loop.
  std::memset(msg + 8, 0, nh - msg - 8 + kNetUrbHeaderBytes);
  if (messageKind == kMsgUrbInterrupt) NetSet<DWORD>(msg, 12, pipeKey);
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwIrpId),
                   NetGet<DWORD>(S, offsetof(urb_container_header_t, irp_id)));
  NetSet<USHORT>(nh, offsetof(NetUrbHeader, wFunction), f);
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwUrbStatus),
                   NetGet<ULONG>(su, offsetof(_URB_HEADER, Status)));
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwContainerStatus),
                   NetGet<DWORD>(S, offsetof(urb_container_header_t, status)));
  constexpr size_t kFlags = offsetof(NetUrbHeader, dwTransferFlags);
  constexpr size_t kPipeKey = offsetof(NetUrbHeader, dwPipeKey);
  constexpr size_t kLength = offsetof(NetUrbHeader, dwTransferBufferLength);
  constexpr size_t kRequest = offsetof(NetUrbHeader, Request);
  uint64_t length = front;
  // True when nothing lies behind the URB. Some forms below also set it to keep outbound or
  // meaningless bytes from being sent back.
  bool noData = urbAvail >= hdr.datasize;

  switch (form) {
    case NetUrbForm::kPipeRequest:
      // Abort and the resets answer as the pipe request they came from.
      NetSet<USHORT>(nh, offsetof(NetUrbHeader, wFunction), kNetUrbPipeRequest);
      NetSet<DWORD>(nh, kPipeKey, pipeKey);
      // The function that really completed goes where the client named it in its request.
      NetSet<USHORT>(nh, kRequest, f);
      noData = true;
      break;
    case NetUrbForm::kFrameNumber:
      NetSet<DWORD>(nh, kRequest,
                       NetGet<ULONG>(su, offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber)));
      break;
    case NetUrbForm::kControlTransfer:
      NetSet<DWORD>(nh, kFlags, transferFlags);
      NetSet<DWORD>(nh, kPipeKey, pipeKey);
      NetSet<DWORD>(nh, kLength, transferLength);
      break;
    case NetUrbForm::kBulkOrInterrupt:
      NetSet<DWORD>(nh, kFlags, transferFlags);
      NetSet<DWORD>(nh, kPipeKey, pipeKey);
      NetSet<DWORD>(nh, kLength, transferLength);
      // An outbound transfer reports its length but sends no data back.
      if (!in) noData = true;
      break;
    case NetUrbForm::kIsochronous: {
      uint64_t sum = 0;
      for (DWORD i = 0; i < packets; ++i) {
        const BYTE* p = su + kPackets + kPacket * i;
        const ULONG offset = NetGet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset));
        ULONG len;
        // Inbound packets have the length the device delivered. Outbound ones get theirs back from
        // the offsets: offsets 0, 100 and 150 with a transfer length of 220 give 100, 50 and 70.
        // The last packet has no successor, so the transfer length ends it.
        if (in) {
          len = NetGet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length));
        } else if (i + 1 < packets) {
          len = NetGet<ULONG>(p + kPacket, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset)) - offset;
        } else {
          len = transferLength - offset;
        }
        sum += len;
        NetSet<ULONG>(msg, kNetUrbMessageHeader + 8 * i, len);
        NetSet<ULONG>(msg, kNetUrbMessageHeader + 8 * i + 4,
                      NetGet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Status)));
      }
      NetSet<DWORD>(nh, kFlags, transferFlags);
      NetSet<DWORD>(nh, kPipeKey, pipeKey);
      // The pairs are counted again, as in the client's request: 220 bytes in 3 packets are
      // reported as 220 + 24 = 244.
      NetSet<DWORD>(nh, kLength, static_cast<DWORD>(sum + 8ull * packets));
      NetSet<DWORD>(nh, kRequest, NetGet<ULONG>(su, offsetof(_URB_ISOCH_TRANSFER, StartFrame)));
      NetSet<DWORD>(nh, kRequest + 4, packets);
      if (!in) noData = true;
      break;
    }
    case NetUrbForm::kDescriptorOrStatus:
      NetSet<DWORD>(nh, kLength, transferLength);
      break;
    case NetUrbForm::kVendorOrClass:
      NetSet<DWORD>(nh, kFlags, transferFlags);
      NetSet<DWORD>(nh, kLength, transferLength);
      break;
    case NetUrbForm::kFeature:
      NetSet<USHORT>(nh, kRequest,
                     NetGet<USHORT>(su, offsetof(_URB_CONTROL_FEATURE_REQUEST, FeatureSelector)));
      NetSet<USHORT>(nh, kRequest + 2,
                     NetGet<USHORT>(su, offsetof(_URB_CONTROL_FEATURE_REQUEST, Index)));
      break;
    // An unknown function is logged but still answered with its id and statuses, so the client's
    // request does not stay open.
    default:
      Log(kLogError, u"ConvertUrbToNetwork: Unknown function: %d", f);
      break;
  }
  if (NetUrbCarriesRequestBytes(f))
    std::memcpy(nh + kRequest, su + offsetof(_URB_CONTROL_TRANSFER, SetupPacket), 8);
  // The front already counts the packet pairs, so only the data behind the URB is added.
  if (!noData) length += dataLength;
  if (length > 0xFFFFFFFFull) return Failed(NetUrbConvert::kTooLarge);
  WriteMessageHeader(msg, messageKind, static_cast<DWORD>(length));
  NetUrbAnswer a;
  a.kind = messageKind;
  a.message = msg;
  a.header = nh;
  a.length = static_cast<DWORD>(length);
  // The data, if any, starts directly behind the front, so message and length describe one
  // continuous block within the record.
  a.dataLength = noData ? 0 : dataLength;
  return a;
}
