// The fixed wire form of every URB message, in one place for both sides of it: the session's
// read thread (net/) takes a URB message only up to the end of its NetUrbHeader, and the device
// (usb/) reads the rest and builds the answers. Sizes and offsets are asserted so that a change
// that moves a field fails to compile instead of breaking clients.
#pragma once

#include <cstddef>

#include "pal/types.h"

// Message kinds that carry URBs: 6 both ways, 17 and 18 from the client, 7 back (an interrupt
// IN answer while interrupt caching is on).
constexpr DWORD kMsgUrb = 6;
constexpr DWORD kMsgUrbInterrupt = 7;
constexpr DWORD kMsgUrbFlagged = 17;
constexpr DWORD kMsgUrbMassStorage = 18;

#pragma pack(push, 1)
struct NetUrbHeader {
  DWORD dwIrpId;                 // the client's id of the request, copied to irp_id and back
  USHORT wFunction;              // URB_FUNCTION_* (0..50) or kNetUrb* (256..260)
  DWORD dwUrbStatus;             // USBD status
  DWORD dwContainerStatus;       // the container's status, both directions
  DWORD dwTransferFlags;         // F + 0
  DWORD dwPipeKey;               // F + 4
  DWORD dwTransferBufferLength;  // F + 8
  BYTE Request[8];               // F + 12: setup packet or function-specific fields
};
#pragma pack(pop)
static_assert(offsetof(NetUrbHeader, wFunction) == 4);
static_assert(offsetof(NetUrbHeader, dwUrbStatus) == 6);
static_assert(offsetof(NetUrbHeader, dwContainerStatus) == 10);
static_assert(offsetof(NetUrbHeader, dwTransferFlags) == 14);
static_assert(offsetof(NetUrbHeader, dwPipeKey) == 18);
static_assert(offsetof(NetUrbHeader, dwTransferBufferLength) == 22);
static_assert(offsetof(NetUrbHeader, Request) == 26);

constexpr DWORD kNetUrbHeaderBytes = 34;
static_assert(sizeof(NetUrbHeader) == kNetUrbHeaderBytes);
// Message header (8: kind, length) + device uniqId (4) + NetUrbHeader: what the read thread
// takes of a URB message before the device takes over.
constexpr DWORD kNetUrbMessageHeader = 46;
static_assert(kNetUrbMessageHeader == 8 + 4 + kNetUrbHeaderBytes);
// Kind 7 carries a PipeKey in front of the NetUrbHeader.
constexpr DWORD kNetUrbInterruptHeader = 50;
static_assert(kNetUrbInterruptHeader == kNetUrbMessageHeader + 4);
