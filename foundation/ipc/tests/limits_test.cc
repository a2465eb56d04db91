// What a client can make a pipe server hold: the receive queue of its channel, the send
// queues of all channels together, and pipe instances per local user with some kept for
// uid 0. Over a cap that one client is closed (or refused) and logged once; the others go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "foundation/ipc/pipe_server.h"
#include "foundation/ipc/queue_budget.h"
#include "foundation/ipc/tests/ipc_test_util.h"
#include "foundation/logger/logger.h"
#include "pal/paths.h"
#include "pal/text.h"

namespace {

using ipctest::Bytes;
using ipctest::Frame;

// The process logger for one test, written at once to <root>/logs/ipc.txt.
class ScopedLog {
 public:
  explicit ScopedLog(const std::string& root) : path_(root + "/logs/ipc.txt") {
    std::u16string folder = PalUtf8ToUtf16(root + "/logs/");
    folder.back() = u'\\';
    logger_ = std::make_unique<CZqLogger>(folder.c_str(), 0, 0x3200000);
    logger_->StartThreadPool();
    logger_->SetQueued(false);
    logger_->AddMainLogFile(u"ipc", nullptr);
    CZqLogger::SetProcessLogger(logger_.get());
  }
  ~ScopedLog() { CZqLogger::SetProcessLogger(nullptr); }
  size_t Count(const std::string& what) {
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    const std::string utf8 = PalUtf16ToUtf8(text);
    size_t n = 0;
    for (size_t at = utf8.find(what); at != std::string::npos; at = utf8.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  std::unique_ptr<CZqLogger> logger_;
};

// Echoes each message; a message "hold" keeps its channel's handler busy until Release, as a
// slow request does, so what that client sends meanwhile waits in the receive queue.
class LimitServer final : public CPipeServer {
 public:
  LimitServer(const char16_t* name, DWORD maxInstances, const CChannelLimits& limits,
              DWORD perUser = 0, DWORD reservedForRoot = 0, yorbkit::CYorbSecattr* sa = nullptr)
      : CPipeServer(name, FALSE, maxInstances, sa, 4096, 4096) {
    SetChannelLimits(limits);
    SetClientLimits(perUser, reservedForRoot);
    gate_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Start();
  }
  ~LimitServer() override {
    Release();
    Stop();
  }
  void Release() { SetEvent(gate_); }

  void OnData(CConnection* c, DWORD size) override {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    std::vector<BYTE> v(data, data + n);
    free(data);
    if (v == Bytes("hold")) {
      signal.Notify([&] { ++holding; });
      WaitForSingleObject(gate_, 60000);
      return;
    }
    SendTo(c, v.data(), n, 1);
  }
  void AddConnection(CConnection* c) override {
    CPipeServer::AddConnection(c);
    signal.Notify([&] { added.push_back(c); });
  }
  void RemoveConnection(CConnection* c) override {
    CPipeServer::RemoveConnection(c);
    signal.Notify([&] { removed.insert(c); });
  }

  ipctest::Signal signal;
  std::vector<CConnection*> added;  // in arrival order
  std::set<CConnection*> removed;
  int holding = 0;

 private:
  yorbkit::handle_holder gate_;
};

class PipeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
  static HANDLE OpenClient(const char16_t* name = u"\\\\.\\pipe\\lim") {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
  kvtest::ScopedRoot root_;
};

// A client that keeps sending while its requests are not handled is closed once they pass the
// receive cap: what the server holds for it stays near the cap, and another client is served.
TEST_F(PipeLimitsTest, ClientSendingFasterThanItIsServedIsClosedAtTheReceiveCap) {
  ScopedLog log(root_.path());
  CChannelLimits limits;
  limits.nMaxRecvQueueBytes = 64 * 1024;
  LimitServer server(u"lim", 8, limits);
  ipctest::RawEnd flooder(OpenClient());
  ipctest::RawEnd other(OpenClient());
  ASSERT_NE(flooder.handle(), INVALID_HANDLE_VALUE);
  ASSERT_NE(other.handle(), INVALID_HANDLE_VALUE);
  ASSERT_EQ(flooder.Write(Frame(Bytes("hold"))), ERROR_SUCCESS);
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.holding == 1; }));

  const std::vector<BYTE> frame = Frame(std::vector<BYTE>(1000, 'u'));
  size_t sent = 0;
  DWORD error = ERROR_SUCCESS;
  // Far more than the cap plus both sockets' buffers: the server must stop it long before.
  while (error == ERROR_SUCCESS && sent < (64u << 20)) {
    error = flooder.Write(frame);
    if (error == ERROR_SUCCESS) sent += frame.size();
  }
  EXPECT_NE(error, ERROR_SUCCESS) << "the server took " << sent << " bytes without closing";
  EXPECT_LT(sent, 16u << 20);
  server.Release();  // its last request ends; then the channel goes
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.removed.size() == 1; }));
  EXPECT_EQ(log.Count("over the limit of 65536 bytes"), 1u);

  ASSERT_EQ(other.Write(Frame(Bytes("still here"))), ERROR_SUCCESS);
  std::vector<BYTE> back;
  ASSERT_EQ(other.ReadFrame(&back), ERROR_SUCCESS);
  EXPECT_EQ(back, Bytes("still here"));
}

// Clients that never read their replies cannot make the server hold more than the shared cap
// between them: the channel that holds the most is closed, once, and a client that reads gets
// everything sent to it.
TEST_F(PipeLimitsTest, SendQueuesOfAllClientsStayUnderTheSharedCap) {
  ScopedLog log(root_.path());
  constexpr ULONGLONG kCap = 1u << 20;
  CChannelLimits limits;
  limits.pSendBudget = std::make_shared<CSendQueueBudget>(kCap);
  LimitServer server(u"lim", 8, limits);
  ipctest::RawEnd reader(OpenClient());
  ASSERT_NE(reader.handle(), INVALID_HANDLE_VALUE);
  std::vector<std::unique_ptr<ipctest::RawEnd>> sleepers;
  for (int i = 0; i < 3; ++i) {
    sleepers.push_back(std::make_unique<ipctest::RawEnd>(OpenClient()));
    ASSERT_NE(sleepers.back()->handle(), INVALID_HANDLE_VALUE);
  }
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.added.size() == 4; }));
  std::vector<CConnection*> conns;
  {
    std::lock_guard<std::mutex> g(server.signal.mutex());
    conns = server.added;
  }

  const std::vector<BYTE> payload(16 * 1024, 's');
  std::atomic<size_t> readerGot{0};
  std::thread drain([&] {
    std::vector<BYTE> m;
    while (reader.ReadFrame(&m) == ERROR_SUCCESS && !m.empty() && m[0] != 'e') ++readerGot;
  });
  // Every sleeper gets far more than the cap, round and round, with the reader beside them.
  size_t toReader = 0;
  std::set<CConnection*> refused;
  ULONGLONG most = 0;
  for (int round = 0; round < 2000 && refused.size() < 3; ++round) {
    for (size_t i = 1; i < conns.size(); ++i) {
      if (refused.count(conns[i])) continue;
      if (!server.SendTo(conns[i], payload.data(), static_cast<DWORD>(payload.size()), 1))
        refused.insert(conns[i]);
    }
    ASSERT_TRUE(server.SendTo(conns[0], payload.data(), static_cast<DWORD>(payload.size()), 1))
        << "round " << round;
    ++toReader;
    // A client that reads keeps up (one slower than what it is sent looks like one that
    // does not read, and would be closed as well).
    ASSERT_TRUE(kvtest::WaitUntil([&] { return readerGot.load() + 8 >= toReader; }));
    most = std::max(most, limits.pSendBudget->QueuedBytes());
  }
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_LE(most, kCap);
  ASSERT_TRUE(server.SendTo(conns[0], "end", 3, 1));
  drain.join();
  EXPECT_EQ(readerGot.load(), toReader);
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.removed.size() == 3; }));
  EXPECT_EQ(server.removed.count(conns[0]), 0u);
  EXPECT_EQ(log.Count("closing the channel that holds"), 3u);  // once per closed client
}

// One local user cannot hold more than its share of the instances, nor the ones kept for uid 0:
// root still connects while that user holds all it may.
TEST_F(PipeLimitsTest, InstancesPerUserAndTheOnesKeptForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
#if defined(KELVARD_TSAN)
  GTEST_SKIP() << "threads in a forked child are beyond ThreadSanitizer";
#endif
  chmod(root_.path().c_str(), 0755);
  PalRootPath("run", true);
  chmod((root_.path() + "/run").c_str(), 0755);
  struct Case {
    const char* name;
    DWORD maxInstances, perUser, reserved;
    int userGets;
  } cases[] = {
      {"own cap", 8, 2, 0, 2},
      {"kept for root", 4, 0, 1, 3},
      {"both", 6, 4, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitServer server(u"lim", c.maxInstances, CChannelLimits{}, c.perUser, c.reserved,
                       new yorbkit::CYorbSecattrLocalLI);
    int report[2], done[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
      alarm(30);
      close(report[0]);
      close(done[1]);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      std::vector<HANDLE> held;
      DWORD last = 0;
      for (DWORD i = 0; i <= c.maxInstances; ++i) {
        HANDLE h = OpenClient();
        if (h == INVALID_HANDLE_VALUE) {
          last = GetLastError();
          break;
        }
        held.push_back(h);
      }
      const int got[2] = {static_cast<int>(held.size()), static_cast<int>(last)};
      if (write(report[1], got, sizeof got) != sizeof got) _exit(97);
      char x;
      (void)!read(done[0], &x, 1);  // hold them until the parent is done
      _exit(0);
    }
    close(report[1]);
    close(done[0]);
    int got[2] = {-1, -1};
    ASSERT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(report[0]);
    EXPECT_EQ(got[0], c.userGets);
    EXPECT_EQ(static_cast<DWORD>(got[1]), ERROR_PIPE_BUSY);
    // Root, while that user holds everything it may.
    ipctest::RawEnd rootClient(OpenClient());
    EXPECT_NE(rootClient.handle(), INVALID_HANDLE_VALUE) << GetLastError();
    if (rootClient.handle() != INVALID_HANDLE_VALUE) {
      ASSERT_EQ(rootClient.Write(Frame(Bytes("root"))), ERROR_SUCCESS);
      std::vector<BYTE> back;
      ASSERT_EQ(rootClient.ReadFrame(&back), ERROR_SUCCESS);
      EXPECT_EQ(back, Bytes("root"));
    }
    char x = 1;
    (void)!write(done[1], &x, 1);
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
