// The exported functions and the library-wide state behind them: the initialised flag, the
// count of calls in progress, the library logger, the session manager and the connection
// manager. Every function counts itself in before it tests the flag, so QvCleanUp, which
// clears the flag and then waits until only its own count is left, never frees an object
// that a call is still using. No function throws.
#include "net/corvex/corvex.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <new>

#include "net/corvex/connection_manager.h"
#include "net/corvex/corvex_log.h"
#include "net/corvex/data_log.h"
#include "net/corvex/netenv.h"
#include "net/corvex/proxy.h"
#include "net/corvex/tls.h"
#include "net/corvex/upnp.h"
#include "pal/errors.h"
#include "pal/handle.h"
#include "pal/paths.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace corvex {
namespace {

std::atomic<LONG> g_bInitialized{0};
// Holds one standing count while the library is initialised, plus one for each exported call
// inside a CallScope. With two calls running it reads 3, and QvCleanUp waits for it to fall to 1.
// It is unsigned, so every subtraction must match an earlier addition.
std::atomic<uint32_t> g_nActiveCalls{0};
// Made anew by QvInit, which first closes the one left from an earlier round; QvCleanUp leaves it
// open.
HANDLE g_hStartMutex = nullptr;

constexpr LPCWSTR kEventPipeName = u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3";

// Counts one exported call for its duration. Counted in first, then the flag is tested, so
// that QvCleanUp either sees the call or the call sees the cleared flag.
class CallScope {
 public:
  CallScope() {
    g_nActiveCalls.fetch_add(1);
    m_ok = g_bInitialized.load() != 0;
    // A refused call gives its count back at once and leaves m_ok false, so the destructor does
    // not subtract a second time.
    if (!m_ok) {
      g_nActiveCalls.fetch_sub(1);
      SetLastError(ERROR_DLL_INIT_FAILED);
    }
  }
  ~CallScope() {
    if (m_ok) g_nActiveCalls.fetch_sub(1);
  }
  explicit operator bool() const { return m_ok; }
  // Valid only while the scope tests true: the count it holds keeps QvCleanUp from deleting the
  // manager.
  CConnectionManager* mgr() const { return g_pConnMgr.load(); }

 private:
  // The flag as it stood on entry. It is not read again, so a call that was let in still returns
  // its count after QvCleanUp has cleared the flag.
  bool m_ok;
};

// The error line of a refused call: counted while it writes, so that QvCleanUp does not
// delete the logger under it.
void LogRefusedCall(LPCWSTR format) {
  // The caller's CallScope has already given its count back, so this line needs one of its own.
  g_nActiveCalls.fetch_add(1);
  Log(kLogError, format, ERROR_DLL_INIT_FAILED);
  g_nActiveCalls.fetch_sub(1);
  // Set again after the log line, so that the caller sees this code whatever the logger did to the
  // last error.
  SetLastError(ERROR_DLL_INIT_FAILED);
}

// Turns a Win32 code into the BOOL convention: 0 gives TRUE and also resets the last error to 0,
// while any other code gives FALSE and becomes the last error.
BOOL Result(DWORD rc) {
  SetLastError(rc);
  return rc == 0 ? TRUE : FALSE;
}

}  // namespace
}  // namespace corvex

using namespace corvex;

extern "C" {

// Builds the library state in order: logger, data log, start mutex, session manager, connection
// manager, then the flag. Returns 0 on success. After a failure the parts made so far stay in
// their globals, and QvCleanUp frees them.
LONG QvInit() {
  // A repeated call takes no further count, so a single QvCleanUp ends the library however often
  // QvInit was called.
  if (g_bInitialized.load()) return 0;
  IgnoreSigpipe();
  LONG result = E_FAIL;
  CZqLogger* logger = CreateCorvexLogger(nullptr);
  if (!logger) return E_FAIL;
  SetLibraryLogger(logger);
  if (g_pDataLog->Init()) {
    logger->AddModuleLogFile();
    if (g_hStartMutex) CloseHandle(g_hStartMutex);
    g_hStartMutex = CreateMutexW(nullptr, FALSE, nullptr);
    // Without a factory g_pSessionManager is not assigned and stays null, which is a permitted
    // state. A factory that returns null is a failure and stops the initialisation at the test
    // below.
    if (ProxySessionManagerFactory f = GetProxySessionManagerFactory()) {
      g_pSessionManager = f(kEventPipeName);
    }
    CConnectionManager* mgr = new (std::nothrow) CConnectionManager();
    g_pConnMgr.store(mgr);
    // The session proxy joins when its client is built in; until then the library runs
    // without it and the session functions answer ERROR_NOT_READY.
    bool sessionOk = g_pSessionManager || !GetProxySessionManagerFactory();
    if (g_hStartMutex && sessionOk && mgr) {
      g_bInitialized.store(1);
      // The standing count, taken once and given back by QvCleanUp. It is the reason the wait
      // there compares with 1 and not with 0.
      g_nActiveCalls.fetch_add(1);
      // The Win32 result of starting the pipe client becomes the return value; without a session
      // manager it is 0.
      result = g_pSessionManager ? static_cast<LONG>(g_pSessionManager->Start()) : 0;
    }
  }
  Log(kLogTrace, u"QvInit...finished");
  return result;
}

// Takes the library down in the order its parts depend on each other: refuse new calls, end what
// running calls may be waiting in, wait for them, then delete the managers, the dump logger and
// last the library logger. A second call finds all three pointers null and returns.
void QvCleanUp() {
  g_bInitialized.store(0);
  // Tests the objects and not the flag, because a failed QvInit leaves the flag at 0 but may have
  // left a logger or a manager behind.
  if (!g_pConnMgr.load() && !g_pSessionManager && !GetLibraryLogger()) return;
  // The session manager's pipe client ends first (sessions close, blocked requests and
  // reads wake); the object itself goes only once no call is inside it any more.
  if (g_pSessionManager) g_pSessionManager->Shutdown();
  // Has to come before the wait: QvGetConnectionHandle, for one, waits inside this manager with
  // INFINITE, and a call that stays there keeps its count.
  if (CConnectionManager* mgr = g_pConnMgr.load()) mgr->Stop();
  while (g_nActiveCalls.load() > 1) Sleep(50);
  delete g_pSessionManager;
  g_pSessionManager = nullptr;
  // Gives back the standing count from QvInit. After a failed QvInit there is none, and the test
  // keeps the unsigned count from wrapping round.
  if (g_nActiveCalls.load() > 0) g_nActiveCalls.fetch_sub(1);
  // The global is cleared before the delete, so it never points to a manager that is already gone.
  CConnectionManager* mgr = g_pConnMgr.exchange(nullptr);
  delete mgr;
  // Follows the deletion of the manager, since connections report their closing to the data log.
  g_pDataLog->ReleaseDumpLogger();
  CZqLogger* logger = GetLibraryLogger();
  // Withdrawn before the last wait: from here on nobody can pick up the old logger, and the loop
  // only has to outlast those who already did.
  SetLibraryLogger(nullptr);
  // A refused call may still be writing its one line to the logger it found.
  while (g_nActiveCalls.load() > 0) Sleep(1);
  delete logger;
}

// Returns the new handle, or 0 with the reason in the last error. A null parameter block is passed
// on to Connect; only the log line has to guard against it.
ULONGLONG QvConnectTo(ProtocolParameter* p, DWORD dwFlag, DWORD dwAttempts) {
  CallScope call;
  if (!call) return 0;
  Log(kLogInfo, u"QvConnectTo: try to connect to port: %u...", p ? p->dwPort : 0u);
  ULONGLONG h = 0;
  SetLastError(call.mgr()->Connect(p, dwFlag, dwAttempts, &h));
  return h;
}

// Differs from QvConnectTo only in its log text; the fourth argument is ignored.
ULONGLONG QvConnectToEx(ProtocolParameter* p, DWORD dwFlag, DWORD dwAttempts, DWORD) {
  CallScope call;
  if (!call) return 0;
  Log(kLogInfo, u"QvConnectToEx: try to connect to base product port: %u...", p ? p->dwPort : 0u);
  ULONGLONG h = 0;
  SetLastError(call.mgr()->Connect(p, dwFlag, dwAttempts, &h));
  return h;
}

// Listens without a given local address: except for the session type, the address text in the
// caller's own structure is emptied first. Callers that want a particular address use
// QvListenFromAddrW.
ULONGLONG QvListenFromW(ProtocolParameter* p) {
  CallScope call;
  if (!call) return 0;
  // A session request keeps its text, because there szAddress carries the session and not a
  // network address.
  if (p && p->dwType != QV_ADDRESS_SESSION) p->szAddress[0] = 0;
  ULONGLONG h = 0;
  SetLastError(call.mgr()->Listen(p, &h));
  return h;
}

ULONGLONG QvListenFromAddrW(ProtocolParameter* p) {
  CallScope call;
  if (!call) return 0;
  ULONGLONG h = 0;
  SetLastError(call.mgr()->Listen(p, &h));
  return h;
}

// Blocks without a time limit until a connection arrives on the listener or Accept fails; h is
// then still 0 unless Accept has set it.
ULONGLONG QvGetConnectionHandle(ULONGLONG hListen) {
  CallScope call;
  if (!call) return 0;
  ULONGLONG h = 0;
  DWORD rc = call.mgr()->Accept(hListen, INFINITE, &h);
  Log(kLogInfo, u"QvGetConnectionHandle: connection %x accepted to %x", hListen, h);
  // Set after the log line, so that logging cannot replace the result of Accept.
  SetLastError(rc);
  return h;
}

void QvCloseConnection(ULONGLONG h) {
  CallScope call;
  if (!call) return;
  SetLastError(call.mgr()->Close(h));
}

BOOL QvReadData(ULONGLONG h, PVOID buffer, DWORD* length, DWORD timeout) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->Read(h, buffer, length, timeout, false));
}

// Differs from QvReadData in the last argument to Read and in having no time limit;
// ReadAvailableWithin offers the same mode with a timeout.
BOOL QvReadReceivedData(ULONGLONG h, PVOID buffer, DWORD* length) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->Read(h, buffer, length, INFINITE, true));
}

// The last argument is ignored; length goes to the manager as a pointer, so it can carry a count
// back.
BOOL QvWriteData(ULONGLONG h, LPCVOID buffer, DWORD* length, DWORD) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->Write(h, buffer, length));
}

// Does no work and does not look at the handle: while the library is initialised, even an unknown
// handle gives TRUE.
BOOL QvFlushData(ULONGLONG) {
  CallScope call;
  if (!call) return FALSE;
  SetLastError(0);
  return TRUE;
}

BOOL QvGetConnectionState(ULONGLONG h, DWORD* state) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->GetConnectionState(h, state));
}

// Each output is optional and may be null. The ports are fetched as WORD and widened, so 33000
// arrives as the DWORD 33000. On failure no output is written.
BOOL QvGetTcpConnectionInfo(ULONGLONG h, DWORD* la, DWORD* lp, DWORD* ra, DWORD* rp) {
  CallScope call;
  if (!call) return FALSE;
  WORD localPort = 0, remotePort = 0;
  DWORD localAddr = 0, remoteAddr = 0;
  DWORD rc = call.mgr()->GetConnectionInfo(h, &localAddr, &localPort, &remoteAddr, &remotePort);
  if (rc == 0) {
    if (la) *la = localAddr;
    if (lp) *lp = localPort;
    if (ra) *ra = remoteAddr;
    if (rp) *rp = remotePort;
  }
  return Result(rc);
}

BOOL QvRegisterConnectionEventsCallback(ULONGLONG h, DWORD mask, ConnectionEventsCallback cb,
                                        ULONGLONG context) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->RegisterEventsCallback(h, mask, cb, context));
}

// Has no CallScope of its own, since SslEnableWithin counts the call.
BOOL QvSslEnable(ULONGLONG h, const SslParameters* params) {
  return corvex::SslEnableWithin(h, params, INFINITE);
}

void QvSslDisable(ULONGLONG h) {
  CallScope call;
  if (!call) return;
  call.mgr()->SslDisable(h);
}

// This function and QvSslGetVersion pass on the manager's yes or no and, unlike those that end in
// Result, set no last error themselves once the call is let in.
BOOL QvSslGetPeerCertificateCN(ULONGLONG h, WCHAR* buffer, DWORD chars, DWORD* needed) {
  CallScope call;
  if (!call) return FALSE;
  return call.mgr()->SslGetPeerCertificateCN(h, buffer, chars, needed) ? TRUE : FALSE;
}

BOOL QvSslGetVersion(ULONGLONG h, SslVersionInfo* info) {
  CallScope call;
  if (!call) return FALSE;
  return call.mgr()->SslGetVersion(h, info) ? TRUE : FALSE;
}

// The three file checks use no connection, yet they too are refused before QvInit.
BOOL QvSslCheckCertificate(LPCWSTR path) {
  CallScope call;
  if (!call) return FALSE;
  return TlsCheckCertificateFile(path) ? TRUE : FALSE;
}

BOOL QvSslCheckPrivateKey(LPCWSTR path) {
  CallScope call;
  if (!call) return FALSE;
  return TlsCheckPrivateKeyFile(path) ? TRUE : FALSE;
}

BOOL QvSslCheckRevocationList(LPCWSTR path) {
  CallScope call;
  if (!call) return FALSE;
  return TlsCheckRevocationListFile(path) ? TRUE : FALSE;
}

// Fills a new parameter block that the caller must release with QvFreeProtocolParameter. Session
// text is stored as given; for the TCP types the name is resolved and replaced by the numeric text
// of the first address. The output is set only on success, so each failure path deletes the block
// itself.
BOOL QvResolveAddressW(DWORD type, LPCWSTR address, DWORD port, ProtocolParameter** out) {
  // The output never keeps a stale pointer, even when the call is refused.
  if (out) *out = nullptr;
  CallScope call;
  if (!call) return FALSE;
  if (!out) return Result(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  auto* p = new (std::nothrow) ProtocolParameter;
  if (!p) return Result(ERROR_NOT_ENOUGH_MEMORY);
  // Plain new leaves the fields of a simple structure undefined; the zeros give every field not
  // set below a fixed value.
  std::memset(p, 0, sizeof(*p));
  p->dwType = type;
  std::u16string text = address ? std::u16string(address) : std::u16string();
  // A session needs no name look-up, so this branch finishes before the resolver is asked.
  if (type == QV_ADDRESS_SESSION) {
    PalStrCopyW(p->szAddress, 260, text);
    GuidFromString(text, &p->guidSession);  // not a GUID: the field stays zero
    p->dwPort = port;
    *out = p;
    return Result(0);
  }
  if (type != QV_ADDRESS_TCP && type != QV_ADDRESS_TCP_ALT) {
    delete p;
    return Result(ERROR_INVALID_PARAMETER);
  }
  Log(kLogInfo, u"QvResolveAddressW: : trying to resolve address %s...", text);
  std::vector<uint32_t> addresses;
  DWORD rc = HostResolver().ResolveIPv4(PalUtf16ToUtf8(text), &addresses);
  if (rc != 0 || addresses.empty()) {
    Log(kLogInfo, u"QvResolveAddressW: : failed");
    delete p;
    // An empty list with code 0 would otherwise be reported as success, so it is turned into
    // WSANO_DATA.
    return Result(rc ? rc : static_cast<DWORD>(WSANO_DATA));
  }
  std::u16string resolved = PalUtf8ToUtf16(IPv4ToString(addresses.front()));
  Log(kLogInfo, u"QvResolveAddressW: : address resolved %s", resolved);
  PalStrCopyW(p->szAddress, 260, resolved);
  p->dwPort = port;
  *out = p;
  return Result(0);
}

// Matches the new in QvResolveAddressW and accepts null. It is not counted and does not test the
// flag, so blocks can still be released after QvCleanUp.
void QvFreeProtocolParameter(ProtocolParameter* p) { delete p; }

// Maps an external TCP port to the same port on this machine, and returns TRUE without adding
// anything when the gateway already lists such an entry.
BOOL QvForwardPortUPnP(WORD port, LPCWSTR description) {
  CallScope call;
  if (!call) return FALSE;
  // One conversation with the gateway for the look-up and the addition. The internal client
  // is the local address of the route to the gateway.
  CUpnpGateway gateway;
  if (!gateway.IsValid() || gateway.LocalAddress().empty()) return FALSE;
  std::u16string client = PalUtf8ToUtf16(gateway.LocalAddress());
  std::deque<UpnpPortMapping> mappings;
  // A failed listing is not the end: the code goes on and tries the addition.
  if (gateway.ListPortMappings(&mappings)) {
    for (const auto& m : mappings) {
      // For port 33000, an entry from 33000 to 33000 at this machine's address is enough. One that
      // leads to another client or to another internal port does not count, and the addition is
      // tried.
      if (m.internalClient == client && m.externalPort == port && m.internalPort == port) {
        return TRUE;
      }
    }
  }
  UpnpPortMapping m;
  m.externalPort = port;
  m.internalPort = port;
  m.protocol = u"TCP";
  m.internalClient = client;
  m.enabled = 1;
  m.description = description ? description : u"";
  return gateway.AddPortMapping(m) ? TRUE : FALSE;
}

// Fills in only the external port and the protocol; no internal client is compared here.
BOOL QvRemoveForwardedPortUPnP(WORD port) {
  CallScope call;
  if (!call) return FALSE;
  UpnpPortMapping m;
  m.externalPort = port;
  m.protocol = u"TCP";
  return UpnpDeletePortMapping(m) ? TRUE : FALSE;
}

BOOL QvSetBandwidthLimit(DWORD port, DWORD limit) {
  CallScope call;
  if (!call) return FALSE;
  DWORD rc = call.mgr()->SetBandwidthLimit(port, limit);
  // On success the last error keeps its earlier value, unlike with Result, so callers must go by
  // the return value. QvSetBandwidthLimitPerSession does the same.
  if (rc != 0) SetLastError(rc);
  return rc == 0;
}

BOOL QvSetBandwidthLimitPerSession(ULONGLONG h, DWORD limit) {
  CallScope call;
  if (!call) return FALSE;
  DWORD rc = call.mgr()->SetBandwidthLimitPerSession(h, limit);
  if (rc != 0) SetLastError(rc);
  return rc == 0;
}

void QvRegisterEventNotification(DWORD mask, SessionEventCallback cb, PVOID user) {
  CallScope call;
  if (!call) {
    LogRefusedCall(u"QvRegisterEventNotification:  calling error: 0x%x.");
    return;
  }
  // Kind 0; QvRegisterSessionNotification passes 1. Without a session manager nothing is
  // registered and no error is set.
  if (g_pSessionManager) g_pSessionManager->RegisterNotification(0, mask, cb, user);
}

void QvRegisterSessionNotification(DWORD mask, SessionEventCallback cb, PVOID user) {
  CallScope call;
  if (!call) {
    LogRefusedCall(u"QvRegisterSessionNotification:  calling error: 0x%x.");
    return;
  }
  if (g_pSessionManager) g_pSessionManager->RegisterNotification(1, mask, cb, user);
}

// The mask is ignored: the callback alone identifies what to remove.
void QvUnregisterEventNotification(DWORD, SessionEventCallback cb) {
  CallScope call;
  if (!call) return;
  if (g_pSessionManager) g_pSessionManager->UnregisterNotification(cb);
}

BOOL QvStartNotification() {
  CallScope call;
  if (!call) return FALSE;
  if (!g_pSessionManager) return Result(ERROR_NOT_READY);
  // When notifications are already being sent, the call succeeds without a second start and leaves
  // the last error as it was.
  if (g_pSessionManager->IsSendingNotifications()) return TRUE;
  return Result(g_pSessionManager->StartNotification(false));
}

BOOL QvEnumerateSessions(QvSessionInfo* sessions, DWORD* count) {
  CallScope call;
  if (!call) return FALSE;
  if (!g_pSessionManager) return Result(ERROR_NOT_READY);
  // Not passed through Result, because EnumerateSessions returns a BOOL and sets the last error
  // itself.
  return g_pSessionManager->EnumerateSessions(sessions, count);
}

BOOL QvGetSessionInfoW(const GUID* guid, QvSessionInfo* info) {
  CallScope call;
  if (!call) return FALSE;
  if (!g_pSessionManager) return Result(ERROR_NOT_READY);
  return Result(g_pSessionManager->GetSessionInfo(guid, info));
}

// Returns null on failure, with the code in the last error; token starts as null for that case.
HANDLE QvGetSessionToken(DWORD sessionId) {
  CallScope call;
  if (!call) return nullptr;
  if (!g_pSessionManager) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  HANDLE token = nullptr;
  SetLastError(g_pSessionManager->GetSessionToken(sessionId, &token));
  return token;
}

BOOL QvIsFirstConnectInSession(DWORD sessionId) {
  CallScope call;
  if (!call) return FALSE;
  if (!g_pSessionManager) return TRUE;  // no session is known: none has been connected yet
  return g_pSessionManager->IsFirstConnectInSession(sessionId);
}

// This and the functions down to QvCloseEnumSession give fixed answers and do not depend on
// QvInit.
BOOL QvListenForTransitConnection() { return TRUE; }
BOOL QvListenForTransitConnectionEx() { return TRUE; }
BOOL QvStartSessionEnum() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
BOOL QvGetNextSession() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
void QvCloseEnumSession() { SetLastError(ERROR_NOT_SUPPORTED); }

// From here to CloseSessionEnum the same functions appear under a second set of names. Each one
// only forwards, so counting, checks and last error come from the Qv function behind it.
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
BOOL RegisterConnectionEventsCallback(ULONGLONG h, DWORD m, ConnectionEventsCallback cb,
                                      ULONGLONG c) {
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
void UnregisterEventNotification(DWORD u, SessionEventCallback cb) {
  QvUnregisterEventNotification(u, cb);
}
BOOL StartNotification() { return QvStartNotification(); }
BOOL GetSessionInfoW(const GUID* g, QvSessionInfo* i) { return QvGetSessionInfoW(g, i); }
BOOL ListenForTransitConnection() { return QvListenForTransitConnection(); }
BOOL StartSessionEnum() { return QvStartSessionEnum(); }
BOOL GetNextSession() { return QvGetNextSession(); }
void CloseSessionEnum() { QvCloseEnumSession(); }

}  // extern "C"

BOOL corvex::ReadAvailableWithin(ULONGLONG h, PVOID buffer, DWORD* length, DWORD timeout) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->Read(h, buffer, length, timeout, true));
}

BOOL corvex::WriteNoWait(ULONGLONG h, LPCVOID buffer, DWORD* length) {
  CallScope call;
  if (!call) return FALSE;
  return Result(call.mgr()->WriteNoWait(h, buffer, length));
}

// Null params give FALSE without setting a last error; the structure is passed on by reference, so
// it must exist.
BOOL corvex::SslEnableWithin(ULONGLONG h, const SslParameters* params, DWORD timeout) {
  CallScope call;
  if (!call) return FALSE;
  if (!params) return FALSE;
  return call.mgr()->SslEnable(h, *params, timeout) ? TRUE : FALSE;
}
