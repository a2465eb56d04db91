// A started session: the unasked push, ping, the messages a client sends, malformed input,
// whole writes under concurrency, and a client that stops reading.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "foundation/logger/tests/process_log_file.h"
#include "net/corvex/tcp_connection.h"
#include "net/protocol.h"
#include "net/tests/engine_fixture.h"
#include "net/usb_client_connection.h"

using namespace kvproto;

namespace {

class SessionTest : public EngineFixture {
 protected:
  NetDeviceRecord Device(DWORD uniq, bool interface) {
    NetDeviceRecord d;
    d.nUniqId = uniq;
    d.bShared = TRUE;
    d.wVid = 0x1111;
    d.wPid = WORD(uniq);
    d.bInterface = interface;
    d.nParentUniqId = interface ? 1 : 0xFFFFFFFFu;
    d.bInterfaceNumber = interface ? 0 : 0xFF;
    d.strSerial = "S" + std::to_string(uniq);
    d.strDisplayName = u"Device";
    d.strHolderName = u"holder";
    d.bHasTags = uniq == 1;
    d.strTags = u"lab";
    return d;
  }
  CUsbClientConnection* Session() {
    EXPECT_TRUE(kvtest::WaitUntil([&] { return usb.lastSession.load() != nullptr; }));
    EXPECT_TRUE(WaitSessions(1));
    return usb.lastSession.load();
  }
};

TEST_F(SessionTest, PushOrderAndContents) {
  usb.devices = {Device(1, false), Device(3, true), Device(2, false)};
  usb.devices[2].bShared = FALSE;  // not shared: not pushed
  usb.classes[1] = {{3, 0, 0}};
  NetPortRecord shown;
  shown.u64Location = 0x0101;
  shown.dwShared = 1;
  NetPortRecord hidden = shown;
  hidden.dwShared = 0;
  usb.ports = {shown, hidden};
  settings.portNames[0x0101] = u"Front";
  usb.sendAlias = true;
  usb.alias = u"Bench PC";
  StartEngine();
  struct Case {
    uint32_t flags;
    bool pingOptions, identify;
  } cases[] = {
      {hello::kPing, false, false},
      {hello::kPing | hello::kSmartPing, true, false},
      {hello::kPing | hello::kIdentifyString | hello::kTags | hello::kHolderName, false, true},
  };
  for (const auto& c : cases) {
    Push p;
    auto conn = LoginAndPush(c.flags, &p);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(p.serverInfo);
    EXPECT_EQ(p.order[0].bytes,
              (Bytes{5, 0, 0, 0, 16, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(p.pingOptions.has_value(), c.pingOptions);
    if (c.pingOptions) {
      EXPECT_EQ(*p.pingOptions, std::make_pair(15u, 45u));
    }
    EXPECT_EQ(p.identify.has_value(), c.identify);
    if (c.identify) {
      EXPECT_EQ(*p.identify, u"Bench PC");
    }
    ASSERT_EQ(p.devices.size(), 2u);
    EXPECT_EQ(p.devices[0].uniqId, 1u);
    EXPECT_EQ(p.devices[0].classes.size(), 1u);
    EXPECT_EQ(p.devices[1].uniqId, 3u);
    EXPECT_EQ(p.devices[1].isInterface, 1);
    if (c.flags & hello::kTags) {
      EXPECT_EQ(p.devices[0].tags->text, "lab");
      EXPECT_EQ(p.devices[0].holderName.value(), "holder");
    }
    ASSERT_EQ(p.ports.size(), 1u);
    EXPECT_EQ(p.ports[0].name, u"Front");
    EXPECT_EQ(p.order.back().bytes.size(), 8u);
  }
}

TEST_F(SessionTest, PingEchoWithoutSmartPingAndSilenceWithIt) {
  StartEngine();
  auto plain = LoginAndPush(hello::kPing);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->WriteAll(BuildPing()));
  Message m;
  ASSERT_TRUE(plain->ReadMessage(&m, 10000));
  EXPECT_EQ(m.bytes, BuildPing());

  auto smart = LoginAndPush(hello::kPing | hello::kSmartPing);
  ASSERT_TRUE(smart);
  ASSERT_TRUE(smart->WriteAll(BuildPing()));
  ASSERT_TRUE(smart->WriteAll(BuildDevState(kind::kDevConnectState, 4, 1)));
  // The state report comes after the ping in the stream: once it is seen, the ping was read
  // and not echoed.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(api.mu);
    return !api.states.empty();
  }));
  EXPECT_TRUE(smart->ExpectSilence(300));
}

TEST_F(SessionTest, IdleSmartSessionIsPingedAndSilentClientDropped) {
  settings.pingTickMs = 100;
  settings.pingTimeoutMs = 800;
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kSmartPing);
  ASSERT_TRUE(conn);
  Message m;
  ASSERT_TRUE(conn->ReadMessage(&m, 10000));
  EXPECT_EQ(m.bytes, BuildPing());
  // Silent: the service keeps pinging and then gives up on the client.
  EXPECT_TRUE(conn->WaitClosed(20000));
  EXPECT_TRUE(WaitSessions(0));
}

// The shortest pair the service takes (an interval of 1 s, a time-out of 2 s): a client that
// answers every ping keeps its session, ping after ping, with the time-out that close to the
// interval; only silence ends it.
TEST_F(SessionTest, AClientThatAnswersEveryPingStaysAtTheShortestPingValues) {
  settings.pingTickMs = 1000;
  settings.pingTimeoutMs = 2000;
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kSmartPing);
  ASSERT_TRUE(conn);
  Session();
  for (int ping = 0; ping < 5; ++ping) {
    SCOPED_TRACE(ping);
    Message m;
    ASSERT_TRUE(conn->ReadMessage(&m, 10000));
    ASSERT_EQ(m.bytes, BuildPing());
    ASSERT_TRUE(conn->WriteAll(BuildPing()));
  }
  EXPECT_EQ(engine->GetSessionCount(), 1u);
  EXPECT_TRUE(conn->WaitClosed(20000));  // silent from here on
  EXPECT_TRUE(WaitSessions(0));
}

// A short ping slice after a long one still ends in time: the read that waited under the long
// slice got the client's new ping options, and the next, short slice pings the idle client
// long before the old slice would have run out.
TEST_F(SessionTest, AShortPingSliceAfterALongReadStillFires) {
  settings.pingTickMs = 120000;
  settings.pingTimeoutMs = 240000;
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kSmartPing);
  ASSERT_TRUE(conn);
  Session();
  // The read thread waits in a slice of about two minutes now; the options end that read.
  ASSERT_TRUE(conn->WriteAll(BuildPingOptions(1, 60)));
  Message m;
  ASSERT_TRUE(conn->ReadMessage(&m, 10000));  // the ping that answers the options
  EXPECT_EQ(m.bytes, BuildPing());
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->ReadMessage(&m, 30000));  // the idle client's ping, one tick later
  EXPECT_EQ(m.bytes, BuildPing());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST_F(SessionTest, ClientWithoutPingNeverTimesOut) {
  settings.pingTickMs = 50;
  settings.pingTimeoutMs = 100;
  StartEngine();
  auto conn = LoginAndPush(0);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->ExpectSilence(600));
  EXPECT_EQ(engine->GetSessionCount(), 1u);
}

TEST_F(SessionTest, PingOptionsFromTheClient) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  CUsbClientConnection* s = Session();
  // {0, 45}: ping off, smart ping on, one ping back.
  ASSERT_TRUE(conn->WriteAll(BuildPingOptions(0, 45)));
  Message m;
  ASSERT_TRUE(conn->ReadMessage(&m, 10000));
  EXPECT_EQ(m.bytes, BuildPing());
  EXPECT_TRUE(s->UsesSmartPing());
  EXPECT_EQ(s->GetPingTick(), 0xFFFFFFFFu);
  EXPECT_EQ(s->GetPingTimeout(), 0xFFFFFFFFu);
  // Huge values are clamped so the millisecond form does not wrap.
  ASSERT_TRUE(conn->WriteAll(BuildPingOptions(0xFFFFFFF0u, 5000000)));
  ASSERT_TRUE(conn->ReadMessage(&m, 10000));
  EXPECT_GE(s->GetPingTick(), 4294967000u);
  EXPECT_NE(s->GetPingTick(), 0xFFFFFFFFu);
  EXPECT_GE(s->GetPingTimeout(), 4294967000u);
  // Administrator's change reaches smart-ping sessions.
  engine->SetPingOptions(20, 60);
  Message opt;
  ASSERT_TRUE(conn->ReadUntil(kind::kPingOptions, &opt, 10000));
  uint32_t a, b;
  ASSERT_TRUE(ParsePair(opt, kind::kPingOptions, &a, &b));
  EXPECT_EQ(a, 20u);
  EXPECT_EQ(b, 60u);
}

TEST_F(SessionTest, ClientMessagesReachTheCore) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kIdentifyString);
  ASSERT_TRUE(conn);
  CUsbClientConnection* s = Session();
  // Unknown kinds and kinds the service only sends are consumed whole.
  ASSERT_TRUE(conn->WriteAll(BuildMessage(24, Bytes(100, 0xAB))));
  ASSERT_TRUE(conn->WriteAll(BuildMessage(kind::kDevInfo, Bytes(3, 0))));
  // A caching level a rule cannot store is refused at the door; the session goes on.
  for (const uint8_t level : {0, 11, 200}) ASSERT_TRUE(conn->WriteAll(BuildTroubleshooting(1, level, 1, 0)));
  ASSERT_TRUE(conn->WriteAll(BuildTroubleshooting(1, 2, 1, 0)));
  ASSERT_TRUE(conn->WriteAll(BuildIdentifyString(u"laptop")));
  ASSERT_TRUE(conn->WriteAll(BuildIdentifyString(u"")));  // just the NUL
  ASSERT_TRUE(conn->WriteAll(BuildRaw(kind::kIdentifyString, 12, {'a', 0, 'b', 0})));  // no NUL
  ASSERT_TRUE(conn->WriteAll(BuildSessionInfo(7, 8, u"user", u"machine", u"::1")));
  Bytes records = BuildFeatureRecord(1, {1, 0, 0, 0, 2, 0, 0, 0});
  Bytes bad = BuildFeatureRecord(2, {});
  bad[4] = 200;  // claims more than the message holds
  records.insert(records.end(), bad.begin(), bad.end());
  ASSERT_TRUE(conn->WriteAll(BuildDevOptions(1, records)));
  ASSERT_TRUE(conn->WriteAll(BuildCloseNotice()));
  ASSERT_TRUE(conn->WriteAll(BuildDevConnect(9)));
  Message answer;
  ASSERT_TRUE(conn->ReadUntil(kind::kDevConnect, &answer, 10000));
  ConnectAnswer a;
  ASSERT_TRUE(ParseConnectAnswer(answer, &a));
  EXPECT_EQ(answer.bytes.size(), 16u);
  EXPECT_EQ(a.uniqId, 9u);
  EXPECT_EQ(a.status, 9u);  // unknown device
  ASSERT_TRUE(conn->WriteAll(BuildDevDisconnect(1)));
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(usb.mu);
    return !usb.disconnects.empty();
  }));
  std::lock_guard<std::mutex> l(usb.mu);
  EXPECT_EQ(usb.trouble.size(), 1u);
  EXPECT_EQ(usb.trouble[0], (std::vector<BYTE>{1, 2, 0, 1}));  // caching, first config, power
  EXPECT_EQ(s->GetClientDefinedString(), u"");  // the empty text came last of the valid ones
  ASSERT_EQ(usb.features.size(), 1u);
  EXPECT_EQ(usb.features[0].size(), 4u + 16u);  // the uniqId and the one whole record
  EXPECT_TRUE(s->HasCloseNotice());
  std::lock_guard<std::mutex> la(api.mu);
  ASSERT_FALSE(api.sessionReports.empty());
  EXPECT_EQ(std::u16string(api.sessionReports.back().first.szText2), u"machine");
  EXPECT_EQ(api.sessionReports.back().first.nSessionId, -1);
  EXPECT_EQ(api.sessionReports.back().second, 0u);
}

// A client that floods its session information makes one notification to the API clients per
// interval, not one per message; the last texts it sent still arrive.
TEST_F(SessionTest, SessionInfoFloodIsReportedAtMostOncePerInterval) {
  constexpr DWORD kIntervalMs = 500;
  settings.dwords["SessionInfoInterval"] = kIntervalMs;
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  constexpr int kFlood = 300;
  Bytes flood;
  for (int i = 0; i < kFlood; ++i) {
    const std::string n = std::to_string(i);
    Bytes m =
        BuildSessionInfo(i, 0, u"user", u"machine" + std::u16string(n.begin(), n.end()), u"::1");
    flood.insert(flood.end(), m.begin(), m.end());
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->WriteAll(flood));
  const std::u16string last = u"machine" + std::u16string(u"299");
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(api.mu);
    return !api.sessionReports.empty() &&
           std::u16string(api.sessionReports.back().first.szText2) == last;
  })) << "the last state did not reach the API clients";
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  std::lock_guard<std::mutex> l(api.mu);
  // One at once, then at most one per interval that passed.
  EXPECT_LE(api.sessionReports.size(), 2u + size_t(elapsedMs) / kIntervalMs);
  for (const auto& r : api.sessionReports) EXPECT_EQ(r.second, 0u);
}

// A logged-in client that repeats a message which makes the session log writes a few lines
// of each kind, not one per message; the rest are reported by its address and count.
TEST_F(SessionTest, LinesARepeatedMessageCausesAreLimitedPerClient) {
  struct Case {
    const char* name;
    Bytes message;
    const char* line;
  } cases[] = {
      {"malformed feature record", BuildDevOptions(1, Bytes{1, 0, 0, 0, 0xFF, 0, 0, 0}),
       "eCtrlDevOptions with a malformed feature record"},
      {"connect request", BuildDevConnect(99), "eCtrlDevConnect nUniqId=99"},
      {"disconnect request", BuildDevDisconnect(99), "eCtrlDevDisconnect nUniqId=99"},
      {"identify text", BuildIdentifyString(u"bench"), "ReadThread: eCtrlIdentifyString"},
  };
  constexpr DWORD kPerSource = 3;
  constexpr int kRepeats = 20;
  const std::string reported = "... " + std::to_string(kRepeats - kPerSource) +
                               " similar lines from 127.0.0.0/8 suppressed";
  // Made before the engine and kept until it stopped: no thread of it logs into a gone logger.
  kvtest::ProcessLogFile log(root.path() + "/log", kPerSource, 1000, kLogDebug);
  StartEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = LoginAndPush(hello::kPing);
    ASSERT_TRUE(conn);
    Bytes flood;
    for (int i = 0; i < kRepeats; ++i) flood.insert(flood.end(), c.message.begin(), c.message.end());
    ASSERT_TRUE(conn->WriteAll(flood));
    // The echo of a ping sent behind them: every message before it has been handled.
    ASSERT_TRUE(conn->WriteAll(BuildPing()));
    Message pong;
    ASSERT_TRUE(conn->ReadUntil(kind::kPing, &pong, 10000));
    EXPECT_EQ(log.Count(c.line), kPerSource) << log.Text();
    log.ReportSuppressed();
    // The report carries the last text left out.
    EXPECT_EQ(log.Count(c.line), kPerSource + 1) << log.Text();
    EXPECT_EQ(log.CountLines({c.line, reported}), 1u) << log.Text();
    conn->Close();
    ASSERT_TRUE(WaitSessions(0));
  }
  StopEngine();
}

TEST_F(SessionTest, UrbMessagesGoToTheDeviceAndUnknownDevicesAreSkipped) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  std::array<uint8_t, 34> h{};
  h[0] = 0x77;
  ASSERT_TRUE(conn->WriteAll(BuildUrb(kind::kUrb, 1, h, {1, 2, 3})));
  ASSERT_TRUE(conn->WriteAll(BuildUrb(kind::kUrbFlagged, 5, h, Bytes(5000, 9))));  // dropped
  ASSERT_TRUE(conn->WriteAll(BuildUrb(kind::kUrbMassStorage, 1, h, {})));
  ASSERT_TRUE(conn->WriteAll(BuildPing()));
  Message m;
  ASSERT_TRUE(conn->ReadMessage(&m, 10000));  // the stream stayed in step
  EXPECT_EQ(m.kind, kind::kPing);
  std::lock_guard<std::mutex> l(usb.mu);
  ASSERT_EQ(usb.urbs.size(), 3u);
  EXPECT_EQ(usb.urbs[0].header[0], 0x77);
  EXPECT_EQ(usb.urbs[0].length, 48u - 12u + 1u);
  EXPECT_EQ(usb.urbs[0].body, (std::vector<BYTE>{1, 2, 3}));
  EXPECT_FALSE(usb.urbs[0].flagged);
  EXPECT_TRUE(usb.urbs[1].flagged);
  EXPECT_EQ(usb.urbs[1].uniq, 5u);
  EXPECT_TRUE(usb.urbs[2].mass);
}

// A URB message whose rest does not arrive in time: the device's read of it fails, and what
// arrives later is never taken for new messages; the session ends instead.
TEST_F(SessionTest, AUrbMessageCutShortByAPingTimeoutEndsTheSession) {
  settings.pingTickMs = 100;
  settings.pingTimeoutMs = 800;
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kSmartPing);
  ASSERT_TRUE(conn);
  std::array<uint8_t, 34> h{};
  const Bytes rest = BuildDevState(kind::kDevConnectState, 4, 1);
  Bytes message = BuildUrb(kind::kUrb, 1, h, Bytes(rest.size(), 0));
  message.resize(message.size() - rest.size());  // the rest stays back for now
  ASSERT_TRUE(conn->WriteAll(message));
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(usb.mu);
    return !usb.urbs.empty();
  }));
  (void)conn->WriteAll(rest);  // the session may be gone already
  EXPECT_TRUE(conn->WaitClosed(20000));
  EXPECT_TRUE(WaitSessions(0));
  std::lock_guard<std::mutex> l(api.mu);
  EXPECT_TRUE(api.states.empty());
}

// The session reads what the connection has and takes the messages out of it: messages that
// arrive together in one segment and messages that arrive a byte at a time end up the same.
TEST_F(SessionTest, MessagesArrivingTogetherOrByteByByteAreReadAlike) {
  StartEngine();
  std::array<uint8_t, 34> h{};
  h[0] = 0x42;
  Bytes stream;
  for (const Bytes& m : {BuildPing(), BuildUrb(kind::kUrb, 1, h, Bytes(700, 0x3C)),
                         BuildUrb(kind::kUrb, 1, h, {}), BuildPing()}) {
    stream.insert(stream.end(), m.begin(), m.end());
  }
  for (bool byteByByte : {false, true}) {
    auto conn = LoginAndPush(hello::kPing);
    ASSERT_TRUE(conn);
    {
      std::lock_guard<std::mutex> l(usb.mu);
      usb.urbs.clear();
    }
    if (byteByByte) {
      for (BYTE b : stream) ASSERT_TRUE(conn->WriteAll(&b, 1));
    } else {
      ASSERT_TRUE(conn->WriteAll(stream));
    }
    Message m;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(conn->ReadMessage(&m, 10000)) << byteByByte;
      EXPECT_EQ(m.kind, kind::kPing) << byteByByte;
    }
    std::lock_guard<std::mutex> l(usb.mu);
    ASSERT_EQ(usb.urbs.size(), 2u) << byteByByte;
    EXPECT_EQ(usb.urbs[0].body, std::vector<BYTE>(700, 0x3C)) << byteByByte;
    EXPECT_EQ(usb.urbs[0].header[0], 0x42) << byteByByte;
    EXPECT_TRUE(usb.urbs[1].body.empty()) << byteByByte;
  }
}

// A malformed message behind good ones in the same segment: the good ones are handled, then
// that one session closes.
TEST_F(SessionTest, AMalformedMessageAfterGoodOnesInOneSegmentClosesOnlyThatSession) {
  StartEngine();
  auto bystander = LoginAndPush(hello::kPing);
  ASSERT_TRUE(bystander);
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitSessions(2));
  Bytes stream = BuildPing();
  const Bytes bad = BuildRaw(kind::kIdentifyString, 64 * 1024 + 2, {});
  stream.insert(stream.end(), bad.begin(), bad.end());
  ASSERT_TRUE(conn->WriteAll(stream));
  Message m;
  ASSERT_TRUE(conn->ReadMessage(&m, 10000));
  EXPECT_EQ(m.kind, kind::kPing);
  EXPECT_TRUE(conn->WaitClosed(10000));
  EXPECT_TRUE(WaitSessions(1));
  ASSERT_TRUE(bystander->WriteAll(BuildPing()));
  EXPECT_TRUE(bystander->ReadMessage(&m, 10000));
}

TEST_F(SessionTest, MalformedMessagesCloseOnlyThatSession) {
  StartEngine();
  auto bystander = LoginAndPush(hello::kPing);
  ASSERT_TRUE(bystander);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"length below the header", BuildRaw(kind::kPing, 4, {})},
      {"zero length", BuildRaw(5, 0, {})},
      {"URB shorter than its prefix", BuildRaw(kind::kUrb, 45, Bytes(37, 0))},
      {"connect request too short", BuildRaw(kind::kDevConnect, 20, Bytes(12, 0))},
      {"session info too short", BuildRaw(kind::kSessionInfo, 100, Bytes(92, 0))},
      {"ping options too short", BuildRaw(kind::kPingOptions, 12, Bytes(4, 0))},
      {"oversized control message", BuildRaw(kind::kIdentifyString, 64 * 1024 + 2, {})},
      {"oversized unknown kind", BuildRaw(77, 0x7FFFFFFF, {})},
  };
  for (const auto& c : cases) {
    auto conn = LoginAndPush(hello::kPing);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WaitSessions(2));
    ASSERT_TRUE(conn->WriteAll(c.bytes));
    EXPECT_TRUE(conn->WaitClosed(10000)) << c.name;
    EXPECT_TRUE(WaitSessions(1)) << c.name;
  }
  ASSERT_TRUE(bystander->WriteAll(BuildPing()));
  Message m;
  EXPECT_TRUE(bystander->ReadMessage(&m, 10000));
}

TEST_F(SessionTest, ConcurrentSendersNeverInterleave) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  CUsbClientConnection* s = Session();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s, t] {
      Bytes body(3000 + t * 517, uint8_t(t + 1));
      Bytes msg = BuildMessage(30 + t, body);
      for (int i = 0; i < kEach; ++i) s->Send(msg.data(), DWORD(msg.size()));
    });
  }
  int counts[kThreads] = {};
  for (int i = 0; i < kThreads * kEach; ++i) {
    Message m;
    ASSERT_TRUE(conn->ReadMessage(&m, 10000));
    int t = int(m.kind) - 30;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(m.bytes.size(), 8u + 3000u + size_t(t) * 517u);
    for (size_t j = 8; j < m.bytes.size(); ++j) ASSERT_EQ(m.bytes[j], uint8_t(t + 1));
    counts[t]++;
  }
  for (auto& th : threads) th.join();
  for (int c : counts) EXPECT_EQ(c, kEach);
}

TEST_F(SessionTest, ClientThatStopsReadingDelaysNobody) {
  StartEngine();
  auto stalled = LoginAndPush(hello::kPing);
  ASSERT_TRUE(stalled);
  stalled->ShrinkReceiveBuffer();
  auto reader = LoginAndPush(hello::kPing);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(WaitSessions(2));
  NetDeviceRecord d;
  d.nUniqId = 1;
  d.bShared = TRUE;
  d.strDisplayName = std::u16string(4000, u'x');
  // Far more than the stalled client's socket buffers hold; every call returns at once and
  // the reading client gets every record.
  constexpr int kRecords = 400;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kRecords; ++i) engine->SendDeviceInfoToAll(&d, 0);
    done = true;
  });
  int got = 0;
  while (got < kRecords) {
    Message m;
    ASSERT_TRUE(reader->ReadMessage(&m, 20000)) << "after " << got;
    if (m.kind == kind::kDevInfo) got++;
  }
  sender.join();
  EXPECT_TRUE(done.load());
  // Keep posting: once the stalled client's queue passes its limit, only its session ends.
  // The reading client reads on meanwhile, whole messages with a generous deadline each (a
  // read cut off at a short slice's end would leave its stream out of step, and a reader that
  // stops early lets its own queue fill), until the answer to the ping it sends at the end.
  std::atomic<bool> asked{false};
  std::atomic<bool> answered{false};
  std::thread drain([&] {
    Message m;
    while (reader->ReadMessage(&m, 30000)) {
      if (m.kind == kind::kPing && asked) {
        answered = true;
        return;
      }
    }
  });
  for (int i = 0; i < 20000 && engine->GetSessionCount() == 2; ++i) engine->SendDeviceInfoToAll(&d, 0);
  // (The stalled client itself sees the end only after the bytes queued ahead of it.)
  EXPECT_TRUE(WaitSessions(1));
  asked = true;
  EXPECT_TRUE(reader->WriteAll(BuildPing()));
  drain.join();
  EXPECT_TRUE(answered.load());
}

TEST_F(SessionTest, ClosingReportsTheSessionEndAndReleasesDevices) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitSessions(1));
  conn.reset();
  ASSERT_TRUE(WaitSessions(0));
  // The session leaves the map before its close releases the devices and reports the end.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(api.mu);
    return usb.disconnectClientCalls.load() >= 1 && !api.sessionReports.empty() &&
           api.sessionReports.back().second == 1u;
  }));
  EXPECT_EQ(usb.disconnectClientCalls.load(), 1);
  std::lock_guard<std::mutex> l(api.mu);
  ASSERT_FALSE(api.sessionReports.empty());
  EXPECT_EQ(api.sessionReports.back().second, 1u);
}

TEST_F(SessionTest, ConnectAnswerSections) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kDevDescriptor | hello::kConfigDescriptors |
                           hello::kStringDescriptors | hello::kDevSpeed);
  ASSERT_TRUE(conn);
  CUsbClientConnection* s = Session();
  BYTE dd[18];
  for (int i = 0; i < 18; ++i) dd[i] = BYTE(i);
  std::vector<std::vector<BYTE>> configs = {{9, 2, 9, 0, 1, 1, 0, 0x80, 50}};
  std::vector<std::vector<BYTE>> strings = {{0, 9, 4, 4, 3, 'A', 0}};  // head, then bLength 4
  ASSERT_TRUE(s->SendAllInfoForConnectDevice(5, dd, configs, strings, 3));
  Message m;
  ASSERT_TRUE(conn->ReadUntil(kind::kDevConnect, &m, 10000));
  ConnectAnswer a;
  ASSERT_TRUE(ParseConnectAnswer(m, &a));
  EXPECT_EQ(a.status, 0u);
  Bytes want(dd, dd + 18);
  want.push_back(1);
  want.push_back(9);
  want.push_back(0);
  want.insert(want.end(), configs[0].begin(), configs[0].end());
  want.push_back(1);
  want.push_back(9);  // entry size = bLength + 5
  want.push_back(0);
  want.insert(want.end(), strings[0].begin(), strings[0].end());
  want.push_back(0);
  want.push_back(0);
  want.insert(want.end(), {3, 0, 0, 0});
  EXPECT_EQ(a.sections, want);
}

}  // namespace

namespace {

// A shared device talks to its client through the session's IUsbDeviceClient face: answers
// go out whole under the send mutex, the rest of a URB message is read by the device, and the
// hello flags the device reads are the session's.
TEST_F(SessionTest, TheSessionIsTheDevicesClient) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing | hello::kFullPipeEntries);
  ASSERT_TRUE(conn);
  IUsbDeviceClient* client = Session();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetFlags() & hello::kFullPipeEntries, hello::kFullPipeEntries);
  EXPECT_FALSE(client->IsSslEnabled());
  EXPECT_TRUE(client->GetCertificateCN().empty());

  Bytes answer(46 + 3, 0);
  const uint32_t k = kind::kUrb, len = static_cast<uint32_t>(answer.size()), irp = 0x55;
  std::memcpy(answer.data(), &k, 4);
  std::memcpy(answer.data() + 4, &len, 4);
  std::memcpy(answer.data() + 12, &irp, 4);
  answer[46] = 7;
  ASSERT_TRUE(client->SendUrbPacket(answer.data(), len));
  Message m;
  do {
    ASSERT_TRUE(conn->ReadMessage(&m, 10000));
  } while (m.kind == kind::kPing);
  EXPECT_EQ(m.kind, kind::kUrb);
  EXPECT_EQ(m.bytes, answer);
}

}  // namespace

namespace {

// A URB answer message: kind 6, the sequence number as its IRP id, `data` bytes of it.
Bytes SequencedAnswer(uint32_t seq, size_t data) {
  Bytes m(46 + data, static_cast<uint8_t>(seq));
  const uint32_t k = kind::kUrb, len = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &k, 4);
  std::memcpy(m.data() + 4, &len, 4);
  std::memcpy(m.data() + 12, &seq, 4);
  return m;
}

// Answers offered on a thread that completes every device's transfers never wait for the
// client: to a client that reads nothing, each offer returns, and what the socket does not
// take is queued until the session's budget says the URB thread must send instead. A sender
// that may wait then waits behind the queue. Once the client reads, every answer arrives
// whole and in order, and the session is still there.
TEST_F(SessionTest, AnswersOfferedWithoutWaitingQueueInOrderBehindAClientThatDoesNotRead) {
  StartEngine();
  // A client that reads nothing for long is not given up while this test runs.
  struct WriteTimeout {
    WriteTimeout() { corvex::CTcpConnection::SetWriteTimeoutForTesting(600000); }
    ~WriteTimeout() { corvex::CTcpConnection::SetWriteTimeoutForTesting(0); }
  } writeTimeout;
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  CUsbClientConnection* s = Session();
  ASSERT_NE(s, nullptr);
  constexpr size_t kData = 64 * 1024;
  constexpr uint32_t kMaxOffers = 4096;  // 256 MiB: far more than any socket holds
  // The offers run on a thread of their own, as a backend's would; the test fails, instead
  // of hanging, if one waits for the client.
  auto offers = std::async(std::launch::async, [&]() -> uint32_t {
    for (uint32_t seq = 0; seq < kMaxOffers; ++seq) {
      const Bytes m = SequencedAnswer(seq, kData);
      const IUsbDeviceClient::UrbPacket p = {m.data(), static_cast<DWORD>(m.size())};
      if (!s->SendUrbPacketsNoWait(&p, 1)) return 0;
      if (!s->HasRoomForQueuedAnswers()) return seq + 1;
    }
    return 0;
  });
  if (offers.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    conn.reset();  // a write that waits for the client ends with the connection
    FAIL() << "an offer waited for a client that does not read";
  }
  const uint32_t offered = offers.get();
  ASSERT_GT(offered, 0u) << "the budget was never reached, or an offer failed";
  // The URB thread's send, which may wait: behind the queue, not into the middle of it.
  auto last = std::async(std::launch::async, [&] {
    const Bytes m = SequencedAnswer(offered, 100);
    return s->SendUrbPacket(m.data(), static_cast<DWORD>(m.size()));
  });
  for (uint32_t seq = 0; seq <= offered; ++seq) {
    Message m;
    do {
      ASSERT_TRUE(conn->ReadMessage(&m, 60000)) << "answer " << seq;
    } while (m.kind == kind::kPing);
    ASSERT_EQ(m.bytes, SequencedAnswer(seq, seq == offered ? 100 : kData)) << "answer " << seq;
  }
  EXPECT_TRUE(last.get());
  EXPECT_EQ(s->GetQueuedUrbBytesForTesting(), 0u);
  EXPECT_TRUE(s->HasRoomForQueuedAnswers());
  EXPECT_EQ(engine->GetSessionCount(), 1u);
}

}  // namespace
