/*
 * Mirrors the proxy's state in two lists and reports changes through callbacks. Messages arrive at
 * OnNotification and go by type to a handler: user sessions are added on connect and removed on
 * disconnect or pipe loss, while terminal sessions are marked stale by RequestSessionList,
 * refreshed as the proxy reports them and swept by OnSessionListEnd. FireCallback delivers nothing
 * until a first list request has turned notifications on. Queries about known sessions read the
 * lists; enumeration and tokens are blocking requests over the same pipe.
 */
#include "net/corvex/session_manager.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "net/corvex/connection_manager.h"
#include "foundation/yorbkit/exception.h"
#include "net/corvex/corvex_log.h"
#include "net/corvex/netenv.h"
#include "pal/errors.h"
#include "pal/thread.h"

namespace corvex {

using namespace proxywire;

namespace {
// Frees a reply of the pipe client.
struct ReplyHolder {
  BYTE* p = nullptr;
  ~ReplyHolder() { free(p); }
};

LPCWSTR ConnectEventName(DWORD e) { return e == USER_CONNECT ? u"USER_CONNECT" : u"USER_CONNECT_RDP"; }
}  // namespace

IProxySessionManager* CreateProxySessionManager(LPCWSTR pipeName) {
  try {
    return new CProxySessionManager(pipeName);
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    Log(kLogError, u"CProxySessionManager: cannot be made, error %u", own->m_dwError);
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

CProxySessionManager::CProxySessionManager(LPCWSTR pipeName)
    : CSinglePipeClientEx(pipeName, FALSE, -1, nullptr) {}

// Stopping here rather than in the base destructor matters: the Close that Stop brings about still
// reaches this class's override and its lists, which are gone once the base destructor runs.
CProxySessionManager::~CProxySessionManager() { Shutdown(); }

void CProxySessionManager::Shutdown() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_hMutex);
    m_bClosing = 1;
  }
  // Deleting a connected channel releases its connection: Close runs once more and closes
  // every stored user session, without event 4.
  CSinglePipeClientEx::Stop();
}

DWORD CProxySessionManager::Start() { return CSinglePipeClientEx::Start(); }

void CProxySessionManager::RegisterNotification(DWORD kind, DWORD mask,
                                                SessionEventCallback callback, PVOID user) {
  // The address is the key, so registering the same callback again replaces its kind, mask and
  // user value instead of adding a second entry.
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  m_callbacks[reinterpret_cast<uintptr_t>(callback)] = CallbackEntry{kind, mask, user};
}

void CProxySessionManager::UnregisterNotification(SessionEventCallback callback) {
  // Since callbacks run under this lock, a call from another thread returns only after a running
  // callback has ended; from inside the callback it returns at once.
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  m_callbacks.erase(reinterpret_cast<uintptr_t>(callback));
}

bool CProxySessionManager::IsSendingNotifications() {
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  return m_bSendNotifications != 0;
}

DWORD CProxySessionManager::RequestSessionList() {
  {
    // Marked before the request goes out: the answers come on another thread, and marking later
    // could turn an entry they had just refreshed stale again. The notification flag stays set
    // even if Send fails, so OnPipeConnected asks again at the next connect.
    std::lock_guard<std::recursive_mutex> lock(m_hMutex);
    m_bSendNotifications = 1;
    m_bListPending = 1;
    for (auto& e : m_sessionInfos) e.bStale = 1;
  }
  BYTE message[kEventMessageSize];
  MakeEventRequest(message, kSessionListRequest);
  PutLe32(message + kEventPayloadOffset, kSessionListFlag);
  return Send(message, 0);
}

DWORD CProxySessionManager::StartNotification(bool force) {
  if (!force && IsSendingNotifications()) return 0;
  return RequestSessionList();
}

bool CProxySessionManager::FireCallback(DWORD event, PVOID data, DWORD kind) {
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  if (!m_bSendNotifications) {
    Log(kLogDebug, u"CProxySessionManager::FireCallback:  Fire callback !m_bSendNotifications");
    return false;
  }
  // The walk ends at the first entry that matches, so at most one callback hears an event. With
  // kind 0 and event 64, an entry with mask 1 is passed over and one with mask 65 is called.
  // Ending there also lets the callback unregister itself, since the erased entry is not touched
  // again.
  for (auto& [address, entry] : m_callbacks) {
    if (entry.kind != kind || (entry.mask & event) == 0) continue;
    if (kind == 0) {
      Log(kLogDebug, u"CProxySessionManager::FireCallback:  Fire callback %i", event);
    } else {
      Log(kLogDebug, u"CProxySessionManager::FireCallback:  Fire session info callback %i", event);
    }
    auto callback = reinterpret_cast<SessionEventCallback>(address);
    PVOID user = entry.user;
    if (callback) callback(event, data, user);
    return true;
  }
  Log(kLogDebug, u"CProxySessionManager::FireCallback:  No callbacks foind");
  return false;
}

void CProxySessionManager::OnNotification(const BYTE* message, DWORD size, bool) {
  EventMessage m;
  if (ParseEventMessage(message, size, &m) != Parse::kOk) return;
  switch (m.type) {
    case kSessionEvent:
      OnSessionEvent(m.event, m.record);
      break;
    case kSessionListEnd:
      OnSessionListEnd();
      break;
    case kSessionInformation:
      OnSessionInformation(m.information);
      break;
    default:
      break;
  }
}

void CProxySessionManager::OnSessionEvent(DWORD event, const SessionRecord& record) {
  if (event == USER_CONNECT || event == USER_CONNECT_RDP) {
    std::u16string text = SessionGuidText(record);
    if (CConnectionManager* mgr = g_pConnMgr.load()) mgr->OnSessionOpened(text.c_str());
    // The callback gets its own copy, so what it writes there does not reach the record stored
    // below. Storing comes after the callback, which therefore does not yet find a newly connected
    // session through GetSessionInfo.
    SessionRecord copy = record;
    FireCallback(event, &copy, 0);
    bool pending;
    {
      std::lock_guard<std::recursive_mutex> lock(m_hMutex);
      pending = m_bListPending != 0;
    }
    if (pending) {
      Log(kLogDebug, u"iEvent=%s (end of sessions list marker not yet received.) fire API callback.",
          ConnectEventName(event));
    } else {
      Log(kLogDebug, u"iEvent=%s. fire API callback.", ConnectEventName(event));
    }
    Log(kLogDebug, u"iEvent=%s. Remember first sent event.", ConnectEventName(event));
    std::lock_guard<std::recursive_mutex> lock(m_hMutex);
    m_sessions.push_back(record);
  } else if (event == USER_DISCONNECT || event == USER_DISCONNECT_2) {
    Log(kLogInfo, u"iEvent=%s", u"USER_DISCONNECT");
    OnSessionClosed(event, record);
  }
}

bool CProxySessionManager::OnSessionClosed(DWORD event, const SessionRecord& record) {
  std::u16string text = SessionGuidText(record);
  const DWORD id = record.dwSessionId;
  Log(kLogInfo, u"CProxySessionManager::OnSessionClosed: Search for sessionInfo of session %s (sessionId: %u)...",
      text, id);
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hMutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
      // All 580 bytes must match, reserved fields and names included. A disconnect that differs in
      // one of them removes nothing and fires no callback, yet the connection manager below is
      // still told to close by GUID.
      if (memcmp(&*it, &record, sizeof(SessionRecord)) != 0) continue;
      Log(kLogInfo, u"CProxySessionManager::OnSessionClosed: Search for sessionInfo of session %s (sessionId: %u)...FOUND (removed from map).",
          text, id);
      m_sessions.erase(it);
      found = true;
      SessionRecord copy = record;
      FireCallback(event, &copy, 0);
      break;
    }
  }
  if (!found) {
    Log(kLogInfo, u"CProxySessionManager::OnSessionClosed: Search for sessionInfo of session %s (sessionId: %u)...NOT FOUND.",
        text, id);
  }
  if (CConnectionManager* mgr = g_pConnMgr.load()) {
    Log(kLogInfo, u"CProxySessionManager::OnSessionClosed: Close session %s...", text);
    mgr->OnSessionClosed(text.c_str());
  } else {
    Log(kLogInfo, u"CProxySessionManager::OnSessionClosed: Global ConnectionManager not found.");
  }
  return true;
}

void CProxySessionManager::OnSessionInformation(const SessionInformation& info) {
  Log(kLogInfo, u"iEvent=SESSION_INFORMATION, sessionId: %u, SessEvent=%u", info.dwSessionId,
      info.dwSessEvent);
  std::unique_lock<std::recursive_mutex> lock(m_hMutex);
  auto it = m_sessionInfos.begin();
  for (; it != m_sessionInfos.end(); ++it) {
    if (it->info.dwSessionId == info.dwSessionId) break;
  }
  SessionInformation copy = info;
  if (info.dwSessEvent == kSessEventEnded) {
    if (it == m_sessionInfos.end()) return;
    m_sessionInfos.erase(it);
    lock.unlock();
    FireCallback(1, &copy, 1);
    return;
  }
  if (it != m_sessionInfos.end()) {
    // Clearing the mark saves the entry from the sweep in OnSessionListEnd. The whole structure is
    // replaced, bFirstConnection included, but only a changed dwSessEvent is reported: code 5
    // after 5 is silent, 5 after 1 is not.
    it->bStale = 0;
    const DWORD old = it->info.dwSessEvent;
    it->info = info;
    lock.unlock();
    if (old != info.dwSessEvent) FireCallback(1, &copy, 1);
    return;
  }
  // Whatever the proxy sent, a session seen for the first time starts at 0, so
  // IsFirstConnectInSession answers TRUE until a later message for it brings another value.
  copy.bFirstConnection = 0;
  m_sessionInfos.push_back(SessionInfoEntry{0, copy});
  lock.unlock();
  FireCallback(1, &copy, 1);
}

void CProxySessionManager::OnSessionListEnd() {
  Log(kLogDebug, u"Marker of end of sessions list received.");
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  m_bListPending = 0;
  for (auto it = m_sessionInfos.begin(); it != m_sessionInfos.end();) {
    // An entry still stale was not reported since the request and so counts as ended. With
    // sessions 1, 2 and 3 known and only 1 and 3 reported, 2 is passed on with code 6 and erased.
    if (!it->bStale) {
      ++it;
      continue;
    }
    it->info.dwSessEvent = kSessEventEnded;
    SessionInformation copy = it->info;
    FireCallback(1, &copy, 1);
    it = m_sessionInfos.erase(it);
  }
}

bool CProxySessionManager::OnPipeConnected() {
  // After a lost pipe, Close has emptied the user sessions but not the terminal sessions: the new
  // list adds the former afresh, and the stale marks sort out the latter.
  if (IsSendingNotifications()) RequestSessionList();
  return true;
}

void CProxySessionManager::OnConnectFailed(DWORD failures) {
  // Equality, not a minimum: a count of 60 raises the event, 59 and 61 do not.
  if (failures == kConnectFailuresForEvent) FireCallback(kEventPipeBroken, nullptr, 0);
}

void CProxySessionManager::Close(CConnection* connection) {
  CSinglePipeClientEx::Close(connection);
  bool closing;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hMutex);
    closing = m_bClosing != 0;
  }
  if (!closing) FireCallback(kEventPipeBroken, nullptr, 0);
  // OnSessionClosed erases from m_sessions, which would invalidate a walk over it, and calls the
  // connection manager, which must happen without the lock; hence the copies.
  std::vector<SessionRecord> copies;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hMutex);
    Log(kLogDebug, u"CProxySessionManager::Close: Send USER DISCONNECT for all sessions");
    for (const SessionRecord& r : m_sessions) {
      Log(kLogDebug, u"Force closing for ses %i.", r.dwSessionId);
      copies.push_back(r);
    }
  }
  for (const SessionRecord& r : copies) OnSessionClosed(USER_DISCONNECT, r);
}

void CProxySessionManager::FillSessionInfo(const SessionRecord& r, QvSessionInfo* info) {
  // The zeroing also terminates the names, which are copied without their NUL; a user name filling
  // all 257 characters is cut to 256.
  memset(info, 0, sizeof(*info));
  info->dwReserved = r.dwReserved0;
  std::u16string user = BoundedText(r.szUserName, 256);
  memcpy(info->szUserName, user.data(), user.size() * sizeof(WCHAR));
  std::u16string computer = BoundedText(r.szComputerName, 15);
  memcpy(info->szComputerName, computer.data(), computer.size() * sizeof(WCHAR));
  info->dwSessionId = r.dwSessionId;
}

DWORD CProxySessionManager::GetSessionInfo(const GUID* guid, QvSessionInfo* info) {
  if (!guid || !info) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  for (const SessionRecord& r : m_sessions) {
    if (memcmp(&r.guidSession, guid, sizeof(GUID)) != 0) continue;
    FillSessionInfo(r, info);
    return 0;
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD CProxySessionManager::FindSessionIdByGuid(LPCWSTR guidText, QvSessionInfo* info) {
  if (!guidText || !info) return ERROR_INVALID_PARAMETER;
  GUID guid{};
  GuidFromString(guidText, &guid);  // not a GUID: the all-zero GUID is looked up
  return GetSessionInfo(&guid, info);
}

BOOL CProxySessionManager::IsFirstConnectInSession(DWORD sessionId) {
  std::lock_guard<std::recursive_mutex> lock(m_hMutex);
  for (const SessionInfoEntry& e : m_sessionInfos) {
    if (e.info.dwSessionId == sessionId) return e.info.bFirstConnection == 0;
  }
  return TRUE;
}

BOOL CProxySessionManager::EnumerateSessions(QvSessionInfo* sessions, DWORD* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE message[kEventMessageSize];
  MakeEventRequest(message, kEnumerateRequest);
  ReplyHolder reply;
  DWORD rc = Request(message, &reply.p, kEnumerateTimeoutMs, 0);
  if (rc == ERROR_NOT_FOUND || (rc == 0 && !reply.p)) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (rc != 0) {
    SetLastError(rc);
    return FALSE;
  }
  DWORD n = 0;
  const BYTE* records = nullptr;
  if (ParseEnumerateReply(reply.p, GetLe32(reply.p), &n, &records) != Parse::kOk) {
    // A reply that counts more records than it holds: the proxy's end is not to be trusted.
    Log(kLogError, u"CProxySessionManager::EnumerateSessions: malformed reply, closing the event pipe");
    CloseChannel();
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // On entry *count is the room, on return the proxy's total: with room for 2 and 5 sessions, 2
  // are copied and *count becomes 5. A null array or zero room just asks for the number. On
  // failure *count keeps its value.
  if (sessions && *count != 0) {
    DWORD take = *count < n ? *count : n;
    memcpy(sessions, records, static_cast<size_t>(take) * sizeof(QvSessionInfo));
  }
  *count = n;
  SetLastError(0);
  return TRUE;
}

DWORD CProxySessionManager::GetSessionToken(DWORD sessionId, HANDLE* token) {
  if (!token || sessionId == 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  BYTE message[kEventMessageSize];
  MakeEventRequest(message, kTokenRequest);
  PutLe32(message + 16, GetCurrentProcessId());
  PutLe32(message + 20, GetCurrentThreadId());
  PutLe32(message + 24, sessionId);
  ReplyHolder reply;
  DWORD rc = Request(message, &reply.p, kTokenTimeoutMs, 0);
  // Tested before rc, so any failure without a reply comes back as ERROR_NOT_READY; an rc that
  // came with a reply is returned at the end.
  if (!reply.p) {
    Log(kLogWarning, u"CProxySessionManager::GetSessionToken: request timeout.");
    return ERROR_NOT_READY;
  }
  ULONGLONG value = 0;
  DWORD status = 0;
  if (ParseTokenReply(reply.p, GetLe32(reply.p), &value, &status) != Parse::kOk) {
    Log(kLogError, u"CProxySessionManager::GetSessionToken: malformed reply, closing the event pipe");
    CloseChannel();
    return ERROR_INVALID_DATA;
  }
  *token = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  // The token is already stored even when this returns an error, so callers look at the result
  // first.
  return rc != 0 ? rc : status;
}

}  // namespace corvex
