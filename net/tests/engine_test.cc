// The engine: listening, the port in use, ChangeListenPort, settings operations and their
// persistence, devices on clients, the set-up limit, the beacon, and a callback-mode set-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "foundation/logger/tests/process_log_file.h"
#include "foundation/yorbkit/exception.h"
#include "net/protocol.h"
#include "net/tests/engine_fixture.h"
#include "net/udp_beacon.h"
#include "net/usb_client_connection.h"
#include "pal/text.h"

using namespace kvproto;

namespace {

// A TCP port held by a listening socket for the life of the object.
struct BusyPort {
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd); }
  int fd;
  WORD port;
};

// Receives beacon datagrams on a loopback UDP port named by KELVARD_BEACON_ADDR.
struct BeaconReceiver {
  BeaconReceiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    setenv("KELVARD_BEACON_ADDR", addr.c_str(), 1);
  }
  ~BeaconReceiver() { close(fd); }
  // The next datagram, or false after the deadline.
  bool Next(uint32_t out[4], int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t b[64];
    ssize_t n = recv(fd, b, sizeof(b), 0);
    if (n != 16) return false;
    std::memcpy(out, b, 16);
    return true;
  }
  int fd;
};

class EngineTest : public EngineFixture {};

TEST_F(EngineTest, PortInUseIsReportedAndAPortChangeFinishesTheStart) {
  BeaconReceiver beacon;
  BusyPort busy;
  settings.dwords["PortNumber"] = busy.port;
  engine = std::make_unique<CNetworkEngine>(core);
  engine->Run();  // no exception
  EXPECT_FALSE(engine->IsListening());
  EXPECT_EQ(usb.tcpPortState.load(), 1u);
  EXPECT_EQ(api.tcpPortStateSends.load(), 1);
  EXPECT_FALSE(engine->GetBeacon().IsRunning());
  port = FreeTcpPort();
  ASSERT_EQ(engine->ChangeListenPort(port), 0u);
  EXPECT_EQ(usb.tcpPortState.load(), 0u);
  EXPECT_TRUE(engine->GetBeacon().IsRunning());
  uint32_t d[4];
  ASSERT_TRUE(beacon.Next(d));
  EXPECT_EQ(d[0], port);
  EXPECT_TRUE(LoginAndPush(hello::kPing));
}

TEST_F(EngineTest, ChangeListenPortTable) {
  StartEngine();
  const WORD first = port;
  BusyPort busy;
  struct Case {
    DWORD port;
    DWORD want;
  } cases[] = {{0, 1}, {70000, 1}, {busy.port, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine->ChangeListenPort(c.port), c.want) << c.port;
    EXPECT_EQ(engine->GetListenPort(), first);
  }
  EXPECT_TRUE(LoginAndPush(hello::kPing));  // the old listener still serves
  port = FreeTcpPort();
  ASSERT_EQ(engine->ChangeListenPort(port), 0u);
  EXPECT_EQ(engine->GetListenPort(), port);
  EXPECT_TRUE(LoginAndPush(hello::kPing));
  EXPECT_FALSE(Connection::Dial(first));  // the old one is gone
}

// The API keeps serving while the service stops the engine: a port change that comes after
// the stop must not open a listener that nothing would ever close.
TEST_F(EngineTest, PortChangeAfterStopOpensNoListener) {
  StartEngine();
  engine->Stop();
  const WORD next = FreeTcpPort();
  EXPECT_NE(engine->ChangeListenPort(next), 0u);
  EXPECT_FALSE(engine->IsListening());
  EXPECT_FALSE(Connection::Dial(next)) << "a listener outlived the stop";
}

TEST_F(EngineTest, PasswordSettingsValidateAndPersist) {
  StartEngine();
  PasswordSettings ps = {};
  ps.UsePassword = 1;
  EXPECT_EQ(engine->SetPasswordSettings(ps), 4u);  // empty password with use on
  for (int i = 0; i < 256; ++i) ps.Password[i] = u'a';
  EXPECT_EQ(engine->SetPasswordSettings(ps), 4u);  // 256 characters
  std::memset(ps.Password, 0, sizeof(ps.Password));
  std::memcpy(ps.Password, u"pw1", 6);
  EXPECT_EQ(engine->SetPasswordSettings(ps), 0u);
  StopEngine();
  // A restart reads what was stored.
  StartEngine();
  PasswordSettings got = {};
  engine->GetPasswordSettings(&got);
  EXPECT_EQ(got.UsePassword, 1u);
  EXPECT_EQ(std::u16string(got.Password), u"pw1");
  // Switching the password off is stored too, so it stays off after a restart.
  PasswordSettings off = {};
  EXPECT_EQ(engine->SetPasswordSettings(off), 0u);
  StopEngine();
  StartEngine();
  engine->GetPasswordSettings(&got);
  EXPECT_EQ(got.UsePassword, 0u);
  LoginResult r;
  EXPECT_TRUE(LoginAndPush(hello::kPing, nullptr, &r));
  EXPECT_EQ(r.server.flags & hello::kPassword, 0u);
}

// A password change the store cannot save (a full disk) is reported as failed, and the
// settings in use stay the stored ones.
TEST_F(EngineTest, PasswordChangeThatCannotBeSavedFails) {
  StartEngine();
  PasswordSettings ps = {};
  ps.UsePassword = 1;
  std::memcpy(ps.Password, u"pw1", 6);
  ASSERT_EQ(engine->SetPasswordSettings(ps), 0u);
  settings.failPasswordWrites = true;
  PasswordSettings next = {};
  next.UsePassword = 1;
  std::memcpy(next.Password, u"pw2", 6);
  PasswordSettings off = {};
  for (const PasswordSettings* change : {&next, &off}) {
    EXPECT_EQ(engine->SetPasswordSettings(*change), 1u);
    PasswordSettings got = {};
    engine->GetPasswordSettings(&got);
    EXPECT_EQ(got.UsePassword, 1u);
    EXPECT_EQ(std::u16string(got.Password), u"pw1");
  }
  settings.failPasswordWrites = false;
  EXPECT_EQ(engine->SetPasswordSettings(next), 0u);
  PasswordSettings got = {};
  engine->GetPasswordSettings(&got);
  EXPECT_EQ(std::u16string(got.Password), u"pw2");
}

// A record the check refuses says which file is wrong and how, in the reply and the log.
TEST_F(EngineTest, RefusedSslSettingsSayWhichFileIsWrong) {
  kvtest::ProcessLogFile log(root.path() + "/log", 1000, 100000, kLogError);
  StartEngine();
  TestPki pki;
  ASSERT_TRUE(MakeTestPki(root.path(), &pki));
  const std::string junk = root.path() + "/junk.pem";
  { std::ofstream(junk) << "not a certificate\n"; }
  const std::string missing = root.path() + "/missing.pem";
  const std::string folder = root.path();
  struct Row {
    DWORD mask;
    std::string cert, key, chain, ca, crl;
    std::string why;
  } rows[] = {
      {0, "", pki.serverKey, "", "", "", "No certificate file is set."},
      {0, missing, pki.serverKey, "", "", "",
       "The certificate file " + missing + " cannot be read: No such file or directory."},
      {0, folder, pki.serverKey, "", "", "",
       "The certificate file " + folder + " cannot be read: it is a folder."},
      {0, junk, pki.serverKey, "", "", "",
       "The certificate file " + junk + " holds no PEM certificate."},
      {0, pki.serverCert, "", "", "", "", "No private key file is set."},
      {0, pki.serverCert, missing, "", "", "",
       "The private key file " + missing + " cannot be read: No such file or directory."},
      {0, pki.serverCert, junk, "", "", "",
       "The private key file " + junk + " holds no unencrypted PEM private key."},
      {0, pki.serverCert, pki.clientKey, "", "", "",
       "The private key " + pki.clientKey + " does not match the certificate " + pki.serverCert +
           "."},
      {eCertSendChain, pki.serverCert, pki.serverKey, "", "", "",
       "The chain file is turned on (use_chain), but no chain file is set."},
      {eCertSendChain, pki.serverCert, pki.serverKey, junk, "", "",
       "The chain file " + junk + " holds no PEM certificate."},
      {eCertVerifyPeer, pki.serverCert, pki.serverKey, "", "", "",
       "Client authentication is turned on (use_auth), but no client authentication file is set."},
      {eCertVerifyPeer, pki.serverCert, pki.serverKey, "", missing, "",
       "The client authentication file " + missing + " cannot be read: No such file or directory."},
      {eCertCheckRevocation, pki.serverCert, pki.serverKey, "", "", "",
       "The revocation list is turned on (use_revoc), but no client authentication file is set to "
       "check the clients with."},
      {eCertVerifyPeer | eCertCheckRevocation, pki.serverCert, pki.serverKey, "", pki.caCert, "",
       "The revocation list is turned on (use_revoc), but no revocation list file is set."},
      {eCertVerifyPeer | eCertCheckRevocation, pki.serverCert, pki.serverKey, "", pki.caCert, junk,
       "The revocation list file " + junk + " holds no PEM revocation list."},
  };
  auto put = [](WCHAR* dst, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) dst[i] = char16_t(s[i]);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    CertificateSettings c = {};
    c.UseSrvCertificates = 1;
    c.UseMask = row.mask;
    put(c.PathToSrvCert, row.cert);
    put(c.PathToSrvPrivateKey, row.key);
    put(c.PathToSrvCertAuthChain, row.chain);
    put(c.PathToTrustedAuthorityCert, row.ca);
    put(c.PathToRevocationList, row.crl);
    std::u16string why;
    EXPECT_EQ(engine->SetSslState(c, &why), 0);
    EXPECT_EQ(PalUtf16ToUtf8(why), row.why);
    EXPECT_EQ(log.CountLines({"CNetworkEngine::SetSslState: " + row.why}), 1u) << log.Text();
  }
  EXPECT_EQ(log.Count("CNetworkEngine::SetSslState CheckSslSettings failed"), std::size(rows));
  EXPECT_EQ(engine->IsSslEnabled(), 0);
  // The pair that belongs together is taken, with no reason.
  CertificateSettings good = {};
  good.UseSrvCertificates = 1;
  put(good.PathToSrvCert, pki.serverCert);
  put(good.PathToSrvPrivateKey, pki.serverKey);
  std::u16string why;
  EXPECT_EQ(engine->SetSslState(good, &why), 1);
  EXPECT_EQ(why, u"");
}

TEST_F(EngineTest, SslSettingsAreCheckedBeforeTheyAreTaken) {
  StartEngine();
  CertificateSettings off = {};
  std::memcpy(off.PathToSrvCert, u"/nonexistent", 24);
  EXPECT_EQ(engine->SetSslState(off), 1);  // off is always accepted
  CertificateSettings bad = off;
  bad.UseSrvCertificates = 1;
  EXPECT_EQ(engine->SetSslState(bad), 0);
  EXPECT_EQ(engine->IsSslEnabled(), 0);
  TestPki pki;
  ASSERT_TRUE(MakeTestPki(root.path(), &pki));
  CertificateSettings good = {};
  good.UseSrvCertificates = 1;
  good.UseMask = eCertCheckRevocation;  // needs the CA file, which is missing
  auto put = [](WCHAR* dst, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) dst[i] = char16_t(s[i]);
  };
  put(good.PathToSrvCert, pki.serverCert);
  put(good.PathToSrvPrivateKey, pki.serverKey);
  EXPECT_EQ(engine->SetSslState(good), 0);
  good.UseMask = 0;
  EXPECT_EQ(engine->SetSslState(good), 1);
  EXPECT_EQ(engine->IsSslEnabled(), 1);
  const DWORD storedOn = settings.certs.UseSrvCertificates;
  EXPECT_EQ(storedOn, 1u);
  auto conn = Dial();
  ASSERT_TRUE(conn);
  LoginOptions o = Options();
  o.tls.caFile = pki.caCert;
  LoginResult r = Login(*conn, o);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.tls);
}

TEST_F(EngineTest, DevicesOnClients) {
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitSessions(1));
  EXPECT_EQ(engine->ConnectDeviceOnClient(9, -1), 5u);
  EXPECT_EQ(engine->ConnectDeviceOnClient(1, 3), 4u);
  EXPECT_EQ(engine->ConnectDeviceOnClient(1, -1), 0u);
  Message m;
  uint32_t uniq = 0;
  ASSERT_TRUE(conn->ReadUntil(kind::kConnectDevRequest, &m, 10000));
  ASSERT_TRUE(ParseDeviceId(m, kind::kConnectDevRequest, &uniq));
  EXPECT_EQ(uniq, 1u);
  EXPECT_EQ(engine->DisconnectDeviceOnClient(9), 5u);
  EXPECT_EQ(engine->DisconnectDeviceOnClient(1), 20u);
  usb.holderAddress = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(engine->DisconnectDeviceOnClient(1), 0u);
  ASSERT_TRUE(conn->ReadUntil(kind::kDisconnectDevRequest, &m, 10000));
  usb.holderAddress = htonl(0x7F000002);
  EXPECT_EQ(engine->DisconnectDeviceOnClient(1), 0u);  // held, but by nobody connected
}

TEST_F(EngineTest, SendersToAll) {
  StartEngine();
  auto a = LoginAndPush(hello::kPing | hello::kIdentifyString);
  auto b = LoginAndPush(hello::kPing);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitSessions(2));
  NetDeviceRecord d;
  d.nUniqId = 4;
  EXPECT_EQ(engine->SendDeviceInfoToAll(&d, 0), 0);  // not shared
  d.bShared = TRUE;
  EXPECT_EQ(engine->SendDeviceInfoToAll(&d, 0), 1);
  EXPECT_EQ(engine->SendDeviceUnavailableToAll(4), 1);
  EXPECT_EQ(engine->SendServerInfoToAll(), 1);
  engine->SendIdentifyStringToAll(u"alias");
  for (auto* c : {a.get(), b.get()}) {
    Message m;
    ASSERT_TRUE(c->ReadMessage(&m, 10000));
    DevInfo info;
    ASSERT_TRUE(ParseDevInfo(m, 0, &info));
    EXPECT_EQ(info.available, 1u);
    ASSERT_TRUE(c->ReadMessage(&m, 10000));
    EXPECT_EQ(m.bytes.size(), 67u);
    ASSERT_TRUE(c->ReadMessage(&m, 10000));
    EXPECT_EQ(m.kind, kind::kServerInfo);
  }
  Message m;
  ASSERT_TRUE(a->ReadMessage(&m, 10000));
  std::u16string text;
  ASSERT_TRUE(ParseIdentifyString(m, &text));
  EXPECT_EQ(text, u"alias");
  EXPECT_TRUE(b->ExpectSilence(200));  // b did not ask for identify texts
}

// A device withdrawn and one offered while a new session is starting (it has taken its device
// list and is not in the session map yet) reach that session after its list: nothing is lost
// and nothing comes twice.
TEST_F(EngineTest, ChangesWhileASessionStartsReachItAfterItsList) {
  NetDeviceRecord first;
  first.nUniqId = 1;
  first.bShared = TRUE;
  NetDeviceRecord second = first;
  second.nUniqId = 2;
  usb.devices = {first};
  StartEngine();
  engine->SetSessionStartedHookForTesting([&](ULONGLONG) { WithdrawAndOffer(*engine, usb, 1, second); });
  Push push;
  auto c = LoginAndPush(hello::kPing, &push);
  ASSERT_TRUE(c);
  ASSERT_EQ(push.devices.size(), 1u);
  EXPECT_EQ(push.devices[0].uniqId, 1u);
  std::vector<std::pair<uint32_t, bool>> changes;
  ASSERT_TRUE(ReadDeviceRecords(*c, 2, &changes));
  EXPECT_EQ(changes, (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, true}}));
  EXPECT_TRUE(c->ExpectSilence(200));
}

// The next message other than a ping (a smart-ping session may be pinged at any time).
bool NextNonPing(Connection& c, Message* m) {
  while (c.ReadMessage(m, 10000))
    if (m->kind != kind::kPing) return true;
  return false;
}

// Server information, ping options and the alias changed while a session starts (while its
// device list is taken, or after that and before the session is in the map) reach it after
// its list, in the order of its first messages and with the new values; the first messages
// keep the old ones, so no older value overtakes a newer one.
TEST_F(EngineTest, SettingsChangedWhileASessionStartsFollowItsList) {
  usb.sendAlias = true;
  StartEngine();
  auto change = [&] {
    usb.alias = u"new";
    EXPECT_EQ(engine->SendServerInfoToAll(), 1);
    engine->SetPingOptions(20, 60);
    engine->SendIdentifyStringToAll(u"new");
  };
  for (bool whileListing : {true, false}) {
    SCOPED_TRACE(whileListing ? "while the list is taken" : "after the list");
    usb.alias = u"old";
    settings.SetPingOptions(15, 45);
    if (whileListing)
      usb.whileListing = change;
    else
      engine->SetSessionStartedHookForTesting([&](ULONGLONG) { change(); });
    Push push;
    auto c = LoginAndPush(hello::kPing | hello::kSmartPing | hello::kIdentifyString, &push);
    usb.whileListing = nullptr;
    ASSERT_TRUE(c);
    EXPECT_EQ(push.pingOptions, std::make_pair(15u, 45u));
    EXPECT_EQ(push.identify, u"old");
    Message m;
    ASSERT_TRUE(NextNonPing(*c, &m));
    EXPECT_EQ(m.kind, kind::kServerInfo);
    ASSERT_TRUE(NextNonPing(*c, &m));
    uint32_t tick = 0, timeout = 0;
    ASSERT_TRUE(ParsePair(m, kind::kPingOptions, &tick, &timeout));
    EXPECT_EQ(std::make_pair(tick, timeout), std::make_pair(20u, 60u));
    ASSERT_TRUE(NextNonPing(*c, &m));
    std::u16string text;
    ASSERT_TRUE(ParseIdentifyString(m, &text));
    EXPECT_EQ(text, u"new");
    EXPECT_TRUE(c->ExpectSilence(200));
    // Only now: the client has its list before the set-up thread comes to the hook.
    engine->SetSessionStartedHookForTesting(nullptr);
  }
}

// Requests for one client (connect a device, give one back) find its session while it is
// still starting, once its list is queued, and reach it after the list.
TEST_F(EngineTest, RequestsReachASessionThatIsStarting) {
  StartEngine();
  usb.holderAddress = htonl(INADDR_LOOPBACK);
  engine->SetSessionStartedHookForTesting([&](ULONGLONG) {
    EXPECT_EQ(engine->ConnectDeviceOnClient(1, -1), 0u);
    EXPECT_EQ(engine->DisconnectDeviceOnClient(1), 0u);
  });
  auto c = LoginAndPush(hello::kPing);
  ASSERT_TRUE(c);
  Message m;
  uint32_t uniq = 0;
  ASSERT_TRUE(NextNonPing(*c, &m));
  ASSERT_TRUE(ParseDeviceId(m, kind::kConnectDevRequest, &uniq));
  EXPECT_EQ(uniq, 1u);
  ASSERT_TRUE(NextNonPing(*c, &m));
  ASSERT_TRUE(ParseDeviceId(m, kind::kDisconnectDevRequest, &uniq));
  EXPECT_EQ(uniq, 1u);
}

// A connection to the engine from a given source address: loopback (all of 127/8 is one
// host to the engine), or a test host of the test's namespace (EnterHosts).
std::unique_ptr<Connection> DialFrom(const std::string& source, WORD port) {
  return Connection::DialFrom(port, source);
}

// Test hosts 192.0.2.1 .. n besides loopback, in a network namespace of the test's own; the
// test is skipped where namespaces are not available. Call before StartEngine.
#define ENTER_TEST_HOSTS(n)                                              \
  do {                                                                   \
    std::string why_;                                                    \
    if (!kvproto::EnterTestHostNamespace(n, &why_)) GTEST_SKIP() << why_; \
  } while (0)

// Sends the hello and reads the service's answer: the set-up has taken the hello then.
bool SayHello(Connection& c) {
  Bytes h = BuildHello(kProtocol, "6.3.2", hello::kPing);
  uint8_t answer[40];
  return c.WriteAll(h) && c.ReadExact(answer, sizeof(answer), 10000);
}

// One address holds at most "MaxSetupsPerAddress" set-ups: a newcomer from an address that has
// its share replaces that address's oldest silent set-up, so clients from elsewhere, and from
// the same address, still log in; Stop cuts the rest short.
TEST_F(EngineTest, SilentSetupsOfOneAddressEvictEachOtherOldestFirst) {
  constexpr DWORD kShare = 4;
  settings.dwords["MaxSetupsPerAddress"] = kShare;
  ENTER_TEST_HOSTS(1);
  StartEngine();
  std::vector<std::unique_ptr<Connection>> silent;
  for (DWORD i = 0; i < kShare; ++i) {
    silent.push_back(DialFrom("127.0.0.1", port));
    ASSERT_TRUE(silent.back());
    // One at a time, so the table's age order is the order of the dials.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == i + 1; }));
  }
  // The address has its share: one more from it evicts its oldest.
  auto extra = DialFrom("127.0.0.1", port);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(silent[0]->WaitClosed(10000)) << "the oldest silent one stays";
  EXPECT_EQ(engine->GetSetupsInProgress(), kShare);

  // Another address is not held up by the crowded one, and logs in.
  auto other = DialFrom(TestHost(1), port);
  ASSERT_TRUE(other);
  LoginResult r = Login(*other, Options());
  EXPECT_TRUE(r.ok()) << ToString(r.step);

  // A login from the crowded address itself (any loopback address is it) still succeeds, at its
  // next oldest's expense.
  auto same = DialFrom("127.0.0.5", port);
  ASSERT_TRUE(same);
  r = Login(*same, Options());
  EXPECT_TRUE(r.ok()) << ToString(r.step);
  EXPECT_TRUE(silent[1]->WaitClosed(10000)) << "the next oldest silent one stays";
  EXPECT_TRUE(WaitSessions(2));

  StopEngine();  // returns although set-ups were waiting for their hello
  for (size_t i = 2; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->WaitClosed(10000));
}

// Connections that say hello and go quiet, as many as the table holds, all from one address
// (as many loopback addresses: one host): only that address's share of them is kept, and a
// client from another address logs in.
TEST_F(EngineTest, HelloSentSetupsOfOneAddressCannotLockOthersOut) {
  ENTER_TEST_HOSTS(1);
  StartEngine();
  std::vector<std::unique_ptr<Connection>> quiet;
  for (DWORD i = 0; i < CNetworkEngine::kMaxSetups; ++i) {
    quiet.push_back(DialFrom("127.0.0." + std::to_string(1 + i), port));
    ASSERT_TRUE(quiet.back());
    SayHello(*quiet.back());  // those over the address's share are closed instead
  }
  EXPECT_LE(engine->GetSetupsInProgress(), 8u);  // the default share
  for (int i = 0; i < 3; ++i) {
    auto other = DialFrom(TestHost(1), port);
    ASSERT_TRUE(other);
    LoginResult r = Login(*other, Options());
    EXPECT_TRUE(r.ok()) << i << ": " << ToString(r.step);
  }
}

// A table full of set-ups that said hello, from many addresses each within its share: a
// newcomer evicts a silent set-up first; then the oldest set-up of the address that holds the
// most, whatever the newcomer's address holds.
TEST_F(EngineTest, FullSetupTableEvictsFromTheAddressHoldingTheMost) {
  const DWORD share = 8;  // set-ups per address in this test, the default limit
  const int hosts = CNetworkEngine::kMaxSetups / share;
  ENTER_TEST_HOSTS(hosts + 2);
  StartEngine();
  ASSERT_EQ(engine->GetLimits().dwMaxSetupsPerAddress, share);
  std::vector<std::unique_ptr<Connection>> held;
  auto addr = [](DWORD i) { return TestHost(1 + i); };
  held.push_back(DialFrom(addr(0), port));  // the oldest, silent
  ASSERT_TRUE(held.back());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == 1; }));
  for (DWORD i = 1; i < CNetworkEngine::kMaxSetups; ++i) {
    held.push_back(DialFrom(addr(i / share), port));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(SayHello(*held.back())) << i;  // then stalls in the authentication
  }
  ASSERT_EQ(engine->GetSetupsInProgress(), CNetworkEngine::kMaxSetups);

  auto first = DialFrom(TestHost(hosts + 1), port);
  ASSERT_TRUE(first);
  EXPECT_TRUE(held[0]->WaitClosed(10000)) << "the silent set-up was not evicted";
  ASSERT_TRUE(SayHello(*first));

  // Every set-up has said hello; the first address holding the most (8) in age order is the
  // second one: its oldest goes.
  auto second = DialFrom(TestHost(hosts + 2), port);
  ASSERT_TRUE(second);
  EXPECT_TRUE(held[share]->WaitClosed(10000)) << "the crowded address kept its oldest";
  ASSERT_TRUE(SayHello(*second));  // and stays in set-up: the table is full again

  // An address that holds 7 is let in as well: the oldest of the next address holding 8 goes.
  auto crowded = DialFrom(addr(1), port);
  ASSERT_TRUE(crowded);
  EXPECT_TRUE(held[2 * share]->WaitClosed(10000)) << "the newcomer found no room";
  ASSERT_TRUE(SayHello(*crowded));
  EXPECT_EQ(engine->GetSetupsInProgress(), CNetworkEngine::kMaxSetups);
}

// Hosts that each hold one set-up that said hello and went quiet, more of them than the table
// holds, and that connect again whenever theirs is closed: logins from another address, and from
// loopback, still get through, each at the expense of the oldest quiet set-up.
TEST_F(EngineTest, ManyAddressesThatSayHelloAndGoQuietLockNobodyOut) {
  constexpr int kQuietHosts = 70;
  ENTER_TEST_HOSTS(kQuietHosts + 1);
  StartEngine();
  std::vector<std::unique_ptr<Connection>> quiet(kQuietHosts + 1);
  auto hold = [&](int h) {
    quiet[h] = DialFrom(TestHost(h), port);
    return quiet[h] && SayHello(*quiet[h]);
  };
  for (int h = 1; h <= kQuietHosts; ++h) ASSERT_TRUE(hold(h)) << h;
  // The table holds kMaxSetups: the oldest ones gave way, and their hosts come back.
  const int evicted = kQuietHosts - static_cast<int>(CNetworkEngine::kMaxSetups);
  for (int h = 1; h <= evicted; ++h) {
    EXPECT_TRUE(quiet[h]->WaitClosed(10000)) << "quiet host " << h << " kept its slot";
    ASSERT_TRUE(hold(h)) << h;
  }
  EXPECT_EQ(engine->GetSetupsInProgress(), CNetworkEngine::kMaxSetups);
  for (const std::string& source : {TestHost(kQuietHosts + 1), std::string("127.0.0.1")}) {
    for (int i = 0; i < 3; ++i) {
      auto c = DialFrom(source, port);
      ASSERT_TRUE(c);
      LoginResult r = Login(*c, Options());
      EXPECT_TRUE(r.ok()) << source << " " << i << ": " << ToString(r.step);
    }
  }
}

// Over "MaxSessions" a new connection is closed; a session that ends makes room again.
TEST_F(EngineTest, SessionsOverTheLimitAreRefused) {
  settings.dwords["MaxSessions"] = 2;
  StartEngine();
  auto a = LoginAndPush(hello::kPing);
  auto b = LoginAndPush(hello::kPing);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitSessions(2));
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->WaitClosed(10000)) << "a third session was let in";
  EXPECT_EQ(engine->GetSessionCount(), 2u);
  a->Close();
  ASSERT_TRUE(WaitSessions(1));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSessionSlotsInUse() == 1; }));
  auto d = LoginAndPush(hello::kPing);
  EXPECT_TRUE(d);
  EXPECT_TRUE(WaitSessions(2));
}

// Logs in from the source address and reads the push; null when a step fails.
std::unique_ptr<Connection> LoginFrom(const std::string& source, WORD port,
                                      const LoginOptions& o) {
  auto c = DialFrom(source, port);
  if (!c) return nullptr;
  LoginResult r = Login(*c, o);
  if (!r.ok()) return nullptr;
  Push push;
  std::string why;
  if (!ReadPush(*c, r.server.flags, &push, &why, 10000)) return nullptr;
  return c;
}

// One address holds at most "MaxSessionsPerAddress" sessions: its further logins are refused
// (logged once for it), another address logs in meanwhile, and a session that ends makes room
// for its own address again. All of 127/8 is one address: 127.0.0.2 is refused as well.
TEST_F(EngineTest, SessionsOfOneAddressAreLimitedToItsShare) {
  constexpr DWORD kShare = 2;
  settings.dwords["MaxSessions"] = 4;
  settings.dwords["MaxSessionsPerAddress"] = kShare;
  kvtest::ProcessLogFile log(root.path() + "/log", 3, 1000, kLogError);
  ENTER_TEST_HOSTS(1);
  StartEngine();
  std::vector<std::unique_ptr<Connection>> first;
  for (DWORD i = 0; i < kShare; ++i) {
    first.push_back(LoginFrom("127.0.0.1", port, Options()));
    ASSERT_TRUE(first.back()) << i;
  }
  ASSERT_TRUE(WaitSessions(kShare));
  for (int i = 0; i < 5; ++i) {
    auto refused = DialFrom("127.0.0.1", port);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->WaitClosed(10000)) << "a session beyond the address's share was let in";
  }
  for (const char* same : {"127.0.0.2", "127.1.2.3"}) {
    auto refused = DialFrom(same, port);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->WaitClosed(10000)) << same << " counts apart from 127.0.0.1";
  }
  EXPECT_EQ(engine->GetSessionCount(), kShare);
  EXPECT_EQ(log.Count("127.0.0.0/8 holds its 2 sessions"), 1u) << log.Text();

  std::vector<std::unique_ptr<Connection>> second;
  for (DWORD i = 0; i < kShare; ++i) {
    second.push_back(LoginFrom(TestHost(1), port, Options()));
    EXPECT_TRUE(second.back()) << "a login from the second address was refused";
  }
  EXPECT_TRUE(WaitSessions(2 * kShare));

  first[0]->Close();
  ASSERT_TRUE(WaitSessions(2 * kShare - 1));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSessionSlotsInUse() == 2 * kShare - 1; }));
  auto again = LoginFrom("127.0.0.3", port, Options());
  EXPECT_TRUE(again) << "the address got no room back when one of its sessions ended";
  EXPECT_TRUE(WaitSessions(2 * kShare));
  StopEngine();
}

// Refused set-ups of one address write a few lines and a count, however often connections of
// other addresses are admitted between them.
TEST_F(EngineTest, SetupRefusalsOfOneAddressAreLimitedWhateverOthersDo) {
  constexpr DWORD kPerSource = 3;
  constexpr int kRefusals = 20;
  settings.dwords["MaxSetupsPerAddress"] = 2;
  kvtest::ProcessLogFile log(root.path() + "/log", kPerSource, 1000, kLogError);
  ENTER_TEST_HOSTS(1);
  StartEngine();
  // The address's share, stalled after their hello: a newcomer of it has nothing to evict.
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(DialFrom("127.0.0.1", port));
    ASSERT_TRUE(stalled.back() && SayHello(*stalled.back()));
  }
  ASSERT_EQ(engine->GetSetupsInProgress(), 2u);
  for (int i = 0; i < kRefusals; ++i) {
    auto other = DialFrom(TestHost(1), port);
    ASSERT_TRUE(other);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == 3; })) << i;
    // Any loopback address: they are all the one host that holds its share.
    auto refused = DialFrom("127.0.0." + std::to_string(1 + i % 200), port);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->WaitClosed(10000)) << i;
    other->Close();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == 2; })) << i;
  }
  const char kLine[] = "too many connections in set-up from one address";
  EXPECT_EQ(log.Count(kLine), kPerSource) << log.Text();
  log.ReportSuppressed();
  EXPECT_EQ(log.CountLines({kLine, "... " + std::to_string(kRefusals - kPerSource) +
                                       " similar lines from 127.0.0.0/8 suppressed"}),
            1u)
      << log.Text();
  StopEngine();
}

// A full set-up table: a newcomer takes the slot of the oldest set-up that has not sent its
// hello, whatever its address holds, so silent connections from many addresses (one each)
// lock nobody out; set-ups that said hello keep their slots while a silent one is left.
TEST_F(EngineTest, FullSetupTableGivesTheOldestSilentSlotToANewcomer) {
  maxSetups = 4;
  settings.dwords["MaxSetupsPerAddress"] = 2;
  ENTER_TEST_HOSTS(7);
  StartEngine();
  // Oldest first: host 1 silent, host 2 silent twice (it holds the most), host 3 said hello.
  std::vector<std::unique_ptr<Connection>> held;
  for (int h : {1, 2, 2, 3}) {
    held.push_back(DialFrom(TestHost(h), port));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == held.size(); }));
  }
  ASSERT_TRUE(SayHello(*held[3]));
  // Each newcomer says hello and stalls, so the table stays full: the silent ones go, oldest
  // first.
  std::vector<std::unique_ptr<Connection>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(DialFrom(TestHost(4 + i), port));
    ASSERT_TRUE(newcomers.back());
    EXPECT_TRUE(held[i]->WaitClosed(10000)) << "silent set-up " << i << " kept its slot";
    ASSERT_TRUE(SayHello(*newcomers.back())) << i;
  }
  EXPECT_EQ(engine->GetSetupsInProgress(), 4u);
  // Every set-up has said hello, one per address: the oldest of all gives way to the newcomer.
  auto late = DialFrom(TestHost(7), port);
  ASSERT_TRUE(late);
  EXPECT_TRUE(held[3]->WaitClosed(10000)) << "the newcomer found no room";
  ASSERT_TRUE(SayHello(*late));
  EXPECT_EQ(engine->GetSetupsInProgress(), 4u);
  // The next oldest is still in its set-up: its challenge comes.
  uint8_t challenge[20];
  EXPECT_TRUE(newcomers[0]->ReadExact(challenge, sizeof(challenge), 10000));
}

// The line of a set-up closed to make room is the closed peer's doing: a few are written per
// address (all of 127/8 being one) and the rest are counted.
TEST_F(EngineTest, EvictionLinesAreLimitedPerAddress) {
  constexpr DWORD kPerSource = 3;
  constexpr int kEvictions = 12;
  settings.dwords["MaxSetupsPerAddress"] = 1;
  kvtest::ProcessLogFile log(root.path() + "/log", kPerSource, 1000, kLogWarning);
  StartEngine();
  auto last = DialFrom("127.0.0.1", port);
  ASSERT_TRUE(last);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == 1; }));
  for (int i = 0; i < kEvictions; ++i) {
    auto next = DialFrom("127.0.0." + std::to_string(2 + i), port);
    ASSERT_TRUE(next);
    ASSERT_TRUE(last->WaitClosed(10000)) << i;  // the silent one made room
    last = std::move(next);
  }
  const char kLine[] = "closed in its set-up to make room for";
  EXPECT_EQ(log.Count(kLine), kPerSource) << log.Text();
  log.ReportSuppressed();
  EXPECT_EQ(log.CountLines({kLine, "... " + std::to_string(kEvictions - kPerSource) +
                                       " similar lines from 127.0.0.0/8 suppressed"}),
            1u)
      << log.Text();
  StopEngine();
}

// Failed logins name the peer's address, and a guesser's are limited and counted by its
// address apart from every other limited line: connections from many other addresses that
// fill the limiter's table and use up its total first neither hide its lines nor merge its
// count into "other sources".
TEST_F(EngineTest, FailedLoginsStayAttributableWhateverOthersFlood) {
  constexpr DWORD kPerSource = 3;
  constexpr DWORD kTotal = 20;
  constexpr int kFlood = 70;  // more addresses than the limiter keeps apart
  constexpr int kGuesses = 8;
  kvtest::ProcessLogFile log(root.path() + "/log", kPerSource, kTotal, kLogError);
  ENTER_TEST_HOSTS(kFlood + 1);
  StartEngine();
  engine->SetFailedLoginDelayMsForTesting(1);
  for (int h = 1; h <= kFlood; ++h) {
    auto c = DialFrom(TestHost(h), port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WriteAll(BuildHello(kProtocol + 1, "6.3.2", hello::kPing)));
    ASSERT_TRUE(c->WaitClosed(10000)) << h;
  }
  const std::string guesser = TestHost(kFlood + 1);
  for (int i = 0; i < kGuesses; ++i) {
    auto c = DialFrom(guesser, port);
    ASSERT_TRUE(c);
    LoginOptions o = Options();
    o.handshake = "NotTheHandshakeText!";
    EXPECT_EQ(Login(*c, o).step, LoginStep::kRejected) << i;
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == 0; }));
  const std::string line = "DoServerSideAuthentication: Password incorrect. (from " + guesser + ")";
  EXPECT_EQ(log.Count(line), kPerSource) << log.Text();
  log.ReportSuppressed();
  EXPECT_EQ(log.CountLines({line, "... " + std::to_string(kGuesses - kPerSource) +
                                      " similar lines from " + guesser + " suppressed"}),
            1u)
      << log.Text();
  StopEngine();
}

// The client leaves just after its session went into the map: its read thread ends and
// deletes the session while the set-up thread is held at that point; the set-up thread must
// not touch the session afterwards (the sanitizer build catches a use after free).
TEST_F(EngineTest, SessionThatEndsRightAfterItsInsertion) {
  StartEngine();
  std::atomic<int> held{0};
  engine->SetSessionInsertedHookForTesting([&](ULONGLONG) {
    ++held;
    kvtest::WaitUntil([&] { return CUsbClientConnection::GetLiveCountForTesting() == 0; });
  });
  auto c = LoginAndPush(hello::kPing);
  ASSERT_TRUE(c);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return held.load() == 1; }));
  c->Close();
  EXPECT_TRUE(WaitSessions(0));
  // The engine still serves.
  engine->SetSessionInsertedHookForTesting(nullptr);
  auto next = LoginAndPush(hello::kPing);
  EXPECT_TRUE(next);
  EXPECT_TRUE(WaitSessions(1));
}

// Many clients log in and leave at once, some before reading anything: every session ends,
// nothing is left in set-up, and the engine stops cleanly.
TEST_F(EngineTest, LoginLogoutChurn) {
  StartEngine();
  constexpr int kThreads = 4;  // well within one address's share of the set-up table
  constexpr int kRounds = 60;
  std::atomic<int> logins{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto c = Connection::Dial(port);
        if (!c) {
          ++failures;
          continue;
        }
        LoginResult r = Login(*c, Options());
        if (!r.ok()) {
          ++failures;
          continue;
        }
        ++logins;
        if ((i + t) % 2 == 0) {
          Push p;
          std::string why;
          if (!ReadPush(*c, r.server.flags, &p, &why, 10000)) ++failures;
        }
        c->Close();  // right after the login: often before the session is in the map
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(logins.load(), kThreads * kRounds);
  EXPECT_TRUE(WaitSessions(0));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return engine->GetSetupsInProgress() == 0; }));
}

TEST_F(EngineTest, BeaconDatagrams) {
  BeaconReceiver beacon;
  StartEngine();
  uint32_t d[4];
  ASSERT_TRUE(beacon.Next(d));
  EXPECT_EQ(d[0], port);
  EXPECT_EQ(d[1], 0x60302u);
  EXPECT_EQ(d[2], 0x50102u);
  EXPECT_EQ(d[3], 0u);
  // A password change restarts the beacon: the next datagram leaves at once.
  PasswordSettings ps = {};
  ps.UsePassword = 5;
  std::memcpy(ps.Password, u"x", 2);
  ASSERT_EQ(engine->SetPasswordSettings(ps), 0u);
  ASSERT_TRUE(beacon.Next(d));
  EXPECT_EQ(d[3], 1u);  // any non-zero setting is sent as 1
  WORD next = FreeTcpPort();
  ASSERT_EQ(engine->ChangeListenPort(next), 0u);
  ASSERT_TRUE(beacon.Next(d));
  EXPECT_EQ(d[0], next);
}

TEST(UdpBeaconTest, RepeatsAfterEachIntervalAndStopJoins) {
  BeaconReceiver r;
  CUdpBeacon b;
  b.SetTcpPortValue(1234);
  b.SetIntervalMs(20);
  ASSERT_TRUE(b.Start());
  uint32_t d[4];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.Next(d));
  EXPECT_EQ(d[0], 1234u);
  b.Stop();
  EXPECT_FALSE(b.IsRunning());
  while (r.Next(d, 50)) {
  }
  EXPECT_FALSE(r.Next(d, 200));  // nothing after Stop
  b.Restart();                   // a stopped beacon stays stopped
  EXPECT_FALSE(b.IsRunning());
}

// The service dials a client that waits on its own port: the client challenges, the service
// answers both passes (and stays the TLS server).
class CallbackSetupTest : public EngineFixture {
 protected:
  static void OnEvent(ULONGLONG h, DWORD ev, ULONGLONG ctx) {
    auto* self = reinterpret_cast<CallbackSetupTest*>(ctx);
    if (ev == CONNECTED) self->connected = h;
  }
  ULONGLONG DialClient(WORD clientPort) {
    ProtocolParameter pp;
    std::memset(&pp, 0, sizeof(pp));
    pp.dwType = QV_ADDRESS_TCP_ALT;
    std::memcpy(pp.szAddress, u"127.0.0.1", 20);
    pp.dwPort = clientPort;
    ULONGLONG h = QvConnectTo(&pp, 1, 1);
    if (!h) return 0;
    QvRegisterConnectionEventsCallback(h, 0x3D, OnEvent, reinterpret_cast<ULONGLONG>(this));
    if (!kvtest::WaitUntil([&] { return connected.load() == h; })) return 0;
    return h;
  }
  std::atomic<ULONGLONG> connected{0};
};

TEST_F(CallbackSetupTest, ServiceAnswersTheClientsChallenges) {
  struct Case {
    std::string entryPassword, clientPassword;
    uint32_t clientFlags;
    uint8_t okStatus;
    bool wantOk;
    const char16_t* wantMessage;
  } cases[] = {
      {"", "", hello::kPing, 0, true, u""},
      {"cb", "cb", hello::kPing | hello::kPassword, 2, true, u""},  // 2 counts as success
      {"cb", "other", hello::kPing | hello::kPassword, 0, false, u"Incorrect password"},
      {"", "x", hello::kPing | hello::kPassword, 0, false, u"Client requires password authentication"},
  };
  StartEngine();
  for (const auto& c : cases) {
    Listener l;
    ASSERT_TRUE(l.ok());
    connected = 0;
    ULONGLONG h = DialClient(l.port());
    ASSERT_NE(h, 0u);
    auto client = l.Accept(10000);
    ASSERT_TRUE(client);
    CallbackInfo info;
    info.nState = eCallbackConnecting;
    for (size_t i = 0; i < c.entryPassword.size(); ++i) info.szPassword[i] = c.entryPassword[i];
    std::atomic<bool> ok{false};
    std::thread service([&] {
      try {
        CUsbClientConnection s(engine.get(), h, 0, TRUE, &info);
        ok = true;
        s.Close();
      } catch (yorbkit::CYorbException* e) {
        auto own = yorbkit::Own(e);
        QvCloseConnection(h);
      }
    });
    LoginOptions o = Options(c.clientFlags);
    o.callback = true;
    o.password = c.clientPassword;
    o.statusOnMatch = c.okStatus;
    Login(*client, o);
    client->Close();
    service.join();
    EXPECT_EQ(ok.load(), c.wantOk) << c.clientPassword;
    if (!c.wantOk) {
      EXPECT_EQ(info.nState, eCallbackFailed);
      EXPECT_EQ(std::u16string(info.szMessage), c.wantMessage);
    }
  }
}

}  // namespace

namespace {

TEST_F(CallbackSetupTest, ServiceStaysTheTlsServer) {
  TestPki pki;
  ASSERT_TRUE(MakeTestPki(root.path(), &pki));
  for (size_t i = 0; i < pki.serverCert.size(); ++i) settings.certs.PathToSrvCert[i] = pki.serverCert[i];
  for (size_t i = 0; i < pki.serverKey.size(); ++i) settings.certs.PathToSrvPrivateKey[i] = pki.serverKey[i];
  settings.certs.UseSrvCertificates = 1;
  StartEngine();
  Listener l;
  ULONGLONG h = DialClient(l.port());
  ASSERT_NE(h, 0u);
  auto client = l.Accept(10000);
  ASSERT_TRUE(client);
  CallbackInfo info;
  std::atomic<bool> ok{false}, tls{false};
  std::thread service([&] {
    try {
      CUsbClientConnection s(engine.get(), h, 0, TRUE, &info);
      ok = true;
      tls = s.IsSslEnabled() != 0;
      s.Close();
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      QvCloseConnection(h);
    }
  });
  LoginOptions o = Options();
  o.callback = true;
  o.tls.caFile = pki.caCert;  // the client checks the service's certificate
  LoginResult r = Login(*client, o);
  EXPECT_TRUE(r.ok()) << ToString(r.step);
  EXPECT_TRUE(r.tls);
  client->Close();
  service.join();
  EXPECT_TRUE(ok.load());
  EXPECT_TRUE(tls.load());
}

}  // namespace
