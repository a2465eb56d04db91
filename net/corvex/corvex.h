// The connection library's exported interface: the 70 C functions (41 with the Qv prefix and
// 29 older unprefixed twins) through which every TCP connection of the service, and every
// connection through the local session proxy, is opened and used. The service executable
// exports exactly these names (exports.list beside this file), so a module loaded at run time
// binds them by name.
//
// Every function here is safe to call from any thread and never throws. Unless noted, a
// function fails with ERROR_DLL_INIT_FAILED (1114) and an empty result while the library is
// not initialised (before QvInit, after QvCleanUp), and otherwise sets the thread's last
// error as described beside it.
#pragma once

#include <cstddef>

#include "pal/types.h"

// Connection handles: bit 56 = direct TCP, bit 55 = over the session proxy, 0 = none.
constexpr ULONGLONG QV_HANDLE_TCP = 1ull << 56;
constexpr ULONGLONG QV_HANDLE_PROXY = 1ull << 55;

// Address types of ProtocolParameter::dwType.
constexpr DWORD QV_ADDRESS_SESSION = 1;  // a terminal session over the session proxy
constexpr DWORD QV_ADDRESS_TCP = 2;      // direct TCP (3 means the same)
constexpr DWORD QV_ADDRESS_TCP_ALT = 3;

// Connection events: bits, so that a callback's mask can select several.
constexpr DWORD CONNECTED = 0x1;
constexpr DWORD BROKENCONNECTION = 0x4;
constexpr DWORD INVALIDADRESS = 0x8;
constexpr DWORD INVALIDPORT = 0x10;
constexpr DWORD CONNECTIONFAILED = 0x20;

// Called on a library thread with the handle, the event and the context given at
// registration. It runs while the connection's callback lock is held: it may register on or
// close the same connection, and must not wait for another thread that does either (closing
// a connection waits for its callback running on another thread, so that no callback runs
// once QvCloseConnection has returned).
using ConnectionEventsCallback = void (*)(ULONGLONG hConnection, DWORD dwEvent,
                                          ULONGLONG context);

// Session-proxy notifications: (event, the event's record or null, the registered user value).
using SessionEventCallback = void (*)(DWORD dwEvent, PVOID pData, PVOID pUser);

// The address record of connect, listen and resolve (1048 bytes, zero-filled).
struct ProtocolParameter {
  DWORD dwType;           // QV_ADDRESS_*
  WCHAR szAddress[260];   // session GUID text, or a numeric IPv4 text ("" = every address)
  DWORD dwPort;           // TCP port; direct TCP uses the low 16 bits
  GUID guidSession;       // type 1 records made by QvResolveAddressW: szAddress parsed
  BYTE reserved[504];
};
static_assert(sizeof(ProtocolParameter) == 1048);
static_assert(offsetof(ProtocolParameter, szAddress) == 4);
static_assert(offsetof(ProtocolParameter, dwPort) == 524);
static_assert(offsetof(ProtocolParameter, guidSession) == 528);
static_assert(offsetof(ProtocolParameter, reserved) == 544);

// TLS settings of QvSslEnable (2616 bytes). Paths are NUL-terminated; empty = not given.
struct SslParameters {
  DWORD dwReserved;
  DWORD bSwapRole;              // take the role opposite to the natural one
  WCHAR szCertificateFile[260]; // PEM certificate of this side
  WCHAR szPrivateKeyFile[260];  // PEM private key of this side
  DWORD bCheckCommonName;       // the peer certificate must name the connection's address
  DWORD bVerifyPeer;            // server: demand and verify a client certificate;
                                // client: present the certificate and key
  WCHAR szChainFile[260];       // server: further chain certificates
  WCHAR szCaFile[260];          // trusted CA certificates
  WCHAR szCrlFile[260];         // revocation lists (server with verify peer)
};
static_assert(sizeof(SslParameters) == 2616);
static_assert(offsetof(SslParameters, bSwapRole) == 4);
static_assert(offsetof(SslParameters, szCertificateFile) == 8);
static_assert(offsetof(SslParameters, szPrivateKeyFile) == 528);
static_assert(offsetof(SslParameters, bCheckCommonName) == 1048);
static_assert(offsetof(SslParameters, bVerifyPeer) == 1052);
static_assert(offsetof(SslParameters, szChainFile) == 1056);
static_assert(offsetof(SslParameters, szCaFile) == 1576);
static_assert(offsetof(SslParameters, szCrlFile) == 2096);

// What QvSslGetVersion reports (2084 bytes; texts cut to 259 characters).
struct SslVersionInfo {
  DWORD bSslOn;
  WCHAR szProtocolVersion[260];   // e.g. "TLSv1.3"
  WCHAR szCipherVersion[260];
  WCHAR szCipherName[260];
  WCHAR szCipherDescription[260];
};
static_assert(sizeof(SslVersionInfo) == 2084);
static_assert(offsetof(SslVersionInfo, szProtocolVersion) == 4);
static_assert(offsetof(SslVersionInfo, szCipherVersion) == 524);
static_assert(offsetof(SslVersionInfo, szCipherName) == 1044);
static_assert(offsetof(SslVersionInfo, szCipherDescription) == 1564);

// One user session as the session functions report it (556 bytes).
struct QvSessionInfo {
  DWORD dwReserved;        // passed through from the proxy's record
  WCHAR szUserName[257];
  WCHAR szComputerName[16];
  WORD wPadding;
  DWORD dwSessionId;       // terminal-session id
};
static_assert(sizeof(QvSessionInfo) == 556);
static_assert(offsetof(QvSessionInfo, szUserName) == 4);
static_assert(offsetof(QvSessionInfo, szComputerName) == 518);
static_assert(offsetof(QvSessionInfo, dwSessionId) == 552);

extern "C" {

// Library start and clean-up. QvInit: 0 on success (also when already initialised),
// E_FAIL (0x80004005) when a part cannot be made. QvCleanUp waits for exported calls in
// progress before it frees the library's objects; callers close their handles first.
LONG QvInit();
void QvCleanUp();

// Connect: starts an asynchronous connect; the outcome arrives as connection events.
// dwFlag non-zero (or dwAttempts 0) makes one attempt. Returns the handle, 0 on failure.
ULONGLONG QvConnectTo(ProtocolParameter* pParam, DWORD dwFlag, DWORD dwAttempts);
ULONGLONG QvConnectToEx(ProtocolParameter* pParam, DWORD dwFlag, DWORD dwAttempts,
                        DWORD dwUnused);
// Listen: QvListenFromW empties a direct-TCP record's address first (every local address);
// QvListenFromAddrW binds the record's address as given. Handle, 0 on failure (the socket
// error as last error, e.g. WSAEADDRINUSE 10048).
ULONGLONG QvListenFromW(ProtocolParameter* pParam);
ULONGLONG QvListenFromAddrW(ProtocolParameter* pParam);
// Accepts a waiting connection on a listener (call it after the listener's CONNECTED).
ULONGLONG QvGetConnectionHandle(ULONGLONG hListen);
void QvCloseConnection(ULONGLONG hConnection);

// Reads up to *pdwLength bytes; waits at most dwTimeout ms for each chunk. On success
// *pdwLength holds the count read (shorter when the time-out, the peer's close or an error
// ended the read after some bytes). Errors: ERROR_NOT_CONNECTED (bad arguments, closed),
// ERROR_NOT_READY (peer closed, nothing read), ERROR_CONNECTION_INVALID (socket error),
// ERROR_TIMEOUT (nothing arrived).
BOOL QvReadData(ULONGLONG hConnection, PVOID pBuffer, DWORD* pdwLength, DWORD dwTimeout);
// As QvReadData without a time-out, returning as soon as some bytes have arrived.
BOOL QvReadReceivedData(ULONGLONG hConnection, PVOID pBuffer, DWORD* pdwLength);
// Writes the whole buffer (false, ERROR_FUNCTION_FAILED for a TCP failure; *pdwLength then
// holds the count sent).
BOOL QvWriteData(ULONGLONG hConnection, LPCVOID pBuffer, DWORD* pdwLength, DWORD dwUnused);
BOOL QvFlushData(ULONGLONG hConnection);
// The connection's last event (0 when none).
BOOL QvGetConnectionState(ULONGLONG hConnection, DWORD* pdwState);
// Addresses and ports in network byte order, ports widened to 32 bits; null outputs skipped.
BOOL QvGetTcpConnectionInfo(ULONGLONG hConnection, DWORD* pdwLocalAddress,
                            DWORD* pdwLocalPort, DWORD* pdwRemoteAddress,
                            DWORD* pdwRemotePort);
// Registers a callback for the events in dwMask. An event that already happened and matches
// is replayed once on a new thread.
BOOL QvRegisterConnectionEventsCallback(ULONGLONG hConnection, DWORD dwMask,
                                        ConnectionEventsCallback pfnCallback,
                                        ULONGLONG context);

// TLS. These report plain false and leave the last error alone.
BOOL QvSslEnable(ULONGLONG hConnection, const SslParameters* pParams);
void QvSslDisable(ULONGLONG hConnection);
// Peer common name; with a size output and no buffer, stores the bytes needed.
BOOL QvSslGetPeerCertificateCN(ULONGLONG hConnection, WCHAR* pszBuffer, DWORD cchBuffer,
                               DWORD* pcbNeeded);
BOOL QvSslGetVersion(ULONGLONG hConnection, SslVersionInfo* pInfo);
// File checks (no connection needed): ERROR_INVALID_DATA when the file does not load.
BOOL QvSslCheckCertificate(LPCWSTR pszPath);
BOOL QvSslCheckPrivateKey(LPCWSTR pszPath);
BOOL QvSslCheckRevocationList(LPCWSTR pszPath);

// Makes a new record for an address (type 1: session GUID text; 2 or 3: a host name or IPv4
// text, resolved to its first IPv4 address). Free it with QvFreeProtocolParameter.
BOOL QvResolveAddressW(DWORD dwType, LPCWSTR pszAddress, DWORD dwPort,
                       ProtocolParameter** ppParam);
void QvFreeProtocolParameter(ProtocolParameter* pParam);

// UPnP mapping of a TCP port on the Internet gateway to this computer.
BOOL QvForwardPortUPnP(WORD wPort, LPCWSTR pszDescription);
BOOL QvRemoveForwardedPortUPnP(WORD wPort);

// Session proxy.
BOOL QvSetBandwidthLimit(DWORD dwPort, DWORD dwLimit);
BOOL QvSetBandwidthLimitPerSession(ULONGLONG hConnection, DWORD dwLimit);
void QvRegisterEventNotification(DWORD dwMask, SessionEventCallback pfnCallback, PVOID pUser);
void QvRegisterSessionNotification(DWORD dwMask, SessionEventCallback pfnCallback,
                                   PVOID pUser);
void QvUnregisterEventNotification(DWORD dwUnused, SessionEventCallback pfnCallback);
BOOL QvStartNotification();
BOOL QvEnumerateSessions(QvSessionInfo* pSessions, DWORD* pdwCount);
BOOL QvGetSessionInfoW(const GUID* pSessionGuid, QvSessionInfo* pInfo);
HANDLE QvGetSessionToken(DWORD dwSessionId);
BOOL QvIsFirstConnectInSession(DWORD dwSessionId);

// Retired: fixed answers, no initialised check.
BOOL QvListenForTransitConnection();     // 1
BOOL QvListenForTransitConnectionEx();   // 1
BOOL QvStartSessionEnum();               // 0, ERROR_NOT_SUPPORTED
BOOL QvGetNextSession();                 // 0, ERROR_NOT_SUPPORTED
void QvCloseEnumSession();               // ERROR_NOT_SUPPORTED

// The older names: each does exactly what its Qv function does.
LONG InitThreads();
void CleanUp();
ULONGLONG ConnectTo(ProtocolParameter* pParam, DWORD dwFlag, DWORD dwAttempts);
ULONGLONG ListenFromW(ProtocolParameter* pParam);
ULONGLONG GetConnectionHandle(ULONGLONG hListen);
void CloseConnection(ULONGLONG hConnection);
BOOL ReadData(ULONGLONG hConnection, PVOID pBuffer, DWORD* pdwLength, DWORD dwTimeout);
BOOL WriteData(ULONGLONG hConnection, LPCVOID pBuffer, DWORD* pdwLength, DWORD dwUnused);
BOOL FlushData(ULONGLONG hConnection);
BOOL GetConnectionState(ULONGLONG hConnection, DWORD* pdwState);
BOOL GetTCPConnectionInfo(ULONGLONG hConnection, DWORD* pdwLocalAddress, DWORD* pdwLocalPort,
                          DWORD* pdwRemoteAddress, DWORD* pdwRemotePort);
BOOL RegisterConnectionEventsCallback(ULONGLONG hConnection, DWORD dwMask,
                                      ConnectionEventsCallback pfnCallback, ULONGLONG context);
BOOL SslEnable(ULONGLONG hConnection, const SslParameters* pParams);
void SslDisable(ULONGLONG hConnection);
BOOL SslGetPeerCertificateCN(ULONGLONG hConnection, WCHAR* pszBuffer, DWORD cchBuffer,
                             DWORD* pcbNeeded);
BOOL SslGetVersion(ULONGLONG hConnection, SslVersionInfo* pInfo);
BOOL SSLCheckCertificate(LPCWSTR pszPath);
BOOL SSLCheckPrivateKey(LPCWSTR pszPath);
BOOL SSLCheckRevocationList(LPCWSTR pszPath);
BOOL ResolveAddressW(DWORD dwType, LPCWSTR pszAddress, DWORD dwPort,
                     ProtocolParameter** ppParam);
void FreeProtocolParameter(ProtocolParameter* pParam);
void RegisterEventNotification(DWORD dwMask, SessionEventCallback pfnCallback, PVOID pUser);
void UnregisterEventNotification(DWORD dwUnused, SessionEventCallback pfnCallback);
BOOL StartNotification();
BOOL GetSessionInfoW(const GUID* pSessionGuid, QvSessionInfo* pInfo);
BOOL ListenForTransitConnection();
BOOL StartSessionEnum();
BOOL GetNextSession();
void CloseSessionEnum();

}  // extern "C"

// For this program's own network layer (not exported; C++ names): the same operations with
// a deadline the caller carries.
namespace corvex {
// QvSslEnable whose handshake also ends after dwTimeoutMs (whichever of that and the
// library's own handshake deadline comes first).
BOOL SslEnableWithin(ULONGLONG hConnection, const SslParameters* pParams, DWORD dwTimeoutMs);
// Reads up to *pdwLength bytes, returning as soon as some have arrived, or when dwTimeoutMs
// have passed in all (ERROR_TIMEOUT, nothing read). Otherwise as QvReadData: a whole message
// sent at once is taken in one call, a slow sender cannot stretch the wait.
BOOL ReadAvailableWithin(ULONGLONG hConnection, PVOID pBuffer, DWORD* pdwLength, DWORD dwTimeoutMs);
// Writes what the connection takes at once, never waiting (for room, or for another writer
// of the connection): *pdwLength becomes the count taken from the front of pBuffer, which may
// be 0. A TLS or proxied connection takes nothing this way (a record cut by a full socket
// would have to wait), so its caller writes through a thread that may wait. FALSE: the
// connection failed.
BOOL WriteNoWait(ULONGLONG hConnection, LPCVOID pBuffer, DWORD* pdwLength);
}  // namespace corvex
