// Named pipes: names, connecting, overlapped I/O, cancel, busy and missing pipes, stale
// sockets, peer checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pal/file.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/security.h"
#include "pal/sync.h"
#include "pal/testing/scoped_handle.h"
#include "pal/testing/testing.h"
#include "pal/thread.h"

namespace {

const char16_t kName[] = u"\\\\.\\pipe\\kv-test";

using Handle = kvtest::ScopedHandle;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }  // a SIGPIPE would end the test

  HANDLE MakeServer(DWORD maxInstances = 4, const char16_t* name = kName) {
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, maxInstances,
                            4096, 4096, 1000, nullptr);
  }
  HANDLE OpenClient(DWORD flags = FILE_FLAG_OVERLAPPED, const char16_t* name = kName) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  }
  // Server instance and client end, connected.
  void Connect(Handle& server, Handle& client) {
    server.reset(MakeServer());
    ASSERT_TRUE(server.valid()) << GetLastError();
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ASSERT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    client.reset(OpenClient());
    ASSERT_TRUE(client.valid()) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    DWORD n = 99;
    ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE)) << GetLastError();
    EXPECT_EQ(n, 0u);
  }
  // One overlapped read; waits for it.
  DWORD ReadSome(HANDLE h, void* buf, DWORD len, DWORD* got) {
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev;
    if (!ReadFile(h, buf, len, got, &ov) && GetLastError() != ERROR_IO_PENDING) return GetLastError();
    if (WaitForSingleObject(ev, 10000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    return GetOverlappedResult(h, &ov, got, FALSE) ? ERROR_SUCCESS : GetLastError();
  }
  // Writes chunk after chunk with ov until one has to wait (it stays pending on ov).
  static bool FillUntilAWriteWaits(HANDLE h, const std::vector<char>& chunk, OVERLAPPED* ov) {
    DWORD n = 0;
    for (int i = 0; i < 64; ++i) {
      if (WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, ov)) continue;
      return GetLastError() == ERROR_IO_PENDING;
    }
    return false;
  }
  DWORD WriteAll(HANDLE h, const void* buf, DWORD len) {
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0;
    if (!WriteFile(h, buf, len, &n, &ov) && GetLastError() != ERROR_IO_PENDING) return GetLastError();
    if (WaitForSingleObject(ev, 10000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
    if (!GetOverlappedResult(h, &ov, &n, FALSE)) return GetLastError();
    return n == len ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
  }

  kvtest::ScopedRoot root_;
};

TEST(PipeNames, MapOneToOneAndStayInTheSocketFolder) {
  kvtest::ScopedRoot root;
  struct Case {
    std::u16string name;
    std::string file;
  } cases[] = {
      {u"309C56E8-A949-4ec2-8F32-FC3A6B623F1F", "309C56E8-A949-4ec2-8F32-FC3A6B623F1F"},
      {u"proxy:3", "proxy:3"},
      {u"a/b", "a%002Fb"},
      {u"a\\b", "a%005Cb"},
      {u"100%", "100%0025"},
      {u"..", "%002E."},
      {u".hidden", "%002Ehidden"},
      {u"x.y", "x.y"},
      {u"\u00e9 ", "%00E9%0020"},
  };
  for (const auto& c : cases) {
    DWORD e = 1;
    EXPECT_EQ(pal::PipeSocketPath(c.name, &e), PalPipeDir() + "/" + c.file);
    EXPECT_EQ(e, ERROR_SUCCESS);
  }
  DWORD e = 0;
  EXPECT_EQ(pal::PipeSocketPath(u"", &e), "");
  EXPECT_EQ(e, ERROR_INVALID_NAME);
  EXPECT_EQ(pal::PipeSocketPath(std::u16string(120, u'x'), &e), "");
  EXPECT_EQ(e, ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(PipeTest, ConnectsAndCarriesBytesBothWays) {
  Handle server, client;
  Connect(server, client);
  struct stat st;
  ASSERT_EQ(stat(PalPipeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::vector<char> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // A write larger than the socket buffer completes later, on the pipe I/O thread.
  std::thread writer([&] { EXPECT_EQ(WriteAll(client, big.data(), big.size()), ERROR_SUCCESS); });
  std::vector<char> got;
  while (got.size() < big.size()) {
    char buf[65536];
    DWORD n = 0;
    ASSERT_EQ(ReadSome(server, buf, sizeof(buf), &n), ERROR_SUCCESS);
    got.insert(got.end(), buf, buf + n);
  }
  writer.join();
  EXPECT_EQ(got, big);

  ASSERT_EQ(WriteAll(server, "pong", 4), ERROR_SUCCESS);
  char buf[16];
  DWORD n = 0;
  ASSERT_EQ(ReadSome(client, buf, sizeof(buf), &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "pong");

  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
  ULONG session = 0xFFFFFFFF, own = 0;
  ASSERT_TRUE(GetNamedPipeClientSessionId(server, &session));
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), reinterpret_cast<DWORD*>(&own)));
  EXPECT_EQ(session, own);
  EXPECT_TRUE(FlushFileBuffers(server));
}

TEST_F(PipeTest, ClientBeforeConnectGivesPipeConnected) {
  Handle server(MakeServer());
  ASSERT_TRUE(server.valid());
  Handle client(OpenClient());
  ASSERT_TRUE(client.valid()) << GetLastError();
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  ASSERT_EQ(WriteAll(client, "hi", 2), ERROR_SUCCESS);
  char buf[4];
  DWORD n = 0;
  ASSERT_EQ(ReadSome(server, buf, sizeof(buf), &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "hi");
}

TEST_F(PipeTest, MissingBusyAndWaitNamedPipe) {
  // No instance at all: the name does not exist.
  EXPECT_FALSE(OpenClient() != INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeW(kName, 100));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Handle server, client;
  server.reset(CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 0, 0,
                                300, nullptr));
  ASSERT_TRUE(server.valid());
  EXPECT_TRUE(WaitNamedPipeW(kName, NMPWAIT_USE_DEFAULT_WAIT));
  client.reset(OpenClient());
  ASSERT_TRUE(client.valid());
  // The only instance is taken: a second one cannot be made, a second client is refused.
  EXPECT_EQ(MakeServer(1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The default wait is the server's 300 ms; an explicit one is honoured as well.
  EXPECT_FALSE(WaitNamedPipeW(kName, NMPWAIT_USE_DEFAULT_WAIT));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_FALSE(WaitNamedPipeW(kName, 50));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  // Once the client leaves and the instance takes a new one, a waiter gets through.
  std::thread freer([&] {
    client.reset();
    ASSERT_TRUE(DisconnectNamedPipe(server));
    OVERLAPPED ov{};
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = ev;
    ConnectNamedPipe(server, &ov);
    CancelIo(server);
  });
  EXPECT_TRUE(WaitNamedPipeW(kName, 10000)) << GetLastError();
  freer.join();

  // Closing the last instance removes the name.
  server.reset();
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, ClientWaitsForTheNextInstanceBelowTheLimit) {
  Handle first(MakeServer(2));
  ASSERT_TRUE(first.valid());
  Handle a(OpenClient());
  ASSERT_TRUE(a.valid());
  // Every instance is taken but the server may make one more: the client is held for it.
  HANDLE got = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  std::thread late([&] {
    got = OpenClient();
    error = GetLastError();
  });
  Handle second(MakeServer(2));
  ASSERT_TRUE(second.valid());
  late.join();
  Handle b(got);
  ASSERT_TRUE(b.valid()) << error;
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  if (!ConnectNamedPipe(second, &ov)) {
    DWORD e = GetLastError();
    ASSERT_TRUE(e == ERROR_PIPE_CONNECTED || e == ERROR_IO_PENDING) << e;
    if (e == ERROR_IO_PENDING) { ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0); }
  }
  ASSERT_EQ(WriteAll(b, "b", 1), ERROR_SUCCESS);
  char buf[2];
  DWORD n = 0;
  ASSERT_EQ(ReadSome(second, buf, sizeof(buf), &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "b");
}

TEST_F(PipeTest, PendingReadCompletesLaterAndCancelEndsIt) {
  Handle server, client;
  Connect(server, client);
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  char buf[8];
  DWORD n = 0;
  ASSERT_FALSE(ReadFile(server, buf, sizeof(buf), &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_EQ(WriteAll(client, "abc", 3), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(std::string(buf, n), "abc");

  ASSERT_FALSE(ReadFile(server, buf, sizeof(buf), &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(CancelIo(server));
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  // The pipe still works after a cancelled read.
  ASSERT_EQ(WriteAll(client, "d", 1), ERROR_SUCCESS);
  ASSERT_EQ(ReadSome(server, buf, sizeof(buf), &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "d");
}

TEST_F(PipeTest, WriteToAPeerThatNeverReadsIsCancelled) {
  Handle server, client;
  Connect(server, client);
  std::vector<char> chunk(1 << 20, 'x');
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD n = 0;
  ASSERT_TRUE(FillUntilAWriteWaits(server, chunk, &ov));
  EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
  ASSERT_TRUE(CancelIo(server));
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_LT(n, chunk.size());
}

// The gathered write sends its pieces in order and never waits: a full pipe, or an
// overlapped write still queued (which must go first), takes nothing.
TEST_F(PipeTest, GatheredWriteSendsPiecesInOrderAndNeverWaits) {
  Handle server, client;
  Connect(server, client);
  const PalPipePiece pieces[] = {{"ab", 2}, {nullptr, 0}, {"cde", 3}, {"f", 1}};
  DWORD sent = 99;
  ASSERT_TRUE(PalPipeWriteGather(server, pieces, 4, &sent)) << GetLastError();
  EXPECT_EQ(sent, 6u);
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_EQ(ReadSome(client, buf, sizeof buf, &got), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "abcdef");

  std::vector<char> chunk(1 << 20, 'x');
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ASSERT_TRUE(FillUntilAWriteWaits(server, chunk, &ov));
  sent = 99;
  ASSERT_TRUE(PalPipeWriteGather(server, pieces, 4, &sent)) << GetLastError();
  EXPECT_EQ(sent, 0u);  // behind the queued write, and there is no room anyway
  ASSERT_TRUE(CancelIo(server));
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);

  // The peer gone: a failure, as WriteFile reports it, and no SIGPIPE.
  client.reset();
  const PalPipePiece one[] = {{"z", 1}};
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !PalPipeWriteGather(server, one, 1, &sent);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE) << GetLastError();
}

// The read that never waits: nothing there gives 0; it never takes bytes before a queued
// overlapped read; the end of the stream fails as ReadFile reports it.
TEST_F(PipeTest, ReadNowTakesWhatIsThereAndNeverWaits) {
  Handle server, client;
  Connect(server, client);
  char buf[16] = {};
  DWORD got = 99;
  ASSERT_TRUE(PalPipeReadNow(server, buf, sizeof buf, &got)) << GetLastError();
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(WriteAll(client, "abcdef", 6), ERROR_SUCCESS);
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    return PalPipeReadNow(server, buf, 4, &got) && got > 0;
  }));
  EXPECT_EQ(std::string(buf, got), "abcd");
  ASSERT_TRUE(PalPipeReadNow(server, buf, sizeof buf, &got)) << GetLastError();
  EXPECT_EQ(std::string(buf, got), "ef");

  // A queued read goes first.
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  char pending[4] = {};
  DWORD n = 0;
  ASSERT_FALSE(ReadFile(server, pending, sizeof pending, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(PalPipeReadNow(server, buf, sizeof buf, &got)) << GetLastError();
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(WriteAll(client, "wxyz", 4), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE)) << GetLastError();
  EXPECT_EQ(std::string(pending, n), "wxyz");

  client.reset();
  DWORD error = 0;
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    if (PalPipeReadNow(server, buf, sizeof buf, &got)) return false;
    error = GetLastError();
    return true;
  }));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(PipeTest, PeerGoneGivesBrokenPipeWithoutSigpipe) {
  Handle server, client;
  Connect(server, client);
  // What the client wrote before it left is still delivered, then the end.
  ASSERT_EQ(WriteAll(client, "last words", 10), ERROR_SUCCESS);
  client.reset();
  char buf[32];
  DWORD n = 0;
  ASSERT_EQ(ReadSome(server, buf, sizeof(buf), &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "last words");
  EXPECT_EQ(ReadSome(server, buf, sizeof(buf), &n), ERROR_BROKEN_PIPE);
  std::vector<char> data(1 << 16, 'y');
  DWORD e = ERROR_SUCCESS;
  for (int i = 0; i < 4 && e == ERROR_SUCCESS; ++i) e = WriteAll(server, data.data(), data.size());
  EXPECT_EQ(e, ERROR_NO_DATA);
}

TEST_F(PipeTest, DisconnectEndsTheClientAndTheInstanceIsReused) {
  Handle server, client;
  Connect(server, client);
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  char buf[8];
  DWORD n = 0;
  ASSERT_FALSE(ReadFile(server, buf, sizeof(buf), &n, &ov));
  ASSERT_TRUE(DisconnectNamedPipe(server));
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  // The dropped client sees what a closed server end gives (pal/pipe.h), not Win32's 233.
  EXPECT_EQ(ReadSome(client, buf, sizeof(buf), &n), ERROR_BROKEN_PIPE);
  DWORD we = ERROR_SUCCESS;
  for (int i = 0; i < 4 && we == ERROR_SUCCESS; ++i) we = WriteAll(client, "x", 1);
  EXPECT_EQ(we, ERROR_NO_DATA);
  // Disconnected: no client gets the instance until the server connects again.
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  ASSERT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  Handle second(OpenClient());
  ASSERT_TRUE(second.valid()) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(DisconnectNamedPipe(second));  // a client end cannot
}

TEST_F(PipeTest, SynchronousClientHandleBlocksUntilData) {
  Handle server(MakeServer());
  ASSERT_TRUE(server.valid());
  Handle client(OpenClient(0));
  ASSERT_TRUE(client.valid()) << GetLastError();
  std::thread answer([&] {
    char buf[8];
    DWORD n = 0;
    ASSERT_EQ(ReadSome(server, buf, sizeof(buf), &n), ERROR_SUCCESS);
    ASSERT_EQ(WriteAll(server, buf, n), ERROR_SUCCESS);
  });
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client, "echo", 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  char buf[8];
  ASSERT_TRUE(ReadFile(client, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "echo");
  answer.join();
}

TEST_F(PipeTest, StaleSocketIsReplacedLiveOneIsRefused) {
  DWORD e = 0;
  std::string path = pal::PipeSocketPath(u"kv-test", &e);
  PalRootPath("run/kelvard", true);
  chmod(PalPipeDir().c_str(), 0755);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // Someone else listens on the name: a start error, not a silent take-over.
  EXPECT_EQ(MakeServer(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  close(fd);  // the file stays behind: stale
  Handle server(MakeServer());
  ASSERT_TRUE(server.valid()) << GetLastError();
  Handle client(OpenClient());
  EXPECT_TRUE(client.valid()) << GetLastError();
}

TEST_F(PipeTest, RejectsWhatIsNotSupported) {
  EXPECT_EQ(CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateNamedPipeW(u"\\\\.\\notpipe\\x", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, 0, 0, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Handle server(MakeServer());
  ASSERT_TRUE(server.valid());
  char buf[4];
  DWORD n = 0;
  OVERLAPPED ov{};
  EXPECT_FALSE(ReadFile(server, buf, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
}

// A peer of another uid (run as root: setresuid in a forked child) against each access rule.
// The socket is opened to everyone first, so the refusal must come from the peer check.
TEST_F(PipeTest, PeerOfAnotherUidMeetsTheAccessRule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  chmod(root_.path().c_str(), 0755);
  PalRootPath("run", true);
  chmod((root_.path() + "/run").c_str(), 0755);
  struct Case {
    const char16_t* sddl;
    DWORD expected;
  } cases[] = {
      {nullptr, ERROR_ACCESS_DENIED},
      {kPalSddlAdministrators, ERROR_ACCESS_DENIED},
      {kPalSddlLocalUsers, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (c.sddl) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    Handle server(CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 2, 0, 0,
                                   1000, &sa));
    LocalFree(sd);  // the pipe keeps what it needs
    ASSERT_TRUE(server.valid()) << GetLastError();
    DWORD e = 0;
    chmod(pal::PipeSocketPath(u"kv-test", &e).c_str(), 0666);
    pid_t child = fork();
    if (child == 0) {
      alarm(20);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      HANDLE h = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      _exit(h != INVALID_HANDLE_VALUE ? 0 : static_cast<int>(GetLastError() & 0x7F));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.expected) << (c.sddl ? "descriptor" : "none");
  }
}

// One local user holding many connections that never say what they want cannot lock the pipe
// for another user: pending handshakes are capped per peer uid.
TEST_F(PipeTest, SilentConnectionsOfOneUserDoNotLockOutAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  chmod(root_.path().c_str(), 0755);
  PalRootPath("run", true);
  chmod((root_.path() + "/run").c_str(), 0755);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPalSddlLocalUsers, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  Handle server(CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 0, 0, 1000, &sa));
  LocalFree(sd);
  ASSERT_TRUE(server.valid()) << GetLastError();
  DWORD e = 0;
  const std::string path = pal::PipeSocketPath(u"kv-test", &e);
  chmod(path.c_str(), 0666);

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(60);
    close(ready[0]);
    close(done[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) {  // more than the whole pipe's cap, all silent
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(98);
      held.push_back(fd);
    }
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(97);
    (void)!read(done[0], &c, 1);  // hold them until the parent is done
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  // Each client of this uid gets the single instance in turn.
  for (int i = 0; i < 5; ++i) {
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ASSERT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    Handle client(OpenClient());
    ASSERT_TRUE(client.valid()) << "client " << i << ": " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE)) << GetLastError();
    ASSERT_TRUE(DisconnectNamedPipe(server));
  }
  c = 1;
  (void)!write(done[1], &c, 1);
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A client does not talk to a socket that neither root nor its own uid made.
TEST_F(PipeTest, ClientRefusesAServerOfAnotherUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server under another uid";
  chmod(root_.path().c_str(), 0755);
  PalRootPath("run/kelvard", true);
  chmod((root_.path() + "/run").c_str(), 0755);
  chmod(PalPipeDir().c_str(), 0777);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(20);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    DWORD e = 0;
    std::string path = pal::PipeSocketPath(u"kv-test", &e);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) _exit(98);
    chmod(path.c_str(), 0666);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(97);
    int a = accept(fd, nullptr, nullptr);
    char got = 0;
    // Anything received means the client spoke to us.
    _exit(a >= 0 && recv(a, &got, 1, 0) > 0 ? 1 : 0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {
size_t OpenDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}
}  // namespace

// A waiter may hold the descriptor number of a pipe end while another thread disconnects it:
// the number must not pass to an unrelated file meanwhile, so an instance keeps its number
// (shut down) until it is destroyed, and its next client takes the same number; a long-lived
// instance does not gather descriptors over many clients.
TEST_F(PipeTest, DisconnectedInstanceKeepsItsWaitDescriptorAcrossClients) {
  Handle server(MakeServer());
  ASSERT_TRUE(server.valid()) << GetLastError();
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int number = -1;
  const size_t baseline = OpenDescriptors();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ASSERT_FALSE(ConnectNamedPipe(server, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    Handle client(OpenClient());
    ASSERT_TRUE(client.valid()) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    const int fd = PalGetWaitFd(server);
    ASSERT_GE(fd, 0);
    if (number < 0) number = fd;
    EXPECT_EQ(fd, number);
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // Still ours: a file opened now gets another number.
    EXPECT_NE(fcntl(number, F_GETFD), -1);
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(other, number);
    close(other);
    client.reset();
  }
  // The client ends go on the pipe I/O thread's time; the instance keeps one number.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return OpenDescriptors() <= baseline + 1; }))
      << OpenDescriptors() << " open, " << baseline << " before";
  server.reset();
  // The instance's end closes its descriptor.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return fcntl(number, F_GETFD) == -1; }));
}

namespace {

// A descriptor sent with data reaches the server end once, as the same open file; a second
// one replaces the first (which is closed), and a plain write brings none.
TEST_F(PipeTest, ADescriptorSentWithDataIsTakenOnceOnTheOtherEnd) {
  Handle server, client;
  Connect(server, client);
  const std::string path = root_.path() + "/passed";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);

  EXPECT_EQ(PalPipeTakeReceivedFd(server), -1);
  ASSERT_TRUE(PalPipeWriteWithFd(client, "abc", 3, other)) << GetLastError();
  ASSERT_TRUE(PalPipeWriteWithFd(client, "def", 3, file)) << GetLastError();
  char buf[16] = {};
  DWORD got = 0, total = 0;
  while (total < 6) {
    ASSERT_EQ(ReadSome(server, buf + total, sizeof(buf) - total, &got), ERROR_SUCCESS);
    total += got;
  }
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  int taken = PalPipeTakeReceivedFd(server);
  ASSERT_GE(taken, 0);
  struct stat a {}, b {};
  ASSERT_EQ(fstat(taken, &a), 0);
  ASSERT_EQ(fstat(file, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_NE(fcntl(taken, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(PalPipeTakeReceivedFd(server), -1);
  close(taken);

  ASSERT_EQ(WriteAll(client, "g", 1), ERROR_SUCCESS);
  ASSERT_EQ(ReadSome(server, buf, sizeof(buf), &got), ERROR_SUCCESS);
  EXPECT_EQ(PalPipeTakeReceivedFd(server), -1);

  // Bad arguments.
  EXPECT_FALSE(PalPipeWriteWithFd(client, "x", 1, -1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(PalPipeTakeReceivedFd(INVALID_HANDLE_VALUE), -1);
  close(file);
  close(other);
}

}  // namespace
