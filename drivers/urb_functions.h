// The URB functions, one row each: how a request of the function is laid out, what the
// stand-in sharing driver turns it into on the bus, and how the service's container trace shows
// it. The client URB converter (usb/net_urb.cc), the container trace (usb/urb_container_log.cc)
// and both driver worlds (drivers/sim, drivers/host) read this one table.
#pragma once

#include <cstdint>

#include "drivers/urb.h"
#include "pal/types.h"

namespace drivers {

// How a URB function's request and answer are laid out.
enum class UrbForm : uint8_t {
  kFrameNumber,
  kControlTransfer,
  kBulkOrInterrupt,
  kIsochronous,
  kDescriptorOrStatus,  // descriptor, status, configuration and interface requests
  kVendorOrClass,
  kFeature,
  kSelectConfiguration,
  kSelectInterface,
  kPipeRequest,
  kResetPort,
  kCancel,
};

// The direction of the control request a function becomes.
enum class UrbDirection : uint8_t {
  kNone,  // no control request of its own
  kIn,
  kOut,
  kFromFlags,  // USBD_TRANSFER_DIRECTION_IN of TransferFlags (URB offset 32)
};

// Which fields the container trace decodes.
enum class UrbTrace : uint8_t {
  kNone,
  kSelectConfiguration,
  kControlTransfer,
  kTransfer,  // bulk, interrupt and isochronous
  kDescriptorRequest,
  kPipeHandle,
  kOsFeatureDescriptor,
};

// bRequest taken from URB byte 129 (vendor and class requests).
constexpr BYTE kUrbRequestFromUrb = 0xFF;

struct UrbFunctionRow {
  USHORT function;
  const char16_t* name;  // without the URB_FUNCTION_ prefix
  UrbForm form;
  // The client URB converter's columns.
  bool request;             // a client may send it
  USHORT urbLength;         // the request URB's length; 0: the conversion works it out
  DWORD containerSize;      // container bytes a request needs, header included ...
  bool plusTransferLength;  // ... plus its TransferBufferLength (isochronous: plus 4 per packet)
  bool setupPacket;         // the 8 request bytes travel in URB bytes 128..135
  bool namesPipe;           // the PipeKey at offset 18 must be one the pipe map knows
  // The driver's columns.
  USHORT driverUrb;        // the shortest URB the driver reads (shorter: invalid parameter)
  BYTE setupType;          // bmRequestType without its direction bit: type << 5 | recipient
  BYTE bRequest;           // the standard request, or kUrbRequestFromUrb
  UrbDirection direction;  // kNone: the function is no plain control request
  bool valueAt130;         // wValue is URB bytes 130..131 (else 0)
  bool indexAt132;         // wIndex is URB bytes 132..133 (else 0)
  bool noData;             // the request has no data stage whatever the length says
  // The container trace's names ("?" where null).
  const char* traceStructure;
  const char* traceName;
  UrbTrace trace;
};

// The row of a URB function; null for one that is not in the table.
const UrbFunctionRow* FindUrbFunction(USHORT function);

// The standard, class or vendor request a URB of a row with a direction asks for; wLength is
// left to the caller, which knows the data stage.
struct UrbControlRequest {
  BYTE bmRequestType = 0;
  BYTE bRequest = 0;
  WORD wValue = 0;
  WORD wIndex = 0;
  bool In() const { return (bmRequestType & 0x80) != 0; }
};
// False when the row has no plain control request (direction kNone) or the URB (urbLength
// bytes from its start) is shorter than the driver reads.
bool UrbControlRequestOf(const UrbFunctionRow& row, const uint8_t* urb, size_t urbLength,
                         UrbControlRequest* request);

}  // namespace drivers
