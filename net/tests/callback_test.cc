// Callback connections: the engine dials a protocol test client that listens on 127.0.0.1,
// writes the preamble, runs the set-up (with and without TLS and password) and serves the
// session; the client's answers, a broken connection, a close notice, unresolvable names and
// refused ports, removal at each stage, the stored list, and Stop ending every thread.
//
// Names go through a fake resolver of the connection library (no DNS); the resolve thread's
// pass interval and the library's pause between connect attempts are shortened, so retries
// come within the tests' generous deadlines.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "net/corvex/netenv.h"
#include "net/corvex/tcp_connection.h"
#include "net/tests/engine_fixture.h"
#include "pal/errors.h"
#include "pal/registry.h"
#include "pal/text.h"

namespace {

using namespace kvproto;

constexpr const char* kHandshake = "KelvardUsbShareV6.3!";
constexpr int32_t kAnyId = INT32_MIN;

class FakeResolver : public corvex::IHostResolver {
 public:
  DWORD ResolveIPv4(const std::string& name, std::vector<uint32_t>* out) override {
    std::lock_guard<std::mutex> l(mu);
    ++calls[name];
    auto it = names.find(name);
    if (it == names.end()) return WSAHOST_NOT_FOUND;
    out->push_back(it->second);
    return 0;
  }
  int Calls(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    return calls[name];
  }
  std::mutex mu;
  std::map<std::string, uint32_t> names;
  std::map<std::string, int> calls;
};

// The service key with a callback list in it, kept the way the store keeps it: only the
// stored fields survive a save.
class CallbackStore : public FakeSettings {
 public:
  BOOL LoadCallbacks(std::vector<CallbackInfo>* out) override {
    std::lock_guard<std::mutex> l(mu);
    ++loads;
    if (!open) return FALSE;
    for (size_t k = 0; k < stored.size(); ++k) {
      if (unreadable.count(k)) continue;
      CallbackInfo e = stored[k];
      e.nId = LONG(k);
      e.nState = eCallbackNew;
      out->push_back(e);
    }
    return TRUE;
  }
  BOOL SaveCallbacks(const std::vector<CallbackInfo>& list) override {
    std::lock_guard<std::mutex> l(mu);
    if (!open) return FALSE;
    ++saves;
    stored.clear();
    unreadable.clear();
    for (const CallbackInfo& e : list)
      if (e.nState != eCallbackRemoved) stored.push_back(Stored(e));
    return TRUE;
  }
  static CallbackInfo Stored(const CallbackInfo& e) {
    CallbackInfo s;
    s.nCallbackId = e.nCallbackId;
    std::memcpy(s.szHost, e.szHost, sizeof(s.szHost));
    s.wPort = e.wPort;
    std::memcpy(s.szCallbackMessage, e.szCallbackMessage, sizeof(s.szCallbackMessage));
    s.dwPasswordSet = e.dwPasswordSet;
    std::memcpy(s.szPassword, e.szPassword, sizeof(s.szPassword));
    return s;
  }
  std::vector<CallbackInfo> stored;
  std::set<size_t> unreadable;
  bool open = true;
  int loads = 0, saves = 0;
};

class CallbackApi : public FakeApiServer {
 public:
  DWORD SendCallbackInfo(const CallbackInfo& info) override {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(info);
    return 1;
  }
  std::vector<CallbackInfo> For(LONG id) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<CallbackInfo> v;
    for (const auto& r : reports)
      if (r.nId == id) v.push_back(r);
    return v;
  }
  size_t Count(LONG id, LONG state, const std::u16string& message = u"") {
    size_t n = 0;
    for (const auto& r : For(id))
      if (r.nState == state && (message.empty() || std::u16string(r.szMessage) == message)) ++n;
    return n;
  }
  bool WaitFor(LONG id, LONG state, const std::u16string& message = u"") {
    return kvtest::WaitUntil([&] { return Count(id, state, message) > 0; });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    reports.clear();
  }
  std::vector<CallbackInfo> reports;
};

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A loopback port held for the test: bound but not listening, so connects to it are refused
// and no other program can take it meanwhile; Listen lets the client come up on it later.
class PortReservation {
 public:
  PortReservation() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~PortReservation() {
    if (fd_ >= 0) close(fd_);
  }
  WORD port() const { return port_; }
  bool Listen() { return fd_ >= 0 && listen(fd_, 8) == 0; }
  std::unique_ptr<Connection> Accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return nullptr;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<Connection>(c);
  }

 private:
  int fd_ = -1;
  WORD port_ = 0;
};

// The process's threads, leaving out the registry's change watcher: that one serves every
// component (the logger's settings watch among them) and ends and starts again between
// changes, so it may be missing from one count and present in the next.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char name[32] = {};
      const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = fopen(comm.c_str(), "r")) {
        if (!fgets(name, sizeof(name), f)) name[0] = 0;
        fclose(f);
      }
      name[strcspn(name, "\n")] = 0;
      if (std::strcmp(name, kPalRegWatcherThreadName) != 0) ++n;
    }
    closedir(d);
  }
  return n;
}

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.names["client.test"] = htonl(INADDR_LOOPBACK);
    corvex::SetHostResolverForTesting(&resolver);
    corvex::CTcpConnection::SetAttemptIntervalForTesting(50);
    ASSERT_EQ(QvInit(), 0);
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
    NetDeviceRecord d;
    d.nUniqId = 1;
    d.bShared = TRUE;
    d.wVid = 0x1234;
    d.wPid = 0x5678;
    d.strSerial = "S1";
    d.strDisplayName = u"Stick";
    usb.devices.push_back(d);
  }
  void TearDown() override {
    StopEngine();
    QvCleanUp();
    corvex::SetHostResolverForTesting(nullptr);
  }
  void StartEngine() {
    settings.dwords["PortNumber"] = FreeTcpPort();
    engine = std::make_unique<CNetworkEngine>(core);
    engine->SetCallbackRetryMs(50);
    engine->Run();
    ASSERT_TRUE(engine->IsListening());
  }
  void StopEngine() {
    if (engine) {
      engine->Stop();
      engine.reset();
    }
  }
  std::optional<CallbackInfo> Entry(LONG id) {
    for (const CallbackInfo& e : engine->GetCallbackList())
      if (e.nId == id) return e;
    return std::nullopt;
  }
  bool WaitState(LONG id, LONG state) {
    return kvtest::WaitUntil([&] {
      auto e = Entry(id);
      return e && e->nState == state;
    });
  }
  LONG Add(WORD port, const std::u16string& message = u"Please accept",
           const std::string& password = "") {
    std::u16string pw = U16(password);
    EXPECT_EQ(engine->ConnectToClient(u"client.test", port, message.c_str(), password.empty() ? 0 : 1,
                                      pw.c_str()),
              0u);
    auto list = engine->GetCallbackList();
    return list.empty() ? -1 : list.back().nId;
  }
  LoginOptions Options(const std::string& password = "") {
    LoginOptions o;
    o.flags = hello::kPing | hello::kIdentifyString | (password.empty() ? 0 : hello::kPassword);
    o.handshake = kHandshake;
    o.callback = true;
    o.password = password;
    return o;
  }
  // Takes the service's call, checks the preamble's id, logs in and answers; with status 1
  // reads the push too. Null when a step failed.
  std::unique_ptr<Connection> Answer(std::unique_ptr<Connection> c, int32_t wantCallbackId,
                                     uint32_t giveId, uint32_t status,
                                     const LoginOptions& o) {
    if (!c) return nullptr;
    CallbackPreamble pre;
    EXPECT_TRUE(ReadCallbackPreamble(*c, &pre, 10000));
    if (wantCallbackId != kAnyId) {
      EXPECT_EQ(pre.callbackId, wantCallbackId);
    }
    LoginResult r = Login(*c, o);
    EXPECT_TRUE(r.ok()) << ToString(r.step);
    if (!r.ok()) return nullptr;
    EXPECT_TRUE(WriteCallbackAnswer(*c, giveId, status));
    if (status == 1) {
      Push push;
      std::string why;
      EXPECT_TRUE(ReadPush(*c, r.server.flags, &push, &why, 10000)) << why;
    }
    return c;
  }

  kvtest::ScopedRoot root;
  FakeResolver resolver;
  FakeUsbEngine usb;
  CallbackStore settings;
  CallbackApi api;
  NetCoreServices core;
  std::unique_ptr<CNetworkEngine> engine;
};

// ---- Connect, set-up and push -----------------------------------------------------------

TEST_F(CallbackTest, ConnectsSetsUpAndServesWithAndWithoutTlsAndPassword) {
  TestPki pki;
  ASSERT_TRUE(MakeTestPki(root.path(), &pki));
  struct Case {
    bool tls;
    std::string password;
  } cases[] = {{false, ""}, {false, "cb-secret"}, {true, ""}, {true, "cb-secret"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "tls " : "plain ") + c.password);
    settings.certs = {};
    if (c.tls) {
      settings.certs.UseSrvCertificates = 1;
      // (The record is packed: filled unit by unit.)
      for (size_t i = 0; i < pki.serverCert.size(); ++i) settings.certs.PathToSrvCert[i] = pki.serverCert[i];
      for (size_t i = 0; i < pki.serverKey.size(); ++i) settings.certs.PathToSrvPrivateKey[i] = pki.serverKey[i];
    }
    api.Clear();
    StartEngine();
    Listener l;
    ASSERT_TRUE(l.ok());
    const LONG id = Add(l.port(), u"Please accept", c.password);
    auto client = l.Accept(10000);
    ASSERT_TRUE(client);
    CallbackPreamble pre;
    ASSERT_TRUE(ReadCallbackPreamble(*client, &pre, 10000));
    EXPECT_EQ(pre.callbackId, -1);
    EXPECT_EQ(pre.serviceAddress, htonl(INADDR_LOOPBACK));  // bytes 127 0 0 1
    EXPECT_EQ(pre.message, u"Please accept");
    LoginOptions o = Options(c.password);
    o.tls.caFile = pki.caCert;
    LoginResult r = Login(*client, o);
    ASSERT_TRUE(r.ok()) << ToString(r.step);
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ((r.server.flags & hello::kPassword) != 0, !c.password.empty());
    ASSERT_TRUE(WriteCallbackAnswer(*client, 77, 1));
    Push push;
    std::string why;
    ASSERT_TRUE(ReadPush(*client, r.server.flags, &push, &why, 10000)) << why;
    ASSERT_EQ(push.devices.size(), 1u);
    EXPECT_EQ(push.devices[0].vid, 0x1234);

    ASSERT_TRUE(WaitState(id, eCallbackConnected));
    EXPECT_EQ(Entry(id)->nCallbackId, 77);
    EXPECT_EQ(engine->GetSessionCount(), 1u);
    // Picked up: reported as connecting before any connect, then connected.
    auto reports = api.For(id);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().nState, eCallbackConnecting);
    EXPECT_GE(api.Count(id, eCallbackConnected), 1u);
    for (const auto& rep : reports) EXPECT_EQ(rep.szPassword[0], 0) << "a report carries the password";

    // The session works: a ping comes back.
    ASSERT_TRUE(client->WriteAll(BuildPing()));
    Message m;
    EXPECT_TRUE(client->ReadUntil(kind::kPing, &m, 10000));

    // The connection breaks: the entry waits again and the service calls back with the id.
    client->Close();
    auto again = l.Accept(10000);
    ASSERT_TRUE(again);
    ASSERT_TRUE(ReadCallbackPreamble(*again, &pre, 10000));
    EXPECT_EQ(pre.callbackId, 77);
    EXPECT_GE(api.Count(id, eCallbackWaiting), 1u);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return engine->GetSessionCount() == 0; }));
    again->Close();
    StopEngine();
  }
}

// A called client's session, like an accepted one's, receives the changes made while it was
// starting (after it took its device list, before it went into the session map) after its
// list, each once.
TEST_F(CallbackTest, ChangesWhileTheSessionStartsReachItAfterItsList) {
  StartEngine();
  NetDeviceRecord second = usb.devices.front();
  second.nUniqId = 2;
  engine->SetSessionStartedHookForTesting([&](ULONGLONG) { WithdrawAndOffer(*engine, usb, 1, second); });
  Listener l;
  ASSERT_TRUE(l.ok());
  const LONG id = Add(l.port());
  auto client = l.Accept(10000);
  ASSERT_TRUE(client);
  CallbackPreamble pre;
  ASSERT_TRUE(ReadCallbackPreamble(*client, &pre, 10000));
  LoginResult r = Login(*client, Options());
  ASSERT_TRUE(r.ok()) << ToString(r.step);
  ASSERT_TRUE(WriteCallbackAnswer(*client, 5, 1));
  Push push;
  std::string why;
  ASSERT_TRUE(ReadPush(*client, r.server.flags, &push, &why, 10000)) << why;
  ASSERT_EQ(push.devices.size(), 1u);
  EXPECT_EQ(push.devices[0].uniqId, 1u);
  std::vector<std::pair<uint32_t, bool>> changes;
  ASSERT_TRUE(ReadDeviceRecords(*client, 2, &changes));
  EXPECT_EQ(changes, (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, true}}));
  EXPECT_TRUE(WaitState(id, eCallbackConnected));
  EXPECT_TRUE(client->ExpectSilence(200));
}

TEST_F(CallbackTest, ClientsAnswerDecidesTheEntry) {
  StartEngine();
  Listener l;
  const LONG id = Add(l.port());
  // Accepted once, so the entry holds the client's id 77.
  auto c1 = Answer(l.Accept(10000), -1, 77, 1, Options());
  ASSERT_TRUE(c1);
  ASSERT_TRUE(WaitState(id, eCallbackConnected));
  c1->Close();

  // An unknown status: failed, and the id the client just gave is not kept.
  auto c2 = Answer(l.Accept(10000), 77, 99, 7, Options());
  ASSERT_TRUE(c2);
  EXPECT_TRUE(c2->WaitClosed(10000));
  EXPECT_TRUE(api.WaitFor(id, eCallbackFailed, u"client confirmation failed"));

  // Tried again with the old id; status 2 refuses: closed and never tried again.
  auto c3 = Answer(l.Accept(10000), 77, 55, 2, Options());
  ASSERT_TRUE(c3);
  EXPECT_TRUE(c3->WaitClosed(10000));
  ASSERT_TRUE(WaitState(id, eCallbackRefused));
  EXPECT_FALSE(l.Accept(1000)) << "a refused entry was called again";
  EXPECT_EQ(Entry(id)->nState, eCallbackRefused);
  EXPECT_EQ(Entry(id)->hConn, 0u);
  EXPECT_EQ(engine->GetSessionCount(), 0u);
}

TEST_F(CallbackTest, SetUpFailuresAreReportedAndRetried) {
  StartEngine();
  struct Case {
    std::string entryPassword, clientPassword;
    const char16_t* message;
  } cases[] = {
      {"right", "wrong", u"Incorrect password"},
      {"", "asked", u"Client requires password authentication"},  // the callback has none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientPassword);
    Listener l;
    const LONG id = Add(l.port(), u"m", c.entryPassword);
    auto client = l.Accept(10000);
    ASSERT_TRUE(client);
    CallbackPreamble pre;
    ASSERT_TRUE(ReadCallbackPreamble(*client, &pre, 10000));
    Login(*client, Options(c.clientPassword));
    EXPECT_TRUE(client->WaitClosed(10000));
    EXPECT_TRUE(api.WaitFor(id, eCallbackFailed, c.message));
    // Tried again.
    auto again = l.Accept(10000);
    EXPECT_TRUE(again);
    EXPECT_EQ(engine->RemoveCallback(id), 0u);
  }
}

TEST_F(CallbackTest, ClientThatSaidGoodbyeIsRemovedNotCalledAgain) {
  StartEngine();
  Listener l;
  const LONG id = Add(l.port());
  auto c = Answer(l.Accept(10000), -1, 3, 1, Options());
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitState(id, eCallbackConnected));
  ASSERT_TRUE(c->WriteAll(BuildCloseNotice()));
  c->Close();
  ASSERT_TRUE(api.WaitFor(id, eCallbackRemoved));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return engine->GetCallbackList().empty(); }));
  EXPECT_FALSE(l.Accept(1000)) << "a client that said goodbye was called again";
  EXPECT_EQ(api.Count(id, eCallbackRemoved), 1u);
  EXPECT_EQ(engine->GetSessionCount(), 0u);
}

TEST_F(CallbackTest, IdentifyTextNamesTheEntry) {
  StartEngine();
  Listener l;
  const LONG id = Add(l.port());
  auto c = Answer(l.Accept(10000), -1, 3, 1, Options());
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitState(id, eCallbackConnected));
  ASSERT_TRUE(c->WriteAll(BuildIdentifyString(u"Desk 7")));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return std::u16string(Entry(id)->szName) == u"Desk 7"; }));
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    for (const auto& r : api.For(id))
      if (std::u16string(r.szName) == u"Desk 7") return true;
    return false;
  }));
  EXPECT_EQ(engine->UpdateCallbackInfo(nullptr), 0);
  CallbackInfo unknown;
  unknown.hConn = 0x1234;
  EXPECT_EQ(engine->UpdateCallbackInfo(&unknown), 0);

  // An unreachable entry holds no connection between its attempts: a text for one of its
  // ended attempts finds nothing and changes nothing.
  PortReservation refusing;
  const LONG u = Add(refusing.port());
  ASSERT_TRUE(api.WaitFor(u, eCallbackUnreachable));
  std::vector<CallbackInfo> reported = api.For(u);
  CallbackInfo update = reported.back();
  ASSERT_NE(update.hConn, 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return Entry(u)->hConn != update.hConn; }));
  PalStrCopyW(update.szName, 256, u"Later");
  EXPECT_EQ(engine->UpdateCallbackInfo(&update), 0);
  EXPECT_EQ(std::u16string(Entry(u)->szName), u"");
  EXPECT_EQ(Entry(u)->nState, eCallbackUnreachable);
}

TEST_F(CallbackTest, ClientThatHangsUpBeforeAnsweringIsCalledAgain) {
  StartEngine();
  Listener l;
  const LONG id = Add(l.port());
  auto c = l.Accept(10000);
  ASSERT_TRUE(c);
  CallbackPreamble pre;
  ASSERT_TRUE(ReadCallbackPreamble(*c, &pre, 10000));
  ASSERT_TRUE(Login(*c, Options()).ok());
  const uint8_t givenId[4] = {9, 0, 0, 0};
  ASSERT_TRUE(c->WriteAll(givenId, 4));  // the id, then no answer
  c->Close();
  // (Whether the id it gave was read before the connection went is a race: either is fine.)
  auto again = Answer(l.Accept(10000), kAnyId, 6, 1, Options());
  ASSERT_TRUE(again);
  EXPECT_TRUE(WaitState(id, eCallbackConnected));
  EXPECT_EQ(engine->GetSessionCount(), 1u);
}

// A client that takes the call and logs in but never sends its status holds nothing for
// longer than a set-up may take: the attempt fails and the entry is called again.
TEST_F(CallbackTest, ClientThatNeverAnswersFailsTheAttemptAndIsCalledAgain) {
  StartEngine();
  engine->SetSetupTimeoutMs(1000);
  struct Case {
    const char* name;
    bool sendId;
  } cases[] = {{"nothing after the login", false}, {"the id only", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Clear();
    Listener l;
    const LONG id = Add(l.port());
    auto client = l.Accept(10000);
    ASSERT_TRUE(client);
    CallbackPreamble pre;
    ASSERT_TRUE(ReadCallbackPreamble(*client, &pre, 10000));
    ASSERT_TRUE(Login(*client, Options()).ok());
    const uint8_t givenId[4] = {5, 0, 0, 0};
    if (c.sendId) {
      ASSERT_TRUE(client->WriteAll(givenId, 4));
    }
    // The client stays connected and silent.
    EXPECT_TRUE(client->WaitClosed(20000)) << "the service still waits for the answer";
    EXPECT_TRUE(api.WaitFor(id, eCallbackFailed, u"Error of handshake"));
    auto again = Answer(l.Accept(20000), kAnyId, 6, 1, Options());
    ASSERT_TRUE(again) << "not called again";
    EXPECT_TRUE(WaitState(id, eCallbackConnected));
    EXPECT_EQ(engine->RemoveCallback(id), 0u);
  }
}

// The client accepts and says goodbye in the same write, before the service has put the
// session into its map: the goodbye still removes the entry.
TEST_F(CallbackTest, ConfirmationAndGoodbyeInOneWriteRemoveTheEntry) {
  StartEngine();
  Listener l;
  const LONG id = Add(l.port());
  auto c = l.Accept(10000);
  ASSERT_TRUE(c);
  CallbackPreamble pre;
  ASSERT_TRUE(ReadCallbackPreamble(*c, &pre, 10000));
  ASSERT_TRUE(Login(*c, Options()).ok());
  Writer w;
  w.U32(4).U32(1);  // the id, status 1
  Bytes notice = BuildCloseNotice();
  w.Raw(notice.data(), notice.size());
  ASSERT_TRUE(c->WriteAll(w.bytes()));
  c->Close();
  ASSERT_TRUE(api.WaitFor(id, eCallbackRemoved)) << [&] {
    std::string states;
    for (const auto& r : api.For(id))
      states += std::to_string(r.nState) + " " + PalUtf16ToUtf8(r.szMessage) + "; ";
    return states;
  }();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return engine->GetCallbackList().empty(); }));
  EXPECT_FALSE(l.Accept(1000)) << "a client that said goodbye was called again";
  EXPECT_EQ(api.Count(id, eCallbackRemoved), 1u);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return engine->GetSessionCount() == 0; }));
}

// ---- Unresolvable and unreachable clients -------------------------------------------------

TEST_F(CallbackTest, NameThatDoesNotResolveIsRetried) {
  StartEngine();
  ASSERT_EQ(engine->ConnectToClient(u"nowhere.test", 4000, u"", 0, nullptr), 0u);
  const LONG id = engine->GetCallbackList().front().nId;
  ASSERT_TRUE(api.WaitFor(id, eCallbackFailed, u"Can't resolve address"));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return resolver.Calls("nowhere.test") >= 4; }));
  // The same failure is reported once, not on every pass.
  EXPECT_EQ(api.Count(id, eCallbackFailed), 1u);
  EXPECT_EQ(Entry(id)->hConn, 0u);
}

TEST_F(CallbackTest, RefusedPortIsUnreachableUntilTheClientListens) {
  StartEngine();
  PortReservation pl;
  const LONG id = Add(pl.port());
  ASSERT_TRUE(api.WaitFor(id, eCallbackUnreachable, u"Port unreachable, trying to reconnect"));
  ASSERT_TRUE(WaitState(id, eCallbackUnreachable));
  // The entry is tried again; the client comes up.
  ASSERT_TRUE(pl.Listen());
  auto c = Answer(pl.Accept(10000), -1, 8, 1, Options());
  ASSERT_TRUE(c);
  EXPECT_TRUE(WaitState(id, eCallbackConnected));
}

// Entries to ports nobody listens on, up to "MaxCallbacks": each is tried and marked
// unreachable, and tried again, but the attempts run a few at a time, not one thread per
// entry; an add over the limit fails with 1.
TEST_F(CallbackTest, UnreachableEntriesAreTriedOnABoundedPool) {
  constexpr DWORD kCap = 16;
  settings.dwords["MaxCallbacks"] = kCap;
  StartEngine();
  const size_t baseline = ThreadCount();
  std::vector<std::unique_ptr<PortReservation>> closed;
  std::vector<LONG> ids;
  for (DWORD i = 0; i < kCap; ++i) {
    closed.push_back(std::make_unique<PortReservation>());
    ids.push_back(Add(closed.back()->port()));
  }
  PortReservation over;
  EXPECT_EQ(engine->ConnectToClient(u"client.test", over.port(), u"", 0, u""), 1u);
  EXPECT_EQ(engine->GetCallbackList().size(), kCap);
  // Every entry is tried and found unreachable, then tried again, while the process never
  // holds more than a few threads beyond its start.
  size_t most = 0;
  auto tried = [&](size_t times) {
    return kvtest::WaitUntil([&] {
      most = std::max(most, ThreadCount());
      return resolver.Calls("client.test") >= int(times * kCap);
    });
  };
  ASSERT_TRUE(tried(2));
  for (LONG id : ids) EXPECT_GE(api.Count(id, eCallbackUnreachable), 1u) << id;
  // Four connect slots, each a connect thread and an event replay of the library, and the
  // threads of ended attempts that a loaded machine has not yet let exit; a thread per entry
  // would hold at least one more for each of the kCap entries.
  EXPECT_LT(most, baseline + kCap) << "threads per entry";
  // Removing one makes room for one more.
  EXPECT_EQ(engine->RemoveCallback(ids[0]), 0u);
  EXPECT_EQ(engine->ConnectToClient(u"client.test", over.port(), u"", 0, u""), 0u);
}

// Stored entries over "MaxCallbacks" are not loaded (and so not saved back).
TEST_F(CallbackTest, StoredEntriesOverTheLimitAreDropped) {
  settings.dwords["MaxCallbacks"] = 2;
  for (int i = 0; i < 3; ++i) {
    CallbackInfo e;
    std::u16string host = u"host" + std::u16string(1, char16_t(u'0' + i)) + u".test";
    std::memcpy(e.szHost, host.c_str(), (host.size() + 1) * 2);
    e.wPort = WORD(1000 + i);
    settings.stored.push_back(e);
  }
  StartEngine();
  auto list = engine->GetCallbackList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::u16string(list[0].szHost), u"host0.test");
  EXPECT_EQ(std::u16string(list[1].szHost), u"host1.test");
  StopEngine();
  EXPECT_EQ(settings.stored.size(), 2u);
}

// ---- Adding and removing ------------------------------------------------------------------

TEST_F(CallbackTest, AddingChecksHostAndPort) {
  StartEngine();
  PortReservation refusing;
  const WORD port = refusing.port();
  Add(port);  // keeps trying in the background
  struct Case {
    const char16_t* host;
    WORD port;
    DWORD want;
  } cases[] = {
      {u"client.test", port, 7},            // the same host and port
      {u"client.test", WORD(port + 1), 0},  // another port
      {u"CLIENT.test", port, 0},            // letter case counts
      {u"", port, 1},
      {nullptr, port, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine->ConnectToClient(c.host, c.port, u"", 0, nullptr), c.want)
        << (c.host ? std::string(c.host, c.host + std::char_traits<char16_t>::length(c.host)) : "null");
  auto list = engine->GetCallbackList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_LT(list[0].nId, list[1].nId);
  EXPECT_LT(list[1].nId, list[2].nId);

  // A host text that fills the whole field is cut to the field, not read past it.
  std::u16string longHost(300, u'h');
  EXPECT_EQ(engine->ConnectToClient(longHost.c_str(), 1, u"", 0, nullptr), 0u);
  EXPECT_EQ(std::u16string(engine->GetCallbackList().back().szHost).size(), 255u);

  // The list goes to the API with its end record.
  // (Reports of the entries' own progress may come in between.)
  list = engine->GetCallbackList();
  api.Clear();
  engine->SendCallbackListToApi();
  std::lock_guard<std::mutex> lock(api.mu);
  size_t next = 0;
  bool ended = false;
  for (const auto& r : api.reports) {
    if (next < list.size() && r.nId == list[next].nId) ++next;
    if (r.nId == -1) {
      ended = next == list.size();
      break;
    }
  }
  EXPECT_TRUE(ended) << "every entry in list order, then the end record";
}

TEST_F(CallbackTest, RemoveWhileConnectingSettingUpAndConnected) {
  StartEngine();
  EXPECT_EQ(engine->RemoveCallback(-1), 4u);
  EXPECT_EQ(engine->RemoveCallback(12345), 4u);

  // Still connecting (refused port): the connection is given up with the entry.
  PortReservation pl;
  const LONG a = Add(pl.port());
  ASSERT_TRUE(WaitState(a, eCallbackUnreachable));
  EXPECT_EQ(engine->RemoveCallback(a), 0u);
  EXPECT_FALSE(Entry(a));
  EXPECT_EQ(api.Count(a, eCallbackRemoved), 1u);
  ASSERT_TRUE(pl.Listen());
  EXPECT_FALSE(pl.Accept(1000)) << "a removed entry kept connecting";

  // In the set-up: the client took the call and went quiet.
  Listener l;
  const LONG b = Add(l.port());
  auto quiet = l.Accept(10000);
  ASSERT_TRUE(quiet);
  CallbackPreamble pre;
  ASSERT_TRUE(ReadCallbackPreamble(*quiet, &pre, 10000));
  EXPECT_EQ(engine->RemoveCallback(b), 0u);
  EXPECT_TRUE(quiet->WaitClosed(10000));
  EXPECT_EQ(api.Count(b, eCallbackRemoved), 1u);
  EXPECT_FALSE(Entry(b));

  // Connected: the client hears the close notice before the connection closes, and the
  // removed entry is reported without its callback id.
  Listener l2;
  const LONG c = Add(l2.port());
  auto client = Answer(l2.Accept(10000), -1, 42, 1, Options());
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitState(c, eCallbackConnected));
  EXPECT_EQ(engine->RemoveCallback(c), 0u);
  Message m;
  ASSERT_TRUE(client->ReadUntil(kind::kCloseNotice, &m, 10000));
  EXPECT_EQ(m.bytes.size(), 8u);
  EXPECT_TRUE(client->WaitClosed(10000));
  auto removed = api.For(c);
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back().nState, eCallbackRemoved);
  EXPECT_EQ(removed.back().nCallbackId, -1);
  EXPECT_EQ(engine->GetSessionCount(), 0u);
  EXPECT_TRUE(engine->GetCallbackList().empty());
  EXPECT_FALSE(l2.Accept(500));
}

// ---- The stored list --------------------------------------------------------------------

TEST_F(CallbackTest, ListIsLoadedAtRunAndSavedAtStop) {
  Listener l;
  CallbackInfo stored;
  PalStrCopyW(stored.szHost, 256, u"client.test");
  stored.wPort = l.port();
  stored.nCallbackId = 12;
  PalStrCopyW(stored.szCallbackMessage, 256, u"from the store");
  stored.dwPasswordSet = 1;
  PalStrCopyW(stored.szPassword, 256, u"kept");
  CallbackInfo other = stored;
  PalStrCopyW(other.szHost, 256, u"nowhere.test");
  other.nCallbackId = -1;
  settings.stored = {stored, other};

  StartEngine();
  auto list = engine->GetCallbackList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].nId, 0);
  EXPECT_EQ(list[1].nId, 1);
  // The loaded entry calls with its stored id, message and password.
  auto c = l.Accept(10000);
  ASSERT_TRUE(c);
  CallbackPreamble pre;
  ASSERT_TRUE(ReadCallbackPreamble(*c, &pre, 10000));
  EXPECT_EQ(pre.callbackId, 12);
  EXPECT_EQ(pre.message, u"from the store");
  LoginResult r = Login(*c, Options("kept"));
  EXPECT_TRUE(r.ok()) << ToString(r.step);
  ASSERT_TRUE(WriteCallbackAnswer(*c, 13, 1));
  ASSERT_TRUE(WaitState(0, eCallbackConnected));

  // A new entry's id follows the loaded ones; a removed one is not saved.
  ASSERT_EQ(engine->ConnectToClient(u"client.test", 9, u"new", 0, nullptr), 0u);
  EXPECT_EQ(engine->GetCallbackList().back().nId, 3);
  EXPECT_EQ(engine->RemoveCallback(1), 0u);
  StopEngine();
  ASSERT_EQ(settings.stored.size(), 2u);
  EXPECT_EQ(settings.stored[0].nCallbackId, 13);  // the id the client gave at the last call
  EXPECT_EQ(std::u16string(settings.stored[0].szPassword), u"kept");
  EXPECT_EQ(std::u16string(settings.stored[1].szCallbackMessage), u"new");

  // A restart finds them again.
  StartEngine();
  list = engine->GetCallbackList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::u16string(list[1].szHost), u"client.test");
  EXPECT_EQ(list[1].wPort, 9);
}

TEST_F(CallbackTest, NextIdStaysAboveEveryLoadedId) {
  struct Case {
    size_t stored;
    std::set<size_t> unreadable;
    LONG wantNext;
  } cases[] = {
      {0, {}, 1},        // nothing stored: the count + 1
      {3, {}, 4},
      {5, {0, 1}, 5},    // ids 2, 3, 4 loaded: not 3 + 1 = 4, which is in use
      {4, {3}, 4},
  };
  for (const Case& c : cases) {
    settings.stored.assign(c.stored, CallbackInfo{});
    for (auto& e : settings.stored) PalStrCopyW(e.szHost, 256, u"nowhere.test");
    for (size_t k = 0; k < c.stored; ++k) settings.stored[k].wPort = WORD(100 + k);
    settings.unreadable = c.unreadable;
    StartEngine();
    ASSERT_EQ(engine->ConnectToClient(u"client.test", 1, u"", 0, nullptr), 0u);
    EXPECT_EQ(engine->GetCallbackList().back().nId, c.wantNext) << c.stored;
    auto ids = engine->GetCallbackList();
    for (size_t i = 0; i + 1 < ids.size(); ++i)
      for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i].nId, ids[j].nId);
    StopEngine();
  }
}

TEST_F(CallbackTest, ListSurvivesARunWhoseListenPortIsTaken) {
  CallbackInfo stored;
  PalStrCopyW(stored.szHost, 256, u"nowhere.test");
  stored.wPort = 5;
  settings.stored = {stored, stored};
  PortReservation holder;
  ASSERT_TRUE(holder.Listen());
  const WORD taken = holder.port();
  settings.dwords["PortNumber"] = taken;
  engine = std::make_unique<CNetworkEngine>(core);
  engine->SetCallbackRetryMs(50);
  engine->Run();
  EXPECT_FALSE(engine->IsListening());
  EXPECT_EQ(engine->GetCallbackList().size(), 2u);
  EXPECT_EQ(resolver.Calls("nowhere.test"), 0) << "callbacks ran without a listener";
  // Listening on another port finishes the start: the entries are tried.
  ASSERT_EQ(engine->ChangeListenPort(FreeTcpPort()), 0u);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return resolver.Calls("nowhere.test") > 0; }));
  StopEngine();
  EXPECT_EQ(settings.stored.size(), 2u) << "the stored list was overwritten";
}

TEST_F(CallbackTest, ListThatCannotBeLoadedLeavesTheEngineRunning) {
  settings.open = false;
  StartEngine();
  EXPECT_TRUE(engine->GetCallbackList().empty());
  Listener l;
  const LONG id = Add(l.port());
  auto c = Answer(l.Accept(10000), -1, 1, 1, Options());
  EXPECT_TRUE(c);
  EXPECT_TRUE(WaitState(id, eCallbackConnected));
}

// ---- Stop -------------------------------------------------------------------------------

// Stop while a set-up thread is at each of its steps: every thread is joined and the client
// sees its connection close.
TEST_F(CallbackTest, StopDuringEachSetupStepJoinsTheThread) {
  struct Step {
    const char* name;
    // Takes the client to the step; false when that failed.
    std::function<bool(Connection&)> reach;
  } steps[] = {
      {"preamble sent, no hello", [](Connection& c) {
         CallbackPreamble pre;
         return ReadCallbackPreamble(c, &pre, 10000);
       }},
      {"hello answered, no challenge", [](Connection& c) {
         CallbackPreamble pre;
         uint8_t answer[40];
         return ReadCallbackPreamble(c, &pre, 10000) &&
                c.WriteAll(BuildHello(kProtocol, "6.3.2", hello::kPing)) &&
                c.ReadExact(answer, sizeof(answer), 10000);
       }},
      {"logged in, no answer", [this](Connection& c) {
         CallbackPreamble pre;
         return ReadCallbackPreamble(c, &pre, 10000) && Login(c, Options()).ok();
       }},
      {"id sent, no status", [this](Connection& c) {
         CallbackPreamble pre;
         const uint8_t id[4] = {1, 0, 0, 0};
         return ReadCallbackPreamble(c, &pre, 10000) && Login(c, Options()).ok() && c.WriteAll(id, 4);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t baseline = ThreadCount();
    StartEngine();
    Listener l;
    const LONG id = Add(l.port());
    auto client = l.Accept(10000);
    ASSERT_TRUE(client);
    ASSERT_TRUE(step.reach(*client));
    ASSERT_TRUE(Entry(id));
    StopEngine();
    EXPECT_TRUE(client->WaitClosed(10000));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return ThreadCount() <= baseline; }))
        << ThreadCount() << " threads, " << baseline << " before";
  }
}

TEST_F(CallbackTest, StopEndsEveryThreadAndConnection) {
  const size_t baseline = ThreadCount();
  StartEngine();
  Listener connected, quiet;
  const LONG c = Add(connected.port());
  auto client = Answer(connected.Accept(10000), -1, 1, 1, Options());
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitState(c, eCallbackConnected));
  Add(quiet.port());
  auto stalled = quiet.Accept(10000);  // the set-up thread waits for the client's hello
  ASSERT_TRUE(stalled);
  // One that logged in and keeps the service waiting for its answer.
  Listener deciding;
  const LONG d = Add(deciding.port());
  auto undecided = deciding.Accept(10000);
  ASSERT_TRUE(undecided);
  CallbackPreamble pre;
  ASSERT_TRUE(ReadCallbackPreamble(*undecided, &pre, 10000));
  ASSERT_TRUE(Login(*undecided, Options()).ok());
  ASSERT_EQ(Entry(d)->nState, eCallbackConnecting);
  PortReservation refusing;
  const LONG u = Add(refusing.port());
  ASSERT_TRUE(WaitState(u, eCallbackUnreachable));
  ASSERT_EQ(engine->ConnectToClient(u"nowhere.test", 7, u"", 0, nullptr), 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return resolver.Calls("nowhere.test") > 0; }));

  StopEngine();
  EXPECT_TRUE(client->WaitClosed(10000));
  EXPECT_TRUE(stalled->WaitClosed(10000));
  EXPECT_TRUE(undecided->WaitClosed(10000));
  EXPECT_EQ(settings.saves, 1);
  EXPECT_EQ(settings.stored.size(), 5u);
  const int resolves = resolver.Calls("nowhere.test");
  // Every thread the engine and its connections started is gone.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ThreadCount() <= baseline; }))
      << ThreadCount() << " threads, " << baseline << " before";
  EXPECT_EQ(resolver.Calls("nowhere.test"), resolves);
}

}  // namespace
