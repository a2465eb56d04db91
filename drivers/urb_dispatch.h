// The sharing driver's URB dispatch, written once for both worlds: a submitted container is
// read and checked here (header, URB length, the function's row of the URB table, the pipe
// handle of a transfer or pipe request, the control request a function becomes) and handed to
// the backend's operation for its transfer type. The backend answers through a table of
// operations, in the manner of a USB stack's OS backend: what a request does on the bus is its
// own; the layout of the request and of the refusals the front end gives is not.
//
// Every operation is called with the request decoded and checked, in the lock context its
// world gives the dispatch: the simulated world (drivers/sim) holds its world lock across the
// call; the system backend (drivers/host) holds the device object's `io` lock (its blocking
// usbfs work, one call at a time) and takes the object's queue lock inside an operation where
// it needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "drivers/urb.h"
#include "drivers/urb_functions.h"
#include "drivers/usbioctl.h"
#include "pal/types.h"

namespace drivers {

using UrbBytes = std::vector<uint8_t>;

// How far a request got in its operation.
enum class UrbOutcome {
  // The container holds the completion (header status, URB Status and result fields, IN data
  // after the URB, datasize): the caller completes it.
  kComplete,
  // The request is under way: the operation took the container (the system backend's
  // transfers in flight complete later), or left it untouched to be run again after the next
  // event (a simulated device with nothing to give yet).
  kPending,
};

// One submitted request as the front end read it. Fields that do not apply to the request's
// function are 0.
struct UsbUrb {
  // Header and URB, followed by the data stage unless `data` holds it.
  UrbBytes* container = nullptr;
  // The data stage of a bulk or interrupt transfer kept apart from its URB (OUT: what to send,
  // IN: filled with what came back; the head's datasize then counts both), or null.
  UrbBytes* data = nullptr;
  const UrbFunctionRow* row = nullptr;  // null for a port reset
  USHORT function = 0;
  USHORT urbLength = 0;      // the URB's Length, within the container and the row's minimum
  DWORD transferLength = 0;  // TransferBufferLength (URB offset 36); 0 for a request without data
  BYTE endpoint = 0;         // bulk, interrupt, isochronous and pipe requests: from the pipe handle
  bool endpointValid =
      false;  // the pipe handle named an endpoint at all (isochronous only may lack one)
  UrbControlRequest setup;  // control requests: the setup packet without wLength
  // Bytes of the OUT stage that follow the URB in the container (0 for the split form).
  size_t FollowingData() const;
  const uint8_t* Urb() const { return container->data() + sizeof(urb_container_header_t); }
};

// One shared device or interface as its backend runs URBs on it. Every member is set.
struct UsbUrbOperations {
  // A control transfer on the default pipe: URB_FUNCTION_CONTROL_TRANSFER(_EX) with the setup
  // packet from the URB (direction from its TransferFlags), and every standard, class and
  // vendor request the URB table turns into one (`urb.setup`, `urb.transferLength` 0 for
  // requests without a data stage). OUT data follows the URB; IN data is at most
  // `transferLength` (and 65535) bytes.
  // Errors, in the URB: USBD_STATUS_STALL_PID when the device refuses, USBD_STATUS_DEVICE_GONE,
  // USBD_STATUS_REQUEST_FAILED; the container status ZQ_STATUS_UNSUCCESSFUL.
  std::function<UrbOutcome(UsbUrb& urb)> submitControl;
  // A bulk or interrupt transfer on `urb.endpoint` (never 0), whole in the container or split
  // (`urb.data`). IN data is at most `transferLength` bytes (and the driver's 64 MB).
  // Errors: USBD_STATUS_INVALID_PIPE_HANDLE when the configuration has no such bulk or
  // interrupt endpoint, USBD_STATUS_STALL_PID for a halted endpoint,
  // USBD_STATUS_INSUFFICIENT_RESOURCES (container ZQ_STATUS_INSUFFICIENT_RESOURCES) when the
  // system cannot take that much, USBD_STATUS_DEVICE_GONE.
  std::function<UrbOutcome(UsbUrb& urb)> submitBulkOrInterrupt;
  // An isochronous transfer; its packet table (`IsoPacket`, NumberOfPackets entries) lies
  // within the URB. `urb.endpointValid` false: the pipe handle named nothing, which each
  // world refuses in its own words. The completion gives each packet's length and status,
  // ErrorCount and StartFrame.
  // Errors: USBD_STATUS_INVALID_PARAMETER or USBD_STATUS_INVALID_PIPE_HANDLE for a bad pipe
  // or packet table, USBD_STATUS_NOT_SUPPORTED for a device without such an endpoint.
  std::function<UrbOutcome(UsbUrb& urb)> submitIsochronous;
  // URB_FUNCTION_ABORT_PIPE on `urb.endpoint`: the container already holds its successful
  // completion; the transfers of the pipe in flight end as cancelled, and the abort completes
  // after them (kPending: the backend keeps it until then). Cannot fail.
  std::function<UrbOutcome(UsbUrb& urb)> abortPipe;
  // Clears the halt of `endpoint` (URB_FUNCTION_SYNC_RESET_PIPE(_AND_CLEAR_STALL),
  // SYNC_CLEAR_STALL); answers the USBD status. Errors: USBD_STATUS_STALL_PID when the device
  // refuses, USBD_STATUS_DEVICE_GONE.
  std::function<ULONG(BYTE endpoint)> clearHalt;
  // IOCTL_INTERNAL_USB_RESET_PORT (no URB): resets the device; the configuration and the
  // alternate settings in force are kept, so the client's pipes stay valid. The container is
  // the header alone; its status says how the reset went (ZQ_STATUS_UNSUCCESSFUL on failure).
  std::function<UrbOutcome(UsbUrb& urb)> resetPort;
  // URB_FUNCTION_SELECT_CONFIGURATION: sets the configuration whose descriptor follows the URB
  // (ConfigurationDescriptor 0: unconfigure), fills each interface entry and the handles; the
  // descriptor stays in the completion. Detaches and claims what the device's new interfaces
  // need (the system backend). Errors: USBD_STATUS_INVALID_PARAMETER for a descriptor or an
  // entry the device does not have, USBD_STATUS_STALL_PID, USBD_STATUS_DEVICE_GONE.
  std::function<UrbOutcome(UsbUrb& urb)> selectConfiguration;
  // URB_FUNCTION_SELECT_INTERFACE: selects the alternate setting of the one interface entry
  // and fills its pipes. Errors: USBD_STATUS_INVALID_PARAMETER for an entry the configuration
  // does not have, USBD_STATUS_STALL_PID, USBD_STATUS_DEVICE_GONE.
  std::function<UrbOutcome(UsbUrb& urb)> selectInterface;
  // The bus's current frame number (1 ms frames). Cannot fail.
  std::function<ULONG()> frameNumber;
};

// Reads and checks one container and runs it through the operation of its transfer type.
// `container` is the header and what follows it (bytes beyond datasize are cut off); `data`:
// the split form's data stage, or null. Refusals complete at once, in the container: a header that
// is no URB request (or too short for one) ZQ_STATUS_INVALID_PARAMETER; a URB length outside the
// container or under the function's minimum USBD_STATUS_INVALID_PARAMETER; an unknown
// function USBD_STATUS_INVALID_URB_FUNCTION; a pipe handle that names no endpoint (endpoint 0
// for a transfer) USBD_STATUS_INVALID_PIPE_HANDLE; a function that is no request of its own on
// the bus USBD_STATUS_NOT_SUPPORTED.
UrbOutcome DispatchUrb(const UsbUrbOperations& ops, UrbBytes* container, UrbBytes* data = nullptr);

// Completion forms both worlds give.
void SetUrbContainerStatus(UrbBytes* c, DWORD status);
void SetUrbStatus(UrbBytes* c, ULONG usbd);
// datasize = what follows the header (plus a split data stage of `extra` bytes).
void SetUrbDataSize(UrbBytes* c, size_t extra = 0);
// The container status that a URB's USBD status gives.
DWORD UrbContainerStatusFor(ULONG usbd);
// Ends a transfer: keeps header and URB, appends `in` (IN data) on success, sets the
// transferred length (URB offset 36 of every transfer URB: `in`'s length, or `outDone`) and
// both statuses.
void FinishUrbTransfer(UrbBytes* c, USHORT urbLength, ULONG usbd, const uint8_t* in,
                       size_t inLength, DWORD outDone);
// Ends a request that needs no more than its URB back: the URB alone, with both statuses.
void FinishUrb(UrbBytes* c, USHORT urbLength, ULONG usbd);

}  // namespace drivers
