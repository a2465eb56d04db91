// The client protocol on the wire: the 40-byte hello, the authentication pass sizes, the
// 8-byte message header, the message kinds and the fixed parts of the payloads this layer
// writes or reads. Every integer is little-endian except the protocol number at the head of
// the hello, which is big-endian. The records are packed; sizes and offsets are asserted so a
// change that moves a field fails to compile instead of breaking clients.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "net/net_records.h"
#include "pal/types.h"
#include "usb/net_urb_wire.h"

// Version numbers the service announces (hello, beacon, log lines).
constexpr DWORD kProtocolVersion = 0x50102;
constexpr DWORD kProgramVersion = 0x60302;
constexpr char kProgramVersionText[] = "6.3.2";

// Hello flags. The service's answer starts from the client's flags masked with
// HelloFlagsMask; 0x80, 0x100, 0x200 and 0x1 are then set by the service's own rules.
enum : DWORD {
  eHelloSsl = 0x1,
  eHelloDevDescriptor = 0x2,
  eHelloConfigDescriptors = 0x4,
  eHelloStringDescriptors = 0x8,
  eHelloDevSpeed = 0x10,
  eHelloUnnamed20 = 0x20,
  eHelloPing = 0x40,
  eHelloPassword = 0x80,
  eHelloInterruptConfig = 0x100,
  eHelloFromServer = 0x200,
  eHelloFullPipeEntries = 0x400,
  eHelloBatchedInterrupt = 0x800,
  eHelloIdentifyString = 0x1000,
  eHelloTags = 0x2000,
  eHelloHolderName = 0x4000,
  eHelloSmartPing = 0x10000,
};
constexpr DWORD HelloFlagsMask = 0x17C7F;

// Message kinds, both directions.
enum ECtrlKind : DWORD {
  eCtrlPing = 0,
  eCtrlDevConnect = 1,
  eCtrlDevDisconnect = 2,
  eCtrlDevInfo = 3,
  eCtrlDevListEnd = 4,
  eCtrlServerInfo = 5,
  eCtrlUrb = kMsgUrb,
  eCtrlUrbInterrupt = kMsgUrbInterrupt,
  eCtrlCloseNotice = 8,
  eCtrlPortInfo = 9,
  eCtrlSessionInfo = 10,
  eCtrlVirtSetTroubleshooting = 11,
  eCtrlConnectDevRequest = 12,
  eCtrlDisconnectDevRequest = 13,
  eCtrlDevConnectState = 14,
  eCtrlDevDisconnectState = 15,
  eCtrlIdentifyString = 16,
  eCtrlUrbFlagged = kMsgUrbFlagged,
  eCtrlUrbMassStorage = kMsgUrbMassStorage,
  eCtrlPingOptions = 19,
  eCtrlDevOptions = 20,
  eCtrlIsochIn = 21,
  eCtrlM500Image = 22,
  eCtrlM500Event = 23,
};

// Sizes that bound what a client may send.
constexpr DWORD kChallengeSize = 20;
constexpr DWORD kDigestSize = 20;
constexpr DWORD kHandshakeTextLength = 20;
constexpr DWORD kMessageHeaderSize = 8;
// A non-URB message from a client larger than this closes its session: nothing the service
// reads is near it, and it keeps one client from making the read buffer grow without bound.
constexpr DWORD kMaxControlMessageSize = 64 * 1024;

#pragma pack(push, 1)

struct ProtocolHello {
  BYTE ProtocolNumber[4];  // big-endian
  char szVersion[32];      // 8-bit, NUL-terminated
  DWORD dwFlags;
};
static_assert(sizeof(ProtocolHello) == 40);
static_assert(offsetof(ProtocolHello, szVersion) == 4);
static_assert(offsetof(ProtocolHello, dwFlags) == 36);

struct MessageHeader {
  DWORD dwKind;
  DWORD dwLength;  // whole message, header included
};
static_assert(sizeof(MessageHeader) == 8);

// Kinds 2, 12, 13: one device uniqId.
struct DeviceIdMessage {
  MessageHeader hdr;
  DWORD nUniqId;
};
static_assert(sizeof(DeviceIdMessage) == 12);

// Kind 1, client to service.
struct DevConnectRequest {
  MessageHeader hdr;
  DWORD nUniqId;
  BYTE Digest[20];  // answer to the device password, when the device has one
};
static_assert(sizeof(DevConnectRequest) == 32);
static_assert(offsetof(DevConnectRequest, Digest) == 12);

// Kind 1, service to client; on success the optional sections follow.
struct DevConnectAnswer {
  MessageHeader hdr;
  DWORD nUniqId;
  DWORD dwStatus;
};
static_assert(sizeof(DevConnectAnswer) == 16);

// Kind 3: the fixed part of a device record; triples and texts follow.
struct DevInfoFixed {
  MessageHeader hdr;
  DWORD dwAvailable;      // 8
  DWORD nUniqId;          // 12
  WORD wVid;              // 16
  WORD wPid;              // 18
  WORD wBcdDevice;        // 20
  BYTE PortPath[8];       // 22
  DWORD dwClientAddress;  // 30
  DWORD dwRuleFlags;      // 34
  BYTE bInterface;        // 38
  DWORD nParentUniqId;    // 39
  BYTE bInterfaceNumber;  // 43
  BYTE bClassCount;       // 44
  BYTE Challenge[20];     // 45
};
static_assert(sizeof(DevInfoFixed) == 65);
static_assert(offsetof(DevInfoFixed, dwAvailable) == 8);
static_assert(offsetof(DevInfoFixed, wVid) == 16);
static_assert(offsetof(DevInfoFixed, PortPath) == 22);
static_assert(offsetof(DevInfoFixed, dwClientAddress) == 30);
static_assert(offsetof(DevInfoFixed, dwRuleFlags) == 34);
static_assert(offsetof(DevInfoFixed, bInterface) == 38);
static_assert(offsetof(DevInfoFixed, nParentUniqId) == 39);
static_assert(offsetof(DevInfoFixed, bInterfaceNumber) == 43);
static_assert(offsetof(DevInfoFixed, bClassCount) == 44);
static_assert(offsetof(DevInfoFixed, Challenge) == 45);
// The short record that announces a device as gone: fixed part, empty serial, empty name.
constexpr DWORD kDevUnavailableSize = 67;

// Rule flags of device and port records.
enum : DWORD { eRuleForceDisconnect = 0x1, eRuleDevicePassword = 0x2 };

// Kind 5.
struct ServerInfoMessage {
  MessageHeader hdr;
  DWORD dwValue1;
  DWORD dwValue2;
};
static_assert(sizeof(ServerInfoMessage) == 16);

// Kind 9: the fixed part of a port record; the name (UTF-16 with NUL) and tags follow.
struct PortInfoFixed {
  MessageHeader hdr;
  ULONGLONG u64Location;  // 8
  DWORD dwShared;         // 16
  DWORD dwThird;          // 20
  DWORD dwRuleFlags;      // 24
};
static_assert(sizeof(PortInfoFixed) == 28);
static_assert(offsetof(PortInfoFixed, dwShared) == 16);
static_assert(offsetof(PortInfoFixed, dwRuleFlags) == 24);

// Kind 10, client to service.
struct SessionInfoMessage {
  MessageHeader hdr;
  ULONGLONG u64Value1;  // 8
  ULONGLONG u64Value2;  // 16
  WCHAR szText1[257];   // 24
  WCHAR szText2[512];   // 538
  WCHAR szText3[46];    // 1562
};
static_assert(sizeof(SessionInfoMessage) == 1654);
static_assert(offsetof(SessionInfoMessage, szText1) == 24);
static_assert(offsetof(SessionInfoMessage, szText2) == 538);
static_assert(offsetof(SessionInfoMessage, szText3) == 1562);

// Kind 11, client to service.
struct TroubleshootingMessage {
  MessageHeader hdr;
  DWORD nUniqId;
  BYTE bCachingLevel;    // 12: 1 to 10, as a rule stores it
  BYTE bResetPortPower;  // 13
  BYTE bSetFirstConfig;  // 14
};
static_assert(sizeof(TroubleshootingMessage) == 15);
// The caching levels a rule stores (interrupt caching, 10 = none); a message with another level
// is refused.
constexpr BYTE kMinCachingLevel = 1, kMaxCachingLevel = 10;

// Kinds 14 and 15, client to service.
struct DevStateMessage {
  MessageHeader hdr;
  DWORD nUniqId;
  DWORD dwValue;
};
static_assert(sizeof(DevStateMessage) == 16);

// Kind 19, both ways: seconds; 0 or -1 in either switches ping off.
struct PingOptionsMessage {
  MessageHeader hdr;
  DWORD dwTick;
  DWORD dwTimeout;
};
static_assert(sizeof(PingOptionsMessage) == 16);

// Kind 20: device uniqId, then feature records {u32 id, u32 size of the record, data}.
struct DevOptionsFixed {
  MessageHeader hdr;
  DWORD nUniqId;
};
static_assert(sizeof(DevOptionsFixed) == 12);
constexpr DWORD kFeatureRecordHeadSize = 8;

// Kinds 6, 17, 18: what the read thread reads before the device takes over.
struct UrbMessagePrefix {
  MessageHeader hdr;
  DWORD nUniqId;
  BYTE UrbHeader[kNetUrbHeaderBytes];
};
static_assert(sizeof(UrbMessagePrefix) == kNetUrbMessageHeader);
static_assert(offsetof(UrbMessagePrefix, UrbHeader) == 12);

#pragma pack(pop)

// The smallest total length a client's message of each kind may carry. Below it the message
// cannot hold the fields the service reads, and the session is closed.
DWORD MinimumClientMessageLength(DWORD dwKind);
// True for the kinds whose body the device layer reads straight from the connection.
inline bool IsUrbKind(DWORD dwKind) {
  return dwKind == eCtrlUrb || dwKind == eCtrlUrbFlagged || dwKind == eCtrlUrbMassStorage;
}

// Result of checking a header a client sent.
enum class HeaderCheck { kOk, kTooShort, kTooLong };
HeaderCheck CheckClientHeader(const MessageHeader& hdr);

// Walks the feature records of a device-options body (after the uniqId). Each record must
// hold its own 8-byte head and end inside the body; the walk stops at the first that does
// not. Returns the number of bytes of whole, valid records from the start, so the caller
// hands on exactly those.
DWORD ValidFeatureRecordsLength(const BYTE* pRecords, DWORD dwSize);

// The text of a client's identify message (whole message, dwLength bytes): UTF-16 units up
// to the first NUL, which must come within the message. False when there is none.
bool ParseIdentifyText(const BYTE* pMessage, DWORD dwLength, std::u16string* pText);
// A client's ping options (seconds) as the session keeps them (milliseconds): 0 or -1 in
// either switches ping off (both -1); values are clamped so the millisecond form cannot
// wrap into -1.
void PingOptionsToMs(DWORD dwTickSeconds, DWORD dwTimeoutSeconds, DWORD* pdwTickMs,
                     DWORD* pdwTimeoutMs);
// The values and texts of a session-information message (at least 1654 bytes); each text is
// bounded to its field and always terminated.
void ParseSessionInfo(const BYTE* pMessage, ClientSessionInfo* pInfo);

// The connect-answer status for a device connect result (the session's refusal message).
DWORD ConnectResultToStatus(DWORD dwResult);

// Writes the protocol number big-endian, as the hello carries it.
inline void PutProtocolNumber(BYTE out[4], DWORD v) {
  out[0] = static_cast<BYTE>(v >> 24);
  out[1] = static_cast<BYTE>(v >> 16);
  out[2] = static_cast<BYTE>(v >> 8);
  out[3] = static_cast<BYTE>(v);
}
inline DWORD GetProtocolNumber(const BYTE in[4]) {
  return (DWORD(in[0]) << 24) | (DWORD(in[1]) << 16) | (DWORD(in[2]) << 8) | DWORD(in[3]);
}
