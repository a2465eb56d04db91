// The network form of URBs: the 34-byte NetUrbHeader that follows the message header and the
// device uniqId in every URB message (kinds 6, 17, 18 from the client; 6 and 7 back), the
// service's own URB functions, and the pipe entries of select requests and answers. The
// conversions themselves are CUsbDevice::ConvertNetworkToUrb / ConvertUrbToNetwork
// (usb/net_urb.cc), because they keep the device's pipe map and configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pal/types.h"
#include "usb/usb_defs.h"

#pragma pack(push, 1)
struct NetUrbHeader {
  DWORD dwIrpId;         // the client's id of the request, copied to irp_id and back
  USHORT wFunction;      // URB_FUNCTION_* (0..50) or kNetUrb* (256..260)
  DWORD dwUrbStatus;     // USBD status
  DWORD dwContainerStatus;  // the container's status, both directions
  DWORD dwTransferFlags;    // F + 0
  DWORD dwPipeKey;          // F + 4
  DWORD dwTransferBufferLength;  // F + 8
  BYTE Request[8];          // F + 12: setup packet or function-specific fields
};
#pragma pack(pop)
static_assert(sizeof(NetUrbHeader) == 34);
static_assert(offsetof(NetUrbHeader, wFunction) == 4);
static_assert(offsetof(NetUrbHeader, dwUrbStatus) == 6);
static_assert(offsetof(NetUrbHeader, dwContainerStatus) == 10);
static_assert(offsetof(NetUrbHeader, dwTransferFlags) == 14);
static_assert(offsetof(NetUrbHeader, dwPipeKey) == 18);
static_assert(offsetof(NetUrbHeader, dwTransferBufferLength) == 22);
static_assert(offsetof(NetUrbHeader, Request) == 26);

constexpr DWORD kNetUrbHeaderBytes = 34;
// Message header (8) + uniqId (4) + NetUrbHeader.
constexpr DWORD kNetUrbMessageHeader = 46;
// Kind 7 carries a PipeKey in front of the NetUrbHeader.
constexpr DWORD kNetUrbInterruptHeader = 50;
// The gap the URB thread asks the driver to leave in front of each completion record.
constexpr DWORD kCompletionGap = 54;

// Message kinds that carry URBs.
constexpr DWORD kMsgUrb = 6;
constexpr DWORD kMsgUrbInterrupt = 7;
constexpr DWORD kMsgUrbFlagged = 17;
constexpr DWORD kMsgUrbMassStorage = 18;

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

// Byte access that never assumes alignment.
template <class T>
inline T NetGet(const void* p, size_t offset = 0) {
  T v;
  std::memcpy(&v, static_cast<const BYTE*>(p) + offset, sizeof v);
  return v;
}
template <class T>
inline void NetSet(void* p, size_t offset, T v) {
  std::memcpy(static_cast<BYTE*>(p) + offset, &v, sizeof v);
}

inline NetUrbHeader ReadNetUrbHeader(const BYTE* p) {
  NetUrbHeader h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// True for the functions whose 8 request bytes travel in URB bytes 128..135.
bool NetUrbCarriesRequestBytes(USHORT function);
