// CTcpConnection: the connection library's direct TCP endpoint. One object is an outgoing
// connection (Connect, with its connect thread and attempts), a listener (Listen, with its
// listen thread) or a connection accepted on a listener (Accept). The connection manager
// keeps each object under a 64-bit handle and holds it by shared_ptr; readers and writers
// hold a reference while they work, so an object is freed only when its last user is gone.
//
// Sockets are non-blocking while they connect and while TLS is on; every wait of a write,
// accept, connect or TLS read polls the socket together with the object's stop event, so
// Close wakes every waiter at once. A connected plain socket is switched to blocking by its
// first read: the reader then blocks in the receive itself (one system call per read instead
// of a wait and a receive), bounded by SO_RCVTIMEO, and Close's shutdown wakes it. Every other
// send and receive passes MSG_DONTWAIT, so none of them depends on the socket's mode. A
// monitor thread per connected socket reports BROKENCONNECTION when the peer goes away.
//
// Events reach registered callbacks on the object's threads while its callback lock is held:
// a callback may register on the same connection; it must not wait for a thread that does.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/corvex/tls.h"
#include "pal/types.h"

namespace corvex {

class CTcpConnection {
 public:
  // Outgoing connections and listeners.
  explicit CTcpConnection(ULONGLONG hConnection);
  // Accepted connections: TLS state taken from the listener (always off).
  CTcpConnection(ULONGLONG hConnection, bool bSsl);
  virtual ~CTcpConnection();
  CTcpConnection(const CTcpConnection&) = delete;
  CTcpConnection& operator=(const CTcpConnection&) = delete;

  ULONGLONG Handle() const { return m_hConnection; }

  // Starts an asynchronous connect to a numeric IPv4 address; the outcome arrives as events.
  // The time-out is accepted and not used. False (with the object closed) when the set-up
  // fails before the connect thread runs.
  bool Connect(WORD port, LPCWSTR address, DWORD timeout, DWORD attempts);
  // Binds (empty address: every local address) and listens; on failure the thread's last
  // error holds the socket error (WSAEADDRINUSE for a port in use).
  bool Listen(WORD port, LPCWSTR address);
  // Takes a waiting connection (after the listener's CONNECTED) within the time-out.
  std::shared_ptr<CTcpConnection> Accept(DWORD timeout, ULONGLONG hNewConnection);

  // Win32 code; see QvReadData. With returnPartial the call returns as soon as some bytes
  // have arrived, and the time-out bounds the whole call rather than each wait.
  virtual DWORD Read(void* buffer, DWORD* length, DWORD timeout, bool returnPartial);
  // Whole buffer or false; *length then holds the count sent.
  virtual bool Write(const void* buffer, DWORD* length);
  // What the socket takes at once; *length becomes that count (0 under TLS, or while another
  // write holds the send side). false: the connection failed.
  bool WriteNoWait(const void* buffer, DWORD* length);

  bool RegisterEventsCallback(DWORD mask, ConnectionEventsCallback callback, ULONGLONG context);
  void FireEvent(DWORD event);
  DWORD GetLastEvent();

  // Addresses and ports exactly as the socket layer gives them (network byte order).
  bool GetConnectionInfo(DWORD* localAddress, WORD* localPort, DWORD* remoteAddress,
                         WORD* remotePort);

  // The handshake ends after timeoutMs at the latest (INFINITE: the TLS layer's deadline).
  bool SslEnable(const SslParameters& params, DWORD timeoutMs = INFINITE);
  void SslDisable();
  bool SslGetPeerCertificateCN(WCHAR* buffer, DWORD chars, DWORD* neededBytes);
  bool SslGetVersion(SslVersionInfo* info);

  // Stops the connection: sets the stop event (every waiter wakes), shuts the socket down
  // and forgets the last event. The socket itself is closed by the destructor, so that no
  // other thread can be polling a descriptor number that was reused meanwhile.
  // No callback starts after Close, and one that runs on another thread has returned when
  // Close returns (a callback may close its own connection).
  void Close();
  // Close, then joins every worker thread. Run by the deferred deletion; the destructor
  // runs it too.
  void Shutdown();

  // Test seams: the pause between connect attempts (default 5000 ms) and the time a write
  // waits for a peer that reads nothing before the connection is given up (default 30000).
  static void SetAttemptIntervalForTesting(DWORD ms);
  static void SetWriteTimeoutForTesting(DWORD ms);
  // While held, a connect attempt after a failed one waits (past its pause) for a step: a
  // test makes its registrations, then lets the attempts go one by one. Releasing the hold
  // lets every waiting attempt go and drops unused steps.
  static void HoldAttemptsForTesting(bool hold);
  static void StepAttemptsForTesting(DWORD count);
  // While set, a reader's event set over its socket cannot be made, as when no descriptor
  // is left; the reader falls back to a poll of its own.
  static void FailReadEventSetsForTesting(bool fail);

 private:
  struct CallbackEntry {
    ULONGLONG context;
    DWORD mask;
  };

  bool Create();
  bool InitSocket(int sock);
  void StartMonitor();
  void ConnectThread();
  void ListenThread();
  void MonitorThread();
  // Raises an event from the connect thread: like FireEvent, without its dump notices.
  void RaiseEvent(DWORD event);
  void DispatchLocked(DWORD event);
  bool IsStopped() const { return m_bStopped.load(std::memory_order_acquire); }
  // Polls the socket for the given events together with the stop event; 1 ready, 0 time-out,
  // -1 stopped or failed.
  int WaitSocket(int sock, short events, int timeoutMs);
  // The same for the reader's readable waits, through its epoll set (m_mtxRead held).
  int WaitReadable(int sock, int timeoutMs);
  // The reader's epoll set of sock and the stop event, made once per socket (m_mtxRead held);
  // false when it cannot be made (logged once).
  bool EnsureReadEventSet(int sock);
  // The plain read of a connected socket in blocking receives (m_mtxRead held): Read's
  // contract, with *got the count received. False when the socket cannot be switched to
  // blocking (the caller reads the non-blocking way).
  bool ReadBlockingLocked(int sock, BYTE* out, DWORD wanted, DWORD timeout, bool returnPartial,
                          DWORD* got, DWORD* result);
  // Sets SO_RCVTIMEO so that a receive waits at most ms (INFINITE: for ever) and not much
  // less; a timeout already set that fits is kept, so a reader with a steady timeout makes no
  // call for it (m_mtxRead held).
  bool SetReceiveTimeoutLocked(int sock, DWORD ms);
  // Gives the socket back its non-blocking mode if the reader took it away (m_mtxRead held).
  void RestoreNonBlockingLocked(int sock);
  // The send side (m_mtxWrite held): all of the bytes as they are, or through TLS; *length
  // gets the count sent (of plain bytes, for TLS).
  bool SendLocked(const BYTE* in, DWORD total, DWORD* length);
  bool WriteTlsLocked(const BYTE* in, DWORD total, DWORD* length);
  // Sends the records a TLS read left, unless a writer holds the send side (it sends them).
  void SendTlsOutput();
  void SpawnReplay(ConnectionEventsCallback cb, ULONGLONG handle, DWORD event, ULONGLONG ctx);
  void JoinThread(std::thread& t);

  TlsContext m_tls;
  std::atomic<int> m_socket{-1};
  uint32_t m_addr = 0;      // network byte order
  uint16_t m_port = 0;      // network byte order
  DWORD m_nAttempts = 0;
  HANDLE m_hevStop = nullptr;    // manual-reset
  int m_stopFd = -1;             // its wait descriptor, valid while the event lives
  HANDLE m_hevAccept = nullptr;  // listener: a connection waits; outgoing: connected
  HANDLE m_hevAcceptTaken = nullptr;  // listener: Accept ran, watch the socket again
  ULONGLONG m_hConnection;
  std::mutex m_mtxRead;
  // Guarded by m_mtxRead: the last receive of a plain socket left it empty. A peer that
  // answers requests sends nothing until asked, so the next read then waits before it tries
  // (one call less).
  bool m_bReadWaitFirst = false;
  // Guarded by m_mtxRead: an epoll set of the socket (readable) and the stop event, kept for
  // the reader's waits so that each wait costs no set-up; built for m_nReadEpollSocket.
  int m_readEpoll = -1;
  int m_nReadEpollSocket = -1;
  bool m_bReadEpollFailureLogged = false;  // the reader's thread only
  int m_nReadEventSetTried = -1;           // guarded by m_mtxRead: the socket it was made for
  // Guarded by m_mtxRead: the socket the reader switched to blocking (-1: none), and the
  // SO_RCVTIMEO set on m_nRcvTimeoutSocket (INFINITE: none, the kernel's default).
  int m_nBlockingSocket = -1;
  int m_nRcvTimeoutSocket = -1;
  DWORD m_dwRcvTimeoutMs = INFINITE;
  // Set once the socket is a connected stream (connected or accepted); it does not change
  // after that, so the reader may block in it.
  std::atomic<bool> m_bConnected{false};
  std::mutex m_mtxWrite;
  std::vector<BYTE> m_tlsRecords;  // guarded by m_mtxWrite: a write's records, kept for reuse
  std::atomic<bool> m_bSsl{false};
  std::atomic<bool> m_bOutgoing{false};
  std::atomic<bool> m_bStopped{false};
  std::atomic<bool> m_bListener{false};
  std::recursive_mutex m_mtxCallbacks;
  std::map<ConnectionEventsCallback, CallbackEntry> m_callbacks;
  bool m_bCallbacksOff = false;  // guarded by m_mtxCallbacks: set by Close
  std::atomic<DWORD> m_dwLastEvent{0};
  std::mutex m_mtxThreads;
  std::thread m_connectThread;
  std::thread m_listenThread;
  std::thread m_monitorThread;
  std::vector<std::thread> m_replayThreads;
  bool m_bShutdown = false;
};

}  // namespace corvex
