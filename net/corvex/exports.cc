// Placeholder bodies of the exported functions: every call fails as an uninitialised library
// does, until the connection library behind them lands.
#include "net/corvex/corvex.h"

#include "pal/errors.h"
#include "pal/paths.h"

namespace {
template <class T>
T NotReady(T result) {
  SetLastError(ERROR_DLL_INIT_FAILED);
  return result;
}
}  // namespace

extern "C" {

LONG QvInit() { return E_FAIL; }
void QvCleanUp() {}
ULONGLONG QvConnectTo(ProtocolParameter*, DWORD, DWORD) { return NotReady<ULONGLONG>(0); }
ULONGLONG QvConnectToEx(ProtocolParameter*, DWORD, DWORD, DWORD) { return NotReady<ULONGLONG>(0); }
ULONGLONG QvListenFromW(ProtocolParameter*) { return NotReady<ULONGLONG>(0); }
ULONGLONG QvListenFromAddrW(ProtocolParameter*) { return NotReady<ULONGLONG>(0); }
ULONGLONG QvGetConnectionHandle(ULONGLONG) { return NotReady<ULONGLONG>(0); }
void QvCloseConnection(ULONGLONG) { SetLastError(ERROR_DLL_INIT_FAILED); }
BOOL QvReadData(ULONGLONG, PVOID, DWORD*, DWORD) { return NotReady<BOOL>(FALSE); }
BOOL QvReadReceivedData(ULONGLONG, PVOID, DWORD*) { return NotReady<BOOL>(FALSE); }
BOOL QvWriteData(ULONGLONG, LPCVOID, DWORD*, DWORD) { return NotReady<BOOL>(FALSE); }
BOOL QvFlushData(ULONGLONG) { return NotReady<BOOL>(FALSE); }
BOOL QvGetConnectionState(ULONGLONG, DWORD*) { return NotReady<BOOL>(FALSE); }
BOOL QvGetTcpConnectionInfo(ULONGLONG, DWORD*, DWORD*, DWORD*, DWORD*) { return NotReady<BOOL>(FALSE); }
BOOL QvRegisterConnectionEventsCallback(ULONGLONG, DWORD, ConnectionEventsCallback, ULONGLONG) {
  return NotReady<BOOL>(FALSE);
}
BOOL QvSslEnable(ULONGLONG, const SslParameters*) { return NotReady<BOOL>(FALSE); }
void QvSslDisable(ULONGLONG) {}
BOOL QvSslGetPeerCertificateCN(ULONGLONG, WCHAR*, DWORD, DWORD*) { return NotReady<BOOL>(FALSE); }
BOOL QvSslGetVersion(ULONGLONG, SslVersionInfo*) { return NotReady<BOOL>(FALSE); }
BOOL QvSslCheckCertificate(LPCWSTR) { return NotReady<BOOL>(FALSE); }
BOOL QvSslCheckPrivateKey(LPCWSTR) { return NotReady<BOOL>(FALSE); }
BOOL QvSslCheckRevocationList(LPCWSTR) { return NotReady<BOOL>(FALSE); }
BOOL QvResolveAddressW(DWORD, LPCWSTR, DWORD, ProtocolParameter** pp) {
  if (pp) *pp = nullptr;
  return NotReady<BOOL>(FALSE);
}
void QvFreeProtocolParameter(ProtocolParameter* p) { delete p; }
BOOL QvForwardPortUPnP(WORD, LPCWSTR) { return NotReady<BOOL>(FALSE); }
BOOL QvRemoveForwardedPortUPnP(WORD) { return NotReady<BOOL>(FALSE); }
BOOL QvSetBandwidthLimit(DWORD, DWORD) { return NotReady<BOOL>(FALSE); }
BOOL QvSetBandwidthLimitPerSession(ULONGLONG, DWORD) { return NotReady<BOOL>(FALSE); }
void QvRegisterEventNotification(DWORD, SessionEventCallback, PVOID) { SetLastError(ERROR_DLL_INIT_FAILED); }
void QvRegisterSessionNotification(DWORD, SessionEventCallback, PVOID) { SetLastError(ERROR_DLL_INIT_FAILED); }
void QvUnregisterEventNotification(DWORD, SessionEventCallback) { SetLastError(ERROR_DLL_INIT_FAILED); }
BOOL QvStartNotification() { return NotReady<BOOL>(FALSE); }
BOOL QvEnumerateSessions(QvSessionInfo*, DWORD*) { return NotReady<BOOL>(FALSE); }
BOOL QvGetSessionInfoW(const GUID*, QvSessionInfo*) { return NotReady<BOOL>(FALSE); }
HANDLE QvGetSessionToken(DWORD) { return NotReady<HANDLE>(nullptr); }
BOOL QvIsFirstConnectInSession(DWORD) { return NotReady<BOOL>(FALSE); }
BOOL QvListenForTransitConnection() { return TRUE; }
BOOL QvListenForTransitConnectionEx() { return TRUE; }
BOOL QvStartSessionEnum() { SetLastError(ERROR_NOT_SUPPORTED); return FALSE; }
BOOL QvGetNextSession() { SetLastError(ERROR_NOT_SUPPORTED); return FALSE; }
void QvCloseEnumSession() { SetLastError(ERROR_NOT_SUPPORTED); }

LONG InitThreads() { return QvInit(); }
void CleanUp() { QvCleanUp(); }
ULONGLONG ConnectTo(ProtocolParameter* p, DWORD f, DWORD a) { return QvConnectTo(p, f, a); }
ULONGLONG ListenFromW(ProtocolParameter* p) { return QvListenFromW(p); }
ULONGLONG GetConnectionHandle(ULONGLONG h) { return QvGetConnectionHandle(h); }
void CloseConnection(ULONGLONG h) { QvCloseConnection(h); }
BOOL ReadData(ULONGLONG h, PVOID b, DWORD* l, DWORD t) { return QvReadData(h, b, l, t); }
BOOL WriteData(ULONGLONG h, LPCVOID b, DWORD* l, DWORD u) { return QvWriteData(h, b, l, u); }
BOOL FlushData(ULONGLONG h) { return QvFlushData(h); }
BOOL GetConnectionState(ULONGLONG h, DWORD* s) { return QvGetConnectionState(h, s); }
BOOL GetTCPConnectionInfo(ULONGLONG h, DWORD* a, DWORD* b, DWORD* c, DWORD* d) {
  return QvGetTcpConnectionInfo(h, a, b, c, d);
}
BOOL RegisterConnectionEventsCallback(ULONGLONG h, DWORD m, ConnectionEventsCallback cb, ULONGLONG c) {
  return QvRegisterConnectionEventsCallback(h, m, cb, c);
}
BOOL SslEnable(ULONGLONG h, const SslParameters* p) { return QvSslEnable(h, p); }
void SslDisable(ULONGLONG h) { QvSslDisable(h); }
BOOL SslGetPeerCertificateCN(ULONGLONG h, WCHAR* b, DWORD c, DWORD* n) {
  return QvSslGetPeerCertificateCN(h, b, c, n);
}
BOOL SslGetVersion(ULONGLONG h, SslVersionInfo* i) { return QvSslGetVersion(h, i); }
BOOL SSLCheckCertificate(LPCWSTR p) { return QvSslCheckCertificate(p); }
BOOL SSLCheckPrivateKey(LPCWSTR p) { return QvSslCheckPrivateKey(p); }
BOOL SSLCheckRevocationList(LPCWSTR p) { return QvSslCheckRevocationList(p); }
BOOL ResolveAddressW(DWORD t, LPCWSTR a, DWORD p, ProtocolParameter** pp) {
  return QvResolveAddressW(t, a, p, pp);
}
void FreeProtocolParameter(ProtocolParameter* p) { QvFreeProtocolParameter(p); }
void RegisterEventNotification(DWORD m, SessionEventCallback cb, PVOID u) {
  QvRegisterEventNotification(m, cb, u);
}
void UnregisterEventNotification(DWORD u, SessionEventCallback cb) { QvUnregisterEventNotification(u, cb); }
BOOL StartNotification() { return QvStartNotification(); }
BOOL GetSessionInfoW(const GUID* g, QvSessionInfo* i) { return QvGetSessionInfoW(g, i); }
BOOL ListenForTransitConnection() { return QvListenForTransitConnection(); }
BOOL StartSessionEnum() { return QvStartSessionEnum(); }
BOOL GetNextSession() { return QvGetNextSession(); }
void CloseSessionEnum() { QvCloseEnumSession(); }

}  // extern "C"
