// The network form of URBs: the 34-byte NetUrbHeader that follows the message header and the
// device uniqId in every URB message (kinds 6, 17, 18 from the client; 6 and 7 back), the
// service's own URB functions, and the pipe entries of select requests and answers, with the
// converters both ways (usb/net_urb.cc). They know no connection, device or lock: CUsbDevice
// reads the payload, keeps the pipe map, the configuration and the optimizers, and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "drivers/urb_functions.h"
#include "pal/byte_order.h"
#include "pal/types.h"
#include "usb/net_urb_wire.h"
#include "usb/usb_defs.h"

// The gap the URB thread asks the driver to leave in front of each completion record.
constexpr DWORD kCompletionGap = 54;

// The service's own URB functions.
constexpr USHORT kNetUrbSelectConfiguration = 256;
constexpr USHORT kNetUrbSelectInterface = 257;
constexpr USHORT kNetUrbPipeRequest = 258;
constexpr USHORT kNetUrbResetPort = 259;
constexpr USHORT kNetUrbCancel = 260;

// A pipe entry of select messages: 8 bytes, or 12 with the client's hello flag 0x400.
constexpr DWORD kPipeEntrySmall = 8;
constexpr DWORD kPipeEntryFull = 12;

// Bulk and interrupt reads above this are read in chunks of at most kSplitChunkMax.
constexpr DWORD kSplitReadThreshold = 0x400000;
constexpr DWORD kSplitChunkMax = 2097152;

// A field at a byte offset of a URB record, at any alignment (the platform layer's access,
// in the record-and-offset form the URB layouts are written in).
template <class T>
inline T NetGet(const void* p, size_t offset = 0) {
  return pal::LoadUnaligned<T>(static_cast<const BYTE*>(p) + offset);
}
template <class T>
inline void NetSet(void* p, size_t offset, T v) {
  pal::StoreUnaligned(static_cast<BYTE*>(p) + offset, v);
}

inline NetUrbHeader ReadNetUrbHeader(const BYTE* p) { return pal::LoadUnaligned<NetUrbHeader>(p); }

// True for the functions whose 8 request bytes travel in URB bytes 128..135.
bool NetUrbCarriesRequestBytes(USHORT function);

// ---- URB functions --------------------------------------------------------------------------
// The URB functions' table is the drivers' (drivers/urb_functions.h): one row per URB function
// that travels, in a client's request (request) or only in the driver's completion of one (the
// URB functions that the service's own functions become). The service's own functions
// (kNetUrb*) have rows of the same form here.
using NetUrbForm = drivers::UrbForm;
using NetUrbFunctionRow = drivers::UrbFunctionRow;
// The row of a function (a URB function or one of the service's own); null for one that is in
// neither table.
const NetUrbFunctionRow* FindNetUrbFunction(USHORT function);

// ---- The request converter ----------------------------------------------------------------
// A client's URB message becomes a driver container without any connection, device or lock:
// the caller reads the payload and hands the part the conversion needs over as a span, the
// pipe map as a lookup and the configuration a select request names.

// Why a request is not converted: kMalformed (its fields contradict themselves, name an
// unknown function, pipe or configuration), kTooLarge (it needs more room than the container
// or the caps give).
enum class NetUrbConvert { kOk, kMalformed, kTooLarge };

struct UsbConfigRecord;

struct NetUrbRequestContext {
  // PipeKey -> the driver's handle; false: unknown. Only the default control pipe is known
  // without a handle (0).
  std::function<bool(DWORD pipeKey, ULONGLONG* handle)> lookupPipe;
  // Select configuration: the configuration whose value offset 26 names; select interface:
  // the current configuration. Null: none.
  const UsbConfigRecord* configuration = nullptr;
  ULONGLONG configurationHandle = 0;  // the last select configuration's (select interface)
  bool fullPipeEntries = false;       // 12-byte pipe entries
  // Who sent the request (IUsbDeviceClient::GetLogSource): the lines a request causes are
  // limited per source. Null: written as they come.
  const char16_t* pszLogSource = nullptr;
};

struct NetUrbRequest {
  NetUrbConvert result = NetUrbConvert::kOk;
  ULONG refusal = 0;     // the USBD status a refused request is answered with
  size_t urbLength = 0;  // bytes of URB written after the container header
  // Payload bytes that follow as the data stage, read by the caller right after the URB
  // (the container header already counts them in datasize).
  DWORD dataLength = 0;
  // Select requests: the URB offsets of the interface entries written, and (select
  // configuration) the configuration value that becomes current.
  std::vector<size_t> interfaces;
  bool selectsConfiguration = false;
  uint8_t configurationValue = 0;
};

// The container size (header included) a request needs; 0 when it is beyond the cap.
uint64_t NetUrbContainerSize(std::span<const BYTE> header);
// How many leading payload bytes the conversion reads itself (isochronous packet
// descriptors, a select payload); the caller reads them first. kOk, or why the request is
// refused before anything is read (*refusal: the USBD status).
NetUrbConvert NetUrbPrefixLength(std::span<const BYTE> header, DWORD payload, DWORD* prefix,
                                 ULONG* refusal);
// Builds the container for a request: header the 34-byte NetUrbHeader, prefix the leading
// payload bytes NetUrbPrefixLength named, payload the whole payload's length.
NetUrbRequest ConvertNetworkToUrb(std::span<const BYTE> header, std::span<const BYTE> prefix,
                                  DWORD payload, std::span<BYTE> container,
                                  const NetUrbRequestContext& context);

// ---- The answer converter -----------------------------------------------------------------
// A driver's completion record (kCompletionGap bytes of room, then the container: header, URB,
// data) becomes the client's answer, built in place in front of the record's data, or (select
// answers) in a buffer of the caller's. Three steps, so that the caller can let its optimizers
// see the record before it is copied, and the copy before it is written over.

// What a completion record holds, read before anything is written over it.
struct NetUrbCompletion {
  NetUrbConvert result = NetUrbConvert::kMalformed;  // kOk: a record the converter answers
  bool resetPort = false;      // a reset-port completion: no URB
  alignas(8) urb_container_header_t header{};  // packed: aligned here for its readers
  USHORT function = 0;         // the URB's function
  size_t urbLength = 0;        // URB bytes the record holds: its Length, at most datasize
  DWORD dataLength = 0;        // bytes after the URB
  ULONGLONG pipeHandle = 0;    // the URB's PipeHandle, 0 when the URB is shorter
  DWORD pipeKey = 0;           // the client's key of that pipe ...
  bool pipeKnown = false;      // ... when the pipe map knows it
  size_t saved = 0;            // bytes SaveNetUrbCompletion copied (container header included)
};

// True for the URB functions whose completion names a pipe by its driver handle.
bool NetUrbAnswerNamesPipe(USHORT function);

// The record of `record` (its whole readable size), with the pipe of the functions that name
// one looked up by its handle (false: unknown).
NetUrbCompletion ReadNetUrbCompletion(
    std::span<const BYTE> record, const std::function<bool(ULONGLONG handle, DWORD* key)>& findPipeKey);
// Copies the container header and URB (select configuration: the whole container) into
// *copy, padded with zeros so that the fixed fields of every URB form can be read; the answer
// is built from the copy because it is written over the record. False: out of memory.
bool SaveNetUrbCompletion(std::span<const BYTE> record, NetUrbCompletion* completion,
                          std::vector<BYTE>* copy);

struct NetUrbAnswerContext {
  bool fullPipeEntries = false;   // 12-byte pipe entries in select answers
  bool interruptAnswers = false;  // interrupt IN completions answer as kind 7
  std::vector<BYTE>* answer = nullptr;  // where select answers are built
};

// An interface a select answer reports, with the pipes the driver gave it (key, handle).
struct NetUrbSelectedInterface {
  const BYTE* info;  // the USBD_INTERFACE_INFORMATION in the copy
  size_t length;
  std::vector<std::pair<DWORD, ULONGLONG>> pipes;
};

struct NetUrbAnswer {
  NetUrbConvert result = NetUrbConvert::kOk;
  DWORD kind = kMsgUrb;
  BYTE* message = nullptr;  // in the record or the context's answer buffer; uniqId left 0
  DWORD length = 0;
  BYTE* header = nullptr;   // the NetUrbHeader inside the message
  DWORD dataLength = 0;     // data bytes the message carries
  // Select answers: what becomes of the device's configuration and pipe map.
  bool selectsConfiguration = false;   // a select configuration completed ...
  bool configurationSelected = false;  // ... and selected one (not unconfigure)
  uint8_t configurationValue = 0;
  ULONGLONG configurationHandle = 0;
  bool pipesValid = false;             // the select succeeded: its pipe handles are real
  std::vector<NetUrbSelectedInterface> interfaces;
};

// Builds the answer of a completion that ReadNetUrbCompletion accepted and
// SaveNetUrbCompletion copied (copy: that copy). kMalformed: no room in front of the data for
// the answer, or a copy that does not match; kTooLarge: a select answer that cannot be
// allocated, or a message beyond 4 GiB.
NetUrbAnswer ConvertUrbToNetwork(std::span<BYTE> record, const NetUrbCompletion& completion,
                                 std::span<const BYTE> copy, const NetUrbAnswerContext& context);
