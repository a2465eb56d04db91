// Executes one URB container against a device model, the way the sharing driver does: the
// front end (drivers/urb_dispatch.h) reads and checks the URB, the world's operations run the
// transfer and write the completion into the same container (header status, URB Status and
// result fields, IN data right after the URB, datasize).
#pragma once

#include "pal/types.h"
#include "drivers/urb_dispatch.h"
#include "drivers/usb_completion_records.h"
#include "drivers/sim/models.h"

namespace usbsim {

using drivers::UrbOutcome;

struct UrbContext {
  UsbDeviceModel* model = nullptr;
  DWORD deviceTag = 0;     // goes into pipe and configuration handles
  DWORD frameNumber = 0;
  unsigned long long startFrame = 0;  // an isochronous transfer's first frame
  bool failDescriptors = false;  // fault: GET_DESCRIPTOR through the device stalls
  // The device object's data buffers: split transfers take IN buffers from it and give spent
  // OUT buffers back (null: the heap's).
  drivers::UsbDataBufferPool* buffers = nullptr;
};

// The driver's pipe handle for an endpoint: a kernel-looking value (bits above 16 set) that
// names the endpoint in its low byte. PipeHandle 0 is the default control pipe.
ULONGLONG MakePipeHandle(DWORD deviceTag, BYTE endpoint);
// The endpoint named by a pipe handle: one of MakePipeHandle's, or a bare PipeKey
// ((type << 8) | address). False for anything else.
bool EndpointFromPipeHandle(ULONGLONG handle, BYTE* endpoint);

// The world's URB operations on one device (drivers/urb_dispatch.h), over the context's model;
// the table refers to `context`, which must outlive it. The caller holds the world lock.
drivers::UsbUrbOperations UrbOperations(const UrbContext& context);

// Runs the request through the front end's dispatch. kPending: the transfer has nothing to give yet
// and the container is left as it was; the caller keeps it and tries again after the next event.
UrbOutcome ExecuteUrb(const UrbContext& context, Bytes* container);

// The sharing driver keeps bulk and interrupt transfers in two pieces, so their data is never
// copied inside it: `head` the container's header and URB, `data` the OUT stage (moved into the
// model) or, once complete, the IN data (moved out of the model); the head's datasize then
// counts both. SplitsTransfer: whether a submitted container (size bytes, datasize checked
// against it) takes this form.
bool SplitsTransfer(const uint8_t* container, size_t size);
UrbOutcome ExecuteSplitTransfer(const UrbContext& context, Bytes* head, Bytes* data);

// Completes a request without running it (cancel, device gone): the URB Status and the
// container status are set, IN data and lengths dropped.
void CompleteUrbWithStatus(Bytes* container, DWORD containerStatus, ULONG urbStatus);

// The endpoint a bulk/interrupt/isochronous request in the container addresses (for abort
// pipe), or false.
bool RequestEndpoint(const Bytes& container, BYTE* endpoint);

}  // namespace usbsim
