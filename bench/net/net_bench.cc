// The network layer's costs against raw loopback TCP in the same run:
//   - a ping round trip through a started session vs. an 8-byte echo on a raw socket pair
//     (target: at most 1.5x raw);
//   - the set-up (hello, both authentication passes) with TLS off and on (target with TLS:
//     at most 5 ms), beside a raw connect plus one echo.
// Raw and session blocks alternate within each benchmark (bench/trials.h); the counters
// x_raw_min and x_raw_med are the minimum and median over the trials of session time / raw
// time (lower is better).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/trials.h"
#include "net/corvex/corvex.h"
#include "net/network_engine.h"
#include "net/tests/fakes.h"
#include "pal/testing/testing.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

constexpr char kHandshake[] = "KelvardUsbShareV6.3!";

// A raw echo server on loopback: one thread per connection, echoes every byte.
class RawEcho {
 public:
  RawEcho() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 64);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          char buf[4096];
          for (;;) {
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0 || send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          close(c);
        }).detach();
      }
    });
  }
  ~RawEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// One engine with fake core services for the whole run.
struct World {
  World() {
    // The engine's beacon must never broadcast from a benchmark run.
    setenv("KELVARD_BEACON_ADDR", "127.0.0.1:9", 1);
    QvInit();
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
    kvproto::MakeTestPki(root.path(), &pki);
    StartEngine(false);
  }
  ~World() {
    StopEngine();
    QvCleanUp();
  }
  void StartEngine(bool tls) {
    port = FreePort();
    settings.dwords["PortNumber"] = port;
    settings.certs = {};
    if (tls) {
      settings.certs.UseSrvCertificates = 1;
      for (size_t i = 0; i < pki.serverCert.size(); ++i) settings.certs.PathToSrvCert[i] = pki.serverCert[i];
      for (size_t i = 0; i < pki.serverKey.size(); ++i) settings.certs.PathToSrvPrivateKey[i] = pki.serverKey[i];
    }
    engine = std::make_unique<CNetworkEngine>(core);
    engine->Run();
    PasswordSettings ps = {};
    ps.UsePassword = 1;
    std::memcpy(ps.Password, u"benchpw", 14);
    engine->SetPasswordSettings(ps);
  }
  void StopEngine() {
    engine->Stop();
    engine.reset();
  }
  static uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  kvproto::LoginOptions Options() {
    kvproto::LoginOptions o;
    o.flags = kvproto::hello::kPing | kvproto::hello::kPassword;
    o.handshake = kHandshake;
    o.password = "benchpw";
    o.tls.caFile = pki.caCert;
    return o;
  }

  kvtest::ScopedRoot root;
  FakeUsbEngine usb;
  FakeSettings settings;
  FakeApiServer api;
  NetCoreServices core;
  kvproto::TestPki pki;
  std::unique_ptr<CNetworkEngine> engine;
  uint16_t port = 0;
};

World& TheWorld() {
  static World* w = new World();  // lives to the end of the process
  return *w;
}

constexpr int kTrials = 15;

void BM_SessionPingRoundTrip(benchmark::State& state) {
  static RawEcho echo;
  World& w = TheWorld();
  auto raw = kvproto::Connection::Dial(echo.port());
  auto c = kvproto::Connection::Dial(w.port);
  if (!raw || !c) {
    state.SkipWithError("dial failed");
    return;
  }
  kvproto::LoginResult r = kvproto::Login(*c, w.Options());
  kvproto::Push push;
  std::string why;
  if (!r.ok() || !kvproto::ReadPush(*c, r.server.flags, &push, &why, 10000)) {
    state.SkipWithError("login failed");
    return;
  }
  kvproto::Bytes ping = kvproto::BuildPing();
  uint8_t b[8] = {};
  constexpr int kBlock = 400;  // round trips per block
  kvbench::Trials trials;
  int trial = 0;
  for (auto _ : state) {
    auto [rawCost, sessionCost] = kvbench::MeasurePair(
        trial++,
        [&] {
          for (int i = 0; i < kBlock; ++i) {
            raw->WriteAll(b, 8);
            raw->ReadExact(b, 8, 10000);
          }
        },
        [&] {
          for (int i = 0; i < kBlock; ++i) {
            c->WriteAll(ping);
            c->ReadExact(b, 8, 10000);
          }
        });
    const double rs = rawCost.wall, ss = sessionCost.wall;
    trials.Add(rs / kBlock * 1e9, ss / kBlock * 1e9, ss / rs);
  }
  trials.Report(state, "raw_ns", "session_ns");
}
BENCHMARK(BM_SessionPingRoundTrip)->UseRealTime()->Iterations(kTrials);

// Set-ups through the engine (TLS on or off) beside raw connects with one 40-byte echo.
void Setup(benchmark::State& state, bool tls) {
  static RawEcho echo;
  World& w = TheWorld();
  w.StopEngine();
  w.StartEngine(tls);
  constexpr int kBlock = 20;  // set-ups per block
  bool ok = true;
  kvbench::Trials trials;
  int trial = 0;
  for (auto _ : state) {
    auto [rawCost, setupCost] = kvbench::MeasurePair(
        trial++,
        [&] {
          uint8_t b[40] = {};
          for (int i = 0; i < kBlock; ++i) {
            auto c = kvproto::Connection::Dial(echo.port());
            if (!c || !c->WriteAll(b, 40) || !c->ReadExact(b, 40, 10000)) ok = false;
          }
        },
        [&] {
          for (int i = 0; i < kBlock && ok; ++i) {
            auto c = kvproto::Connection::Dial(w.port);
            if (!c || !kvproto::Login(*c, w.Options()).ok()) ok = false;
          }
        });
    if (!ok) {
      state.SkipWithError("a raw connect or a set-up failed");
      break;
    }
    const double rs = rawCost.wall, ss = setupCost.wall;
    trials.Add(rs / kBlock * 1e3, ss / kBlock * 1e3, ss / rs);
  }
  trials.Report(state, "raw_ms", "setup_ms");
  w.StopEngine();
  w.StartEngine(false);
}

void BM_SetupPlain(benchmark::State& state) { Setup(state, false); }
BENCHMARK(BM_SetupPlain)->UseRealTime()->Iterations(kTrials);

void BM_SetupTls(benchmark::State& state) { Setup(state, true); }
BENCHMARK(BM_SetupTls)->UseRealTime()->Iterations(kTrials);

}  // namespace

BENCHMARK_MAIN();
