// The pipe server: clients in and out, the instance limit, broadcast, stop, access rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "foundation/ipc/ipc_error.h"
#include "foundation/ipc/pipe_client.h"
#include "foundation/ipc/pipe_server.h"
#include "foundation/ipc/tests/ipc_test_util.h"
#include "foundation/ipc/tests/memory_connection.h"
#include "pal/paths.h"
#include "pal/thread.h"

namespace {

using ipctest::Bytes;
using ipctest::Frame;
using ipctest::MemoryConnection;

// Echoes every message back to its sender and records what happens.
class EchoServer final : public CPipeServer {
 public:
  EchoServer(const char16_t* name, DWORD maxInstances, yorbkit::CYorbSecattr* sa = nullptr,
             BOOL perSession = FALSE)
      : CPipeServer(name, perSession, maxInstances, sa, 4096, 4096) {
    Start();  // the most derived class: every member and override is in place
  }
  ~EchoServer() override { Stop(); }

  void OnData(CConnection* c, DWORD size) override {
    if (stopped.load()) lateData = true;
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    std::vector<BYTE> v(data, data + n);
    free(data);
    SendTo(c, v.data(), n, 1);
    signal.Notify([&] { received.push_back(v); });
  }
  void AddConnection(CConnection* c) override {
    CPipeServer::AddConnection(c);
    signal.Notify([&] { added.insert(c); });
  }
  void RemoveConnection(CConnection* c) override {
    CPipeServer::RemoveConnection(c);
    signal.Notify([&] { removed.insert(c); });
  }
  void OnChannelClosed(CConnection* c) override {
    std::function<void(CConnection*)> f;
    {
      std::lock_guard<std::mutex> g(signal.mutex());
      f = onClosed;
    }
    if (f) f(c);
  }
  size_t Added() {
    std::lock_guard<std::mutex> g(signal.mutex());
    return added.size();
  }

  ipctest::Signal signal;
  std::vector<std::vector<BYTE>> received;
  std::set<CConnection*> added, removed;
  std::function<void(CConnection*)> onClosed;  // under signal's mutex
  std::atomic<bool> stopped{false};
  std::atomic<bool> lateData{false};
};

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
  HANDLE OpenClient(const char16_t* name = u"\\\\.\\pipe\\srv") {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
  kvtest::ScopedRoot root_;
};

TEST_F(PipeServerTest, EchoesToEachClient) {
  EchoServer server(u"srv", 8);
  std::vector<std::unique_ptr<ipctest::RawEnd>> clients;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = OpenClient();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    clients.push_back(std::make_unique<ipctest::RawEnd>(h));
  }
  for (int i = 0; i < 3; ++i) {
    std::string m = "client " + std::to_string(i);
    ASSERT_EQ(clients[i]->Write(Frame(Bytes(m))), ERROR_SUCCESS);
    std::vector<BYTE> back;
    ASSERT_EQ(clients[i]->ReadFrame(&back), ERROR_SUCCESS);
    EXPECT_EQ(back, Bytes(m));
  }
  EXPECT_EQ(server.ChannelCount(), 3u);
}

TEST_F(PipeServerTest, InstanceLimitOneRefusesASecondClient) {
  EchoServer server(u"srv", 1);
  HANDLE first = OpenClient();
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  ipctest::RawEnd a(first);
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.added.size() == 1; }));
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // The client framework waits the server's default time-out, then gives up.
  struct Client : CPipeClient {
    void Close(CConnection*) override {}
  } client;
  EXPECT_EQ(ipctest::ThrownCode([&] { client.Connect(u"srv", FALSE, nullptr, 0); }), ERROR_SEM_TIMEOUT);
  // Once the first leaves, the next one gets in.
  a.CloseEnd();
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.removed.size() == 1; }));
  CPipeConnection* conn = nullptr;
  EXPECT_EQ(ipctest::ThrownCode([&] { conn = client.Connect(u"srv", FALSE, nullptr, 5000); }), 0u);
  ASSERT_NE(conn, nullptr);
  conn->Release();
}

// A server that says an instance is free whenever a client waits for one and busy whenever
// it opens: what a client meets when others keep taking the free instance first. Speaks the
// pipes' handshake on the name's socket: a probe gets "free" and the default time-out, an
// open gets "busy".
class TakenEveryTimeServer {
 public:
  explicit TakenEveryTimeServer(const std::u16string& name) {
    DWORD error = 0;
    const std::string path = pal::PipeSocketPath(name, &error);
    std::error_code ignored;
    std::filesystem::create_directories(PalPipeDir(), ignored);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ready_ = !path.empty() && fd_ >= 0 &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 16) == 0;
    path_ = path;
    if (ready_) thread_ = std::thread([this] { Serve(); });
  }
  ~TakenEveryTimeServer() { Close(); }
  // The name goes away: a waiting client finds the pipe missing.
  void Close() {
    stop_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }
  bool ready() const { return ready_; }
  int opens() const { return opens_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint8_t request = 0;
      if (recv(c, &request, 1, 0) == 1) {
        if (request == 'P') {
          const uint8_t freeInstance[5] = {0, 0xE8, 0x03, 0, 0};  // free; default wait 1000 ms
          send(c, freeInstance, sizeof(freeInstance), MSG_NOSIGNAL);
        } else {
          ++opens_;
          const uint8_t busy = 1;
          send(c, &busy, 1, MSG_NOSIGNAL);
        }
      }
      close(c);
    }
  }
  int fd_ = -1;
  bool ready_ = false;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opens_{0};
  std::thread thread_;
};

// The wait sees a free instance, the open finds it taken, again and again: the connect still
// ends by its deadline (the server's default wait for 0) with a time-out, instead of going
// back to waiting for ever.
TEST_F(PipeServerTest, ConnectThatKeepsLosingTheFreeInstanceEndsAtItsDeadline) {
  TakenEveryTimeServer server(u"taken");
  ASSERT_TRUE(server.ready()) << errno;
  struct Client : CPipeClient {
    void Close(CConnection*) override {}
  } client;
  for (DWORD timeout : {0u, 300u}) {
    const int before = server.opens();
    std::promise<DWORD> result;
    std::future<DWORD> done = result.get_future();
    std::thread victim([&] {
      CPipeConnection* conn = nullptr;
      DWORD code = ipctest::ThrownCode([&] { conn = client.Connect(u"taken", FALSE, nullptr, timeout); });
      if (conn) conn->Release();
      result.set_value(code);
    });
    const bool back = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!back) server.Close();  // lets a stuck connect out (the pipe goes missing)
    victim.join();
    ASSERT_TRUE(back) << "time-out " << timeout;
    EXPECT_EQ(done.get(), static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << "time-out " << timeout;
    EXPECT_GE(server.opens() - before, 2) << "the open was not tried again after a free wait";
  }
}

TEST_F(PipeServerTest, ClientThatLeavesAtOnceIsCleanedUp) {
  EchoServer server(u"srv", 4);
  for (int i = 0; i < 3; ++i) {
    HANDLE h = OpenClient();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
  }
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.removed.size() == 3; }));
  EXPECT_EQ(server.ChannelCount(), 0u);
  // The server goes on serving.
  ipctest::RawEnd c(OpenClient());
  ASSERT_EQ(c.Write(Frame(Bytes("after"))), ERROR_SUCCESS);
  std::vector<BYTE> back;
  ASSERT_EQ(c.ReadFrame(&back), ERROR_SUCCESS);
  EXPECT_EQ(back, Bytes("after"));
}

TEST_F(PipeServerTest, BroadcastWithOneDeadChannelReachesTheOthers) {
  // Before the server and the clients: the closing callback writes it until they are gone.
  std::atomic<int> result{-1};
  EchoServer server(u"srv", 8);
  std::vector<std::unique_ptr<ipctest::RawEnd>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<ipctest::RawEnd>(OpenClient()));
    ASSERT_NE(clients.back()->handle(), INVALID_HANDLE_VALUE);
  }
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.added.size() == 3; }));
  // When a channel's client has gone, the channel is dead but still mapped while its
  // OnChannelClosed runs: a broadcast from there meets it.
  server.signal.Notify([&] {
    server.onClosed = [&](CConnection*) { result = server.Broadcast("news", 4, 1) ? 1 : 0; };
  });
  clients[1]->CloseEnd();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  for (int i : {0, 2}) {
    std::vector<BYTE> got;
    ASSERT_EQ(clients[i]->ReadFrame(&got), ERROR_SUCCESS);
    EXPECT_EQ(got, Bytes("news"));
  }
  // SendTo a connection that has gone: false.
  ASSERT_TRUE(server.signal.WaitFor([&] { return server.removed.size() == 1; }));
  EXPECT_FALSE(server.SendTo(*server.removed.begin(), "x", 1, 1));
  EXPECT_TRUE(server.Broadcast("more", 4, 0));
}

TEST_F(PipeServerTest, NoDataAfterStop) {
  auto server = std::make_unique<EchoServer>(u"srv", 8);
  std::vector<std::unique_ptr<ipctest::RawEnd>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<ipctest::RawEnd>(OpenClient()));
  std::atomic<bool> run{true};
  std::vector<std::thread> writers;
  for (auto& c : clients)
    writers.emplace_back([&, end = c.get()] {
      auto f = Frame(Bytes("flood"));
      while (run.load() && end->Write(f) == ERROR_SUCCESS) {
      }
    });
  ASSERT_TRUE(server->signal.WaitFor([&] { return server->received.size() > 100; }));
  server->Stop();
  server->stopped = true;
  EXPECT_EQ(server->ChannelCount(), 0u);
  // Every instance was released: the clients' ends broke.
  for (auto& t : writers) t.join();
  run = false;
  EXPECT_FALSE(server->lateData.load());
  server.reset();
  EXPECT_EQ(OpenClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A server built in layers, the way a service builds one. The layer below the complete object
// lets a client in and talk while the object is still being built: that client's greeting and
// message must reach the complete object's overrides, never the layer's own (whose vtable is
// the one in force while the layer's constructor runs).
class LayerServer : public CPipeServer {
 public:
  explicit LayerServer(std::unique_ptr<ipctest::RawEnd>* early)
      : CPipeServer(u"layers", FALSE, 4, nullptr, 4096, 4096) {
    early->reset(new ipctest::RawEnd(CreateFileW(u"\\\\.\\pipe\\layers", GENERIC_READ | GENERIC_WRITE,
                                                 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                                 nullptr)));
    if ((*early)->handle() != INVALID_HANDLE_VALUE) (*early)->Write(Frame(Bytes("early")));
    // What must not happen gets a moment to happen: threads started too early would reach
    // this layer's overrides now.
    layerSignal.WaitFor([&] { return layerCalled.load(); }, 500);
  }
  ~LayerServer() override { Stop(); }
  void OnData(CConnection* c, DWORD) override {
    layerSignal.Notify([&] { layerCalled = true; });
    CloseConnection(c);
  }
  void AddConnection(CConnection* c) override {
    layerSignal.Notify([&] { layerCalled = true; });
    CPipeServer::AddConnection(c);
    SendTo(c, "layer", 5, 1);
  }
  ipctest::Signal layerSignal;
  std::atomic<bool> layerCalled{false};
};

class CompleteServer final : public LayerServer {
 public:
  explicit CompleteServer(std::unique_ptr<ipctest::RawEnd>* early) : LayerServer(early) {}
  ~CompleteServer() override { Stop(); }
  void OnData(CConnection* c, DWORD) override {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    std::string m(data, data + n);
    free(data);
    signal.Notify([&] { received.push_back(m); });
  }
  void AddConnection(CConnection* c) override {
    CPipeServer::AddConnection(c);
    SendTo(c, "complete", 8, 1);
  }
  ipctest::Signal signal;
  std::vector<std::string> received;
};

TEST_F(PipeServerTest, FirstClientMeetsTheCompleteObjectNotALayerOfIt) {
  std::unique_ptr<ipctest::RawEnd> early;
  auto server = std::make_unique<CompleteServer>(&early);
  ASSERT_NE(early->handle(), INVALID_HANDLE_VALUE) << "the first instance admits a client before Start";
  server->Start();
  std::vector<BYTE> greeting;
  ASSERT_EQ(early->ReadFrame(&greeting), ERROR_SUCCESS);
  EXPECT_EQ(greeting, Bytes("complete"));
  ASSERT_TRUE(server->signal.WaitFor([&] { return !server->received.empty(); }));
  EXPECT_EQ(server->received.front(), "early");
  EXPECT_FALSE(server->layerCalled.load());
  server->Start();  // a second Start changes nothing
  ipctest::RawEnd next(OpenClient(u"\\\\.\\pipe\\layers"));
  ASSERT_EQ(next.ReadFrame(&greeting), ERROR_SUCCESS);
  EXPECT_EQ(greeting, Bytes("complete"));
}

// A server that is never started ends cleanly: its threads never ran a callback, and a
// client that got in meanwhile sees its end break.
TEST_F(PipeServerTest, ServerNeverStartedStopsCleanly) {
  std::unique_ptr<ipctest::RawEnd> early;
  auto server = std::make_unique<CompleteServer>(&early);
  ASSERT_NE(early->handle(), INVALID_HANDLE_VALUE);
  server.reset();
  std::vector<BYTE> got;
  EXPECT_NE(early->ReadFrame(&got), ERROR_SUCCESS);
}

TEST_F(PipeServerTest, PerSessionNameAndStartErrors) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EchoServer server(u"srv", 2, nullptr, TRUE);
  std::string digits = std::to_string(session);
  EXPECT_EQ(server.GetPipeName(), u"\\\\.\\pipe\\srv:" + std::u16string(digits.begin(), digits.end()));
  // The name is already served here with other limits: a start error, not a silent retry.
  EchoServer first(u"taken", 1);
  EXPECT_EQ(ipctest::ThrownCode([] { EchoServer second(u"taken", 1); }), ERROR_PIPE_BUSY);
  EXPECT_EQ(ipctest::ThrownCode([] { EchoServer noName(u"", 1); }), ERROR_INVALID_PARAMETER);
}

// The administrators' pipe refuses a client of another uid; the local users' pipe admits it.
TEST_F(PipeServerTest, AccessRulesAgainstAnotherUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
#if defined(KELVARD_TSAN)
  // The admitted child talks through the pipe layer's threads; ThreadSanitizer cannot start a
  // thread in a forked child of a threaded process (it dies on a reused thread id). What is
  // checked here is access, not concurrency: the other builds run it.
  GTEST_SKIP() << "threads in a forked child are beyond ThreadSanitizer";
#endif
  chmod(root_.path().c_str(), 0755);
  PalRootPath("run", true);
  chmod((root_.path() + "/run").c_str(), 0755);
  struct Case {
    const char16_t* name;
    bool admin;
    DWORD expected;
  } cases[] = {{u"admin", true, ERROR_ACCESS_DENIED}, {u"users", false, 0}};
  for (const auto& c : cases) {
    yorbkit::CYorbSecattr* sa = nullptr;
    if (c.admin) sa = new yorbkit::CYorbSecattrAdmin; else sa = new yorbkit::CYorbSecattrLocalLI;
    EchoServer server(c.name, 4, sa);
    pid_t child = fork();
    if (child == 0) {
      alarm(20);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      struct Client : CPipeClient {
        void Close(CConnection*) override {}
      } client;
      CPipeConnection* conn = nullptr;
      DWORD code = ipctest::ThrownCode([&] { conn = client.Connect(c.name, FALSE, nullptr, 0); });
      if (conn) {
        // Admitted: one echo proves the conversation works.
        auto f = Frame(Bytes("hi"));
        conn->WriteAll(f.data(), f.size());
        BYTE back[6];
        if (!conn->ReadAll(back, 6) || memcmp(back + 4, "hi", 2) != 0) code = 98;
        conn->Release();
      }
      _exit(static_cast<int>(code & 0x7F));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.expected) << (c.admin ? "admin" : "users");
  }
}

// A server whose channels run on the caller (never started: its clients come from the test).
class CallerEchoServer final : public CPipeServer {
 public:
  CallerEchoServer() : CPipeServer(u"callersrv", FALSE, 4, nullptr, 4096, 4096, 4096) {
    SetWorkOnCallerForTesting(true);
  }
  ~CallerEchoServer() override { Stop(); }
  void OnData(CConnection* c, DWORD) override {
    threads.insert(std::this_thread::get_id());
    if (leaveNext) {
      leaveNext = false;
      return;
    }
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    SendTo(c, data, n, 1);
    free(data);
  }
  void OnChannelClosed(CConnection*) override { ++closedCalls; }
  std::set<std::thread::id> threads;
  bool leaveNext = false;
  int closedCalls = 0;
};

std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// With the test switch, a channel reads, announces and answers on the calling thread, however
// the stream is cut into reads, and releases the connection at its end as its threads would.
TEST_F(PipeServerTest, ChannelsRunOnTheCallerWhenAsked) {
  const std::vector<BYTE> big(1500, 0x5A);  // larger than the reader's first buffer
  std::vector<BYTE> over(4, 0);
  over[1] = 0x20;  // 8192: over the server's 4096-byte frame limit
  struct Case {
    const char* what;
    std::vector<BYTE> stream;
    std::vector<BYTE> echo;
    bool leaveFirst;
    int closedCalls;
  } cases[] = {
      {"frames, an empty one, a cut-off one",
       Join({Frame(Bytes("a")), Frame({}), Frame(big), Frame(Bytes("z")), {9, 0}}),
       Join({Frame(Bytes("a")), Frame(big), Frame(Bytes("z"))}), false, 1},
      {"a frame over the limit ends it", Join({Frame(Bytes("a")), over, Frame(Bytes("b"))}),
       Frame(Bytes("a")), false, 1},
      {"a message left by the handler closes it",
       Join({Frame(Bytes("a")), Frame(Bytes("b"))}),
       {},
       true,
       0},
  };
  CallerEchoServer server;
  for (const Case& c : cases) {
    for (size_t slice : {size_t(0), size_t(1), size_t(5), size_t(1021)}) {
      SCOPED_TRACE(std::string(c.what) + ", slice " + std::to_string(slice));
      server.leaveNext = c.leaveFirst;
      server.closedCalls = 0;
      std::vector<BYTE> out;
      bool released = false;
      auto* connection = new MemoryConnection(&server, c.stream, slice, &out, &released);
      server.RegisterConnection(connection);
      ASSERT_FALSE(released);
      ASSERT_TRUE(server.RunOnCallerForTesting(connection));
      EXPECT_TRUE(released);
      EXPECT_EQ(out, c.echo);
      EXPECT_EQ(server.closedCalls, c.closedCalls);
      EXPECT_EQ(server.ChannelCount(), 0u);
      server.CleanUpParked();
    }
  }
  EXPECT_EQ(server.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
// Blocks allocated less blocks freed on this thread while counting (the hooks run on the
// allocating thread, so other threads' work does not count).
thread_local bool t_counting = false;
thread_local long t_balance = 0;
void CountMalloc(const volatile void*, size_t) {
  if (t_counting) ++t_balance;
}
void CountFree(const volatile void*) {
  if (t_counting) --t_balance;
}
#endif

// Once warm, a serving frees everything it allocated before it returns: the platform layer's
// handle table made and let go of memory at its own pace (a free list that allocated a block
// every few dozen handles and freed one later), so a fuzzer took one serving in a few for a
// leak and checked it again, at many times the cost.
TEST_F(PipeServerTest, AServingOnTheCallerFreesWhatItAllocated) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#else
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&CountMalloc, &CountFree) != 0;
  ASSERT_TRUE(installed);
  const std::vector<BYTE> stream = Join({Frame(Bytes("hello")), Frame(std::vector<BYTE>(1500, 7))});
  const std::vector<BYTE> echo = stream;
  CallerEchoServer server;
  std::vector<long> balances;
  for (int i = 0; i < 200; ++i) {
    std::vector<BYTE> out;
    out.reserve(echo.size());
    bool released = false;
    std::vector<BYTE> in = stream;
    t_balance = 0;
    t_counting = true;
    auto* connection = new MemoryConnection(&server, std::move(in), 5, &out, &released);
    server.RegisterConnection(connection);
    const bool served = server.RunOnCallerForTesting(connection);
    server.CleanUpParked();
    t_counting = false;
    ASSERT_TRUE(served);
    ASSERT_TRUE(released);
    ASSERT_EQ(out, echo);
    // The input's block was allocated before counting and freed with the connection.
    if (i >= 3) balances.push_back(t_balance + 1);
  }
  EXPECT_EQ(balances, std::vector<long>(balances.size(), 0));
#endif
}

}  // namespace
