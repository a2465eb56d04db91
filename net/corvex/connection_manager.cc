/*
 * Hands connection calls to one of two back ends, chosen by a flag bit in the handle: TCP
 * connections kept by handle, or session managers kept by session text. A TCP operation copies a
 * shared pointer out of the map under a short lock and then works on the connection without that
 * lock. A session operation takes a counted reference in the same way and gives it back when done.
 * OnSessionOpened has to add a session before Connect or Listen can use its text, and
 * OnSessionClosed takes it out again. Closed TCP connections are shut down on threads of their
 * own, which a later deletion or the destructor joins.
 */
#include "net/corvex/connection_manager.h"

#include "net/corvex/corvex_log.h"
#include "net/corvex/data_log.h"
#include "net/corvex/netenv.h"
#include "pal/errors.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace corvex {

std::atomic<CConnectionManager*> g_pConnMgr{nullptr};

namespace {
// Wait after a failed session Open in Connect. It is atomic because a test may change it while
// another thread is connecting.
std::atomic<DWORD> g_proxyRetryPauseMs{1000};

bool IsTcp(ULONGLONG h) { return (h & QV_HANDLE_TCP) != 0; }
// The TCP bit wins: a handle with both bits set counts as TCP, so no handle can match both tests.
bool IsProxy(ULONGLONG h) { return !IsTcp(h) && (h & QV_HANDLE_PROXY) != 0; }

// Stops at the first zero or after 260 units, so an address that fills the whole field without a
// terminator still gives a bounded string.
std::u16string AddressText(const ProtocolParameter* p) {
  size_t n = 0;
  while (n < 260 && p->szAddress[n]) ++n;
  return std::u16string(p->szAddress, n);
}

// Drops a look-up's reference when the operation ends.
struct TSRef {
  // Stays null when the look-up fails, so an early return releases nothing. Don't copy a TSRef:
  // each copy would release the same reference once more.
  ITSConnMgr* p = nullptr;
  ~TSRef() {
    if (p) p->Release();
  }
};
}  // namespace

void CConnectionManager::SetProxyRetryPauseForTesting(DWORD ms) { g_proxyRetryPauseMs = ms; }

CConnectionManager::CConnectionManager() = default;

// Session managers go first, then the deletions already under way, then the TCP connections nobody
// closed. The second reap joins a deletion that was added after the first one; a std::thread
// destroyed while still joinable would end the process.
CConnectionManager::~CConnectionManager() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(m_csDeletions);
    ReapDeletionsLocked(true);
  }
  // Callers close their handles before the library ends; whatever is left is stopped and
  // freed here rather than left running.
  std::map<ULONGLONG, std::shared_ptr<CTcpConnection>> rest;
  {
    std::lock_guard<std::mutex> lock(m_csTcp);
    rest.swap(m_tcpConnections);
  }
  // Runs on the swapped-out map, so m_csTcp is not held while connections stop and a look-up from
  // one of their threads can't block on it.
  for (auto& [h, conn] : rest) conn->Shutdown();
  rest.clear();
  std::lock_guard<std::mutex> lock(m_csDeletions);
  ReapDeletionsLocked(true);
}

// The caller holds m_csTcp. The flag goes into the returned value, not into the counter: a counter
// going from 4 to 5 returns 5 | QV_HANDLE_TCP. Numbers taken by a failed Connect, Listen or Accept
// are not given back, so gaps are normal.
ULONGLONG CConnectionManager::NextTcpHandleLocked() {
  m_nLastHandle = m_nLastHandle + 1;
  return m_nLastHandle | QV_HANDLE_TCP;
}

// The copied shared pointer keeps the connection alive after the lock is gone, even if Close
// removes the map entry in the middle of the caller's operation.
DWORD CConnectionManager::FindTcpConnection(ULONGLONG handle,
                                            std::shared_ptr<CTcpConnection>* connection) {
  std::lock_guard<std::mutex> lock(m_csTcp);
  auto it = m_tcpConnections.find(handle);
  if (it == m_tcpConnections.end()) return ERROR_FILE_NOT_FOUND;
  *connection = it->second;
  return 0;
}

// On success the caller owns one reference and must release it, which TSRef does. The text must
// match the map key exactly, including case. Connect calls this with m_csSessions already held,
// which works because the mutex is recursive.
DWORD CConnectionManager::GetTSConnMgr(const std::u16string& text, ITSConnMgr** manager) {
  std::lock_guard<std::recursive_mutex> lock(m_csSessions);
  auto it = m_sessionManagers.find(text);
  if (it == m_sessionManagers.end()) {
    Log(kLogInfo, u"CConnectionManager::GetTSConnMgr: CTSConnMgr not found. addr=%s", text);
    return ERROR_NOT_FOUND;
  }
  // Taken before the lock is dropped; otherwise OnSessionClosed could release the last reference
  // between the look-up and its use.
  it->second->Retain();
  Log(kLogInfo, u"CConnectionManager::GetTSConnMgr: CTSConnMgr FOUND. sess=%s refs=%d", text,
      it->second->GetRefCount());
  *manager = it->second;
  return 0;
}

// Handles don't record their session, so each manager is asked in turn and the first one that
// claims the handle is returned with a reference the caller must release.
DWORD CConnectionManager::FindTSConnMgrByHandle(ULONGLONG handle, ITSConnMgr** manager) {
  std::lock_guard<std::recursive_mutex> lock(m_csSessions);
  for (auto& [text, mgr] : m_sessionManagers) {
    if (mgr->OwnsHandle(handle)) {
      mgr->Retain();
      *manager = mgr;
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// A nonzero flag means one attempt without waiting: a single Open for a session, a zero timeout
// for TCP. On failure *handle stays 0.
DWORD CConnectionManager::Connect(const ProtocolParameter* p, DWORD flag, DWORD attempts,
                                  ULONGLONG* handle) {
  *handle = 0;
  if (!p) return ERROR_INVALID_PARAMETER;
  if (p->dwType == QV_ADDRESS_SESSION) {
    std::u16string text = AddressText(p);
    std::unique_lock<std::recursive_mutex> lock(m_csSessions);
    TSRef ref;
    DWORD rc = GetTSConnMgr(text, &ref.p);
    if (rc != 0) return rc;
    // With flag 0 and attempts 3, Open runs up to three times with a pause after each failure.
    // With flag set, or attempts 0, it runs once.
    DWORD tries = (flag || attempts == 0) ? 1 : attempts;
    for (DWORD i = 0; i < tries; ++i) {
      rc = ref.p->Open(p->dwPort, handle, flag != 0);
      // ERROR_NOT_CONNECTED ends the loop at once; other errors are tried again until the attempts
      // run out.
      if (rc == 0 || rc == ERROR_NOT_CONNECTED) break;
      Sleep(g_proxyRetryPauseMs.load());
    }
    // No handle after the last attempt retires the whole session manager. It leaves the map, so
    // later calls with this text get ERROR_NOT_FOUND until OnSessionOpened adds a new one.
    if (*handle == 0) {
      ITSConnMgr* mapRef = nullptr;
      auto it = m_sessionManagers.find(text);
      if (it != m_sessionManagers.end()) {
        mapRef = it->second;
        m_sessionManagers.erase(it);
      }
      // CloseAll runs after the unlock, so other sessions don't wait for it. Two references are in
      // play here: the map's, released through mapRef, and this call's own, released by ref at
      // return, which keeps the manager valid until then.
      lock.unlock();
      ref.p->CloseAll();
      if (mapRef) mapRef->Release();
    } else {
      lock.unlock();
      RememberPhysicalConnectionParameters(text.c_str());
    }
    return rc;
  }
  // Other address types return 0 with *handle still 0, so a caller must check the handle as well
  // as the result.
  if (p->dwType != QV_ADDRESS_TCP && p->dwType != QV_ADDRESS_TCP_ALT) return 0;
  std::shared_ptr<CTcpConnection> conn;
  ULONGLONG h;
  {
    std::lock_guard<std::mutex> lock(m_csTcp);
    h = NextTcpHandleLocked();
    try {
      conn = std::make_shared<CTcpConnection>(h);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Known before its connect thread runs, so that the thread's first event can already
    // find it (the traffic dump asks for its addresses).
    m_tcpConnections[h] = conn;
  }
  // Clears an older error of this thread, so that the value read after a failure comes from this
  // attempt. If it is still 0 then, ERROR_NOT_CONNECTED is returned and a failure can't look like
  // success.
  SetLastError(0);
  std::u16string text = AddressText(p);
  if (!conn->Connect(static_cast<WORD>(p->dwPort), text.c_str(), flag ? 0 : INFINITE,
                     attempts)) {
    DWORD err = GetLastError();
    {
      // The entry was added before connecting, so a failure has to take it out again. It goes
      // before Shutdown, so no new look-up finds a connection that is being stopped.
      std::lock_guard<std::mutex> lock(m_csTcp);
      m_tcpConnections.erase(h);
    }
    conn->Shutdown();
    return err ? err : ERROR_NOT_CONNECTED;
  }
  *handle = h;
  return 0;
}

// Works like Connect, but a TCP listener enters the map only once it is listening, so a failed one
// needs no removal.
DWORD CConnectionManager::Listen(const ProtocolParameter* p, ULONGLONG* handle) {
  *handle = 0;
  if (!p) return ERROR_INVALID_PARAMETER;
  DWORD rc = 0;
  if (p->dwType == QV_ADDRESS_SESSION) {
    TSRef ref;
    rc = GetTSConnMgr(AddressText(p), &ref.p);
    if (rc != 0) return rc;
    rc = ref.p->Listen(p->dwPort, handle);
    if (rc != 0) *handle = 0;
  } else if (p->dwType == QV_ADDRESS_TCP || p->dwType == QV_ADDRESS_TCP_ALT) {
    std::shared_ptr<CTcpConnection> conn;
    ULONGLONG h;
    {
      std::lock_guard<std::mutex> lock(m_csTcp);
      h = NextTcpHandleLocked();
      try {
        conn = std::make_shared<CTcpConnection>(h);
      } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    std::u16string text = AddressText(p);
    if (!conn->Listen(static_cast<WORD>(p->dwPort), text.c_str())) {
      // Saved before Shutdown, which may overwrite the thread's last error, and put back
      // afterwards for callers that read it.
      rc = GetLastError();
      conn->Shutdown();
      conn.reset();
      SetLastError(rc);
      return rc ? rc : ERROR_INVALID_PARAMETER;
    }
    {
      std::lock_guard<std::mutex> lock(m_csTcp);
      m_tcpConnections[h] = conn;
    }
    *handle = h;
  } else {
    return 0;
  }
  // Accept later passes this same listener handle to the data log along with each accepted one.
  if (rc == 0 && *handle && g_pDataLog) g_pDataLog->RegisterListener(*handle);
  return rc;
}

// The new connection's handle number is reserved before the wait and given to the listener. The
// map entry follows only when a connection arrives, so a timeout just leaves a gap in the numbers.
DWORD CConnectionManager::Accept(ULONGLONG listenHandle, DWORD timeout, ULONGLONG* handle) {
  *handle = 0;
  DWORD rc;
  if (IsTcp(listenHandle)) {
    std::shared_ptr<CTcpConnection> listener;
    ULONGLONG h;
    {
      std::lock_guard<std::mutex> lock(m_csTcp);
      auto it = m_tcpConnections.find(listenHandle);
      if (it == m_tcpConnections.end()) return ERROR_FILE_NOT_FOUND;
      // This copy keeps the listener object alive during the wait, even if another thread closes
      // its handle meanwhile.
      listener = it->second;
      h = NextTcpHandleLocked();
    }
    // The wait for the incoming connection holds no lock that other connections need.
    SetLastError(0);
    std::shared_ptr<CTcpConnection> conn = listener->Accept(timeout, h);
    if (!conn) {
      rc = GetLastError();
      return rc ? rc : ERROR_NOT_CONNECTED;
    }
    {
      std::lock_guard<std::mutex> lock(m_csTcp);
      m_tcpConnections[h] = conn;
    }
    *handle = h;
    rc = 0;
  } else if (IsProxy(listenHandle)) {
    TSRef ref;
    rc = FindTSConnMgrByHandle(listenHandle, &ref.p);
    if (rc != 0) return rc;
    rc = ref.p->Accept(listenHandle, timeout, handle);
    if (rc != 0) *handle = 0;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (rc == 0 && g_pDataLog) g_pDataLog->OnAcceptedConnection(listenHandle, *handle);
  return rc;
}

// The caller holds m_csDeletions. With all false, only threads that have set their done flag are
// joined, so the join is short; with all true, it waits for every deletion to end.
void CConnectionManager::ReapDeletionsLocked(bool all) {
  for (auto it = m_deletions.begin(); it != m_deletions.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = m_deletions.erase(it);
    } else {
      ++it;
    }
  }
}

// True means the deletion has started, not that it has finished. Each call first clears out
// finished threads, so the list doesn't grow with every connection ever closed.
bool CConnectionManager::StartDeletion(std::shared_ptr<CTcpConnection> connection) {
  std::lock_guard<std::mutex> lock(m_csDeletions);
  ReapDeletionsLocked(false);
  // Shared by the thread and its list entry, so the flag stays valid for whichever of the two lets
  // go last.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([conn = std::move(connection), done]() mutable {
      // Stops the connection and joins its threads; the object is freed when the last
      // reader or writer that still holds it lets go.
      conn->Shutdown();
      conn.reset();
      done->store(true);
    });
    m_deletions.push_back(Deletion{std::move(t), done});
  } catch (...) {
    return false;
  }
  return true;
}

// Once Stop has run, this returns 0 without doing anything; the destructor shuts down the TCP
// connections that remain.
DWORD CConnectionManager::Close(ULONGLONG handle) {
  if (m_bStopping.load()) return 0;
  if (g_pDataLog) g_pDataLog->OnConnectionClosed(handle);
  if (IsTcp(handle)) {
    std::shared_ptr<CTcpConnection> conn;
    {
      std::lock_guard<std::mutex> lock(m_csTcp);
      auto it = m_tcpConnections.find(handle);
      if (it == m_tcpConnections.end()) return ERROR_FILE_NOT_FOUND;
      conn = it->second;
      // Removing the entry under the lock makes one caller the owner of the close: a second Close
      // of the same handle gets ERROR_FILE_NOT_FOUND.
      m_tcpConnections.erase(it);
    }
    // Waiters wake at once; the threads are joined off the caller's thread.
    conn->Close();
    // StartDeletion gets its own copy of the pointer, so conn is still set here if no thread could
    // be started. The entry then goes back, and a later Close or the destructor can find the
    // connection again.
    if (!StartDeletion(conn)) {
      std::lock_guard<std::mutex> lock(m_csTcp);
      m_tcpConnections[handle] = conn;
      return kErrorGenericCommandFailed;
    }
    return 0;
  }
  if (IsProxy(handle)) {
    TSRef ref;
    DWORD rc = FindTSConnMgrByHandle(handle, &ref.p);
    if (rc != 0) return rc;
    return ref.p->Close(handle);
  }
  return ERROR_INVALID_PARAMETER;
}

// returnPartial reaches only TCP connections; the session manager's Read has no such argument.
DWORD CConnectionManager::Read(ULONGLONG handle, void* buffer, DWORD* length, DWORD timeout,
                               bool returnPartial) {
  DWORD rc;
  if (IsTcp(handle)) {
    std::shared_ptr<CTcpConnection> conn;
    rc = FindTcpConnection(handle, &conn);
    if (rc != 0) return rc;
    rc = conn->Read(buffer, length, timeout, returnPartial);
  } else if (IsProxy(handle)) {
    TSRef ref;
    rc = FindTSConnMgrByHandle(handle, &ref.p);
    if (rc != 0) return rc;
    rc = ref.p->Read(handle, buffer, length, timeout);
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  // Logged after the call, when *length holds the count the back end reported. The flag is true
  // for data read and false for data written.
  if (rc == 0 && g_pDataLog && length) g_pDataLog->LogData(handle, true, buffer, *length);
  return rc;
}

DWORD CConnectionManager::Write(ULONGLONG handle, const void* buffer, DWORD* length) {
  DWORD rc;
  if (IsTcp(handle)) {
    std::shared_ptr<CTcpConnection> conn;
    rc = FindTcpConnection(handle, &conn);
    if (rc != 0) return rc;
    rc = conn->Write(buffer, length) ? 0 : kErrorFunctionFailed;
  } else if (IsProxy(handle)) {
    TSRef ref;
    rc = FindTSConnMgrByHandle(handle, &ref.p);
    if (rc != 0) return rc;
    rc = ref.p->Write(handle, buffer, length);
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (rc == 0 && g_pDataLog && length) g_pDataLog->LogData(handle, false, buffer, *length);
  return rc;
}

// A result of 0 doesn't mean that data went out: the caller must look at *length. For a proxy
// handle it is set to 0, and the data has to go through Write instead.
DWORD CConnectionManager::WriteNoWait(ULONGLONG handle, const void* buffer, DWORD* length) {
  if (!length) return ERROR_INVALID_PARAMETER;
  if (!IsTcp(handle)) {
    if (!IsProxy(handle)) return ERROR_INVALID_PARAMETER;
    *length = 0;  // the proxy's writes may wait: none here
    return 0;
  }
  std::shared_ptr<CTcpConnection> conn;
  const DWORD rc = FindTcpConnection(handle, &conn);
  if (rc != 0) return rc;
  if (!conn->WriteNoWait(buffer, length)) return kErrorFunctionFailed;
  if (*length && g_pDataLog) g_pDataLog->LogData(handle, false, buffer, *length);
  return 0;
}

// Write passes data straight to the back end and this class buffers nothing, so there is nothing
// to flush. The handle isn't checked, and an unknown one also gives 0.
DWORD CConnectionManager::Flush(ULONGLONG) { return 0; }

// For TCP the state is the connection's last event. A null state is allowed there and turns the
// call into a check that the handle exists.
DWORD CConnectionManager::GetConnectionState(ULONGLONG handle, DWORD* state) {
  if (IsTcp(handle)) {
    std::shared_ptr<CTcpConnection> conn;
    DWORD rc = FindTcpConnection(handle, &conn);
    if (rc != 0) return rc;
    if (state) *state = conn->GetLastEvent();
    return 0;
  }
  if (IsProxy(handle)) {
    TSRef ref;
    DWORD rc = FindTSConnMgrByHandle(handle, &ref.p);
    if (rc != 0) return rc;
    return ref.p->GetConnectionState(handle, state);
  }
  return ERROR_INVALID_PARAMETER;
}

// Addresses exist only for TCP handles; a proxy handle fails here, and GetTsSessionInfo is the
// call that describes it.
DWORD CConnectionManager::GetConnectionInfo(ULONGLONG handle, DWORD* localAddress,
                                            WORD* localPort, DWORD* remoteAddress,
                                            WORD* remotePort) {
  if (!IsTcp(handle)) return kErrorFunctionFailed;
  std::shared_ptr<CTcpConnection> conn;
  DWORD rc = FindTcpConnection(handle, &conn);
  if (rc != 0) return rc;
  return conn->GetConnectionInfo(localAddress, localPort, remoteAddress, remotePort)
             ? 0
             : kErrorFunctionFailed;
}

// Finds the session that owns the handle, then asks the session manager about it by GUID. The text
// is copied under the lock and the manager isn't used after it, so no reference is needed.
// sessionText may be null and is written only on success.
DWORD CConnectionManager::GetTsSessionInfo(ULONGLONG handle, QvSessionInfo* info,
                                           std::u16string* sessionText) {
  std::u16string text;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csSessions);
    ITSConnMgr* owner = nullptr;
    for (auto& [t, mgr] : m_sessionManagers) {
      if (mgr->OwnsHandle(handle)) {
        owner = mgr;
        text = t;
        break;
      }
    }
    if (!owner) return ERROR_FILE_NOT_FOUND;
  }
  GUID guid{};
  GuidFromString(text, &guid);
  if (!g_pSessionManager) return ERROR_NOT_READY;
  DWORD rc = g_pSessionManager->GetSessionInfo(&guid, info);
  if (rc == 0 && sessionText) *sessionText = text;
  return rc;
}

DWORD CConnectionManager::RegisterEventsCallback(ULONGLONG handle, DWORD mask,
                                                 ConnectionEventsCallback callback,
                                                 ULONGLONG context) {
  if (IsTcp(handle)) {
    std::shared_ptr<CTcpConnection> conn;
    DWORD rc = FindTcpConnection(handle, &conn);
    if (rc != 0) return rc;
    return conn->RegisterEventsCallback(mask, callback, context) ? 0 : kErrorFunctionFailed;
  }
  if (IsProxy(handle)) {
    TSRef ref;
    DWORD rc = FindTSConnMgrByHandle(handle, &ref.p);
    if (rc != 0) return rc;
    return ref.p->RegisterEventsCallback(handle, mask, callback, context);
  }
  return ERROR_INVALID_PARAMETER;
}

// The local shared pointer keeps the connection alive through the handshake, even if Close removes
// the handle meanwhile. A handle without the TCP bit fails before any look-up.
bool CConnectionManager::SslEnable(ULONGLONG handle, const SslParameters& params, DWORD timeoutMs) {
  std::shared_ptr<CTcpConnection> conn;
  if (!IsTcp(handle) || FindTcpConnection(handle, &conn) != 0) return false;
  // The handshake runs on this thread without the manager's lock.
  return conn->SslEnable(params, timeoutMs);
}

void CConnectionManager::SslDisable(ULONGLONG handle) {
  std::shared_ptr<CTcpConnection> conn;
  if (!IsTcp(handle) || FindTcpConnection(handle, &conn) != 0) return;
  conn->SslDisable();
}

bool CConnectionManager::SslGetPeerCertificateCN(ULONGLONG handle, WCHAR* buffer, DWORD chars,
                                                 DWORD* neededBytes) {
  std::shared_ptr<CTcpConnection> conn;
  if (!IsTcp(handle) || FindTcpConnection(handle, &conn) != 0) return false;
  return conn->SslGetPeerCertificateCN(buffer, chars, neededBytes);
}

bool CConnectionManager::SslGetVersion(ULONGLONG handle, SslVersionInfo* info) {
  std::shared_ptr<CTcpConnection> conn;
  if (!IsTcp(handle) || FindTcpConnection(handle, &conn) != 0) return false;
  return conn->SslGetVersion(info);
}

// The port doesn't say which session it belongs to, so managers are tried until one accepts. If
// the second of three returns 0, the third isn't asked. If all refuse, the last one's error is
// returned; with no sessions it is ERROR_NOT_FOUND.
DWORD CConnectionManager::SetBandwidthLimit(DWORD port, DWORD limit) {
  std::lock_guard<std::recursive_mutex> lock(m_csSessions);
  DWORD rc = ERROR_NOT_FOUND;
  for (auto& [text, mgr] : m_sessionManagers) {
    rc = mgr->SetBandwidthLimit(port, limit);
    if (rc == 0) break;
  }
  return rc;
}

DWORD CConnectionManager::SetBandwidthLimitPerSession(ULONGLONG handle, DWORD limit) {
  // FindTSConnMgrByHandle locks this mutex again, which is allowed only because it is recursive.
  // Being declared after the lock, ref is released before the mutex is.
  std::lock_guard<std::recursive_mutex> lock(m_csSessions);
  TSRef ref;
  DWORD rc = FindTSConnMgrByHandle(handle, &ref.p);
  if (rc != 0) return rc;
  return ref.p->SetBandwidthLimitForHandle(handle, limit);
}

// Connect calls this after a successful session open, once it has dropped m_csSessions. If the
// session can't be found, the connection stays usable and only this record is missing.
void CConnectionManager::RememberPhysicalConnectionParameters(LPCWSTR guidText) {
  if (!guidText || !g_pSessionManager) return;
  QvSessionInfo info{};
  if (g_pSessionManager->FindSessionIdByGuid(guidText, &info) != 0) {
    Log(kLogInfo, u"CConnectionManager::RememberPhysicalConnectionParameters: Can't find session ID for physical side GUID %s.",
        guidText);
    return;
  }
  std::lock_guard<std::mutex> lock(m_csParams);
  Log(kLogInfo, u"CConnectionManager::RememberPhysicalConnectionParameters: Remember physical side GUID %s for session %u.",
      guidText, info.dwSessionId);
  // One GUID per session ID: a second connect for session 3 replaces the text stored for 3.
  m_sessionGuids[info.dwSessionId] = guidText;
}

void CConnectionManager::OnSessionOpened(LPCWSTR sessionText) {
  if (!sessionText) return;
  std::u16string text(sessionText);
  // Held through creation and Start, so two calls for the same session can't both create a
  // manager, and look-ups see only a started one.
  std::lock_guard<std::recursive_mutex> lock(m_csSessions);
  if (m_sessionManagers.count(text)) {
    Log(kLogInfo, u"CConnectionManager::OnSessionOpened: Called twice for session %s", text);
    return;
  }
  TSConnMgrFactory factory = GetTSConnMgrFactory();
  ITSConnMgr* mgr = factory ? factory(text) : nullptr;
  if (!mgr || !mgr->Start()) {
    Log(kLogError, u"CConnectionManager::OnSessionOpened: CTSConnMgr creation ERROR. addr=%s, err=%d",
        text, GetLastError());
    // The factory's reference is dropped here on failure; on success it passes to the map, whose
    // entry is then released by OnSessionClosed, Stop or a failed Connect.
    if (mgr) mgr->Release();
    return;
  }
  m_sessionManagers[text] = mgr;
  Log(kLogInfo, u"CConnectionManager::OnSessionOpened: CTSConnMgr created. addr=%s, total map size=%d",
      text, static_cast<int>(m_sessionManagers.size()));
}

// Forgets the stored GUID first, then detaches the manager from the map and shuts it down. The two
// maps have separate locks, which are never held together here.
void CConnectionManager::OnSessionClosed(LPCWSTR sessionText) {
  if (!sessionText) return;
  std::u16string text(sessionText);
  Log(kLogInfo, u"CConnectionManager::OnSessionClosed: Session name: %s..", text);
  {
    std::lock_guard<std::mutex> lock(m_csParams);
    auto it = m_sessionGuids.begin();
    // This map is keyed by session ID, so the GUID has to be searched for by value, ignoring case.
    // The manager look-up further down needs the exact text.
    for (; it != m_sessionGuids.end(); ++it) {
      if (PalEqualNoCase(it->second, text)) break;
    }
    if (it != m_sessionGuids.end()) {
      Log(kLogInfo, u"CConnectionManager::OnSessionClosed: Session name: %s... SessionId = %u... remove connection from map.",
          text, it->first);
      m_sessionGuids.erase(it);
    } else {
      Log(kLogInfo, u"CConnectionManager::OnSessionClosed: Session name: %s... no connections found.", text);
    }
  }
  ITSConnMgr* mgr = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csSessions);
    auto it = m_sessionManagers.find(text);
    if (it != m_sessionManagers.end()) {
      mgr = it->second;
      mgr->Retain();
      // Once the entry is gone, new look-ups fail, while operations already running keep their own
      // references. The closing below then runs without the lock.
      m_sessionManagers.erase(it);
    }
  }
  if (!mgr) {
    Log(kLogError, u"CConnectionManager::OnSessionClosed: Session name: %s... Connection manager was not found. Can't close all connections...",
        text);
    return;
  }
  Log(kLogInfo, u"CConnectionManager::OnSessionClosed: Session name: %s... Close all connections, list of connections CNT: %u...",
      text, static_cast<DWORD>(mgr->CollectHandles().size()));
  Log(kLogInfo, u"CConnectionManager::OnSessionClosed: TSMgr refs=%d", mgr->GetRefCount());
  mgr->CloseAll();
  mgr->Stop();
  // Two releases for two references: the Retain made above and the one the map held. The object
  // may be gone after the second, so nothing may use mgr from there on.
  mgr->Release();
  mgr->Release();
}

// Ends the session side only; TCP connections stay in their map until the destructor. A second
// call, such as the destructor's after an explicit Stop, finds no managers left from the first.
void CConnectionManager::Stop() {
  // Set before the managers are closed, so that a Close arriving from now on returns at once.
  m_bStopping.store(1);
  std::map<std::u16string, ITSConnMgr*> managers;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csSessions);
    // Emptying the map under the lock and closing afterwards keeps CloseAll from running with
    // m_csSessions held. The local map now owns the references and releases each one in the loop.
    managers.swap(m_sessionManagers);
  }
  for (auto& [text, mgr] : managers) {
    mgr->CloseAll();
    mgr->Release();
  }
}

}  // namespace corvex
