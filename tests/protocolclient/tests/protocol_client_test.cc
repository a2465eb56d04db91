// The test client's own checks: its messages byte for byte against hand-written layouts, its
// parsers' strictness, and both login modes against a scripted peer on loopback.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "pal/testing/testing.h"
#include "tests/protocolclient/protocol_client.h"

using namespace kvproto;

namespace {

// The shared secret of the login test; the wrong-secret cases give the scripted peer another text.
const std::string kText = "abcdefghijklmnopqrst";

TEST(ProtocolClientBytes, HelloLayout) {
  // The hello is 40 bytes: four leading bytes, the version text from offset 4 and the flags from
  // offset 36. The flags value has four different bytes, so a wrong byte order shows: 0x12345678
  // must appear as 78 56 34 12.
  Bytes h = BuildHello(kProtocol, "6.3.2", 0x12345678);
  ASSERT_EQ(h.size(), 40u);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), (Bytes{0x00, 0x05, 0x01, 0x02}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data() + 4)), "6.3.2");
  EXPECT_EQ(Bytes(h.begin() + 36, h.end()), (Bytes{0x78, 0x56, 0x34, 0x12}));
  Hello p;
  ParseHello(h.data(), &p);
  EXPECT_EQ(p.protocol, kProtocol);
  EXPECT_EQ(p.flags, 0x12345678u);
}

// The second field of each message is its whole length, header included. For the identify string
// that is 8 header bytes plus three UTF-16 units with the terminator, 8 + 6 = 14; troubleshooting
// ends in three single bytes without padding, 12 + 3 = 15.
TEST(ProtocolClientBytes, MessageLayouts) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"ping", BuildPing(), {0, 0, 0, 0, 8, 0, 0, 0}},
      {"close notice", BuildCloseNotice(), {8, 0, 0, 0, 8, 0, 0, 0}},
      {"disconnect", BuildDevDisconnect(0x01020304), {2, 0, 0, 0, 12, 0, 0, 0, 4, 3, 2, 1}},
      {"ping options", BuildPingOptions(15, 45),
       {19, 0, 0, 0, 16, 0, 0, 0, 15, 0, 0, 0, 45, 0, 0, 0}},
      {"troubleshooting", BuildTroubleshooting(7, 1, 2, 3),
       {11, 0, 0, 0, 15, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3}},
      {"state", BuildDevState(14, 9, 5), {14, 0, 0, 0, 16, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0}},
      {"identify", BuildIdentifyString(u"ab"),
       {16, 0, 0, 0, 14, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}},
      {"feature", BuildFeatureRecord(2, {9}), {2, 0, 0, 0, 9, 0, 0, 0, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // For the longer messages just the total size is pinned here, not the contents.
  EXPECT_EQ(BuildDevConnect(1).size(), 32u);
  EXPECT_EQ(BuildSessionInfo(1, 2, u"a", u"b", u"c").size(), 1654u);
  EXPECT_EQ(BuildUrb(6, 1, {}, {1, 2}).size(), 48u);
}

TEST(ProtocolClientParse, DevInfoIsStrict) {
  Writer w;
  w.U32(3).U32(0);  // length patched below
  w.U32(1).U32(77).U16(0x1234).U16(0x5678).U16(0x0100).U64(0x0201).U32(0xFFFFFFFF).U32(2);
  w.U8(0).U32(0xFFFFFFFF).U8(0xFF).U8(1).Zeros(20);
  w.U8(3).U8(1).U8(2);  // one triple
  w.Raw("SN\0", 3).Raw("Name\0", 5);
  // The record is complete now, 76 bytes with both strings, so its size can be written into the
  // length field at offset 4.
  Bytes b = w.bytes();
  uint32_t len = uint32_t(b.size());
  std::memcpy(b.data() + 4, &len, 4);
  Message m{3, b};
  DevInfo d;
  std::string why;
  ASSERT_TRUE(ParseDevInfo(m, 0, &d, &why)) << why;
  EXPECT_EQ(d.uniqId, 77u);
  EXPECT_EQ(d.serial, "SN");
  EXPECT_EQ(d.displayName, "Name");
  ASSERT_EQ(d.classes.size(), 1u);
  // With the tags bit the same bytes lack their tag section.
  EXPECT_FALSE(ParseDevInfo(m, hello::kTags, &d, &why));
  // A stray byte at the end is caught.
  m.bytes.push_back(0);
  // The length is raised together with the extra byte, from 76 to 77. Otherwise the parser could
  // refuse the message for a length mismatch, and the check for leftover bytes would go untested.
  len++;
  std::memcpy(m.bytes.data() + 4, &len, 4);
  EXPECT_FALSE(ParseDevInfo(m, 0, &d, &why));
}

// A scripted service side: answers the hello, optionally runs TLS as the server and plays
// one authentication pass in the given role.
struct ScriptedPeer {
  // Runs on a thread of its own while the test thread is inside Login. As challenger it sends the
  // challenge and judges the digest; otherwise it answers the client's challenge and stores the
  // client's verdict in statusOut. An early return leaves statusOut as the test set it.
  static void Serve(int fd, bool challenger, bool tls, const TestPki* pki, uint8_t* statusOut,
                    std::string secret) {
    Connection c(fd);
    uint8_t h[40];
    if (!c.ReadExact(h, 40, 5000)) return;
    // Bit 0 of the flags must agree with what the peer does next, since the TLS handshake follows
    // directly after this plain-text answer.
    Bytes answer = BuildHello(kProtocol, "6.3.2", 0x200 | (tls ? 1 : 0));
    c.WriteAll(answer);
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (tls) {
      ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, pki->serverCert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, pki->serverKey.c_str(), SSL_FILETYPE_PEM);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) return;
    }
    // Both lambdas pick TLS or the bare descriptor by whether ssl is set, so the authentication
    // below is written once for both transports.
    auto wr = [&](const void* p, int n) { return ssl ? SSL_write(ssl, p, n) : int(write(fd, p, n)); };
    auto rd = [&](void* p, int n) {
      int got = 0;
      // A read may deliver fewer bytes than asked for, so it goes on until n have arrived; end of
      // stream or an error gives false.
      while (got < n) {
        int r = ssl ? SSL_read(ssl, static_cast<uint8_t*>(p) + got, n - got)
                    : int(read(fd, static_cast<uint8_t*>(p) + got, n - got));
        if (r <= 0) return false;
        got += r;
      }
      return true;
    };
    if (challenger) {
      // A fixed challenge, 1, 2, 3 and then zeros, keeps the run repeatable.
      uint8_t ch[20] = {1, 2, 3};
      wr(ch, 20);
      uint8_t d[20];
      if (rd(d, 20)) {
        auto want = Digest(ch, secret);
        // Status 0 accepts and 1 refuses; a client with another secret has to report kRejected
        // after the 1.
        uint8_t st = std::memcmp(d, want.data(), 20) == 0 ? 0 : 1;
        wr(&st, 1);
      }
    } else {
      uint8_t ch[20];
      if (rd(ch, 20)) {
        auto d = Digest(ch, secret);
        wr(d.data(), 20);
        rd(statusOut, 1);
      }
    }
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open. The session goes
    // before the context it was made from.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
  }
};

// Which side notices a wrong secret depends on the mode. Without callback the peer compares the
// digests and the client learns kRejected from the status byte; with callback the client compares
// them itself and reports kDigestMismatch.
TEST(ProtocolClientLogin, BothModesWithAndWithoutTls) {
  kvtest::ScopedRoot root;
  TestPki pki;
  ASSERT_TRUE(MakeTestPki(root.path(), &pki));
  struct Case {
    bool callback, tls, rightSecret;
    LoginStep want;
  } cases[] = {
      {false, false, true, LoginStep::kOk},   {false, true, true, LoginStep::kOk},
      {false, false, false, LoginStep::kRejected}, {true, false, true, LoginStep::kOk},
      {true, true, true, LoginStep::kOk},     {true, false, false, LoginStep::kDigestMismatch},
  };
  for (const auto& c : cases) {
    Listener l;
    ASSERT_TRUE(l.ok());
    // Neither 0 nor 1, so a verdict that never arrived cannot pass for one in the check below.
    uint8_t status = 0xEE;
    // Dialling before accepting works on one thread because the kernel completes the connection in
    // the listen queue.
    auto client = Connection::Dial(l.port());
    ASSERT_TRUE(client);
    auto side = l.Accept(5000);
    ASSERT_TRUE(side);
    // The duplicate keeps the socket open for the peer thread after side and its own descriptor
    // are gone.
    int fd = dup(side->fd());
    side.reset();
    std::thread service(ScriptedPeer::Serve, fd, !c.callback, c.tls, &pki, &status,
                        c.rightSecret ? kText : std::string("wrong"));
    LoginOptions o;
    o.handshake = kText;
    o.callback = c.callback;
    o.tls.caFile = pki.caCert;
    LoginResult r = Login(*client, o);
    // The thread holds pointers to pki and status, so it must end before status is read and before
    // this round's locals go.
    service.join();
    EXPECT_EQ(r.step, c.want) << ToString(r.step) << " callback=" << c.callback
                              << " tls=" << c.tls;
    EXPECT_EQ(r.tls, c.tls);
    if (c.callback) {
      EXPECT_EQ(status, c.rightSecret ? 0 : 1);
    }
  }
}

// A signal handler that does nothing and restarts nothing, as a fuzzer's timer handler.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// The state letter of a thread of this process (R running, S sleeping, ...).
char ThreadState(pid_t tid) {
  // The line reads like "12 (name) S 1 ...". The name may itself contain a parenthesis, so the
  // last one is searched for, and the state stands two characters after it. A thread that is gone
  // or a line too short gives '?'.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST(ProtocolClientWaits, AnAcceptOutlastsSignals) {
  // Zeroed flags leave out SA_RESTART, so a signal makes a blocked system call return with EINTR,
  // which the accept must survive.
  struct sigaction act {}, old {};
  act.sa_handler = CountSignal;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
  Listener l;
  ASSERT_TRUE(l.ok());
  // The waiter is needed under two names: the kernel id for its /proc entry and the pthread handle
  // for pthread_kill.
  const pid_t waiter = pid_t(syscall(SYS_gettid));
  const pthread_t waiterThread = pthread_self();
  g_signals = 0;
  std::unique_ptr<Connection> dialled;
  // Signals the waiter each time it sleeps in its wait, then dials.
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(kvtest::WaitUntil([&] { return ThreadState(waiter) == 'S'; }));
      // Taken before the signal is sent, so the wait below ends when this signal was handled.
      // Without that wait, signals of the same number could merge while pending and the final
      // count would fall short of 3.
      const int before = g_signals.load();
      pthread_kill(waiterThread, SIGUSR1);
      ASSERT_TRUE(kvtest::WaitUntil([&] { return g_signals.load() > before; }));
    }
    // Dials after the third signal was handled, so an accepted connection shows that one wait
    // outlived all three.
    dialled = Connection::Dial(l.port());
  });
  auto accepted = l.Accept(60000);
  // The thread ends before the old action is restored: a late SIGUSR1 under the default action
  // would kill the process.
  other.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(g_signals.load(), 3);
  EXPECT_TRUE(dialled);
  EXPECT_TRUE(accepted) << "the wait ended at a signal, not at the connection";
}

}  // namespace
