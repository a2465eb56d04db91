// The simulated world's URB operations: each request, read and checked by the front end
// (drivers/urb_dispatch.h), runs against a device model at once.
#include "drivers/usb_pipe_handle.h"
#include "drivers/sim/urb_exec.h"

#include <algorithm>
#include <cstring>

#include "drivers/record_bytes.h"
#include "drivers/urb.h"
#include "drivers/urb_dispatch.h"
#include "drivers/urb_functions.h"
#include "drivers/usbioctl.h"
#include "pal/byte_order.h"

namespace usbsim {
namespace {

// Handle layout: the tag fills the top bits, the low 24 bits of the device tag sit at bit 16, and
// the configuration value or interface number is in the low byte. Device tag 5 with configuration
// 1 gives 0xFFFFB00000050001.
constexpr ULONGLONG kConfigTag = 0xFFFFB00000000000ull;
constexpr ULONGLONG kInterfaceTag = 0xFFFFC00000000000ull;
// The URB starts here in the container, so an offset written as kHdr + 24 below is byte 24 of the
// URB itself.
constexpr size_t kHdr = sizeof(urb_container_header_t);
// Largest IN transfer the driver allocates for in one request.
constexpr DWORD kMaxTransfer = 64u << 20;

using drivers::Get;
using drivers::Set;

urb_container_header_t Header(const Bytes& c) { return Get<urb_container_header_t>(c, 0); }

using drivers::FinishUrb;
using drivers::UrbOutcome;
void SetContainerStatus(Bytes* c, DWORD status) { drivers::SetUrbContainerStatus(c, status); }
void SetDataSize(Bytes* c, DWORD size) {
  Set<DWORD>(c, offsetof(urb_container_header_t, datasize), size);
}
void SetUrbStatus(Bytes* c, ULONG status) { drivers::SetUrbStatus(c, status); }

// The container status tells just success or failure; the precise reason stays in the URB Status.
DWORD StatusFor(ULONG usbd) { return usbd == USBD_STATUS_SUCCESS ? 0 : ZQ_STATUS_UNSUCCESSFUL; }

// Callers return on kPending before they ask for a status, so that case falls through to the
// general failure along with any value the switch does not list.
ULONG UsbdFor(Xfer x) {
  switch (x) {
    case Xfer::kDone:
      return USBD_STATUS_SUCCESS;
    case Xfer::kStall:
      return USBD_STATUS_STALL_PID;
    case Xfer::kNotSupported:
      return USBD_STATUS_NOT_SUPPORTED;
    case Xfer::kPending:
      break;
  }
  return USBD_STATUS_REQUEST_FAILED;
}

// A null `in` marks an OUT transfer, whose length is then outDone; an IN transfer passes its data
// and 0.
void FinishTransfer(Bytes* c, USHORT urbLength, ULONG usbd, const Bytes* in, DWORD outDone) {
  drivers::FinishUrbTransfer(c, urbLength, usbd, in ? in->data() : nullptr, in ? in->size() : 0,
                             outDone);
}

// A control request on the default pipe; data after the URB is the OUT stage.
UrbOutcome RunControl(const UrbContext& ctx, Bytes* c, USHORT urbLength, SetupPacket setup,
                      DWORD transferLength) {
  // The subtraction further down is unsigned, so the container must already hold the header and
  // all urbLength bytes when this runs.
  size_t dataStart = kHdr + urbLength;
  Bytes data;
  if (setup.In()) {
    // wLength has 16 bits: an IN request for 70000 bytes asks the model for 65535.
    setup.wLength = static_cast<WORD>(std::min<DWORD>(transferLength, 0xFFFF));
  } else {
    size_t available = c->size() - dataStart;
    // The OUT stage is what the container really carries, at most the transfer length: 8 bytes
    // behind the URB with a transfer length of 64 send 8.
    size_t n = std::min<size_t>(available, transferLength);
    data.assign(c->begin() + dataStart, c->begin() + dataStart + n);
    setup.wLength = static_cast<WORD>(std::min<size_t>(n, 0xFFFF));
  }
  // The injected fault covers standard GET_DESCRIPTOR (request 6) and answers before the model
  // sees the request, so the model's state does not change.
  if (ctx.failDescriptors && setup.Type() == 0 && setup.bRequest == 6) {
    FinishTransfer(c, urbLength, USBD_STATUS_STALL_PID, nullptr, 0);
    return UrbOutcome::kComplete;
  }
  Xfer x = ctx.model->Control(setup, &data);
  // Nothing in the container has been written yet and the OUT data was a copy, so the same request
  // can be run again later.
  if (x == Xfer::kPending) return UrbOutcome::kPending;
  ULONG usbd = UsbdFor(x);
  if (setup.In()) {
    // A model may answer with more than was asked for; the surplus is cut so that the client's
    // buffer length holds.
    if (data.size() > transferLength) data.resize(transferLength);
    FinishTransfer(c, urbLength, usbd, &data, 0);
  } else {
    FinishTransfer(c, urbLength, usbd, nullptr, setup.wLength);
  }
  return UrbOutcome::kComplete;
}

// One interface (and its endpoints) of the model's configuration `value`.
struct FoundInterface {
  Bytes descriptor;
  std::vector<Bytes> endpoints;
};

// Walks the raw configuration descriptor as a chain in which each descriptor's first byte is its
// length. The first match of number and alternate setting wins; `out` is left untouched when there
// is none.
bool FindInterface(const UsbDeviceModel& model, BYTE value, BYTE number, BYTE alt,
                   FoundInterface* out) {
  for (const Bytes& c : model.Configurations()) {
    if (c.size() < 9 || c[5] != value) continue;
    // The length test of at least 2 keeps a zero length from looping forever and guarantees that
    // the type byte can be read.
    for (size_t pos = 9; pos + 2 <= c.size() && c[pos] >= 2; pos += c[pos]) {
      if (c[pos + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || pos + 9 > c.size()) continue;
      if (c[pos + 2] != number || c[pos + 3] != alt) continue;
      out->descriptor.assign(c.begin() + pos, c.begin() + pos + 9);
      BYTE want = c[pos + 4];
      // Endpoints follow their interface, possibly with class descriptors in between, which are
      // stepped over. The walk ends at the promised endpoint count, at the next interface or at
      // the end of the data, so fewer than `want` may come back.
      for (size_t p = pos + c[pos]; p + 2 <= c.size() && c[p] >= 2 && out->endpoints.size() < want;
           p += c[p]) {
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (c[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p + 7 <= c.size()) {
          // Seven bytes hold every field used later; longer endpoint descriptors, as audio devices
          // have, lose their tail here.
          out->endpoints.emplace_back(c.begin() + p, c.begin() + p + 7);
        }
      }
      return true;
    }
  }
  return false;
}

// Fills one USBD_INTERFACE_INFORMATION at `pos` (inside the URB, `room` bytes available).
bool FillInterface(const UrbContext& ctx, Bytes* c, size_t pos, size_t room, BYTE value) {
  // Room is checked before the record's own Length is read, and Length is then checked against the
  // room, so later writes stay inside the URB.
  if (room < USBD_INTERFACE_INFORMATION_HEADER) return false;
  USHORT length = Get<USHORT>(*c, pos);
  if (length < USBD_INTERFACE_INFORMATION_HEADER || length > room) return false;
  BYTE number = (*c)[pos + 2];
  BYTE alt = (*c)[pos + 3];
  FoundInterface found;
  if (!FindInterface(*ctx.model, value, number, alt, &found)) return false;
  (*c)[pos + 4] = found.descriptor[5];
  (*c)[pos + 5] = found.descriptor[6];
  (*c)[pos + 6] = found.descriptor[7];
  Set<ULONGLONG>(c, pos + 8, kInterfaceTag | (ULONGLONG(ctx.deviceTag & 0xFFFFFF) << 16) | number);
  // The client's Length decides how many 24-byte pipe entries fit. With 48 bytes after the fixed
  // part and three endpoints, two are filled in and the count written says 2.
  size_t pipes = std::min<size_t>(found.endpoints.size(),
                                  (length - USBD_INTERFACE_INFORMATION_HEADER) / 24);
  Set<ULONG>(c, pos + 16, static_cast<ULONG>(pipes));
  for (size_t i = 0; i < pipes; ++i) {
    const Bytes& ep = found.endpoints[i];
    size_t p = pos + USBD_INTERFACE_INFORMATION_HEADER + 24 * i;
    // wMaxPacketSize is little-endian: bytes 0x00 0x02 give 512.
    Set<USHORT>(c, p, static_cast<USHORT>(ep[4] | (ep[5] << 8)));
    (*c)[p + 2] = ep[2];
    (*c)[p + 3] = ep[6];
    // The low two bits of bmAttributes are the transfer type; the higher bits, such as isochronous
    // synchronisation, are dropped.
    Set<ULONG>(c, p + 4, ep[3] & 3);
    Set<ULONGLONG>(c, p + 8, MakePipeHandle(ctx.deviceTag, ep[2]));
    // A maximum transfer size chosen by the client is kept; zero is replaced by the largest value.
    if (Get<ULONG>(*c, p + 16) == 0) Set<ULONG>(c, p + 16, 0xFFFFFFFF);
  }
  // SET_INTERFACE goes to the model after the record is filled in. If the model refuses, the
  // record stays written but the caller reports the whole request as invalid.
  SetupPacket setInterface{0x01, 11, alt, number, 0};
  Bytes none;
  return ctx.model->Control(setInterface, &none) == Xfer::kDone;
}

// Sets the configuration on the model first, then fills the interface records one after another,
// since each of them also selects an alternate setting within that configuration. The container
// keeps its length, with the descriptor still behind the URB.
UrbOutcome SelectConfiguration(const UrbContext& ctx, Bytes* c, USHORT urbLength) {
  ULONG usbd = USBD_STATUS_SUCCESS;
  // The pointer value serves just as a null test: zero asks for the unconfigured state. The
  // descriptor itself is read from the bytes after the URB.
  ULONGLONG descriptor = Get<ULONGLONG>(*c, kHdr + 24);
  Bytes none;
  if (descriptor == 0) {
    ctx.model->Control(SetupPacket{0, 9, 0, 0, 0}, &none);
    Set<ULONGLONG>(c, kHdr + 32, 0);
  } else {
    size_t d = kHdr + urbLength;
    if (c->size() < d + 9 || (*c)[d + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      usbd = USBD_STATUS_INVALID_PARAMETER;
    } else {
      BYTE value = (*c)[d + 5];
      if (ctx.model->Control(SetupPacket{0, 9, value, 0, 0}, &none) != Xfer::kDone) {
        usbd = USBD_STATUS_INVALID_PARAMETER;
      } else {
        // Interface records lie back to back from URB offset 40. FillInterface accepts no Length
        // below the fixed part of a record, so each step moves forward and the loop ends.
        for (size_t pos = kHdr + 40; pos < kHdr + urbLength;) {
          USHORT length = Get<USHORT>(*c, pos);
          if (!FillInterface(ctx, c, pos, kHdr + urbLength - pos, value)) {
            usbd = USBD_STATUS_INVALID_PARAMETER;
            break;
          }
          pos += length;
        }
        Set<ULONGLONG>(c, kHdr + 32, kConfigTag | (ULONGLONG(ctx.deviceTag & 0xFFFFFF) << 16) | value);
      }
    }
  }
  SetUrbStatus(c, usbd);
  SetContainerStatus(c, StatusFor(usbd));
  return UrbOutcome::kComplete;
}

UrbOutcome SelectInterface(const UrbContext& ctx, Bytes* c, USHORT urbLength) {
  ULONG usbd = USBD_STATUS_SUCCESS;
  BYTE value = ctx.model->currentConfiguration();
  // The length test comes first because urbLength - 32 would otherwise go below zero. A device
  // without a configuration has no interface to select and is refused as well.
  if (urbLength < 32 + USBD_INTERFACE_INFORMATION_HEADER || value == 0 ||
      !FillInterface(ctx, c, kHdr + 32, urbLength - 32, value)) {
    usbd = USBD_STATUS_INVALID_PARAMETER;
  }
  // The answer is the URB alone, so whatever followed it is cut off and datasize is set to match.
  c->resize(kHdr + urbLength);
  SetDataSize(c, urbLength);
  SetUrbStatus(c, usbd);
  SetContainerStatus(c, StatusFor(usbd));
  return UrbOutcome::kComplete;
}

// A bulk or interrupt transfer whole in its container: the data after the URB is the OUT
// stage; IN data goes after the URB.
UrbOutcome BulkOrInterrupt(const UrbContext& ctx, Bytes* c, USHORT urbLength, BYTE ep,
                           DWORD length) {
  Bytes data;
  if (ep & 0x80) {
    // The cap bounds what one request can make the model produce; the client learns the real
    // length from the completed URB.
    length = std::min(length, kMaxTransfer);
  } else {
    size_t start = kHdr + urbLength;
    // A transfer length larger than the data present sends what is there: 100 bytes behind the URB
    // with a length of 512 send 100, and 100 is reported.
    size_t n = std::min<size_t>(c->size() - start, length);
    data.assign(c->begin() + start, c->begin() + start + n);
    length = static_cast<DWORD>(n);
  }
  Xfer x = ctx.model->Transfer(ep, &data, length);
  if (x == Xfer::kPending) return UrbOutcome::kPending;
  ULONG usbd = UsbdFor(x);
  if (ep & 0x80) {
    if (data.size() > length) data.resize(length);
    FinishTransfer(c, urbLength, usbd, &data, 0);
  } else {
    FinishTransfer(c, urbLength, usbd, nullptr, length);
  }
  return UrbOutcome::kComplete;
}

// The same in two pieces (see ExecuteSplitTransfer): the data stage moves between the pool,
// the request and the model without a copy.
UrbOutcome SplitBulkOrInterrupt(const UrbContext& ctx, Bytes* head, Bytes* data, BYTE ep) {
  constexpr size_t kLength = kHdr + offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength);
  // The head holds exactly the header and the URB, so its size gives the URB length; data bytes in
  // it would be miscounted.
  const USHORT urbLength = static_cast<USHORT>(head->size() - kHdr);
  // Writes the completion into the head. A failed transfer drops its data and reports zero. For a
  // good OUT the data piece is already empty, so datasize counts the URB alone while
  // TransferBufferLength tells how much was sent.
  auto finish = [&](ULONG usbd, DWORD transferred) {
    if (usbd != USBD_STATUS_SUCCESS) {
      data->clear();
      transferred = 0;
    }
    Set<ULONG>(head, kLength, transferred);
    SetUrbStatus(head, usbd);
    SetContainerStatus(head, StatusFor(usbd));
    SetDataSize(head, static_cast<DWORD>(urbLength + data->size()));
    return UrbOutcome::kComplete;
  };
  const DWORD length = Get<ULONG>(*head, kLength);
  // The model may swap storage with the pool while it runs (see UsbDeviceModel::LendBuffers).
  struct Lend {
    UsbDeviceModel* model;
    // The destructor takes the pool back on each return path, so the model does not hold the
    // pointer after this call.
    ~Lend() { model->LendBuffers(nullptr); }
  } lend{ctx.model};
  ctx.model->LendBuffers(ctx.buffers);
  if (ep & 0x80) {
    const DWORD want = std::min(length, kMaxTransfer);
    // Without a pool the model starts from an empty buffer and allocates for itself.
    Bytes in = ctx.buffers ? ctx.buffers->Take(want) : Bytes();
    const Xfer x = ctx.model->Transfer(ep, &in, want);
    if (x == Xfer::kPending) {
      // A waiting IN transfer may be tried many times; giving the buffer back each time keeps it
      // from holding pool memory while it waits.
      if (ctx.buffers) ctx.buffers->Give(std::move(in));
      return UrbOutcome::kPending;
    }
    if (in.size() > want) in.resize(want);
    *data = std::move(in);
    return finish(UsbdFor(x), static_cast<DWORD>(data->size()));
  }
  // OUT: the stage goes to the model as it is; bytes beyond the transfer length are not sent.
  if (data->size() > length) data->resize(length);
  // Read before the move, because the model may keep the storage and leave `out` empty.
  const DWORD sent = static_cast<DWORD>(data->size());
  Bytes out = std::move(*data);
  // A moved-from vector has no guaranteed content; clearing it makes the data piece surely empty,
  // which the datasize sum in finish relies on.
  data->clear();
  const Xfer x = ctx.model->Transfer(ep, &out, sent);
  if (x == Xfer::kPending) {
    *data = std::move(out);  // untouched, as a pending request stays
    return UrbOutcome::kPending;
  }
  // A stage the model did not keep (a sink, a joined small write) goes back to the pool for
  // the next transfer, as IN data does once it is handed over.
  if (ctx.buffers) ctx.buffers->Give(std::move(out));
  return finish(UsbdFor(x), sent);
}

// A bus reset puts the device back in its power-on state (halts, buffered data, a command
// half done: all gone). The host's stack then restores the configuration and the alternate
// settings its client had, so the client's pipes stay valid.
UrbOutcome ResetPort(const UrbContext& ctx, Bytes* c) {
  // Both are read before Reset, which puts the model back in its unconfigured state. With
  // configuration 1 and interface 2 at alternate 3, the restore sends SET_CONFIGURATION 1 and then
  // SET_INTERFACE 3 on interface 2.
  const BYTE config = ctx.model->currentConfiguration();
  const std::map<BYTE, BYTE> alternates = ctx.model->alternateSettings();
  ctx.model->Reset();
  Bytes none;
  if (config != 0) {
    ctx.model->Control(SetupPacket{0x00, 9, config, 0, 0}, &none);
    for (const auto& [number, alternate] : alternates) {
      // Setting the configuration already selects alternate 0 everywhere, so just the others need
      // a request.
      if (alternate != 0) ctx.model->Control(SetupPacket{0x01, 11, alternate, number, 0}, &none);
    }
  }
  c->resize(kHdr);
  SetDataSize(c, 0);
  SetContainerStatus(c, 0);
  return UrbOutcome::kComplete;
}

UrbOutcome Isochronous(const UrbContext& ctx, const drivers::UsbUrb& urb) {
  Bytes* c = urb.container;
  const USHORT urbLength = urb.urbLength;
  const BYTE ep = urb.endpoint;
  ULONG count = Get<ULONG>(*c, kHdr + 132);
  // The 64-bit sum keeps a huge count from wrapping: 0x55555556 packets times 12 would be 8 in 32
  // bits and pass. As urbLength has 16 bits, the check also holds the packet vector below 5462
  // entries.
  if (uint64_t(offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) + 12ull * count > urbLength ||
      !urb.endpointValid) {
    FinishTransfer(c, urbLength, USBD_STATUS_INVALID_PARAMETER, nullptr, 0);
    return UrbOutcome::kComplete;
  }
  const bool in = (ep & 0x80) != 0;
  const DWORD length = std::min(urb.transferLength, kMaxTransfer);
  const size_t base = kHdr + offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
  const size_t dataStart = kHdr + urbLength;
  const size_t outBytes = std::min<size_t>(c->size() - dataStart, length);
  // Packet i takes [Offset i, Offset i+1) of the buffer (the last one up to its length), in
  // frame start + i.
  std::vector<IsochPacket> packets(count);
  for (ULONG i = 0; i < count; ++i) {
    const size_t p = base + 12ull * i;
    const ULONG offset = Get<ULONG>(*c, p);
    // The last packet has no successor and ends at the transfer length. Offsets 0, 192 and 384
    // with length 500 give rooms of 192, 192 and 116; an offset that does not rise gives a room of
    // 0.
    const ULONG next = i + 1 < count ? Get<ULONG>(*c, p + 12) : length;
    const ULONG room = next > offset && offset < length ? std::min(next, length) - offset : 0;
    packets[i].frame = ctx.startFrame + i;
    packets[i].room = room;
    // An OUT packet that starts beyond the data really present stays empty; one that straddles the
    // end is shortened.
    if (!in && offset < outBytes) {
      const size_t n = std::min<size_t>(room, outBytes - offset);
      packets[i].data.assign(c->begin() + dataStart + offset, c->begin() + dataStart + offset + n);
    }
  }
  Xfer x = ctx.model->IsochronousPackets(ep, &packets);
  if (x == Xfer::kPending) return UrbOutcome::kPending;
  const ULONG usbd = UsbdFor(x);
  Set<ULONG>(c, kHdr + 128, static_cast<ULONG>(ctx.startFrame));  // StartFrame
  Bytes data;
  DWORD sent = 0;
  // The per-packet lengths and statuses are written back for a completed transfer alone; after a
  // stall or failure the packet table stays as the client sent it.
  if (x == Xfer::kDone) {
    // IN packets lie back to back after the URB, each as long as what it got.
    ULONG errors = 0;
    for (ULONG i = 0; i < count; ++i) {
      const size_t p = base + 12ull * i;
      IsochPacket& packet = packets[i];
      if (in) {
        if (packet.data.size() > packet.room) packet.data.resize(packet.room);
        // Offsets may go back and name the same range again, so the rooms can add up to more than
        // the buffer. A packet that would pass the total limit is emptied and its length becomes
        // 0.
        if (data.size() + packet.data.size() > kMaxTransfer) packet.data.clear();
        // The packet's Offset is left as it was. Since the data is packed, packet i starts at the
        // sum of the lengths before it.
        Set<ULONG>(c, p + 4, static_cast<ULONG>(packet.data.size()));
        data.insert(data.end(), packet.data.begin(), packet.data.end());
      } else {
        sent += static_cast<DWORD>(packet.data.size());
      }
      if (packet.status != USBD_STATUS_SUCCESS) ++errors;
      Set<ULONG>(c, p + 8, packet.status);
    }
    Set<ULONG>(c, kHdr + 136, errors);  // ErrorCount
  }
  FinishTransfer(c, urbLength, usbd, in ? &data : nullptr, in ? 0 : sent);
  return UrbOutcome::kComplete;
}

}  // namespace

ULONGLONG MakePipeHandle(DWORD deviceTag, BYTE endpoint) {
  return drivers::MakeUsbPipeHandle(deviceTag, endpoint);
}

bool EndpointFromPipeHandle(ULONGLONG handle, BYTE* endpoint) {
  return drivers::UsbEndpointFromPipeHandle(handle, endpoint);
}

// Decides on raw submitted bytes before they become containers. Null or short input, a cancel,
// another control code, or a URB Length beyond datasize gives false.
bool SplitsTransfer(const uint8_t* c, size_t size) {
  if (!c || size < kHdr + sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return false;
  urb_container_header_t h;
  // Copied out instead of cast, because the raw bytes need not be aligned for the structure.
  std::memcpy(&h, c, sizeof h);
  if (h.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB || (h.flags & ZQ_CONTAINER_FLAG_CANCEL) ||
      uint64_t(h.datasize) + kHdr > size)
    return false;
  USHORT length, function;
  std::memcpy(&length, c + kHdr + offsetof(_URB_HEADER, Length), sizeof length);
  std::memcpy(&function, c + kHdr + offsetof(_URB_HEADER, Function), sizeof function);
  return function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
         length >= sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) && length <= h.datasize;
}

UrbOutcome ExecuteSplitTransfer(const UrbContext& ctx, Bytes* head, Bytes* data) {
  return drivers::DispatchUrb(UrbOperations(ctx), head, data);
}

bool RequestEndpoint(const Bytes& c, BYTE* endpoint) {
  // The pipe handle takes URB bytes 24 to 31, hence the 32 bytes needed; requests whose form names
  // no pipe are turned down by the table lookup.
  if (c.size() < kHdr + 32) return false;
  const drivers::UrbFunctionRow* row = drivers::FindUrbFunction(Get<USHORT>(c, kHdr + 2));
  if (!row || (row->form != drivers::UrbForm::kBulkOrInterrupt &&
               row->form != drivers::UrbForm::kIsochronous &&
               row->form != drivers::UrbForm::kPipeRequest)) {
    return false;
  }
  return EndpointFromPipeHandle(Get<ULONGLONG>(c, kHdr + 24), endpoint);
}

void CompleteUrbWithStatus(Bytes* c, DWORD containerStatus, ULONG urbStatus) {
  // A container too short for a header is grown, so the status can be written in any case.
  if (c->size() < kHdr) c->resize(kHdr);
  SetContainerStatus(c, containerStatus);
  urb_container_header_t h = Header(*c);
  size_t available = c->size() - kHdr;
  // Not a URB, or too short for the URB header's Status: the content is kept up to datasize and
  // the container status alone tells the result.
  if (h.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB || available < 8) {
    c->resize(kHdr + std::min<size_t>(available, h.datasize));
    SetDataSize(c, static_cast<DWORD>(c->size() - kHdr));
    return;
  }
  USHORT length = Get<USHORT>(*c, kHdr);
  length = static_cast<USHORT>(std::min<size_t>(length, available));
  // At least 8 bytes are available here, so raising a tiny Length to 8 keeps the Status field
  // without growing the container.
  if (length < 8) length = 8;
  USHORT function = Get<USHORT>(*c, kHdr + 2);
  SetUrbStatus(c, urbStatus);
  // A configuration request keeps the descriptor behind its URB; the others are cut to the URB,
  // dropping OUT or IN data.
  bool keepsData = function == URB_FUNCTION_SELECT_CONFIGURATION;
  if (!keepsData) {
    c->resize(kHdr + length);
    // Transfer requests have their length at bytes 36 to 39, which needs a URB of 40. The
    // functions named here are left out so that their own fields are not overwritten.
    if (length >= 40 && function != URB_FUNCTION_SELECT_INTERFACE &&
        function != URB_FUNCTION_ABORT_PIPE && function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
      Set<ULONG>(c, kHdr + 36, 0);
    }
  }
  SetDataSize(c, static_cast<DWORD>(c->size() - kHdr));
}

drivers::UsbUrbOperations UrbOperations(const UrbContext& ctx) {
  return drivers::UsbUrbOperations{
      .submitControl =
          [&ctx](drivers::UsbUrb& urb) {
            const drivers::UrbControlRequest& r = urb.setup;
            // The models take no SET_DESCRIPTOR: a standard request for it stalls.
            if (urb.row->form != drivers::UrbForm::kControlTransfer &&
                (r.bmRequestType & 0x60) == 0 && r.bRequest == 7) {
              FinishTransfer(urb.container, urb.urbLength, USBD_STATUS_STALL_PID, nullptr, 0);
              return UrbOutcome::kComplete;
            }
            return RunControl(ctx, urb.container, urb.urbLength,
                              SetupPacket{r.bmRequestType, r.bRequest, r.wValue, r.wIndex, 0},
                              urb.transferLength);
          },
      .submitBulkOrInterrupt =
          [&ctx](drivers::UsbUrb& urb) {
            // A separate data piece is present when the request came through ExecuteSplitTransfer;
            // ExecuteUrb passes the container alone, and the data is then copied in and out of it.
            return urb.data ? SplitBulkOrInterrupt(ctx, urb.container, urb.data, urb.endpoint)
                            : BulkOrInterrupt(ctx, urb.container, urb.urbLength, urb.endpoint,
                                              urb.transferLength);
          },
      .submitIsochronous = [&ctx](drivers::UsbUrb& urb) { return Isochronous(ctx, urb); },
      // What the bus has scheduled for the pipe the world ends before the abort is queued; the
      // rest of its requests run in order ahead of it.
      .abortPipe = [](drivers::UsbUrb&) { return UrbOutcome::kComplete; },
      .clearHalt = [&ctx](BYTE endpoint) -> ULONG {
        ctx.model->SetHalt(endpoint, false);
        return USBD_STATUS_SUCCESS;
      },
      .resetPort = [&ctx](drivers::UsbUrb& urb) { return ResetPort(ctx, urb.container); },
      .selectConfiguration =
          [&ctx](drivers::UsbUrb& urb) {
            return SelectConfiguration(ctx, urb.container, urb.urbLength);
          },
      .selectInterface =
          [&ctx](drivers::UsbUrb& urb) {
            return SelectInterface(ctx, urb.container, urb.urbLength);
          },
      .frameNumber = [&ctx]() -> ULONG { return ctx.frameNumber; },
  };
}

// The table built here lives until the dispatch returns, so its references to ctx stay valid for
// the whole run.
UrbOutcome ExecuteUrb(const UrbContext& ctx, Bytes* c) {
  return drivers::DispatchUrb(UrbOperations(ctx), c);
}

}  // namespace usbsim
