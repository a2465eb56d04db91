// The set-up against a running engine: hello flags, version mismatch, short hellos, both
// authentication passes, TLS on and off, client certificates.
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "net/corvex/tls.h"
#include "net/protocol.h"
#include "net/usb_client_connection.h"
#include "net/tests/engine_fixture.h"

using namespace kvproto;

namespace {

class SetupTest : public EngineFixture {};

TEST_F(SetupTest, HelloAnswerFlagsTable) {
  struct Case {
    const char* name;
    uint32_t client;
    bool password, interruptCfg;
    uint32_t want;
  } cases[] = {
      {"plain", hello::kPing, false, false, 0x40 | 0x200},
      {"echoed bits", 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x10000,
       false, false, 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x10000 | 0x200},
      {"bits the service never echoes", 0x8000 | 0x20000 | 0x80000000u | 0x100 | 0x200, false, false, 0x200},
      {"client offers a password, none needed", 0x80, false, false, 0x200},
      {"password needed", 0x80, true, false, 0x80 | 0x200},
      {"interrupt configuration on", 0, false, true, 0x100 | 0x200},
  };
  for (const auto& c : cases) {
    settings.interruptCfg = c.interruptCfg;
    StartEngine();
    PasswordSettings ps = {};
    ps.UsePassword = c.password;
    std::memcpy(ps.Password, u"pw", 4);
    ASSERT_EQ(engine->SetPasswordSettings(ps), 0u);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    LoginOptions o = Options(c.client);
    o.password = "pw";
    LoginResult r = Login(*conn, o);
    EXPECT_TRUE(r.ok()) << c.name << ": " << ToString(r.step);
    EXPECT_EQ(r.server.flags, c.want) << c.name;
    EXPECT_EQ(r.server.protocol, 0x50102u) << c.name;
    EXPECT_EQ(r.server.version, "6.3.2") << c.name;
    conn.reset();
    StopEngine();
  }
}

TEST_F(SetupTest, VersionMismatchStillGetsTheHelloThenTheClose) {
  StartEngine();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteAll(BuildHello(0x00050101, "6.3.1", hello::kPing)));
  uint8_t h[40];
  ASSERT_TRUE(conn->ReadExact(h, 40, 10000));
  Hello got;
  ParseHello(h, &got);
  EXPECT_EQ(got.protocol, 0x50102u);
  EXPECT_TRUE(conn->WaitClosed(10000));
  EXPECT_EQ(engine->GetSessionCount(), 0u);
}

TEST_F(SetupTest, ShortHelloGetsNoAnswer) {
  StartEngine();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  Bytes h = BuildHello(kProtocol, "6.3.2", hello::kPing);
  ASSERT_TRUE(conn->WriteAll(h.data(), 39));
  shutdown(conn->fd(), SHUT_WR);
  uint8_t b;
  EXPECT_FALSE(conn->ReadExact(&b, 1, 10000));
  EXPECT_EQ(conn->last(), Connection::Status::kClosed);
}

TEST_F(SetupTest, HandshakeTextRightAndWrong) {
  settings.hasHandshake = true;
  settings.handshake = "abcdefghij0123456789";
  StartEngine();
  std::vector<std::unique_ptr<Connection>> keep;
  for (bool right : {true, false}) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    LoginOptions o = Options();
    o.handshake = right ? settings.handshake : kHandshake;
    LoginResult r = Login(*conn, o);
    EXPECT_EQ(r.step, right ? LoginStep::kOk : LoginStep::kRejected);
    if (!right) {
      EXPECT_TRUE(conn->WaitClosed(10000));
    }
    keep.push_back(std::move(conn));
  }
  EXPECT_TRUE(WaitSessions(1));
}

TEST_F(SetupTest, HandshakeTextOfTheWrongLengthFallsBackToTheDefault) {
  settings.hasHandshake = true;
  settings.handshake = "short";
  StartEngine();
  auto conn = LoginAndPush(hello::kPing);
  EXPECT_TRUE(conn);
}

TEST_F(SetupTest, NineteenByteDigestGetsNoStatus) {
  StartEngine();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteAll(BuildHello(kProtocol, "6.3.2", hello::kPing)));
  uint8_t h[40], ch[20];
  ASSERT_TRUE(conn->ReadExact(h, 40, 10000));
  ASSERT_TRUE(conn->ReadExact(ch, 20, 10000));
  auto d = Digest(ch, kHandshake);
  ASSERT_TRUE(conn->WriteAll(d.data(), 19));
  shutdown(conn->fd(), SHUT_WR);
  uint8_t status;
  EXPECT_FALSE(conn->ReadExact(&status, 1, 10000));
  EXPECT_EQ(conn->last(), Connection::Status::kClosed);
}

TEST_F(SetupTest, PasswordMatrix) {
  struct Case {
    bool serviceNeeds;
    bool clientOffers;
    std::string password;
    LoginStep want;
    bool sessionUp;
  } cases[] = {
      {false, false, "", LoginStep::kOk, true},
      {false, true, "anything", LoginStep::kOk, true},  // one pass only
      {true, true, "s3cret", LoginStep::kOk, true},
      {true, true, "wrong", LoginStep::kPasswordRejected, false},
      {true, false, "", LoginStep::kOk, false},  // first pass passes, then the service closes
  };
  for (const auto& c : cases) {
    StartEngine();
    PasswordSettings ps = {};
    ps.UsePassword = c.serviceNeeds;
    std::memcpy(ps.Password, u"s3cret", 12);
    ASSERT_EQ(engine->SetPasswordSettings(ps), 0u);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    LoginOptions o = Options(hello::kPing | (c.clientOffers ? hello::kPassword : 0));
    o.password = c.password;
    LoginResult r = Login(*conn, o);
    EXPECT_EQ(r.step, c.want) << c.serviceNeeds << c.clientOffers << c.password;
    if (c.sessionUp) {
      Push p;
      std::string why;
      EXPECT_TRUE(ReadPush(*conn, r.server.flags, &p, &why, 10000)) << why;
    } else {
      EXPECT_TRUE(conn->WaitClosed(10000));
    }
    conn.reset();
    StopEngine();
  }
}

class TlsSetupTest : public SetupTest {
 protected:
  void EnableTls(DWORD mask) {
    ASSERT_TRUE(MakeTestPki(root.path(), &pki));
    CertificateSettings cs = {};
    cs.UseSrvCertificates = 1;
    cs.UseMask = mask;
    auto put = [](WCHAR* dst, const std::string& s) {
      for (size_t i = 0; i < s.size() && i < 259; ++i) dst[i] = char16_t(s[i]);
    };
    put(cs.PathToSrvCert, pki.serverCert);
    put(cs.PathToSrvPrivateKey, pki.serverKey);
    put(cs.PathToTrustedAuthorityCert, pki.caCert);
    settings.certs = cs;
  }
  TestPki pki;
};

TEST_F(TlsSetupTest, TlsOnOffAgainstTheClientsTlsBit) {
  struct Case {
    bool serviceTls, clientAsks;
    LoginStep want;
    bool tls;
  } cases[] = {
      {false, false, LoginStep::kOk, false},
      {false, true, LoginStep::kChallengeRead, false},  // answered, then closed
      {true, false, LoginStep::kOk, true},              // never a plain session
      {true, true, LoginStep::kOk, true},
  };
  for (const auto& c : cases) {
    if (c.serviceTls)
      EnableTls(0);
    else
      settings.certs = {};
    StartEngine();
    auto conn = Dial();
    ASSERT_TRUE(conn);
    LoginOptions o = Options(hello::kPing | (c.clientAsks ? hello::kSsl : 0));
    o.tls.caFile = pki.caCert;
    LoginResult r = Login(*conn, o);
    EXPECT_EQ(r.step, c.want) << c.serviceTls << c.clientAsks;
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ((r.server.flags & hello::kSsl) != 0, c.serviceTls);
    if (r.ok()) {
      Push p;
      std::string why;
      EXPECT_TRUE(ReadPush(*conn, r.server.flags, &p, &why, 10000)) << why;
      EXPECT_TRUE(WaitSessions(1));
    }
    conn.reset();
    StopEngine();
  }
}

TEST_F(TlsSetupTest, ClientCertificateRequiredByUseMask) {
  EnableTls(eCertVerifyPeer | eCertCheckCommonName);
  StartEngine();
  std::vector<std::unique_ptr<Connection>> keep;
  for (bool withCert : {false, true}) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    LoginOptions o = Options();
    o.tls.caFile = pki.caCert;
    if (withCert) {
      o.tls.certFile = pki.clientCert;
      o.tls.keyFile = pki.clientKey;
    }
    LoginResult r = Login(*conn, o);
    if (withCert) {
      EXPECT_TRUE(r.ok()) << ToString(r.step);
      Push p;
      std::string why;
      ASSERT_TRUE(ReadPush(*conn, r.server.flags, &p, &why, 10000)) << why;
      CUsbClientConnection* s = usb.lastSession.load();
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->IsSslEnabled());
      ASSERT_NE(s->GetPeerCertificateCN(), nullptr);
      EXPECT_EQ(*s->GetPeerCertificateCN(), u"127.0.0.1");
      WCHAR desc[128];
      EXPECT_GT(s->GetSslDescription(desc, 128), 0u);
      EXPECT_EQ(std::u16string(desc).substr(0, 4), u"TLSv");
    } else {
      // TLS 1.3 reports a missing certificate only after the client's handshake ends.
      EXPECT_FALSE(r.ok());
    }
    keep.push_back(std::move(conn));
  }
  EXPECT_TRUE(WaitSessions(1));
}

}  // namespace

namespace {

// The read limit covers the whole set-up: a client that drips each part just inside a
// per-read limit is still cut off when the sum exceeds it.
TEST_F(SetupTest, TheWholeSetupHasOneDeadline) {
  StartEngine();
  // The first half stays well inside the limit even on a slow machine; the pauses are the
  // client's pace (what is tested), not a wait for the engine. A slow machine only makes the
  // whole longer, so the cut-off still comes.
  engine->SetSetupTimeoutMs(3000);
  auto conn = Dial();
  ASSERT_TRUE(conn);
  Bytes h = BuildHello(kProtocol, "6.3.2", hello::kPing);
  auto drip = [&](const uint8_t* p, size_t n, std::chrono::milliseconds pause) {
    for (size_t i = 0; i < n; i += n / 4) {
      conn->WriteAll(p + i, std::min(n / 4, n - i));
      std::this_thread::sleep_for(pause);
    }
  };
  drip(h.data(), h.size(), std::chrono::milliseconds(150));  // under 1 s: within the limit
  uint8_t answer[40], ch[20];
  ASSERT_TRUE(conn->ReadExact(answer, 40, 10000));
  ASSERT_TRUE(conn->ReadExact(ch, 20, 10000));
  auto d = Digest(ch, kHandshake);
  // The last part leaves 3 s after this one's first at the earliest, so 3.6 s after the start
  // at least: each read alone would have made it, the whole does not.
  drip(d.data(), d.size(), std::chrono::milliseconds(1000));
  uint8_t status;
  EXPECT_FALSE(conn->ReadExact(&status, 1, 10000));
  EXPECT_EQ(conn->last(), Connection::Status::kClosed);
  EXPECT_EQ(engine->GetSessionCount(), 0u);
}

}  // namespace

namespace {

// The TLS handshake is part of the set-up: a client that says hello and then stalls the
// handshake is closed when the set-up's budget runs out, not after a handshake time of its
// own (made far longer here, so the two cannot be mistaken).
TEST_F(TlsSetupTest, StalledHandshakeEndsWithTheSetupBudget) {
  EnableTls(0);
  corvex::TlsContext::SetHandshakeTimeoutForTesting(120000);
  StartEngine();
  engine->SetSetupTimeoutMs(2000);
  auto conn = Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteAll(BuildHello(kProtocol, "6.3.2", hello::kPing)));
  uint8_t answer[40];
  ASSERT_TRUE(conn->ReadExact(answer, sizeof(answer), 10000));
  Hello h;
  ParseHello(answer, &h);
  EXPECT_NE(h.flags & hello::kSsl, 0u);
  // No ClientHello follows.
  EXPECT_TRUE(conn->WaitClosed(30000)) << "the handshake outlived the set-up";
  EXPECT_EQ(engine->GetSessionCount(), 0u);
  corvex::TlsContext::SetHandshakeTimeoutForTesting(0);
}

}  // namespace
