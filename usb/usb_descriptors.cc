/*
 * Reads a plugged device's descriptors and speed from its parent hub and turns them into the
 * records kept in a UsbDevInstance. GetDeviceDescriptors drives the work: it opens the hub, takes
 * the device descriptor, then fetches each configuration from the hub port, with the CZqUsbApi
 * driver path as fallback. ParseConfDescr splits each configuration into interface groups and adds
 * its string index to the list begun from the device descriptor, so strings are fetched only after
 * the configurations. GetStringFromList later serves text from the stored entries without touching
 * the device. The hub readers report Win32 codes, while the device readers report a byte count or
 * a bool.
 */
#include "usb/usb_descriptors.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "pal/byte_order.h"
#include "pal/file.h"
#include "pal/text.h"
#include "usb/usb_instance.h"
#include "usb/usb_support.h"
#include "usb/zq_usb_api.h"

using usbsupport::Log;

namespace {

// GetConfigDescriptorFromHub takes the smaller of this and 0xFFFF, so the 16-bit request length is
// the limit that takes effect there.
constexpr size_t kMaxConfigDescriptor = 1000000;
// The growing buffer is clamped to this size, so one last attempt is made at exactly 4096 bytes
// before AskConnectionData gives up.
constexpr size_t kMaxConnectionInfo = 4096;

bool HandleValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Asks a connection-data control with a growing buffer; the answer's fixed part must be there.
DWORD AskConnectionData(HANDLE hub, DWORD code, ULONG port, std::vector<uint8_t>* answer) {
  size_t size = USB_NODE_CONNECTION_INFORMATION_FIXED;
  for (;;) {
    // One buffer serves as input and output, so each round clears it and writes the port at its
    // front again; the previous attempt may have overwritten it.
    answer->assign(size, 0);
    std::memcpy(answer->data(), &port, sizeof port);
    DWORD returned = 0;
    if (DeviceIoControl(hub, code, answer->data(), DWORD(size), answer->data(), DWORD(size),
                        &returned, nullptr)) {
      // GetUsbDevDescr copies this many bytes out of the answer without checking again, so a
      // successful but shorter answer has to be refused here.
      if (returned < USB_NODE_CONNECTION_INFORMATION_FIXED) return ERROR_INVALID_DATA;
      answer->resize(returned);
      return ERROR_SUCCESS;
    }
    DWORD error = GetLastError();
    // Only the two "buffer too small" codes lead to a larger retry; any other error goes straight
    // back to the caller.
    if (error != ERROR_MORE_DATA && error != ERROR_INSUFFICIENT_BUFFER) return error;
    if (size >= kMaxConnectionInfo) return ERROR_NOT_ENOUGH_MEMORY;
    size = std::min(size * 2, kMaxConnectionInfo);
  }
}

// One GET_DESCRIPTOR through the hub port; the data part of the answer (bytes after the
// 12-byte request) into *data. Returns a Win32 code.
DWORD HubDescriptorRequest(HANDLE hub, ULONG port, uint8_t type, uint8_t index, uint16_t langId,
                           size_t room, std::vector<uint8_t>* data) {
  // Ports run from 1 to 127 here; 0 is refused like an invalid handle, before any buffer is built.
  if (!HandleValid(hub) || port == 0 || port > 127) return ERROR_INVALID_PARAMETER;
  // The setup packet's wLength is 16 bits wide, so a larger room would be cut off silently by the
  // cast below.
  if (room > 0xFFFF) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> buf(USB_DESCRIPTOR_REQUEST_HEADER + room, 0);
  USB_DESCRIPTOR_REQUEST req{};
  req.ConnectionIndex = port;
  // In the USB standard, 0x80 means a device-to-host standard request addressed to the device, and
  // request 6 is GET_DESCRIPTOR.
  req.SetupPacket.bmRequest = 0x80;
  req.SetupPacket.bRequest = 6;
  // The type goes in the high byte and the index in the low one: string descriptor (type 3) number
  // 2 gives 0x0302.
  req.SetupPacket.wValue = uint16_t((type << 8) | index);
  req.SetupPacket.wIndex = langId;
  req.SetupPacket.wLength = uint16_t(room);
  std::memcpy(buf.data(), &req, USB_DESCRIPTOR_REQUEST_HEADER);
  DWORD returned = 0;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buf.data(),
                       DWORD(buf.size()), buf.data(), DWORD(buf.size()), &returned, nullptr)) {
    return GetLastError();
  }
  // Both bounds protect the iterators below: fewer bytes than the request header would put the end
  // before the start, and more than the buffer would run past it. Exactly the header size succeeds
  // with empty data, which is why callers check the size of what they get.
  if (returned < USB_DESCRIPTOR_REQUEST_HEADER || returned > buf.size()) return ERROR_READ_FAULT;
  data->assign(buf.begin() + USB_DESCRIPTOR_REQUEST_HEADER, buf.begin() + returned);
  return ERROR_SUCCESS;
}

}  // namespace

// Keeps one string entry in the instance's list; false (with the caller's line) when there is
// no memory for it.
static bool StoreStringEntry(UsbDevInstance* inst, uint8_t index, uint16_t lang,
                      const std::vector<uint8_t>& descriptor, usbsupport::Allocation site,
                      const char16_t* failure) {
  // Running out of memory costs only this entry: the exception stops here and the list stays as it
  // was, so the caller can go on with the next string.
  try {
    // An armed failure for this site takes the same path as a real failed allocation.
    if (usbsupport::ArmedAllocationFailure(site)) throw std::bad_alloc();
    inst->strings.push_back({index, lang, descriptor});
    return true;
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"%s", failure);
    return false;
  }
}

// ---- speed ---------------------------------------------------------------------------------------

uint8_t SpeedFromConnectionInfo(uint8_t speedField, bool v2Counts, DWORD v2Flags) {
  switch (speedField) {
    case UsbLowSpeed: return kUsbSpeedLow;
    case UsbFullSpeed: return kUsbSpeedFull;
    case UsbHighSpeed:
      // The speed field alone does not separate high from super speed, so the V2 flags decide.
      // When the V2 query did not succeed in full, its flags are ignored and the device counts as
      // high speed.
      return (v2Counts && (v2Flags & (USB_V2_FLAG_OPERATING_AT_SUPER_SPEED |
                                      USB_V2_FLAG_OPERATING_AT_SUPER_SPEED_PLUS)))
                 ? kUsbSpeedSuper
                 : kUsbSpeedHigh;
    // Every value other than the three above, including one unknown here, is reported as super
    // speed.
    default: return kUsbSpeedSuper;
  }
}

uint8_t SpeedFromLegacyConnectionInfo(uint8_t lowSpeedFlag, uint8_t maxPacketSize0) {
  // The older data knows no high speed: a 64-byte (or larger) endpoint 0 is taken as its sign.
  if (lowSpeedFlag) return kUsbSpeedLow;
  // The low-speed flag wins whatever the packet size. Without it, a size of 8 gives full speed and
  // 64 gives high speed.
  return maxPacketSize0 >= 64 ? kUsbSpeedHigh : kUsbSpeedFull;
}

// Both outputs are written only after the last check, so a failure leaves them untouched. The
// failure code is returned and also set as the thread's last error.
DWORD GetUsbDevDescr(HANDLE hub, ULONG port, USB_DEVICE_DESCRIPTOR* descriptor, uint8_t* speed) {
  if (!HandleValid(hub) || port == 0 || port > 127 || !descriptor || !speed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  USB_NODE_CONNECTION_INFORMATION_EX_V2 v2{};
  v2.ConnectionIndex = port;
  v2.Length = sizeof v2;
  v2.SupportedUsbProtocols = USB_PROTOCOL_USB300;
  DWORD returned = 0;
  // This query is optional: its failure is not reported and merely makes the flags not count. An
  // answer of any other size than the structure is treated the same way.
  bool v2Counts = DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, &v2,
                                  sizeof v2, &v2, sizeof v2, &returned, nullptr) &&
                  returned == sizeof v2;

  std::vector<uint8_t> answer;
  DWORD error = AskConnectionData(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, port, &answer);
  bool legacy = false;
  if (error != ERROR_SUCCESS) {
    // Any failure of the EX query leads to the older one, and if that fails too, its error is the
    // one returned. The older answer is read through the same structure below, but its speed byte
    // is then a low-speed flag, which is what `legacy` records.
    error = AskConnectionData(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, port, &answer);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return error;
    }
    legacy = true;
  }
  USB_NODE_CONNECTION_INFORMATION_EX info;
  // Only the fixed part is copied, since that is all AskConnectionData guarantees to be there.
  std::memcpy(&info, answer.data(), USB_NODE_CONNECTION_INFORMATION_FIXED);
  // A successful query does not prove there is a usable descriptor: one filled with zeros, for
  // example, is turned away here.
  if (info.DeviceDescriptor.bLength != sizeof(USB_DEVICE_DESCRIPTOR) ||
      info.DeviceDescriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  *descriptor = info.DeviceDescriptor;
  *speed = legacy ? SpeedFromLegacyConnectionInfo(info.Speed, info.DeviceDescriptor.bMaxPacketSize0)
                  : SpeedFromConnectionInfo(info.Speed, v2Counts, v2.Flags);
  Log(kLogDebug, u"CUsbDevice::GetUsbDevDescr(): device speed: %d", *speed);
  return ERROR_SUCCESS;
}

// ---- hub port reads ---------------------------------------------------------------------------------

DWORD GetConfigDescriptorFromHub(HANDLE hub, ULONG port, uint8_t index,
                                 std::vector<uint8_t>* out) {
  std::vector<uint8_t> data;
  DWORD error = HubDescriptorRequest(hub, port, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0,
                                     sizeof(USB_CONFIGURATION_DESCRIPTOR), &data);
  if (error) return error;
  // The size test comes first because the answer may be empty, and data[1] must not be read then.
  if (data.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      data[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return ERROR_READ_FAULT;
  // wTotalLength is little-endian at offset 2: bytes 0x20 0x00 mean 32. A total below the 9-byte
  // header is refused, which also keeps the doubling below from starting at 0.
  size_t total = pal::GetLe16(data.data() + 2);
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return ERROR_READ_FAULT;
  // The hub's request length field is 16 bits; wTotalLength always fits it.
  size_t room = total;
  // When fewer than `total` bytes come back, the request is repeated with twice the room until
  // doubling would pass 65535. A total of 200 is tried with 200, 400 and so on up to 51200; a
  // total of 40000 gets a single attempt.
  for (;;) {
    error = HubDescriptorRequest(hub, port, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, room, &data);
    if (error) return error;
    if (data.size() >= total) break;
    if (room * 2 > std::min<size_t>(kMaxConfigDescriptor, 0xFFFF)) return ERROR_READ_FAULT;
    room *= 2;
  }
  // This is a fresh answer, so its type is checked again rather than taken from the first read.
  if (data[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return ERROR_READ_FAULT;
  // A larger room may bring more bytes than needed; the result is cut to the total from the first
  // read. ParseConfDescr checks the length field in these bytes once more.
  out->assign(data.begin(), data.begin() + total);
  return ERROR_SUCCESS;
}

DWORD GetStringDescriptorFromHub(HANDLE hub, ULONG port, uint8_t index, uint16_t langId,
                                 std::vector<uint8_t>* out) {
  std::vector<uint8_t> data;
  // bLength is one byte, so 255 bytes of room hold any string descriptor in one request.
  DWORD error = HubDescriptorRequest(hub, port, USB_STRING_DESCRIPTOR_TYPE, index, langId, 255, &data);
  if (error) return error;
  if (data.size() < 2) return ERROR_READ_FAULT;
  uint8_t bLength = data[0];
  // The bytes received must match bLength exactly, and an odd length is refused because the text
  // consists of 2-byte units. A length of 18 means 2 header bytes and 8 units.
  if (bLength < 2 || data.size() != bLength || data[1] != USB_STRING_DESCRIPTOR_TYPE ||
      (bLength & 1))
    return ERROR_READ_FAULT;
  *out = std::move(data);
  return ERROR_SUCCESS;
}

// ---- device reads through the sharing driver ---------------------------------------------------------

size_t GetDescriptor(CZqUsbApi* api, BOOL fromDevice, uint8_t index, uint8_t type,
                     uint16_t langId, void* buffer, size_t length) {
  size_t got = 0;
  // The first call, without a buffer, only yields the container size. The requested length is
  // capped at 0xFFFF, so a longer buffer is filled only in part.
  size_t size = BuildGetDescriptorContainer(nullptr, 0, fromDevice, type, index, langId,
                                            uint32_t(std::min<size_t>(length, 0xFFFF)));
  if (api && buffer && length && size) {
    std::vector<uint8_t> container(size);
    // The transfer length is derived from the container itself: a size of 178 leaves 18 bytes
    // after the 160-byte offset of the data area.
    BuildGetDescriptorContainer(container.data(), size, fromDevice, type, index, langId,
                                uint32_t(size - kGetDescriptorDataOffset));
    Log(10,
        u"GetDescriptor: bFromDevice = %d, ucIndex = %d, ucDescriptorType = %d, ContainerLen: "
        u"%d,  uLangId = %d, uBufferLen = %d",
        fromDevice, index, type, size, langId, length);
    if (api->SyncSubmitUrb(container.data(), DWORD(size), 5000)) {
      urb_container_header_t h;
      std::memcpy(&h, container.data(), sizeof h);
      _URB_CONTROL_DESCRIPTOR_REQUEST urb;
      // datasize counts the URB and the data after it. Without this test, the unsigned subtraction
      // below would wrap to a huge number of held bytes.
      if (h.datasize >= sizeof urb) {
        std::memcpy(&urb, container.data() + sizeof h, sizeof urb);
        Log(10, u"GetDescriptor: status = 0x%x", urb.Hdr.Status);
        // What came back, what the container holds and what the caller has room for.
        uint64_t held = uint64_t(h.datasize) - sizeof urb;
        held = std::min<uint64_t>(held, size - kGetDescriptorDataOffset);
        // The smallest of three lengths wins, so neither the container is over-read nor the
        // caller's buffer overrun. With 10 bytes requested and held but a transfer length of 9,
        // got is 9. The URB status is only logged; the byte count decides the outcome.
        got = size_t(std::min<uint64_t>({uint64_t(urb.TransferBufferLength), held, length}));
        std::memcpy(buffer, container.data() + kGetDescriptorDataOffset, got);
      }
    }
  }
  // Every failure ends here with got at 0, including a null api, a container that could not be
  // sized, a failed submission and an empty answer. A caller may therefore pass no api and simply
  // get 0.
  if (got == 0) {
    Log(kLogError,
        u"GetDescriptor failed. bFromDevice = %d, ucIndex = %d, ucDescriptorType = %d, uLangId = "
        u"%d, lpBuffer = 0x%x, uBufferLen = %d",
        fromDevice, index, type, langId, uint32_t(reinterpret_cast<uintptr_t>(buffer)), length);
  }
  return got;
}

bool GetConfigDescriptorFromDevice(CZqUsbApi* api, uint8_t index, std::vector<uint8_t>* out) {
  uint8_t head[10] = {};
  size_t got = GetDescriptor(api, TRUE, index, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, head, sizeof head);
  // Four bytes are enough to reach wTotalLength, so a device that returns less than the 10
  // requested is still accepted.
  if (got < 4 || head[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return false;
  size_t total = pal::GetLe16(head + 2);
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
  std::vector<uint8_t> all(total);
  got = GetDescriptor(api, TRUE, index, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, all.data(), total);
  // GetDescriptor never returns more than requested, so a difference means a short read. `out` is
  // assigned only after this check and keeps its old content on failure.
  if (got != total || all[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return false;
  *out = std::move(all);
  return true;
}

bool GetStringDescriptorFromDevice(CZqUsbApi* api, uint8_t index, uint16_t langId,
                                   std::vector<uint8_t>* out) {
  uint8_t head[4] = {};
  size_t got = GetDescriptor(api, TRUE, index, USB_STRING_DESCRIPTOR_TYPE, langId, head, sizeof head);
  // Requiring a bLength of at least 2 ensures that the second buffer has a type byte to check.
  if (got < 2 || head[1] != USB_STRING_DESCRIPTOR_TYPE || head[0] < 2) return false;
  std::vector<uint8_t> all(head[0]);
  got = GetDescriptor(api, TRUE, index, USB_STRING_DESCRIPTOR_TYPE, langId, all.data(), all.size());
  if (got < 2 || all[1] != USB_STRING_DESCRIPTOR_TYPE) return false;
  // A short second answer is kept, unlike in the hub reader, and bLength is lowered to match. If
  // 18 bytes were announced and 12 arrive, the entry has 12 bytes and its first byte reads 12.
  all.resize(got);
  all[0] = uint8_t(std::min<size_t>(all[0], got));
  *out = std::move(all);
  return true;
}

// ---- parsing -----------------------------------------------------------------------------------------

BOOL ParseConfDescr(const uint8_t* d, size_t length, UsbDevInstance* instance,
                    std::vector<uint8_t>* stringIndices, UsbConfigMap* map) {
  // One destination is required. If both are given, the instance receives the record and the map
  // is left alone.
  if (!d || (!instance && !map) || !stringIndices) return FALSE;
  if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || d[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return FALSE;
  UsbConfigRecord rec;
  std::memcpy(&rec.header, d, sizeof rec.header);
  size_t total = rec.header.wTotalLength;
  size_t headerLength = rec.header.bLength;
  // The header may be longer than the 9 bytes copied; the walk starts after its full stated
  // length. Bytes beyond wTotalLength are ignored and do not reach `raw`.
  if (headerLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total < headerLength || total > length)
    return FALSE;
  rec.raw.assign(d, d + total);

  UsbInterfaceGroup group;
  std::vector<DevClassTriple> triples;
  size_t pos = headerLength;
  // A descriptor at pos: its length byte must leave room for itself and stay inside total.
  auto length_at = [&](size_t p, size_t* len) -> bool {
    if (total - p < 2) {
      *len = 0;
      return total - p == 0;  // a lone trailing byte is malformed
    }
    *len = d[p];
    // A length of 1 could not even cover the type byte. Zero passes, and the caller decides: the
    // outer walk ends, while the endpoint loop fails. Callers make sure p is not beyond total, or
    // the subtraction would wrap.
    return *len != 1 && *len <= total - p;
  };
  while (pos < total) {
    size_t len;
    if (!length_at(pos, &len)) return FALSE;
    if (len == 0) break;  // a zero length ends the walk
    uint8_t type = d[pos + 1];
    if (type != USB_INTERFACE_DESCRIPTOR_TYPE) {
      // An endpoint descriptor met here, after its interface already has bNumEndpoints of them, is
      // also kept in `others`.
      rec.others.emplace_back(d + pos, d + pos + len);
      pos += len;
      continue;
    }
    if (len < sizeof(USB_INTERFACE_DESCRIPTOR)) return FALSE;
    UsbInterfaceRecord iface;
    std::memcpy(&iface.desc, d + pos, sizeof iface.desc);
    pos += len;
    // This loop consumes descriptors until the interface has its stated number of endpoints; with
    // bNumEndpoints 0 it does not run at all.
    while (iface.endpoints.size() < iface.desc.bNumEndpoints) {
      size_t elen;
      // The end-of-data test must come first, because length_at would otherwise succeed at the
      // very end with a length of 0. That zero is an error here, since endpoints are still owed.
      if (pos >= total || !length_at(pos, &elen) || elen == 0) {
        Log(kLogError, u"CPlugUnplugManager::ParseConfDescr(): Error of parse USB_INTERFACE_DESCRIPTOR[%i]. ",
            iface.desc.bInterfaceNumber);
        return FALSE;
      }
      if (d[pos + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
        if (elen < sizeof(USB_ENDPOINT_DESCRIPTOR)) return FALSE;
        iface.endpoints.emplace_back(d + pos, d + pos + elen);
      }
      // Other descriptors between an interface and its endpoints, such as the class descriptor of
      // a HID interface, are stepped over. They are preserved only in `raw`, not in `others`.
      pos += elen;
    }
    // The triples wait in a local list so that a malformed descriptor further on leaves the
    // instance unchanged.
    triples.push_back({iface.desc.bInterfaceClass, iface.desc.bInterfaceSubClass,
                       iface.desc.bInterfaceProtocol});
    // Alternate setting 0 opens a new group. Interface 0 with settings 0 and 1, followed by
    // interface 1 with setting 0, gives a group of two and a group of one. Interface numbers are
    // not compared, so the grouping depends on the order in the descriptor.
    if (iface.desc.bAlternateSetting == 0 && !group.empty()) {
      rec.groups.push_back(std::move(group));
      // A moved-from vector has unspecified content; clearing it gives the next group a definite
      // empty start.
      group.clear();
    }
    group.push_back(std::move(iface));
  }
  if (!group.empty()) rec.groups.push_back(std::move(group));
  // No failure return follows this point, so the string index and the record are stored together.
  if (rec.header.iConfiguration) stringIndices->push_back(rec.header.iConfiguration);
  uint8_t value = rec.header.bConfigurationValue;
  if (instance) {
    for (const auto& t : triples) instance->AddClass(t);
    // The list gets a copy first because the next line moves the record away. If two
    // configurations share a value, the list keeps both and the map keeps the later one.
    instance->configs.push_back(rec);
    instance->configsByValue[value] = std::move(rec);
  } else {
    (*map)[value] = std::move(rec);
  }
  return TRUE;
}

// ---- the whole set of a device -----------------------------------------------------------------------

DWORD GetDeviceDescriptors(UsbDevInstance* inst, CZqUsbApi* api) {
  if (!inst) return ERROR_INVALID_PARAMETER;
  HANDLE hub = CreateFileW(inst->szHubPath, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hub == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(kLogError, u"CUsbDevice::GetDeviceDescriptors(): Error of get hub handle. szHubName = \"%s\" ",
        inst->szHubPath);
    // An error code of 0 would look like success to the caller, so it is replaced.
    return error ? error : ERROR_INVALID_HANDLE;
  }
  // The function has many returns from here on; the destructor closes the hub handle on each of
  // them.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{hub};

  DWORD error = GetUsbDevDescr(hub, inst->nPort, &inst->devDescr, &inst->speed);
  if (error) {
    Log(kLogError, u"CPlugUnplugManager::GetDeviceDescriptors(): Error of get usb device descriptor. "
           u"szHubName = \"%s\" ",
        inst->szHubPath);
    return error;
  }
  // An interface instance takes on the class of its first known triple in place of the device's
  // own. This has to precede the configuration loop, where ParseConfDescr adds the triples of all
  // interfaces to the same list.
  if (inst->IsInterface() && !inst->classes.empty()) {
    inst->devDescr.bDeviceClass = uint8_t(inst->classes[0].Class);
    inst->devDescr.bDeviceSubClass = uint8_t(inst->classes[0].SubClass);
    inst->devDescr.bDeviceProtocol = uint8_t(inst->classes[0].Protocol);
  }
  inst->AddClass({inst->devDescr.bDeviceClass, inst->devDescr.bDeviceSubClass,
                  inst->devDescr.bDeviceProtocol});

  std::vector<uint8_t> indices;
  for (uint8_t i : {inst->devDescr.iManufacturer, inst->devDescr.iProduct, inst->devDescr.iSerialNumber}) {
    // Index 0 in a descriptor field means that the device has no such string.
    if (i) indices.push_back(i);
  }
  const uint8_t count = inst->devDescr.bNumConfigurations;
  int parsed = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> conf;
    bool fromHub = GetConfigDescriptorFromHub(hub, inst->nPort, uint8_t(i), &conf) == ERROR_SUCCESS;
    if (!fromHub) {
      Log(kLogDebug, u"CUsbDevice::GetDeviceDescriptors(): Error: get USB_CONFIGURATION_DESCRIPTOR[%i] "
             u"from hub. szDevInstId = \"%s\" ",
          i, inst->szInstanceId);
      // A configuration that neither source can deliver ends the whole read. Those parsed in
      // earlier rounds remain in the instance.
      if (!GetConfigDescriptorFromDevice(api, uint8_t(i), &conf)) {
        Log(kLogError, u"Fatal: CUsbDevice::GetDeviceDescriptors(): Error: get "
               u"USB_CONFIGURATION_DESCRIPTOR[%i]. szDevInstId = \"%s\" ",
            i, inst->szInstanceId);
        return 2;
      }
    }
    // Offset 5 is bConfigurationValue; it is taken here for the log messages only.
    uint8_t value = conf.size() > 5 ? conf[5] : 0;
    Log(kLogDebug,
        fromHub ? u"CUsbDevice::GetDeviceDescriptors(): Configuration descriptor with index %d of "
                  u"%d obtained from hub. bConfiguration = %d, wTotalLength = %d "
                : u"CUsbDevice::GetDeviceDescriptors(): Configuration descriptor with index %d of "
                  u"%d obtained from device. bConfiguration = %d, wTotalLength = %d ",
        i, count, value, conf.size());
    if (!ParseConfDescr(conf.data(), conf.size(), inst, &indices, nullptr)) {
      Log(kLogError, u"CUsbDevice::GetDeviceDescriptors(): Error:  parse USB_CONFIGURATION_DESCRIPTOR[%i]. "
             u"szDevInstId = \"%s\" ",
          value, inst->szInstanceId);
      return 2;
    }
    ++parsed;
  }
  // Every failed configuration has already returned 2, so this is reached with 0 only when the
  // device states no configurations. It is logged but not treated as an error.
  if (parsed == 0) {
    Log(kLogDebug, u"CUsbDevice::GetDeviceDescriptors(): No configuration descriptors was parsed. "
           u"szDevInstId = \"%s\" ",
        inst->szInstanceId);
  }
  // From here on nothing changes the result: missing strings are logged and the function still
  // returns 0.
  if (indices.empty()) return 0;

  std::vector<uint8_t> langs;
  // String 0 holds no text but the list of language ids, which the loops below need to request the
  // actual strings.
  if (GetStringDescriptorFromHub(hub, inst->nPort, 0, 0, &langs) != ERROR_SUCCESS) {
    Log(kLogDebug, u"CUsbDevice::GetDeviceDescriptors(): Error of get USB_STRING_DESCRIPTOR[0, 0] from hub. "
           u"szDevInstId = \"%s\" ",
        inst->szInstanceId);
    if (!GetStringDescriptorFromDevice(api, 0, 0, &langs)) {
      Log(kLogError, u"CUsbDevice::GetDeviceDescriptors(): Error of get USB_STRING_DESCRIPTOR[0, 0]. "
             u"szDevInstId = \"%s\" ",
          inst->szInstanceId);
      return 0;
    }
  }
  if (!StoreStringEntry(inst, 0, 0, langs, usbsupport::Allocation::kLanguageIds,
                        u"CUsbDevice::GetDeviceDescriptors(): Not enough memory for languageId "
                        u"USBXX::PUSB_STRING_DESCRIPTOR_EX."))
    return 0;
  // Both readers deliver at least 2 bytes, so langs[0] exists.
  size_t langBytes = std::min<size_t>(langs[0], langs.size());
  for (uint8_t index : indices) {
    // Ids follow the 2-byte header, two bytes each: a length of 6 gives p = 2 and 4, hence two
    // languages. An incomplete id at the end is ignored.
    for (size_t p = 2; p + 2 <= langBytes; p += 2) {
      uint16_t lang = pal::GetLe16(langs.data() + p);
      std::vector<uint8_t> s;
      if (GetStringDescriptorFromHub(hub, inst->nPort, index, lang, &s) != ERROR_SUCCESS) {
        Log(kLogDebug, u"CUsbDevice::GetDeviceDescriptors(): Error of get USB_STRING_DESCRIPTOR[%i, %i] "
               u"from hub. szDevInstId = \"%s\" ",
            index, lang, inst->szInstanceId);
        if (!GetStringDescriptorFromDevice(api, index, lang, &s)) {
          Log(kLogError, u"CUsbDevice::GetDeviceDescriptors(): Error of get USB_STRING_DESCRIPTOR[%i, %i]. "
                 u"szDevInstId = \"%s\" ",
              index, lang, inst->szInstanceId);
          // One string missing in one language does not stop the others from being tried.
          continue;
        }
      }
      if (s.size() >= 2 && s[1] == USB_STRING_DESCRIPTOR_TYPE)
        StoreStringEntry(inst, index, lang, s, usbsupport::Allocation::kStringDescriptor,
                         u"CUsbDevice::GetDeviceDescriptors(): Not enough memory for "
                         u"USBXX::PUSB_STRING_DESCRIPTOR_EX.");
    }
  }
  return 0;
}

BOOL GetStringFromList(uint8_t index, const std::vector<UsbStringEntry>& strings, WCHAR* buffer,
                       size_t units) {
  if (!buffer || units == 0) return FALSE;
  // Zeroing the whole buffer supplies the terminator, as the copy below never touches the last
  // unit. It also leaves an empty string when nothing is found.
  std::memset(buffer, 0, units * sizeof(WCHAR));
  const UsbStringEntry* found = nullptr;
  for (const auto& e : strings) {
    // This tests two bits, not a particular language: 0x0409 passes, as does 0x040B, while 0x0407
    // and 0x040C do not.
    if (e.index == index && (e.langId & 0x9) == 0x9) {
      found = &e;
      break;
    }
  }
  if (!found) {
    for (const auto& e : strings) {
      if (e.index == index) {
        found = &e;
        break;
      }
    }
  }
  if (!found) return FALSE;
  // The stated length is limited to the bytes stored, so a descriptor that claims too much cannot
  // cause a read past its end.
  size_t have = found->desc.size() >= 2 ? std::min<size_t>(found->desc[0], found->desc.size()) : 0;
  size_t bytes = have >= 2 ? have - 2 : 0;
  // For a descriptor of 18 bytes and a buffer of 4 units, min(16, 6) copies 3 units and leaves the
  // fourth as terminator. The mask drops a trailing odd byte.
  bytes = std::min(bytes, (units - 1) * sizeof(WCHAR)) & ~size_t(1);
  if (bytes) std::memcpy(buffer, found->desc.data() + 2, bytes);
  // TRUE means that an entry was found, even one without text, so callers that need text also
  // check the first unit.
  return TRUE;
}

// ---- instance ---------------------------------------------------------------------------------------

void UsbDevInstance::Reset() { *this = UsbDevInstance(); }

// Triples stay unique and in order of arrival. The order matters because GetDeviceDescriptors uses
// the first one as the class of an interface instance.
void UsbDevInstance::AddClass(const DevClassTriple& t) {
  if (std::find(classes.begin(), classes.end(), t) == classes.end()) classes.push_back(t);
}
