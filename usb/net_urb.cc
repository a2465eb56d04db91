// Conversions between client URB messages and driver URB containers. Every length that comes
// from the client (message length, transfer lengths, packet and interface counts) or from the
// driver (datasize, URB Length, counts inside a completed URB) is checked against what
// remains, in 64-bit arithmetic, before anything is read or written: a bad message fails that
// one request and nothing else.
#include "usb/net_urb.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/yorbkit/locks.h"
#include "pal/sync.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using CsLock = yorbkit::CCritSecLock;

namespace {

using F = NetUrbForm;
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
constexpr DWORD kMaxPackets = 1024;

// The interface record of (number, alternate setting) in a configuration.
const UsbInterfaceRecord* FindInterface(const UsbConfigRecord& config, uint8_t number,
                                        uint8_t alternate) {
  for (const UsbInterfaceGroup& group : config.groups) {
    for (const UsbInterfaceRecord& rec : group) {
      if (rec.desc.bInterfaceNumber == number && rec.desc.bAlternateSetting == alternate)
        return &rec;
    }
  }
  return nullptr;
}

// One USBD_PIPE_INFORMATION from an endpoint descriptor (at least 7 bytes).
void FillPipeInformation(const std::vector<uint8_t>& ep, BYTE* pipe) {
  std::memset(pipe, 0, sizeof(USBD_PIPE_INFORMATION));
  const uint8_t address = ep[2];
  const uint8_t attributes = ep[3];
  NetSet<USHORT>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize),
                 static_cast<USHORT>(ep[4] | (ep[5] << 8)));
  pipe[offsetof(USBD_PIPE_INFORMATION, EndpointAddress)] = address;
  pipe[offsetof(USBD_PIPE_INFORMATION, Interval)] = ep[6];
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeType), attributes & 3u);
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize), 0xFFFFFFFFu);
  NetSet<ULONGLONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeHandle),
                    MakePipeKey(address, attributes));
}

// The interface part of a USBD_INTERFACE_INFORMATION (24 bytes; pipes follow).
void FillInterfaceInformation(const UsbInterfaceRecord& rec, uint8_t number, uint8_t alternate,
                              BYTE* info, ULONGLONG interfaceHandle) {
  const size_t pipes = rec.endpoints.size();
  std::memset(info, 0, USBD_INTERFACE_INFORMATION_HEADER + sizeof(USBD_PIPE_INFORMATION) * pipes);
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
  std::memset(info, 0, USBD_INTERFACE_INFORMATION_HEADER);
  NetSet<USHORT>(info, offsetof(USBD_INTERFACE_INFORMATION, Length),
                 static_cast<USHORT>(USBD_INTERFACE_INFORMATION_HEADER));
}

// Applies the next client pipe entry to a pipe; false when fewer bytes than one entry remain.
bool ApplyPipeEntry(std::span<const BYTE> payload, size_t* pos, DWORD entry, BYTE* pipe) {
  if (uint64_t(*pos) + entry > payload.size()) return false;
  const BYTE* e = payload.data() + *pos;
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeFlags), NetGet<ULONG>(e, 0));
  NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize), NetGet<ULONG>(e, 4));
  if (entry == kPipeEntryFull)
    NetSet<USHORT>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize),
                   static_cast<USHORT>(NetGet<ULONG>(e, 8)));
  *pos += entry;
  return true;
}

void WriteMessageHeader(BYTE* msg, DWORD kind, DWORD length) {
  NetSet<DWORD>(msg, 0, kind);
  NetSet<DWORD>(msg, 4, length);
}

NetUrbRequest Refused(NetUrbConvert result, ULONG status) {
  NetUrbRequest r;
  r.result = result;
  r.refusal = status;
  return r;
}

// The transfer fields the control, bulk, descriptor and vendor forms share (offsets of the
// control transfer, which every one of them keeps in the same place).
void SetTransfer(BYTE* urb, const NetUrbHeader& h, bool flags, bool pipe, ULONGLONG handle) {
  if (pipe) NetSet<ULONGLONG>(urb, offsetof(_URB_CONTROL_TRANSFER, PipeHandle), handle);
  if (flags) NetSet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferFlags), h.dwTransferFlags);
  NetSet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength),
                h.dwTransferBufferLength);
  NetSet<ULONGLONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBuffer),
                    URB_PLACEHOLDER_TRANSFER_BUFFER);
}

NetUrbRequest BuildIsoch(const NetUrbHeader& h, std::span<const BYTE> prefix, DWORD payload,
                         std::span<BYTE> c, ULONGLONG pipe) {
  BYTE* urb = c.data() + kUrbOff;
  const DWORD n = NetGet<DWORD>(h.Request, 4);
  const uint64_t descriptors = 8ull * n;
  if (n > kMaxPackets || descriptors > payload || h.dwTransferBufferLength < descriptors ||
      prefix.size() != descriptors) {
    Log(kLogError, u"ConvertNetworkToUrb: malformed isochronous request (packets %u, length %u, "
           u"message %u)",
        n, DWORD(h.dwTransferBufferLength), payload);
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  }
  // The URB's Length counts the structure (which holds one packet) plus a packet each.
  const uint64_t urbLength =
      sizeof(_URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * uint64_t(n);
  if (kUrbOff + urbLength > c.size())
    return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
  std::memset(urb + kUrbClear, 0, urbLength - kUrbClear);
  SetTransfer(urb, h, true, true, pipe);
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength),
                h.dwTransferBufferLength - static_cast<DWORD>(descriptors));
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, StartFrame), NetGet<ULONG>(h.Request, 0));
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets), n);
  DWORD offset = 0, errors = 0;
  for (DWORD i = 0; i < n; ++i) {
    const BYTE* d = prefix.data() + 8 * i;
    BYTE* p = urb + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * i;
    const ULONG status = NetGet<ULONG>(d, 4);
    NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset), offset);
    NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length), 0);
    NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Status), status);
    offset += NetGet<ULONG>(d, 0);
    if (status != 0) ++errors;
  }
  NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, ErrorCount), errors);
  NetUrbRequest r;
  r.urbLength = static_cast<size_t>(urbLength);
  r.dataLength = payload - static_cast<DWORD>(descriptors);
  return r;
}

NetUrbRequest BuildSelectConfiguration(const NetUrbHeader& h, std::span<const BYTE> prefix,
                                       DWORD payload, std::span<BYTE> c,
                                       const NetUrbRequestContext& context) {
  BYTE* urb = c.data() + kUrbOff;
  const uint8_t value = h.Request[0];
  const uint8_t k = h.Request[1];
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), URB_FUNCTION_SELECT_CONFIGURATION);
  NetUrbRequest r;
  r.selectsConfiguration = true;
  if (value == 0) {
    // Unconfigure: null descriptor and handle; anything the message carries is drained.
    Log(kLogWarning, u"SELECT_CONFIGURATION: indConfiguration == 0");
    r.urbLength = sizeof(_URB_SELECT_CONFIGURATION);
    return r;
  }
  NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor),
                    URB_PLACEHOLDER_CONFIG_DESCRIPTOR);
  NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle),
                    URB_PLACEHOLDER_HANDLE);
  if (!context.configuration) {
    Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: Wrong configuration index received.");
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  }
  const UsbConfigRecord& config = *context.configuration;
  std::vector<std::pair<uint8_t, uint8_t>> interfaces;
  if (k > 0) {
    // The pairs must lie inside the payload, name no more interfaces than the configuration
    // has, and name each interface once: the driver gets one entry per interface.
    if (2ull * k > payload || payload > kMaxSelectPayload || prefix.size() != payload ||
        k > config.header.bNumInterfaces) {
      Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: malformed select configuration (%u interfaces, "
             u"%u bytes)",
          k, payload);
      return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
    }
    bool seen[256] = {};
    for (unsigned i = 0; i < k; ++i) {
      const uint8_t number = prefix[2 * i];
      if (seen[number]) {
        Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: select configuration names interface %d twice",
            number);
        return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
      }
      seen[number] = true;
      interfaces.push_back({number, prefix[2 * i + 1]});
    }
  } else {
    for (unsigned i = 0; i < config.header.bNumInterfaces; ++i)
      interfaces.push_back({uint8_t(i), 0});
  }
  const DWORD entry = context.fullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
  size_t entryPos = 2u * k;
  size_t pos = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (const auto& [number, alternate] : interfaces) {
    const UsbInterfaceRecord* rec = FindInterface(config, number, alternate);
    const size_t length = USBD_INTERFACE_INFORMATION_HEADER +
                          (rec ? sizeof(USBD_PIPE_INFORMATION) * rec->endpoints.size() : 0);
    if (kUrbOff + pos + length > c.size() || pos + length > 0xFFFF) {
      Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: select configuration too large");
      return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
    }
    BYTE* info = urb + pos;
    r.interfaces.push_back(pos);
    if (!rec) {
      FillAbsentInterface(info);
      pos += length;
      continue;
    }
    FillInterfaceInformation(*rec, number, alternate, info, 0);
    bool entriesLeft = k > 0;
    for (size_t p = 0; p < rec->endpoints.size(); ++p) {
      BYTE* pipe = info + USBD_INTERFACE_INFORMATION_HEADER + sizeof(USBD_PIPE_INFORMATION) * p;
      FillPipeInformation(rec->endpoints[p], pipe);
      if (entriesLeft && !ApplyPipeEntry(prefix, &entryPos, entry, pipe)) {
        Log(kLogInfo, u"CUsbDevice::ConvertNetworkToUrb: No more IN-buffer to set correct "
               u"MaximumTransferSize, it`s OK if other side is Linux");
        entriesLeft = false;
      }
    }
    pos += length;
  }
  // The configuration descriptor follows the URB.
  const size_t total = config.raw.size();
  if (kUrbOff + pos + total > c.size())
    return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
  std::memcpy(urb + pos, config.raw.data(), total);
  r.urbLength = pos;
  r.configurationValue = value;
  return r;
}

NetUrbRequest BuildSelectInterface(const NetUrbHeader& h, std::span<const BYTE> prefix,
                                   DWORD payload, std::span<BYTE> c,
                                   const NetUrbRequestContext& context) {
  BYTE* urb = c.data() + kUrbOff;
  const uint8_t number = h.Request[0];
  const uint8_t alternate = h.Request[1];
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), URB_FUNCTION_SELECT_INTERFACE);
  NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle),
                    context.configurationHandle);
  if (payload > kMaxSelectPayload || prefix.size() != payload) {
    Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: malformed select interface (%u bytes)", payload);
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  }
  const UsbInterfaceRecord* rec =
      context.configuration ? FindInterface(*context.configuration, number, alternate) : nullptr;
  constexpr size_t kInfo = offsetof(_URB_SELECT_INTERFACE, Interface);
  BYTE* info = urb + kInfo;
  size_t length = USBD_INTERFACE_INFORMATION_HEADER;
  if (rec) {
    length += sizeof(USBD_PIPE_INFORMATION) * rec->endpoints.size();
    if (kUrbOff + kInfo + length > c.size())
      return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
    FillInterfaceInformation(*rec, number, alternate, info, URB_PLACEHOLDER_HANDLE);
    const DWORD entry = context.fullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
    size_t entryPos = 0;
    for (size_t p = 0; p < rec->endpoints.size(); ++p) {
      BYTE* pipe = info + USBD_INTERFACE_INFORMATION_HEADER + sizeof(USBD_PIPE_INFORMATION) * p;
      FillPipeInformation(rec->endpoints[p], pipe);
      if (!ApplyPipeEntry(prefix, &entryPos, entry, pipe))
        Log(kLogDebug, u"CUsbDevice::ConvertNetworkToUrb: No more IN-buffer to set correct "
               u"MaximumTransferSize");
    }
  } else {
    FillAbsentInterface(info);
  }
  NetUrbRequest r;
  r.urbLength = kInfo + length;
  r.interfaces.push_back(kInfo);
  return r;
}

}  // namespace

const NetUrbFunctionRow* FindNetUrbFunction(USHORT function) {
  if (const NetUrbFunctionRow* row = drivers::FindUrbFunction(function)) return row;
  for (const NetUrbFunctionRow& row : kServiceFunctions)
    if (row.function == function) return &row;
  return nullptr;
}

bool NetUrbCarriesRequestBytes(USHORT f) {
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  return row && row->setupPacket;
}

uint64_t NetUrbContainerSize(std::span<const BYTE> header) {
  if (header.size() < kNetUrbHeaderBytes) return 0;
  const NetUrbHeader h = ReadNetUrbHeader(header.data());
  const NetUrbFunctionRow* row = FindNetUrbFunction(h.wFunction);
  uint64_t size = row && row->request ? row->containerSize : kAny;
  if (row && row->request && row->plusTransferLength) {
    size += h.dwTransferBufferLength;
    if (row->form == NetUrbForm::kIsochronous) size += 4ull * NetGet<DWORD>(h.Request, 4);
  }
  return size > kMaxRequestContainer ? 0 : size;
}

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
      if (h.Request[0] == 0 || h.Request[1] == 0) return NetUrbConvert::kOk;
      if (2ull * h.Request[1] > payload || payload > kMaxSelectPayload) return NetUrbConvert::kOk;
      *prefix = payload;
      return NetUrbConvert::kOk;
    case NetUrbForm::kSelectInterface:
      if (payload <= kMaxSelectPayload) *prefix = payload;
      return NetUrbConvert::kOk;
    default:
      return NetUrbConvert::kOk;
  }
}

NetUrbRequest ConvertNetworkToUrb(std::span<const BYTE> header, std::span<const BYTE> prefix,
                                  DWORD payload, std::span<BYTE> c,
                                  const NetUrbRequestContext& context) {
  if (header.size() < kNetUrbHeaderBytes || prefix.size() > payload)
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER);
  if (c.size() < kUrbOff + kUrbClear)
    return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
  const NetUrbHeader h = ReadNetUrbHeader(header.data());
  const USHORT f = h.wFunction;
  urb_container_header_t ch{};
  ch.status = h.dwContainerStatus;
  ch.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  ch.irp_id = h.dwIrpId;
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  if (!row || !row->request) {
    Log(kLogError, u"ConvertNetworkToUrb: Unknown function %d", f);
    return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_URB_FUNCTION);
  }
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
  std::memset(urb, 0, kUrbClear);
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), f);
  NetSet<ULONG>(urb, offsetof(_URB_HEADER, Status), h.dwUrbStatus);

  // The pipe a request names must be one a select answer gave; only the default control
  // pipe has no handle, and a transfer on it is a control transfer.
  ULONGLONG pipe = 0;
  if (row->namesPipe) {
    const bool known = context.lookupPipe && context.lookupPipe(h.dwPipeKey, &pipe);
    const bool transfer =
        row->form == NetUrbForm::kBulkOrInterrupt || row->form == NetUrbForm::kIsochronous;
    if (!known || (transfer && pipe == 0)) {
      Log(kLogError, u"ConvertNetworkToUrb: unknown pipe %x (function %d)", DWORD(h.dwPipeKey), f);
      return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
  }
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
      r = BuildIsoch(h, prefix, payload, c, pipe);
      break;
    case NetUrbForm::kSelectConfiguration:
      r = BuildSelectConfiguration(h, prefix, payload, c, context);
      break;
    case NetUrbForm::kSelectInterface:
      r = BuildSelectInterface(h, prefix, payload, c, context);
      break;
    case NetUrbForm::kPipeRequest: {
      USHORT fn = NetGet<USHORT>(h.Request, 0);
      if (fn == 0) fn = URB_FUNCTION_ABORT_PIPE;
      const NetUrbFunctionRow* inner = FindNetUrbFunction(fn);
      if (!inner || inner->request || inner->form != NetUrbForm::kPipeRequest) {
        Log(kLogError, u"ConvertNetworkToUrb: Unknown pipe request %d", fn);
        return Refused(NetUrbConvert::kMalformed, USBD_STATUS_INVALID_URB_FUNCTION);
      }
      NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), fn);
      NetSet<ULONGLONG>(urb, offsetof(_URB_PIPE_REQUEST, PipeHandle), pipe);
      break;
    }
    case NetUrbForm::kResetPort:
    case NetUrbForm::kCancel:
      break;
  }
  if (r.result != NetUrbConvert::kOk) return r;
  if (row->form == NetUrbForm::kSelectConfiguration || row->form == NetUrbForm::kSelectInterface) {
    // Nothing follows the select payload; the configuration descriptor (select
    // configuration) is counted in datasize.
    r.dataLength = 0;
    const size_t extra = row->form == NetUrbForm::kSelectConfiguration && r.configurationValue
                             ? context.configuration->raw.size()
                             : 0;
    ch.datasize = static_cast<DWORD>(r.urbLength + extra);
  } else {
    if (uint64_t(kUrbOff) + r.urbLength + r.dataLength > c.size()) {
      Log(kLogError, u"ConvertNetworkToUrb: payload of %u bytes does not fit (function %d)",
          r.dataLength, f);
      return Refused(NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER);
    }
    ch.datasize = static_cast<DWORD>(r.urbLength + r.dataLength);
  }
  NetSet<USHORT>(urb, offsetof(_URB_HEADER, Length), static_cast<USHORT>(r.urbLength));
  if (row->setupPacket)
    std::memcpy(urb + offsetof(_URB_CONTROL_TRANSFER, SetupPacket), h.Request, 8);
  std::memcpy(c.data(), &ch, sizeof ch);
  return r;
}

uint64_t CUsbDevice::GetRequiredContainerSize(const BYTE* header) {
  return NetUrbContainerSize(std::span<const BYTE>(header, kNetUrbHeaderBytes));
}

// ---------------------------------------------------------------------------------------------
// Client message -> container: the device reads the payload (the part the conversion needs,
// then the data stage straight into the container) and keeps its own state; the parsing is
// the converter's above.
// ---------------------------------------------------------------------------------------------

BOOL CUsbDevice::ConvertNetworkToUrb(const BYTE* header, BYTE* c, size_t capacity,
                                     DWORD dwLength, BOOL /*bFlagged: converted like kind 6*/) {
  m_dwRefusal = 0;
  if (dwLength < kNetUrbHeaderBytes) return FALSE;
  m_dwUnread = dwLength - kNetUrbHeaderBytes;
  const DWORD payload = m_dwUnread;  // P: what follows the NetUrbHeader in the connection
  const std::span<const BYTE> head(header, kNetUrbHeaderBytes);
  const NetUrbHeader h = ReadNetUrbHeader(header);
  const NetUrbFunctionRow* row = FindNetUrbFunction(h.wFunction);

  DWORD prefix = 0;
  ULONG refusal = 0;
  if (NetUrbPrefixLength(head, payload, &prefix, &refusal) != NetUrbConvert::kOk)
    return Refuse(refusal);
  m_Payload.resize(prefix);
  if (prefix > 0 && !ReadPayload(m_Payload.data(), prefix)) return FALSE;

  NetUrbRequestContext context;
  context.lookupPipe = [this](DWORD key, ULONGLONG* handle) { return LookupPipe(key, handle); };
  context.fullPipeEntries = m_bFullPipeEntries != 0;
  UsbConfigRecord config;
  if (row && (row->form == NetUrbForm::kSelectConfiguration ||
              row->form == NetUrbForm::kSelectInterface)) {
    CsLock lock(&m_csDevice);
    const uint8_t value =
        row->form == NetUrbForm::kSelectConfiguration ? h.Request[0] : m_bCurrentConfig;
    auto it = m_pInstance->configsByValue.find(value);
    if (it != m_pInstance->configsByValue.end()) {
      config = it->second;
      context.configuration = &config;
    }
    context.configurationHandle = m_hConfiguration;
  }
  const NetUrbRequest r = ::ConvertNetworkToUrb(head, std::span<const BYTE>(m_Payload.data(), prefix),
                                                payload, std::span<BYTE>(c, capacity), context);
  if (r.result != NetUrbConvert::kOk) return Refuse(r.refusal);
  if (row->form == NetUrbForm::kCancel) return TRUE;
  if (row->form == NetUrbForm::kResetPort) {
    if (m_pMassStorageOptimizer) m_pMassStorageOptimizer->ResetPort();
    return TRUE;
  }
  BYTE* urb = c + kUrbOff;
  for (size_t pos : r.interfaces)
    NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(urb + pos),
                                NetGet<USHORT>(urb + pos, offsetof(USBD_INTERFACE_INFORMATION, Length)),
                                false);
  if (r.selectsConfiguration) {
    CsLock lock(&m_csDevice);
    m_bCurrentConfig = r.configurationValue;
  }
  if (row->form == NetUrbForm::kBulkOrInterrupt &&
      h.dwTransferBufferLength > kSplitReadThreshold &&
      !StartSplitRead(h, c, capacity))
    return FALSE;
  // The data stage goes straight from the connection into the container after the URB.
  if (r.dataLength > 0 && !ReadPayload(urb + r.urbLength, r.dataLength)) return FALSE;

  // Optimizer hooks: an isochronous stream may take its pipe's requests over.
  if (m_pIsochOptimizer) {
    auto* container = reinterpret_cast<urb_container_header_t*>(c);
    const DWORD size = kUrbOff + container->datasize;
    const USHORT urbFunction = NetGet<USHORT>(urb, offsetof(_URB_HEADER, Function));
    if (urbFunction == URB_FUNCTION_ABORT_PIPE) {
      m_pIsochOptimizer->AbortPipe(h.dwPipeKey, h.dwIrpId, 0);
    } else if (urbFunction == URB_FUNCTION_SYNC_RESET_PIPE ||
               urbFunction == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
               urbFunction == URB_FUNCTION_SYNC_CLEAR_STALL) {
      if (m_pIsochOptimizer->ResetPipe(container, size, h.dwPipeKey, 0)) return FALSE;
    } else if (urbFunction == URB_FUNCTION_ISOCH_TRANSFER) {
      if (m_pIsochOptimizer->AddUrbToCaching(container, size, h.dwPipeKey) == 0) return FALSE;
    }
  }
  return TRUE;
}

BOOL CUsbDevice::StartSplitRead(const NetUrbHeader& h, BYTE* c, size_t /*capacity*/) {
  BYTE* urb = c + kUrbOff;
  const DWORD length = h.dwTransferBufferLength;
  DWORD maxPacket = 0;
  bool configFound = false, outPipe = false, endpointFound = false;
  EnterCriticalSection(&m_csDevice);
  auto it = m_pInstance->configsByValue.find(m_bCurrentConfig);
  if (it != m_pInstance->configsByValue.end()) {
    configFound = true;
    for (const UsbInterfaceGroup& group : it->second.groups) {
      for (const UsbInterfaceRecord& rec : group) {
        for (const auto& ep : rec.endpoints) {
          if (MakePipeKey(ep[2], ep[3]) == h.dwPipeKey && !endpointFound) {
            endpointFound = true;
            maxPacket = (ep[4] | (ep[5] << 8)) & 0x7FF;
            outPipe = (ep[2] & 0x80) == 0;
          }
        }
      }
    }
  }
  LeaveCriticalSection(&m_csDevice);
  if (!configFound) {
    Log(kLogDebug, u"CUsbDevice::SubmitUrb: Configuration descriptor not found");
    return TRUE;
  }
  if (!endpointFound || outPipe) return TRUE;  // submitted whole
  if (maxPacket == 0) {
    // No chunk size can be made from it; a whole read of this size is not submitted either.
    Log(kLogError, u"CUsbDevice::SubmitUrb: pipe %x has packet size 0, read of %d bytes refused",
        DWORD(h.dwPipeKey), length);
    return Refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  const DWORD chunk = maxPacket * (kSplitChunkMax / maxPacket);
  Log(kLogDebug, u"CUsbDevice::SubmitUrb: Big URB detected on pipe %x (READ), id=%d, size=%d, splitting",
      DWORD(h.dwPipeKey), DWORD(h.dwIrpId), length);
  const uint64_t need = uint64_t(length) + kNetUrbMessageHeader;
  const DWORD parts = static_cast<DWORD>((uint64_t(length) + chunk - 1) / chunk);
  EnterCriticalSection(&m_csDevice);
  if (m_SplitReads.count(h.dwIrpId)) {
    // The running read keeps its record: its parts still complete under this id.
    LeaveCriticalSection(&m_csDevice);
    Log(kLogError, u"CUsbDevice::SubmitUrb: split read id=%d is already running, refused",
        DWORD(h.dwIrpId));
    return Refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  std::unique_ptr<SplitRead> split;
  for (auto p = m_SplitPool.begin(); p != m_SplitPool.end(); ++p) {
    if ((*p)->buffer.size() >= need) {
      split = std::move(*p);
      m_SplitPool.erase(p);
      break;
    }
  }
  if (!split) {
    split.reset(new (std::nothrow) SplitRead);
    if (split) {
      try {
        split->buffer.resize(need);
      } catch (const std::bad_alloc&) {
        split.reset();
      }
    }
  }
  if (!split) {
    LeaveCriticalSection(&m_csDevice);
    Log(kLogDebug, u"CUsbDevice::SubmitUrb Can`t allocate memory for URB (size=%d, err=%d)!",
        static_cast<DWORD>(need), 8);
    return TRUE;
  }
  split->dwTotal = length;
  split->dwChunk = chunk;
  split->dwPartsLeft = parts - 1;
  split->dwWriteOffset = kNetUrbMessageHeader;
  split->dwReceived = 0;
  m_SplitReads[h.dwIrpId] = std::move(split);
  NetSet<ULONG>(urb, 36, chunk);
  NetSet<ULONG>(urb, 32, NetGet<ULONG>(urb, 32) & ~USBD_SHORT_TRANSFER_OK);
  NetSet<DWORD>(c, offsetof(urb_container_header_t, datasize), NetGet<USHORT>(urb, 0));
  NetSet<DWORD>(c, offsetof(urb_container_header_t, irp_id), h.dwIrpId);
  SplitRead* const started = m_SplitReads[h.dwIrpId].get();
  LeaveCriticalSection(&m_csDevice);
  // The driver call without the device lock; a part that fails to go leaves no completion
  // behind, so nothing else can have taken the record meanwhile.
  const BOOL ok = DoSubmit(c, kUrbOff + NetGet<USHORT>(urb, 0));
  if (!ok) {
    EnterCriticalSection(&m_csDevice);
    auto s = m_SplitReads.find(h.dwIrpId);
    if (s != m_SplitReads.end() && s->second.get() == started) {
      m_SplitPool.push_back(std::move(s->second));
      m_SplitReads.erase(s);
    }
    LeaveCriticalSection(&m_csDevice);
    return Refuse(USBD_STATUS_REQUEST_FAILED);
  }
  Log(kLogDebug, u"CUsbDevice::SubmitUrb: splitted URB sent (1 of total %d), id=%d, size=%d", parts,
      DWORD(h.dwIrpId), chunk);
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Completion record -> answer
// ---------------------------------------------------------------------------------------------

namespace {

// Bytes of the copy every answer may read: the longest fixed URB form.
constexpr size_t kSavedMinimum = kUrbOff + sizeof(_URB_ISOCH_TRANSFER);

// The row of a URB function a driver completes; the service's own functions never come back.
const NetUrbFunctionRow* FindCompletedFunction(USHORT f) {
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  return row && row->function < kNetUrbSelectConfiguration ? row : nullptr;
}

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
  NetUrbAnswer a;
  const BYTE* su = S + kUrbOff;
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
    const size_t descriptorBytes = savedSize > kUrbOff + urbLength ? savedSize - kUrbOff - urbLength : 0;
    const bool selected =
        NetGet<ULONGLONG>(su, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor)) != 0 &&
        descriptorBytes >= 9 && descriptor[1] == 2;
    const unsigned maxInterfaces = selected ? descriptor[4] : 0;
    if (selected) configValue = descriptor[5];
    for (size_t pos = offsetof(_URB_SELECT_CONFIGURATION, Interface);
         a.interfaces.size() < maxInterfaces && pos + kInfoHeader <= urbAvail;) {
      const USHORT len = NetGet<USHORT>(su, pos + offsetof(USBD_INTERFACE_INFORMATION, Length));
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
    if (ok && urbAvail >= kInfo + kInfoHeader) {
      const USHORT len = NetGet<USHORT>(su, kInfo + offsetof(USBD_INTERFACE_INFORMATION, Length));
      if (len >= kInfoHeader && kInfo + size_t(len) <= urbAvail)
        a.interfaces.push_back({su + kInfo, len, {}});
    }
  }

  uint64_t pipesTotal = 0;
  for (NetUrbSelectedInterface& l : a.interfaces) {
    const DWORD pipes = std::min<DWORD>(
        NetGet<ULONG>(l.info, offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes)),
        static_cast<DWORD>((l.length - kInfoHeader) / kPipe));
    for (DWORD p = 0; p < pipes; ++p) {
      const BYTE* pipe = l.info + kInfoHeader + kPipe * p;
      const DWORD key =
          MakePipeKey(pipe[offsetof(USBD_PIPE_INFORMATION, EndpointAddress)],
                      static_cast<uint8_t>(NetGet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeType))));
      l.pipes.push_back({key, NetGet<ULONGLONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeHandle))});
    }
    pipesTotal += pipes;
  }
  a.pipesValid = ok;
  const uint64_t payload =
      (f == URB_FUNCTION_SELECT_CONFIGURATION ? 2ull * a.interfaces.size() : 0) + pipesTotal * entry;
  std::vector<BYTE>& out = *context.answer;
  try {
    out.assign(kNetUrbMessageHeader + payload, 0);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"ConvertUrbToNetwork: Not enought memory");
    a.result = NetUrbConvert::kTooLarge;
    return a;
  }
  BYTE* msg = out.data();
  BYTE* nh = msg + 12;
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwIrpId),
                   NetGet<DWORD>(S, offsetof(urb_container_header_t, irp_id)));
  NetSet<USHORT>(nh, offsetof(NetUrbHeader, wFunction),
                 f == URB_FUNCTION_SELECT_CONFIGURATION ? kNetUrbSelectConfiguration
                                                        : kNetUrbSelectInterface);
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwUrbStatus), urbStatus);
  NetSet<DWORD>(nh, offsetof(NetUrbHeader, dwContainerStatus), status);
  BYTE* request = nh + offsetof(NetUrbHeader, Request);
  size_t pos = kNetUrbMessageHeader;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
    request[0] = configValue;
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

NetUrbCompletion ReadNetUrbCompletion(
    std::span<const BYTE> record, const std::function<bool(ULONGLONG handle, DWORD* key)>& findPipeKey) {
  NetUrbCompletion c;
  if (record.size() < kCompletionGap + kUrbOff) return c;
  std::memcpy(&c.header, record.data() + kCompletionGap, sizeof c.header);
  const urb_container_header_t& hdr = c.header;
  const uint64_t recordSize = uint64_t(kCompletionGap) + kUrbOff + hdr.datasize;
  if (recordSize > record.size()) return c;
  if (hdr.iocode == IOCTL_INTERNAL_USB_RESET_PORT) {
    c.resetPort = true;
    c.result = NetUrbConvert::kOk;
    return c;
  }
  if (hdr.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Log(kLogError, u"URBCOVERT: Not urb submit, code: %d", hdr.iocode);
    return c;
  }
  if (hdr.datasize < 8) {
    Log(kLogError, u"ConvertUrbToNetwork: completion without a URB (datasize %u)", hdr.datasize);
    return c;
  }
  const BYTE* urb = record.data() + kCompletionGap + kUrbOff;
  const USHORT urbLength = NetGet<USHORT>(urb, offsetof(_URB_HEADER, Length));
  c.function = NetGet<USHORT>(urb, offsetof(_URB_HEADER, Function));
  c.urbLength = std::min<size_t>(urbLength, hdr.datasize);
  c.dataLength = hdr.datasize > urbLength ? hdr.datasize - urbLength : 0;
  constexpr size_t kHandle = offsetof(_URB_CONTROL_TRANSFER, PipeHandle);
  if (kHandle + 8 <= c.urbLength) c.pipeHandle = NetGet<ULONGLONG>(urb, kHandle);
  if (NetUrbAnswerNamesPipe(c.function) && c.pipeHandle != 0 && findPipeKey)
    c.pipeKnown = findPipeKey(c.pipeHandle, &c.pipeKey);
  if (!c.pipeKnown) c.pipeKey = 0;
  c.result = NetUrbConvert::kOk;
  return c;
}

bool SaveNetUrbCompletion(std::span<const BYTE> record, NetUrbCompletion* completion,
                          std::vector<BYTE>* copy) {
  const BYTE* container = record.data() + kCompletionGap;
  const size_t saved =
      kUrbOff + (completion->function == URB_FUNCTION_SELECT_CONFIGURATION ? completion->header.datasize
                                                                           : completion->urbLength);
  try {
    copy->assign(container, container + saved);
    if (copy->size() < kSavedMinimum) copy->resize(kSavedMinimum, 0);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"ConvertUrbToNetwork: Not enought memory");
    return false;
  }
  completion->saved = saved;
  return true;
}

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
  const ULONG transferFlags = NetGet<ULONG>(su, offsetof(_URB_CONTROL_TRANSFER, TransferFlags));
  const ULONG transferLength = NetGet<ULONG>(su, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength));
  // The direction of a transfer: its pipe's, or the transfer flags' for a pipe not in the map.
  const bool in = completion.pipeKnown ? PipeKeyIsIn(pipeKey)
                                       : (transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  DWORD messageKind = kMsgUrb;
  if (form == NetUrbForm::kBulkOrInterrupt && context.interruptAnswers && completion.pipeKnown &&
      PipeKeyIsIn(pipeKey) && PipeKeyType(pipeKey) == 3)
    messageKind = kMsgUrbInterrupt;

  // Isochronous packets that the URB really holds.
  constexpr size_t kPackets = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
  constexpr size_t kPacket = sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  DWORD packets = 0;
  if (form == NetUrbForm::kIsochronous) {
    constexpr size_t kCount = offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets);
    const DWORD n = kCount + 4 <= urbAvail ? NetGet<ULONG>(su, kCount) : 0;
    const size_t room = urbAvail > kPackets ? (urbAvail - kPackets) / kPacket : 0;
    packets = static_cast<DWORD>(std::min<size_t>(n, room));
  }
  BYTE* dataStart = rec + kCompletionGap + kUrbOff + urbAvail;
  const size_t front = messageKind == kMsgUrbInterrupt ? kNetUrbInterruptHeader
                                                       : kNetUrbMessageHeader + 8ull * packets;
  if (size_t(dataStart - rec) < front) {
    Log(kLogError, u"ConvertUrbToNetwork: no room for the answer (function %d)", f);
    return Failed(NetUrbConvert::kMalformed);
  }
  BYTE* msg = dataStart - front;
  BYTE* nh = msg + (messageKind == kMsgUrbInterrupt ? 16 : 12);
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
  bool noData = urbAvail >= hdr.datasize;

  switch (form) {
    case NetUrbForm::kPipeRequest:
      // Abort and the resets answer as the pipe request they came from.
      NetSet<USHORT>(nh, offsetof(NetUrbHeader, wFunction), kNetUrbPipeRequest);
      NetSet<DWORD>(nh, kPipeKey, pipeKey);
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
      if (!in) noData = true;
      break;
    case NetUrbForm::kIsochronous: {
      uint64_t sum = 0;
      for (DWORD i = 0; i < packets; ++i) {
        const BYTE* p = su + kPackets + kPacket * i;
        const ULONG offset = NetGet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset));
        ULONG len;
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
    default:
      Log(kLogError, u"ConvertUrbToNetwork: Unknown function: %d", f);
      break;
  }
  if (NetUrbCarriesRequestBytes(f))
    std::memcpy(nh + kRequest, su + offsetof(_URB_CONTROL_TRANSFER, SetupPacket), 8);
  if (!noData) length += dataLength;
  if (length > 0xFFFFFFFFull) return Failed(NetUrbConvert::kTooLarge);
  WriteMessageHeader(msg, messageKind, static_cast<DWORD>(length));
  NetUrbAnswer a;
  a.kind = messageKind;
  a.message = msg;
  a.header = nh;
  a.length = static_cast<DWORD>(length);
  a.dataLength = noData ? 0 : dataLength;
  return a;
}

// The device's side of an answer: its optimizers see the record first, split reads are put
// together here, and what a select answer reports goes into the configuration and pipe map.
BOOL CUsbDevice::ConvertUrbToNetwork(BYTE* record, size_t size, DWORD* outLength, BYTE** message,
                                     DWORD* kind) {
  const std::span<BYTE> whole(record, size);
  NetUrbCompletion done = ReadNetUrbCompletion(
      whole, [this](ULONGLONG handle, DWORD* key) { return FindPipeKey(handle, key) != FALSE; });
  if (done.result != NetUrbConvert::kOk) return FALSE;
  NetUrbAnswerContext context;
  context.fullPipeEntries = m_bFullPipeEntries != 0;
  context.interruptAnswers = m_pHidOptimizer != nullptr;
  context.answer = &m_Answer;
  if (done.resetPort) {
    const NetUrbAnswer a = ::ConvertUrbToNetwork(whole, done, {}, context);
    if (a.result != NetUrbConvert::kOk) return FALSE;
    *kind = a.kind;
    *outLength = a.length;
    *message = a.message;
    return TRUE;
  }
  const USHORT f = done.function;
  const DWORD pipeKey = done.pipeKey;
  BYTE* container = record + kCompletionGap;
  BYTE* urb = container + kUrbOff;
  const DWORD datasize = done.header.datasize;

  if (f == URB_FUNCTION_ISOCH_TRANSFER && m_pIsochOptimizer) {
    if (m_pIsochOptimizer->UrbCompleted(reinterpret_cast<urb_container_header_t*>(container),
                                        kUrbOff + datasize, pipeKey))
      return FALSE;
  }
  if ((f == URB_FUNCTION_CONTROL_TRANSFER || f == URB_FUNCTION_CONTROL_TRANSFER_EX) &&
      done.urbLength >= sizeof(_URB_CONTROL_TRANSFER)) {
    // A configuration descriptor read by the client: learned, so that a later select of it
    // finds it.
    const BYTE* setup = urb + offsetof(_URB_CONTROL_TRANSFER, SetupPacket);
    if (f == URB_FUNCTION_CONTROL_TRANSFER && NetGet<ULONG>(urb, offsetof(_URB_HEADER, Status)) == 0 &&
        setup[0] == 0x80 && setup[1] == 6 && setup[3] == 2) {
      if (done.dataLength >= 9 &&
          NetGet<USHORT>(urb + done.urbLength, 2) ==
              NetGet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength)))
        LearnConfigurationLocked(urb + done.urbLength, done.dataLength);
    }
    if (m_pIsochOptimizer)
      m_pIsochOptimizer->ControlTransfer(reinterpret_cast<urb_container_header_t*>(container),
                                         kUrbOff + datasize);
  }
  if (!SaveNetUrbCompletion(whole, &done, &m_SavedCopy)) return FALSE;
  const BYTE* S = m_SavedCopy.data();
  if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    bool handled = false;
    const BOOL r = SplitAnswer(record, S, done.saved, outLength, message, &handled);
    if (handled) {
      if (r) *kind = kMsgUrb;
      return r;
    }
  }

  const NetUrbAnswer a = ::ConvertUrbToNetwork(whole, done, m_SavedCopy, context);
  if (a.selectsConfiguration) {
    // Even when its answer cannot be built: the driver has selected it.
    CsLock lock(&m_csDevice);
    if (a.configurationSelected) m_bCurrentConfig = a.configurationValue;
    m_hConfiguration = a.configurationHandle;
  }
  if (a.result != NetUrbConvert::kOk) return FALSE;
  for (const NetUrbSelectedInterface& l : a.interfaces) {
    if (a.pipesValid) {
      CsLock lock(&m_csDevice);
      for (const auto& [key, handle] : l.pipes) SetPipeLocked(key, handle);
    }
    NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(l.info),
                                l.length, true);
  }
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  if (row && row->form == NetUrbForm::kPipeRequest && f < kNetUrbSelectConfiguration) {
    if (m_pMassStorageOptimizer && m_pMassStorageOptimizer->ResetPipeCompletePhys(a.header))
      return FALSE;
    if (m_pIsochOptimizer) {
      if (f == URB_FUNCTION_ABORT_PIPE) {
        m_pIsochOptimizer->AbortPipe(pipeKey, done.header.irp_id, 1);
      } else if (m_pIsochOptimizer->ResetPipe(
                     reinterpret_cast<urb_container_header_t*>(m_SavedCopy.data()),
                     static_cast<DWORD>(done.saved), pipeKey, 1)) {
        return FALSE;
      }
    }
  }
  if (a.kind == kMsgUrb && f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
      m_pMassStorageOptimizer &&
      m_pMassStorageOptimizer->OutBulkPhys(a.header, a.dataLength,
                                           reinterpret_cast<const urb_container_header_t*>(S)))
    return FALSE;
  *kind = a.kind;
  *outLength = a.length;
  *message = a.message;
  return TRUE;
}

BOOL CUsbDevice::SplitAnswer(BYTE* record, const BYTE* S, size_t /*savedSize*/,
                             DWORD* outLength, BYTE** message, bool* handled) {
  *handled = false;
  const urb_container_header_t* rh =
      reinterpret_cast<const urb_container_header_t*>(record + kCompletionGap);
  const DWORD irp = rh->irp_id;
  const DWORD datasize = rh->datasize;
  const BYTE* su = S + kUrbOff;
  const USHORT urbLength = NetGet<USHORT>(su, 0);
  EnterCriticalSection(&m_csDevice);
  auto it = m_SplitReads.find(irp);
  if (it == m_SplitReads.end()) {
    LeaveCriticalSection(&m_csDevice);
    return FALSE;
  }
  SplitRead* split = it->second.get();
  DWORD key = 0;
  const ULONGLONG handle = NetGet<ULONGLONG>(su, 24);
  const bool found = handle != 0 && FindPipeKeyLocked(handle, &key);
  if (!found || !PipeKeyIsIn(key)) {
    if (!found) Log(kLogDebug, u"ConvertUrbToNetwork: splitted URB can`t find virt pipe handle ");
    m_SplitPool.push_back(std::move(it->second));
    m_SplitReads.erase(it);
    LeaveCriticalSection(&m_csDevice);
    return FALSE;  // answered normally
  }
  *handled = true;
  const DWORD partLength = datasize > urbLength ? datasize - urbLength : 0;
  const uint64_t room = split->buffer.size() - split->dwWriteOffset;
  const DWORD take = static_cast<DWORD>(std::min<uint64_t>(partLength, room));
  std::memcpy(split->buffer.data() + split->dwWriteOffset,
              record + kCompletionGap + kUrbOff + std::min<DWORD>(urbLength, datasize), take);
  split->dwWriteOffset += take;
  split->dwReceived += take;
  Log(kLogDebug, u"ConvertUrbToNetwork: splitted URB (READ) completed (%d left), current data size=%d ",
      split->dwPartsLeft, split->dwReceived);
  const ULONG urbStatus = NetGet<ULONG>(su, 4);
  const DWORD status = NetGet<DWORD>(S, offsetof(urb_container_header_t, status));
  if (urbStatus == 0 && status == 0 && split->dwPartsLeft > 0 && take == split->dwChunk &&
      partLength == split->dwChunk) {
    DWORD size;
    ULONG flags = NetGet<ULONG>(m_SavedCopy.data() + kUrbOff, 32);
    const DWORD left = split->dwPartsLeft - 1;
    if (split->dwPartsLeft == 1) {
      size = split->dwTotal % split->dwChunk;
      if (size == 0) size = split->dwChunk;
      flags |= USBD_SHORT_TRANSFER_OK;
      Log(kLogDebug, u"CUsbDevice::SubmitUrb: last splitted URB sent (left %d), id=%d, size=%d", left, irp,
          size);
    } else {
      size = split->dwChunk;
      flags &= ~USBD_SHORT_TRANSFER_OK;
      Log(kLogDebug, u"CUsbDevice::SubmitUrb: splitted URB sent (left %d), id=%d, size=%d", left, irp, size);
    }
    BYTE* next = m_SavedCopy.data();
    NetSet<ULONG>(next + kUrbOff, 32, flags);
    NetSet<ULONG>(next + kUrbOff, 36, size);
    NetSet<ULONG>(next + kUrbOff, 4, 0);
    NetSet<DWORD>(next, offsetof(urb_container_header_t, datasize), urbLength);
    NetSet<DWORD>(next, offsetof(urb_container_header_t, status), 0);
    NetSet<DWORD>(next, offsetof(urb_container_header_t, flags), ZQ_CONTAINER_FLAGS_REQUEST);
    // Counted before the driver call, which runs without the device lock: the record stays,
    // since only this thread ends a running split read.
    --split->dwPartsLeft;
    LeaveCriticalSection(&m_csDevice);
    if (DoSubmit(next, kUrbOff + urbLength)) return FALSE;
    EnterCriticalSection(&m_csDevice);
    ++split->dwPartsLeft;
    it = m_SplitReads.find(irp);
    // The next part cannot be requested: answer with what came so far.
  }
  Log(kLogDebug, u"ConvertUrbToNetwork: Last of splitted URB (READ) completed");
  BYTE* msg = split->buffer.data();
  std::memset(msg + 8, 0, kNetUrbMessageHeader - 8);
  NetSet<DWORD>(msg, 12, irp);
  NetSet<USHORT>(msg, 16, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  NetSet<DWORD>(msg, 18, urbStatus);
  NetSet<DWORD>(msg, 22, status);
  NetSet<DWORD>(msg, 26, NetGet<ULONG>(su, 32));
  NetSet<DWORD>(msg, 30, key);
  NetSet<DWORD>(msg, 34, split->dwReceived);
  const DWORD length = kNetUrbMessageHeader + split->dwReceived;
  WriteMessageHeader(msg, kMsgUrb, length);
  // The answer leaves in m_Answer's block, so the pooled record never shares its buffer with
  // a message still being sent.
  m_Answer.swap(split->buffer);
  m_SplitPool.push_back(std::move(it->second));
  m_SplitReads.erase(it);
  LeaveCriticalSection(&m_csDevice);
  *outLength = length;
  *message = m_Answer.data();
  return TRUE;
}

void CUsbDevice::NotifyOptimizersOfInterface(const USBD_INTERFACE_INFORMATION* info,
                                             size_t length, bool answer) {
  const BYTE* p = reinterpret_cast<const BYTE*>(info);
  if (length < 24) return;
  const uint8_t cls = p[4], sub = p[5], proto = p[6];
  if (answer && cls == 8 && sub == 6 && proto == 0x50 && m_pMassStorageOptimizer)
    m_pMassStorageOptimizer->ProcessInterface(info, length);
  if (m_pIsochOptimizer && ((!answer && cls == 1 && sub == 2) || (cls == 14 && sub == 2)))
    m_pIsochOptimizer->OnInterfaceSelected(info, length);
}

void CUsbDevice::LearnConfigurationLocked(const BYTE* descriptor, size_t length) {
  if (length < 9) return;
  const size_t total = NetGet<USHORT>(descriptor, 2);
  if (total > length || descriptor[1] != 2) return;
  EnterCriticalSection(&m_csDevice);
  if (m_pInstance->configsByValue.find(descriptor[5]) == m_pInstance->configsByValue.end()) {
    std::vector<uint8_t> copy(descriptor, descriptor + total);
    std::vector<uint8_t> strings;
    ParseConfDescr(copy.data(), copy.size(), m_pInstance, &strings, nullptr);
  }
  LeaveCriticalSection(&m_csDevice);
}
