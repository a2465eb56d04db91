// The local control API's wire records: the packet that carries every request, reply and
// notification on the two API pipes, the command and notification numbers, the result codes,
// and the records that travel in the payload (device, rule, callback client, connect state,
// alias settings, additional options, and the TLS, password and session-report records the
// network layer keeps in the same form).
//
// Everything here is little-endian and packed; wide texts are UTF-16 and NUL-terminated inside
// their field, 8-bit texts likewise. The service writes these records; the API library passes
// them through unchanged to the utility and the console, which read them by these layouts.
// This header is the whole contract between them: it names nothing of the service's engines,
// so the library and the programs read it without them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal/types.h"

// The two pipes ("\\.\pipe\" followed by the name): every local user, administrators only.
inline constexpr char16_t kApiUserPipeName[] = u"309C56E8-A949-4ec2-8F32-FC3A6B623F1F";
inline constexpr char16_t kApiAdminPipeName[] = u"8CB079F5-F2C7-4183-8B80-2629B3B9B73E";

// ---- Numbers ---------------------------------------------------------------------------

// Commands (byte 12 of a request).
enum ApiCommand : BYTE {
  eApiGetDeviceList = 1,
  eApiGetRulesList = 2,
  eApiAddRule = 3,
  eApiRemoveRule = 4,
  eApiEditRule = 5,
  eApiEditNickName = 6,
  eApiShareDevice = 7,
  eApiUnshareDevice = 8,
  eApiGetServerTCP = 9,
  eApiSetServerTCP = 10,
  eApiSslEnable = 13,
  eApiSslDisable = 14,
  eApiGetSslState = 15,
  eApiSetPassword = 16,
  eApiGetPassword = 17,
  eApiExportSettings = 18,
  eApiImportSettings = 19,
  eApiGetInterfacesList = 20,
  eApiConnectToClient = 21,
  eApiRemoveClient = 22,
  eApiGetClientsList = 23,
  eApiLogGetLevel = 24,
  eApiLogSetLevel = 25,
  eApiLogGetPath = 26,
  eApiLogClear = 27,
  eApiGetPortList = 28,
  eApiSetPortName = 29,
  eApiGetPortName = 30,
  eApiSetDisableShareAll = 31,
  eApiGetDeviceOnPort = 34,
  eApiEnableUPnP = 35,
  eApiDisableUPnP = 36,
  eApiGetUPnPState = 37,
  eApiNop = 38,
  eApiConnectDeviceOnClient = 39,
  eApiDisconnectDevice = 40,
  eApiGetAliasSettings = 41,
  eApiSetAliasSettings = 42,
  eApiSetAdditionalOptions = 44,
  eApiGetAdditionalOptions = 45,
  eApiSetClientOptions = 46,
};
constexpr BYTE kApiFirstCommand = 1;
constexpr BYTE kApiLastCommand = 47;

// Whether a command may be run only through the administrator pipe. The log is the record of
// logins, refusals and failures: only an administrator may empty it or turn its level down.
// The listen port, the callback list (hosts the service dials) and UPnP forwarding (the
// gateway opens the port to the Internet) set where and to whom the service is exposed, as TLS
// and the password do; reading them stays open to every user.
constexpr bool ApiCommandNeedsAdmin(BYTE command) {
  return command == eApiSetServerTCP || command == eApiSslEnable || command == eApiSslDisable ||
         command == eApiSetPassword || command == eApiGetPassword ||
         command == eApiExportSettings || command == eApiImportSettings ||
         command == eApiConnectToClient || command == eApiRemoveClient ||
         command == eApiLogSetLevel || command == eApiLogClear ||
         command == eApiSetDisableShareAll || command == eApiEnableUPnP ||
         command == eApiDisableUPnP;
}

// Notification types (byte 12 of a notification; the event type of the library's callback).
enum ApiNotification : BYTE {
  eApiNotifyDevice = 1,
  eApiNotifyRule = 2,
  eApiNotifyLinkLost = 3,  // made by the API library, never sent by the service
  eApiNotifyConnected = 4,
  eApiNotifyInterface = 9,
  eApiNotifyCallbackClient = 10,
  eApiNotifyTcpPortState = 12,
  eApiNotifySessionInfo = 13,
  eApiNotifyConnectState = 14,
  eApiNotifySharingFailed = 15,
};

// Result codes (offset 17 of a reply).
// The highest log level (0 error ... 3 debug) and "PreventSleep" mode the commands take.
constexpr DWORD kApiMaxLogLevel = 3;
constexpr DWORD kApiMaxPreventSleep = 2;
// The ping values (seconds) command 44 takes: an interval of 1 to 9999 s and a time-out longer
// than the interval, up to 9999 s. An interval of 0 would ping without pause; a time-out of 0,
// or one not longer than the interval, would close every pinging session in the pass that
// sends its ping, before any answer could come.
constexpr DWORD kApiMinPingSeconds = 1;
constexpr DWORD kApiMaxPingSeconds = 9999;
constexpr bool ApiPingValuesValid(DWORD intervalSeconds, DWORD timeoutSeconds) {
  return intervalSeconds >= kApiMinPingSeconds && intervalSeconds <= kApiMaxPingSeconds &&
         timeoutSeconds > intervalSeconds && timeoutSeconds <= kApiMaxPingSeconds;
}
// The most a settings file brings to an import (command 19), by kind: the service keeps no
// more rules, nicknames or port names than these (it checks its own caps against them). They
// bound the work of an import, and so how long its answer may take.
constexpr DWORD kApiImportMaxRules = 4096;
constexpr DWORD kApiImportMaxNickNames = 4096;
constexpr DWORD kApiImportMaxPortNames = 4096;
// The ranges of a rule's fields (the settings file's ranges): Share 0..2, Enable a byte,
// RuleTTL 0..2, ForceDisconnect a byte (1 allows taking a device over, any other value does
// not), CachingLevel 1..10 (0 from a program means the default, 10), PostponeShare 0..1.
// The device type of a rule record that stands for a stored rule the service cannot read (its
// stored values are damaged and kept as they are): the record carries its id and, as its
// name, its key; it names nothing and is disabled.
constexpr DWORD kApiDeviceTypeUnreadableRule = 0xFFFFFFFFu;
constexpr DWORD kRuleMaxShare = 2;
constexpr DWORD kRuleMaxTTL = 2;
constexpr DWORD kRuleMaxPostponeShare = 1;
constexpr DWORD kRuleMaxCachingLevel = 10;
constexpr DWORD kRuleDefaultCachingLevel = 10;

constexpr DWORD eApiResultSuccess = 0;
constexpr DWORD eApiResultFail = 1;
constexpr DWORD eApiResultOutOfMemory = 2;
constexpr DWORD eApiResultBufferTooSmall = 3;
constexpr DWORD eApiResultInvalidParameter = 4;
constexpr DWORD eApiResultNotFound = 5;
constexpr DWORD eApiResultNotReady = 6;
constexpr DWORD eApiResultAlreadyExists = 7;
constexpr DWORD eApiResultAuthError = 8;
constexpr DWORD eApiResultSecurityRestriction = 9;
// The device is between drivers (being shared or unshared) and not in the lists meanwhile;
// the same command succeeds once the switch is over.
constexpr DWORD eApiResultSwitching = 10;
constexpr DWORD eApiResultNotConnected = 20;

// The listening state of notification 12 and of byte 4 of command 9's reply: the port the
// service is set to is held by another program and nothing listens (0: the service listens).
constexpr DWORD kApiTcpPortInUse = 1;

// Client-option bits (command 46): bit 0, extended rule records with their tag text.
constexpr DWORD kApiOptionExtendedRecords = 0x1;

// Sharing states in device records.
constexpr DWORD kApiStateGone = 2;
constexpr DWORD kApiStateOffered = 6;  // not shared, offered by a postponed share rule
constexpr DWORD kApiStateNotShared = 7;

// Device types (the device-type table): 11 when no triple finds a type.
constexpr DWORD kApiDeviceTypeOther = 11;

constexpr DWORD kApiIdListEnd = 0xFFFFFFFFu;  // id of the record that ends a list
constexpr DWORD kApiAllDevices = 0xFFFFFFFFu;  // command 20: interfaces of every device

#pragma pack(push, 1)

// ---- Settings the network layer keeps in this form -------------------------------------

// Bits of CertificateSettings::UseMask.
enum : DWORD {
  eCertVerifyPeer = 0x1,
  eCertSendChain = 0x2,
  eCertCheckRevocation = 0x4,
  eCertCheckCommonName = 0x8,
};

struct CertificateSettings {
  DWORD UseSrvCertificates;  // 1 = TLS on for client connections
  DWORD UseMask;
  WCHAR PathToSrvCert[260];
  WCHAR PathToSrvPrivateKey[260];
  WCHAR PathToSrvCertAuthChain[260];
  WCHAR PathToTrustedAuthorityCert[260];
  WCHAR PathToRevocationList[260];
};
static_assert(sizeof(CertificateSettings) == 2608);
static_assert(offsetof(CertificateSettings, PathToSrvCert) == 8);
static_assert(offsetof(CertificateSettings, PathToSrvPrivateKey) == 528);
static_assert(offsetof(CertificateSettings, PathToSrvCertAuthChain) == 1048);
static_assert(offsetof(CertificateSettings, PathToTrustedAuthorityCert) == 1568);
static_assert(offsetof(CertificateSettings, PathToRevocationList) == 2088);

struct PasswordSettings {
  DWORD UsePassword;  // 1 = clients must pass the password authentication
  WCHAR Password[256];
};
static_assert(sizeof(PasswordSettings) == 516);

// The 1638-byte report of a client's session description, as the API carries it.
struct ClientSessionInfoReport {
  LONG nSessionId;
  WCHAR szText1[257];
  WCHAR szText2[512];
  WCHAR szText3[46];
  DWORD dwEnded;  // 1 when the session closes
};
static_assert(sizeof(ClientSessionInfoReport) == 1638);
static_assert(offsetof(ClientSessionInfoReport, szText1) == 4);
static_assert(offsetof(ClientSessionInfoReport, szText2) == 518);
static_assert(offsetof(ClientSessionInfoReport, szText3) == 1542);
static_assert(offsetof(ClientSessionInfoReport, dwEnded) == 1634);

// ---- The packet ------------------------------------------------------------------------

// Bytes 0-11 of every packet. The service writes the packet's own length at 0; a reply
// carries the request's bytes 4-11 (the request id the API library waits for at 4).
struct ApiPacketHeader {
  DWORD dwLength;
  DWORD dwRequestId;  // 0 in notifications
  DWORD dwReserved;
};
static_assert(sizeof(ApiPacketHeader) == 12);

constexpr DWORD kApiPayloadSize = 3385;

struct ApiPacket {
  ApiPacketHeader Header;
  BYTE bCommand;       // command, notification type, or 0 in a new reply
  DWORD dwPayloadSize;
  DWORD dwResult;
  BYTE Payload[kApiPayloadSize];
};
static_assert(sizeof(ApiPacket) == 3406);
static_assert(offsetof(ApiPacket, bCommand) == 12);
static_assert(offsetof(ApiPacket, dwPayloadSize) == 13);
static_assert(offsetof(ApiPacket, dwResult) == 17);
static_assert(offsetof(ApiPacket, Payload) == 21);

constexpr DWORD kApiPacketSize = sizeof(ApiPacket);
constexpr DWORD kApiPayloadOffset = offsetof(ApiPacket, Payload);
constexpr DWORD kApiMinRequestSize = 17;
// The largest request the service reads: a rule record with a tag text of this many bytes.
constexpr DWORD kApiMaxTagTailBytes = 64 * 1024;
constexpr DWORD kApiMaxMessageSize = kApiPacketSize + 8 + kApiMaxTagTailBytes;

// ---- Records ---------------------------------------------------------------------------

struct ApiDeviceRecord {
  WORD wVid;
  WORD wPid;
  WORD wRevision;
  char szSerial[256];
  ULONGLONG u64PortLocation;
  WORD wClass;  // 0xFFFF when the device has no class triple
  WORD wSubClass;
  WORD wProtocol;
  DWORD dwState;
  DWORD dwDeviceType;
  DWORD nRuleId;
  DWORD nDeviceId;  // -1 in a list end
  DWORD dwClientAddress;  // IPv4 as the session holds it; -1 when none
  WCHAR szName[256];
  WCHAR szNickName[256];
  DWORD nParentId;  // -1 for a whole device
  DWORD nInterfaceCount;
  DWORD bNickNameSet;
  DWORD bTls;
  WCHAR szCertCommonName[256];
  WCHAR szTlsDescription[256];
  WCHAR szClientIdentify[256];
};
static_assert(sizeof(ApiDeviceRecord) == 2872);
static_assert(offsetof(ApiDeviceRecord, szSerial) == 6);
static_assert(offsetof(ApiDeviceRecord, u64PortLocation) == 262);
static_assert(offsetof(ApiDeviceRecord, wClass) == 270);
static_assert(offsetof(ApiDeviceRecord, wSubClass) == 272);
static_assert(offsetof(ApiDeviceRecord, wProtocol) == 274);
static_assert(offsetof(ApiDeviceRecord, dwState) == 276);
static_assert(offsetof(ApiDeviceRecord, dwDeviceType) == 280);
static_assert(offsetof(ApiDeviceRecord, nRuleId) == 284);
static_assert(offsetof(ApiDeviceRecord, nDeviceId) == 288);
static_assert(offsetof(ApiDeviceRecord, dwClientAddress) == 292);
static_assert(offsetof(ApiDeviceRecord, szName) == 296);
static_assert(offsetof(ApiDeviceRecord, szNickName) == 808);
static_assert(offsetof(ApiDeviceRecord, nParentId) == 1320);
static_assert(offsetof(ApiDeviceRecord, nInterfaceCount) == 1324);
static_assert(offsetof(ApiDeviceRecord, bNickNameSet) == 1328);
static_assert(offsetof(ApiDeviceRecord, bTls) == 1332);
static_assert(offsetof(ApiDeviceRecord, szCertCommonName) == 1336);
static_assert(offsetof(ApiDeviceRecord, szTlsDescription) == 1848);
static_assert(offsetof(ApiDeviceRecord, szClientIdentify) == 2360);

constexpr DWORD kApiRuleInterfaces = 256;

struct ApiRuleRecord {
  DWORD nRuleId;  // -1 in the list end
  WORD wVid;      // 0xFFFF = any
  WORD wPid;
  WORD wRevision;
  char szSerial[256];  // empty = any
  ULONGLONG u64PortLocation;  // -1 = any
  WORD wClass;  // 0xFFFF = any
  WORD wSubClass;
  WORD wProtocol;
  WCHAR szRuleName[256];
  WCHAR szDevicePass[256];  // requests only; always empty in records the service sends
  DWORD dwTSmask;
  BYTE bShare;  // 0 none, 1 share, 2 keep unshared
  BYTE bEnable;
  BYTE bForceDisconnect;
  BYTE bRuleTTL;
  DWORD dwPasswordProtected;
  WCHAR szNewSerial[256];
  WCHAR szNewName[256];
  DWORD dwCachingLevel;
  DWORD dwPostponeShare;
  DWORD dwIsochCachingTime;
  DWORD Interfaces[kApiRuleInterfaces];  // ends at the first -1
  DWORD dwDeviceType;  // records sent only
};
static_assert(sizeof(ApiRuleRecord) == 3380);
static_assert(offsetof(ApiRuleRecord, wVid) == 4);
static_assert(offsetof(ApiRuleRecord, wPid) == 6);
static_assert(offsetof(ApiRuleRecord, wRevision) == 8);
static_assert(offsetof(ApiRuleRecord, szSerial) == 10);
static_assert(offsetof(ApiRuleRecord, u64PortLocation) == 266);
static_assert(offsetof(ApiRuleRecord, wClass) == 274);
static_assert(offsetof(ApiRuleRecord, wSubClass) == 276);
static_assert(offsetof(ApiRuleRecord, wProtocol) == 278);
static_assert(offsetof(ApiRuleRecord, szRuleName) == 280);
static_assert(offsetof(ApiRuleRecord, szDevicePass) == 792);
static_assert(offsetof(ApiRuleRecord, dwTSmask) == 1304);
static_assert(offsetof(ApiRuleRecord, bShare) == 1308);
static_assert(offsetof(ApiRuleRecord, bEnable) == 1309);
static_assert(offsetof(ApiRuleRecord, bForceDisconnect) == 1310);
static_assert(offsetof(ApiRuleRecord, bRuleTTL) == 1311);
static_assert(offsetof(ApiRuleRecord, dwPasswordProtected) == 1312);
static_assert(offsetof(ApiRuleRecord, szNewSerial) == 1316);
static_assert(offsetof(ApiRuleRecord, szNewName) == 1828);
static_assert(offsetof(ApiRuleRecord, dwCachingLevel) == 2340);
static_assert(offsetof(ApiRuleRecord, dwPostponeShare) == 2344);
static_assert(offsetof(ApiRuleRecord, dwIsochCachingTime) == 2348);
static_assert(offsetof(ApiRuleRecord, Interfaces) == 2352);
static_assert(offsetof(ApiRuleRecord, dwDeviceType) == 3376);

// Tag-text tail behind a rule record: u32 total length T, then items {u32 type, u32 length,
// bytes}. Only type 1 (the rule's tags, UTF-16 without terminator, comma-separated) exists.
constexpr DWORD kApiTagItemText = 1;
constexpr DWORD kApiRuleTailOffset = sizeof(ApiRuleRecord);  // payload offset of T

struct ApiCallbackRecord {
  DWORD nId;  // -1 in the list end
  WCHAR szHost[256];
  WORD wPort;
  DWORD dwPasswordSet;
  WCHAR szPassword[256];  // requests only; always empty in records the service sends
  WCHAR szMessage[256];   // text sent to the client
  DWORD dwStatus;
  WCHAR szStatusText[256];  // status 5 and 8 only
  WCHAR szClientAlias[256];
};
static_assert(sizeof(ApiCallbackRecord) == 2574);
static_assert(offsetof(ApiCallbackRecord, szHost) == 4);
static_assert(offsetof(ApiCallbackRecord, wPort) == 516);
static_assert(offsetof(ApiCallbackRecord, dwPasswordSet) == 518);
static_assert(offsetof(ApiCallbackRecord, szPassword) == 522);
static_assert(offsetof(ApiCallbackRecord, szMessage) == 1034);
static_assert(offsetof(ApiCallbackRecord, dwStatus) == 1546);
static_assert(offsetof(ApiCallbackRecord, szStatusText) == 1550);
static_assert(offsetof(ApiCallbackRecord, szClientAlias) == 2062);

struct ApiConnectState {
  DWORD nDeviceId;
  DWORD nSessionId;
  DWORD dwSource;  // 0 reported by the client, 1 a failed connect found by the service
  DWORD dwValue;
  DWORD dwSource2;
  DWORD dwDirection;  // 1 connect, 0 disconnect
};
static_assert(sizeof(ApiConnectState) == 24);

struct ApiAdditionalOptions {
  DWORD dwPingValid;
  DWORD dwPingInterval;  // seconds
  DWORD dwPingTimeout;   // seconds
  DWORD dwSleepValid;
  DWORD dwPreventSleep;
};
static_assert(sizeof(ApiAdditionalOptions) == 20);
static_assert(offsetof(ApiAdditionalOptions, dwPreventSleep) == 16);

struct ApiAliasSettings {
  DWORD dwShowOthers;
  WCHAR szName[256];
  DWORD dwNormalize;
  DWORD dwFixed;  // out: normalisation changed the name
};
static_assert(sizeof(ApiAliasSettings) == 524);
static_assert(offsetof(ApiAliasSettings, szName) == 4);
static_assert(offsetof(ApiAliasSettings, dwNormalize) == 516);
static_assert(offsetof(ApiAliasSettings, dwFixed) == 520);

#pragma pack(pop)

// Payload sizes of the notifications.
constexpr DWORD kApiDeviceRecordSize = sizeof(ApiDeviceRecord);
constexpr DWORD kApiRuleRecordSize = sizeof(ApiRuleRecord);
constexpr DWORD kApiCallbackRecordSize = sizeof(ApiCallbackRecord);
