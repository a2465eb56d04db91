// CNetworkEngine's callback connections: the entries the administrator adds, the resolve
// thread that connects them, the connection events of those connections, the set-up thread
// that writes the preamble and runs the set-up on each new connection, and the ending of a
// callback connection.
//
// Who ends what. The resolve thread only starts connects. A connection that reaches CONNECTED
// gets a set-up thread, which owns the connection until it has either put the session into
// the session map (state 2) or closed the connection and written the entry back by id. While
// a set-up thread runs, CloseCallbackConnection only cancels it and cuts the connection (the
// thread then ends the entry's connection itself); once the session runs, the session's read
// thread ends it through CloseCallbackConnection. RemoveCallback and Stop take entries out of
// the list first and then wait for their threads, so nothing waits for a thread, and no
// callback connection is closed, while the callback-list mutex is held: the threads and the
// connection library's event callbacks take that mutex themselves.
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"
#include "net/net_util.h"
#include "net/network_engine.h"
#include "net/protocol.h"
#include "net/usb_client_connection.h"
#include "pal/byte_order.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

const void* P(ULONGLONG h) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(h)); }

// Events of callback connections: CONNECTED, BROKENCONNECTION, INVALIDADRESS, INVALIDPORT,
// CONNECTIONFAILED.
constexpr DWORD kCallbackMask = CONNECTED | BROKENCONNECTION | INVALIDADRESS | INVALIDPORT |
                                CONNECTIONFAILED;  // 61
static_assert(kCallbackMask == 61);
// A connect the connection library keeps trying; the engine ends it at its first outcome
// (unreachable or failed) and tries again on its own schedule. (One attempt would end with
// CONNECTIONFAILED alone whenever the refusal came before the event registration, whose
// replay gives only the last event: the entry would read as failed, not unreachable.)
constexpr DWORD kConnectAttempts = 0xFFFFFFFFu;
// Connects in progress at once, over all entries: the threads and descriptors that entries
// which cannot be reached hold stay bounded, however many entries there are.
constexpr size_t kCallbackConnectSlots = 4;
// An attempt that has neither connected nor failed after this long (a host that drops the
// connect) is given up and tried again later.
constexpr DWORD kCallbackAttemptMs = 30000;
// Retries after failed attempts wait the pass interval, doubled after each failure up to
// this many intervals (60 s at the default 5 s).
constexpr DWORD kCallbackMaxBackoff = 12;
constexpr DWORD kStatusPollMs = 1000;
// After this long, a set-up thread that Stop or RemoveCallback cancelled is logged as late
// (and still waited for).
constexpr DWORD kSetupJoinLogMs = 5000;
constexpr DWORD kResolveStopWaitMs = 2000;
constexpr DWORD kResolveStopGraceMs = 60000;

constexpr DWORD kStatusAccept = 1;
constexpr DWORD kStatusRefuse = 2;

struct CallbackThreadBlock {
  CNetworkEngine* pEngine;
  ULONGLONG hConn;
};

// Characters of a fixed text field up to its width (a field without terminator counts whole).
size_t FieldLength(const WCHAR* p, size_t width) {
  size_t i = 0;
  if (!p) return 0;
  while (i < width && p[i] != 0) ++i;
  return i;
}

// Copies a text into a fixed field, cut to width - 1 characters, the rest zero.
void SetField(WCHAR* dst, size_t width, const WCHAR* src) {
  std::memset(dst, 0, width * sizeof(WCHAR));
  const size_t n = std::min(FieldLength(src, width), width - 1);
  if (n) std::memcpy(dst, src, n * sizeof(WCHAR));
}

bool SameField(const WCHAR* a, const WCHAR* b, size_t width) {
  const size_t n = FieldLength(a, width);
  return n == FieldLength(b, width) && std::memcmp(a, b, n * sizeof(WCHAR)) == 0;
}

// Every text field of an entry ends inside its field (entries from the store or the API).
void TerminateFields(CallbackInfo* e) {
  e->szHost[255] = 0;
  e->szName[255] = 0;
  e->szMessage[255] = 0;
  e->szCallbackMessage[255] = 0;
  e->szPassword[255] = 0;
}

// States whose entries wait for their next attempt (unreachable ones are tried again by the
// engine: each connect is one attempt).
bool IsDue(LONG state) {
  return state == eCallbackWaiting || state == eCallbackFailed || state == eCallbackNew ||
         state == eCallbackUnreachable;
}

bool IsSignalled(HANDLE h) { return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Waits for a set-up thread whose connection was cut and whose cancel event is set: every
// wait of that thread ends with its connection, its cancel event or its set-up budget.
void JoinSetupThread(HANDLE hThread, LONG nId) {
  if (WaitForSingleObject(hThread, kSetupJoinLogMs) == WAIT_OBJECT_0) return;
  CZqLogger::Log(kLogError, u"CNetworkEngine: set-up thread of client %u is late, still waiting for it",
                 static_cast<DWORD>(nId));
  WaitForSingleObject(hThread, INFINITE);
}
bool IsRunning(HANDLE hThread) { return hThread && WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT; }

BOOL WriteWhole(ULONGLONG h, const void* p, DWORD n) {
  DWORD len = n;
  return QvWriteData(h, p, &len, 0) && len == n;
}

// Exactly n bytes within the time limit.
BOOL ReadWhole(ULONGLONG h, BYTE* p, DWORD n, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  DWORD got = 0;
  while (got < n) {
    const DWORD wait = NetRemaining(start, timeoutMs);
    if (wait == 0) return FALSE;
    DWORD len = n - got;
    if (!QvReadData(h, p + got, &len, wait) || len == 0) return FALSE;
    got += len;
  }
  return TRUE;
}

}  // namespace

// ============================================================================================
// The list
// ============================================================================================

CallbackInfo* CNetworkEngine::FindCallbackById(LONG nId) {
  for (CallbackInfo& e : m_callbacks)
    if (e.nId == nId) return &e;
  return nullptr;
}

CallbackInfo* CNetworkEngine::FindCallbackByConnection(ULONGLONG hConn) {
  if (!hConn) return nullptr;
  for (CallbackInfo& e : m_callbacks)
    if (e.hConn == hConn) return &e;
  return nullptr;
}

void CNetworkEngine::ReportCallback(const CallbackInfo& info) {
  if (!m_core.pApiServer) return;
  // The API record never carries the password; the copy handed on has none to leak.
  CallbackInfo r = info;
  OPENSSL_cleanse(r.szPassword, sizeof(r.szPassword));
  r.hSetupThread = nullptr;
  r.hevCancel = nullptr;
  m_core.pApiServer->SendCallbackInfo(r);
}

void CNetworkEngine::LoadCallbackList() {
  std::vector<CallbackInfo> loaded;
  const BOOL ok = m_core.pSettings && m_core.pSettings->LoadCallbacks(&loaded);
  CNetMutexLock lock(m_hCallbackMutex);
  m_bCallbacksLoaded = true;
  if (!ok) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::Run: Can`t load callback connections list.");
  } else {
    LONGLONG maxId = -1;
    if (loaded.size() > m_Limits.dwMaxCallbacks) {
      CZqLogger::Log(
          kLogWarning,
          u"CNetworkEngine::Run: %u stored callback connections are over the limit of %u "
          u"(\"MaxCallbacks\") and are dropped",
          static_cast<DWORD>(loaded.size() - m_Limits.dwMaxCallbacks), m_Limits.dwMaxCallbacks);
      for (size_t i = m_Limits.dwMaxCallbacks; i < loaded.size(); ++i)
        OPENSSL_cleanse(loaded[i].szPassword, sizeof(loaded[i].szPassword));
      loaded.resize(m_Limits.dwMaxCallbacks);
    }
    for (CallbackInfo& c : loaded) {
      TerminateFields(&c);
      c.nState = eCallbackNew;
      c.hSetupThread = nullptr;
      c.hConn = 0;
      c.hevCancel = nullptr;
      maxId = std::max<LONGLONG>(maxId, c.nId);
      m_callbacks.push_back(c);
      OPENSSL_cleanse(c.szPassword, sizeof(c.szPassword));
    }
    // Ids of entries that could not be read are skipped by the store; the next id stays
    // above every id in use.
    m_nNextCallbackId = std::max<LONGLONG>(static_cast<LONGLONG>(loaded.size()) + 1, maxId + 1);
    SetEvent(m_hevListChanged);
  }
}

DWORD CNetworkEngine::ConnectToClient(LPCWSTR pszHost, WORD wPort, LPCWSTR pszCallbackMessage,
                                      DWORD dwPasswordSet, LPCWSTR pszPassword) {
  if (!pszHost || FieldLength(pszHost, 256) == 0) return 1;
  CallbackInfo e;
  SetField(e.szHost, 256, pszHost);
  size_t count = 0;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    for (const CallbackInfo& c : m_callbacks)
      if (c.wPort == wPort && SameField(c.szHost, e.szHost, 256)) return 7;
    if (m_callbacks.size() >= m_Limits.dwMaxCallbacks) {
      // Once until an entry goes: a flood of adds writes one line.
      if (!m_bCallbackRefusalLogged) {
        m_bCallbackRefusalLogged = true;
        CZqLogger::Log(
            kLogError,
            u"CNetworkEngine::ConnectToClient(): %u callback connections, the limit, exist: %s:%u "
            u"not added (further refusals are not logged until an entry goes)",
            m_Limits.dwMaxCallbacks, std::u16string(e.szHost), static_cast<DWORD>(wPort));
      }
      return 1;
    }
    e.nId = static_cast<LONG>(m_nNextCallbackId++);
    e.dwPasswordSet = dwPasswordSet;
    e.wPort = wPort;
    if (pszCallbackMessage) SetField(e.szCallbackMessage, 256, pszCallbackMessage);
    if (pszPassword) SetField(e.szPassword, 256, pszPassword);
    e.nState = eCallbackNew;
    m_callbacks.push_back(e);
    count = m_callbacks.size();
  }
  OPENSSL_cleanse(e.szPassword, sizeof(e.szPassword));
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::ConnectToClient(): Callback connection added to resolve list. Size of "
                    u"resolve list from now: %d",
                 static_cast<int>(count));
  SetEvent(m_hevListChanged);
  return 0;
}

CUsbClientConnection* CNetworkEngine::TakeSession(ULONGLONG hConn) {
  CNetMutexLock lock(m_hSessionMutex);
  auto it = m_sessions.find(hConn);
  if (it == m_sessions.end()) return nullptr;
  CUsbClientConnection* s = it->second;
  m_sessions.erase(it);
  return s;
}

BOOL CNetworkEngine::SendCloseNotice(ULONGLONG hConn) {
  const MessageHeader notice = {eCtrlCloseNotice, sizeof(MessageHeader)};
  return WriteWhole(hConn, &notice, sizeof(notice));
}

DWORD CNetworkEngine::RemoveCallback(LONG nId) {
  if (nId == -1) return 4;
  CallbackInfo copy;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(),
                           [&](const CallbackInfo& e) { return e.nId == nId; });
    if (it == m_callbacks.end()) return 4;
    copy = *it;
    OPENSSL_cleanse(it->szPassword, sizeof(it->szPassword));
    // Out of the list first: the entry's threads and closers that come later find nothing
    // to write back to, and its handles are ours.
    m_callbacks.erase(it);
    ForgetCallbackPlan(nId);
    m_bCallbackRefusalLogged = false;
  }
  OPENSSL_cleanse(copy.szPassword, sizeof(copy.szPassword));
  const bool setupRunning = IsRunning(copy.hSetupThread);
  if (setupRunning) SetEvent(copy.hevCancel);
  if (copy.hConn) {
    const ULONGLONG h = copy.hConn;
    if (CUsbClientConnection* s = TakeSession(h)) {
      // A started session: the notice goes through its send mutex, so it cannot land inside
      // a message another thread is writing, and before the connection closes.
      const MessageHeader notice = {eCtrlCloseNotice, sizeof(MessageHeader)};
      s->Send(&notice, sizeof(notice));
      s->Close();
      delete s;
    } else {
      // While the set-up thread still speaks on the connection, nothing else is written on
      // it (the TLS layer takes one writer); the client sees the connection close.
      if (!setupRunning) SendCloseNotice(h);
      QvFlushData(h);
      QvCloseConnection(h);
    }
    copy.nCallbackId = -1;
  }
  if (copy.hSetupThread) {
    // Its connection is cut and its cancel set, so it ends soon; it takes the callback-list
    // mutex at its end, which is not held here.
    JoinSetupThread(copy.hSetupThread, copy.nId);
    CloseHandle(copy.hSetupThread);
  }
  if (copy.hevCancel) CloseHandle(copy.hevCancel);
  copy.hSetupThread = nullptr;
  copy.hevCancel = nullptr;
  copy.hConn = 0;
  copy.nState = eCallbackRemoved;
  ReportCallback(copy);
  return 0;
}

void CNetworkEngine::SendCallbackListToApi() {
  CNetMutexLock lock(m_hCallbackMutex);
  for (const CallbackInfo& e : m_callbacks) ReportCallback(e);
  CallbackInfo end;
  ReportCallback(end);
}

std::vector<CallbackInfo> CNetworkEngine::GetCallbackList() {
  std::vector<CallbackInfo> v;
  CNetMutexLock lock(m_hCallbackMutex);
  for (const CallbackInfo& e : m_callbacks) {
    v.push_back(e);
    std::memset(v.back().szPassword, 0, sizeof(v.back().szPassword));
  }
  return v;
}

BOOL CNetworkEngine::UpdateCallbackInfo(const CallbackInfo* pInfo) {
  if (!pInfo) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::UpdateCallbackInfo(): Invalid CallbackInfo.");
    return 0;
  }
  CNetMutexLock lock(m_hCallbackMutex);
  CallbackInfo* e = FindCallbackByConnection(pInfo->hConn);
  if (!e) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::UpdateCallbackInfo(): Connection %p not found.", P(pInfo->hConn));
    return 0;
  }
  if (!SameField(e->szName, pInfo->szName, 256)) {
    SetField(e->szName, 256, pInfo->szName);
    ReportCallback(*e);
  }
  return 1;
}

// ============================================================================================
// The resolve thread
// ============================================================================================

BOOL CNetworkEngine::StartResolveThread() {
  // Under the work lock: a port change that finishes a late start cannot slip a new thread
  // past a Stop that has already joined the old one.
  CNetCsLock lock(&m_csWork);
  if (m_hResolveThread) return TRUE;
  if (IsStopping()) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  m_hResolveThread = CreateThread(nullptr, 0, ResolveThreadProc, this, 0, nullptr);
  return m_hResolveThread != nullptr;
}

DWORD CNetworkEngine::ResolveThreadProc(LPVOID p) {
  static_cast<CNetworkEngine*>(p)->ResolveThread();
  return 0;
}

ULONGLONG CNetworkEngine::ConnectToCallbackClient(CallbackInfo* pEntry, ProtocolParameter* pParam) {
  const ULONGLONG h = QvConnectTo(pParam, 1, kConnectAttempts);
  if (h) {
    pEntry->nState = eCallbackConnecting;
    return h;
  }
  CZqLogger::Log(kLogError, u"CNetworkEngine::ConnectToCallbackClient: Can't connect to %s:%d, added to connect list",
                 FieldLength(pParam->szAddress, 260) < 260 ? pParam->szAddress : u"",
                 static_cast<int>(pParam->dwPort));
  pEntry->nState = eCallbackFailed;
  SetField(pEntry->szMessage, 256, u"Cannot connect");
  return 0;
}

DWORD CNetworkEngine::NextResolveWait() {
  DWORD wait = m_dwCallbackRetryMs.load();
  const DWORD now = GetTickCount();
  CNetMutexLock lock(m_hCallbackMutex);
  // Ended attempts keep their slot until their connection is closed.
  size_t connecting = m_deadCallbackConns.size();
  for (auto& [id, plan] : m_callbackPlans) connecting += plan.bConnecting ? 1 : 0;
  for (const CallbackInfo& e : m_callbacks) {
    auto it = m_callbackPlans.find(e.nId);
    if (it == m_callbackPlans.end()) continue;
    const CallbackPlan& plan = it->second;
    DWORD due = wait;
    if (plan.bConnecting)
      due = NetRemaining(plan.dwConnectTick, kCallbackAttemptMs);
    else if (plan.bScheduled && connecting < kCallbackConnectSlots && IsDue(e.nState) && !e.hConn)
      due = static_cast<LONG>(plan.dwDueTick - now) > 0 ? plan.dwDueTick - now : 0;
    wait = std::min(wait, due);
  }
  return wait;
}

void CNetworkEngine::ResolveThread() {
  HANDLE waits[2] = {m_hevStop, m_hevListChanged};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, NextResolveWait());
    if (r == WAIT_OBJECT_0 || IsSignalled(m_hevStop)) break;
    if (r == WAIT_FAILED) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::ResolveThread: wait failed. gle=0x%x", GetLastError());
      break;
    }
    ResetEvent(m_hevListChanged);
    CloseDeadCallbackConnections();

    std::vector<CallbackInfo> work;
    std::vector<ULONGLONG> expired;  // attempts over their time, closed outside the mutex
    {
      CNetMutexLock lock(m_hCallbackMutex);
      const DWORD now = GetTickCount();
      // Ended attempts keep their slot until their connection is closed (the next pass).
      size_t connecting = m_deadCallbackConns.size();
      for (CallbackInfo& e : m_callbacks) {
        auto it = m_callbackPlans.find(e.nId);
        if (it == m_callbackPlans.end() || !it->second.bConnecting) continue;
        if (NetRemaining(it->second.dwConnectTick, kCallbackAttemptMs) != 0) {
          ++connecting;
          continue;
        }
        if (e.hConn) expired.push_back(e.hConn);
        e.hConn = 0;
        if (e.nState != eCallbackUnreachable) {
          e.nState = eCallbackUnreachable;
          SetField(e.szMessage, 256, u"Host unreachable, trying to reconnect");
          ReportCallback(e);
        }
        ScheduleCallbackRetry(e.nId);
      }
      // The entries whose turn it is, those waiting longest first, as many as there are free
      // connect slots; the rest wait for the next pass.
      std::vector<std::pair<LONG, CallbackInfo*>> due;  // (overdue ms, entry)
      for (CallbackInfo& e : m_callbacks) {
        if (!IsDue(e.nState) || e.hConn) continue;
        auto it = m_callbackPlans.find(e.nId);
        LONG overdue = INT32_MAX;  // never tried: first
        if (it != m_callbackPlans.end() && it->second.bScheduled) {
          overdue = static_cast<LONG>(now - it->second.dwDueTick);
          if (overdue < 0) continue;
        }
        due.push_back({overdue, &e});
      }
      std::stable_sort(due.begin(), due.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      const size_t free =
          connecting < kCallbackConnectSlots ? kCallbackConnectSlots - connecting : 0;
      if (due.size() > free) due.resize(free);
      for (auto& [overdue, pe] : due) {
        CallbackInfo& e = *pe;
        if (e.nState == eCallbackNew) {
          if (m_core.pApiServer) {
            CallbackInfo reported = e;
            reported.nState = eCallbackConnecting;
            ReportCallback(reported);
            OPENSSL_cleanse(reported.szPassword, sizeof(reported.szPassword));
          }
          e.nState = eCallbackWaiting;
        }
        // The slot is this entry's from now until its attempt ends.
        CallbackPlan& plan = m_callbackPlans[e.nId];
        plan.bConnecting = true;
        plan.dwConnectTick = now;
        work.push_back(e);
      }
    }
    for (ULONGLONG c : expired) QvCloseConnection(c);

    for (CallbackInfo& w : work) {
      if (IsSignalled(m_hevStop)) break;
      // Resolution never runs under the mutex: a slow name server holds up no API command.
      ProtocolParameter* param = nullptr;
      const BOOL resolved = QvResolveAddressW(QV_ADDRESS_TCP_ALT, w.szHost, w.wPort, &param) && param;
      if (!resolved) {
        const DWORD e = GetLastError();
        CZqLogger::Log(kLogInfo, u"CNetworkEngine::ResolveThread: Can't resolve address GLE=%d, WSAGLE=%d, added to "
                          u"connect list",
                       e, e);
        w.nState = eCallbackFailed;
        SetField(w.szMessage, 256, u"Can't resolve address");
      }
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::ResolveThread: QvResolveAddressW -> %s",
                     resolved ? u"OK" : u"Can`t resolve");

      std::vector<ULONGLONG> toClose;
      {
        CNetMutexLock lock(m_hCallbackMutex);
        CZqLogger::Log(kLogDebug, u"CNetworkEngine::ResolveThread: ConnectToCallbackClient...");
        ULONGLONG h = 0;
        CallbackInfo* e = FindCallbackById(w.nId);
        // Connected only while the entry still waits for it (removed meanwhile: skipped).
        if (resolved && e && IsDue(e->nState) && !e->hConn) {
          h = ConnectToCallbackClient(&w, param);
          CZqLogger::Log(kLogDebug, u"CNetworkEngine::ResolveThread: ConnectToCallbackClient -> hConnection = %p", P(h));
        }
        w.hConn = h;
        if (e && IsDue(e->nState) && !e->hConn) {
          CZqLogger::Log(kLogDebug, u"CNetworkEngine::ResolveThread: Save new connection %p", P(h));
          // An unreachable client stays so while it is tried again: the library used to keep
          // trying it under that state.
          if (h && e->nState == eCallbackUnreachable) {
            w.nState = eCallbackUnreachable;
            std::memcpy(w.szMessage, e->szMessage, sizeof(w.szMessage));
          }
          // A failure repeated with the same text is not reported again every pass.
          if (!(e->nState == w.nState &&
                (w.nState == eCallbackFailed || w.nState == eCallbackUnreachable) &&
                SameField(e->szMessage, w.szMessage, 256)))
            ReportCallback(w);
          e->nState = w.nState;
          if (h)
            m_callbackPlans[e->nId].dwConnectTick = GetTickCount();
          else
            ScheduleCallbackRetry(e->nId);
          // A connection the library gave up on (CONNECTIONFAILED) is replaced: closed after
          // the mutex is released.
          if (e->hConn && e->hConn != h) toClose.push_back(e->hConn);
          e->hConn = h;
          std::memcpy(e->szMessage, w.szMessage, sizeof(e->szMessage));
          CZqLogger::Log(kLogDebug, u"CNetworkEngine::ResolveThread: RegisterConnectionEventCallback");
          if (h && !QvRegisterConnectionEventsCallback(h, kCallbackMask, OnQVCallbackChannelEvents,
                                                       reinterpret_cast<ULONGLONG>(this))) {
            CZqLogger::Log(kLogError, u"CNetworkEngine::ResolveThread: Can't register connection event callbacks");
            toClose.push_back(h);
            e->hConn = 0;
            e->nState = eCallbackFailed;
            SetField(e->szMessage, 256, u"Cannot connect");
            ScheduleCallbackRetry(e->nId);
            ReportCallback(*e);
          }
        } else {
          // Its slot goes back (the entry changed meanwhile).
          auto it = e ? m_callbackPlans.find(e->nId) : m_callbackPlans.end();
          if (it != m_callbackPlans.end()) it->second.bConnecting = false;
          CZqLogger::Log(kLogError, u"CNetworkEngine::ResolveThread(): Client %u not found while status changing.",
                         static_cast<DWORD>(w.nId));
          if (h) toClose.push_back(h);  // nobody would ever end it
        }
      }
      // The library copied what it needs of the record at the connect.
      if (param) QvFreeProtocolParameter(param);
      for (ULONGLONG c : toClose) QvCloseConnection(c);
    }
    for (CallbackInfo& w : work) OPENSSL_cleanse(w.szPassword, sizeof(w.szPassword));
  }
}

// ============================================================================================
// Connection events
// ============================================================================================

void CNetworkEngine::OnQVCallbackChannelEvents(ULONGLONG hHandle, DWORD dwEvent, ULONGLONG context) {
  reinterpret_cast<CNetworkEngine*>(context)->OnCallbackChannelEvent(hHandle, dwEvent);
}

void CNetworkEngine::OnCallbackChannelEvent(ULONGLONG hHandle, DWORD dwEvent) {
  if (IsStopping()) return;
  switch (dwEvent) {
    case CONNECTED:
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::OnQVCallbackChannelEvents: Callback connected, hConnHandle: %p",
                     P(hHandle));
      InitCallbackConnection(hHandle);
      break;
    case BROKENCONNECTION: {
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::OnQVCallbackChannelEvents: BROKENCONNECTION, hConnHandle=%p",
                     P(hHandle));
      // Ending a connection waits for threads that close it: never on the library's event
      // thread.
      if (!BeginWork()) return;
      auto* block = new CallbackThreadBlock{this, hHandle};
      HANDLE t = CreateThread(nullptr, 0, CallbackBrokenThreadProc, block, 0, nullptr);
      if (!t) {
        CZqLogger::Log(kLogError, u"CNetworkEngine::OnQVCallbackChannelEvents: BROKENCONNECTION: can`t start "
                          u"connection thread. hHandle=%p",
                       P(hHandle));
        delete block;
        EndWork();
        return;
      }
      CloseHandle(t);
      break;
    }
    case INVALIDADRESS:
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::OnQVCallbackChannelEvents: INVALIDADRESS, hConnHandle=%p", P(hHandle));
      OnCallbackConnectionNotDone(hHandle, dwEvent, u"Host unreachable, trying to reconnect");
      break;
    case INVALIDPORT:
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::OnQVCallbackChannelEvents: INVALIDPORT, hConnHandle=%p", P(hHandle));
      OnCallbackConnectionNotDone(hHandle, dwEvent, u"Port unreachable, trying to reconnect");
      break;
    case CONNECTIONFAILED:
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::OnQVCallbackChannelEvents: CONNECTIONFAILED, hConnHandle=%p",
                     P(hHandle));
      OnCallbackConnectionNotDone(hHandle, dwEvent, u"Network subsystem error");
      break;
    default:
      break;
  }
}

void CNetworkEngine::OnCallbackConnectionNotDone(ULONGLONG hHandle, DWORD dwEvent, const char16_t* pszText) {
  if (!hHandle) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::OnCallbackConnectionNotDone(): Invalid handle.");
    return;
  }
  CNetMutexLock lock(m_hCallbackMutex);
  CallbackInfo* e = FindCallbackByConnection(hHandle);
  if (!e) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::OnCallbackConnectionNotDone(): Connection %p not found.", P(hHandle));
    return;
  }
  const LONG state = dwEvent == CONNECTIONFAILED ? eCallbackFailed : eCallbackUnreachable;
  // The same outcome as the last attempt's is not reported again.
  if (e->nState != state || !SameField(e->szMessage, pszText, 256)) {
    e->nState = state;
    SetField(e->szMessage, 256, pszText);
    ReportCallback(*e);
  }
  // The attempt is over: its connection goes (the resolve thread closes it, not this event
  // thread of its own) and its connect slot is free for the next entry.
  m_deadCallbackConns.push_back(hHandle);
  e->hConn = 0;
  ScheduleCallbackRetry(e->nId);
  SetEvent(m_hevListChanged);
}

void CNetworkEngine::CloseDeadCallbackConnections() {
  std::vector<ULONGLONG> dead;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    dead.swap(m_deadCallbackConns);
  }
  for (ULONGLONG h : dead) QvCloseConnection(h);
}

void CNetworkEngine::ScheduleCallbackRetry(LONG nId) {
  CallbackPlan& plan = m_callbackPlans[nId];
  const DWORD base = m_dwCallbackRetryMs.load();
  const uint64_t doubled = uint64_t(plan.dwDelayMs) * 2;
  plan.dwDelayMs = plan.dwDelayMs == 0
                       ? base
                       : DWORD(std::min<uint64_t>(doubled, uint64_t(base) * kCallbackMaxBackoff));
  plan.dwDueTick = GetTickCount() + plan.dwDelayMs;
  plan.bScheduled = true;
  plan.bConnecting = false;
}

void CNetworkEngine::ForgetCallbackPlan(LONG nId) { m_callbackPlans.erase(nId); }

size_t CNetworkEngine::GetCallbackConnectsInProgress() {
  CNetMutexLock lock(m_hCallbackMutex);
  size_t n = 0;
  for (auto& [id, plan] : m_callbackPlans) n += plan.bConnecting ? 1 : 0;
  return n;
}

DWORD CNetworkEngine::CallbackBrokenThreadProc(LPVOID p) {
  std::unique_ptr<CallbackThreadBlock> block(static_cast<CallbackThreadBlock*>(p));
  block->pEngine->OnCallbackBroken(block->hConn);
  block->pEngine->EndWork();
  return 0;
}

void CNetworkEngine::OnCallbackBroken(ULONGLONG hHandle) {
  if (IsStopping()) return;
  {
    // A started session's read thread ends its connection itself, after it has read what
    // the client sent before leaving (an eCtrlCloseNotice among it).
    CNetMutexLock lock(m_hSessionMutex);
    if (m_sessions.count(hHandle)) return;
  }
  CloseCallbackConnection(hHandle, 0);
}

void CNetworkEngine::InitCallbackConnection(ULONGLONG hHandle) {
  if (!hHandle) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::InitCallbackConnection(): Invalid handle.");
    return;
  }
  bool failed = false;
  void* onCaller = nullptr;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    CallbackInfo* e = FindCallbackByConnection(hHandle);
    if (!e) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::InitCallbackConnection(): Connection %p not found.", P(hHandle));
      return;
    }
    if (!BeginWork()) return;  // stopping
    // Connected: the connect slot is free for the next entry.
    m_callbackPlans[e->nId].bConnecting = false;
    SetEvent(m_hevListChanged);
    // The thread of an earlier connection of this entry has written its result back: done.
    if (e->hSetupThread) CloseHandle(e->hSetupThread);
    if (e->hevCancel) CloseHandle(e->hevCancel);
    e->hSetupThread = nullptr;
    e->hevCancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* block = new CallbackThreadBlock{this, hHandle};
    if (e->hevCancel && m_bWorkOnCaller)
      onCaller = block;  // run below, outside the mutex
    else if (e->hevCancel)
      e->hSetupThread = CreateThread(nullptr, 0, CallbackInitThreadProc, block, 0, nullptr);
    if (!e->hSetupThread && !onCaller) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::InitCallbackConnection(): can`t start set-up thread. hHandle=%p",
                     P(hHandle));
      delete block;
      EndWork();
      if (e->hevCancel) CloseHandle(e->hevCancel);
      e->hevCancel = nullptr;
      e->hConn = 0;
      e->nState = eCallbackFailed;
      SetField(e->szMessage, 256, u"Error of handshake");
      ScheduleCallbackRetry(e->nId);
      ReportCallback(*e);
      failed = true;
    }
  }
  if (onCaller) CallbackInitThreadProc(onCaller);
  if (failed) {
    // Closing the connection from its own event callback is allowed; the resolve thread tries
    // again.
    QvCloseConnection(hHandle);
    SetEvent(m_hevListChanged);
  }
}

// ============================================================================================
// The set-up thread
// ============================================================================================

BOOL CNetworkEngine::ConnectCallbackForTesting(LONG nId, ULONGLONG hConn) {
  {
    CNetMutexLock lock(m_hCallbackMutex);
    CallbackInfo* e = FindCallbackById(nId);
    if (!e || e->hConn || !hConn) return FALSE;
    e->hConn = hConn;
    CallbackPlan& plan = m_callbackPlans[nId];
    plan.bConnecting = true;
    plan.dwConnectTick = GetTickCount();
  }
  OnCallbackChannelEvent(hConn, CONNECTED);
  return TRUE;
}

DWORD CNetworkEngine::CallbackInitThreadProc(LPVOID p) {
  std::unique_ptr<CallbackThreadBlock> block(static_cast<CallbackThreadBlock*>(p));
  block->pEngine->CallbackInitThread(block->hConn);
  block->pEngine->EndWork();
  return 0;
}

void CNetworkEngine::CallbackInitThread(ULONGLONG h) {
  // 1. The work copy.
  if (!h) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::CallbackInitThread(): Invalid handle.");
    return;
  }
  CallbackInfo work;
  HANDLE hevCancel = nullptr;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    CallbackInfo* e = FindCallbackByConnection(h);
    if (!e) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::CallbackInitThread(): Callback connection info not found: %p", P(h));
      return;
    }
    work = *e;
    hevCancel = e->hevCancel;  // closed only after this thread has ended
  }
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Start callback init %p", P(h));
  const LONG oldCallbackId = work.nCallbackId;
  bool failed = false;
  bool cancelled = false;
  auto fail = [&](const char16_t* message) {
    work.nState = eCallbackFailed;
    SetField(work.szMessage, 256, message);
    failed = true;
  };

  // 2. The preamble: callback id, the service's address on this connection, the message.
  DWORD localAddr = 0;
  if (!QvGetTcpConnectionInfo(h, &localAddr, nullptr, nullptr, nullptr)) {
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): can`t get callback connection local IP");
    localAddr = 0;
  }
  BYTE word[4];
  pal::PutLe32(word, static_cast<DWORD>(work.nCallbackId));
  if (!WriteWhole(h, word, 4)) {
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Can`t write callback id");
    fail(u"Error of handshake");
  }
  if (!failed) {
    pal::PutLe32(word, localAddr);  // network byte order, as the library gives it
    if (!WriteWhole(h, word, 4)) {
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Can`t write callback connection local IP");
      fail(u"Error of handshake");
    }
  }
  if (!failed) {
    BYTE message[512];
    for (size_t i = 0; i < 256; ++i) {
      message[2 * i] = BYTE(work.szCallbackMessage[i]);
      message[2 * i + 1] = BYTE(work.szCallbackMessage[i] >> 8);
    }
    if (!WriteWhole(h, message, sizeof(message))) {
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Can`t write callback message");
      fail(u"Error of handshake");
    }
  }

  // 3. The set-up: the client says hello and challenges; the service answers.
  std::unique_ptr<CUsbClientConnection> session;
  if (!failed) {
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Start waiting callback result..., %p", P(h));
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): ... start standart handshake init., %p", P(h));
    try {
      session.reset(new CUsbClientConnection(this, h, 0, TRUE, &work));
      work.nState = eCallbackConnecting;
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      CZqLogger::Log(kLogError, u"CNetworkEngine::CallbackInitThread(): Connection %p initialization failed. module %s, "
                        u"line %u",
                     P(h), own->m_sSource, own->m_nLine);
      // The set-up names the failure; one that did not still ends the entry as failed.
      if (work.nState != eCallbackFailed) SetField(work.szMessage, 256, u"Error of handshake");
      work.nState = eCallbackFailed;
      failed = true;
    }
  }

  // 4, 5. The client's answer: the id it gives this callback, then its status. The client
  // may take its time (a person may be asked), but no longer than a whole set-up may take:
  // a client that never answers ends the attempt, which is tried again on the schedule.
  const DWORD answerStart = GetTickCount();
  const DWORD answerBudget = GetSetupTimeoutMs();
  bool started = false;
  if (!failed) {
    BYTE id[4];
    if (!ReadWhole(h, id, 4, answerBudget)) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::CallbackInitThread(): Can`t read callback id");
      fail(u"Error of handshake");
    } else {
      work.nCallbackId = static_cast<LONG>(pal::GetLe32(id));
    }
  }
  if (!failed) {
    BYTE status[4];
    DWORD got = 0;
    for (;;) {
      // A cancel (the peer went away) still takes an answer that has already arrived: the
      // client may have answered and left at once.
      const bool cancel = IsSignalled(hevCancel) || IsSignalled(m_hevStop);
      const DWORD left = NetRemaining(answerStart, answerBudget);
      if (!cancel && left == 0) {
        CZqLogger::Log(kLogError, u"CNetworkEngine::CallbackInitThread(): no callback result in time, %p", P(h));
        fail(u"Error of handshake");
        break;
      }
      DWORD len = 4 - got;
      if (QvReadData(h, status + got, &len, cancel ? 0 : std::min(kStatusPollMs, left)) && len > 0) {
        got += len;
        if (got == 4) break;
        continue;
      }
      if (cancel) {
        CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Connection closed before callback result "
                          u"arrived..., %p",
                       P(h));
        cancelled = true;
        break;
      }
      if (GetLastError() == ERROR_TIMEOUT) continue;
      // The connection broke before the answer: tried again like any failed set-up.
      CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): Connection closed before callback result "
                        u"arrived..., %p",
                     P(h));
      fail(u"Error of handshake");
      break;
    }
    if (!failed && !cancelled) {
      const DWORD answer = pal::GetLe32(status);
      if (answer == kStatusAccept) {
        // Started (its read thread may run) even when Start fails below: a client that
        // accepted and said goodbye at once may have gone before the first messages left.
        started = true;
        if (session->Start()) {
          work.nState = eCallbackConnected;
        } else {
          fail(u"can`t start negotiation");
        }
      } else if (answer == kStatusRefuse) {
        CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): ... Status DisAllowed., %p", P(h));
        work.nState = eCallbackRefused;
      } else {
        CZqLogger::Log(kLogDebug, u"CNetworkEngine::CallbackInitThread(): ... Unknown status received from client side");
        work.nCallbackId = oldCallbackId;
        fail(u"client confirmation failed");
      }
    }
  }

  // 6. Into the session map, or the connection ends here.
  bool inserted = false;
  bool readThreadDone = false;
  if (work.nState == eCallbackConnected)
    if (auto hook = SessionHook(m_sessionStartedHook)) hook(h);
  if (work.nState == eCallbackConnected) {
    CNetMutexLock lock(m_hSessionMutex);
    // A closer that came meanwhile cancelled the set-up (the connection ended).
    if (!IsStopping() && !IsSignalled(hevCancel)) {
      readThreadDone = session->IsReadThreadDone() != 0;
      // Out of the senders' starting set and into the map in one step.
      m_starting.erase(session.get());
      m_sessions[h] = session.release();
      inserted = true;
    } else {
      cancelled = true;
    }
  }
  // Whether the client said goodbye (eCtrlCloseNotice) on a session that ends here: it may
  // have sent it together with its answer, before the session was in the map.
  bool notice = false;
  if (!inserted) {
    if (session) {
      notice = EndStartedSession(session.get(), started);
      session.reset();
    } else {
      QvFlushData(h);
      QvCloseConnection(h);
    }
    work.hConn = 0;
    // Cut by a closer (the connection broke, or the entry is being removed): the entry waits
    // for its next connect.
    if (cancelled) work.nState = eCallbackWaiting;
  }

  // 7. The result goes back to the entry, found by id.
  bool undo = false;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    CallbackInfo* e = FindCallbackById(work.nId);
    if (e && e->hConn != h) e = nullptr;
    if (!e)
      CZqLogger::Log(kLogError, u"CNetworkEngine::CallbackInitThread(): Client %u not found while status changing.",
                     static_cast<DWORD>(work.nId));
    // Removed meanwhile, cancelled after the insertion, or the read thread ended before it
    // (its own request to close then came to this thread): the session ends here.
    if (inserted && (!e || IsSignalled(hevCancel) || readThreadDone))
      undo = true;
    else if (e)
      WriteBackSetup(e, work, notice);
  }
  if (undo) {
    // Outside the callback-list mutex: the session's read thread takes it as it ends.
    if (CUsbClientConnection* s = TakeSession(h)) {
      notice = EndStartedSession(s, true);
      delete s;
    }
    work.nState = eCallbackWaiting;
    work.hConn = 0;
    CNetMutexLock lock(m_hCallbackMutex);
    CallbackInfo* e = FindCallbackById(work.nId);
    if (e && e->hConn == h) WriteBackSetup(e, work, notice);
  }
  if (work.nState == eCallbackWaiting && !notice) SetEvent(m_hevListChanged);
  OPENSSL_cleanse(work.szPassword, sizeof(work.szPassword));
}

bool CNetworkEngine::EndStartedSession(CUsbClientConnection* pSession, bool bStarted) {
  // The read thread of a started session reads what the client sent before it left, its
  // goodbye among it; it ends with the connection (the peer has gone, or a closer cut it).
  if (bStarted && !IsStopping() && !pSession->WaitForReadThread(GetSetupTimeoutMs()))
    CZqLogger::Log(kLogWarning, u"CNetworkEngine::CallbackInitThread(): session of %p still reading, closed",
                   P(pSession->GetConnectionHandle()));
  const bool notice = pSession->HasCloseNotice() != 0;
  pSession->Close();
  return notice;
}

// Under the callback-list mutex: the set-up's result into its entry, or the entry removed
// when the client said goodbye.
void CNetworkEngine::WriteBackSetup(CallbackInfo* pEntry, CallbackInfo& work, bool bNotice) {
  if (bNotice) {
    CallbackInfo copy = *pEntry;
    ForgetCallbackPlan(copy.nId);
    m_bCallbackRefusalLogged = false;
    m_callbacks.remove_if([&](const CallbackInfo& c) { return &c == pEntry; });
    // This thread's own handle and cancel event: nobody else knows them any more.
    if (copy.hSetupThread) CloseHandle(copy.hSetupThread);
    if (copy.hevCancel) CloseHandle(copy.hevCancel);
    copy.hSetupThread = nullptr;
    copy.hevCancel = nullptr;
    copy.hConn = 0;
    copy.nState = eCallbackRemoved;
    ReportCallback(copy);
    OPENSSL_cleanse(copy.szPassword, sizeof(copy.szPassword));
    return;
  }
  // The entry's own handles stay: a closer or the next set-up owns them.
  work.hSetupThread = pEntry->hSetupThread;
  work.hevCancel = pEntry->hevCancel;
  *pEntry = work;
  // A session that ran starts the back-off afresh; a set-up that failed waits its turn.
  if (pEntry->nState == eCallbackConnected)
    ForgetCallbackPlan(pEntry->nId);
  else if (IsDue(pEntry->nState))
    ScheduleCallbackRetry(pEntry->nId);
  ReportCallback(*pEntry);
}

// ============================================================================================
// Ending a callback connection
// ============================================================================================

void CNetworkEngine::CloseCallbackConnection(ULONGLONG hConn, DWORD dwResetCallbackId) {
  if (hConn == 0) {
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::CloseCallbackConnection(): hHandle == NULL, connection closed earlier");
    return;
  }
  // While stopping, Stop ends every entry and session.
  if (!BeginWork()) return;
  LONG id = -1;
  LONG state = 0;
  bool delegated = false;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    CallbackInfo* e = FindCallbackByConnection(hConn);
    if (!e) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::CloseCallbackConnection(): Connection %p not found.", P(hConn));
      EndWork();
      return;
    }
    if (std::find(m_closingCallbacks.begin(), m_closingCallbacks.end(), hConn) != m_closingCallbacks.end()) {
      EndWork();  // another thread is ending this connection
      return;
    }
    if (e->nState != eCallbackConnected && IsRunning(e->hSetupThread)) {
      // The set-up thread still owns the connection: it ends it and writes the entry back
      // once its I/O fails (the peer is gone, or a started session's read thread has ended)
      // or it sees the cancel. The connection is not cut here: a started session may still
      // have to read what the client sent last (its eCtrlCloseNotice).
      SetEvent(e->hevCancel);
      delegated = true;
    } else {
      m_closingCallbacks.push_back(hConn);
      id = e->nId;
      state = e->nState;
    }
  }
  if (delegated) {
    EndWork();
    return;
  }

  // Whether the client said goodbye first (eCtrlCloseNotice).
  bool session = false, notice = false;
  {
    CNetMutexLock lock(m_hSessionMutex);
    auto it = m_sessions.find(hConn);
    if (it != m_sessions.end()) {
      session = true;
      notice = it->second->HasCloseNotice() != 0;
    }
  }
  if (state == eCallbackConnected || session) {
    CloseConnection(hConn, dwResetCallbackId);
  } else {
    QvFlushData(hConn);
    QvCloseConnection(hConn);
  }

  {
    CNetMutexLock lock(m_hCallbackMutex);
    m_closingCallbacks.erase(std::remove(m_closingCallbacks.begin(), m_closingCallbacks.end(), hConn),
                             m_closingCallbacks.end());
    auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(),
                           [&](const CallbackInfo& c) { return c.nId == id && c.hConn == hConn; });
    if (it == m_callbacks.end()) {
      CZqLogger::Log(kLogError, u"CNetworkEngine::CloseCallbackConnection(): Client %u not found while status changing.",
                     static_cast<DWORD>(id));
    } else if (notice) {
      CallbackInfo copy = *it;
      OPENSSL_cleanse(it->szPassword, sizeof(it->szPassword));
      ForgetCallbackPlan(copy.nId);
      m_bCallbackRefusalLogged = false;
      m_callbacks.erase(it);
      // The set-up thread of a started session has written its result: its handles go too.
      if (copy.hSetupThread) CloseHandle(copy.hSetupThread);
      if (copy.hevCancel) CloseHandle(copy.hevCancel);
      copy.hSetupThread = nullptr;
      copy.hevCancel = nullptr;
      copy.hConn = 0;
      copy.nState = eCallbackRemoved;
      ReportCallback(copy);
      OPENSSL_cleanse(copy.szPassword, sizeof(copy.szPassword));
    } else {
      it->hConn = 0;
      it->nState = eCallbackWaiting;
      if (dwResetCallbackId) it->nCallbackId = -1;
      ReportCallback(*it);
      SetEvent(m_hevListChanged);
    }
  }
  EndWork();
}

// ============================================================================================
// Stop
// ============================================================================================

void CNetworkEngine::StopCallbacks() {
  // 1. The resolve thread (the stop event is set).
  if (m_hResolveThread) {
    if (WaitForSingleObject(m_hResolveThread, kResolveStopWaitMs) != WAIT_OBJECT_0) {
      // A name look-up in progress cannot be cut short; the engine must not go while the
      // thread still uses it.
      CZqLogger::Log(kLogError, u"CNetworkEngine::Stop: the resolve thread did not end in time");
      if (WaitForSingleObject(m_hResolveThread, kResolveStopGraceMs) != WAIT_OBJECT_0)
        CZqLogger::Log(kLogError, u"CNetworkEngine::Stop: the resolve thread is left running");
    }
    CloseHandle(m_hResolveThread);
    m_hResolveThread = nullptr;
  }
  // 2. Save, then end every entry.
  std::list<CallbackInfo> local;
  {
    CNetMutexLock lock(m_hCallbackMutex);
    if (m_bCallbacksLoaded) {
      std::vector<CallbackInfo> list(m_callbacks.begin(), m_callbacks.end());
      if (!m_core.pSettings || !m_core.pSettings->SaveCallbacks(list))
        CZqLogger::Log(kLogError, u"CNetworkEngine::Stop: Can`t save list of the callbacks.");
      for (CallbackInfo& c : list) OPENSSL_cleanse(c.szPassword, sizeof(c.szPassword));
    }
    local.swap(m_callbacks);
    m_callbackPlans.clear();
  }
  CloseDeadCallbackConnections();
  for (CallbackInfo& e : local) {
    const bool running = IsRunning(e.hSetupThread);
    if (e.hevCancel) SetEvent(e.hevCancel);
    // Connections still being made or set up end here (no event may reach the engine once it
    // is gone); a started session's connection ends with the session map.
    if (e.hConn && (e.nState != eCallbackConnected || running)) QvCloseConnection(e.hConn);
    if (e.hSetupThread) {
      JoinSetupThread(e.hSetupThread, e.nId);
      CloseHandle(e.hSetupThread);
    }
    if (e.hevCancel) CloseHandle(e.hevCancel);
    OPENSSL_cleanse(e.szPassword, sizeof(e.szPassword));
  }
}
