#include "net/protocol.h"

DWORD MinimumClientMessageLength(DWORD dwKind) {
  switch (dwKind) {
    case eCtrlDevConnect:
      return sizeof(DevConnectRequest);
    case eCtrlDevDisconnect:
      return sizeof(DeviceIdMessage);
    case eCtrlUrb:
    case eCtrlUrbFlagged:
    case eCtrlUrbMassStorage:
      return kUrbMessagePrefixSize;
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
      return kMessageHeaderSize;
  }
}

HeaderCheck CheckClientHeader(const MessageHeader& hdr) {
  const uint64_t len = hdr.dwLength;
  if (len < kMessageHeaderSize || len < MinimumClientMessageLength(hdr.dwKind))
    return HeaderCheck::kTooShort;
  if (!IsUrbKind(hdr.dwKind) && len > kMaxControlMessageSize) return HeaderCheck::kTooLong;
  return HeaderCheck::kOk;
}

DWORD ValidFeatureRecordsLength(const BYTE* pRecords, DWORD dwSize) {
  uint64_t pos = 0;
  while (pos + kFeatureRecordHeadSize <= dwSize) {
    DWORD recSize = 0;
    __builtin_memcpy(&recSize, pRecords + pos + 4, sizeof(recSize));
    if (recSize < kFeatureRecordHeadSize || pos + recSize > dwSize) break;
    pos += recSize;
  }
  return static_cast<DWORD>(pos);
}

DWORD ConnectResultToStatus(DWORD dwResult) {
  switch (dwResult) {
    case 0: return 1;
    case 2: return 2;
    case 3: return 5;
    case 4: return 7;
    case 6: return 9;
    case 7: return 10;
    case 8: return 11;
    default: return 8;
  }
}
