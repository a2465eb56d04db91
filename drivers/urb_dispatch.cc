/*
 * Turns a submitted container into one backend call or an immediate answer. DispatchUrb cuts the
 * container to the bytes its header declares, checks the URB's length against them and against the
 * table row of its function, decodes the pipe handle or setup packet into a UsbUrb and calls the
 * operation for the row's form. The Finish functions write completions into the same container,
 * for the front end and the backends alike. They cut it back to header and URB, so whatever
 * follows the URB has to be read before they run.
 */
#include "drivers/urb_dispatch.h"

#include "drivers/record_bytes.h"
#include "drivers/usb_pipe_handle.h"

namespace drivers {
namespace {

constexpr size_t kHdr = sizeof(urb_container_header_t);

// A refusal of the front end: the request goes back with its URB alone; a split data stage
// is dropped.
UrbOutcome Refuse(UsbUrb& urb, ULONG usbd) {
  if (urb.data) urb.data->clear();
  FinishUrb(urb.container, urb.urbLength, usbd);
  return UrbOutcome::kComplete;
}

// Unlike Refuse, this also sets the transferred length at URB offset 36 to 0, which would
// otherwise still hold the requested length.
UrbOutcome RefuseTransfer(UsbUrb& urb, ULONG usbd) {
  if (urb.data) urb.data->clear();
  FinishUrbTransfer(urb.container, urb.urbLength, usbd, nullptr, 0, 0);
  return UrbOutcome::kComplete;
}

}  // namespace

size_t UsbUrb::FollowingData() const {
  if (data) return 0;
  // Cannot wrap below 0 after the checks of DispatchUrb, which leave at least header and URB in
  // the container; a port reset has urbLength 0.
  return container->size() - kHdr - urbLength;
}

void SetUrbContainerStatus(UrbBytes* c, DWORD status) {
  Set<DWORD>(c, offsetof(urb_container_header_t, status), status);
}

void SetUrbStatus(UrbBytes* c, ULONG usbd) {
  Set<ULONG>(c, kHdr + offsetof(_URB_HEADER, Status), usbd);
}

void SetUrbDataSize(UrbBytes* c, size_t extra) {
  Set<DWORD>(c, offsetof(urb_container_header_t, datasize),
             static_cast<DWORD>(c->size() - kHdr + extra));
}

DWORD UrbContainerStatusFor(ULONG usbd) {
  if (usbd == USBD_STATUS_SUCCESS) return ZQ_STATUS_SUCCESS;
  if (usbd == USBD_STATUS_CANCELED) return ZQ_STATUS_CANCELLED;
  if (usbd == USBD_STATUS_DEVICE_GONE) return ZQ_STATUS_DEVICE_NOT_CONNECTED;
  return ZQ_STATUS_UNSUCCESSFUL;
}

// `in` must not point into *c, which is resized before the copy. A null `in` marks an OUT
// transfer; an IN transfer that brought nothing needs a non-null pointer with inLength 0, or
// outDone is reported. On failure the transferred length is 0.
void FinishUrbTransfer(UrbBytes* c, USHORT urbLength, ULONG usbd, const uint8_t* in,
                       size_t inLength, DWORD outDone) {
  c->resize(kHdr + urbLength);
  DWORD transferred = 0;
  if (usbd == USBD_STATUS_SUCCESS) {
    if (in) {
      c->insert(c->end(), in, in + inLength);
      transferred = static_cast<DWORD>(inLength);
    } else {
      transferred = outDone;
    }
  }
  // The four bytes at 36 exist only from a Length of 40 on; in a shorter URB the write would run
  // past its end.
  if (urbLength >= 40) Set<ULONG>(c, kHdr + 36, transferred);
  SetUrbStatus(c, usbd);
  SetUrbContainerStatus(c, UrbContainerStatusFor(usbd));
  SetUrbDataSize(c);
}

void FinishUrb(UrbBytes* c, USHORT urbLength, ULONG usbd) {
  c->resize(kHdr + urbLength);
  SetUrbStatus(c, usbd);
  SetUrbContainerStatus(c, usbd == USBD_STATUS_INVALID_PARAMETER ? ZQ_STATUS_INVALID_PARAMETER
                                                                 : UrbContainerStatusFor(usbd));
  SetUrbDataSize(c);
}

UrbOutcome DispatchUrb(const UsbUrbOperations& ops, UrbBytes* c, UrbBytes* data) {
  if (c->size() < kHdr) {
    c->resize(kHdr);
    SetUrbContainerStatus(c, ZQ_STATUS_INVALID_PARAMETER);
    return UrbOutcome::kComplete;
  }
  const urb_container_header_t h = Get<urb_container_header_t>(*c, 0);
  // The driver copied exactly 24 + datasize bytes; nothing beyond them is read.
  if (uint64_t(h.datasize) + kHdr < c->size()) c->resize(kHdr + h.datasize);
  UsbUrb urb;
  urb.container = c;
  urb.data = data;
  if (h.iocode == IOCTL_INTERNAL_USB_RESET_PORT) return ops.resetPort(urb);
  const size_t available = c->size() - kHdr;
  // 8 bytes cover Length, Function and Status, so the refusals below can write the URB status even
  // when the URB is cut short.
  if (h.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB || available < 8) {
    SetUrbContainerStatus(c, ZQ_STATUS_INVALID_PARAMETER);
    return UrbOutcome::kComplete;
  }
  const USHORT length = Get<USHORT>(*c, kHdr + offsetof(_URB_HEADER, Length));
  urb.function = Get<USHORT>(*c, kHdr + offsetof(_URB_HEADER, Function));
  if (length < sizeof(_URB_HEADER) || length > available) {
    if (data) data->clear();
    SetUrbStatus(c, USBD_STATUS_INVALID_PARAMETER);
    SetUrbContainerStatus(c, ZQ_STATUS_INVALID_PARAMETER);
    return UrbOutcome::kComplete;
  }
  // What the function is, how long its URB must be and which request it becomes on the bus:
  // the table of URB functions.
  urb.row = FindUrbFunction(urb.function);
  if (!urb.row) {
    if (data) data->clear();
    SetUrbStatus(c, USBD_STATUS_INVALID_URB_FUNCTION);
    SetUrbContainerStatus(c, ZQ_STATUS_INVALID_PARAMETER);
    return UrbOutcome::kComplete;
  }
  urb.urbLength = length;
  if (length < urb.row->driverUrb) return Refuse(urb, USBD_STATUS_INVALID_PARAMETER);
  if (length >= 40) urb.transferLength = Get<ULONG>(*c, kHdr + 36);
  const ULONGLONG pipe = length >= 32 ? Get<ULONGLONG>(*c, kHdr + 24) : 0;
  switch (urb.row->form) {
    case UrbForm::kSelectConfiguration:
      return ops.selectConfiguration(urb);
    case UrbForm::kSelectInterface:
      return ops.selectInterface(urb);
    case UrbForm::kPipeRequest:
      if (!UsbEndpointFromPipeHandle(pipe, &urb.endpoint))
        return Refuse(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
      urb.endpointValid = true;
      if (urb.function == URB_FUNCTION_ABORT_PIPE) {
        // Completed before the call, because the operation may keep the container until the
        // cancelled transfers have ended.
        FinishUrb(c, length, USBD_STATUS_SUCCESS);
        return ops.abortPipe(urb);
      }
      FinishUrb(c, length, ops.clearHalt(urb.endpoint));
      return UrbOutcome::kComplete;
    case UrbForm::kFrameNumber:
      Set<ULONG>(c, kHdr + offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber), ops.frameNumber());
      FinishUrb(c, length, USBD_STATUS_SUCCESS);
      return UrbOutcome::kComplete;
    case UrbForm::kControlTransfer: {
      // The setup packet travels in the URB; the direction is its TransferFlags', as the host
      // controller driver takes it.
      const uint8_t* p = urb.Urb() + 128;
      const bool in = (Get<ULONG>(*c, kHdr + 32) & USBD_TRANSFER_DIRECTION_IN) != 0;
      // A first byte of 0x21 with the IN flag set becomes 0xA1.
      urb.setup.bmRequestType = static_cast<BYTE>((p[0] & 0x7F) | (in ? 0x80 : 0));
      urb.setup.bRequest = p[1];
      urb.setup.wValue = static_cast<WORD>(p[2] | p[3] << 8);
      urb.setup.wIndex = static_cast<WORD>(p[4] | p[5] << 8);
      return ops.submitControl(urb);
    }
    case UrbForm::kBulkOrInterrupt:
      if (!UsbEndpointFromPipeHandle(pipe, &urb.endpoint) || (urb.endpoint & 0x7F) == 0)
        return RefuseTransfer(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
      urb.endpointValid = true;
      return ops.submitBulkOrInterrupt(urb);
    case UrbForm::kIsochronous:
      // No refusal here: the backend answers an unknown pipe itself, from endpointValid.
      urb.endpointValid = UsbEndpointFromPipeHandle(pipe, &urb.endpoint);
      return ops.submitIsochronous(urb);
    default:
      break;
  }
  // A standard, class or vendor request on the default pipe. An OS feature descriptor request
  // needs the vendor code of the device's OS string descriptor, which the request does not
  // carry: the device is asked nothing.
  if (!UrbControlRequestOf(*urb.row, urb.Urb(), length, &urb.setup))
    return RefuseTransfer(urb, USBD_STATUS_NOT_SUPPORTED);
  // Offset 36 is a reserved field in these requests, so what was loaded from it above must not
  // pass for a length.
  if (urb.row->noData) urb.transferLength = 0;
  return ops.submitControl(urb);
}

}  // namespace drivers
