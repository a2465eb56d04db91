// What floods from peers make the network layer hold, against the same engine idle: for each
// flood (connections that say hello and go quiet from one address, logins beyond
// "MaxSessions", callback entries to closed ports beyond "MaxCallbacks", a client flooding its
// session information) the counters give the engine's descriptors, threads and resident memory
// at the flood's peak minus those of the idle engine (the flood's own client sockets left
// out), beside the bound its cap allows. Figures that grow with the flood instead of staying
// under the bound are the fault these caps prevent.
// Then what floods write into the log and whom they lock out: the log bytes 100,000 refused
// URBs of one logged-in client add (the release kelvard program of this build tree, with the
// simulated world's loopback device), the log lines 1,000 refused set-ups of one address add
// while another address's connections are admitted between them, and the logins a second
// address gets while the first holds every session it can. All on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/logger.h"
#include "net/corvex/corvex.h"
#include "net/network_engine.h"
#include "net/tests/fakes.h"
#include "pal/paths.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"
#include "tests/protocolclient/test_hosts.h"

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

std::unique_ptr<kvproto::Connection> DialFrom(const std::string& source, uint16_t port) {
  return kvproto::Connection::DialFrom(port, source);
}

// An address of another host: the engine counts all of 127/8 as one, so the benchmarks that
// need a second host run in a network namespace of their own with a test address (entered
// once, before the engine listens). Empty when namespaces are not available.
std::string OtherHost() {
  static const std::string host = [] {
    std::string why;
    return kvproto::EnterTestHostNamespace(1, &why) ? kvproto::TestHost(1) : std::string();
  }();
  return host;
}

// A running engine on a free loopback port with fake core services and small limits.
struct Engine {
  // extra: settings over the small limits below (a name set to 0 is left out: its default).
  explicit Engine(const std::map<std::string, DWORD>& extra = {}) {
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
    for (const auto& [name, value] : extra) {
      if (value)
        settings.dwords[name] = value;
      else
        settings.dwords.erase(name);
    }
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

// The process logger on a file of the run's root, with the service's default limits of
// repeated lines (10 of one kind per source, 100 in all, per minute) and its default level.
class BenchLog {
 public:
  explicit BenchLog(const std::string& root) : path_(root + "/log/bench.txt") {
    std::filesystem::create_directories(root + "/log");
    std::u16string folder = PalUtf8ToUtf16(root + "/log/");
    folder.back() = u'\\';
    logger_ = std::make_unique<CZqLogger>(folder.c_str(), kLogWarning, 0x3200000);
    logger_->SetQueued(false);
    logger_->AddMainLogFile(u"bench", nullptr);
    logger_->SetRepeatLimits(10, 100);
    CZqLogger::SetProcessLogger(logger_.get());
  }
  ~BenchLog() {
    CZqLogger::SetProcessLogger(nullptr);
    logger_.reset();
  }
  // Lines of the file that hold the text (the file is UTF-16LE).
  size_t Lines(const std::string& text) const {
    std::ifstream in(path_, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), {});
    std::u16string t;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      t.push_back(char16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)));
    const std::string u = PalUtf16ToUtf8(t);
    size_t n = 0;
    for (size_t at = u.find(text); at != std::string::npos; at = u.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  std::unique_ptr<CZqLogger> logger_;
};

// 1000 refused set-ups of one address (it holds its share of set-ups, each stalled after its
// hello), each after a connection of another address was admitted.
void BM_FloodRefusedSetups(benchmark::State& state) {
  constexpr int kRefusals = 1000;
  const std::string otherHost = OtherHost();
  if (otherHost.empty()) return state.SkipWithError("no network namespace for a second host");
  for (auto _ : state) {
    std::unique_ptr<BenchLog> log;
    Engine e;
    log = std::make_unique<BenchLog>(e.root.path());
    const DWORD share = e.engine->GetLimits().dwMaxSetupsPerAddress;
    std::vector<std::unique_ptr<kvproto::Connection>> stalled;
    for (DWORD i = 0; i < share; ++i) {
      auto c = DialFrom("127.0.0.1", e.port);
      kvproto::Bytes h = kvproto::BuildHello(kvproto::kProtocol, "6.3.2", kvproto::hello::kPing);
      uint8_t answer[40];
      if (!c || !c->WriteAll(h) || !c->ReadExact(answer, sizeof(answer), 10000)) {
        state.SkipWithError("a stalled set-up did not start");
        return;
      }
      stalled.push_back(std::move(c));
    }
    const auto start = std::chrono::steady_clock::now();
    int refused = 0;
    for (int i = 0; i < kRefusals; ++i) {
      auto other = DialFrom(otherHost, e.port);
      if (!other || !kvtest::WaitUntil([&] { return e.engine->GetSetupsInProgress() == share + 1; }))
        break;
      auto c = DialFrom("127.0.0.1", e.port);
      if (c && c->WaitClosed(10000)) ++refused;
      other->Close();
      if (!kvtest::WaitUntil([&] { return e.engine->GetSetupsInProgress() == share; })) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["refused_setups"] = refused;
    state.counters["seconds"] = seconds;
    state.counters["log_lines_per_1000"] =
        refused ? 1000.0 * double(log->Lines("too many connections in set-up")) / refused : 0;
    e.engine->Stop();
  }
}
BENCHMARK(BM_FloodRefusedSetups)->UseRealTime()->Iterations(1);

// 255 logins from loopback against the default limits (256 sessions), then 8 from another host.
void BM_SessionsOfOneAddress(benchmark::State& state) {
  const std::string otherHost = OtherHost();
  if (otherHost.empty()) return state.SkipWithError("no network namespace for a second host");
  for (auto _ : state) {
    Engine e({{"MaxSessions", 0}});
    std::vector<std::unique_ptr<kvproto::Connection>> held;
    for (int i = 0; i < 255; ++i) {
      auto c = DialFrom("127.0.0.1", e.port);
      if (c && kvproto::Login(*c, e.Options()).ok()) held.push_back(std::move(c));
    }
    int second = 0;
    std::vector<std::unique_ptr<kvproto::Connection>> others;
    for (int i = 0; i < 8; ++i) {
      auto c = DialFrom(otherHost, e.port);
      if (c && kvproto::Login(*c, e.Options()).ok()) {
        ++second;
        others.push_back(std::move(c));
      }
    }
    state.counters["first_address_sessions"] = double(held.size());
    state.counters["share"] = e.engine->GetLimits().dwMaxSessionsPerAddress;
    state.counters["second_address_logins_of_8"] = second;
  }
}
BENCHMARK(BM_SessionsOfOneAddress)->UseRealTime()->Iterations(1);

// The bytes of every log file of the service (the main file and any rotated ones).
uint64_t ServiceLogBytes() {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(
           PalCommonAppDataDir() + "/Verdanto/Quillory (Server)", ec))
    if (f.is_regular_file(ec)) total += f.file_size(ec);
  return total;
}

// The release kelvard program with the loopback device shared, a client attached to it that
// sends 100,000 requests the service refuses (a reserved function, a pipe no select gave,
// a transfer too large for any container, in turn), reading their answers as it goes.
void BM_FloodRefusedUrbs(benchmark::State& state) {
  constexpr uint16_t kVid = 0x1d5c, kPid = 0x0e31;
  constexpr int kUrbs = 100000;
  constexpr int kBatch = 500;
  for (auto _ : state) {
    kvtest::ScopedRoot root;
    const uint16_t port = e2e::FreeTcpPort();
    if (!port || !e2e::SetServiceDword(u"PortNumber", port) ||
        !e2e::SetServiceDword(u"firstStart", 1) ||
        !e2e::WriteFile(e2e::BackupFile(), e2e::ShareRuleFile("flood", kVid, kPid, 256))) {
      state.SkipWithError("could not prepare the service's root");
      return;
    }
    e2e::ServiceProcess service;
    if (!service.Start()) {
      state.SkipWithError("the service did not start");
      return;
    }
    auto fail = [&](const char* why) {
      state.SkipWithError(why);
      service.Stop();
    };
    if (e2e::RunTool({e2e::BuildPath("bin/kelvard-usbsim"), "device", "flooddev", "model=loopback",
                      "vid=1d5c", "pid=0e31", "rev=0100", "serial=FLOOD0001", "at=0:4"}) != 0)
      return fail("could not plug the loopback device");
    auto c = kvproto::Connection::Dial(port);
    kvproto::LoginOptions o;
    o.handshake = kHandshake;
    o.flags = kvproto::hello::kPing;
    kvproto::LoginResult login = c ? kvproto::Login(*c, o) : kvproto::LoginResult{};
    kvproto::Push push;
    std::string why;
    if (!login.ok() || !kvproto::ReadPush(*c, login.server.flags, &push, &why, 60000))
      return fail("login failed");
    // The device is offered once its rule has shared it.
    uint32_t uniqId = 0;
    bool available = false;
    for (const auto& d : push.devices) {
      if (d.vid == kVid && d.pid == kPid) {
        uniqId = d.uniqId;
        available = d.available != 0;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!available && std::chrono::steady_clock::now() < deadline) {
      kvproto::Message m;
      kvproto::DevInfo info;
      if (!c->ReadUntil(kvproto::kind::kDevInfo, &m, 60000)) break;
      if (kvproto::ParseDevInfo(m, login.server.flags, &info) && info.vid == kVid &&
          info.pid == kPid) {
        uniqId = info.uniqId;
        available = info.available != 0;
      }
    }
    kvproto::Message m;
    kvproto::ConnectAnswer answer;
    if (!available) return fail("the loopback device was never offered to the client");
    if (!c->WriteAll(kvproto::BuildDevConnect(uniqId)) ||
        !c->ReadUntil(kvproto::kind::kDevConnect, &m, 60000) ||
        !kvproto::ParseConnectAnswer(m, &answer) || answer.status != 0) {
      std::fprintf(stderr, "connect status %u\n", unsigned(answer.status));
      return fail("connect to the device failed");
    }
    if (!c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                       kvproto::UrbHeader(1, 256, 0, 0, 0, {1}), {})) ||
        !c->ReadUntil(kvproto::kind::kUrb, &m, 60000))
      return fail("select configuration failed");
    const std::array<uint8_t, 34> hostile[] = {
        kvproto::UrbHeader(2, 22, 0, 0, 0),                  // reserved function
        kvproto::UrbHeader(3, 9, 0x1, 0x285, 64),            // a pipe no select gave
        kvproto::UrbHeader(4, 9, 0, 0x201, 0xFFFFFF00u),     // too large for any container
    };
    kvproto::Bytes batch;
    for (int i = 0; i < kBatch; ++i) {
      const kvproto::Bytes u = kvproto::BuildUrb(kvproto::kind::kUrb, uniqId, hostile[i % 3], {});
      batch.insert(batch.end(), u.begin(), u.end());
    }
    const uint64_t before = ServiceLogBytes();
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (int sent = 0; sent < kUrbs; sent += kBatch) {
      if (!c->WriteAll(batch)) break;
      for (int i = 0; i < kBatch; ++i, ++answered)
        if (!c->ReadUntil(kvproto::kind::kUrb, &m, 60000)) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t after = ServiceLogBytes();
    c.reset();
    service.Stop();
    state.counters["urbs_answered"] = answered;
    state.counters["seconds"] = seconds;
    state.counters["log_bytes_per_100k"] =
        answered ? double(after - before) * 100000.0 / answered : 0;
  }
}
BENCHMARK(BM_FloodRefusedUrbs)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The programs of the same build tree: bench/ sits beside bin/ and service/.
  if (!std::getenv("KELVARD_BINARY_DIR")) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    setenv("KELVARD_BINARY_DIR", ec ? ".." : (exe.parent_path() / "..").c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
