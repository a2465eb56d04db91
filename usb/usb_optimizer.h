// The transfer optimizers' seam: what a shared device (CUsbDevice) calls on its optimizers on
// the URB path, and what an optimizer may call back on its device (IUsbOptimizerHost).
//
// Lifetime: the device creates its optimizers when a client attaches (through the factory
// its host gives) and deletes them when URB processing stops, after its stop event is set
// and its URB thread has ended. An optimizer's destructor ends its own threads.
//
// Locks: an optimizer's own lock nests outside the device's locks. The device calls every
// operation below WITHOUT holding its device lock or its connection lock, so an optimizer
// may take its lock and then call back into the host (which takes the device lock to
// submit, or the connection lock to send or read).
//
// Containers: `container` points at a 24-byte header (urb_container_header_t) and `size`
// bytes in all are readable (24 + datasize, already checked against the buffer by the
// device); an optimizer that reads URB fields checks them against `size` too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pal/types.h"
#include "usb/usb_defs.h"

// The device, as its optimizers see it.
class IUsbOptimizerHost {
 public:
  virtual ~IUsbOptimizerHost() = default;
  virtual DWORD GetUniqId() const = 0;
  // Device speed: 1 low, 2 full, 3 high, 4 super.
  virtual uint8_t GetSpeed() const = 0;
  // The session's hello flags of the attached client (0 when none, or when URB processing is
  // not running or stopping: it never waits for the connection lock once the stop event is set).
  virtual DWORD GetClientFlags() = 0;
  // The URB-processing stop event (manual reset): set when processing stops. Sender threads
  // wait on it; it outlives every optimizer of the device.
  virtual HANDLE GetStopEvent() const = 0;
  // Submits one container (size bytes, 24 + datasize) to the driver under the device lock.
  // FALSE when the device has no driver interface or the driver refused it.
  virtual BOOL SubmitContainer(void* container, DWORD size) = 0;
  // Sends a prepared message (kind and length written) to the attached client under the
  // connection lock. FALSE without a client, when the write failed, or when URB processing
  // is stopping (it never waits for the connection lock once the stop event is set).
  virtual BOOL SendToClient(const void* message, DWORD length) = 0;
  // Reads count bytes of the client message that is being submitted (read thread only, from
  // inside SubmitMassStorage / the request hooks) into buffer, from the submitting client's
  // connection. Fails when that client is no longer the attached one (nothing read; the
  // device drains the rest of the message), when the message has fewer bytes left, or when
  // the connection breaks.
  virtual BOOL ReceiveFromClient(BYTE* buffer, DWORD count) = 0;
  // The log source of the client whose message is being submitted (read thread, as
  // ReceiveFromClient), by which the lines its message causes are limited; null: none.
  virtual const char16_t* GetClientLogSource() const { return nullptr; }
  // The driver's pipe handle of a PipeKey from the device's pipe map (0 when unknown).
  virtual ULONGLONG GetPipeHandle(DWORD pipeKey) = 0;
  // The largest packet the endpoint of a PipeKey moves in one (micro)frame, from the
  // current configuration's endpoint descriptor; 0 when it is not known.
  virtual DWORD GetMaxPacketSize(DWORD /*pipeKey*/) { return 0; }
};

// Isochronous streams of audio interfaces (one per device; holds one optimizer per stream).
class IIsochOptimizer {
 public:
  virtual ~IIsochOptimizer() = default;
  // Every endpoint of every alternate setting of an interface of class 1, subclass 2, while
  // the optimizers are made. `endpoint` is the endpoint descriptor (at least 7 bytes).
  virtual void AddEndpoint(uint32_t interfaceNumber, uint8_t bClass, uint8_t bSubClass,
                           uint8_t bProtocol, const uint8_t* endpoint, size_t length) = 0;
  // A client's isochronous request (function 10) before submission: 0 = taken over (not
  // submitted), 1 = submit it (also when no stream has this key).
  virtual DWORD AddUrbToCaching(urb_container_header_t* container, DWORD size, DWORD pipeKey) = 0;
  // A completed isochronous request: non-zero = consumed, no answer goes to the client.
  virtual DWORD UrbCompleted(urb_container_header_t* container, DWORD size, DWORD pipeKey) = 0;
  // Abort pipe (function 2): complete 0 on the request, 1 on its answer.
  virtual void AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) = 0;
  // Reset pipe / clear stall (30, 48, 49): non-zero = taken over (request: not submitted;
  // answer: not sent).
  virtual DWORD ResetPipe(urb_container_header_t* container, DWORD size, DWORD pipeKey,
                          DWORD complete) = 0;
  // Every completed control transfer (function 8).
  virtual void ControlTransfer(urb_container_header_t* container, DWORD size) = 0;
  // An interface of a select request (audio streaming) or answer (video streaming); `info`
  // has `length` readable bytes (its own Length, checked). 1 when a stream serves it.
  virtual DWORD OnInterfaceSelected(const USBD_INTERFACE_INFORMATION* info, size_t length) = 0;
};

// Bulk-only mass storage (one per device).
class IMassStorageOptimizer {
 public:
  virtual ~IMassStorageOptimizer() = default;
  // An interface (class 8, subclass 6, protocol 0x50) of a completed select answer.
  virtual void ProcessInterface(const USBD_INTERFACE_INFORMATION* info, size_t length) = 0;
  // One record of a kind-18 message: the 34-byte NetUrbHeader; recordSize = 34 + the data
  // length, whose bytes the optimizer reads itself (IUsbOptimizerHost::ReceiveFromClient).
  // 1 handled (data read); 0 the key is unknown and nothing was read.
  virtual DWORD InBulkPhys(const BYTE* netUrbHeader, DWORD recordSize) = 0;
  // A completed bulk transfer as its answer: `answer` is the 34-byte NetUrbHeader built for
  // it, followed by `dataLength` bytes of data. 1 consumed (not sent), 0 send as usual.
  virtual DWORD OutBulkPhys(const BYTE* answer, DWORD dataLength,
                            const urb_container_header_t* container) = 0;
  // A completed pipe request (2, 30, 48, 49) as its 34-byte answer header. 1 consumed.
  virtual DWORD ResetPipeCompletePhys(const BYTE* answer) = 0;
  // The client asked for a port reset.
  virtual void ResetPort() = 0;
};

// Interrupt caching (one per device).
class IHidOptimizer {
 public:
  virtual ~IHidOptimizer() = default;
  virtual void ChangeCachingLevel(DWORD level) = 0;
  // A converted client request, before submission (its irp_id may be rewritten).
  virtual void CachedUrbToDevice(urb_container_header_t* container, DWORD size, DWORD pipeKey) = 0;
  // A kind-7 answer packet before it is sent: 1 taken over (not sent), 0 send it.
  virtual DWORD CachedUrbFromDevice(const BYTE* packet, DWORD size, DWORD pipeKey) = 0;
};

// Makes the optimizers of a device; null results mean "none".
class IUsbOptimizerFactory {
 public:
  virtual ~IUsbOptimizerFactory() = default;
  virtual std::unique_ptr<IIsochOptimizer> CreateIsochOptimizer(IUsbOptimizerHost* host,
                                                                DWORD cachingMs,
                                                                DWORD inStackMs) = 0;
  virtual std::unique_ptr<IMassStorageOptimizer> CreateMassStorageOptimizer(
      IUsbOptimizerHost* host) = 0;
  virtual std::unique_ptr<IHidOptimizer> CreateHidOptimizer(IUsbOptimizerHost* host) = 0;
};

// PipeKey helpers: (transfer type << 8) | endpoint address.
constexpr DWORD MakePipeKey(uint8_t endpointAddress, uint8_t bmAttributes) {
  return (DWORD(bmAttributes & 3) << 8) | endpointAddress;
}
constexpr bool PipeKeyIsIn(DWORD key) { return (key & 0x80) != 0; }
constexpr DWORD PipeKeyType(DWORD key) { return (key >> 8) & 3; }
