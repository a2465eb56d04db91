// The release kelvard program with a stored rule list of `--rules` rules (default 4,000, within
// the most the service keeps) beside the same service with none: what one rule add through the
// user pipe costs, how long `kelvardcli removerule all` takes over the whole list, and how long
// a remote login (hello, both passes and the device list up to its end) and `kelvardcli list`
// take, also while another client adds rules. The raw baseline is one API round trip that stores
// nothing (the TCP port query) in the same run: a store that does one rule's work per add stays a
// small multiple of it, whatever the list holds.
//
// `removerule all` runs until it ends or --remove-seconds have passed (the old store took
// minutes); a cut run reports how many rules it removed in that time.
//
// Usage: rule_store_bench [--rules N] [--adds N] [--logins N] [--remove-seconds S]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/apiwire/api_wire.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_api_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

using Clock = std::chrono::steady_clock;

DWORD g_id = 1;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A rule that matches none of the simulated devices, numbered by its PID (and VID for more
// than 65,536).
std::vector<BYTE> RulePayload(int i) {
  ApiRuleRecord r{};
  r.wVid = static_cast<WORD>(0x7E57 + (i >> 16));
  r.wPid = static_cast<WORD>(i);
  r.wRevision = 0xFFFF;
  r.u64PortLocation = ~0ull;
  r.wClass = r.wSubClass = r.wProtocol = 0xFFFF;
  r.dwCachingLevel = kRuleDefaultCachingLevel;
  std::memset(r.Interfaces, 0xFF, sizeof r.Interfaces);
  std::vector<BYTE> payload(sizeof(ApiRuleRecord), 0);
  std::memcpy(payload.data(), &r, sizeof r);
  return payload;
}

// Fills the stored list with `rules` rules by root's import of one settings file (numbered
// from `first`, so that adds after it do not clash).
bool Preload(int rules, int first) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"Quillory (Server)\" "
      "version=\"3\">\r\n";
  for (int i = first; i < first + rules; ++i)
    xml += "<rule>\r\n<devicerule RuleName=\"r" + std::to_string(i) +
           "\" Share=\"0\" Enable=\"0\" CachingLevel=\"10\"/>\r\n<deviceinfo Vid=\"" +
           std::to_string(0x7E57 + (i >> 16)) + "\" Pid=\"" + std::to_string(i & 0xFFFF) +
           "\" bcdDevice=\"65535\" Port_low=\"4294967295\" Port_high=\"4294967295\" "
           "IfaceCnt=\"4294967295\" >\r\n\t<devclass Class=\"65535\" SubClass=\"65535\" "
           "Protocol=\"65535\" />\r\n</deviceinfo>\r\n</rule>\r\n";
  xml += "</xml>\r\n";
  const std::string file = e2e::TempFolder() + "bench-preload.xml";
  if (!e2e::WriteFile(file, xml)) return false;
  // The old store took long enough for the utility's usual deadline.
  std::string out;
  const int code = e2e::RunTool({e2e::BuildPath("cli/kelvardcli"), "import", file}, &out, 600000);
  if (code != 0) std::fprintf(stderr, "import: exit %d: %s", code, out.c_str());
  return code == 0;
}

// Seconds per add of `adds` rules through the user pipe, numbered from `first`.
double PerAdd(e2e::RawApiClient& api, int first, int adds, int* failed) {
  const auto start = Clock::now();
  for (int i = first; i < first + adds; ++i)
    if (api.AskWith(eApiAddRule, RulePayload(i), g_id++) != 0) ++*failed;
  return adds ? Since(start) / adds : 0;
}

// Median seconds of one API round trip that stores nothing.
double RoundTrip(e2e::RawApiClient& api, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    api.Ask(eApiGetServerTCP, {}, g_id++);
    t.push_back(Since(start));
  }
  return Median(t);
}

// Median seconds of a login up to the end of the device list; *failed counts the logins that
// did not get there.
double Login(uint16_t port, int n, int* failed) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto c = kvproto::Connection::Dial(port);
    kvproto::LoginOptions o;
    o.handshake = "KelvardUsbShareV6.3!";
    o.timeoutMs = 60000;
    bool done = c && kvproto::Login(*c, o).ok();
    while (done) {
      kvproto::Message m;
      if (!c->ReadMessage(&m, 60000)) {
        done = false;
        break;
      }
      if (m.kind == kvproto::kind::kDevListEnd) break;
    }
    if (!done) ++*failed;
    t.push_back(Since(start));
  }
  return Median(t);
}

double ListSeconds(int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    e2e::Cli({"list"});
    t.push_back(Since(start));
  }
  return Median(t);
}

size_t StoredRules() {
  DWORD count = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard\\Rules", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
  }
  return count;
}

struct Row {
  const char* name;
  int rules;
  double seconds;
  double raw;
  int failed;
};

}  // namespace

int main(int argc, char** argv) {
  int rules = 4000;
  int adds = 20;
  int logins = 10;
  int removeSeconds = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rules")) rules = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--adds")) adds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--logins")) logins = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--remove-seconds")) removeSeconds = std::atoi(argv[i + 1]);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  kvtest::ScopedRoot root;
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
  {
    e2e::RawApiClient api;
    if (!api.ok()) {
      std::fprintf(stderr, "no API connection\n");
      return 1;
    }
    int failed = 0;
    // The first login and list of a fresh service warm it up; they are not counted.
    Login(port, 1, &failed);
    ListSeconds(1);
    failed = 0;
    double raw = RoundTrip(api, 50);
    rows.push_back({"login, device list end", 0, Login(port, logins, &failed), raw, failed});
    failed = 0;
    rows.push_back({"kelvardcli list", 0, ListSeconds(logins), raw, 0});
    failed = 0;
    rows.push_back({"add one rule", 0, PerAdd(api, 0, adds, &failed), raw, failed});

    // The full list: the adds above are replaced by the import.
    if (!Preload(rules, 100000)) {
      std::fprintf(stderr, "the import of %d rules failed\n", rules);
      return 1;
    }
    raw = RoundTrip(api, 50);
    failed = 0;
    rows.push_back({"login, device list end", rules, Login(port, logins, &failed), raw, failed});
    rows.push_back({"kelvardcli list", rules, ListSeconds(logins), raw, 0});
    failed = 0;
    rows.push_back({"add one rule", rules, PerAdd(api, 0, adds, &failed), raw, failed});
    // Logins while another client adds rules, as a local user can make happen at any time.
    {
      int addFailed = 0;
      std::thread adder([&] { PerAdd(api, adds, adds, &addFailed); });
      failed = 0;
      rows.push_back(
          {"login while adding", rules + adds, Login(port, logins, &failed), raw, failed});
      adder.join();
    }
    const int total = rules + 2 * adds;
    std::string out;
    const auto start = Clock::now();
    const int code = e2e::RunTool({e2e::BuildPath("cli/kelvardcli"), "removerule", "all"}, &out,
                                  removeSeconds * 1000);
    const double seconds = Since(start);
    size_t removed = 0;
    for (size_t at = out.find("deleted successfully"); at != std::string::npos;
         at = out.find("deleted successfully", at + 1))
      ++removed;
    rows.push_back(
        {"removerule all", total, seconds, raw, code == 0 && StoredRules() == 0 ? 0 : 1});
    if (code != 0)
      std::printf("removerule all: exit %d after %.0f s, %zu of %d rules removed (%.3f s each)\n",
                  code, seconds, removed, total, removed ? seconds / removed : 0);
  }
  std::printf("%-24s %7s %12s %12s %12s %7s\n", "rule store", "rules", "seconds", "raw ms", "ratio",
              "failed");
  for (const Row& r : rows)
    std::printf("%-24s %7d %12.4f %12.3f %12.1f %7d\n", r.name, r.rules, r.seconds, r.raw * 1000,
                r.raw > 0 ? r.seconds / r.raw : 0, r.failed);
  service.Stop();
  return 0;
}
