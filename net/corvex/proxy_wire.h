// The messages of the session proxy's pipes, as the library reads and writes them.
//
// The event pipe ("AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3") carries 600-byte requests and
// unsolicited messages and replies as long as their fields; each session pipe (named by the
// session's GUID text) carries messages with a 32-byte header. Both use the request/reply
// frame of the pipe clients: u32 size of the whole message, u32 request id (0 = unsolicited).
// Everything is little-endian with fixed layouts.
//
// The Parse functions are the one place where the proxy's bytes are read: each takes the
// message as received (size = the bytes held) and checks every field it uses against that
// size. They return kIgnore for messages the library drops without comment and kMalformed for
// messages that contradict their own framing; the pipe that carried a malformed message is
// closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/corvex/corvex.h"
#include "pal/byte_order.h"
#include "pal/types.h"

namespace corvex {

#pragma pack(push, 1)
// One user session (580 bytes).
struct SessionRecord {
  DWORD dwReserved0;      // passed on as QvSessionInfo::dwReserved
  DWORD dwReserved1;
  GUID guidSession;
  WCHAR szUserName[257];
  WCHAR szComputerName[16];
  WORD wPadding;
  DWORD dwSessionId;      // terminal-session id
  DWORD dwReserved2;
};
// One terminal session (528 bytes).
struct SessionInformation {
  DWORD dwSessionId;
  DWORD dwSessEvent;      // last state-change code; 6 = ended
  BYTE data[516];         // the proxy's, carried unchanged
  DWORD bFirstConnection; // 0 while no connection was made in the session
};
#pragma pack(pop)
static_assert(sizeof(SessionRecord) == 580);
static_assert(offsetof(SessionRecord, guidSession) == 8);
static_assert(offsetof(SessionRecord, szUserName) == 24);
static_assert(offsetof(SessionRecord, szComputerName) == 538);
static_assert(offsetof(SessionRecord, dwSessionId) == 572);
static_assert(offsetof(SessionRecord, dwReserved2) == 576);
static_assert(sizeof(SessionInformation) == 528);
static_assert(offsetof(SessionInformation, dwSessEvent) == 4);
static_assert(offsetof(SessionInformation, bFirstConnection) == 524);

namespace proxywire {

// The wire's field access is the platform layer's; named here for the code that reads proxy
// messages through this namespace.
using pal::GetLe32;
using pal::GetLe64;
using pal::PutLe32;
using pal::PutLe64;

enum class Parse { kOk, kIgnore, kMalformed };

// ---- event pipe ----
constexpr DWORD kEventMessageSize = 600;
constexpr DWORD kEventPayloadOffset = 16;
// Types from the proxy.
constexpr DWORD kSessionEvent = 1;
constexpr DWORD kSessionListEnd = 3;
constexpr DWORD kSessionInformation = 4;
// Types to the proxy.
constexpr DWORD kSessionListRequest = 1;
constexpr DWORD kTokenRequest = 2;
constexpr DWORD kEnumerateRequest = 3;
constexpr DWORD kSessionListFlag = 32;
// Session events.
constexpr DWORD USER_CONNECT = 1;
constexpr DWORD USER_DISCONNECT = 2;
constexpr DWORD USER_CONNECT_RDP = 64;
constexpr DWORD USER_DISCONNECT_2 = 128;
constexpr DWORD kEventPipeBroken = 4;
constexpr DWORD kSessEventEnded = 6;
// Replies.
constexpr DWORD kEnumerateHeader = 20;
constexpr DWORD kTokenReplySize = 44;

struct EventMessage {
  DWORD type = 0;
  DWORD event = 0;                  // kSessionEvent
  SessionRecord record{};           // kSessionEvent
  SessionInformation information{}; // kSessionInformation
};
// An unsolicited event-pipe message. Another size than 600, an unknown type or a type 4
// without its leading 1 is kIgnore.
Parse ParseEventMessage(const BYTE* message, DWORD size, EventMessage* out);

// The enumeration reply: the count and where the records start. kMalformed when the reply
// is shorter than its header or holds fewer records than it counts.
Parse ParseEnumerateReply(const BYTE* reply, DWORD size, DWORD* count, const BYTE** records);
// The token reply: token and status. kMalformed when shorter than 44 bytes.
Parse ParseTokenReply(const BYTE* reply, DWORD size, ULONGLONG* token, DWORD* status);

// A 600-byte request of the given type (request id left 0).
void MakeEventRequest(BYTE (&message)[kEventMessageSize], DWORD type);

// ---- session pipes ----
constexpr DWORD kMessageHeaderSize = 32;
constexpr DWORD PROXYAPI_LISTEN = 0;
constexpr DWORD PROXYAPI_OPEN = 1;
constexpr DWORD PROXYAPI_ACCEPTED = 2;
constexpr DWORD PROXYAPI_CLOSED = 3;
constexpr DWORD PROXYAPI_STOP_LISTEN = 4;
constexpr DWORD PROXYAPI_DATA = 5;
constexpr DWORD PROXYAPI_BANDWIDTH = 6;
constexpr DWORD PROXYAPI_S3_DATA = 7;
constexpr DWORD PROXYAPI_S3_CONFIG = 8;
constexpr DWORD kBandwidthSize = 36;
constexpr DWORD kS3DataHeader = 36;
// The largest object the add-on may fetch for one message; the length comes from the proxy.
constexpr DWORD kMaxS3DataLength = 16u << 20;
constexpr DWORD kStatusAddressFailure = 1;
constexpr DWORD kStatusDoNotAccept = 183;

struct SessionMessage {
  DWORD size = 0;
  DWORD requestId = 0;
  DWORD type = 0;
  DWORD port = 0;
  DWORD connectionId = 0;
  DWORD status = 0;
  DWORD localId = 0;
  const BYTE* data = nullptr;  // PROXYAPI_DATA: the payload; PROXYAPI_S3_DATA: the key
  DWORD dataLength = 0;        // bytes at data
  DWORD s3Length = 0;          // PROXYAPI_S3_DATA: the object's length
};
// A session-pipe message (unsolicited or reply). Shorter than the 32-byte header: kIgnore.
// A PROXYAPI_S3_DATA without its length field or with a length over kMaxS3DataLength:
// kMalformed.
Parse ParseSessionMessage(const BYTE* message, DWORD size, SessionMessage* out);

// A 32-byte header message.
void MakeSessionMessage(BYTE (&message)[kMessageHeaderSize], DWORD type, DWORD port, DWORD connectionId,
                        DWORD status, DWORD localId);

// ---- texts ----
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of the record's GUID.
std::u16string SessionGuidText(const SessionRecord& record);
// A WCHAR array of the proxy's copied into a text, up to its first NUL or its end.
std::u16string BoundedText(const WCHAR* chars, size_t capacity);

}  // namespace proxywire
}  // namespace corvex
