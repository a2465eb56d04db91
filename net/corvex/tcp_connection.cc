#include "net/corvex/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "net/corvex/corvex_log.h"
#include "net/corvex/data_log.h"
#include "net/corvex/netenv.h"
#include "pal/errors.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/time.h"

namespace corvex {
namespace {

std::atomic<DWORD> g_attemptIntervalMs{5000};
std::atomic<DWORD> g_writeTimeoutMs{30000};
std::atomic<bool> g_bFailReadEventSets{false};

// The attempt gate of the tests: while held, an attempt after a failed one starts only on a
// permit. The event (manual-reset, set while permits wait or the gate is open) is made at the
// first hold and kept for the process, since connect threads may still wait on it.
std::mutex g_gateLock;
bool g_bGateHeld = false;
DWORD g_nGatePermits = 0;
std::atomic<HANDLE> g_hevGate{nullptr};

// Waits for the gate to let the next attempt go; false when the stop event came first.
bool PassAttemptGate(HANDLE stop) {
  for (;;) {
    HANDLE gate = g_hevGate.load();
    if (!gate) return true;
    {
      std::lock_guard<std::mutex> lock(g_gateLock);
      if (!g_bGateHeld) return true;
      if (g_nGatePermits) {
        --g_nGatePermits;
        return true;
      }
      ResetEvent(gate);
    }
    HANDLE waits[2] = {stop, gate};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
  }
}

int PollTimeout(DWORD ms) { return ms == INFINITE || ms > INT_MAX ? -1 : static_cast<int>(ms); }

// A connect result that describes the network's answer (and so one failed attempt), as
// opposed to a local failure that ends the connect at once.
bool IsAttemptResult(int err) {
  switch (err) {
    case ECONNREFUSED: case ETIMEDOUT: case ENETUNREACH: case EHOSTUNREACH: case EHOSTDOWN:
    case ECONNRESET: case ECONNABORTED: case EACCES: case EPERM: case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

}  // namespace

void CTcpConnection::SetAttemptIntervalForTesting(DWORD ms) { g_attemptIntervalMs = ms; }
void CTcpConnection::SetWriteTimeoutForTesting(DWORD ms) { g_writeTimeoutMs = ms ? ms : 30000; }
void CTcpConnection::FailReadEventSetsForTesting(bool fail) { g_bFailReadEventSets = fail; }

void CTcpConnection::HoldAttemptsForTesting(bool hold) {
  std::lock_guard<std::mutex> lock(g_gateLock);
  if (!g_hevGate.load()) {
    if (!hold) return;
    g_hevGate.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  g_bGateHeld = hold;
  g_nGatePermits = 0;
  if (!hold) SetEvent(g_hevGate.load());
}

void CTcpConnection::StepAttemptsForTesting(DWORD count) {
  std::lock_guard<std::mutex> lock(g_gateLock);
  if (!g_hevGate.load() || !count) return;
  g_nGatePermits += count;
  SetEvent(g_hevGate.load());
}

CTcpConnection::CTcpConnection(ULONGLONG hConnection) : m_hConnection(hConnection) {
  IgnoreSigpipe();
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_stopFd = m_hevStop ? PalGetWaitFd(m_hevStop) : -1;
  m_hevAccept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hevAcceptTaken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hevStop || !m_hevAccept || !m_hevAcceptTaken)
    Log(kLogInfo, u"CTcpConnection::InitSocket: CreateEvent failed, conn=%x", hConnection);
}

CTcpConnection::CTcpConnection(ULONGLONG hConnection, bool bSsl) : CTcpConnection(hConnection) {
  m_bSsl = bSsl;
}

CTcpConnection::~CTcpConnection() {
  Log(kLogInfo, u"CTcpConnection::~CTcpConnection: removing connection, conn=%x", m_hConnection);
  Shutdown();
  int sock = m_socket.exchange(-1);
  if (sock >= 0) ::close(sock);
  if (m_readEpoll >= 0) ::close(m_readEpoll);
  m_tls.Free();
  for (HANDLE h : {m_hevStop, m_hevAccept, m_hevAcceptTaken}) {
    if (h) CloseHandle(h);
  }
}

bool CTcpConnection::Create() {
  if (m_socket.load() >= 0) return false;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    DWORD err = PalErrnoToWsa(errno);
    Log(kLogInfo, u"CTcpConnection::Create: socket failed, err=%d conn=%x", err, m_hConnection);
    Log(kLogInfo, u"CTcpConnection::Create: failed conn=%x", m_hConnection);
    Close();
    SetLastError(err);
    return false;
  }
  return InitSocket(sock);
}

bool CTcpConnection::InitSocket(int sock) {
  m_socket = sock;
  int one = 1;
  // Small protocol messages leave at once; dead peers are noticed eventually.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  return true;
}

int CTcpConnection::WaitSocket(int sock, short events, int timeoutMs) {
  pollfd fds[2] = {{sock, events, 0}, {m_stopFd, POLLIN, 0}};
  nfds_t n = fds[1].fd >= 0 ? 2 : 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (IsStopped()) return -1;
    int rc = poll(fds, n, timeoutMs);
    if (rc < 0 && errno == EINTR) {
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        timeoutMs = left > 0 ? static_cast<int>(left) : 0;
      }
      continue;
    }
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (IsStopped()) return -1;
    if (fds[0].revents) return 1;
    // The stop descriptor woke us without the flag: confirm it once more.
    if (WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) return -1;
  }
}

bool CTcpConnection::EnsureReadEventSet(int sock) {
  if (m_nReadEpollSocket == sock && m_readEpoll >= 0) return true;
  m_nReadEventSetTried = sock;
  if (m_readEpoll >= 0) ::close(m_readEpoll);
  m_readEpoll = g_bFailReadEventSets.load() ? -1 : epoll_create1(EPOLL_CLOEXEC);
  m_nReadEpollSocket = -1;
  // The socket's own event set: without it every wait sets up a poll of its own instead.
  if (m_readEpoll < 0 && !m_bReadEpollFailureLogged) {
    m_bReadEpollFailureLogged = true;
    Log(kLogInfo, u"CTcpConnection::InitSocket: WSACreateEvent failed conn=%x", m_hConnection);
  }
  if (m_readEpoll >= 0) {
    epoll_event a{}, b{};
    a.events = EPOLLIN;
    a.data.fd = sock;
    b.events = EPOLLIN;
    b.data.fd = m_stopFd;
    if (epoll_ctl(m_readEpoll, EPOLL_CTL_ADD, sock, &a) == 0 &&
        (m_stopFd < 0 || epoll_ctl(m_readEpoll, EPOLL_CTL_ADD, m_stopFd, &b) == 0)) {
      m_nReadEpollSocket = sock;
    } else {
      ::close(m_readEpoll);
      m_readEpoll = -1;
    }
  }
  return m_readEpoll >= 0;
}

int CTcpConnection::WaitReadable(int sock, int timeoutMs) {
  if (!EnsureReadEventSet(sock)) return WaitSocket(sock, POLLIN, timeoutMs);
  const auto start = std::chrono::steady_clock::now();
  const int total = timeoutMs;
  for (;;) {
    if (IsStopped()) return -1;
    epoll_event ev[2];
    int rc = epoll_wait(m_readEpoll, ev, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) {
      if (total >= 0) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start).count();
        timeoutMs = spent < total ? static_cast<int>(total - spent) : 0;
      }
      continue;
    }
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (IsStopped()) return -1;
    for (int i = 0; i < rc; ++i) {
      if (ev[i].data.fd == sock) return 1;
    }
    if (WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) return -1;
  }
}

bool CTcpConnection::Connect(WORD port, LPCWSTR address, DWORD timeout, DWORD attempts) {
  std::u16string text = address ? std::u16string(address) : std::u16string();
  Log(kLogInfo, u"CTcpConnection::Connect: connect to %s:%d, conn=%x", text, port, m_hConnection);
  if (!Create()) return false;
  uint32_t addr = INADDR_NONE;
  // A numeric IPv4 text only: names are resolved by the caller (QvResolveAddressW). A text
  // that is none makes every attempt fail with INVALIDADRESS.
  if (!ParseIPv4(PalUtf16ToUtf8(text), &addr)) addr = INADDR_NONE;
  m_addr = addr;
  m_port = htons(port);
  m_nAttempts = attempts;
  try {
    std::lock_guard<std::mutex> lock(m_mtxThreads);
    m_connectThread = std::thread(&CTcpConnection::ConnectThread, this);
  } catch (...) {
    Log(kLogInfo, u"CTcpConnection::Connect: _beginthreadex failed conn=%x", m_hConnection);
    Close();
    return false;
  }
  return true;
}

void CTcpConnection::ConnectThread() {
  Log(kLogInfo, u"CTcpConnection::ConnectThread: Started, conn=%x", m_hConnection);
  DWORD attempt = 1;
  for (;;) {
    int err = 0;
    bool connected = false;
    if (m_addr == INADDR_NONE) {
      err = EADDRNOTAVAIL;
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = m_addr;
      sa.sin_port = m_port;
      int sock = m_socket.load();
      m_bOutgoing = true;
      if (::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        connected = true;
      } else if (errno == EINPROGRESS || errno == EAGAIN) {
        int w = WaitSocket(sock, POLLOUT, -1);
        if (w < 0) {
          if (IsStopped()) {
            Log(kLogInfo, u"CTcpConnection::ConnectThread: thread stopped, conn=%x", m_hConnection);
            return;
          }
          Log(kLogInfo, u"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: not connected, conn=%x",
              m_hConnection);
          RaiseEvent(CONNECTIONFAILED);
          break;
        }
        socklen_t len = sizeof(err);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          Log(kLogInfo, u"CTcpConnection::ConnectThread: WSAEnumNetworkEvents failed, err=%d, conn=%x",
              PalErrnoToWsa(errno), m_hConnection);
          RaiseEvent(CONNECTIONFAILED);
          break;
        }
        connected = err == 0;
      } else if (IsAttemptResult(errno)) {
        err = errno;
      } else {
        Log(kLogInfo, u"CTcpConnection::ConnectThread: connect failed, err=%d conn=%x",
            PalErrnoToWsa(errno), m_hConnection);
        RaiseEvent(CONNECTIONFAILED);
        break;
      }
    }
    if (IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::ConnectThread: thread stopped, conn=%x", m_hConnection);
      return;
    }
    if (connected) {
      Log(kLogInfo, u"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connected, conn=%x",
          m_hConnection);
      m_bConnected.store(true, std::memory_order_release);
      SetEvent(m_hevAccept);
      try {
        StartMonitor();
      } catch (...) {
        Log(kLogInfo, u"CTcpConnection::ConnectThread: _beginthreadex failed, conn=%x", m_hConnection);
        RaiseEvent(CONNECTIONFAILED);
        break;
      }
      if (g_pDataLog) g_pDataLog->OnNewConnection(m_hConnection);
      RaiseEvent(CONNECTED);
      break;
    }
    DWORD last = m_dwLastEvent;
    if (err == ECONNREFUSED) {
      Log(kLogInfo, u"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connection refused, conn=%x",
          m_hConnection);
      if (last != INVALIDPORT) RaiseEvent(INVALIDPORT);
    } else if (err == ETIMEDOUT) {
      Log(kLogInfo, u"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: connection timed out, conn=%x",
          m_hConnection);
      if (last != INVALIDADRESS) RaiseEvent(INVALIDADRESS);
    } else {
      Log(kLogInfo, u"CTcpConnection::ConnectThread: WSAEnumNetworkEvents: error=%d, conn=%x",
          PalErrnoToWsa(err), m_hConnection);
      if (last != INVALIDADRESS) RaiseEvent(INVALIDADRESS);
    }
    if (attempt >= m_nAttempts) {
      RaiseEvent(CONNECTIONFAILED);
      break;
    }
    // The pause between attempts ends early when the connection is closed.
    if (WaitForSingleObject(m_hevStop, g_attemptIntervalMs.load()) != WAIT_TIMEOUT ||
        !PassAttemptGate(m_hevStop) || IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::ConnectThread: thread stopped, conn=%x", m_hConnection);
      return;
    }
    ++attempt;
    // A socket whose connect failed is not reused: the next attempt starts afresh.
    if (m_addr != INADDR_NONE) {
      int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fresh < 0) {
        Log(kLogInfo, u"CTcpConnection::ConnectThread: connect failed, err=%d conn=%x",
            PalErrnoToWsa(errno), m_hConnection);
        RaiseEvent(CONNECTIONFAILED);
        break;
      }
      std::lock_guard<std::mutex> lock(m_mtxThreads);
      if (IsStopped()) {
        ::close(fresh);
        return;
      }
      int old = m_socket.exchange(fresh);
      if (old >= 0) ::close(old);
      InitSocket(fresh);
    }
  }
  Log(kLogInfo, u"CTcpConnection::ConnectThread: Exit, conn=%x", m_hConnection);
}

bool CTcpConnection::Listen(WORD port, LPCWSTR address) {
  Log(kLogInfo, u"CTcpConnection::Listen: port=%d, conn=%x", port, m_hConnection);
  if (!Create()) return false;
  std::string text = address ? PalUtf16ToUtf8(address) : std::string();
  DWORD err = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int sock = m_socket.load();
  if (!text.empty() && !ParseIPv4(text, &sa.sin_addr.s_addr)) {
    err = WSAEINVAL;
    Log(kLogInfo, u"CTcpConnection::Listen: bind failed, err=%d conn=%x", err, m_hConnection);
  } else if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    err = PalErrnoToWsa(errno);
    Log(kLogInfo, u"CTcpConnection::Listen: bind failed, err=%d conn=%x", err, m_hConnection);
  } else if (::listen(sock, SOMAXCONN) != 0) {
    err = PalErrnoToWsa(errno);
    Log(kLogInfo, u"CTcpConnection::Listen: listen failed, err=%d conn=%x", err, m_hConnection);
  } else {
    m_bListener = true;
    try {
      std::lock_guard<std::mutex> lock(m_mtxThreads);
      m_listenThread = std::thread(&CTcpConnection::ListenThread, this);
      return true;
    } catch (...) {
      err = ERROR_NOT_ENOUGH_MEMORY;
      Log(kLogInfo, u"CTcpConnection::Listen: _beginthreadex failed conn=%x", m_hConnection);
    }
  }
  Close();
  SetLastError(err);
  return false;
}

void CTcpConnection::ListenThread() {
  Log(kLogInfo, u"CTcpConnection::ListenThread: Started, conn=%x", m_hConnection);
  for (;;) {
    int w = WaitSocket(m_socket.load(), POLLIN, -1);
    if (w < 0) {
      if (IsStopped()) {
        Log(kLogInfo, u"CTcpConnection::ListenThread: exit thread, conn=%x", m_hConnection);
      } else {
        Log(kLogInfo, u"CTcpConnection::ListenThread: listen failed, conn=%x", m_hConnection);
        Close();
        Log(kLogInfo, u"CTcpConnection::ListenThread: Exit, conn=%x", m_hConnection);
      }
      return;
    }
    SetEvent(m_hevAccept);
    Log(kLogInfo, u"CTcpConnection::ListenThread: listen complete, conn=%x", m_hConnection);
    FireEvent(CONNECTED);
    // The socket stays readable until the waiting connection is taken: watch it again only
    // after Accept ran (or when stopped).
    HANDLE waits[2] = {m_hevStop, m_hevAcceptTaken};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1 || IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::ListenThread: exit thread, conn=%x", m_hConnection);
      return;
    }
  }
}

std::shared_ptr<CTcpConnection> CTcpConnection::Accept(DWORD timeout, ULONGLONG hNew) {
  int sock = m_socket.load();
  if (sock < 0 || IsStopped()) {
    SetLastError(ERROR_NOT_CONNECTED);
    return nullptr;
  }
  HANDLE waits[2] = {m_hevAccept, m_hevStop};
  DWORD r = WaitForMultipleObjects(2, waits, FALSE, timeout);
  if (r != WAIT_OBJECT_0 || IsStopped()) {
    SetLastError(r == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_NOT_CONNECTED);
    return nullptr;
  }
  ResetEvent(m_hevAccept);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int fd = ::accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  DWORD err = fd < 0 ? PalErrnoToWsa(errno) : 0;
  SetEvent(m_hevAcceptTaken);
  if (fd < 0) {
    Log(kLogInfo, u"CTcpConnection::Accept: accept failed, err=%d", err);
    SetLastError(err);
    return nullptr;
  }
  std::shared_ptr<CTcpConnection> conn;
  try {
    conn = std::make_shared<CTcpConnection>(hNew, m_bSsl.load());
  } catch (...) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  conn->InitSocket(fd);
  conn->m_bConnected.store(true, std::memory_order_release);
  len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    SetLastError(PalErrnoToWsa(errno));
    return nullptr;
  }
  conn->m_addr = peer.sin_addr.s_addr;
  conn->m_port = peer.sin_port;
  try {
    conn->StartMonitor();
  } catch (...) {
    Log(kLogInfo, u"CTcpConnection::Accept: _beginthreadex failed, err=%d", ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return conn;
}

void CTcpConnection::StartMonitor() {
  std::lock_guard<std::mutex> lock(m_mtxThreads);
  m_monitorThread = std::thread(&CTcpConnection::MonitorThread, this);
}

void CTcpConnection::MonitorThread() {
  Log(kLogInfo, u"CTcpConnection::ReadEventThread: Started, conn=%x", m_hConnection);
  // Only the peer's end is watched here; data stays in the socket for the reader.
  int w = WaitSocket(m_socket.load(), POLLRDHUP, -1);
  if (w > 0 && !IsStopped()) {
    Log(kLogInfo, u"CTcpConnection::ReadEventThread: connection closed, conn=%x", m_hConnection);
    FireEvent(BROKENCONNECTION);
  } else if (w < 0 && !IsStopped()) {
    Log(kLogInfo, u"CTcpConnection::ReadEventThread: exit thread, conn=%x, dwWait=%d", m_hConnection,
        static_cast<int>(WAIT_FAILED));
  } else {
    Log(kLogInfo, u"CTcpConnection::ReadEventThread: exit thread, conn=%x", m_hConnection);
  }
  Log(kLogInfo, u"CTcpConnection::ReadEventThread: Exit, conn=%x", m_hConnection);
}

DWORD CTcpConnection::Read(void* buffer, DWORD* length, DWORD timeout, bool returnPartial) {
  if (!buffer || !length || *length == 0 || m_socket.load() < 0 || IsStopped()) {
    return ERROR_NOT_CONNECTED;
  }
  const DWORD wanted = *length;
  BYTE* out = static_cast<BYTE*>(buffer);
  DWORD got = 0;
  DWORD result = 0;
  // A partial read's time-out bounds the whole call (a TLS record may arrive in pieces, each
  // wait of which would otherwise start the time-out again).
  const DWORD start = GetTickCount();
  auto waitMs = [&]() -> DWORD {
    if (!returnPartial || timeout == INFINITE) return timeout;
    const DWORD used = GetTickCount() - start;
    return used >= timeout ? 0 : timeout - used;
  };
  std::lock_guard<std::mutex> lock(m_mtxRead);
  const int sock = m_socket.load();
  if (!m_bSsl && m_bConnected.load(std::memory_order_acquire) &&
      ReadBlockingLocked(sock, out, wanted, timeout, returnPartial, &got, &result)) {
    if (got > 0) {
      *length = got;
      LogHex(10, out, got, u"CTcpConnection::Read: (conn=%x)", m_hConnection);
      return 0;
    }
    return result;
  }
  // A socket that came up short on the last receive had nothing more at that moment; a peer
  // that answers requests sends nothing until asked, so the next read waits before it tries
  // (a wait that finds data ready returns at once). A receive that filled what it was given
  // may have left more behind, so the next read tries at once. Under TLS the same holds while
  // the TLS layer keeps nothing received (a wait would not see what it keeps).
  bool waitFirst = m_bReadWaitFirst && (!m_bSsl || !m_tls.HasBufferedInput());
  bool drained = waitFirst;
  while (got < wanted) {
    if (IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::Read: Data not received, connection stopped, conn=%x",
          m_hConnection);
      return ERROR_NOT_CONNECTED;
    }
    short waitFor = POLLIN;
    if (!waitFirst) {
      DWORD chunk = wanted - got;
      if (chunk > INT_MAX) chunk = INT_MAX;
      ssize_t n;
      int err = 0;
      bool tlsDrained = false;
      if (m_bSsl) {
        TlsIo st;
        n = m_tls.Read(out + got, static_cast<int>(chunk), &st, &tlsDrained);
        if (m_tls.HasOutput()) SendTlsOutput();
        if (n < 0) {
          if (st == TlsIo::kWantRead) {
            err = EAGAIN;
          } else if (st == TlsIo::kWantWrite) {
            err = EAGAIN;
            waitFor = POLLOUT;
          } else {
            // The TLS stream is broken for good: so is the connection (its owner sees
            // BROKENCONNECTION and closes it).
            ::shutdown(sock, SHUT_RDWR);
            err = ECONNRESET;
          }
        }
      } else {
        n = ::recv(sock, out + got, chunk, 0);
        if (n < 0) err = errno;
      }
      if (n == 0) {
        // A Close of ours between the stop check above and the receive shuts the socket
        // down, which reads as the peer's end: it is reported as the close it is.
        result = IsStopped() ? ERROR_NOT_CONNECTED : ERROR_NOT_READY;
        break;
      }
      if (n > 0) {
        got += static_cast<DWORD>(n);
        drained = m_bSsl ? tlsDrained : static_cast<DWORD>(n) < chunk;
        if (drained) {
          if (returnPartial) break;
          waitFirst = true;
        }
        continue;
      }
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        Log(kLogInfo, u"CTcpConnection::Read: Data not received, SOCKET_ERROR, conn=%x, err=%d",
            m_hConnection, PalErrnoToWsa(err));
        result = IsStopped() ? ERROR_NOT_CONNECTED : ERROR_CONNECTION_INVALID;
        break;
      }
      Log(kLogDebug, u"CTcpConnection::Read: WSAEWOULDBLOCK, conn=%x", m_hConnection);
      drained = waitFor == POLLIN;
      if (returnPartial && got > 0) break;
      if (m_bSsl && m_tls.HasPendingRead()) continue;
    }
    waitFirst = false;
    int w = waitFor == POLLIN ? WaitReadable(sock, PollTimeout(waitMs()))
                              : WaitSocket(sock, waitFor, PollTimeout(waitMs()));
    if (w < 0) {
      if (IsStopped()) {
        Log(kLogInfo, u"CTcpConnection::Read: Data not received, connection stopped, conn=%x",
            m_hConnection);
        return ERROR_NOT_CONNECTED;
      }
      result = ERROR_CONNECTION_INVALID;
      break;
    }
    if (w == 0) {
      Log(kLogInfo, u"CTcpConnection::Read: Data not received, timeout, conn=%x", m_hConnection);
      result = ERROR_TIMEOUT;
      break;
    }
  }
  m_bReadWaitFirst = drained;
  if (got > 0) {
    *length = got;
    LogHex(10, out, got, u"CTcpConnection::Read: (conn=%x)", m_hConnection);
    return 0;
  }
  return result;
}

bool CTcpConnection::ReadBlockingLocked(int sock, BYTE* out, DWORD wanted, DWORD timeout,
                                        bool returnPartial, DWORD* pGot, DWORD* pResult) {
  if (m_nBlockingSocket != sock) {
    // The event set serves the waits that stay non-blocking (TLS later on); it is made with
    // the first read as before, so a connection that cannot have one says so at once.
    if (m_nReadEventSetTried != sock) EnsureReadEventSet(sock);
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    m_nBlockingSocket = sock;
    if (m_nRcvTimeoutSocket != sock) {
      m_nRcvTimeoutSocket = sock;
      m_dwRcvTimeoutMs = INFINITE;
    }
  }
  DWORD got = 0;
  DWORD result = 0;
  // A partial read's time-out bounds the whole call; otherwise each wait for data has it.
  const DWORD start = GetTickCount();
  DWORD waitStart = start;
  while (got < wanted) {
    if (IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::Read: Data not received, connection stopped, conn=%x",
          m_hConnection);
      *pGot = 0;
      *pResult = ERROR_NOT_CONNECTED;
      return true;
    }
    DWORD left = timeout;
    if (timeout != INFINITE) {
      const DWORD used = GetTickCount() - (returnPartial ? start : waitStart);
      left = used >= timeout ? 0 : timeout - used;
    }
    // Nothing to wait for (or no bound could be set): a receive that takes only what is there.
    const int flags = left == 0 || !SetReceiveTimeoutLocked(sock, left) ? MSG_DONTWAIT : 0;
    const DWORD chunk = std::min<DWORD>(wanted - got, INT_MAX);
    const ssize_t n = ::recv(sock, out + got, chunk, flags);
    if (n > 0) {
      got += static_cast<DWORD>(n);
      if (returnPartial) break;
      waitStart = GetTickCount();
      continue;
    }
    if (n == 0) {
      // Close shuts the socket down to wake this receive, which then reads as the peer's end:
      // it is reported as the close it is.
      result = IsStopped() ? ERROR_NOT_CONNECTED : ERROR_NOT_READY;
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The bound ran out, or the one set was a little shorter than this wait: the loop
      // finds out which.
      if (flags == 0 && left != 0) continue;
      if (flags == MSG_DONTWAIT && left != 0) {
        // No bound could be set: wait the non-blocking way.
        const int w = WaitReadable(sock, PollTimeout(left));
        if (w > 0) continue;
        if (w < 0) {
          if (IsStopped()) continue;
          result = ERROR_CONNECTION_INVALID;
          break;
        }
      }
      Log(kLogInfo, u"CTcpConnection::Read: Data not received, timeout, conn=%x", m_hConnection);
      result = ERROR_TIMEOUT;
      break;
    }
    Log(kLogInfo, u"CTcpConnection::Read: Data not received, SOCKET_ERROR, conn=%x, err=%d",
        m_hConnection, PalErrnoToWsa(err));
    result = IsStopped() ? ERROR_NOT_CONNECTED : ERROR_CONNECTION_INVALID;
    break;
  }
  *pGot = got;
  *pResult = result;
  return true;
}

bool CTcpConnection::SetReceiveTimeoutLocked(int sock, DWORD ms) {
  DWORD target = ms;
  if (ms == INFINITE) {
    if (m_dwRcvTimeoutMs == INFINITE) return true;
  } else {
    // A bound up to an eighth short is kept: the receive then returns that much early and the
    // read waits the rest, which costs calls only when no data came. A reader whose timeout
    // shrinks a little at every call (the session's ping slices) so sets it once in many.
    if (m_dwRcvTimeoutMs != INFINITE && m_dwRcvTimeoutMs <= ms && m_dwRcvTimeoutMs >= ms - ms / 8)
      return true;
    target = std::max<DWORD>(1, ms - ms / 16);
  }
  timeval tv{};
  if (target != INFINITE) {
    tv.tv_sec = static_cast<time_t>(target / 1000);
    tv.tv_usec = static_cast<suseconds_t>((target % 1000) * 1000);
  }
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
  m_dwRcvTimeoutMs = target;
  return true;
}

void CTcpConnection::RestoreNonBlockingLocked(int sock) {
  if (m_nBlockingSocket != sock) return;
  m_nBlockingSocket = -1;
  const int flags = fcntl(sock, F_GETFL);
  if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

bool CTcpConnection::Write(const void* buffer, DWORD* length) {
  if (!buffer || !length || *length == 0 || m_socket.load() < 0) return false;
  const DWORD total = *length;
  const BYTE* in = static_cast<const BYTE*>(buffer);
  LogHex(10, in, total, u"CTcpConnection::Write:  (conn=%x)", m_hConnection);
  bool ok;
  {
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    ok = m_bSsl ? WriteTlsLocked(in, total, length) : SendLocked(in, total, length);
  }
  // Records a read left while this write held the send side go out now.
  if (m_bSsl) SendTlsOutput();
  return ok;
}

bool CTcpConnection::WriteNoWait(const void* buffer, DWORD* length) {
  const DWORD total = *length;
  *length = 0;
  const int sock = m_socket.load();
  if (!buffer || sock < 0 || IsStopped()) return false;
  if (m_bSsl || total == 0) return true;
  std::unique_lock<std::mutex> lock(m_mtxWrite, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  const BYTE* in = static_cast<const BYTE*>(buffer);
  DWORD sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(sock, in + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<DWORD>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    Log(kLogInfo, u"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
        m_hConnection, PalErrnoToWsa(err));
    *length = sent;
    return false;
  }
  *length = sent;
  if (sent) LogHex(10, in, sent, u"CTcpConnection::Write:  (conn=%x)", m_hConnection);
  return true;
}

bool CTcpConnection::WriteTlsLocked(const BYTE* in, DWORD total, DWORD* length) {
  // Plain bytes encrypted per hold of the TLS lock and sent per send: a reader waits for at
  // most this much encryption, and a large answer costs a few sends, not one per record.
  constexpr DWORD kTlsChunk = 64 * 1024;
  const int sock = m_socket.load();
  DWORD done = 0;
  while (done < total) {
    if (IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, connection stopped, conn=%x", m_hConnection);
      *length = done;
      return false;
    }
    const DWORD chunk = std::min(total - done, kTlsChunk);
    TlsIo st = TlsIo::kFailed;
    m_tlsRecords.clear();
    const int n = m_tls.Encrypt(in + done, static_cast<int>(chunk), &m_tlsRecords, &st);
    DWORD sent = 0;
    if (!m_tlsRecords.empty() &&
        !SendLocked(m_tlsRecords.data(), static_cast<DWORD>(m_tlsRecords.size()), &sent)) {
      // Part of a record on the wire leaves the stream unreadable: the connection ends.
      ::shutdown(sock, SHUT_RDWR);
      *length = done;
      return false;
    }
    if (n >= 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (st == TlsIo::kFailed) {
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
          m_hConnection, PalErrnoToWsa(ECONNRESET));
      ::shutdown(sock, SHUT_RDWR);
      *length = done;
      return false;
    }
    // The TLS layer needs the peer's data (or room) before it can go on.
    const int w = WaitSocket(sock, st == TlsIo::kWantRead ? POLLIN : POLLOUT,
                             PollTimeout(g_writeTimeoutMs.load()));
    if (w <= 0) {
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, connection stopped, conn=%x", m_hConnection);
      if (w == 0) ::shutdown(sock, SHUT_RDWR);
      *length = done;
      return false;
    }
  }
  return true;
}

void CTcpConnection::SendTlsOutput() {
  while (m_tls.HasOutput()) {
    // A writer that holds the send side checks again once it lets go, so nothing is left.
    std::unique_lock<std::mutex> lock(m_mtxWrite, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::vector<BYTE> records;
    if (!m_tls.TakeOutput(&records)) continue;
    DWORD sent = 0;
    if (!SendLocked(records.data(), static_cast<DWORD>(records.size()), &sent)) {
      ::shutdown(m_socket.load(), SHUT_RDWR);
      return;
    }
  }
}

bool CTcpConnection::SendLocked(const BYTE* in, DWORD total, DWORD* length) {
  const int sock = m_socket.load();
  DWORD sent = 0;
  const DWORD writeTimeout = g_writeTimeoutMs.load();
  while (sent < total) {
    if (IsStopped()) {
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, connection stopped, conn=%x", m_hConnection);
      *length = sent;
      return false;
    }
    DWORD chunk = total - sent;
    if (chunk > INT_MAX) chunk = INT_MAX;
    // Never a wait inside the send: the socket may be blocking for its reader.
    const ssize_t n = ::send(sock, in + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<DWORD>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
          m_hConnection, PalErrnoToWsa(err));
      *length = sent;
      return false;
    }
    int w = WaitSocket(sock, POLLOUT, PollTimeout(writeTimeout));
    if (w < 0) {
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, connection stopped, conn=%x", m_hConnection);
      *length = sent;
      return false;
    }
    if (w == 0) {
      // A peer that reads nothing for this long is given up: the connection breaks (its
      // owner sees BROKENCONNECTION) instead of holding the sender forever.
      Log(kLogInfo, u"CTcpConnection::Write: Data not sent, SOCKET_ERROR, conn=%x, err=%d",
          m_hConnection, WSAETIMEDOUT);
      ::shutdown(sock, SHUT_RDWR);
      *length = sent;
      return false;
    }
  }
  return true;
}

bool CTcpConnection::RegisterEventsCallback(DWORD mask, ConnectionEventsCallback callback,
                                            ULONGLONG context) {
  std::lock_guard<std::recursive_mutex> lock(m_mtxCallbacks);
  auto it = m_callbacks.find(callback);
  ULONGLONG replayContext = context;
  if (it == m_callbacks.end()) {
    m_callbacks.emplace(callback, CallbackEntry{context, mask});
  } else if (it->second.mask == mask) {
    return false;
  } else {
    it->second.mask = mask;
    // The registration keeps its context; the replay carries the one that later events get.
    replayContext = it->second.context;
  }
  DWORD last = m_dwLastEvent;
  if (last != 0 && (mask & last) && callback) {
    SpawnReplay(callback, m_hConnection, last, replayContext);
  }
  return true;
}

void CTcpConnection::SpawnReplay(ConnectionEventsCallback cb, ULONGLONG handle, DWORD event,
                                 ULONGLONG ctx) {
  std::lock_guard<std::mutex> lock(m_mtxThreads);
  if (m_bShutdown) return;
  try {
    m_replayThreads.emplace_back([this, cb, handle, event, ctx] {
      // Under the callback lock like every event, so that Close can wait for it.
      std::lock_guard<std::recursive_mutex> cbLock(m_mtxCallbacks);
      if (!m_bCallbacksOff) cb(handle, event, ctx);
    });
  } catch (...) {
  }
}

void CTcpConnection::FireEvent(DWORD event) {
  if (g_pDataLog) {
    if (event == CONNECTED) g_pDataLog->OnNewConnection(m_hConnection);
    if (event == BROKENCONNECTION) g_pDataLog->OnConnectionClosed(m_hConnection);
  }
  std::lock_guard<std::recursive_mutex> lock(m_mtxCallbacks);
  m_dwLastEvent = event;
  DispatchLocked(event);
}

void CTcpConnection::RaiseEvent(DWORD event) {
  std::lock_guard<std::recursive_mutex> lock(m_mtxCallbacks);
  m_dwLastEvent = event;
  DispatchLocked(event);
}

void CTcpConnection::DispatchLocked(DWORD event) {
  if (m_bCallbacksOff) return;
  // Only the first registration (lowest callback address) whose mask matches is called.
  for (const auto& [cb, entry] : m_callbacks) {
    if (cb && (entry.mask & event)) {
      cb(m_hConnection, event, entry.context);
      return;
    }
  }
}

DWORD CTcpConnection::GetLastEvent() { return m_dwLastEvent.load(); }

bool CTcpConnection::GetConnectionInfo(DWORD* localAddress, WORD* localPort,
                                       DWORD* remoteAddress, WORD* remotePort) {
  int sock = m_socket.load();
  if (sock < 0) return false;
  sockaddr_in peer{}, self{};
  socklen_t pl = sizeof(peer), sl = sizeof(self);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&self), &sl) != 0) return false;
  if (localAddress) *localAddress = self.sin_addr.s_addr;
  if (localPort) *localPort = self.sin_port;
  if (remoteAddress) *remoteAddress = peer.sin_addr.s_addr;
  if (remotePort) *remotePort = peer.sin_port;
  return true;
}

bool CTcpConnection::SslEnable(const SslParameters& params, DWORD timeoutMs) {
  int sock = m_socket.load();
  if (sock < 0 || IsStopped()) return false;
  // The handshake runs over the socket through OpenSSL's own calls, which must not block: the
  // reader gives the socket back its non-blocking mode and waits until the handshake is over.
  std::lock_guard<std::mutex> reading(m_mtxRead);
  RestoreNonBlockingLocked(sock);
  m_tls.SetStopEvent(m_hevStop);
  m_tls.SetPeerAddress(m_addr);
  bool server = !m_bOutgoing.load();
  if (params.bSwapRole) server = !server;
  bool on = server ? m_tls.Accept(sock, params, timeoutMs) : m_tls.Connect(sock, params, timeoutMs);
  m_bSsl = on;
  return on;
}

void CTcpConnection::SslDisable() {
  m_tls.Free();
  m_bSsl = false;
}

bool CTcpConnection::SslGetPeerCertificateCN(WCHAR* buffer, DWORD chars, DWORD* neededBytes) {
  std::string name;
  if (!m_tls.GetPeerCommonName(&name)) return false;
  if (neededBytes) *neededBytes = static_cast<DWORD>((name.size() + 1) * 2);
  if (!buffer) return neededBytes != nullptr;
  std::u16string wide = PalUtf8ToUtf16(name);
  if (chars < wide.size() + 1) return false;
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return true;
}

bool CTcpConnection::SslGetVersion(SslVersionInfo* info) {
  if (!info) return false;
  std::memset(info, 0, sizeof(*info));
  info->bSslOn = m_tls.IsOn() ? 1 : 0;
  std::string texts[4];
  if (!m_tls.GetCipherInfo(&texts[0], &texts[1], &texts[2], &texts[3])) return false;
  WCHAR* fields[4] = {info->szProtocolVersion, info->szCipherVersion, info->szCipherName,
                      info->szCipherDescription};
  for (int i = 0; i < 4; ++i) PalStrCopyW(fields[i], 260, PalUtf8ToUtf16(texts[i]));
  return true;
}

void CTcpConnection::Close() {
  Log(kLogInfo, u"CTcpConnection::Close: conn=%x", m_hConnection);
  m_bStopped.store(true, std::memory_order_release);
  if (m_hevStop) SetEvent(m_hevStop);
  {
    std::lock_guard<std::mutex> lock(m_mtxThreads);
    int sock = m_socket.load();
    // The peer learns of the close now; the descriptor is closed with the object.
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
  }
  m_dwLastEvent = 0;
  // Taking the callback lock waits for a callback running on another thread; afterwards no
  // callback starts, so the owner may free what its callbacks use once Close returns.
  std::lock_guard<std::recursive_mutex> lock(m_mtxCallbacks);
  m_bCallbacksOff = true;
}

void CTcpConnection::JoinThread(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void CTcpConnection::Shutdown() {
  Close();
  std::vector<std::thread> replays;
  {
    std::lock_guard<std::mutex> lock(m_mtxThreads);
    m_bShutdown = true;
    replays.swap(m_replayThreads);
  }
  JoinThread(m_connectThread);
  JoinThread(m_monitorThread);
  JoinThread(m_listenThread);
  for (auto& t : replays) JoinThread(t);
}

}  // namespace corvex
