// CNetworkEngine: the service's network front end. It listens on the TCP port "PortNumber"
// (33000 when not set) through the connection library, turns every accepted connection into a
// client session on a short-lived set-up thread, owns the session map (connection handle ->
// session), holds the TLS and password settings the set-up uses, carries out the settings
// operations of the control API, sends device, port, server and identify messages to all
// sessions for the USB engine, runs the presence beacon, and keeps the callback connections:
// entries that make the service dial a client program that waits on its own port (a resolve
// thread connects them, a set-up thread per connection writes the preamble and runs the set-up).
//
// Lifecycle: constructor (settings loaded) -> Run -> Stop -> destructor, all on the service's
// start and stop thread. Run may throw CYorbException* (source "NetworkEngine").
//
// Locks: the callback-list mutex, then the session-map mutex, then one session's send mutex
// (never the reverse). The USB engine's locks come before the session-map mutex: a starting
// session's device list is queued (DeviceListQueued) under them. Sessions are closed only after
// they left the map and the map mutex was released. The session-slot lock is a leaf.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/net_records.h"
#include "net/service_core.h"
#include "net/udp_beacon.h"
#include "pal/types.h"

class CUsbClientConnection;

class CNetworkEngine {
 public:
  explicit CNetworkEngine(const NetCoreServices& core);
  ~CNetworkEngine();
  CNetworkEngine(const CNetworkEngine&) = delete;
  CNetworkEngine& operator=(const CNetworkEngine&) = delete;

  void Run();
  void Stop();
  bool IsStopping() const { return m_nStopping.load() != 0; }
  void SetStopping(bool b) { m_nStopping.store(b ? -1 : 0); }
  const NetCoreServices& Core() const { return m_core; }

  // ---- Settings operations (API commands; API result codes where a number is given) ----
  void GetPingOptions(DWORD* pdwTickMs, DWORD* pdwTimeoutMs);
  void SetPingOptions(DWORD dwTickSeconds, DWORD dwTimeoutSeconds);
  DWORD GetPasswordSettings(PasswordSettings* pSettings);
  // 0, 4 when invalid, 1 when it could not be stored (the settings in use stay as they were).
  DWORD SetPasswordSettings(const PasswordSettings& settings);
  BOOL GetSslSettings(CertificateSettings* pSettings);
  // A record that fails the check is not taken; *why (when given) says which file is wrong.
  BOOL SetSslState(const CertificateSettings& settings, std::u16string* why = nullptr);
  BOOL CheckSslSettings(const CertificateSettings& settings, std::u16string* why = nullptr);
  BOOL IsSslEnabled();
  // 0 listening; 1 bad port or no event registration; 7 cannot listen (old listener kept).
  DWORD ChangeListenPort(DWORD dwPort);
  void UPnPForwardPort(WORD wPort);
  void ChangePort(WORD wPort);
  // 0 sent, 1 send failed, 4 no such session, 5 no such device.
  DWORD ConnectDeviceOnClient(DWORD nUniqId, LONG nSessionId);
  // 0 sent, 1 send failed, else the USB engine's result (5 no device, 20 no holder).
  DWORD DisconnectDeviceOnClient(DWORD nUniqId);

  // ---- Senders to all sessions (called by the USB engine) -------------------------------
  // mode 1 skips the session that holds the device. 0 when the device is absent or not
  // shared.
  BOOL SendDeviceInfoToAll(const NetDeviceRecord* pDevice, DWORD dwMode);
  BOOL SendDeviceUnavailableToAll(DWORD nUniqId);
  BOOL SendPortInfoToAll(const NetPortRecord& port);
  BOOL SendServerInfoToAll();
  void SendIdentifyStringToAll(const std::u16string& text);

  // ---- Sessions -----------------------------------------------------------------------
  // Closes the connection and ends its session (if it has one).
  void CloseConnection(ULONGLONG hConn, DWORD dwFlag);
  // A callback connection ended (its session's read thread, or the broken-connection event):
  // the session ends and the entry waits for the next connect (state 1), or is removed when
  // the client sent eCtrlCloseNotice. dwResetCallbackId: the entry forgets the client's
  // callback id.
  void CloseCallbackConnection(ULONGLONG hConn, DWORD dwResetCallbackId);
  // A callback session's client sent a new identify text; 0 when no entry has the
  // connection.
  BOOL UpdateCallbackInfo(const CallbackInfo* pInfo);
  // Writes eCtrlCloseNotice straight on the connection; 1 when the 8 bytes were written. Only
  // for a connection that no other thread writes on (a started session sends it through its
  // send mutex instead).
  BOOL SendCloseNotice(ULONGLONG hConn);

  // ---- Callback connections (control API; API result codes) ------------------------------
  // Adds an entry that the resolve thread connects: 0 added, 1 no host, 7 an entry with the
  // same host (exact text) and port exists. Texts are read up to their field width (256).
  DWORD ConnectToClient(LPCWSTR pszHost, WORD wPort, LPCWSTR pszCallbackMessage,
                        DWORD dwPasswordSet, LPCWSTR pszPassword);
  // 0 removed (a connected client gets eCtrlCloseNotice first), 4 for -1 or an unknown id.
  DWORD RemoveCallback(LONG nId);
  // Every entry to the API clients, then an entry with id -1 as the end of the list.
  void SendCallbackListToApi();
  // Copies of the entries in list order, without their passwords (inspection, tests).
  std::vector<CallbackInfo> GetCallbackList();
  // Connect attempts of entries in progress (at most a few, whatever the number of entries).
  size_t GetCallbackConnectsInProgress();
  // The resolve thread's pass interval (5000 ms): entries in states 1, 5 and 7 are tried at
  // least this often. Tests shorten it.
  DWORD GetCallbackRetryMs() const { return m_dwCallbackRetryMs.load(); }
  void SetCallbackRetryMs(DWORD ms) { m_dwCallbackRetryMs = ms ? ms : 1; }
  // The text of the first authentication pass: "HandshakeText" or the built-in default.
  std::string GetHandshakeText();

  // ---- Inspection (control API, tests) -------------------------------------------------
  WORD GetListenPort() const { return m_wListenPort.load(); }
  BOOL IsListening() const { return m_hListen.load() != 0; }
  size_t GetSessionCount();
  std::vector<ULONGLONG> GetSessionHandles();
  CUdpBeacon& GetBeacon() { return m_Beacon; }
  // Accepted connections in set-up that have not passed their authentication yet.
  DWORD GetSetupsInProgress();
  const NetLimits& GetLimits() const { return m_Limits; }
  // The time a whole set-up may take (30000 ms; tests shorten it).
  DWORD GetSetupTimeoutMs() const { return m_dwSetupTimeoutMs.load(); }
  void SetSetupTimeoutMs(DWORD ms) { m_dwSetupTimeoutMs = ms; }
  // The set-up of an accepted connection has read the client's hello: from now on a newer
  // connection no longer evicts it. Called on the set-up thread.
  void OnSetupHello(ULONGLONG hConn);

  // Set-ups of accepted connections are kept in a table of at most kMaxSetups, and one source
  // address holds at most "MaxSetupsPerAddress" of them (all of 127/8 is one address,
  // NetHostKey): a newcomer from an address that has its share only replaces that address's
  // oldest set-up that has not sent its hello yet, or is closed. A connection that finds the
  // whole table full takes the slot of the oldest set-up that has not sent its hello, whatever
  // its address holds; when every set-up has sent its hello, the oldest set-up of the address
  // that holds the most (the oldest of all when every address holds one): a full table never
  // closes a newcomer. So neither silent connections nor connections that said hello and went
  // quiet can lock other clients out for the whole set-up time, from one address or from many.
  static constexpr DWORD kMaxSetups = 64;
  // Test seam: a smaller set-up table (1 to kMaxSetups). Set before Run.
  void SetMaxSetupsForTesting(DWORD n) { m_nMaxSetups = n < 1 ? 1 : n > kMaxSetups ? kMaxSetups : n; }
  // Set-up threads beyond this many are not started: the connection is accepted and closed.
  static constexpr DWORD kMaxSetupThreads = 2 * kMaxSetups;
  // Descriptors a session holds (its socket, the connection library's events and polling
  // set, its own events, mutex and threads), rounded up; a set-up holds fewer.
  static constexpr DWORD kDescriptorsPerSession = 16;
  static constexpr DWORD kDescriptorsPerSetup = 8;
  // Descriptors no connection may take: the local API's pipe instances, the log files and
  // the registry keep working when the network side is at its limit.
  static constexpr DWORD kReservedDescriptors = 128;

  // Sessions of accepted connections hold one of "MaxSessions" slots, and those of one source
  // address (NetHostKey: all of 127/8 is one) at most "MaxSessionsPerAddress" of them, from the end of their authentication
  // until they are destroyed (CUsbClientConnection gives its slot back with its peer's
  // address). A connection from an address that holds its share is closed before its set-up.
  void ReleaseSessionSlot(DWORD dwPeerAddr);
  DWORD GetSessionSlotsInUse() const { return m_nSessionSlots.load(); }

  // A starting session joins the senders to all sessions before its first message
  // (JoinSenders, from CUsbClientConnection::Start) and stays with them until it is closed
  // (LeaveSenders) or goes into the map. Until its device list is queued
  // (DeviceListQueued, from CUsbClientConnection::FinishDeviceList under the USB engine's
  // locks) a server-information, ping-options or identify message meant for it is kept,
  // since its first messages may already carry the older values; the kept ones follow its
  // list, and from then on every message to all sessions reaches it. No call takes
  // ownership.
  void JoinSenders(CUsbClientConnection* pSession);
  void DeviceListQueued(CUsbClientConnection* pSession);
  void LeaveSenders(CUsbClientConnection* pSession);

  // Test seam (fuzzing): the engine's connection work runs on the calling thread, for a
  // harness that drives a stand-in of the connection library from one thread. A connection
  // event's set-up runs inside the event call instead of on a thread of its own, and sessions
  // start no threads (RunSessionOnCallerForTesting runs one). Set before the first connection.
  void SetWorkOnCallerForTesting(bool bOnCaller) { m_bWorkOnCaller = bOnCaller; }
  bool IsWorkOnCallerForTesting() const { return m_bWorkOnCaller; }
  // As the connection library's event: on the listener hHandle, CONNECTED is a connection to
  // accept (QvGetConnectionHandle gives it).
  void OnChannelEventForTesting(ULONGLONG hHandle, DWORD dwEvent) {
    OnChannelEvent(hHandle, dwEvent);
  }
  // As the resolve thread's connect of entry nId: the entry's connection is hConn, and its
  // CONNECTED event is delivered. FALSE when the entry is gone or has a connection.
  BOOL ConnectCallbackForTesting(LONG nId, ULONGLONG hConn);
  // Runs the read loop of the session on hConn on the calling thread until it ends (the
  // session is then ended as its read thread would have it); FALSE when no session has it.
  BOOL RunSessionOnCallerForTesting(ULONGLONG hConn);
  // The pause before a wrong digest is answered (kFailedLoginDelayMs; a harness shortens it).
  DWORD GetFailedLoginDelayMs() const { return m_dwFailedLoginDelayMs.load(); }
  void SetFailedLoginDelayMsForTesting(DWORD ms) { m_dwFailedLoginDelayMs = ms; }

  // Test seam: runs on the set-up thread after a new session has started (it has taken its
  // device list) and before it goes into the session map.
  void SetSessionStartedHookForTesting(std::function<void(ULONGLONG)> hook) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_sessionStartedHook = std::move(hook);
  }
  // Test seam: runs on the set-up thread right after a new session went into the session
  // map and the map mutex was released (the session may already be gone then).
  void SetSessionInsertedHookForTesting(std::function<void(ULONGLONG)> hook) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_sessionInsertedHook = std::move(hook);
  }

 private:
  static void OnQVChannelEvents(ULONGLONG hHandle, DWORD dwEvent, ULONGLONG context);
  void OnChannelEvent(ULONGLONG hHandle, DWORD dwEvent);
  static DWORD ConnectionInitThreadProc(LPVOID p);
  static DWORD BrokenConnectionThreadProc(LPVOID p);
  void ConnectionInitThread(ULONGLONG hListen);
  void BrokenConnectionThread(ULONGLONG hHandle);
  // Listens on the port; 0 and the last error on failure.
  ULONGLONG Listen(WORD wPort);
  // The rest of Run once a listener is in place (beacon, resolve thread); FALSE when the
  // resolve thread cannot start.
  BOOL FinishStart();
  // Puts an accepted connection into the set-up table; anything but kAdmitted: it is to be
  // closed. A set-up evicted to make room is returned in *pVictim (hConn 0 when none; the
  // caller closes it, outside every lock).
  enum class SetupAdmission { kAdmitted, kAddressFull, kTableFull, kStopping };
  struct SetupSlot;
  SetupAdmission RegisterSetup(ULONGLONG hConn, DWORD dwPeerAddr, SetupSlot* pVictim);
  void UnregisterSetup(ULONGLONG hConn);
  // Why a new connection cannot become a session now (null when it can): the sessions are at
  // "MaxSessions" (unless bDescriptorsOnly), or the descriptors left are the reserve.
  const char16_t* SessionRefusal(bool bDescriptorsOnly = false);
  enum class SessionAdmission { kTaken, kAtLimit, kAddressFull };
  SessionAdmission TakeSessionSlot(DWORD dwPeerAddr);
  // Whether the address holds its share of sessions now.
  bool AddressHoldsItsSessions(DWORD dwPeerAddr);
  // The refusal of a connection because of SessionRefusal's reason: logged once until a
  // session ends, and through the per-source limit of the address.
  void LogSessionRefusal(const char16_t* pszWhy, ULONGLONG hConn, DWORD dwPeerAddr);
  // The refusal of a connection from an address that holds its share of sessions: logged
  // once per address until one of its sessions ends, and through the per-source limit.
  void LogAddressSessionRefusal(ULONGLONG hConn, DWORD dwPeerAddr);
  // Raises the process's descriptor limit to what the limits need, as far as the hard limit
  // allows; logs when it stays below.
  void SizeDescriptorLimit();
  // The set-up of the connection passed its authentication.
  void OnSetupAuthenticated(ULONGLONG hConn);

  // Callback connections (callback_connections.cc).
  void LoadCallbackList();
  // Starts the resolve thread; FALSE when it cannot start.
  BOOL StartResolveThread();
  // Stop: ends the resolve thread, saves the list and ends every entry's threads and
  // connections (connected entries' sessions end with the session map).
  void StopCallbacks();
  static DWORD ResolveThreadProc(LPVOID p);
  void ResolveThread();
  ULONGLONG ConnectToCallbackClient(CallbackInfo* pEntry, ProtocolParameter* pParam);
  static void OnQVCallbackChannelEvents(ULONGLONG hHandle, DWORD dwEvent, ULONGLONG context);
  void OnCallbackChannelEvent(ULONGLONG hHandle, DWORD dwEvent);
  void OnCallbackConnectionNotDone(ULONGLONG hHandle, DWORD dwEvent, const char16_t* pszText);
  void InitCallbackConnection(ULONGLONG hHandle);
  static DWORD CallbackInitThreadProc(LPVOID p);
  void CallbackInitThread(ULONGLONG hHandle);
  // The set-up thread ends a session it built and that is not (or no longer) in the map;
  // true when the client had said goodbye (eCtrlCloseNotice). A started session's read
  // thread is let finish first, so a goodbye sent together with the answer is not lost.
  bool EndStartedSession(CUsbClientConnection* pSession, bool bStarted);
  // Under the callback-list mutex: the set-up's result into its entry, or, after a goodbye,
  // the entry removed (reported with state 6).
  void WriteBackSetup(CallbackInfo* pEntry, CallbackInfo& work, bool bNotice);
  static DWORD CallbackBrokenThreadProc(LPVOID p);
  void OnCallbackBroken(ULONGLONG hHandle);
  // The resolve thread's wait: until the next entry's turn or attempt deadline, at most the
  // pass interval.
  DWORD NextResolveWait();
  // Under the callback-list mutex: the entry's attempt is over (it failed): its connect slot
  // is free and its next attempt waits its back-off. Forget: the entry starts afresh (it
  // connected) or is gone.
  void ScheduleCallbackRetry(LONG nId);
  void ForgetCallbackPlan(LONG nId);
  // Closes the connections of ended attempts (not under the callback-list mutex).
  void CloseDeadCallbackConnections();
  // Under the callback-list mutex.
  CallbackInfo* FindCallbackById(LONG nId);
  CallbackInfo* FindCallbackByConnection(ULONGLONG hConn);
  // Reports an entry to the API clients (without its password), when the server exists.
  void ReportCallback(const CallbackInfo& info);
  // Takes a session out of the map (null when none): the caller closes and deletes it.
  CUsbClientConnection* TakeSession(ULONGLONG hConn);

  NetCoreServices m_core;
  NetLimits m_Limits;  // read once by the constructor
  CUdpBeacon m_Beacon;
  std::atomic<ULONGLONG> m_hListen{0};
  std::atomic<WORD> m_wListenPort{0};
  CertificateSettings m_CertSettings;
  PasswordSettings m_PasswordSettings;
  CRITICAL_SECTION m_csSettings;  // guards the two settings records
  HANDLE m_hevStop = nullptr;
  HANDLE m_hevListChanged = nullptr;
  // The callback-list mutex guards the list, every entry in it, the next id and the
  // connections being closed; it comes before the USB engine's lock and the session-map
  // mutex. Nobody waits for a thread or closes a callback connection while holding it.
  HANDLE m_hCallbackMutex = nullptr;
  LONGLONG m_nNextCallbackId = 0;
  std::list<CallbackInfo> m_callbacks;
  std::vector<ULONGLONG> m_closingCallbacks;  // CloseCallbackConnection in progress
  // When each entry is tried next and whether an attempt of it holds a connect slot, by entry
  // id; an entry without one is due now. Under the callback-list mutex.
  struct CallbackPlan {
    bool bConnecting = false;  // an attempt runs (since dwConnectTick)
    bool bScheduled = false;   // the next attempt waits until dwDueTick
    DWORD dwConnectTick = 0;
    DWORD dwDueTick = 0;
    DWORD dwDelayMs = 0;  // the last back-off, doubled after each failed attempt
  };
  std::map<LONG, CallbackPlan> m_callbackPlans;
  // Connections of attempts that ended (unreachable or failed), for the resolve thread to
  // close: never closed on their own event thread.
  std::vector<ULONGLONG> m_deadCallbackConns;
  bool m_bCallbackRefusalLogged = false;       // an add over "MaxCallbacks" was logged
  bool m_bCallbacksLoaded = false;             // Run read the stored list (Stop saves it)
  HANDLE m_hResolveThread = nullptr;
  std::atomic<DWORD> m_dwCallbackRetryMs{5000};
  bool m_bStarted = false;  // FinishStart ran (beacon started)

  HANDLE m_hSessionMutex = nullptr;
  std::map<ULONGLONG, CUsbClientConnection*> m_sessions;
  // What a starting session (not yet in the map) was meant to receive before its device list
  // was queued.
  struct StartingSession {
    bool bListQueued = false;  // messages to all sessions are posted to it
    bool bServerInfo = false;
    bool bPingOptions = false;
    std::optional<std::u16string> alias;  // the newest identify text
  };
  // Starting sessions (owned by their set-up threads); under the map mutex.
  std::map<CUsbClientConnection*, StartingSession> m_starting;
  // Under the map mutex: fn for every session a message to all sessions goes to; fn returns
  // false to end the walk. keep, when given, runs for each starting session whose list is
  // not queued yet.
  template <class Fn>
  void ForEachReceiver(Fn fn);
  template <class Fn, class Keep>
  void ForEachReceiver(Fn fn, Keep keep);

  std::atomic<int16_t> m_nStopping{0};
  std::atomic<DWORD> m_dwSetupTimeoutMs{30000};
  std::atomic<DWORD> m_dwFailedLoginDelayMs;  // the session's kFailedLoginDelayMs
  bool m_bWorkOnCaller = false;               // test seam: no threads for connection work

  // Work in flight that Stop waits for: set-up threads (the set-up table, so Stop can cut
  // their connections short) and broken-connection closings. Nobody closes a connection
  // while holding m_csWork: closing waits for the connection's callbacks in flight, and
  // those take it.
  struct SetupSlot {
    ULONGLONG hConn;
    DWORD dwPeerAddr;  // as the connection library gives it; counted by NetHostKey
    bool bHello;          // the client's hello has been read
    bool bAuthenticated;  // the set-up proper is over (the session starts): no longer counted
  };
  CRITICAL_SECTION m_csWork;
  std::vector<SetupSlot> m_setups;  // oldest first
  DWORD m_nMaxSetups = kMaxSetups;  // the table's size (a test makes it smaller)
  std::atomic<DWORD> m_nSetupThreads{0};
  // Changed under m_slotLock, read without it.
  std::atomic<DWORD> m_nSessionSlots{0};
  std::atomic<bool> m_bSessionRefusalLogged{false};  // until a session ends
  // The sessions of each source address that holds any, and whether its refusal was logged
  // since one of them last ended. A leaf lock: nothing is called while it is held.
  struct AddressSessions {
    DWORD nSessions = 0;
    bool bRefusalLogged = false;
  };
  std::mutex m_slotLock;
  std::map<DWORD, AddressSessions> m_sessionsByAddress;  // under m_slotLock
  // A test may change a hook while an earlier session's set-up thread is about to run it.
  std::function<void(ULONGLONG)> SessionHook(const std::function<void(ULONGLONG)>& hook) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    return hook;
  }
  std::mutex m_hookLock;
  std::function<void(ULONGLONG)> m_sessionInsertedHook;  // under m_hookLock
  std::function<void(ULONGLONG)> m_sessionStartedHook;   // under m_hookLock
  DWORD m_nWork = 0;
  HANDLE m_hevWorkDone = nullptr;
  bool BeginWork();
  void EndWork();
};
