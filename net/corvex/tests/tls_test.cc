// TLS over library connections with certificates made by the test: server verification of
// client certificates (with revocation), the peer-name check, protocol floor, chain files,
// version and common-name queries, and the three file checks.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "net/corvex/tests/test_support.h"
#include "net/corvex/tcp_connection.h"
#include "net/corvex/tls.h"
#include "pal/testing/testing.h"
#include "pal/errors.h"
#include "pal/text.h"

namespace corvex_test {
namespace {

class TlsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    corvex::TlsContext::SetHandshakeTimeoutForTesting(20000);
    m_certs = std::make_unique<CertFactory>(m_root->path());
    m_certs->MakeCert("server", "127.0.0.1", "", "127.0.0.1");
    m_certs->MakeCert("client", "127.0.0.1");
    m_certs->MakeCert("revoked", "127.0.0.1");
    m_certs->MakeCert("named", "peer.test");
    m_certs->MakeCert("elsewhere", "elsewhere.test");
    // The organisation field carries a text that looks like a common name.
    m_certs->MakeCert("spoof", "elsewhere.test", "x/CN=127.0.0.1");
    m_certs->MakeCert("nocn", "");
    m_crl = m_certs->MakeCrl("revocations", {"revoked"}, false);
    m_expiredCrl = m_certs->MakeCrl("expired", {}, true);
    m_resolver.Add("peer.test", "127.0.0.1");
    m_resolver.Add("elsewhere.test", "10.20.30.40");
  }
  void TearDown() override {
    corvex::TlsContext::SetHandshakeTimeoutForTesting(0);
    LibraryTest::TearDown();
  }

  SslParameters ServerParams(bool verifyPeer, bool checkName, const std::string& crl) {
    SslParameters p{};
    SetPath(p.szCertificateFile, m_certs->CertPath("server"));
    SetPath(p.szPrivateKeyFile, m_certs->KeyPath("server"));
    SetPath(p.szCaFile, m_certs->CaPath());
    if (!crl.empty()) SetPath(p.szCrlFile, crl);
    p.bVerifyPeer = verifyPeer;
    p.bCheckCommonName = checkName;
    return p;
  }
  // cert empty: the client presents no certificate.
  SslParameters ClientParams(const std::string& cert) {
    SslParameters p{};
    if (!cert.empty()) {
      SetPath(p.szCertificateFile, m_certs->CertPath(cert));
      SetPath(p.szPrivateKeyFile, m_certs->KeyPath(cert));
      p.bVerifyPeer = 1;
    }
    SetPath(p.szCaFile, m_certs->CaPath());
    p.bCheckCommonName = 1;  // the server certificate names 127.0.0.1
    return p;
  }

  // Runs both handshakes at once; returns the server's and the client's results.
  std::pair<bool, bool> Handshake(ULONGLONG client, ULONGLONG server, const SslParameters& cp,
                                  const SslParameters& sp) {
    auto clientSide = std::async(std::launch::async, [&] { return QvSslEnable(client, &cp) != 0; });
    bool serverOk = QvSslEnable(server, &sp) != 0;
    if (!serverOk) {
      // A refused client may still be waiting for the server's last flight.
      QvCloseConnection(server);
    }
    bool clientOk = clientSide.get();
    return {serverOk, clientOk};
  }

  // A connected pair with TLS on, the server without client certificates.
  bool EncryptedPair(ULONGLONG* client, ULONGLONG* server) {
    ConnectPair(client, server);
    if (HasFatalFailure()) return false;
    auto [serverOk, clientOk] =
        Handshake(*client, *server, ClientParams(""), ServerParams(false, false, ""));
    return serverOk && clientOk;
  }

  // Both ends move a message through TLS.
  void ExpectTraffic(ULONGLONG from, ULONGLONG to) {
    DWORD n = 11;
    ASSERT_TRUE(QvWriteData(from, "hello world", &n, 0));
    char buf[16] = {};
    n = 11;
    ASSERT_TRUE(QvReadData(to, buf, &n, 10000));
    EXPECT_EQ(std::string(buf, n), "hello world");
  }

  std::unique_ptr<CertFactory> m_certs;
  std::string m_crl, m_expiredCrl;
};

struct MatrixRow {
  bool verifyPeer;
  const char* clientCert;  // "" = none
  bool checkName;
  bool serverAccepts;
};

TEST_F(TlsTest, ClientCertificateMatrix) {
  const MatrixRow rows[] = {
      // Verification off: no certificate is asked for, whatever the client has.
      {false, "", false, true},
      {false, "client", false, true},
      {false, "revoked", true, true},
      {false, "elsewhere", true, true},
      // Verification on.
      {true, "", false, false},
      {true, "client", false, true},
      {true, "client", true, true},
      {true, "named", true, true},       // a name that resolves to the peer's address
      {true, "elsewhere", false, true},
      {true, "elsewhere", true, false},  // a name that resolves elsewhere
      {true, "revoked", false, false},
      {true, "revoked", true, false},
      {true, "spoof", true, false},      // "/CN=127.0.0.1" in the organisation field
      {true, "nocn", true, false},
  };
  for (const MatrixRow& row : rows) {
    SCOPED_TRACE(std::string("verify=") + (row.verifyPeer ? "on" : "off") + " cert=" +
                 row.clientCert + " name=" + (row.checkName ? "on" : "off"));
    ULONGLONG client = 0, server = 0;
    ConnectPair(&client, &server);
    auto [serverOk, clientOk] =
        Handshake(client, server, ClientParams(row.clientCert),
                  ServerParams(row.verifyPeer, row.checkName, row.verifyPeer ? m_crl : ""));
    EXPECT_EQ(serverOk, row.serverAccepts);
    if (row.serverAccepts) {
      EXPECT_TRUE(clientOk);
      ExpectTraffic(client, server);
      ExpectTraffic(server, client);
      QvCloseConnection(server);
    }
    QvCloseConnection(client);
  }
}

TEST_F(TlsTest, BothDirectionsAtOnceThroughOneTlsObject) {
  // Each end writes while its other thread reads: reads and writes of one connection share
  // its TLS object. The readers take exact counts, or whatever has arrived (as a session's
  // read-ahead does), so the records come out of the read-ahead buffer whole and in pieces.
  for (bool partial : {false, true}) {
    ULONGLONG client = 0, server = 0;
    ASSERT_TRUE(EncryptedPair(&client, &server));
    constexpr size_t kSize = 2 << 20;
    auto pattern = [](size_t i, int seed) { return static_cast<BYTE>((i * 7 + seed) ^ (i >> 9)); };
    auto writer = [&](ULONGLONG h, int seed) {
      std::vector<BYTE> out(kSize);
      for (size_t i = 0; i < kSize; ++i) out[i] = pattern(i, seed);
      for (size_t off = 0; off < kSize; off += 32768) {
        DWORD n = 32768;
        if (!QvWriteData(h, out.data() + off, &n, 0)) return false;
      }
      return true;
    };
    auto reader = [&](ULONGLONG h, int seed) {
      std::vector<BYTE> in(kSize);
      size_t got = 0;
      while (got < kSize) {
        DWORD n = static_cast<DWORD>(kSize - got);
        const BOOL ok = partial ? corvex::ReadAvailableWithin(h, in.data() + got, &n, 20000)
                                : QvReadData(h, in.data() + got, &n, 20000);
        if (!ok || n == 0) return false;
        got += n;
      }
      for (size_t i = 0; i < kSize; ++i) {
        if (in[i] != pattern(i, seed)) return false;
      }
      return true;
    };
    auto w1 = std::async(std::launch::async, writer, client, 1);
    auto w2 = std::async(std::launch::async, writer, server, 2);
    auto r1 = std::async(std::launch::async, reader, server, 1);
    auto r2 = std::async(std::launch::async, reader, client, 2);
    EXPECT_TRUE(w1.get()) << partial;
    EXPECT_TRUE(w2.get()) << partial;
    EXPECT_TRUE(r1.get()) << partial;
    EXPECT_TRUE(r2.get()) << partial;
    QvCloseConnection(client);
    QvCloseConnection(server);
  }
}

// A reader that waits for data the peer has not sent holds up no writer of the same
// connection: a long write finishes while the read still waits, and the read then takes
// what comes.
TEST_F(TlsTest, AWriteCompletesWhileAReadIsBlocked) {
  ULONGLONG client = 0, server = 0;
  ASSERT_TRUE(EncryptedPair(&client, &server));
  std::atomic<bool> reading{false};
  auto blockedRead = std::async(std::launch::async, [&] {
    char buf[4] = {};
    DWORD n = 4;
    reading = true;
    const bool ok = QvReadData(server, buf, &n, 120000) && n == 4;
    return ok ? std::string(buf, 4) : std::string();
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reading.load(); }));
  constexpr size_t kSize = 1 << 20;
  std::vector<BYTE> out(kSize);
  for (size_t i = 0; i < kSize; ++i) out[i] = static_cast<BYTE>(i * 13 + (i >> 11));
  auto drain = std::async(std::launch::async, [&] {
    std::vector<BYTE> in(kSize);
    DWORD n = static_cast<DWORD>(kSize);
    return QvReadData(client, in.data(), &n, 60000) && n == kSize && in == out;
  });
  DWORD n = static_cast<DWORD>(kSize);
  EXPECT_TRUE(QvWriteData(server, out.data(), &n, 0));
  EXPECT_TRUE(drain.get());
  EXPECT_EQ(blockedRead.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  n = 4;
  ASSERT_TRUE(QvWriteData(client, "ping", &n, 0));
  EXPECT_EQ(blockedRead.get(), "ping");
  QvCloseConnection(client);
  QvCloseConnection(server);
}

// More than the socket buffers of both ends hold (with the kernel's largest windows): a write
// of this much cannot finish while the peer reads nothing.
constexpr size_t kBeyondSocketBuffers = 64u << 20;

BYTE StallPattern(size_t i) { return static_cast<BYTE>(i * 31 + (i >> 13)); }

// A peer that stops reading while a long write waits for room: the same connection still
// reads what the peer sends meanwhile (and answers it), and once the peer reads again every
// byte of the long write arrives, in order.
TEST_F(TlsTest, AStalledPeerHoldsUpNoReadAndLosesNoData) {
  ULONGLONG client = 0, server = 0;
  ASSERT_TRUE(EncryptedPair(&client, &server));
  std::vector<BYTE> out(kBeyondSocketBuffers);
  for (size_t i = 0; i < out.size(); ++i) out[i] = StallPattern(i);
  auto longWrite = std::async(std::launch::async, [&] {
    DWORD n = static_cast<DWORD>(out.size());
    return QvWriteData(server, out.data(), &n, 0) && n == out.size();
  });
  // The client reads nothing yet; it talks, and the server hears it and answers.
  for (const char* word : {"ping", "again"}) {
    DWORD n = static_cast<DWORD>(std::strlen(word));
    ASSERT_TRUE(QvWriteData(client, word, &n, 0));
    char buf[8] = {};
    ASSERT_TRUE(QvReadData(server, buf, &n, 60000));
    EXPECT_EQ(std::string(buf, n), word);
  }
  EXPECT_EQ(longWrite.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::vector<BYTE> in(out.size());
  DWORD n = static_cast<DWORD>(in.size());
  ASSERT_TRUE(QvReadData(client, in.data(), &n, 60000));
  ASSERT_EQ(n, in.size());
  EXPECT_TRUE(in == out);
  EXPECT_TRUE(longWrite.get());
  QvCloseConnection(client);
  QvCloseConnection(server);
}

// Closing a connection ends a write that waits for a peer that reads nothing: the write
// fails at once instead of waiting for its time-out.
TEST_F(TlsTest, CloseEndsAWriteThatWaitsForThePeer) {
  ULONGLONG client = 0, server = 0;
  ASSERT_TRUE(EncryptedPair(&client, &server));
  corvex::CTcpConnection::SetWriteTimeoutForTesting(600000);
  std::vector<BYTE> out(kBeyondSocketBuffers, 0x5A);
  std::atomic<bool> started{false};
  auto longWrite = std::async(std::launch::async, [&] {
    DWORD n = static_cast<DWORD>(out.size());
    started = true;
    return QvWriteData(server, out.data(), &n, 0) != 0;
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return started.load(); }));
  QvCloseConnection(server);
  EXPECT_EQ(longWrite.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(longWrite.get());
  corvex::CTcpConnection::SetWriteTimeoutForTesting(0);
  QvCloseConnection(client);
}

// Records that arrived together are served one after the other from what the TLS layer has
// taken in, the later ones without a wait for the socket: the peer sends nothing more until
// it has its answers, so a read that waited first would wait for its whole time-out.
TEST_F(TlsTest, RecordsThatArrivedTogetherAreReadWithoutWaitingForMore) {
  ULONGLONG client = 0, server = 0;
  ASSERT_TRUE(EncryptedPair(&client, &server));
  const std::vector<std::string> records = {"first", "second record", "third"};
  for (const std::string& r : records) {
    DWORD n = static_cast<DWORD>(r.size());
    ASSERT_TRUE(QvWriteData(client, r.data(), &n, 0));
  }
  const std::string expected = records[0] + records[1] + records[2];
  std::string all;
  while (all.size() < expected.size()) {
    char buf[4096];
    DWORD n = sizeof buf;
    // Far longer than any wait for bytes already sent; a wait for more would run it out.
    ASSERT_TRUE(corvex::ReadAvailableWithin(server, buf, &n, 60000)) << all;
    ASSERT_GT(n, 0u);
    all.append(buf, n);
  }
  EXPECT_EQ(all, expected);
  QvCloseConnection(client);
  QvCloseConnection(server);
}

TEST_F(TlsTest, ExpiredOrUnloadableRevocationListRefusesTheClient) {
  for (const std::string& crl : {m_expiredCrl, m_root->path() + "/missing.crl"}) {
    SCOPED_TRACE(crl);
    ULONGLONG client = 0, server = 0;
    ConnectPair(&client, &server);
    auto [serverOk, clientOk] =
        Handshake(client, server, ClientParams("client"), ServerParams(true, false, crl));
    EXPECT_FALSE(serverOk);
    QvCloseConnection(client);
  }
}

// The CRL file speaks for the issuers it holds a CRL of: a certificate listed on its
// issuer's CRL is refused; one whose issuer has no CRL in the file passes.
TEST_F(TlsTest, OnlyTheIssuersCrlCanRefuseACertificate) {
  std::filesystem::create_directories(m_root->path() + "/other");
  CertFactory other(m_root->path() + "/other", "Other CA");
  const std::string otherCrl = other.MakeCrl("other", {}, false);
  const std::string both = m_root->path() + "/both.crl";
  {
    std::ofstream out(both);
    out << std::ifstream(otherCrl).rdbuf() << std::ifstream(m_crl).rdbuf();
  }
  const struct {
    const char* name;
    std::string crl;
    const char* cert;
    bool accepts;
  } cases[] = {
      {"on its issuer's CRL", m_crl, "revoked", false},
      {"not on its issuer's CRL", m_crl, "client", true},
      {"issuer without a CRL in the file", otherCrl, "client", true},
      {"issuer without a CRL in the file, though revoked elsewhere", otherCrl, "revoked", true},
      {"on its issuer's CRL among others", both, "revoked", false},
      {"not on its issuer's CRL among others", both, "client", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ULONGLONG client = 0, server = 0;
    ConnectPair(&client, &server);
    auto [serverOk, clientOk] =
        Handshake(client, server, ClientParams(c.cert), ServerParams(true, false, c.crl));
    EXPECT_EQ(serverOk, c.accepts);
    if (serverOk) {
      EXPECT_TRUE(clientOk);
      ExpectTraffic(client, server);
      QvCloseConnection(server);
    }
    QvCloseConnection(client);
  }
}

// A peer whose subject cannot be read as text is refused, and the log names that step.
TEST_F(TlsTest, AnUnreadablePeerNameIsRefusedWithItsStep) {
  m_certs->MakeCertWithUnreadableName("unreadable");
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  auto [serverOk, clientOk] =
      Handshake(client, server, ClientParams("unreadable"), ServerParams(true, true, ""));
  EXPECT_FALSE(serverOk);
  QvCloseConnection(client);
  const std::string log = LibraryLogText(m_root->path());
  EXPECT_NE(log.find("X509_NAME_oneline"), std::string::npos) << log;
}

TEST_F(TlsTest, VersionAndPeerNameQueries) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  SslVersionInfo info;
  std::memset(&info, 0xAB, sizeof(info));
  // Without TLS: false and a zero-filled record.
  EXPECT_FALSE(QvSslGetVersion(server, &info));
  EXPECT_EQ(info.bSslOn, 0u);
  EXPECT_EQ(info.szProtocolVersion[0], 0);

  auto [serverOk, clientOk] =
      Handshake(client, server, ClientParams("named"), ServerParams(true, true, m_crl));
  ASSERT_TRUE(serverOk);
  ASSERT_TRUE(clientOk);
  ASSERT_TRUE(QvSslGetVersion(server, &info));
  EXPECT_EQ(info.bSslOn, 1u);
  std::string proto = PalUtf16ToUtf8(info.szProtocolVersion);
  EXPECT_TRUE(proto == "TLSv1.3" || proto == "TLSv1.2") << proto;
  EXPECT_NE(info.szCipherName[0], 0);
  EXPECT_NE(info.szCipherDescription[0], 0);

  // The size first, then the name.
  DWORD needed = 0;
  ASSERT_TRUE(QvSslGetPeerCertificateCN(server, nullptr, 0, &needed));
  EXPECT_EQ(needed, (std::strlen("peer.test") + 1) * 2);
  WCHAR small[4];
  EXPECT_FALSE(QvSslGetPeerCertificateCN(server, small, 4, nullptr));
  WCHAR name[64];
  ASSERT_TRUE(QvSslGetPeerCertificateCN(server, name, 64, nullptr));
  EXPECT_EQ(PalUtf16ToUtf8(name), "peer.test");
  // Without a buffer and without a size output there is nothing to answer.
  EXPECT_FALSE(QvSslGetPeerCertificateCN(server, nullptr, 0, nullptr));

  QvSslDisable(server);
  EXPECT_FALSE(QvSslGetVersion(server, &info));
  QvCloseConnection(client);
  QvCloseConnection(server);
}

// Connections with the same parameters share what was loaded from the files, but a
// certificate file replaced under the same name is what the next handshake presents.
TEST_F(TlsTest, AReplacedCertificateFileIsUsedByTheNextHandshake) {
  const std::string cert = m_root->path() + "/current-cert.pem";
  const std::string key = m_root->path() + "/current-key.pem";
  auto install = [&](const std::string& name) {
    std::filesystem::copy_file(m_certs->CertPath(name), cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(m_certs->KeyPath(name), key,
                               std::filesystem::copy_options::overwrite_existing);
  };
  SslParameters sp{};
  SetPath(sp.szCertificateFile, cert);
  SetPath(sp.szPrivateKeyFile, key);
  // What the client's name check stored: the server certificate's common name.
  auto serverName = [&] {
    ULONGLONG client = 0, server = 0;
    ConnectPair(&client, &server);
    auto [serverOk, clientOk] = Handshake(client, server, ClientParams(""), sp);
    WCHAR name[64] = {};
    const bool ok = serverOk && clientOk && QvSslGetPeerCertificateCN(client, name, 64, nullptr);
    QvCloseConnection(client);
    QvCloseConnection(server);
    return ok ? PalUtf16ToUtf8(name) : std::string("(no handshake)");
  };
  install("server");
  EXPECT_EQ(serverName(), "127.0.0.1");
  EXPECT_EQ(serverName(), "127.0.0.1");
  install("named");
  EXPECT_EQ(serverName(), "peer.test");
  install("server");
  EXPECT_EQ(serverName(), "127.0.0.1");
}

TEST_F(TlsTest, NoCommonNameIsStoredWithoutTheNameCheck) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  auto [serverOk, clientOk] =
      Handshake(client, server, ClientParams("client"), ServerParams(true, false, m_crl));
  ASSERT_TRUE(serverOk);
  DWORD needed = 0;
  EXPECT_FALSE(QvSslGetPeerCertificateCN(server, nullptr, 0, &needed));
  QvCloseConnection(client);
  QvCloseConnection(server);
}

TEST_F(TlsTest, RoleSwapMakesTheOutgoingSideTheServer) {
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  SslParameters sp = ServerParams(false, false, "");
  sp.bSwapRole = 1;
  SslParameters cp = ClientParams("");
  cp.bSwapRole = 1;
  // The outgoing connection takes the server's parameters now, and the accepted one the
  // client's.
  auto [a, b] = Handshake(server, client, cp, sp);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  ExpectTraffic(client, server);
  QvCloseConnection(client);
  QvCloseConnection(server);
}

TEST_F(TlsTest, ChainFileNamingTheCertificateItselfIsAccepted) {
  // A chain file that starts with the server's own certificate, followed by the CA.
  std::string chain = m_root->path() + "/chain.pem";
  {
    std::ofstream out(chain);
    std::ifstream cert(m_certs->CertPath("server")), ca(m_certs->CaPath());
    out << cert.rdbuf() << ca.rdbuf();
  }
  ULONGLONG client = 0, server = 0;
  ConnectPair(&client, &server);
  SslParameters sp = ServerParams(false, false, "");
  SetPath(sp.szCertificateFile, chain);
  SetPath(sp.szChainFile, chain);
  auto [serverOk, clientOk] = Handshake(client, server, ClientParams(""), sp);
  EXPECT_TRUE(serverOk);
  EXPECT_TRUE(clientOk);
  QvCloseConnection(client);
  QvCloseConnection(server);
}

TEST_F(TlsTest, ClientLimitedToTls11IsRefused) {
  ULONGLONG l = 0, s = 0;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &fd, &s));
  std::atomic<int> clientResult{1};
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    clientResult = SSL_connect(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    ::shutdown(fd, SHUT_RDWR);
  });
  SslParameters sp = ServerParams(false, false, "");
  EXPECT_FALSE(QvSslEnable(s, &sp));
  QvCloseConnection(s);
  client.join();
  EXPECT_NE(clientResult.load(), 1);
  ::close(fd);
  QvCloseConnection(l);
}

TEST_F(TlsTest, CorruptRecordBreaksTheConnection) {
  ULONGLONG l = 0, s = 0;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &fd, &s));
  EventRecorder rec;
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(s, BROKENCONNECTION, &EventRecorder::OnEvent,
                                                 rec.context()));
  std::atomic<bool> handshakeDone{false};
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      handshakeDone = true;
      // An application-data record that no key decrypts, sent past the TLS object.
      const char bogus[] = "\x17\x03\x03\x00\x20" "abcdefghijklmnopqrstuvwxyz012345";
      SendAll(fd, bogus, sizeof(bogus) - 1);
      char b[16];
      SSL_read(ssl, b, sizeof(b));  // until the server goes away
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });
  SslParameters sp = ServerParams(false, false, "");
  ASSERT_TRUE(QvSslEnable(s, &sp));
  char buf[16];
  DWORD n = sizeof(buf);
  EXPECT_FALSE(QvReadData(s, buf, &n, 10000));
  EXPECT_EQ(GetLastError(), ERROR_CONNECTION_INVALID);
  EXPECT_TRUE(rec.WaitFor(BROKENCONNECTION));
  // Every later read and write fails too.
  n = sizeof(buf);
  EXPECT_FALSE(QvReadData(s, buf, &n, 100));
  n = 4;
  EXPECT_FALSE(QvWriteData(s, "abcd", &n, 0));
  QvCloseConnection(s);
  client.join();
  EXPECT_TRUE(handshakeDone);
  ::close(fd);
  QvCloseConnection(l);
}

// What the peer sent just before it closed is read in full; only the read after it fails,
// whether the peer said goodbye (close_notify) or just closed its socket.
TEST_F(TlsTest, DataSentBeforeThePeerClosesIsReadFirst) {
  for (bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "bare close");
    ULONGLONG l = 0, s = 0;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &fd, &s));
    const std::string last(100000, 'z');
    std::thread client([&] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        size_t done = 0;
        SSL_write_ex(ssl, last.data(), last.size(), &done);
        if (closeNotify) SSL_shutdown(ssl);
      }
      ::shutdown(fd, SHUT_RDWR);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    });
    SslParameters sp = ServerParams(false, false, "");
    ASSERT_TRUE(QvSslEnable(s, &sp));
    client.join();
    std::string in(last.size(), '\0');
    DWORD n = static_cast<DWORD>(in.size());
    EXPECT_TRUE(QvReadData(s, in.data(), &n, 60000));
    EXPECT_EQ(n, last.size());
    EXPECT_TRUE(in == last);
    char more[16];
    n = sizeof(more);
    EXPECT_FALSE(QvReadData(s, more, &n, 60000));
    QvCloseConnection(s);
    ::close(fd);
    QvCloseConnection(l);
  }
}

TEST_F(TlsTest, HandshakeEndsWhenTheConnectionIsClosed) {
  ULONGLONG l = 0, s = 0;
  int fd = -1;  // says nothing: the server waits for a hello
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &fd, &s));
  auto handshake = std::async(std::launch::async, [&] {
    SslParameters sp = ServerParams(false, false, "");
    return QvSslEnable(s, &sp);
  });
  // Closing the handle stops the connection, which ends the waiting handshake.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    QvCloseConnection(s);
    return handshake.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  }));
  EXPECT_FALSE(handshake.get());
  ::close(fd);
  QvCloseConnection(l);
}

TEST_F(TlsTest, SilentPeerEndsTheHandshakeAtItsDeadline) {
  corvex::TlsContext::SetHandshakeTimeoutForTesting(200);
  ULONGLONG l = 0, s = 0;
  int fd = -1;  // never says a word
  ASSERT_NO_FATAL_FAILURE(AcceptRaw(&l, &fd, &s));
  SslParameters sp = ServerParams(false, false, "");
  EXPECT_FALSE(QvSslEnable(s, &sp));
  // The connection itself is still there, with TLS off.
  SslVersionInfo info;
  EXPECT_FALSE(QvSslGetVersion(s, &info));
  EXPECT_EQ(info.bSslOn, 0u);
  ::close(fd);
  QvCloseConnection(s);
  QvCloseConnection(l);
}

TEST_F(TlsTest, FileChecks) {
  std::string junk = m_root->path() + "/junk.pem";
  std::ofstream(junk) << "not a pem file\n";
  struct Case {
    const char* what;
    BOOL (*check)(LPCWSTR);
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"certificate", &QvSslCheckCertificate, m_certs->CertPath("server"), true},
      {"certificate: a file holding only a CRL", &QvSslCheckCertificate, m_crl, true},
      {"certificate: junk", &QvSslCheckCertificate, junk, false},
      {"certificate: missing", &QvSslCheckCertificate, m_root->path() + "/none.pem", false},
      {"key", &QvSslCheckPrivateKey, m_certs->KeyPath("server"), true},
      {"key: a certificate", &QvSslCheckPrivateKey, m_certs->CertPath("server"), false},
      {"crl", &QvSslCheckRevocationList, m_crl, true},
      {"crl: a certificate", &QvSslCheckRevocationList, m_certs->CertPath("server"), false},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    std::u16string path = PalUtf8ToUtf16(c.path);
    EXPECT_EQ(c.check(path.c_str()) != 0, c.ok) << c.what;
    if (!c.ok && c.check != &QvSslCheckRevocationList) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.what;
    }
  }
  // Empty paths fail with ERROR_INVALID_DATA; a null path fails.
  SetLastError(0);
  EXPECT_FALSE(QvSslCheckCertificate(u""));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  SetLastError(0);
  EXPECT_FALSE(QvSslCheckRevocationList(u""));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_FALSE(QvSslCheckPrivateKey(nullptr));
}

}  // namespace
}  // namespace corvex_test
