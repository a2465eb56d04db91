// Conversions between client URB messages and driver URB containers. Every length that comes
// from the client (message length, transfer lengths, packet and interface counts) or from the
// driver (datasize, URB Length, counts inside a completed URB) is checked against what
// remains, in 64-bit arithmetic, before anything is read or written: a bad message fails that
// one request and nothing else.
#include "usb/net_urb.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pal/sync.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_support.h"

using usbsupport::Log;

namespace {

constexpr size_t kUrbOff = 24;  // the URB inside a container
// Largest select payload a client may send: 255 pairs and 255 interfaces of 30 pipes.
constexpr uint64_t kMaxSelectPayload = 2 * 255 + 255 * 30 * kPipeEntryFull;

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
  std::memset(info, 0, USBD_INTERFACE_INFORMATION_HEADER + 24 * pipes);
  NetSet<USHORT>(info, 0, static_cast<USHORT>(24 + 24 * pipes));
  info[2] = number;
  info[3] = alternate;
  info[4] = rec.desc.bInterfaceClass;
  info[5] = rec.desc.bInterfaceSubClass;
  info[6] = rec.desc.bInterfaceProtocol;
  NetSet<ULONGLONG>(info, 8, interfaceHandle);
  NetSet<ULONG>(info, 16, static_cast<ULONG>(pipes));
}

// Applies the next client pipe entry to a pipe; false when fewer bytes than one entry remain.
bool ApplyPipeEntry(const std::vector<BYTE>& payload, size_t* pos, DWORD entry, BYTE* pipe) {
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

}  // namespace

bool NetUrbCarriesRequestBytes(USHORT f) {
  return f == 8 || f == 11 || f == 12 || (f >= 19 && f <= 21) || (f >= 23 && f <= 28) ||
         (f >= 31 && f <= 33) || (f >= 36 && f <= 42) || f == 50;
}

uint64_t CUsbDevice::GetRequiredContainerSize(const BYTE* header) {
  const NetUrbHeader h = ReadNetUrbHeader(header);
  const uint64_t len = h.dwTransferBufferLength;
  const USHORT f = h.wFunction;
  uint64_t size;
  if (f == 7) {
    size = 56;
  } else if (f == 8 || f == 11 || f == 12 || (f >= 23 && f <= 28) || f == 31 || f == 32 ||
             (f >= 36 && f <= 38) || (f >= 40 && f <= 42) || f == 50) {
    size = 160 + len;
  } else if (f == 9) {
    size = 152 + len;
  } else if (f == 10) {
    size = 176 + len + 4ull * NetGet<DWORD>(h.Request, 4);
  } else if ((f >= 13 && f <= 21) || (f >= 33 && f <= 35)) {
    size = 160;
  } else if (f == kNetUrbSelectConfiguration) {
    size = 12352;
  } else if (f == kNetUrbSelectInterface) {
    size = 6248;
  } else if (f == kNetUrbPipeRequest) {
    size = 64;
  } else if (f == kNetUrbResetPort || f == kNetUrbCancel) {
    size = 24;
  } else {
    size = 176;
  }
  return size > kMaxContainerSize ? 0 : size;
}

// ---------------------------------------------------------------------------------------------
// Client message -> container
// ---------------------------------------------------------------------------------------------

BOOL CUsbDevice::ConvertNetworkToUrb(const BYTE* header, BYTE* c, size_t capacity,
                                     DWORD dwLength, BOOL /*bFlagged: converted like kind 6*/) {
  const NetUrbHeader h = ReadNetUrbHeader(header);
  m_dwRefusal = 0;
  if (dwLength < kNetUrbHeaderBytes || capacity < kUrbOff + 152) return FALSE;
  m_dwUnread = dwLength - kNetUrbHeaderBytes;
  DWORD payload = m_dwUnread;  // P: what follows the NetUrbHeader in the connection

  urb_container_header_t ch{};
  ch.status = h.dwContainerStatus;
  ch.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  ch.irp_id = h.dwIrpId;
  if (h.wFunction == kNetUrbCancel) {
    ch.flags = ZQ_CONTAINER_FLAG_CANCEL;
    std::memcpy(c, &ch, sizeof ch);
    return TRUE;
  }
  ch.flags = ZQ_CONTAINER_FLAGS_REQUEST;
  BYTE* urb = c + kUrbOff;
  const USHORT f = h.wFunction;
  if (f != kNetUrbResetPort) {
    std::memset(urb, 0, 152);
    NetSet<USHORT>(urb, 2, f);
    NetSet<ULONG>(urb, 4, h.dwUrbStatus);
  }

  size_t urbLength = 0;
  bool datasizeSet = false;
  // The pipe a request names must be one a select answer gave; only the default control
  // pipe has no handle, and a transfer on it is a control transfer.
  ULONGLONG pipe = 0;
  const bool namesPipe = f == URB_FUNCTION_CONTROL_TRANSFER || f == URB_FUNCTION_CONTROL_TRANSFER_EX ||
                         f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                         f == URB_FUNCTION_ISOCH_TRANSFER || f == kNetUrbPipeRequest;
  if (namesPipe) {
    const bool known = LookupPipe(h.dwPipeKey, &pipe);
    const bool transfer = f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || f == URB_FUNCTION_ISOCH_TRANSFER;
    if (!known || (transfer && pipe == 0)) {
      Log(kLogError, u"ConvertNetworkToUrb: unknown pipe %x (function %d)", DWORD(h.dwPipeKey), f);
      return Refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
    }
  }
  auto pipeHandle = [&]() { return pipe; };
  switch (f) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      urbLength = 32;
      NetSet<ULONG>(urb, 24, NetGet<ULONG>(h.Request, 0));
      break;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
      urbLength = 136;
      NetSet<ULONGLONG>(urb, 24, pipeHandle());
      NetSet<ULONG>(urb, 32, h.dwTransferFlags);
      NetSet<ULONG>(urb, 36, h.dwTransferBufferLength);
      NetSet<ULONGLONG>(urb, 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      urbLength = 128;
      NetSet<ULONGLONG>(urb, 24, pipeHandle());
      NetSet<ULONG>(urb, 32, h.dwTransferFlags);
      NetSet<ULONG>(urb, 36, h.dwTransferBufferLength);
      NetSet<ULONGLONG>(urb, 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
      break;
    case URB_FUNCTION_ISOCH_TRANSFER:
      if (!BuildIsoch(h, c, capacity, &payload)) return FALSE;  // refusals set there
      urbLength = NetGet<USHORT>(urb, 0);
      break;
    case 11: case 12: case 36: case 37: case 40: case 41: case 38: case 39: case 42:
    case 19: case 20: case 21: case 33:
      urbLength = 136;
      NetSet<ULONG>(urb, 36, h.dwTransferBufferLength);
      NetSet<ULONGLONG>(urb, 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
      break;
    case 23: case 24: case 25: case 26: case 27: case 28: case 31: case 32:
      urbLength = 136;
      NetSet<ULONG>(urb, 32, h.dwTransferFlags);
      NetSet<ULONG>(urb, 36, h.dwTransferBufferLength);
      NetSet<ULONGLONG>(urb, 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
      break;
    case 13: case 14: case 15: case 16: case 17: case 18: case 34: case 35:
      // The client names the feature and the recipient's index where the answer reports
      // them (offsets 26 and 28).
      urbLength = 136;
      NetSet<USHORT>(urb, offsetof(_URB_CONTROL_FEATURE_REQUEST, FeatureSelector),
                     NetGet<USHORT>(h.Request, 0));
      NetSet<USHORT>(urb, offsetof(_URB_CONTROL_FEATURE_REQUEST, Index),
                     NetGet<USHORT>(h.Request, 2));
      break;
    case kNetUrbSelectConfiguration:
      if (!BuildSelectConfiguration(h, c, capacity, &payload)) return FALSE;
      urbLength = NetGet<USHORT>(urb, 0);
      datasizeSet = true;
      break;
    case kNetUrbSelectInterface:
      if (!BuildSelectInterface(h, c, capacity, &payload)) return FALSE;
      urbLength = NetGet<USHORT>(urb, 0);
      break;
    case kNetUrbPipeRequest: {
      USHORT fn = NetGet<USHORT>(h.Request, 0);
      if (fn == 0) fn = URB_FUNCTION_ABORT_PIPE;
      if (fn != URB_FUNCTION_ABORT_PIPE && fn != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL &&
          fn != URB_FUNCTION_SYNC_RESET_PIPE && fn != URB_FUNCTION_SYNC_CLEAR_STALL) {
        Log(kLogError, u"ConvertNetworkToUrb: Unknown pipe request %d", fn);
        return Refuse(USBD_STATUS_INVALID_URB_FUNCTION);
      }
      urbLength = 40;
      NetSet<USHORT>(urb, 2, fn);
      NetSet<ULONGLONG>(urb, 24, pipeHandle());
      break;
    }
    case kNetUrbResetPort:
      ch.iocode = IOCTL_INTERNAL_USB_RESET_PORT;
      ch.datasize = 0;
      std::memcpy(c, &ch, sizeof ch);
      if (m_pMassStorageOptimizer) m_pMassStorageOptimizer->ResetPort();
      return TRUE;
    default:
      Log(kLogError, u"ConvertNetworkToUrb: Unknown function %d", f);
      return Refuse(USBD_STATUS_INVALID_URB_FUNCTION);
  }
  if (f != kNetUrbSelectConfiguration && f != kNetUrbSelectInterface)
    NetSet<USHORT>(urb, 0, static_cast<USHORT>(urbLength));
  if (f < 256 && NetUrbCarriesRequestBytes(f)) std::memcpy(urb + 128, h.Request, 8);

  BOOL result = TRUE;
  if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
      h.dwTransferBufferLength > kSplitReadThreshold) {
    ch.datasize = static_cast<DWORD>(urbLength);
    std::memcpy(c, &ch, sizeof ch);
    result = StartSplitRead(h, c, capacity);
  }
  if (!result) return FALSE;

  if (!datasizeSet) {
    if (payload > 0) {
      if (uint64_t(kUrbOff) + urbLength + payload > capacity) {
        Log(kLogError, u"ConvertNetworkToUrb: payload of %u bytes does not fit (function %d)", payload, f);
        return Refuse(USBD_STATUS_INVALID_PARAMETER);
      }
      if (!ReadPayload(urb + urbLength, payload)) return FALSE;
    }
    ch.datasize = static_cast<DWORD>(urbLength + payload);
  } else {
    ch.datasize = NetGet<DWORD>(c, offsetof(urb_container_header_t, datasize));
  }
  std::memcpy(c, &ch, sizeof ch);

  // Optimizer hooks: an isochronous stream may take its pipe's requests over.
  if (m_pIsochOptimizer) {
    auto* container = reinterpret_cast<urb_container_header_t*>(c);
    const DWORD size = kUrbOff + ch.datasize;
    const USHORT urbFunction = NetGet<USHORT>(urb, 2);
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

BOOL CUsbDevice::BuildIsoch(const NetUrbHeader& h, BYTE* c, size_t capacity, DWORD* payload) {
  BYTE* urb = c + kUrbOff;
  const DWORD n = NetGet<DWORD>(h.Request, 4);
  const uint64_t descriptors = 8ull * n;
  if (n > kMaxIsochPackets || descriptors > *payload || h.dwTransferBufferLength < descriptors) {
    Log(kLogError, u"ConvertNetworkToUrb: malformed isochronous request (packets %u, length %u, "
           u"message %u)",
        n, DWORD(h.dwTransferBufferLength), DWORD(*payload));
    return Refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  const uint64_t urbLength = 152 + 12ull * n;
  if (kUrbOff + urbLength > capacity) return Refuse(USBD_STATUS_INVALID_PARAMETER);
  std::memset(urb + 152, 0, urbLength - 152);
  NetSet<USHORT>(urb, 0, static_cast<USHORT>(urbLength));
  ULONGLONG pipe = 0;
  LookupPipe(h.dwPipeKey, &pipe);  // known: checked by the caller
  NetSet<ULONGLONG>(urb, 24, pipe);
  NetSet<ULONG>(urb, 32, h.dwTransferFlags);
  NetSet<ULONG>(urb, 36, h.dwTransferBufferLength - static_cast<DWORD>(descriptors));
  NetSet<ULONGLONG>(urb, 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
  NetSet<ULONG>(urb, 128, NetGet<ULONG>(h.Request, 0));
  NetSet<ULONG>(urb, 132, n);
  if (n > 0) {
    m_Payload.resize(descriptors);
    if (!ReadPayload(m_Payload.data(), static_cast<DWORD>(descriptors))) return FALSE;
  }
  DWORD offset = 0, errors = 0;
  for (DWORD i = 0; i < n; ++i) {
    const BYTE* d = m_Payload.data() + 8 * i;
    BYTE* p = urb + 140 + 12 * i;
    NetSet<ULONG>(p, 0, offset);
    NetSet<ULONG>(p, 4, 0);
    const ULONG status = NetGet<ULONG>(d, 4);
    NetSet<ULONG>(p, 8, status);
    offset += NetGet<ULONG>(d, 0);
    if (status != 0) ++errors;
  }
  NetSet<ULONG>(urb, 136, errors);
  *payload -= static_cast<DWORD>(descriptors);
  return TRUE;
}

BOOL CUsbDevice::BuildSelectConfiguration(const NetUrbHeader& h, BYTE* c, size_t capacity,
                                          DWORD* payload) {
  BYTE* urb = c + kUrbOff;
  const uint8_t value = h.Request[0];
  const uint8_t k = h.Request[1];
  NetSet<USHORT>(urb, 2, URB_FUNCTION_SELECT_CONFIGURATION);
  if (value == 0) {
    Log(kLogWarning, u"SELECT_CONFIGURATION: indConfiguration == 0");
    NetSet<USHORT>(urb, 0, 88);
    NetSet<DWORD>(c, offsetof(urb_container_header_t, datasize), 88);
    EnterCriticalSection(&m_csDevice);
    m_bCurrentConfig = 0;
    LeaveCriticalSection(&m_csDevice);
    return TRUE;  // anything the message carries is drained
  }
  NetSet<ULONGLONG>(urb, 24, URB_PLACEHOLDER_CONFIG_DESCRIPTOR);
  NetSet<ULONGLONG>(urb, 32, URB_PLACEHOLDER_HANDLE);
  UsbConfigRecord config;
  bool found = false;
  EnterCriticalSection(&m_csDevice);
  auto it = m_pInstance->configsByValue.find(value);
  if (it != m_pInstance->configsByValue.end()) {
    config = it->second;
    found = true;
  }
  LeaveCriticalSection(&m_csDevice);
  if (!found) {
    Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: Wrong configuration index received.");
    return Refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  std::vector<std::pair<uint8_t, uint8_t>> interfaces;
  m_Payload.clear();
  if (k > 0) {
    // The pairs must lie inside the payload, name no more interfaces than the configuration
    // has, and name each interface once: the driver gets one entry per interface.
    if (2ull * k > *payload || *payload > kMaxSelectPayload ||
        k > config.header.bNumInterfaces) {
      Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: malformed select configuration (%u interfaces, "
             u"%u bytes)",
          k, *payload);
      return Refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    m_Payload.resize(*payload);
    if (!ReadPayload(m_Payload.data(), *payload)) return FALSE;
    bool seen[256] = {};
    for (unsigned i = 0; i < k; ++i) {
      const uint8_t number = m_Payload[2 * i];
      if (seen[number]) {
        Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: select configuration names interface %d twice",
            number);
        return Refuse(USBD_STATUS_INVALID_PARAMETER);
      }
      seen[number] = true;
      interfaces.push_back({number, m_Payload[2 * i + 1]});
    }
  } else {
    for (unsigned i = 0; i < config.header.bNumInterfaces; ++i) interfaces.push_back({uint8_t(i), 0});
  }
  const DWORD entry = m_bFullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
  size_t entryPos = 2u * k;
  size_t pos = 40;
  for (const auto& [number, alternate] : interfaces) {
    const UsbInterfaceRecord* rec = FindInterface(config, number, alternate);
    const size_t length = rec ? 24 + 24 * rec->endpoints.size() : 24;
    if (kUrbOff + pos + length > capacity || pos + length > 0xFFFF) {
      Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: select configuration too large");
      return Refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    BYTE* info = urb + pos;
    if (!rec) {
      std::memset(info, 0, 24);
      NetSet<USHORT>(info, 0, 24);
      pos += 24;
      continue;
    }
    FillInterfaceInformation(*rec, number, alternate, info, 0);
    bool entriesLeft = k > 0;
    for (size_t p = 0; p < rec->endpoints.size(); ++p) {
      BYTE* pipe = info + 24 + 24 * p;
      FillPipeInformation(rec->endpoints[p], pipe);
      if (entriesLeft && !ApplyPipeEntry(m_Payload, &entryPos, entry, pipe)) {
        Log(kLogInfo, u"CUsbDevice::ConvertNetworkToUrb: No more IN-buffer to set correct "
               u"MaximumTransferSize, it`s OK if other side is Linux");
        entriesLeft = false;
      }
    }
    NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info), length,
                                false);
    pos += length;
  }
  const size_t total = config.raw.size();
  if (kUrbOff + pos + total > capacity) return Refuse(USBD_STATUS_INVALID_PARAMETER);
  NetSet<USHORT>(urb, 0, static_cast<USHORT>(pos));
  std::memcpy(urb + pos, config.raw.data(), total);
  NetSet<DWORD>(c, offsetof(urb_container_header_t, datasize), static_cast<DWORD>(pos + total));
  EnterCriticalSection(&m_csDevice);
  m_bCurrentConfig = value;
  LeaveCriticalSection(&m_csDevice);
  *payload = 0;
  return TRUE;
}

BOOL CUsbDevice::BuildSelectInterface(const NetUrbHeader& h, BYTE* c, size_t capacity,
                                      DWORD* payload) {
  BYTE* urb = c + kUrbOff;
  const uint8_t number = h.Request[0];
  const uint8_t alternate = h.Request[1];
  NetSet<USHORT>(urb, 2, URB_FUNCTION_SELECT_INTERFACE);
  UsbInterfaceRecord rec;
  bool found = false;
  EnterCriticalSection(&m_csDevice);
  NetSet<ULONGLONG>(urb, 24, m_hConfiguration);
  auto it = m_pInstance->configsByValue.find(m_bCurrentConfig);
  if (it != m_pInstance->configsByValue.end()) {
    if (const UsbInterfaceRecord* r = FindInterface(it->second, number, alternate)) {
      rec = *r;
      found = true;
    }
  }
  LeaveCriticalSection(&m_csDevice);
  m_Payload.clear();
  if (*payload > 0) {
    if (*payload > kMaxSelectPayload) {
      Log(kLogError, u"CUsbDevice::ConvertNetworkToUrb: malformed select interface (%u bytes)", *payload);
      return Refuse(USBD_STATUS_INVALID_PARAMETER);
    }
    m_Payload.resize(*payload);
    if (!ReadPayload(m_Payload.data(), *payload)) return FALSE;
  }
  BYTE* info = urb + 32;
  size_t length = 24;
  if (found) {
    length = 24 + 24 * rec.endpoints.size();
    if (kUrbOff + 32 + length > capacity) return Refuse(USBD_STATUS_INVALID_PARAMETER);
    FillInterfaceInformation(rec, number, alternate, info, URB_PLACEHOLDER_HANDLE);
    const DWORD entry = m_bFullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;
    size_t entryPos = 0;
    for (size_t p = 0; p < rec.endpoints.size(); ++p) {
      BYTE* pipe = info + 24 + 24 * p;
      FillPipeInformation(rec.endpoints[p], pipe);
      if (!ApplyPipeEntry(m_Payload, &entryPos, entry, pipe))
        Log(kLogDebug, u"CUsbDevice::ConvertNetworkToUrb: No more IN-buffer to set correct "
               u"MaximumTransferSize");
    }
  } else {
    std::memset(info, 0, 24);
    NetSet<USHORT>(info, 0, 24);
  }
  NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info), length,
                              false);
  NetSet<USHORT>(urb, 0, static_cast<USHORT>(32 + length));
  *payload = 0;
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

BOOL CUsbDevice::ConvertUrbToNetwork(BYTE* record, size_t size, DWORD* outLength, BYTE** message,
                                     DWORD* kind) {
  if (size < kCompletionGap + kUrbOff) return FALSE;
  urb_container_header_t hdr;
  std::memcpy(&hdr, record + kCompletionGap, sizeof hdr);
  const uint64_t recordSize = uint64_t(kCompletionGap) + kUrbOff + hdr.datasize;
  if (recordSize > size) return FALSE;

  if (hdr.iocode == IOCTL_INTERNAL_USB_RESET_PORT) {
    std::memset(record, 0, kNetUrbMessageHeader);
    NetSet<DWORD>(record, 12, hdr.irp_id);
    NetSet<USHORT>(record, 16, kNetUrbResetPort);
    NetSet<DWORD>(record, 22, hdr.status);
    *kind = kMsgUrb;
    WriteMessageHeader(record, kMsgUrb, kNetUrbMessageHeader);
    *outLength = kNetUrbMessageHeader;
    *message = record;
    return TRUE;
  }
  if (hdr.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Log(kLogError, u"URBCOVERT: Not urb submit, code: %d", hdr.iocode);
    return FALSE;
  }
  if (hdr.datasize < 8) {
    Log(kLogError, u"ConvertUrbToNetwork: completion without a URB (datasize %u)", hdr.datasize);
    return FALSE;
  }
  BYTE* container = record + kCompletionGap;
  BYTE* urb = container + kUrbOff;
  const USHORT urbLength = NetGet<USHORT>(urb, 0);
  const USHORT f = NetGet<USHORT>(urb, 2);
  const size_t urbAvail = std::min<size_t>(urbLength, hdr.datasize);
  const DWORD dataLength = hdr.datasize > urbLength ? hdr.datasize - urbLength : 0;
  auto urbField32 = [&](size_t off) -> ULONG {
    return off + 4 <= urbAvail ? NetGet<ULONG>(urb, off) : 0;
  };
  auto urbField64 = [&](size_t off) -> ULONGLONG {
    return off + 8 <= urbAvail ? NetGet<ULONGLONG>(urb, off) : 0;
  };
  DWORD pipeKey = 0;
  const ULONGLONG pipeHandle = urbField64(24);
  bool keyFound = false;
  if (f == 8 || f == 9 || f == 10 || f == 50 || f == 2 || f == 30 || f == 48 || f == 49)
    keyFound = pipeHandle != 0 && FindPipeKey(pipeHandle, &pipeKey);

  if (f == URB_FUNCTION_ISOCH_TRANSFER && m_pIsochOptimizer) {
    if (m_pIsochOptimizer->UrbCompleted(reinterpret_cast<urb_container_header_t*>(container),
                                        kUrbOff + hdr.datasize, pipeKey))
      return FALSE;
  }
  if ((f == URB_FUNCTION_CONTROL_TRANSFER || f == URB_FUNCTION_CONTROL_TRANSFER_EX) &&
      urbAvail >= 136) {
    if (f == URB_FUNCTION_CONTROL_TRANSFER && NetGet<ULONG>(urb, 4) == 0 && urb[128] == 0x80 &&
        urb[129] == 6 && urb[131] == 2) {
      if (dataLength >= 9 &&
          NetGet<USHORT>(urb + urbAvail, 2) == NetGet<ULONG>(urb, 36))
        LearnConfigurationLocked(urb + urbAvail, dataLength);
    }
    if (m_pIsochOptimizer)
      m_pIsochOptimizer->ControlTransfer(reinterpret_cast<urb_container_header_t*>(container),
                                         kUrbOff + hdr.datasize);
  }

  // The saved copy: header and URB (the whole container for select configuration), read
  // from here on because the message is written over the record. Padded with zeros so that
  // the fixed fields of the longest URB form can always be read.
  const size_t copy = kUrbOff + (f == URB_FUNCTION_SELECT_CONFIGURATION ? hdr.datasize : urbAvail);
  try {
    m_SavedCopy.assign(container, container + copy);
    if (m_SavedCopy.size() < kUrbOff + 152) m_SavedCopy.resize(kUrbOff + 152, 0);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"ConvertUrbToNetwork: Not enought memory");
    return FALSE;
  }
  const BYTE* S = m_SavedCopy.data();
  const BYTE* su = S + kUrbOff;

  if (f == URB_FUNCTION_SELECT_CONFIGURATION || f == URB_FUNCTION_SELECT_INTERFACE) {
    if (!BuildSelectAnswer(S, copy, outLength, message)) return FALSE;
    *kind = kMsgUrb;
    return TRUE;
  }

  DWORD messageKind = kMsgUrb;
  if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    bool handled = false;
    const BOOL r = SplitAnswer(record, S, copy, outLength, message, &handled);
    if (handled) {
      if (r) *kind = kMsgUrb;
      return r;
    }
    if (m_pHidOptimizer && keyFound && PipeKeyIsIn(pipeKey) && PipeKeyType(pipeKey) == 3)
      messageKind = kMsgUrbInterrupt;
  }

  // Isochronous packets that the URB really holds.
  DWORD packets = 0;
  if (f == URB_FUNCTION_ISOCH_TRANSFER) {
    const DWORD n = urbField32(132);
    const size_t room = urbAvail > 140 ? (urbAvail - 140) / 12 : 0;
    packets = static_cast<DWORD>(std::min<size_t>(n, room));
  }
  BYTE* dataStart = urb + urbAvail;
  const size_t front = messageKind == kMsgUrbInterrupt ? kNetUrbInterruptHeader
                                                       : kNetUrbMessageHeader + 8ull * packets;
  if (size_t(dataStart - record) < front) {
    Log(kLogError, u"ConvertUrbToNetwork: no room for the answer (function %d)", f);
    return FALSE;
  }
  BYTE* msg = dataStart - front;
  BYTE* nh = msg + (messageKind == kMsgUrbInterrupt ? 16 : 12);
  std::memset(msg + 8, 0, nh - msg - 8 + kNetUrbHeaderBytes);
  if (messageKind == kMsgUrbInterrupt) NetSet<DWORD>(msg, 12, pipeKey);
  const urb_container_header_t* sh = reinterpret_cast<const urb_container_header_t*>(S);
  NetSet<DWORD>(nh, 0, NetGet<DWORD>(S, offsetof(urb_container_header_t, irp_id)));
  NetSet<USHORT>(nh, 4, f);
  NetSet<DWORD>(nh, 6, NetGet<ULONG>(su, 4));
  NetSet<DWORD>(nh, 10, NetGet<DWORD>(S, offsetof(urb_container_header_t, status)));
  (void)sh;
  uint64_t length = front;
  bool noData = urbLength >= hdr.datasize;

  switch (f) {
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      NetSet<USHORT>(nh, 4, kNetUrbPipeRequest);
      NetSet<DWORD>(nh, 18, pipeKey);
      NetSet<USHORT>(nh, 26, f);
      noData = true;
      break;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      NetSet<DWORD>(nh, 26, NetGet<ULONG>(su, 24));
      break;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
      NetSet<DWORD>(nh, 14, NetGet<ULONG>(su, 32));
      NetSet<DWORD>(nh, 18, pipeKey);
      NetSet<DWORD>(nh, 22, NetGet<ULONG>(su, 36));
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      NetSet<DWORD>(nh, 14, NetGet<ULONG>(su, 32));
      NetSet<DWORD>(nh, 18, pipeKey);
      NetSet<DWORD>(nh, 22, NetGet<ULONG>(su, 36));
      const bool in = keyFound ? PipeKeyIsIn(pipeKey)
                               : (NetGet<ULONG>(su, 32) & USBD_TRANSFER_DIRECTION_IN) != 0;
      if (!in) noData = true;
      break;
    }
    case URB_FUNCTION_ISOCH_TRANSFER: {
      const bool in = keyFound ? PipeKeyIsIn(pipeKey)
                               : (NetGet<ULONG>(su, 32) & USBD_TRANSFER_DIRECTION_IN) != 0;
      const ULONG tbl = NetGet<ULONG>(su, 36);
      uint64_t sum = 0;
      for (DWORD i = 0; i < packets; ++i) {
        const BYTE* p = su + 140 + 12 * i;
        ULONG len;
        if (in) {
          len = NetGet<ULONG>(p, 4);
        } else if (i + 1 < packets) {
          len = NetGet<ULONG>(p + 12, 0) - NetGet<ULONG>(p, 0);
        } else {
          len = tbl - NetGet<ULONG>(p, 0);
        }
        sum += len;
        NetSet<ULONG>(msg, kNetUrbMessageHeader + 8 * i, len);
        NetSet<ULONG>(msg, kNetUrbMessageHeader + 8 * i + 4, NetGet<ULONG>(p, 8));
      }
      NetSet<DWORD>(nh, 14, NetGet<ULONG>(su, 32));
      NetSet<DWORD>(nh, 18, pipeKey);
      NetSet<DWORD>(nh, 22, static_cast<DWORD>(sum + 8ull * packets));
      NetSet<DWORD>(nh, 26, NetGet<ULONG>(su, 128));
      NetSet<DWORD>(nh, 30, packets);
      if (!in) noData = true;
      break;
    }
    case 11: case 12: case 19: case 20: case 21: case 33: case 36: case 37: case 38: case 39:
    case 40: case 41: case 42:
      NetSet<DWORD>(nh, 22, NetGet<ULONG>(su, 36));
      break;
    case 23: case 24: case 25: case 26: case 27: case 28: case 31: case 32:
      NetSet<DWORD>(nh, 14, NetGet<ULONG>(su, 32));
      NetSet<DWORD>(nh, 22, NetGet<ULONG>(su, 36));
      break;
    case 13: case 14: case 15: case 16: case 17: case 18: case 34: case 35:
      NetSet<USHORT>(nh, 26, NetGet<USHORT>(su, 130));
      NetSet<USHORT>(nh, 28, NetGet<USHORT>(su, 132));
      break;
    default:
      Log(kLogError, u"ConvertUrbToNetwork: Unknown function: %d", f);
      break;
  }
  if (NetUrbCarriesRequestBytes(f)) std::memcpy(nh + 26, su + 128, 8);
  if (!noData) length += dataLength;
  if (length > 0xFFFFFFFFull) return FALSE;
  WriteMessageHeader(msg, messageKind, static_cast<DWORD>(length));

  if (f == URB_FUNCTION_ABORT_PIPE || f == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
      f == URB_FUNCTION_SYNC_RESET_PIPE || f == URB_FUNCTION_SYNC_CLEAR_STALL) {
    if (m_pMassStorageOptimizer && m_pMassStorageOptimizer->ResetPipeCompletePhys(nh))
      return FALSE;
    if (m_pIsochOptimizer) {
      if (f == URB_FUNCTION_ABORT_PIPE) {
        m_pIsochOptimizer->AbortPipe(pipeKey, hdr.irp_id, 1);
      } else if (m_pIsochOptimizer->ResetPipe(
                     reinterpret_cast<urb_container_header_t*>(m_SavedCopy.data()),
                     static_cast<DWORD>(copy), pipeKey, 1)) {
        return FALSE;
      }
    }
  }
  if (messageKind == kMsgUrb && f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
      m_pMassStorageOptimizer &&
      m_pMassStorageOptimizer->OutBulkPhys(nh, noData ? 0 : dataLength,
                                           reinterpret_cast<const urb_container_header_t*>(S)))
    return FALSE;
  *kind = messageKind;
  *outLength = static_cast<DWORD>(length);
  *message = msg;
  return TRUE;
}

BOOL CUsbDevice::BuildSelectAnswer(const BYTE* S, size_t savedSize, DWORD* outLength,
                                   BYTE** message) {
  const BYTE* su = S + kUrbOff;
  const size_t urbAvail = std::min<size_t>(NetGet<USHORT>(su, 0), savedSize - kUrbOff);
  const USHORT f = NetGet<USHORT>(su, 2);
  const ULONG urbStatus = NetGet<ULONG>(su, 4);
  const DWORD status = NetGet<DWORD>(S, offsetof(urb_container_header_t, status));
  const bool ok = urbStatus == 0 && status == 0;
  const DWORD entry = m_bFullPipeEntries ? kPipeEntryFull : kPipeEntrySmall;

  struct Listed {
    const BYTE* info;
    size_t length;
    DWORD pipes;
  };
  std::vector<Listed> listed;
  uint8_t configValue = 0;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
    // The configuration descriptor follows the URB when one was selected.
    const size_t urbLength = NetGet<USHORT>(su, 0);
    const BYTE* descriptor = su + urbLength;
    const size_t descriptorBytes = savedSize > kUrbOff + urbLength ? savedSize - kUrbOff - urbLength : 0;
    const bool selected = NetGet<ULONGLONG>(su, 24) != 0 && descriptorBytes >= 9 &&
                          descriptor[1] == 2;
    const unsigned maxInterfaces = selected ? descriptor[4] : 0;
    if (selected) configValue = descriptor[5];
    for (size_t pos = 40; listed.size() < maxInterfaces && pos + 24 <= urbAvail;) {
      const USHORT len = NetGet<USHORT>(su, pos);
      if (len < 24 || pos + len > urbAvail) break;
      const DWORD pipes = std::min<DWORD>(NetGet<ULONG>(su, pos + 16), (len - 24) / 24);
      listed.push_back({su + pos, len, pipes});
      pos += len;
    }
    EnterCriticalSection(&m_csDevice);
    if (selected) m_bCurrentConfig = configValue;
    m_hConfiguration = NetGet<ULONGLONG>(su, 32);
    LeaveCriticalSection(&m_csDevice);
  } else if (ok && urbAvail >= 32 + 24) {
    const USHORT len = NetGet<USHORT>(su, 32);
    if (len >= 24 && 32 + size_t(len) <= urbAvail)
      listed.push_back({su + 32, len, std::min<DWORD>(NetGet<ULONG>(su, 32 + 16), (len - 24) / 24)});
  }

  uint64_t pipesTotal = 0;
  for (const Listed& l : listed) pipesTotal += l.pipes;
  const uint64_t payload =
      (f == URB_FUNCTION_SELECT_CONFIGURATION ? 2ull * listed.size() : 0) + pipesTotal * entry;
  try {
    m_Answer.assign(kNetUrbMessageHeader + payload, 0);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"ConvertUrbToNetwork: Not enought memory");
    return FALSE;
  }
  BYTE* msg = m_Answer.data();
  BYTE* nh = msg + 12;
  NetSet<DWORD>(nh, 0, NetGet<DWORD>(S, offsetof(urb_container_header_t, irp_id)));
  NetSet<USHORT>(nh, 4, f == URB_FUNCTION_SELECT_CONFIGURATION ? kNetUrbSelectConfiguration
                                                               : kNetUrbSelectInterface);
  NetSet<DWORD>(nh, 6, urbStatus);
  NetSet<DWORD>(nh, 10, status);
  size_t pos = kNetUrbMessageHeader;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
    nh[26] = configValue;
    nh[27] = static_cast<BYTE>(listed.size());
    for (const Listed& l : listed) {
      msg[pos++] = l.info[2];
      msg[pos++] = l.info[3];
    }
  } else if (!listed.empty()) {
    nh[26] = listed[0].info[2];
    nh[27] = listed[0].info[3];
  }
  NetSet<DWORD>(nh, 22, static_cast<DWORD>(payload));
  for (const Listed& l : listed) {
    for (DWORD p = 0; p < l.pipes; ++p) {
      const BYTE* pipe = l.info + 24 + 24 * p;
      const DWORD key = MakePipeKey(pipe[offsetof(USBD_PIPE_INFORMATION, EndpointAddress)],
                                    static_cast<uint8_t>(NetGet<ULONG>(pipe, 4)));
      if (ok) {
        EnterCriticalSection(&m_csDevice);
        SetPipeLocked(key, NetGet<ULONGLONG>(pipe, 8));
        LeaveCriticalSection(&m_csDevice);
      }
      NetSet<ULONG>(msg, pos, NetGet<ULONG>(pipe, 20));
      NetSet<ULONG>(msg, pos + 4, NetGet<ULONG>(pipe, 16));
      if (entry == kPipeEntryFull) NetSet<ULONG>(msg, pos + 8, NetGet<USHORT>(pipe, 0));
      pos += entry;
    }
    NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(l.info),
                                l.length, true);
  }
  WriteMessageHeader(msg, kMsgUrb, static_cast<DWORD>(pos));
  *outLength = static_cast<DWORD>(pos);
  *message = msg;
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
