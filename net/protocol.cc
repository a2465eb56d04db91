/*
 * Checks and decodes what clients send, working on raw bytes and keeping no state between calls.
 * CheckClientHeader judges the announced length against the minimum for the kind, and the parsers
 * rely on that: they read at fixed offsets without testing the length again, so the header check
 * has to come first.
 */
#include "net/protocol.h"

#include <algorithm>
#include <cstring>

#include "usb/usb_client.h"

DWORD MinimumClientMessageLength(DWORD dwKind) {
  switch (dwKind) {
    case eCtrlDevConnect:
      return sizeof(DevConnectRequest);
    case eCtrlDevDisconnect:
      return sizeof(DeviceIdMessage);
    case eCtrlUrb:
    case eCtrlUrbFlagged:
    case eCtrlUrbMassStorage:
      return kNetUrbMessageHeader;
    case eCtrlSessionInfo:
      return sizeof(SessionInfoMessage);
    case eCtrlVirtSetTroubleshooting:
      return sizeof(TroubleshootingMessage);
    case eCtrlDevConnectState:
    case eCtrlDevDisconnectState:
      return sizeof(DevStateMessage);
    case eCtrlIdentifyString:
      return 10;  // header and at least the terminating NUL
    case eCtrlPingOptions:
      return sizeof(PingOptionsMessage);
    case eCtrlDevOptions:
      return sizeof(DevOptionsFixed);
    default:
      // Unknown kinds land here too, so a bare header of such a kind passes the length check.
      return kMessageHeaderSize;
  }
}

HeaderCheck CheckClientHeader(const MessageHeader& hdr) {
  const uint64_t len = hdr.dwLength;
  if (len < kMessageHeaderSize || len < MinimumClientMessageLength(hdr.dwKind))
    return HeaderCheck::kTooShort;
  // URB bodies are exempt from the cap, so their length has no upper limit here.
  if (!IsUrbKind(hdr.dwKind) && len > kMaxControlMessageSize) return HeaderCheck::kTooLong;
  return HeaderCheck::kOk;
}

DWORD ValidFeatureRecordsLength(const BYTE* pRecords, DWORD dwSize) {
  // 64 bits wide, so adding a record size near 0xFFFFFFFF cannot wrap past the bounds test.
  uint64_t pos = 0;
  while (pos + kFeatureRecordHeadSize <= dwSize) {
    DWORD recSize = 0;
    __builtin_memcpy(&recSize, pRecords + pos + 4, sizeof(recSize));
    // A size below 8, zero included, would stall the walk or misalign it. With dwSize 30 and
    // records of 12 and 20 bytes, the second would end at 32, so the result is 12.
    if (recSize < kFeatureRecordHeadSize || pos + recSize > dwSize) break;
    pos += recSize;
  }
  return static_cast<DWORD>(pos);
}

DWORD ConnectResultToStatus(DWORD dwResult) {
  switch (dwResult) {
    case kConnectOk: return 1;
    case kConnectAlreadyYours: return 2;
    case 3: return 5;  // no result of OnConnected today; the answer's table keeps it
    case kConnectWrongPassword: return 7;
    case kConnectNotAvailable: return 9;
    case kConnectHeldByOther: return 10;
    case kConnectShareOnRequest: return 11;
    default: return 8;  // kConnectFailed and anything unknown
  }
}

bool ParseIdentifyText(const BYTE* pMessage, DWORD dwLength, std::u16string* pText) {
  // Needs dwLength of at least 8, or the subtraction wraps. An odd last byte is dropped: length 13
  // gives 2 units.
  const DWORD units = (dwLength - kMessageHeaderSize) / 2;
  pText->clear();
  for (DWORD i = 0; i < units; ++i) {
    char16_t c;
    std::memcpy(&c, pMessage + kMessageHeaderSize + 2 * uint64_t(i), 2);
    if (c == 0) return true;
    pText->push_back(c);
  }
  pText->clear();
  return false;
}

void PingOptionsToMs(DWORD dwTickSeconds, DWORD dwTimeoutSeconds, DWORD* pdwTickMs,
                     DWORD* pdwTimeoutMs) {
  // Gives 4294967, so the largest product is 4294967000, still below the 0xFFFFFFFF that means
  // off.
  constexpr DWORD kMaxSeconds = 0xFFFFFFFEu / 1000;
  if (dwTickSeconds == 0 || dwTimeoutSeconds == 0 || dwTickSeconds == 0xFFFFFFFFu ||
      dwTimeoutSeconds == 0xFFFFFFFFu) {
    *pdwTickMs = 0xFFFFFFFFu;
    *pdwTimeoutMs = 0xFFFFFFFFu;
    return;
  }
  *pdwTickMs = std::min(dwTickSeconds, kMaxSeconds) * 1000;
  *pdwTimeoutMs = std::min(dwTimeoutSeconds, kMaxSeconds) * 1000;
}

template <size_t N>
static void CopyBounded(WCHAR (&dst)[N], const BYTE* src) {
  size_t n = 0;
  // Stopping at N - 1 leaves room for the NUL when the source has none. N is the destination's
  // size, so src must be readable that far.
  for (; n < N - 1; ++n) {
    char16_t c;
    std::memcpy(&c, src + 2 * n, 2);
    if (c == 0) break;
    dst[n] = c;
  }
  std::fill(dst + n, dst + N, u'\0');
}

void ParseSessionInfo(const BYTE* pMessage, ClientSessionInfo* pInfo) {
  std::memcpy(&pInfo->u64Value1, pMessage + offsetof(SessionInfoMessage, u64Value1), 8);
  std::memcpy(&pInfo->u64Value2, pMessage + offsetof(SessionInfoMessage, u64Value2), 8);
  CopyBounded(pInfo->szText1, pMessage + offsetof(SessionInfoMessage, szText1));
  CopyBounded(pInfo->szText2, pMessage + offsetof(SessionInfoMessage, szText2));
  CopyBounded(pInfo->szText3, pMessage + offsetof(SessionInfoMessage, szText3));
}
