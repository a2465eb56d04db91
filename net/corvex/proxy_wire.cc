/*
 * Turns received pipe bytes into typed values and lays out the requests that go the other way.
 * Each parser settles null and length first, then reads at fixed offsets. ParseEventMessage copies
 * its payload, while ParseEnumerateReply and ParseSessionMessage hand back pointers into the
 * caller's buffer, which must outlive them.
 */
#include "net/corvex/proxy_wire.h"

#include "net/corvex/netenv.h"

namespace corvex {
namespace proxywire {

Parse ParseEventMessage(const BYTE* message, DWORD size, EventMessage* out) {
  if (!message || size != kEventMessageSize) return Parse::kIgnore;
  if (GetLe32(message) != kEventMessageSize) return Parse::kIgnore;
  const DWORD type = GetLe32(message + 12);
  const BYTE* payload = message + kEventPayloadOffset;
  out->type = type;
  switch (type) {
    case kSessionEvent:
      // 16 + 4 + 580 is exactly 600: the record ends on the message's last byte, so one more byte
      // in SessionRecord must stop the build, or the copy would read past the message.
      static_assert(kEventPayloadOffset + 4 + sizeof(SessionRecord) <= kEventMessageSize);
      out->event = GetLe32(payload);
      memcpy(&out->record, payload + 4, sizeof(SessionRecord));
      return Parse::kOk;
    case kSessionListEnd:
      return Parse::kOk;
    case kSessionInformation:
      static_assert(kEventPayloadOffset + 4 + sizeof(SessionInformation) <= kEventMessageSize);
      if (GetLe32(payload) != 1) return Parse::kIgnore;
      memcpy(&out->information, payload + 4, sizeof(SessionInformation));
      return Parse::kOk;
    default:
      return Parse::kIgnore;
  }
}

Parse ParseEnumerateReply(const BYTE* reply, DWORD size, DWORD* count, const BYTE** records) {
  if (!reply || size < kEnumerateHeader) return Parse::kMalformed;
  const DWORD n = GetLe32(reply + 16);
  // Computed in 64 bits because the count is the sender's: a 32-bit product could wrap to a small
  // number and pass the check below with far too few records.
  const ULONGLONG need =
      kEnumerateHeader + static_cast<ULONGLONG>(n) * sizeof(QvSessionInfo);
  if (need > size) return Parse::kMalformed;
  *count = n;
  *records = reply + kEnumerateHeader;
  return Parse::kOk;
}

Parse ParseTokenReply(const BYTE* reply, DWORD size, ULONGLONG* token, DWORD* status) {
  if (!reply || size < kTokenReplySize) return Parse::kMalformed;
  *token = GetLe64(reply + 32);
  *status = GetLe32(reply + 40);
  return Parse::kOk;
}

void MakeEventRequest(BYTE (&message)[kEventMessageSize], DWORD type) {
  memset(message, 0, sizeof(message));
  PutLe32(message, kEventMessageSize);
  PutLe32(message + 12, type);
}

Parse ParseSessionMessage(const BYTE* message, DWORD size, SessionMessage* out) {
  if (!message || size < kMessageHeaderSize) return Parse::kIgnore;
  out->size = size;
  out->requestId = GetLe32(message + 4);
  out->type = GetLe32(message + 12);
  out->port = GetLe32(message + 16);
  out->connectionId = GetLe32(message + 20);
  out->status = GetLe32(message + 24);
  out->localId = GetLe32(message + 28);
  out->data = nullptr;
  out->dataLength = 0;
  out->s3Length = 0;
  if (out->type == PROXYAPI_DATA) {
    out->data = message + kMessageHeaderSize;
    out->dataLength = size - kMessageHeaderSize;
  } else if (out->type == PROXYAPI_S3_DATA) {
    // The key starts at 36, after the 4-byte length. A 34-byte message would otherwise have its
    // length read past the end and size - 36 wrap to a huge dataLength; a 50-byte one yields a
    // 14-byte key.
    if (size < kS3DataHeader) return Parse::kMalformed;
    out->s3Length = GetLe32(message + kMessageHeaderSize);
    if (out->s3Length > kMaxS3DataLength) return Parse::kMalformed;
    out->data = message + kS3DataHeader;
    out->dataLength = size - kS3DataHeader;
  }
  return Parse::kOk;
}

void MakeSessionMessage(BYTE (&message)[kMessageHeaderSize], DWORD type, DWORD port, DWORD connectionId,
                        DWORD status, DWORD localId) {
  memset(message, 0, sizeof(message));
  PutLe32(message, kMessageHeaderSize);
  PutLe32(message + 12, type);
  PutLe32(message + 16, port);
  PutLe32(message + 20, connectionId);
  PutLe32(message + 24, status);
  PutLe32(message + 28, localId);
}

std::u16string SessionGuidText(const SessionRecord& record) {
  // Copied out because the packed record does not promise GUID alignment.
  GUID g;
  memcpy(&g, &record.guidSession, sizeof(g));
  return GuidToString(g);
}

// The bound is tested before the character, so an array filled to its end without a NUL is read no
// further.
std::u16string BoundedText(const WCHAR* chars, size_t capacity) {
  size_t n = 0;
  while (n < capacity && chars[n]) ++n;
  return std::u16string(chars, n);
}

}  // namespace proxywire
}  // namespace corvex
