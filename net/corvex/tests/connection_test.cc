// Direct TCP connections through the exported functions: handles and their errors, reads and
// writes, connection events and callbacks, listening.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/corvex/corvex_log.h"
#include "net/corvex/tcp_connection.h"
#include "net/corvex/tests/test_support.h"
#include "pal/errors.h"

namespace corvex_test {
namespace {

using ConnectionTest = LibraryTest;

constexpr DWORD kFunctionFailed = 1627;

struct ExportCase {
  const char* name;
  std::function<BOOL(ULONGLONG)> call;
  DWORD noKindError;   // handle without a kind bit (0 or 5)
  DWORD closedError;   // a TCP handle that was closed
  bool setsError;      // the TLS functions report plain false
};

std::vector<ExportCase> ExportCases() {
  static BYTE buf[16];
  return {
      {"QvReadData", [](ULONGLONG h) { DWORD n = 4; return QvReadData(h, buf, &n, 10); },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvReadReceivedData", [](ULONGLONG h) { DWORD n = 4; return QvReadReceivedData(h, buf, &n); },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvWriteData", [](ULONGLONG h) { DWORD n = 4; return QvWriteData(h, buf, &n, 0); },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvCloseConnection", [](ULONGLONG h) { QvCloseConnection(h); return GetLastError() == 0; },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvGetConnectionHandle", [](ULONGLONG h) { return QvGetConnectionHandle(h) != 0; },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvGetConnectionState", [](ULONGLONG h) { DWORD s; return QvGetConnectionState(h, &s); },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvRegisterConnectionEventsCallback",
       [](ULONGLONG h) {
         return QvRegisterConnectionEventsCallback(h, CONNECTED, &EventRecorder::OnEvent, 0);
       },
       ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, true},
      {"QvGetTcpConnectionInfo",
       [](ULONGLONG h) { DWORD a, b, c, d; return QvGetTcpConnectionInfo(h, &a, &b, &c, &d); },
       kFunctionFailed, ERROR_FILE_NOT_FOUND, true},
      {"QvSetBandwidthLimitPerSession", [](ULONGLONG h) { return QvSetBandwidthLimitPerSession(h, 100); },
       ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, true},
      {"QvSslGetVersion", [](ULONGLONG h) { SslVersionInfo v; return QvSslGetVersion(h, &v); }, 0, 0, false},
      {"QvSslGetPeerCertificateCN",
       [](ULONGLONG h) { DWORD n = 0; return QvSslGetPeerCertificateCN(h, nullptr, 0, &n); }, 0, 0, false},
      {"QvSslEnable", [](ULONGLONG h) { SslParameters p{}; return QvSslEnable(h, &p); }, 0, 0, false},
  };
}

// A reader whose event set over the socket cannot be made (no descriptor left) logs that once
// and still waits and reads, with a plain poll.
TEST_F(ConnectionTest, AReaderWithoutItsEventSetLogsItAndStillReads) {
  if (CZqLogger* logger = corvex::GetLibraryLogger()) logger->SetLevel(3);
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  // The failure is made for this reader alone, not by lowering the process's descriptor
  // limit: other threads open and close descriptors meanwhile, so a lowered limit does not
  // say which creation fails.
  corvex::CTcpConnection::FailReadEventSetsForTesting(true);
  BYTE buf[8] = {};
  DWORD n = sizeof(buf);
  const BOOL early = QvReadData(server, buf, &n, 200);  // nothing sent yet: it waits
  const DWORD error = GetLastError();
  corvex::CTcpConnection::FailReadEventSetsForTesting(false);
  EXPECT_FALSE(early);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
  n = 5;
  ASSERT_TRUE(QvWriteData(client, "hello", &n, 0));
  n = 5;
  ASSERT_TRUE(QvReadData(server, buf, &n, 20000));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "hello");
  const std::string log = LibraryLogText(m_root->path());
  const std::string line = "CTcpConnection::InitSocket: WSACreateEvent failed conn=";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  QvCloseConnection(client);
  QvCloseConnection(server);
}

TEST_F(ConnectionTest, InvalidAndClosedHandlesGiveTheirErrors) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  QvCloseConnection(server);
  ASSERT_EQ(GetLastError(), 0u);
  struct HandleKind {
    const char* what;
    ULONGLONG handle;
    bool closed;
  };
  const HandleKind handles[] = {{"zero", 0, false}, {"no kind bit", 5, false},
                                {"closed", server, true}};
  for (const auto& hk : handles) {
    for (const auto& c : ExportCases()) {
      SetLastError(0xDEAD);
      BOOL ok = c.call(hk.handle);
      EXPECT_FALSE(ok) << c.name << " on " << hk.what;
      if (c.setsError) {
        EXPECT_EQ(GetLastError(), hk.closed ? c.closedError : c.noKindError)
            << c.name << " on " << hk.what;
      }
    }
    // Flushing has nothing to do for any handle.
    EXPECT_TRUE(QvFlushData(hk.handle)) << hk.what;
  }
  // A handle over the session proxy that no session owns.
  DWORD n = 4;
  BYTE b[4];
  EXPECT_FALSE(QvReadData(QV_HANDLE_PROXY | 1, b, &n, 10));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  QvCloseConnection(client);
}

TEST_F(ConnectionTest, HandlesCountUpAndFailedAcceptUsesANumber) {
  WORD port = 0;
  ULONGLONG l = ListenLoopback(&port);
  EXPECT_EQ(l, QV_HANDLE_TCP + 1);
  ProtocolParameter p = TcpParam("127.0.0.1", port);
  ULONGLONG c = QvConnectTo(&p, 0, 1);
  EXPECT_EQ(c, QV_HANDLE_TCP + 2);
  ULONGLONG a = QvGetConnectionHandle(l);
  EXPECT_EQ(a, QV_HANDLE_TCP + 3);
  // Accepting on a connection that is no listener fails and still draws a number.
  EXPECT_EQ(QvGetConnectionHandle(c), 0u);
  ULONGLONG c2 = QvConnectTo(&p, 0, 1);
  EXPECT_EQ(c2, QV_HANDLE_TCP + 5);
  for (ULONGLONG h : {c2, a, c, l}) QvCloseConnection(h);
  // A second close of the same handle finds nothing.
  QvCloseConnection(l);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ConnectionTest, UnknownAddressTypesGiveNoHandleAndNoError) {
  for (DWORD type : {0u, 4u}) {
    ProtocolParameter p = TcpParam("127.0.0.1", 1, type);
    SetLastError(0xDEAD);
    EXPECT_EQ(QvConnectTo(&p, 0, 1), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(0xDEAD);
    EXPECT_EQ(QvListenFromAddrW(&p), 0u);
    EXPECT_EQ(GetLastError(), 0u);
  }
}

TEST_F(ConnectionTest, ReadCases) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  BYTE buf[64];

  // Nothing arrived within the time-out.
  DWORD n = 8;
  EXPECT_FALSE(QvReadData(server, buf, &n, 50));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

  // Some bytes, then the time-out: success with the shorter count.
  DWORD w = 5;
  ASSERT_TRUE(QvWriteData(client, "hello", &w, 0));
  n = 10;
  ASSERT_TRUE(QvReadData(server, buf, &n, 200));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);

  // Return-partial: back as soon as some bytes are there.
  w = 3;
  ASSERT_TRUE(QvWriteData(client, "abc", &w, 0));
  n = sizeof(buf);
  ASSERT_TRUE(QvReadReceivedData(server, buf, &n));
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 3u);
  if (n < 3) {
    DWORD rest = 3 - n;
    ASSERT_TRUE(QvReadData(server, buf + n, &rest, 5000));
  }

  // A zero-byte write and a zero-byte read fail.
  w = 0;
  EXPECT_FALSE(QvWriteData(client, "x", &w, 0));
  EXPECT_EQ(GetLastError(), kFunctionFailed);
  n = 0;
  EXPECT_FALSE(QvReadData(server, buf, &n, 10));
  EXPECT_EQ(GetLastError(), ERROR_NOT_CONNECTED);

  // The peer closed with nothing left: not ready.
  QvCloseConnection(client);
  n = 4;
  EXPECT_FALSE(QvReadData(server, buf, &n, 5000));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  QvCloseConnection(server);
}

TEST_F(ConnectionTest, PeerCloseAfterDataStillDeliversTheData) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  DWORD w = 6;
  ASSERT_TRUE(QvWriteData(client, "abcdef", &w, 0));
  QvCloseConnection(client);
  BYTE buf[16];
  DWORD n = 16;
  ASSERT_TRUE(QvReadData(server, buf, &n, 5000));
  EXPECT_EQ(n, 6u);
  QvCloseConnection(server);
}

TEST_F(ConnectionTest, CloseDuringABlockedReadWakesTheReader) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  std::atomic<bool> started{false};
  DWORD readError = 0;
  BOOL readOk = TRUE;
  std::thread reader([&] {
    BYTE buf[16];
    DWORD n = 16;
    started = true;
    readOk = QvReadData(server, buf, &n, INFINITE);
    readError = GetLastError();
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return started.load(); }));
  QvCloseConnection(server);
  reader.join();
  EXPECT_FALSE(readOk);
  // Either the stop reached the read inside the connection, or the read came after the close.
  EXPECT_TRUE(readError == ERROR_NOT_CONNECTED || readError == ERROR_FILE_NOT_FOUND) << readError;
  QvCloseConnection(client);
}

// The system call a thread sleeps in, from /proc (-1: running, or not readable).
long SleepingSyscall(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running") return -1;
  char* end = nullptr;
  const long nr = std::strtol(first.c_str(), &end, 10);
  return end && *end == '\0' ? nr : -1;
}

enum class ReadKind { kWhole, kPartial };

BOOL ReadOnce(ReadKind kind, ULONGLONG h, BYTE* buf, DWORD* n, DWORD timeout) {
  return kind == ReadKind::kWhole ? QvReadData(h, buf, n, timeout)
                                  : corvex::ReadAvailableWithin(h, buf, n, timeout);
}

// A plain reader with nothing to read sleeps inside its receive (one call per read, no wait
// before it), also after reads that found data; a close wakes it at once, whatever its
// time-out, and it reports the close.
TEST_F(ConnectionTest, APlainReaderSleepsInItsReceiveAndACloseWakesIt) {
  struct Case {
    const char* name;
    ReadKind kind;
    DWORD timeout;
    bool readFirst;  // a read that found data came before
  };
  const Case cases[] = {
      {"whole, no time-out", ReadKind::kWhole, INFINITE, false},
      {"whole, long time-out, after data", ReadKind::kWhole, 600000, true},
      {"partial, no time-out, after data", ReadKind::kPartial, INFINITE, true},
      {"partial, long time-out", ReadKind::kPartial, 600000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONGLONG client = 0, server = 0;
    ConnectPair(&client, &server);
    BYTE buf[16];
    if (c.readFirst) {
      DWORD w = 4;
      ASSERT_TRUE(QvWriteData(client, "data", &w, 0));
      DWORD n = 4;
      ASSERT_TRUE(QvReadData(server, buf, &n, 20000));
    }
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    BOOL readOk = TRUE;
    DWORD readError = 0;
    std::thread reader([&] {
      tid = static_cast<long>(::syscall(SYS_gettid));
      DWORD n = sizeof(buf);
      readOk = ReadOnce(c.kind, server, buf, &n, c.timeout);
      readError = GetLastError();
      done = true;
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return tid.load() != 0; }));
    const bool inReceive = kvtest::WaitUntil(
        [&] { return SleepingSyscall(tid.load()) == SYS_recvfrom; }, std::chrono::seconds(30));
    const long sleepingIn = SleepingSyscall(tid.load());
    QvCloseConnection(server);
    // Promptly: nothing but the close can end this read.
    const bool woke = kvtest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30));
    if (!woke) QvCloseConnection(client);  // the peer's end frees the reader for the join
    reader.join();
    EXPECT_TRUE(inReceive) << "sleeping in system call " << sleepingIn;
    EXPECT_TRUE(woke);
    EXPECT_FALSE(readOk);
    EXPECT_EQ(readError, static_cast<DWORD>(ERROR_NOT_CONNECTED));
    QvCloseConnection(client);
  }
}

// Each read waits as long as its own time-out says, whatever the one before asked: a short
// time-out after a long one ends in time (a ping slice after a long read), a longer one after
// a short one is waited in full, and a time-out that shrinks a little at every call (the
// session's slices) is honoured at every call.
TEST_F(ConnectionTest, EachReadWaitsForItsOwnTimeOut) {
  struct Step {
    DWORD timeout;
    bool data;  // the peer sends before the read (it returns at once)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"short after a long one that got data", {{60000, true}, {200, false}}},
      {"short after a long one that timed out", {{1500, false}, {100, false}}},
      {"long after a short one", {{100, false}, {600, false}}},
      {"shrinking slices",
       {{2000, true}, {1990, true}, {1900, true}, {1850, false}, {1800, true}, {150, false}}},
  };
  for (const ReadKind kind : {ReadKind::kWhole, ReadKind::kPartial}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == ReadKind::kWhole ? ", whole" : ", partial"));
      ULONGLONG client = 0, server = 0;
      ConnectPair(&client, &server);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& st = c.steps[i];
        if (st.data) {
          DWORD w = 3;
          ASSERT_TRUE(QvWriteData(client, "abc", &w, 0));
        }
        BYTE buf[3];
        DWORD n = sizeof(buf);
        const auto begin = std::chrono::steady_clock::now();
        const BOOL ok = ReadOnce(kind, server, buf, &n, st.timeout);
        const DWORD error = GetLastError();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begin)
                            .count();
        if (st.data) {
          ASSERT_TRUE(ok);
          if (n < 3) {  // a partial read may take the bytes in two pieces
            DWORD rest = 3 - n;
            ASSERT_TRUE(QvReadData(server, buf + n, &rest, 20000));
          }
          continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
        // The tick count the library measures with may run up to a tick behind.
        EXPECT_GE(ms + 20, static_cast<long long>(st.timeout));
        // Ended by its own time-out, not by an earlier, longer one (generous under load).
        if (i > 0 && c.steps[i - 1].timeout > st.timeout + 1000) {
          EXPECT_LT(ms, 1000 + st.timeout);
        }
      }
      QvCloseConnection(client);
      QvCloseConnection(server);
    }
  }
}

// After a read made the socket wait inside its receives, sends still never wait where they
// must not: a write that must not wait returns on a full socket, and a write to a peer that
// reads nothing gives up after the write time-out instead of hanging in the send.
TEST_F(ConnectionTest, WritesNeverWaitInsideTheSendOnceReadsBlock) {
  corvex::CTcpConnection::SetWriteTimeoutForTesting(300);
  ULONGLONG l = 0, s = 0;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &peer, &s));
  BYTE one = 0;
  DWORD n = 1;
  ASSERT_TRUE(SendAll(peer, "x", 1));
  ASSERT_TRUE(QvReadData(s, &one, &n, 20000));
  std::atomic<bool> done{false};
  bool full = false;
  BOOL writeOk = TRUE;
  std::thread writer([&] {
    std::vector<BYTE> block(1 << 20, 0x33);
    for (int i = 0; i < 1024 && !full; ++i) {
      DWORD w = static_cast<DWORD>(block.size());
      if (!corvex::WriteNoWait(s, block.data(), &w)) break;
      full = w == 0;
    }
    for (int i = 0; i < 256 && writeOk; ++i) {
      DWORD w = static_cast<DWORD>(block.size());
      writeOk = QvWriteData(s, block.data(), &w, 0);
    }
    done = true;
  });
  const bool returned = kvtest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(60));
  if (!returned) QvCloseConnection(s);  // wakes a send that hangs, for the join
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(full);
  EXPECT_FALSE(writeOk);
  QvCloseConnection(s);
  QvCloseConnection(l);
  ::close(peer);
}

TEST_F(ConnectionTest, LargeTransferArrivesIntact) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  std::vector<BYTE> out(3 << 20);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(i * 131 + (i >> 12));
  std::thread writer([&] {
    DWORD n = static_cast<DWORD>(out.size());
    EXPECT_TRUE(QvWriteData(client, out.data(), &n, 0));
  });
  std::vector<BYTE> in(out.size());
  DWORD n = static_cast<DWORD>(in.size());
  ASSERT_TRUE(QvReadData(server, in.data(), &n, 20000));
  writer.join();
  EXPECT_EQ(n, in.size());
  EXPECT_TRUE(in == out);
  QvCloseConnection(client);
  QvCloseConnection(server);
}

TEST_F(ConnectionTest, WriteToAPeerThatReadsNothingGivesUpAndBreaks) {
  corvex::CTcpConnection::SetWriteTimeoutForTesting(300);
  ULONGLONG l = 0, s = 0;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &peer, &s));
  EventRecorder rec;
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(s, BROKENCONNECTION, &EventRecorder::OnEvent,
                                                 rec.context()));
  std::vector<BYTE> block(1 << 20, 0x5A);
  BOOL ok = TRUE;
  for (int i = 0; i < 256 && ok; ++i) {
    DWORD n = static_cast<DWORD>(block.size());
    ok = QvWriteData(s, block.data(), &n, 0);
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(rec.WaitFor(BROKENCONNECTION));
  QvCloseConnection(s);
  QvCloseConnection(l);
  ::close(peer);
}

// A write that must not wait takes what the socket has room for and returns at once, also
// while the peer reads nothing (then it takes nothing); what it took arrives whole, in order.
TEST_F(ConnectionTest, AWriteThatMustNotWaitTakesWhatTheSocketHoldsAndReturns) {
  ULONGLONG l = 0, s = 0;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &peer, &s));
  auto byteAt = [](uint64_t pos) { return static_cast<BYTE>(pos * 7 + (pos >> 16)); };
  std::vector<BYTE> block(1 << 20);
  uint64_t taken = 0;
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i) {  // at most 1 GiB: far more than a socket holds
    for (size_t k = 0; k < block.size(); ++k) block[k] = byteAt(taken + k);
    DWORD n = static_cast<DWORD>(block.size());
    ASSERT_TRUE(corvex::WriteNoWait(s, block.data(), &n));
    ASSERT_LE(n, block.size());
    full = n == 0;
    taken += n;
  }
  EXPECT_TRUE(full);
  EXPECT_GT(taken, 0u);
  std::vector<BYTE> got(64 * 1024);
  for (uint64_t pos = 0; pos < taken;) {
    const ssize_t r = ::recv(peer, got.data(), std::min<uint64_t>(got.size(), taken - pos), 0);
    ASSERT_GT(r, 0);
    for (ssize_t k = 0; k < r; ++k) ASSERT_EQ(got[k], byteAt(pos + k)) << "byte " << pos + k;
    pos += static_cast<uint64_t>(r);
  }
  QvCloseConnection(s);
  QvCloseConnection(l);
  ::close(peer);
}

TEST_F(ConnectionTest, CleanUpWaitsForAReadInProgress) {
  ULONGLONG l = 0, s = 0;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &peer, &s));
  std::atomic<bool> readDone{false}, cleanupDone{false};
  std::atomic<long> tid{0};
  std::thread reader([&] {
    tid = static_cast<long>(::syscall(SYS_gettid));
    BYTE buf[4];
    DWORD n = 4;
    EXPECT_TRUE(QvReadData(s, buf, &n, 60000));
    readDone = true;
  });
  // Waiting for data inside the library, not about to enter it: a clean-up that came first
  // would refuse the read.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return tid.load() != 0; }));
  const bool inReceive = kvtest::WaitUntil(
      [&] { return SleepingSyscall(tid.load()) == SYS_recvfrom; }, std::chrono::seconds(30));
  if (!inReceive) ::close(peer);  // frees the reader for the join
  if (!inReceive) reader.join();
  ASSERT_TRUE(inReceive);
  std::thread cleaner([&] {
    QvCleanUp();
    cleanupDone = true;
  });
  // The clean-up holds on while the read is inside the library.
  EXPECT_FALSE(kvtest::WaitUntil([&] { return cleanupDone.load(); }, std::chrono::milliseconds(300)));
  // New calls are refused meanwhile.
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    DWORD st;
    return !QvGetConnectionState(s, &st) && GetLastError() == ERROR_DLL_INIT_FAILED;
  }));
  ASSERT_TRUE(SendAll(peer, "data", 4));
  reader.join();
  cleaner.join();
  EXPECT_TRUE(readDone);
  EXPECT_TRUE(cleanupDone);
  ::close(peer);
}

TEST_F(ConnectionTest, RefusedPortReportsInvalidPortOnceThenFailed) {
  PortReservation closed;  // bound, not listening: connects are refused
  // The attempts after the first wait for the test's steps, so the registration below comes
  // before the last one whatever the load: only the last event is replayed to a late
  // registration.
  corvex::CTcpConnection::HoldAttemptsForTesting(true);
  ProtocolParameter p = TcpParam("127.0.0.1", closed.port());
  EventRecorder rec;
  ULONGLONG c = QvConnectTo(&p, 0, 3);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(c, INVALIDPORT | INVALIDADRESS | CONNECTIONFAILED | CONNECTED,
                                                 &EventRecorder::OnEvent, rec.context()));
  // The registration may come after the first refusal: then its replay delivers it.
  ASSERT_TRUE(rec.WaitFor(INVALIDPORT));
  corvex::CTcpConnection::StepAttemptsForTesting(1);
  // The second refusal may still be under way, the third attempt cannot have started.
  DWORD state = 0;
  EXPECT_TRUE(QvGetConnectionState(c, &state));
  EXPECT_NE(state, CONNECTIONFAILED);
  corvex::CTcpConnection::StepAttemptsForTesting(1);
  ASSERT_TRUE(rec.WaitFor(CONNECTIONFAILED));
  // Three refusals give one INVALIDPORT.
  EXPECT_EQ(rec.Events(), (std::vector<DWORD>{INVALIDPORT, CONNECTIONFAILED}));
  EXPECT_TRUE(QvGetConnectionState(c, &state));
  EXPECT_EQ(state, CONNECTIONFAILED);
  QvCloseConnection(c);
}

TEST_F(ConnectionTest, AddressThatIsNoNumericIPv4FailsThroughEvents) {
  m_resolver.Add("somewhere.test", "127.0.0.1");
  ProtocolParameter p = TcpParam("somewhere.test", 1);
  // The second attempt waits for the step, after the registration (see above).
  corvex::CTcpConnection::HoldAttemptsForTesting(true);
  EventRecorder rec;
  ULONGLONG c = QvConnectTo(&p, 0, 2);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(c, INVALIDADRESS | CONNECTIONFAILED,
                                                 &EventRecorder::OnEvent, rec.context()));
  ASSERT_TRUE(rec.WaitFor(INVALIDADRESS));
  corvex::CTcpConnection::StepAttemptsForTesting(1);
  ASSERT_TRUE(rec.WaitFor(CONNECTIONFAILED));
  EXPECT_EQ(rec.Events(), (std::vector<DWORD>{INVALIDADRESS, CONNECTIONFAILED}));
  QvCloseConnection(c);
}

// A connection closed while its next attempt is held ends at once: the close wakes the wait.
TEST_F(ConnectionTest, CloseEndsAConnectWaitingForItsNextAttempt) {
  PortReservation closed;
  corvex::CTcpConnection::HoldAttemptsForTesting(true);
  ProtocolParameter p = TcpParam("127.0.0.1", closed.port());
  EventRecorder rec;
  ULONGLONG c = QvConnectTo(&p, 0, 3);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(c, INVALIDPORT | CONNECTIONFAILED,
                                                 &EventRecorder::OnEvent, rec.context()));
  ASSERT_TRUE(rec.WaitFor(INVALIDPORT));
  QvCloseConnection(c);
  QvCleanUp();  // joins the connect thread: returns only if the held wait ended
  EXPECT_EQ(rec.Count(CONNECTIONFAILED), 0u);
  ASSERT_EQ(QvInit(), 0);
}

TEST_F(ConnectionTest, LateRegistrationGetsTheReplayAndMasksAreKeptPerCallback) {
  WORD port = 0;
  ULONGLONG l = ListenLoopback(&port);
  ProtocolParameter p = TcpParam("127.0.0.1", port);
  ULONGLONG c = QvConnectTo(&p, 0, 1);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    DWORD st = 0;
    return QvGetConnectionState(c, &st) && st == CONNECTED;
  }));
  EventRecorder rec;
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(c, CONNECTED, &EventRecorder::OnEvent, rec.context()));
  EXPECT_TRUE(rec.WaitFor(CONNECTED));
  // The same callback with the same mask is refused; with another mask the mask changes.
  EXPECT_FALSE(QvRegisterConnectionEventsCallback(c, CONNECTED, &EventRecorder::OnEvent, rec.context()));
  EXPECT_EQ(GetLastError(), kFunctionFailed);
  EXPECT_TRUE(QvRegisterConnectionEventsCallback(c, BROKENCONNECTION, &EventRecorder::OnEvent, rec.context()));
  ULONGLONG a = QvGetConnectionHandle(l);
  QvCloseConnection(a);
  EXPECT_TRUE(rec.WaitFor(BROKENCONNECTION));
  QvCloseConnection(c);
  QvCloseConnection(l);
}

EventRecorder* g_first = nullptr;
EventRecorder* g_second = nullptr;
void CallbackA(ULONGLONG h, DWORD e, ULONGLONG) { EventRecorder::OnEvent(h, e, reinterpret_cast<ULONGLONG>(g_first)); }
void CallbackB(ULONGLONG h, DWORD e, ULONGLONG) { EventRecorder::OnEvent(h, e, reinterpret_cast<ULONGLONG>(g_second)); }

TEST_F(ConnectionTest, OnlyTheFirstMatchingCallbackIsCalled) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  EventRecorder a, b;
  // The callback with the lower address comes first.
  bool aFirst = std::less<void*>()(reinterpret_cast<void*>(&CallbackA), reinterpret_cast<void*>(&CallbackB));
  g_first = aFirst ? &a : &b;
  g_second = aFirst ? &b : &a;
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(server, BROKENCONNECTION, &CallbackA, 0));
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(server, BROKENCONNECTION | CONNECTED, &CallbackB, 0));
  QvCloseConnection(client);
  ASSERT_TRUE(g_first->WaitFor(BROKENCONNECTION));
  QvCloseConnection(server);
  EXPECT_EQ(g_second->Count(BROKENCONNECTION), 0u);
  EXPECT_EQ(g_first->Count(BROKENCONNECTION), 1u);
}

std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_releaseCallback{false};
std::atomic<int> g_callbackRuns{0};
void BlockingCallback(ULONGLONG, DWORD, ULONGLONG) {
  ++g_callbackRuns;
  g_inCallback = true;
  kvtest::WaitUntil([] { return g_releaseCallback.load(); }, std::chrono::seconds(30));
  g_inCallback = false;
}

TEST_F(ConnectionTest, CloseWaitsForACallbackInProgressAndNoneRunsAfterIt) {
  g_inCallback = false;
  g_releaseCallback = false;
  g_callbackRuns = 0;
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(server, BROKENCONNECTION, &BlockingCallback, 0));
  QvCloseConnection(client);
  ASSERT_TRUE(kvtest::WaitUntil([] { return g_inCallback.load(); }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    QvCloseConnection(server);
    closed = true;
  });
  // The owner may free what the callback uses once the close returns: so it returns only
  // after the callback.
  EXPECT_FALSE(kvtest::WaitUntil([&] { return closed.load(); }, std::chrono::milliseconds(300)));
  g_releaseCallback = true;
  closer.join();
  EXPECT_FALSE(g_inCallback.load());
  EXPECT_EQ(g_callbackRuns.load(), 1);
}

TEST_F(ConnectionTest, ListenerEventsAndPortInUse) {
  WORD port = 0;
  ULONGLONG l = ListenLoopback(&port);
  ASSERT_NE(l, 0u);
  EventRecorder rec;
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(l, CONNECTED, &EventRecorder::OnEvent, rec.context()));
  int peer = ConnectRaw(port);
  ASSERT_TRUE(rec.WaitFor(CONNECTED));
  ULONGLONG a = QvGetConnectionHandle(l);
  EXPECT_NE(a, 0u);
  // An accepted connection has no event of its own yet.
  DWORD st = 0xFF;
  EXPECT_TRUE(QvGetConnectionState(a, &st));
  EXPECT_EQ(st, 0u);

  ProtocolParameter p = TcpParam("127.0.0.1", port);
  EXPECT_EQ(QvListenFromAddrW(&p), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEADDRINUSE));
  QvCloseConnection(a);
  QvCloseConnection(l);
  ::close(peer);
}

TEST_F(ConnectionTest, ListenFromWTakesEveryAddressListenFromAddrWOnlyTheGivenOne) {
  PortReservation r1, r2;
  ProtocolParameter all = TcpParam("127.0.0.1", r1.port());
  ULONGLONG l1 = QvListenFromW(&all);
  ASSERT_NE(l1, 0u);
  EXPECT_EQ(all.szAddress[0], 0);  // the caller's text was emptied
  ProtocolParameter one = TcpParam("127.0.0.1", r2.port());
  ULONGLONG l2 = QvListenFromAddrW(&one);
  ASSERT_NE(l2, 0u);
  auto connectTo = [](const char* addr, WORD port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connectTo("127.0.0.2", r1.port()));
  EXPECT_FALSE(connectTo("127.0.0.2", r2.port()));
  EXPECT_TRUE(connectTo("127.0.0.1", r2.port()));
  QvCloseConnection(l1);
  QvCloseConnection(l2);
}

TEST_F(ConnectionTest, ManyThreadsOpenUseAndCloseConnectionsAtOnce) {
  WORD port = 0;
  ULONGLONG l = ListenLoopback(&port);
  ASSERT_NE(l, 0u);
  // One thread accepts and echoes each connection on a thread of its own, closing it when
  // the peer goes; the workers connect, exchange, and close, some while the echo still reads.
  std::atomic<bool> stop{false};
  std::vector<std::thread> echoes;
  std::mutex echoesLock;
  std::thread acceptor([&] {
    while (!stop) {
      ULONGLONG a = QvGetConnectionHandle(l);
      if (!a) break;
      std::lock_guard<std::mutex> lock(echoesLock);
      echoes.emplace_back([a] {
        char buf[64];
        for (;;) {
          DWORD n = sizeof(buf);
          if (!QvReadReceivedData(a, buf, &n)) break;
          if (!QvWriteData(a, buf, &n, 0)) break;
        }
        QvCloseConnection(a);
      });
    }
  });
  std::atomic<int> exchanged{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        ProtocolParameter p = TcpParam("127.0.0.1", port);
        ULONGLONG c = QvConnectTo(&p, 0, 1);
        if (!c) continue;
        if (!kvtest::WaitUntil([&] {
              DWORD st = 0;
              return QvGetConnectionState(c, &st) && st == CONNECTED;
            })) {
          QvCloseConnection(c);
          continue;
        }
        char msg[16];
        std::snprintf(msg, sizeof(msg), "w%d-%d", t, i);
        DWORD n = static_cast<DWORD>(std::strlen(msg));
        char back[16] = {};
        DWORD m = n;
        if (QvWriteData(c, msg, &n, 0) && QvReadData(c, back, &m, 10000) &&
            std::memcmp(back, msg, m) == 0) {
          ++exchanged;
        }
        if (i % 3 == 0) {
          // Close while another thread of ours is inside a read of the same handle.
          std::thread reader([c] {
            char b[4];
            DWORD k = 4;
            QvReadData(c, b, &k, 5000);
          });
          QvCloseConnection(c);
          reader.join();
        } else {
          QvCloseConnection(c);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(exchanged.load(), 6 * 15);
  stop = true;
  QvCloseConnection(l);  // ends the acceptor's wait
  acceptor.join();
  std::lock_guard<std::mutex> lock(echoesLock);
  for (auto& e : echoes) e.join();
}

TEST_F(ConnectionTest, ConnectionInfoInNetworkByteOrder) {
  ULONGLONG client = 0, server = 0, listener = 0;
  ConnectPair(&client, &server, &listener);
  DWORD la = 0, lp = 0, ra = 0, rp = 0;
  ASSERT_TRUE(QvGetTcpConnectionInfo(server, &la, &lp, &ra, &rp));
  DWORD cla = 0, clp = 0, cra = 0, crp = 0;
  ASSERT_TRUE(QvGetTcpConnectionInfo(client, &cla, &clp, &cra, &crp));
  EXPECT_EQ(la, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ra, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(lp, crp);
  EXPECT_EQ(rp, clp);
  EXPECT_LE(lp, 0xFFFFu);
  // Null outputs are skipped.
  EXPECT_TRUE(QvGetTcpConnectionInfo(server, nullptr, &lp, nullptr, nullptr));
  // A listener has no peer.
  EXPECT_FALSE(QvGetTcpConnectionInfo(listener, &la, &lp, &ra, &rp));
  for (ULONGLONG h : {client, server, listener}) QvCloseConnection(h);
}

}  // namespace
}  // namespace corvex_test
