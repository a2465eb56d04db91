#include "net/network_engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"
#include "net/corvex/tls.h"
#include "net/net_util.h"
#include "net/protocol.h"
#include "net/usb_client_connection.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

const void* P(ULONGLONG h) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(h)); }

constexpr WORD kDefaultPort = 33000;
constexpr DWORD kListenerMask = CONNECTED | BROKENCONNECTION | INVALIDADRESS;  // 13
constexpr DWORD kConnectionMask = BROKENCONNECTION | INVALIDADRESS;            // 12
// How long Stop waits for set-up and closing threads after it cut their connections.
constexpr DWORD kStopWorkWaitMs = 60000;

struct ThreadBlock {
  CNetworkEngine* pEngine;
  ULONGLONG hHandle;
  bool bReject;  // over the set-up limit: accept and close at once
};

// Characters of a fixed text field (no terminator within it counts as too long).
size_t BoundedLength(const WCHAR* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] != 0) ++i;
  return i;
}

std::u16string FixedText(const WCHAR* p, size_t n) { return std::u16string(p, BoundedLength(p, n - 1)); }

}  // namespace

CNetworkEngine::CNetworkEngine(const NetCoreServices& core)
    : m_core(core), m_dwFailedLoginDelayMs(CUsbClientConnection::kFailedLoginDelayMs) {
  InitializeCriticalSection(&m_csSettings);
  InitializeCriticalSection(&m_csWork);
  std::memset(&m_CertSettings, 0, sizeof(m_CertSettings));
  std::memset(&m_PasswordSettings, 0, sizeof(m_PasswordSettings));
  m_hSessionMutex = CreateMutexW(nullptr, FALSE, nullptr);
  m_hCallbackMutex = m_hSessionMutex ? CreateMutexW(nullptr, FALSE, nullptr) : nullptr;
  if (!m_hCallbackMutex) {
    DWORD e = GetLastError();
    if (m_hSessionMutex) CloseHandle(m_hSessionMutex);
    DeleteCriticalSection(&m_csWork);
    DeleteCriticalSection(&m_csSettings);
    NetThrow(e, u"NetworkEngine", __LINE__, u"");
  }
  if (m_core.pSettings) {
    m_core.pSettings->GetNetLimits(&m_Limits);
    m_core.pSettings->GetCertificates(&m_CertSettings);
    if (!m_core.pSettings->GetPassword(&m_PasswordSettings))
      std::memset(&m_PasswordSettings, 0, sizeof(m_PasswordSettings));
  }
  m_hevListChanged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hevWorkDone = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CNetworkEngine::~CNetworkEngine() {
  if (!IsStopping() && (m_hListen.load() != 0 || !m_sessions.empty()))
    CZqLogger::Log(kLogError, u"CNetworkEngine::~CNetworkEngine(): Stop() method was not called before delete object.");
  if (m_hSessionMutex) CloseHandle(m_hSessionMutex);
  if (m_hCallbackMutex) CloseHandle(m_hCallbackMutex);
  if (m_hevListChanged) CloseHandle(m_hevListChanged);
  if (m_hevStop) CloseHandle(m_hevStop);
  if (m_hevWorkDone) CloseHandle(m_hevWorkDone);
  if (m_hResolveThread) CloseHandle(m_hResolveThread);
  // Entries left when Stop did not run: their handles and passwords.
  for (CallbackInfo& e : m_callbacks) {
    if (e.hSetupThread) CloseHandle(e.hSetupThread);
    if (e.hevCancel) CloseHandle(e.hevCancel);
    if (e.hConn) QvCloseConnection(e.hConn);
    OPENSSL_cleanse(e.szPassword, sizeof(e.szPassword));
  }
  m_callbacks.clear();
  for (ULONGLONG h : m_deadCallbackConns) QvCloseConnection(h);
  std::memset(&m_PasswordSettings, 0, sizeof(m_PasswordSettings));
  DeleteCriticalSection(&m_csWork);
  DeleteCriticalSection(&m_csSettings);
}

// ============================================================================================
// Run and Stop
// ============================================================================================

ULONGLONG CNetworkEngine::Listen(WORD wPort) {
  ProtocolParameter pp;
  std::memset(&pp, 0, sizeof(pp));
  pp.dwType = QV_ADDRESS_TCP_ALT;
  pp.dwPort = wPort;
  return QvListenFromW(&pp);
}

void CNetworkEngine::Run() {
  // The stored callback entries are read even when the port turns out to be taken, so that
  // the API lists them and Stop saves them back instead of an empty list.
  LoadCallbackList();
  WORD port = kDefaultPort;
  if (m_core.pSettings) m_core.pSettings->GetPortNumber(&port);
  ULONGLONG h = Listen(port);
  if (!h) {
    const DWORD e = GetLastError();
    if (e == WSAEADDRINUSE) {
      if (m_core.pUsbEngine) {
        m_core.pUsbEngine->SetTcpPortState(1);
        if (m_core.pApiServer) m_core.pApiServer->SendTcpPortState();
      }
      CZqLogger::Log(kLogWarning, u"CNetworkEngine::Run: Warning Only one usage of each socket address is normally "
                        u"permitted. gle=0x%x",
                     e);
      m_wListenPort = port;
      SetStopping(false);
      return;
    }
    CZqLogger::Log(kLogError, u"CNetworkEngine::Run: Error while create listen connection from corvex api. gle=0x%x",
                   e);
    NetThrow(e, u"NetworkEngine", __LINE__, u"");
  }
  if (!QvRegisterConnectionEventsCallback(h, kListenerMask, OnQVChannelEvents,
                                          reinterpret_cast<ULONGLONG>(this))) {
    const DWORD e = GetLastError();
    QvCloseConnection(h);
    CZqLogger::Log(kLogError, u"CNetworkEngine::Run: Error while register corvex Event Notification.");
    NetThrow(e, u"NetworkEngine", __LINE__, u"");
  }
  m_hListen = h;
  m_wListenPort = port;
  SizeDescriptorLimit();
  SetStopping(false);
  if (!FinishStart()) {
    const DWORD e = GetLastError();
    // Nothing of the start stays behind: the service start deletes the engine without Stop.
    SetStopping(true);
    ULONGLONG l = m_hListen.exchange(0);
    if (l) QvCloseConnection(l);
    m_Beacon.Stop();
    m_bStarted = false;
    NetThrow(e, u"NetworkEngine", __LINE__, u"");
  }
}

void CNetworkEngine::SizeDescriptorLimit() {
  DWORD open = 0;
  GetProcessHandleCount(GetCurrentProcess(), &open);
  const uint64_t wanted =
      uint64_t(open) + kReservedDescriptors + uint64_t(kMaxSetupThreads) * kDescriptorsPerSetup +
      (uint64_t(m_Limits.dwMaxSessions) + m_Limits.dwMaxCallbacks) * kDescriptorsPerSession;
  const DWORD want = wanted > 0xFFFFFFF0u ? 0xFFFFFFF0u : DWORD(wanted);
  const DWORD limit = PalRaiseDescriptorLimit(want);
  if (limit < want)
    CZqLogger::Log(
        kLogWarning,
        u"CNetworkEngine::Run: the descriptor limit (%u) is below the %u that %u sessions and "
        u"%u callback connections need: connections are refused while %u descriptors are left",
        limit, want, m_Limits.dwMaxSessions, m_Limits.dwMaxCallbacks,
        kReservedDescriptors + kDescriptorsPerSession);
}

BOOL CNetworkEngine::FinishStart() {
  PasswordSettings ps;
  GetPasswordSettings(&ps);
  m_Beacon.SetTcpPortValue(m_wListenPort.load());
  m_Beacon.SetProgramVersion(kProgramVersion);
  m_Beacon.SetProtocolVersion(kProtocolVersion);
  m_Beacon.SetPasswordSetting(ps.UsePassword);
  std::memset(&ps, 0, sizeof(ps));
  m_Beacon.Start();
  m_bStarted = true;
  return StartResolveThread();
}

// The count and the event change together under the lock, so the event is set exactly when
// nothing is in flight; Stop takes the lock once after its wait, so the last EndWork has left
// it before the engine goes.
bool CNetworkEngine::BeginWork() {
  CNetCsLock lock(&m_csWork);
  if (IsStopping()) return false;
  if (m_nWork++ == 0) ResetEvent(m_hevWorkDone);
  return true;
}

void CNetworkEngine::EndWork() {
  CNetCsLock lock(&m_csWork);
  if (--m_nWork == 0) SetEvent(m_hevWorkDone);
}

CNetworkEngine::SetupAdmission CNetworkEngine::RegisterSetup(ULONGLONG hConn, DWORD dwPeerAddr,
                                                             SetupSlot* pVictim) {
  *pVictim = {};
  CNetCsLock lock(&m_csWork);
  if (IsStopping()) return SetupAdmission::kStopping;
  DWORD pending = 0;
  std::map<DWORD, DWORD> perAddress;  // pending set-ups of each source host (NetHostKey)
  for (const SetupSlot& s : m_setups) {
    if (s.bAuthenticated) continue;
    ++pending;
    ++perAddress[NetHostKey(s.dwPeerAddr)];
  }
  const DWORD host = NetHostKey(dwPeerAddr);
  const DWORD own = perAddress[host];
  auto victim = m_setups.end();
  if (own >= m_Limits.dwMaxSetupsPerAddress) {
    // The address has its share: a newcomer of it only replaces its own oldest silent set-up.
    for (auto it = m_setups.begin(); it != m_setups.end(); ++it) {
      if (!it->bHello && !it->bAuthenticated && NetHostKey(it->dwPeerAddr) == host) {
        victim = it;
        break;
      }
    }
    if (victim == m_setups.end()) return SetupAdmission::kAddressFull;
  } else if (pending >= m_nMaxSetups) {
    // A set-up that has not said hello costs its client nothing to repeat: the oldest silent
    // one makes room, whatever its address holds (many addresses with one silent set-up each
    // are no better than one address with many). The table is oldest first.
    for (auto it = m_setups.begin(); it != m_setups.end(); ++it) {
      if (!it->bHello && !it->bAuthenticated) {
        victim = it;
        break;
      }
    }
    if (victim == m_setups.end()) {
      // Every set-up has said hello: the oldest set-up of the address that holds the most
      // gives way (the oldest of all when every address holds one). A full table never refuses
      // a newcomer: hosts that each said hello and went quiet would otherwise lock every other
      // client out for as long as they keep reconnecting.
      DWORD most = 0;
      for (const auto& [key, share] : perAddress) most = std::max(most, share);
      for (auto it = m_setups.begin(); it != m_setups.end(); ++it) {
        if (!it->bAuthenticated && perAddress[NetHostKey(it->dwPeerAddr)] == most) {
          victim = it;
          break;
        }
      }
      if (victim == m_setups.end()) return SetupAdmission::kTableFull;
    }
  }
  if (victim != m_setups.end()) {
    *pVictim = *victim;
    m_setups.erase(victim);
  }
  m_setups.push_back({hConn, dwPeerAddr, false, false});
  return SetupAdmission::kAdmitted;
}

void CNetworkEngine::UnregisterSetup(ULONGLONG hConn) {
  CNetCsLock lock(&m_csWork);
  for (auto it = m_setups.begin(); it != m_setups.end(); ++it) {
    if (it->hConn == hConn) {
      m_setups.erase(it);
      break;
    }
  }
}

void CNetworkEngine::OnSetupHello(ULONGLONG hConn) {
  CNetCsLock lock(&m_csWork);
  for (SetupSlot& s : m_setups) {
    if (s.hConn == hConn) {
      s.bHello = true;
      break;
    }
  }
}

void CNetworkEngine::OnSetupAuthenticated(ULONGLONG hConn) {
  CNetCsLock lock(&m_csWork);
  for (SetupSlot& s : m_setups) {
    if (s.hConn == hConn) {
      s.bHello = true;
      s.bAuthenticated = true;
      break;
    }
  }
}

const char16_t* CNetworkEngine::SessionRefusal(bool bDescriptorsOnly) {
  if (!bDescriptorsOnly && m_nSessionSlots.load() >= m_Limits.dwMaxSessions)
    return u"the sessions are at their limit";
  const DWORD limit = PalGetDescriptorLimit();
  DWORD open = 0;
  if (limit != 0xFFFFFFFFu && GetProcessHandleCount(GetCurrentProcess(), &open) &&
      uint64_t(open) + kDescriptorsPerSession + kReservedDescriptors > limit)
    return u"the descriptors left are kept for the local API";
  return nullptr;
}

CNetworkEngine::SessionAdmission CNetworkEngine::TakeSessionSlot(DWORD dwPeerAddr) {
  std::lock_guard<std::mutex> lock(m_slotLock);
  if (m_nSessionSlots.load() >= m_Limits.dwMaxSessions) return SessionAdmission::kAtLimit;
  AddressSessions& own = m_sessionsByAddress[NetHostKey(dwPeerAddr)];
  if (own.nSessions >= m_Limits.dwMaxSessionsPerAddress) return SessionAdmission::kAddressFull;
  ++own.nSessions;
  m_nSessionSlots.fetch_add(1);
  return SessionAdmission::kTaken;
}

bool CNetworkEngine::AddressHoldsItsSessions(DWORD dwPeerAddr) {
  std::lock_guard<std::mutex> lock(m_slotLock);
  auto it = m_sessionsByAddress.find(NetHostKey(dwPeerAddr));
  return it != m_sessionsByAddress.end() &&
         it->second.nSessions >= m_Limits.dwMaxSessionsPerAddress;
}

void CNetworkEngine::ReleaseSessionSlot(DWORD dwPeerAddr) {
  {
    std::lock_guard<std::mutex> lock(m_slotLock);
    auto it = m_sessionsByAddress.find(NetHostKey(dwPeerAddr));
    if (it != m_sessionsByAddress.end()) {
      if (--it->second.nSessions == 0)
        m_sessionsByAddress.erase(it);
      else
        it->second.bRefusalLogged = false;
    }
    m_nSessionSlots.fetch_sub(1);
  }
  m_bSessionRefusalLogged = false;
}

void CNetworkEngine::LogSessionRefusal(const char16_t* pszWhy, ULONGLONG hConn, DWORD dwPeerAddr) {
  if (m_bSessionRefusalLogged.exchange(true)) return;
  CZqLogger::LogLimited(NetHostText(dwPeerAddr).c_str(), kLogError,
                        u"CNetworkEngine::ConnectionInitThread: %s, connection %p from %s closed "
                        u"(further refusals are not logged until a session ends)",
                        pszWhy, P(hConn), NetAddressText(dwPeerAddr));
}

void CNetworkEngine::LogAddressSessionRefusal(ULONGLONG hConn, DWORD dwPeerAddr) {
  {
    std::lock_guard<std::mutex> lock(m_slotLock);
    auto it = m_sessionsByAddress.find(NetHostKey(dwPeerAddr));
    // No entry: its sessions ended meanwhile, and the next connection is let in.
    if (it == m_sessionsByAddress.end() || it->second.bRefusalLogged) return;
    it->second.bRefusalLogged = true;
  }
  const std::u16string source = NetHostText(dwPeerAddr);
  CZqLogger::LogLimited(source.c_str(), kLogError,
                        u"CNetworkEngine::ConnectionInitThread: %s holds its %u sessions, "
                        u"connection %p from %s closed (further refusals of this address are not "
                        u"logged until one of its sessions ends)",
                        source, m_Limits.dwMaxSessionsPerAddress, P(hConn),
                        NetAddressText(dwPeerAddr));
}

DWORD CNetworkEngine::GetSetupsInProgress() {
  CNetCsLock lock(&m_csWork);
  DWORD n = 0;
  for (const SetupSlot& s : m_setups) n += s.bAuthenticated ? 0 : 1;
  return n;
}

void CNetworkEngine::Stop() {
  // No new set-ups or closings from here on.
  {
    CNetCsLock lock(&m_csWork);
    SetStopping(true);
  }
  // 1. The listener and the engine's own threads.
  ULONGLONG h = m_hListen.exchange(0);
  if (h) QvCloseConnection(h);
  if (m_hevStop) SetEvent(m_hevStop);
  // 1 (resolve thread) and 2: the callback entries, their threads and connections.
  StopCallbacks();
  // Set-ups in progress: cut their connections so they end now, then wait for them and for
  // closings in progress. The connections are closed outside the work lock: a close waits
  // for the connection's event callbacks in flight, and one of those may be waiting for the
  // lock in BeginWork.
  std::vector<ULONGLONG> cut;
  {
    CNetCsLock lock(&m_csWork);
    for (const SetupSlot& slot : m_setups) cut.push_back(slot.hConn);
  }
  for (ULONGLONG c : cut) QvCloseConnection(c);
  if (WaitForSingleObject(m_hevWorkDone, kStopWorkWaitMs) != WAIT_OBJECT_0)
    CZqLogger::Log(kLogError, u"CNetworkEngine::Stop: connection threads did not end in time");
  { CNetCsLock lock(&m_csWork); }
  // 3. Every session out of the map.
  std::map<ULONGLONG, CUsbClientConnection*> local;
  {
    CNetMutexLock lock(m_hSessionMutex);
    for (auto& [conn, session] : m_sessions) QvCloseConnection(conn);
    local.swap(m_sessions);
  }
  // 4. Closed and deleted outside the mutex.
  for (auto& [conn, session] : local) {
    session->Close();
    delete session;
  }
  // 5.
  m_Beacon.Stop();
  m_bStarted = false;
}

// ============================================================================================
// Connection events and their threads
// ============================================================================================

void CNetworkEngine::OnQVChannelEvents(ULONGLONG hHandle, DWORD dwEvent, ULONGLONG context) {
  reinterpret_cast<CNetworkEngine*>(context)->OnChannelEvent(hHandle, dwEvent);
}

void CNetworkEngine::OnChannelEvent(ULONGLONG hHandle, DWORD dwEvent) {
  if (IsStopping() || (dwEvent != CONNECTED && dwEvent != BROKENCONNECTION)) return;
  if (!BeginWork()) return;
  auto* block = new ThreadBlock{this, hHandle, false};
  if (dwEvent == CONNECTED) {
    // A bound on set-up threads: connections beyond it are accepted and closed at once. (The
    // set-up table, which evicts silent set-ups, decides long before this in normal use.)
    if (m_nSetupThreads.fetch_add(1) >= kMaxSetupThreads) block->bReject = true;
  }
  if (m_bWorkOnCaller) {
    (dwEvent == CONNECTED ? ConnectionInitThreadProc : BrokenConnectionThreadProc)(block);
    return;
  }
  HANDLE t = CreateThread(nullptr, 0,
                          dwEvent == CONNECTED ? ConnectionInitThreadProc : BrokenConnectionThreadProc,
                          block, CREATE_SUSPENDED, nullptr);
  if (!t) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::OnQVChannelEvents: %s: can`t start connection thread. hHandle=%p",
                   dwEvent == CONNECTED ? u"CONNECTED" : u"BROKENCONNECTION", P(hHandle));
    if (dwEvent == CONNECTED) {
      ULONGLONG c = QvGetConnectionHandle(hHandle);
      if (c) QvCloseConnection(c);
      m_nSetupThreads.fetch_sub(1);
    } else {
      QvCloseConnection(hHandle);
    }
    delete block;
    EndWork();
    return;
  }
  ResumeThread(t);
  CloseHandle(t);
}

BOOL CNetworkEngine::RunSessionOnCallerForTesting(ULONGLONG hConn) {
  CUsbClientConnection* session = nullptr;
  {
    CNetMutexLock lock(m_hSessionMutex);
    auto it = m_sessions.find(hConn);
    if (it != m_sessions.end()) session = it->second;
  }
  // Nothing else runs: the session stays in the map until its own loop's end takes it out.
  if (!session || !m_bWorkOnCaller) return FALSE;
  session->RunReadLoopOnCaller();
  return TRUE;
}

DWORD CNetworkEngine::ConnectionInitThreadProc(LPVOID p) {
  std::unique_ptr<ThreadBlock> block(static_cast<ThreadBlock*>(p));
  CNetworkEngine* engine = block->pEngine;
  if (block->bReject) {
    ULONGLONG c = QvGetConnectionHandle(block->hHandle);
    DWORD peer = 0;
    if (c) QvGetTcpConnectionInfo(c, nullptr, nullptr, &peer, nullptr);
    CZqLogger::LogLimited(NetHostText(peer).c_str(), kLogError,
                          u"CNetworkEngine::ConnectionInitThread: too many connections in set-up, "
                          u"connection %p from %s closed",
                          P(c), NetAddressText(peer));
    if (c) QvCloseConnection(c);
  } else {
    engine->ConnectionInitThread(block->hHandle);
  }
  engine->m_nSetupThreads.fetch_sub(1);
  engine->EndWork();
  return 0;
}

DWORD CNetworkEngine::BrokenConnectionThreadProc(LPVOID p) {
  std::unique_ptr<ThreadBlock> block(static_cast<ThreadBlock*>(p));
  CNetworkEngine* engine = block->pEngine;
  engine->BrokenConnectionThread(block->hHandle);
  engine->EndWork();
  return 0;
}

void CNetworkEngine::ConnectionInitThread(ULONGLONG hListen) {
  if (IsStopping()) return;
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::ConnectionInitThread: Start");
  ULONGLONG hConn = QvGetConnectionHandle(hListen);
  if (!hConn) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::ConnectionInitThread: Can`t get connection handle from listen handle. "
                      u"hHandle=%p",
                   P(hListen));
    return;
  }
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::ConnectionInitThread: Connection %p is opened.", P(hConn));
  if (!QvRegisterConnectionEventsCallback(hConn, kConnectionMask, OnQVChannelEvents,
                                          reinterpret_cast<ULONGLONG>(this))) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::OnQVChannelEvents: Can`t register callbacks for connection handle. "
                      u"hConnHandle=%p",
                   P(hConn));
    // Not served, so not kept open either.
    QvCloseConnection(hConn);
    return;
  }
  DWORD peer = 0;
  QvGetTcpConnectionInfo(hConn, nullptr, nullptr, &peer, nullptr);
  // No set-up at all while no session could be taken: the sessions are at their limit, or
  // the descriptors left are the reserve of the local API and the logs.
  if (const char16_t* why = SessionRefusal()) {
    LogSessionRefusal(why, hConn, peer);
    QvCloseConnection(hConn);
    return;
  }
  if (AddressHoldsItsSessions(peer)) {
    LogAddressSessionRefusal(hConn, peer);
    QvCloseConnection(hConn);
    return;
  }
  SetupSlot victim = {};
  const SetupAdmission admission = RegisterSetup(hConn, peer, &victim);
  if (admission != SetupAdmission::kAdmitted) {
    // Each address's refusals are limited on their own: a flood from one address neither
    // hides another's nor writes more than its share of lines.
    if (admission != SetupAdmission::kStopping) {
      CZqLogger::LogLimited(
          NetHostText(peer).c_str(), kLogError,
          u"CNetworkEngine::ConnectionInitThread: too many connections in set-up%s, connection "
          u"%p from %s closed",
          admission == SetupAdmission::kAddressFull ? u" from one address" : u"", P(hConn),
          NetAddressText(peer));
    }
    QvCloseConnection(hConn);
    return;
  }
  if (victim.hConn) {
    // Its own set-up thread ends once its read fails. The line is the evicted peer's doing
    // (it went silent), so it goes through that address's share of lines.
    CZqLogger::LogLimited(
        NetHostText(victim.dwPeerAddr).c_str(), kLogWarning,
        u"CNetworkEngine::ConnectionInitThread: connection %p from %s closed in its set-up to "
        u"make room for %p",
        P(victim.hConn), NetAddressText(victim.dwPeerAddr), P(hConn));
    QvCloseConnection(victim.hConn);
  }
  // Stop may have run its cut between the accept and the registration above.
  if (IsStopping()) QvCloseConnection(hConn);
  try {
    CUsbClientConnection* session = new CUsbClientConnection(this, hConn, hListen, FALSE, nullptr);
    OnSetupAuthenticated(hConn);
    // Set-ups run side by side: the limit is taken for good only now, once per session, and
    // the descriptors are looked at again (other set-ups may have taken them meanwhile).
    const char16_t* why = SessionRefusal(true);
    SessionAdmission slot = SessionAdmission::kAtLimit;
    if (!why) {
      slot = TakeSessionSlot(peer);
      if (slot == SessionAdmission::kAtLimit) why = u"the sessions are at their limit";
    }
    if (slot != SessionAdmission::kTaken) {
      if (why)
        LogSessionRefusal(why, hConn, peer);
      else
        LogAddressSessionRefusal(hConn, peer);
      delete session;
      QvFlushData(hConn);
      QvCloseConnection(hConn);
      UnregisterSetup(hConn);
      return;
    }
    session->HoldSessionSlot(peer);
    if (!session->Start()) {
      session->Close();
      delete session;
      NetThrow(GetLastError(), u"NetworkEngine", __LINE__, u"can`t start negotiation");
    }
    if (auto hook = SessionHook(m_sessionStartedHook)) hook(hConn);
    bool inserted = false;
    bool readThreadDone = false;
    {
      CNetMutexLock lock(m_hSessionMutex);
      if (!IsStopping()) {
        // From the senders' starting set into the map in one step: nothing sent to all
        // sessions reaches it twice or not at all.
        m_starting.erase(session);
        m_sessions[hConn] = session;
        inserted = true;
        // Read here, under the mutex: once it is released the read thread may end the
        // session and delete it.
        readThreadDone = session->IsReadThreadDone() != 0;
      }
    }
    if (inserted)
      if (auto hook = SessionHook(m_sessionInsertedHook)) hook(hConn);
    if (!inserted) {
      session->Close();
      delete session;
    } else if (readThreadDone) {
      // The client went away between Start and the insertion: the read thread's own request
      // to close may have found no session, so it is ended here (a second close of a session
      // already gone only closes the connection).
      CloseConnection(hConn, 0);
    }
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    CZqLogger::LogLimited(
        NetHostText(peer).c_str(), kLogError,
        u"CNetworkEngine::OnQVChannelEvents: Connection %p initialization failed. module %s, "
        u"line %u",
        P(hConn), own->m_sSource, own->m_nLine);
    QvFlushData(hConn);
    QvCloseConnection(hConn);
  }
  UnregisterSetup(hConn);
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::ConnectionInitThread: End, hConnHandle=%p", P(hConn));
}

void CNetworkEngine::BrokenConnectionThread(ULONGLONG hHandle) {
  if (!IsStopping()) CloseConnection(hHandle, 0);
}

void CNetworkEngine::CloseConnection(ULONGLONG hConn, DWORD dwFlag) {
  CZqLogger::Log(kLogInfo, u"CNetworkEngine::CloseConnection: Connection is broken. hHandle=%p", P(hConn));
  QvCloseConnection(hConn);
  // While stopping, Stop owns every session still in the map.
  if (!BeginWork()) return;
  CUsbClientConnection* session = nullptr;
  {
    CNetMutexLock lock(m_hSessionMutex);
    auto it = m_sessions.find(hConn);
    if (it != m_sessions.end()) {
      session = it->second;
      m_sessions.erase(it);
    }
  }
  if (session) {
    session->Close();
    delete session;
  }
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::CloseConnection: End. hHandle=%p", P(hConn));
  EndWork();
}

std::string CNetworkEngine::GetHandshakeText() {
  std::string text;
  if (m_core.pSettings && m_core.pSettings->GetHandshakeText(&text)) {
    if (text.size() == kHandshakeTextLength) return text;
    CZqLogger::Log(kLogWarning, u"CNetworkEngine::GetHandshakeText(): \"HandshakeText\" must have %u characters, "
                      u"the built-in text is used",
                   kHandshakeTextLength);
  }
  return kDefaultHandshakeText;
}

void CNetworkEngine::JoinSenders(CUsbClientConnection* pSession) {
  CNetMutexLock lock(m_hSessionMutex);
  m_starting.try_emplace(pSession);
}

void CNetworkEngine::DeviceListQueued(CUsbClientConnection* pSession) {
  CNetMutexLock lock(m_hSessionMutex);
  StartingSession& kept = m_starting[pSession];
  // Behind the list, in the order of the first messages, with the values in force now: a
  // change made while the session started is neither lost nor overtaken by the older value.
  if (kept.bServerInfo) pSession->SendServerInfo(TRUE);
  if (kept.bPingOptions) pSession->SendPingOptions(TRUE);
  if (kept.alias) pSession->SendIdentifyString(*kept.alias, TRUE);
  kept = StartingSession{};
  kept.bListQueued = true;
}

void CNetworkEngine::LeaveSenders(CUsbClientConnection* pSession) {
  CNetMutexLock lock(m_hSessionMutex);
  m_starting.erase(pSession);
}

template <class Fn, class Keep>
void CNetworkEngine::ForEachReceiver(Fn fn, Keep keep) {
  for (auto& [h, s] : m_sessions)
    if (!fn(s)) return;
  for (auto& [s, kept] : m_starting) {
    if (!kept.bListQueued)
      keep(kept);
    else if (!fn(s))
      return;
  }
}

template <class Fn>
void CNetworkEngine::ForEachReceiver(Fn fn) {
  ForEachReceiver(fn, [](StartingSession&) {});
}

size_t CNetworkEngine::GetSessionCount() {
  CNetMutexLock lock(m_hSessionMutex);
  return m_sessions.size();
}

std::vector<ULONGLONG> CNetworkEngine::GetSessionHandles() {
  std::vector<ULONGLONG> v;
  CNetMutexLock lock(m_hSessionMutex);
  for (auto& [h, s] : m_sessions) v.push_back(h);
  return v;
}

// ============================================================================================
// Settings operations
// ============================================================================================

void CNetworkEngine::GetPingOptions(DWORD* pdwTickMs, DWORD* pdwTimeoutMs) {
  *pdwTickMs = 15000;
  *pdwTimeoutMs = 45000;
  if (m_core.pSettings) m_core.pSettings->GetPingOptions(pdwTickMs, pdwTimeoutMs);
}

void CNetworkEngine::SetPingOptions(DWORD dwTickSeconds, DWORD dwTimeoutSeconds) {
  if (m_core.pSettings) m_core.pSettings->SetPingOptions(dwTickSeconds, dwTimeoutSeconds);
  CNetMutexLock lock(m_hSessionMutex);
  ForEachReceiver(
      [](CUsbClientConnection* s) {
        s->SendPingOptions(TRUE);
        return true;
      },
      [](StartingSession& kept) { kept.bPingOptions = true; });
}

DWORD CNetworkEngine::GetPasswordSettings(PasswordSettings* pSettings) {
  CNetCsLock lock(&m_csSettings);
  *pSettings = m_PasswordSettings;
  return 0;
}

DWORD CNetworkEngine::SetPasswordSettings(const PasswordSettings& settings) {
  const size_t len = BoundedLength(settings.Password, 256);
  if (settings.UsePassword != 0 && (len < 1 || len > 255)) return 4;
  PasswordSettings copy = settings;
  if (len > 255) copy.Password[255] = 0;
  bool stored = true;
  {
    // Stored first and under the lock: the settings in use are always the stored ones, so a
    // change that could not be saved (a full disk) is not lost silently at the next start.
    CNetCsLock lock(&m_csSettings);
    if (m_core.pSettings && !m_core.pSettings->SetPassword(copy))
      stored = false;
    else
      m_PasswordSettings = copy;
  }
  std::memset(&copy, 0, sizeof(copy));
  if (!stored) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::SetPasswordSettings(): the password settings could not be saved");
    return 1;
  }
  m_Beacon.SetPasswordSetting(settings.UsePassword);
  m_Beacon.Restart();
  return 0;
}

BOOL CNetworkEngine::GetSslSettings(CertificateSettings* pSettings) {
  if (!pSettings) return 0;
  CNetCsLock lock(&m_csSettings);
  *pSettings = m_CertSettings;
  return 1;
}

BOOL CNetworkEngine::IsSslEnabled() {
  CNetCsLock lock(&m_csSettings);
  return m_CertSettings.UseSrvCertificates;
}

BOOL CNetworkEngine::CheckSslSettings(const CertificateSettings& s, std::u16string* why) {
  if (s.UseSrvCertificates == 0) return 1;
  const auto fail = [why](std::u16string text) -> BOOL {
    if (why) *why = std::move(text);
    return 0;
  };
  // A file a check refused: not named, not readable (and why), or without what it must hold.
  const auto refused = [&](const std::u16string& p, const char16_t* what, const char16_t* holds) {
    if (p.empty()) return fail(pal::FormatString(u"No %s file is set.", what));
    const std::u16string error = corvex::TlsFileReadError(p.c_str());
    if (!error.empty())
      return fail(pal::FormatString(u"The %s file %s cannot be read: %s.", what, p, error));
    return fail(pal::FormatString(u"The %s file %s holds no %s.", what, p, holds));
  };
  const std::u16string cert = FixedText(s.PathToSrvCert, 260);
  const std::u16string key = FixedText(s.PathToSrvPrivateKey, 260);
  const std::u16string chain = FixedText(s.PathToSrvCertAuthChain, 260);
  const std::u16string ca = FixedText(s.PathToTrustedAuthorityCert, 260);
  const std::u16string crl = FixedText(s.PathToRevocationList, 260);
  if (!QvSslCheckCertificate(cert.c_str()))
    return refused(cert, u"certificate", u"PEM certificate");
  if (!QvSslCheckPrivateKey(key.c_str()))
    return refused(key, u"private key", u"unencrypted PEM private key");
  // A key of another certificate loads on its own, but no set-up could use the pair.
  switch (corvex::TlsCheckKeyPair(cert.c_str(), key.c_str())) {
    case corvex::TlsKeyPair::kMatch:
      break;
    case corvex::TlsKeyPair::kNoCertificate:
      return refused(cert, u"certificate", u"PEM certificate");
    case corvex::TlsKeyPair::kNoKey:
      return refused(key, u"private key", u"unencrypted PEM private key");
    case corvex::TlsKeyPair::kMismatch:
      return fail(
          pal::FormatString(u"The private key %s does not match the certificate %s.", key, cert));
  }
  if (s.UseMask & eCertSendChain) {
    if (chain.empty())
      return fail(u"The chain file is turned on (use_chain), but no chain file is set.");
    if (!QvSslCheckCertificate(chain.c_str())) return refused(chain, u"chain", u"PEM certificate");
  }
  // The set-up verifies peers with the CA file for 0x1 and for 0x4, and checks the
  // revocation list for 0x4: the same files are checked here.
  if (s.UseMask & (eCertVerifyPeer | eCertCheckRevocation)) {
    if (ca.empty())
      return fail(s.UseMask & eCertVerifyPeer
                      ? u"Client authentication is turned on (use_auth), but no client "
                        u"authentication file is set."
                      : u"The revocation list is turned on (use_revoc), but no client "
                        u"authentication file is set to check the clients with.");
    if (!QvSslCheckCertificate(ca.c_str()))
      return refused(ca, u"client authentication", u"PEM certificate");
  }
  if (s.UseMask & eCertCheckRevocation) {
    if (crl.empty())
      return fail(
          u"The revocation list is turned on (use_revoc), but no revocation list file "
          u"is set.");
    if (!QvSslCheckRevocationList(crl.c_str()))
      return refused(crl, u"revocation list", u"PEM revocation list");
  }
  return 1;
}

BOOL CNetworkEngine::SetSslState(const CertificateSettings& settings, std::u16string* why) {
  CZqLogger::Log(kLogDebug, u"CNetworkEngine::SetSslState begin");
  std::u16string reason;
  if (!CheckSslSettings(settings, &reason)) {
    CZqLogger::Log(kLogError, u"CNetworkEngine::SetSslState CheckSslSettings failed");
    CZqLogger::Log(kLogError, u"CNetworkEngine::SetSslState: %s", reason.c_str());
    if (why) *why = std::move(reason);
    return 0;
  }
  CertificateSettings copy = settings;
  for (WCHAR* p : {copy.PathToSrvCert, copy.PathToSrvPrivateKey, copy.PathToSrvCertAuthChain,
                   copy.PathToTrustedAuthorityCert, copy.PathToRevocationList})
    p[259] = 0;
  {
    CNetCsLock lock(&m_csSettings);
    m_CertSettings = copy;
  }
  CZqLogger::Log(kLogDebug, copy.UseSrvCertificates ? u"CNetworkEngine::SetSslState SSL enabled"
                                            : u"CNetworkEngine::SetSslState SSL disabled");
  if (m_core.pSettings) m_core.pSettings->SetCertificates(copy);
  return 1;
}

DWORD CNetworkEngine::ChangeListenPort(DWORD dwPort) {
  if (dwPort == 0 || dwPort > 65535) return 1;
  ULONGLONG h = Listen(static_cast<WORD>(dwPort));
  if (!h) return 7;
  // The new listener is registered before the old one goes, so a failure keeps the old.
  if (!QvRegisterConnectionEventsCallback(h, kListenerMask, OnQVChannelEvents,
                                          reinterpret_cast<ULONGLONG>(this))) {
    QvCloseConnection(h);
    return 1;
  }
  ULONGLONG old = 0;
  bool stopping;
  {
    // Under the work lock, like Stop's mark: a listener put in before the mark is closed by
    // Stop, one that comes after it is not put in at all.
    CNetCsLock lock(&m_csWork);
    stopping = IsStopping();
    if (!stopping) old = m_hListen.exchange(h);
  }
  if (stopping) {
    QvCloseConnection(h);
    return 1;
  }
  if (old) QvCloseConnection(old);
  m_wListenPort = static_cast<WORD>(dwPort);
  if (m_core.pUsbEngine) m_core.pUsbEngine->SetTcpPortState(0);
  if (!m_bStarted) {
    // The port was in use at Run: the start finishes now.
    if (!FinishStart())
      CZqLogger::Log(kLogError, u"CNetworkEngine::ChangeListenPort: can`t start the resolve thread. gle=0x%x",
                     GetLastError());
  } else {
    m_Beacon.SetTcpPort(dwPort);
  }
  return 0;
}

void CNetworkEngine::UPnPForwardPort(WORD wPort) {
  if (!QvForwardPortUPnP(wPort, u"kelvard"))
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::UPnPForwardPort: Can`t forward port by UPnP. gle=0x%x", GetLastError());
}

void CNetworkEngine::ChangePort(WORD wPort) {
  if (!QvRemoveForwardedPortUPnP(wPort))
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::ChangePort: Can`t remove port by UPnP. gle=0x%x", GetLastError());
}

// ============================================================================================
// Devices on clients and senders to all
// ============================================================================================

DWORD CNetworkEngine::ConnectDeviceOnClient(DWORD nUniqId, LONG nSessionId) {
  if (m_core.pUsbEngine && !m_core.pUsbEngine->HasDevice(nUniqId)) return 5;
  std::vector<BYTE> m = CUsbClientConnection::BuildDeviceId(eCtrlConnectDevRequest, nUniqId);
  CNetMutexLock lock(m_hSessionMutex);
  DWORD result = 4;
  ForEachReceiver([&](CUsbClientConnection* s) {
    if (s->GetSessionId() != nSessionId) return true;
    const BOOL ok = s->Post(m.data(), static_cast<DWORD>(m.size()));
    CZqLogger::Log(kLogDebug, u"CNetworkEngine::ConnectDeviceOnClient connect device request sent to client side "
                      u"(sess=%d, dev=%d)",
                   nSessionId, nUniqId);
    result = ok ? 0 : 1;
    return false;
  });
  return result;
}

DWORD CNetworkEngine::DisconnectDeviceOnClient(DWORD nUniqId) {
  DeviceHolder holder = DeviceHolder::kNoSuchDevice;
  DWORD addr = 0xFFFFFFFFu;
  if (m_core.pUsbEngine) addr = m_core.pUsbEngine->GetDeviceClientAddress(nUniqId, &holder);
  // The API result codes of the command are the holder's values.
  const DWORD result = static_cast<DWORD>(holder);
  if (addr == 0xFFFFFFFFu) return result;
  std::vector<BYTE> m = CUsbClientConnection::BuildDeviceId(eCtrlDisconnectDevRequest, nUniqId);
  CNetMutexLock lock(m_hSessionMutex);
  DWORD sent = result;
  ForEachReceiver([&](CUsbClientConnection* s) {
    if (s->GetPeerAddress() != addr) return true;
    sent = s->Post(m.data(), static_cast<DWORD>(m.size())) ? 0 : 1;
    return false;
  });
  return sent;
}

BOOL CNetworkEngine::SendDeviceInfoToAll(const NetDeviceRecord* pDevice, DWORD dwMode) {
  if (!pDevice || !(pDevice->bShared || pDevice->dwSharingState == 9)) return 0;
  // Collected before the map mutex: the USB engine's lock comes first in the lock order.
  std::vector<DeviceClassTriple> classes;
  if (m_core.pUsbEngine) m_core.pUsbEngine->CollectDeviceClasses(pDevice->nUniqId, &classes);
  CNetMutexLock lock(m_hSessionMutex);
  ForEachReceiver([&](CUsbClientConnection* s) {
    if (dwMode == 1 && pDevice->pHolder == s) return true;
    std::vector<BYTE> m = CUsbClientConnection::BuildDeviceInfo(*pDevice, s->GetFlags(), classes);
    s->StampDeviceChallenge(&m);
    if (!s->Post(m.data(), static_cast<DWORD>(m.size()))) CZqLogger::Log(kLogError, u"Can`t send device info");
    return true;
  });
  return 1;
}

BOOL CNetworkEngine::SendDeviceUnavailableToAll(DWORD nUniqId) {
  std::vector<BYTE> m = CUsbClientConnection::BuildDeviceUnavailable(nUniqId);
  CNetMutexLock lock(m_hSessionMutex);
  BOOL sent = 1;
  ForEachReceiver([&](CUsbClientConnection* s) {
    sent = s->Post(m.data(), static_cast<DWORD>(m.size()));
    return sent != 0;
  });
  return sent;
}

BOOL CNetworkEngine::SendPortInfoToAll(const NetPortRecord& port) {
  std::u16string name;
  if (!m_core.pSettings || !m_core.pSettings->GetPortName(port.u64Location, &name)) name.clear();
  CNetMutexLock lock(m_hSessionMutex);
  ForEachReceiver([&](CUsbClientConnection* s) {
    std::vector<BYTE> m = CUsbClientConnection::BuildPortInfo(port, s->GetFlags(), name);
    if (!s->Post(m.data(), static_cast<DWORD>(m.size()))) CZqLogger::Log(kLogError, u"Can`t send port info");
    return true;
  });
  return 1;
}

BOOL CNetworkEngine::SendServerInfoToAll() {
  CNetMutexLock lock(m_hSessionMutex);
  BOOL sent = 1;
  ForEachReceiver(
      [&](CUsbClientConnection* s) {
        sent = s->SendServerInfo(TRUE);
        return sent != 0;
      },
      [](StartingSession& kept) { kept.bServerInfo = true; });
  return sent;
}

void CNetworkEngine::SendIdentifyStringToAll(const std::u16string& text) {
  CNetMutexLock lock(m_hSessionMutex);
  ForEachReceiver(
      [&](CUsbClientConnection* s) {
        s->SendIdentifyString(text, TRUE);
        return true;
      },
      [&](StartingSession& kept) { kept.alias = text; });
}
