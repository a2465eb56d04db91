// The network layer's costs against raw loopback TCP in the same run:
//   - a ping round trip through a started session vs. an 8-byte echo on a raw socket pair
//     (target: at most 1.5x raw);
//   - the set-up (hello, both authentication passes) with TLS off and on (target with TLS:
//     at most 5 ms), beside a raw connect plus one echo.
// Each benchmark reports its ratio to the raw figure as the counter "x_raw".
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

std::atomic<double> g_rawConnectNs{0};

double PerIterationNs(benchmark::State& state, std::chrono::steady_clock::duration d) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
         double(state.iterations());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Raw echo and session ping alternate in short batches within one benchmark, so that load on
// the machine falls on both alike; the ratio is of the batch medians.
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
  constexpr int kBatch = 50;
  std::vector<double> rawNs, sessionNs;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      raw->WriteAll(b, 8);
      raw->ReadExact(b, 8, 10000);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      c->WriteAll(ping);
      c->ReadExact(b, 8, 10000);
    }
    auto t2 = std::chrono::steady_clock::now();
    rawNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
    sessionNs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch);
  }
  const double rn = Median(rawNs), sn = Median(sessionNs);
  state.counters["raw_ns"] = rn;
  state.counters["session_ns"] = sn;
  if (rn > 0) state.counters["x_raw"] = sn / rn;
}
BENCHMARK(BM_SessionPingRoundTrip)->UseRealTime();

void BM_RawConnectAndEcho(benchmark::State& state) {
  static RawEcho echo;
  uint8_t b[40] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto c = kvproto::Connection::Dial(echo.port());
    c->WriteAll(b, 40);
    c->ReadExact(b, 40, 10000);
  }
  g_rawConnectNs = PerIterationNs(state, std::chrono::steady_clock::now() - t0);
}
BENCHMARK(BM_RawConnectAndEcho)->UseRealTime();

void Setup(benchmark::State& state, bool tls) {
  World& w = TheWorld();
  w.StopEngine();
  w.StartEngine(tls);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto c = kvproto::Connection::Dial(w.port);
    kvproto::LoginResult r = kvproto::Login(*c, w.Options());
    if (!r.ok()) {
      state.SkipWithError(kvproto::ToString(r.step));
      break;
    }
  }
  double ns = PerIterationNs(state, std::chrono::steady_clock::now() - t0);
  state.counters["ms"] = ns / 1e6;
  if (g_rawConnectNs > 0) state.counters["x_raw"] = ns / g_rawConnectNs;
  w.StopEngine();
  w.StartEngine(false);
}

void BM_SetupPlain(benchmark::State& state) { Setup(state, false); }
BENCHMARK(BM_SetupPlain)->UseRealTime()->Iterations(200);

void BM_SetupTls(benchmark::State& state) { Setup(state, true); }
BENCHMARK(BM_SetupTls)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
