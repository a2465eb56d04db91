// What floods from peers make the network layer hold, against the same engine idle: for each
// flood (connections that say hello and go quiet from one address, logins beyond
// "MaxSessions", callback entries to closed ports beyond "MaxCallbacks", a client flooding its
// session information) the counters give the engine's descriptors, threads and resident memory
// at the flood's peak minus those of the idle engine (the flood's own client sockets left
// out), beside the bound its cap allows. Figures that grow with the flood instead of staying
// under the bound are the fault these caps prevent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/network_engine.h"
#include "net/tests/fakes.h"
#include "pal/testing/testing.h"
#include "pal/thread.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

constexpr char kHandshake[] = "KelvardUsbShareV6.3!";

struct Usage {
  double fds = 0, threads = 0, rssKb = 0;
};

Usage Measure(size_t clientSockets) {
  Usage u;
  DWORD open = 0;
  GetProcessHandleCount(GetCurrentProcess(), &open);
  u.fds = double(open) - double(clientSockets);
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') u.threads += 1;
    closedir(d);
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atof(line.c_str() + 6);
  return u;
}

std::unique_ptr<kvproto::Connection> DialFrom(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in from{}, to{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<kvproto::Connection>(fd);
}

// A running engine on a free loopback port with fake core services and small limits.
struct Engine {
  Engine() {
    setenv("KELVARD_BEACON_ADDR", "127.0.0.1:9", 1);
    QvInit();
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    port = ntohs(a.sin_port);
    settings.dwords["PortNumber"] = port;
    settings.dwords["MaxSessions"] = kMaxSessions;
    settings.dwords["MaxCallbacks"] = kMaxCallbacks;
    engine = std::make_unique<CNetworkEngine>(core);
    engine->SetCallbackRetryMs(50);
    engine->Run();
  }
  ~Engine() {
    engine->Stop();
    engine.reset();
    QvCleanUp();
  }
  kvproto::LoginOptions Options() {
    kvproto::LoginOptions o;
    o.flags = kvproto::hello::kPing;
    o.handshake = kHandshake;
    return o;
  }
  static constexpr DWORD kMaxSessions = 32;
  static constexpr DWORD kMaxCallbacks = 64;
  kvtest::ScopedRoot root;
  FakeUsbEngine usb;
  FakeSettings settings;
  FakeApiServer api;
  NetCoreServices core;
  std::unique_ptr<CNetworkEngine> engine;
  uint16_t port = 0;
};

void Report(benchmark::State& state, const Usage& idle, const Usage& peak, double fdBound,
            double threadBound) {
  state.counters["fds"] = peak.fds - idle.fds;
  state.counters["fds_bound"] = fdBound;
  state.counters["threads"] = peak.threads - idle.threads;
  state.counters["threads_bound"] = threadBound;
  state.counters["rss_kb"] = peak.rssKb - idle.rssKb;
  state.counters["within_bound"] =
      (peak.fds - idle.fds <= fdBound && peak.threads - idle.threads <= threadBound) ? 1 : 0;
}

// 1000 connections from one address that say hello and go quiet: only its share is held.
void BM_FloodQuietSetups(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;
    const Usage idle = Measure(0);
    const DWORD share = e.engine->GetLimits().dwMaxSetupsPerAddress;
    std::vector<std::unique_ptr<kvproto::Connection>> quiet;
    Usage peak = idle;
    for (int i = 0; i < 1000; ++i) {
      auto c = DialFrom("127.0.0.1", e.port);
      if (!c) continue;
      kvproto::Bytes h = kvproto::BuildHello(kvproto::kProtocol, "6.3.2", kvproto::hello::kPing);
      uint8_t answer[40];
      if (c->WriteAll(h) && c->ReadExact(answer, sizeof(answer), 2000))
        quiet.push_back(std::move(c));
      if (i % 100 == 99) {
        const Usage u = Measure(quiet.size());
        peak.fds = std::max(peak.fds, u.fds);
        peak.threads = std::max(peak.threads, u.threads);
        peak.rssKb = std::max(peak.rssKb, u.rssKb);
      }
    }
    state.counters["held"] = double(quiet.size());
    // Each held set-up: its thread and the library's watch of its connection; a few more for
    // connections being refused at the moment of the count.
    Report(state, idle, peak, double(share) * CNetworkEngine::kDescriptorsPerSetup,
           2.0 * share + 8);
  }
}
BENCHMARK(BM_FloodQuietSetups)->UseRealTime()->Iterations(1);

// 200 logins against a limit of 32 sessions.
void BM_FloodSessions(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;
    const Usage idle = Measure(0);
    std::vector<std::unique_ptr<kvproto::Connection>> clients;
    for (int i = 0; i < 200; ++i) {
      auto c = kvproto::Connection::Dial(e.port);
      if (!c) continue;
      if (kvproto::Login(*c, e.Options()).ok()) clients.push_back(std::move(c));
    }
    const Usage peak = Measure(clients.size());
    state.counters["sessions"] = double(e.engine->GetSessionCount());
    Report(state, idle, peak, double(Engine::kMaxSessions) * CNetworkEngine::kDescriptorsPerSession,
           3.0 * Engine::kMaxSessions + 8);
  }
}
BENCHMARK(BM_FloodSessions)->UseRealTime()->Iterations(1);

// 1000 callback entries to ports nobody listens on, against a limit of 64.
void BM_FloodCallbacks(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;
    const Usage idle = Measure(0);
    int added = 0;
    for (int i = 0; i < 1000; ++i)
      if (e.engine->ConnectToClient(u"127.0.0.1", WORD(1 + i), u"", 0, u"") == 0) ++added;
    Usage peak = idle;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      const Usage u = Measure(0);
      peak.fds = std::max(peak.fds, u.fds);
      peak.threads = std::max(peak.threads, u.threads);
      peak.rssKb = std::max(peak.rssKb, u.rssKb);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["entries"] = added;
    // Four connect slots, each the library's connect thread and its event replay, and a few
    // threads of ended attempts not yet joined.
    Report(state, idle, peak, 4.0 * CNetworkEngine::kDescriptorsPerSession, 2 * 4 + 6);
  }
}
BENCHMARK(BM_FloodCallbacks)->UseRealTime()->Iterations(1);

// One client sends 20000 session-information messages: notifications to the API clients.
void BM_FloodSessionInfo(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;
    auto c = kvproto::Connection::Dial(e.port);
    kvproto::LoginResult r = c ? kvproto::Login(*c, e.Options()) : kvproto::LoginResult{};
    if (!r.ok()) {
      state.SkipWithError("login failed");
      return;
    }
    kvproto::Bytes m = kvproto::BuildSessionInfo(1, 2, u"user", u"machine", u"::1");
    kvproto::Bytes flood;
    for (int i = 0; i < 20000; ++i) flood.insert(flood.end(), m.begin(), m.end());
    const auto start = std::chrono::steady_clock::now();
    c->WriteAll(flood);
    c->WriteAll(kvproto::BuildPing());
    kvproto::Message pong;
    c->ReadUntil(kvproto::kind::kPing, &pong, 60000);  // the flood has been read
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t reports;
    {
      std::lock_guard<std::mutex> l(e.api.mu);
      reports = e.api.sessionReports.size();
    }
    state.counters["messages"] = 20000;
    state.counters["notifications"] = double(reports);
    state.counters["notifications_bound"] =
        2 + seconds * 1000 / e.engine->GetLimits().dwSessionInfoIntervalMs;
    state.counters["within_bound"] =
        double(reports) <= 2 + seconds * 1000 / e.engine->GetLimits().dwSessionInfoIntervalMs ? 1
                                                                                              : 0;
  }
}
BENCHMARK(BM_FloodSessionInfo)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
