// CProxySessionManager: the library's client of the session proxy's event pipe.
//
// It learns from the proxy which terminal sessions exist and which users are connected to
// them, keeps both lists, tells the connection manager when a user session opens or closes
// (which then makes or ends that session's CTSConnMgr), passes session events to the
// callbacks registered through the exported functions, and asks the proxy for session
// tokens and the session list. One instance exists while the library is initialised
// (g_pSessionManager): QvInit makes and starts it, QvCleanUp deletes it.
//
// Threads: the pipe client's notification thread (OnNotification), its worker and the
// thread that calls Start (OnPipeConnected, OnConnectFailed), the channel's dispatch thread
// or the stopping thread (Close), and the callers of the exported functions. One recursive
// lock guards the lists, the callback map and the flags. Callbacks run while it is held: a
// callback may call the manager again on its own thread but must not wait for another
// thread that needs it. The connection manager is called without it.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "foundation/ipc/pipe_client.h"
#include "net/corvex/proxy.h"
#include "net/corvex/proxy_wire.h"

namespace corvex {

class CProxySessionManager : public IProxySessionManager, public CSinglePipeClientEx {
 public:
  static constexpr DWORD kEnumerateTimeoutMs = 10000;
  static constexpr DWORD kTokenTimeoutMs = 30000;
  static constexpr DWORD kConnectFailuresForEvent = 60;

  explicit CProxySessionManager(LPCWSTR pipeName);
  ~CProxySessionManager() override;

  // IProxySessionManager
  DWORD Start() override;
  void Shutdown() override;
  void RegisterNotification(DWORD kind, DWORD mask, SessionEventCallback callback,
                            PVOID user) override;
  void UnregisterNotification(SessionEventCallback callback) override;
  bool IsSendingNotifications() override;
  DWORD StartNotification(bool force) override;
  BOOL EnumerateSessions(QvSessionInfo* sessions, DWORD* count) override;
  DWORD GetSessionInfo(const GUID* guid, QvSessionInfo* info) override;
  DWORD FindSessionIdByGuid(LPCWSTR guidText, QvSessionInfo* info) override;
  DWORD GetSessionToken(DWORD sessionId, HANDLE* token) override;
  BOOL IsFirstConnectInSession(DWORD sessionId) override;

  // The pipe client's slots.
  void Close(CConnection* connection) override;
  bool OnPipeConnected() override;
  void OnConnectFailed(DWORD failures) override;
  void OnNotification(const BYTE* message, DWORD size, bool isLast) override;

  // True when a callback was called.
  bool FireCallback(DWORD event, PVOID data, DWORD kind);

 private:
  struct SessionInfoEntry {
    DWORD bStale;
    SessionInformation info;
  };
  struct CallbackEntry {
    DWORD kind;
    DWORD mask;
    PVOID user;
  };

  void OnSessionEvent(DWORD event, const SessionRecord& record);
  bool OnSessionClosed(DWORD event, const SessionRecord& record);
  void OnSessionInformation(const SessionInformation& info);
  void OnSessionListEnd();
  // Marks the known terminal sessions stale and asks for the list.
  DWORD RequestSessionList();
  static void FillSessionInfo(const SessionRecord& record, QvSessionInfo* info);

  std::recursive_mutex m_hMutex;
  DWORD m_bSendNotifications = 0;
  DWORD m_bListPending = 0;
  DWORD m_bClosing = 0;
  std::list<SessionInfoEntry> m_sessionInfos;
  std::list<SessionRecord> m_sessions;
  // Keyed by the callback's address, so that the walk goes in ascending address order.
  std::map<uintptr_t, CallbackEntry> m_callbacks;
};

// The factory QvInit uses.
IProxySessionManager* CreateProxySessionManager(LPCWSTR pipeName);

}  // namespace corvex
