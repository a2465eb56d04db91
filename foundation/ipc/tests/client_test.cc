// Pipe clients: request ids, concurrent requests, notifications, time-outs, breaks,
// reconnecting, malformed replies and the not-connected notification.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/ipc/ipc_error.h"
#include "foundation/ipc/pipe_client.h"
#include "foundation/ipc/pipe_server.h"
#include "foundation/ipc/tests/ipc_test_util.h"
#include "foundation/ipc/tests/memory_connection.h"
#include "pal/byte_order.h"

namespace {

enum Command : DWORD { kEcho = 1, kHold = 2, kNever = 3, kNotify = 4, kBreak = 5, kShort = 6, kOversize = 7 };

std::vector<BYTE> Message(DWORD id, std::initializer_list<DWORD> words) {
  std::vector<BYTE> m(8 + 4 * words.size());
  DWORD size = static_cast<DWORD>(m.size());
  memcpy(m.data(), &size, 4);
  memcpy(m.data() + 4, &id, 4);
  size_t off = 8;
  for (DWORD w : words) {
    memcpy(m.data() + off, &w, 4);
    off += 4;
  }
  return m;
}
DWORD Word(const BYTE* m, size_t index) { return pal::GetLe32(m + 4 * index); }

// Answers requests {size, id, command, argument}.
class ReplyServer final : public CPipeServer {
 public:
  ReplyServer() : CPipeServer(u"svc", FALSE, 16, nullptr, 4096, 4096) { Start(); }
  ~ReplyServer() override { Stop(); }

  void OnData(CConnection* c, DWORD size) override {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    std::vector<BYTE> m(data, data + n);
    free(data);
    if (n < 16) return;
    const DWORD id = Word(m.data(), 1), command = Word(m.data(), 2), arg = Word(m.data(), 3);
    signal.Notify([&] { ids.push_back(id); });
    switch (command) {
      case kEcho:
        SendTo(c, m.data(), n, 1);
        break;
      case kHold: {
        std::vector<std::vector<BYTE>> batch;
        {
          std::lock_guard<std::mutex> g(signal.mutex());
          held.push_back(m);
          if (held.size() < arg) break;
          batch.swap(held);
        }
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) SendTo(c, it->data(), it->size(), 1);
        break;
      }
      case kNotify:
        for (DWORD i = 0; i < arg; ++i) {
          auto note = Message(0, {kNotify, i});
          SendTo(c, note.data(), note.size(), 1);
        }
        SendTo(c, m.data(), n, 1);
        break;
      case kBreak:
        CloseConnection(c);
        break;
      case kShort: {
        auto bad = Message(id, {1});
        DWORD ten = 10;
        memcpy(bad.data(), &ten, 4);
        SendTo(c, bad.data(), 10, 1);
        break;
      }
      case kOversize: {
        auto bad = Message(id, {1, 2});
        DWORD big = 4000;  // more than the frame carries
        memcpy(bad.data(), &big, 4);
        SendTo(c, bad.data(), bad.size(), 1);
        break;
      }
      default:
        break;  // kNever
    }
  }
  void AddConnection(CConnection* c) override {
    CPipeServer::AddConnection(c);
    signal.Notify([&] { ++connections; });
  }

  ipctest::Signal signal;
  std::vector<DWORD> ids;
  std::vector<std::vector<BYTE>> held;
  int connections = 0;
};

class TestClient : public CSinglePipeClientEx {
 public:
  explicit TestClient(int32_t threshold = -1) : CSinglePipeClientEx(u"svc", FALSE, threshold, nullptr) {}
  ~TestClient() override { Stop(); }
  void OnNotification(const BYTE* m, DWORD size, bool) override {
    signal.Notify([&] { notes.emplace_back(m, m + size); });
  }
  void OnConnectFailed(DWORD failures) override {
    signal.Notify([&] { failed.push_back(failures); });
  }
  ipctest::Signal signal;
  std::vector<std::vector<BYTE>> notes;
  std::vector<DWORD> failed;
};

class PipeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
  kvtest::ScopedRoot root_;
};

TEST_F(PipeClientTest, RequestIdsCountFromOneAndRepliesMatch) {
  const size_t handlesBefore = pal::LiveHandleCount();
  {
  ReplyServer server;
  TestClient client;
  for (DWORD i = 1; i <= 3; ++i) {
    auto m = Message(77, {kEcho, 100 + i});
    BYTE* reply = nullptr;
    ASSERT_EQ(client.Request(m.data(), &reply, 10000, 1), 0u);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Word(reply, 1), i);
    EXPECT_EQ(Word(reply, 3), 100 + i);
    free(reply);
  }
  {
    std::lock_guard<std::mutex> g(server.signal.mutex());
    EXPECT_EQ(server.ids, (std::vector<DWORD>{1, 2, 3}));
  }
  }
  // Every event, mutex, thread and pipe handle of both sides was closed again.
  EXPECT_EQ(pal::LiveHandleCount(), handlesBefore);
}

TEST_F(PipeClientTest, ConcurrentRequestsAnsweredOutOfOrderGetTheirOwnReplies) {
  ReplyServer server;
  TestClient client;
  ASSERT_EQ(client.Start(), 0u);
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto m = Message(0, {kHold, kThreads, 1000u + t});
      BYTE* reply = nullptr;
      if (client.Request(m.data(), &reply, 20000, 1) != 0 || !reply) return;
      if (Word(reply, 4) == 1000u + t && Word(reply, 1) == Word(m.data(), 1)) ++ok;
      free(reply);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
}

TEST_F(PipeClientTest, UnsolicitedMessagesArriveInOrder) {
  ReplyServer server;
  TestClient client;
  auto m = Message(0, {kNotify, 50});
  BYTE* reply = nullptr;
  ASSERT_EQ(client.Request(m.data(), &reply, 10000, 1), 0u);
  free(reply);
  ASSERT_TRUE(client.signal.WaitFor([&] { return client.notes.size() == 50; }));
  for (DWORD i = 0; i < 50; ++i) {
    ASSERT_EQ(client.notes[i].size(), 16u);
    EXPECT_EQ(Word(client.notes[i].data(), 1), 0u);
    EXPECT_EQ(Word(client.notes[i].data(), 3), i);
  }
}

TEST_F(PipeClientTest, NoAnswerTimesOutAndABreakEndsTheWaitAtOnce) {
  ReplyServer server;
  TestClient client;
  auto never = Message(0, {kNever, 0});
  BYTE* reply = nullptr;
  EXPECT_EQ(client.Request(never.data(), &reply, 300, 1), ERROR_NOT_FOUND);
  EXPECT_EQ(reply, nullptr);
  // A late reply to a request nobody waits for any more changes nothing.
  auto echo = Message(0, {kEcho, 5});
  ASSERT_EQ(client.Request(echo.data(), &reply, 10000, 1), 0u);
  free(reply);
  // The pipe breaks while the request waits: ERROR_TIMEOUT long before the time-out.
  auto brk = Message(0, {kBreak, 0});
  EXPECT_EQ(client.Request(brk.data(), &reply, 600000, 1), ERROR_TIMEOUT);
}

TEST_F(PipeClientTest, RequestsAfterATimedOutOneGetOnlyTheirOwnReplies) {
  // Requests reuse their wait events: one whose reply may still come must not be reused,
  // and a reused one must start unsignalled.
  ReplyServer server;
  TestClient client;
  for (DWORD round = 0; round < 3; ++round) {
    // Held by the server until the next request comes; given up on first.
    auto held = Message(0, {kHold, 2, 10 + round});
    BYTE* reply = nullptr;
    EXPECT_EQ(client.Request(held.data(), &reply, 200, 1), ERROR_NOT_FOUND);
    // Releases both: its own reply goes first, the late one after it.
    auto second = Message(0, {kHold, 2, 20 + round});
    ASSERT_EQ(client.Request(second.data(), &reply, 10000, 1), 0u);
    EXPECT_EQ(Word(reply, 1), Word(second.data(), 1));
    EXPECT_EQ(Word(reply, 4), 20 + round);
    free(reply);
    for (DWORD i = 0; i < 5; ++i) {
      auto echo = Message(0, {kEcho, 100 * round + i});
      reply = nullptr;
      ASSERT_EQ(client.Request(echo.data(), &reply, 10000, 1), 0u);
      EXPECT_EQ(Word(reply, 1), Word(echo.data(), 1));
      EXPECT_EQ(Word(reply, 3), 100 * round + i);
      free(reply);
    }
  }
}

// The failure count is the process's: earlier tests in the same process may have moved it,
// and once a client has connected or the notification went out it stays at -1 for good.
TEST_F(PipeClientTest, MissingPipeFailsCountsAndNotifiesOnce) {
  const int32_t before = CSinglePipeClientEx::ProcessConnectFailures();
  TestClient client(3);
  auto m = Message(0, {kEcho, 1});
  BYTE* reply = nullptr;
  // Time-out 0: one attempt, no retries.
  EXPECT_EQ(client.Request(m.data(), &reply, 0, 1), ERROR_NOT_CONNECTED);
  EXPECT_EQ(client.GetConnectResult(), ERROR_NOT_CONNECTED);
  // The worker tries once a second; the third failure in this process posts the notification
  // (none when the count had already ended).
  ASSERT_TRUE(client.signal.WaitFor([&] { return client.failed.size() >= 4; }, 20000));
  EXPECT_EQ((std::vector<DWORD>(client.failed.begin(), client.failed.begin() + 4)),
            (std::vector<DWORD>{1, 2, 3, 4}));
  std::lock_guard<std::mutex> g(client.signal.mutex());
  if (before >= 0) {
    ASSERT_EQ(client.notes.size(), 1u);
    EXPECT_EQ(client.notes[0], Message(0, {ERROR_NOT_CONNECTED}));
  } else {
    EXPECT_TRUE(client.notes.empty());
  }
  EXPECT_EQ(CSinglePipeClientEx::ProcessConnectFailures(), -1);
}

TEST_F(PipeClientTest, WorkerReconnectsAfterTheServerRestarts) {
  auto server = std::make_unique<ReplyServer>();
  TestClient client;
  auto m = Message(0, {kEcho, 9});
  BYTE* reply = nullptr;
  ASSERT_EQ(client.Request(m.data(), &reply, 10000, 1), 0u);
  free(reply);
  server.reset();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !client.IsConnected(); }));
  server = std::make_unique<ReplyServer>();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return client.IsConnected(); }));
  ASSERT_EQ(client.Request(m.data(), &reply, 10000, 1), 0u);
  EXPECT_EQ(Word(reply, 3), 9u);
  free(reply);
}

// A client that greets the server with a request from OnPipeConnected, and may refuse a
// connection there.
class GreetingClient : public TestClient {
 public:
  bool OnPipeConnected() override {
    auto hello = Message(0, {kEcho, 42});
    BYTE* reply = nullptr;
    const DWORD r = Request(hello.data(), &reply, 10000, 1);
    const bool ok = r == 0 && reply && Word(reply, 3) == 42;
    free(reply);
    const bool accept = acceptNext.load();
    signal.Notify([&] { greetings.push_back(ok ? 0 : (r ? r : 1)); });
    return accept;
  }
  std::atomic<bool> acceptNext{true};
  std::vector<DWORD> greetings;  // 0 for a greeting answered, else the request's result
};

// The greeting of every connection is answered, also after a reconnect (the client's
// disconnected state from the old pipe must not end it at once), and a connection refused in
// OnPipeConnected is dropped and tried again.
TEST_F(PipeClientTest, GreetingFromOnPipeConnectedWorksAfterAReconnect) {
  auto server = std::make_unique<ReplyServer>();
  GreetingClient client;
  ASSERT_EQ(client.Start(), 0u);
  ASSERT_TRUE(client.IsConnected());
  server.reset();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !client.IsConnected(); }));
  client.acceptNext = false;
  server = std::make_unique<ReplyServer>();
  // Refused: greeted, dropped, greeted again a second later.
  ASSERT_TRUE(client.signal.WaitFor([&] { return client.greetings.size() >= 3; }, 20000));
  EXPECT_FALSE(client.IsConnected());
  client.acceptNext = true;
  ASSERT_TRUE(kvtest::WaitUntil([&] { return client.IsConnected(); }, std::chrono::milliseconds(20000)));
  std::lock_guard<std::mutex> g(client.signal.mutex());
  for (size_t i = 0; i < client.greetings.size(); ++i) EXPECT_EQ(client.greetings[i], 0u) << "greeting " << i;
}

TEST_F(PipeClientTest, MalformedRepliesCloseTheChannelAndTheClientReconnects) {
  for (DWORD command : {kShort, kOversize}) {
    ReplyServer server;
    TestClient client;
    auto bad = Message(0, {command, 0});
    BYTE* reply = nullptr;
    EXPECT_NE(client.Request(bad.data(), &reply, 500, 1), 0u);
    EXPECT_EQ(reply, nullptr);
    ASSERT_TRUE(server.signal.WaitFor([&] { return server.connections >= 2; })) << command;
    auto echo = Message(0, {kEcho, 3});
    ASSERT_EQ(client.Request(echo.data(), &reply, 10000, 1), 0u);
    free(reply);
    client.Stop();
  }
}

TEST_F(PipeClientTest, StoppedClientStaysStopped) {
  ReplyServer server;
  TestClient client;
  ASSERT_EQ(client.Start(), 0u);
  client.Stop();
  auto m = Message(0, {kEcho, 1});
  EXPECT_EQ(client.Send(m.data(), 1), ERROR_NOT_CONNECTED);
  BYTE* reply = nullptr;
  EXPECT_EQ(client.Request(m.data(), &reply, 0, 1), ERROR_NOT_CONNECTED);
  auto tooShort = Message(0, {});
  DWORD four = 4;
  memcpy(tooShort.data(), &four, 4);
  EXPECT_EQ(client.Send(tooShort.data(), 1), ERROR_INVALID_PARAMETER);
}

// With the test switch a client serves a connection on the calling thread as its channel's
// threads would: notifications are delivered in order, a malformed message closes the channel
// (what follows it is dropped), and the channel is released and deleted before the call returns.
TEST_F(PipeClientTest, AConnectionIsServedOnTheCallerWhenAsked) {
  TestClient client;
  auto malformed = Message(0, {7});
  malformed[0] = 10;  // a size field below the smallest message
  std::vector<BYTE> stream;
  for (const auto& m : {Message(0, {kNotify, 0}), Message(0, {kNotify, 1}), Message(99, {1}),
                        malformed, Message(0, {kNotify, 2})}) {
    auto f = ipctest::Frame(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  bool released = false;
  auto* connection = new ipctest::MemoryConnection(&client, stream, 0, nullptr, &released);
  ASSERT_TRUE(client.ServeOnCallerForTesting(connection));
  EXPECT_TRUE(released);
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(client.WaitIdle(10000));
  ASSERT_TRUE(client.signal.WaitFor([&] { return client.notes.size() >= 2; }));
  ASSERT_EQ(client.notes.size(), 2u);
  EXPECT_EQ(Word(client.notes[0].data(), 3), 0u);
  EXPECT_EQ(Word(client.notes[1].data(), 3), 1u);
  // The client can serve the next connection: the last channel is gone.
  released = false;
  ASSERT_TRUE(client.ServeOnCallerForTesting(new ipctest::MemoryConnection(
      &client, ipctest::Frame(Message(0, {kNotify, 3})), 0, nullptr, &released)));
  EXPECT_TRUE(released);
  ASSERT_TRUE(client.WaitIdle(10000));
  ASSERT_TRUE(client.signal.WaitFor([&] { return client.notes.size() >= 3; }));
  EXPECT_EQ(Word(client.notes[2].data(), 3), 3u);
}

}  // namespace
