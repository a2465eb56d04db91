// The release kelvard program, with its default settings, under the floods a local user can
// make: one client that sends requests naming no command as fast as it can and never reads,
// and many clients that ask for device lists and never read the replies. While each flood runs
// the service's resident memory, open descriptors and log file are sampled; the baseline is the
// same service idle just before. A bounded service shows a peak near its idle figures however
// long the flood runs (compare --seconds 5 with --seconds 20).
//
// Then what a local user can store through the user pipe, with the figures that show whether
// it is bounded: ping values that cannot work (the stored values and what one smart-ping
// session gets and costs for 3 s after), port names for made-up locations (registry growth per
// 10,000 calls), rules past the most a settings file may bring (and whether the export of the
// list imports again), and clearing the log or turning it down.
//
// Usage: local_flood_bench [--seconds S] [--clients N] [--names N] [--rules N] [--added N]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/apiwire/api_wire.h"
#include "pal/file.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_api_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char16_t kUserPipe[] = u"\\\\.\\pipe\\309C56E8-A949-4ec2-8F32-FC3A6B623F1F";

struct Sample {
  double rssMiB = 0;
  size_t fds = 0;
  double logMiB = 0;
};

Sample Measure(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    closedir(d);
  }
  struct stat st {};
  const std::string log = PalCommonAppDataDir() + "/Verdanto/Quillory (Server)/kelvard.txt";
  if (stat(log.c_str(), &st) == 0) s.logMiB = st.st_size / 1048576.0;
  return s;
}

// Writes the request again and again, never reading, until the pipe breaks or time is up.
// Returns whether the service closed it.
bool Flood(const std::vector<BYTE>& request, Clock::time_point end) {
  HANDLE h = CreateFileW(kUserPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool closed = false;
  while (!closed && Clock::now() < end) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ResetEvent(ev);
    DWORD done = 0;
    if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &done, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      closed = true;
      break;
    }
    if (WaitForSingleObject(ev, 200) != WAIT_OBJECT_0) {
      CancelIo(h);  // the service is not taking more now: try again
      GetOverlappedResult(h, &ov, &done, TRUE);
      continue;
    }
    if (!GetOverlappedResult(h, &ov, &done, FALSE)) closed = true;
  }
  CloseHandle(ev);
  CloseHandle(h);
  return closed;
}

struct Row {
  std::string name;
  Sample idle, peak;
  int closed = 0, clients = 0;
};

Row Run(const std::string& name, pid_t pid, int clients, BYTE command, double seconds) {
  Row row;
  row.name = name;
  row.clients = clients;
  row.idle = Measure(pid);
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  const std::vector<BYTE> request = e2e::ApiRequest(command);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      if (Flood(request, end)) ++closed;
    });
  row.peak = row.idle;
  while (Clock::now() < end) {
    const Sample s = Measure(pid);
    row.peak.rssMiB = std::max(row.peak.rssMiB, s.rssMiB);
    row.peak.fds = std::max(row.peak.fds, s.fds);
    row.peak.logMiB = std::max(row.peak.logMiB, s.logMiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling, not syncing
  }
  for (auto& t : threads) t.join();
  row.closed = closed.load();
  return row;
}

// ---- What a local user can store --------------------------------------------------------

double FileMiB(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size / 1048576.0 : 0;
}

double RegistryMiB() {
  const std::string db = PalServiceDataDir() + "/registry.db";
  return FileMiB(db) + FileMiB(db + "-wal");
}

// The service's CPU time in seconds (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

DWORD g_id = 1;

int SetPing(e2e::RawApiClient& api, DWORD interval, DWORD timeout) {
  return api.Ask(eApiSetAdditionalOptions, {{0, 1ull | (ULONGLONG(interval) << 32)}, {8, timeout}},
                 g_id++);
}

// Item: ping values that cannot work. After each request, one smart-ping client for 3 s: the
// bytes it receives, whether the login went through and the session lived, and the service's
// CPU meanwhile.
void PingRows(pid_t pid, uint16_t port, e2e::RawApiClient& api) {
  std::printf("\n%-22s %7s %9s %11s %10s %11s %9s\n", "ping request (s)", "result", "stored",
              "login", "open at 3s", "bytes in 3s", "CPU %");
  const std::pair<DWORD, DWORD> asks[] = {{0, 45}, {0, 0}, {45, 0}, {15, 45}};
  for (auto [interval, timeout] : asks) {
    SetPing(api, 15, 45);
    const int result = SetPing(api, interval, timeout);
    DWORD tick = 0, out = 0;
    e2e::GetServiceDword(u"PingTick", &tick);
    e2e::GetServiceDword(u"PingTimeout", &out);
    auto c = kvproto::Connection::Dial(port);
    kvproto::LoginOptions o;
    o.handshake = "KelvardUsbShareV6.3!";
    o.flags = kvproto::hello::kPing | kvproto::hello::kSmartPing;
    o.timeoutMs = 5000;
    const double cpu0 = CpuSeconds(pid);
    const auto start = Clock::now();
    const bool login = c && kvproto::Login(*c, o).ok();
    size_t bytes = 0;
    bool open = login;
    const auto end = start + std::chrono::seconds(3);
    while (open && Clock::now() < end) {
      kvproto::Message m;
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (c->ReadMessage(&m, std::max(left, 1)))
        bytes += m.bytes.size();
      else
        open = c->last() == kvproto::Connection::Status::kTimeout;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (CpuSeconds(pid) - cpu0) / seconds * 100.0;
    char ask[32], stored[32];
    std::snprintf(ask, sizeof ask, "interval %u, time-out %u", interval, timeout);
    std::snprintf(stored, sizeof stored, "%u/%u", tick, out);
    std::printf("%-22s %7d %9s %11s %10s %11zu %9.0f\n", ask, result, stored,
                login ? "through" : "failed", open ? "yes" : "no", bytes, cpu);
  }
  SetPing(api, 15, 45);
}

// Item: port names for locations nobody has: what `names` calls leave in the registry.
void PortNameRows(e2e::RawApiClient& api, int names) {
  const double before = RegistryMiB();
  const auto start = Clock::now();
  int stored = 0, refused = 0;
  for (int i = 0; i < names; ++i) {
    std::vector<BYTE> payload(8 + 2 * 64, 0);
    const ULONGLONG location = 0x7F000000ull + ULONGLONG(i);
    std::memcpy(payload.data(), &location, 8);
    const std::u16string name = u"made-up port name of the flood, as long as a real one";
    std::memcpy(payload.data() + 8, name.data(), name.size() * 2);
    const int r = api.AskWith(eApiSetPortName, payload, g_id++);
    (r == 0 ? stored : refused)++;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  HKEY key = nullptr;
  DWORD keys = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard\\PortNames",
                    0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
  }
  const double after = RegistryMiB();
  std::printf("\n%-22s %7s %8s %8s %10s %10s %12s %12s\n", "port names", "calls", "stored",
              "refused", "subkeys", "names/s", "registry MiB", "MiB / 10,000");
  std::printf("%-22s %7d %8d %8d %10u %10.0f %5.1f->%-6.1f %12.2f\n", "made-up locations", names,
              stored, refused, keys, names / seconds, before, after,
              names ? (after - before) * 10000.0 / names : 0);
}

// Item: rules past the most a settings file may bring, and whether the list's export imports.
// Every add saves the whole list, so the list is first filled by root's import of a file with
// all but `added` of them; the rest come through the user pipe.
void RuleRows(e2e::RawApiClient& api, int rules, int added) {
  const int preloaded = std::max(rules - added, 0);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"Quillory (Server)\" "
      "version=\"3\">\r\n";
  for (int i = 0; i < preloaded; ++i)
    xml += "<rule>\r\n<devicerule RuleName=\"r" + std::to_string(i) +
           "\" Share=\"0\" Enable=\"0\" CachingLevel=\"10\"/>\r\n<deviceinfo Vid=\"32343\" Pid=\"" +
           std::to_string(i) +
           "\" bcdDevice=\"65535\" Port_low=\"4294967295\" Port_high=\"4294967295\" "
           "IfaceCnt=\"4294967295\" >\r\n\t<devclass Class=\"65535\" SubClass=\"65535\" "
           "Protocol=\"65535\" />\r\n</deviceinfo>\r\n</rule>\r\n";
  xml += "</xml>\r\n";
  const std::string preload = e2e::TempFolder() + "bench-preload.xml";
  e2e::WriteFile(preload, xml);
  const e2e::Outcome loaded = e2e::Cli({"import", preload});
  const auto start = Clock::now();
  int taken = 0, refused = 0, lastResult = 0;
  for (int i = preloaded; i < rules; ++i) {
    std::vector<BYTE> payload(sizeof(ApiRuleRecord), 0);
    ApiRuleRecord r{};
    r.wVid = 0x7E57;
    r.wPid = static_cast<WORD>(i);
    r.wRevision = 0xFFFF;
    r.u64PortLocation = ~0ull;
    r.wClass = r.wSubClass = r.wProtocol = 0xFFFF;
    r.dwCachingLevel = kRuleDefaultCachingLevel;
    std::memset(r.Interfaces, 0xFF, sizeof r.Interfaces);
    std::memcpy(payload.data(), &r, sizeof r);
    lastResult = api.AskWith(eApiAddRule, payload, g_id++);
    (lastResult == 0 ? taken : refused)++;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string file = e2e::TempFolder() + "bench-rules.xml";
  const e2e::Outcome exported = e2e::Cli({"export", file});
  const e2e::Outcome imported = e2e::Cli({"import", file});
  std::printf("\n%-22s %9s %7s %8s %8s %12s %9s %10s %10s\n", "rules", "preloaded", "adds", "added",
              "refused", "last result", "s per add", "export rc", "import rc");
  std::printf("%-22s %9d %7d %8d %8d %12d %9.2f %10d %10d\n", "through the user pipe",
              loaded.code == 0 ? preloaded : -1, rules - preloaded, taken, refused, lastResult,
              rules > preloaded ? seconds / (rules - preloaded) : 0, exported.code, imported.code);
  if (imported.code != 0) std::printf("  import: %s", imported.err.c_str());
}

// Item: clearing the log and setting its level through the user pipe.
void LogRows(pid_t pid, e2e::RawApiClient& api) {
  const double before = Measure(pid).logMiB;
  const int clear = api.Ask(eApiLogClear, {}, g_id++);
  const int level = api.Ask(eApiLogSetLevel, {{0, 0}}, g_id++);
  // A line the service writes whatever came before (a message too short to be a request): a
  // log restarted by the clear is cut at its next write.
  std::vector<BYTE> shortMessage(4 + 8, 0);
  shortMessage[0] = 8;
  api.Write(shortMessage);
  api.Ask(eApiGetServerTCP, {}, g_id++);
  double after = Measure(pid).logMiB;
  for (int i = 0; i < 20 && after >= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling, not syncing
    after = Measure(pid).logMiB;
  }
  std::printf("\n%-22s %12s %12s %10s %10s\n", "log", "clear result", "level result", "log KiB",
              "after KiB");
  std::printf("%-22s %12d %12d %10.0f %10.0f\n", "through the user pipe", clear, level,
              before * 1024, after * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int clients = 90;
  int names = 10000;
  int rules = 4097;
  int added = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--names")) names = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rules")) rules = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--added")) added = std::atoi(argv[i + 1]);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each table as it is done
  kvtest::ScopedRoot root;
  // Where an installation puts the API library, for root's kelvardcli.
  if (const std::string why = e2e::InstallApiLibrary(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const uint16_t port = e2e::FreeTcpPort();
  if (!port || !e2e::SetServiceDword(u"PortNumber", port)) {
    std::fprintf(stderr, "no settings\n");
    return 1;
  }
  e2e::ServiceProcess service;
  if (!service.Start()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::vector<Row> rows;
  rows.push_back(Run("unknown command, never read", service.pid(), 1, 43, seconds));
  rows.push_back(Run("device lists, never read", service.pid(), clients, 1, seconds));
  std::printf("%-30s %8s %10s %10s %7s %9s %9s %8s %8s\n", "flood", "clients", "idle MiB",
              "peak MiB", "ratio", "idle fds", "peak fds", "log +MiB", "closed");
  for (const Row& r : rows)
    std::printf("%-30s %8d %10.1f %10.1f %7.2f %9zu %9zu %8.2f %8d\n", r.name.c_str(), r.clients,
                r.idle.rssMiB, r.peak.rssMiB, r.idle.rssMiB > 0 ? r.peak.rssMiB / r.idle.rssMiB : 0,
                r.idle.fds, r.peak.fds, r.peak.logMiB - r.idle.logMiB, r.closed);
  {
    e2e::RawApiClient api;
    if (!api.ok()) {
      std::fprintf(stderr, "no API connection\n");
      return 1;
    }
    PingRows(service.pid(), port, api);
    PortNameRows(api, names);
    RuleRows(api, rules, added);
    LogRows(service.pid(), api);
  }
  service.Stop();
  return 0;
}
