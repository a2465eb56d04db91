// What local clients can make the running service hold, end to end with its settings: a client
// that floods the API with requests it does not need, one that never reads its replies, and a
// user who opens the user pipe again and again. The service stays bounded, the log keeps what
// came before, and root's kelvardcli still works.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pal/file.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_api_client.h"
#include "tests/e2e/e2e_client.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr int kDeadlineMs = 60000;
constexpr char16_t kUserPipe[] = u"\\\\.\\pipe\\309C56E8-A949-4ec2-8F32-FC3A6B623F1F";

class LocalLimitsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = FreeTcpPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port));
    // The API library where an installation puts it, readable by every user.
    ASSERT_EQ(InstallApiLibrary(), "");
  }

  kvtest::ScopedRoot root_;
};

// Runs `count` requests as uid 65534 over one user-pipe connection (ask(client, i) sends the
// i-th) and gives back each result, as the child process saw it.
std::vector<int> AskAsNobody(size_t count, const std::function<int(RawApiClient&, size_t)>& ask) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    close(report[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    RawApiClient client;
    if (!client.ok()) _exit(98);
    std::vector<int> got;
    for (size_t i = 0; i < count; ++i) got.push_back(ask(client, i));
    if (write(report[1], got.data(), got.size() * sizeof(int)) !=
        static_cast<ssize_t>(got.size() * sizeof(int)))
      _exit(97);
    _exit(0);
  }
  close(report[1]);
  std::vector<int> got(count, -2);
  const bool read_all = read(report[0], got.data(), got.size() * sizeof(int)) ==
                        static_cast<ssize_t>(got.size() * sizeof(int));
  close(report[0]);
  int status = 0;
  const bool exited = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
  EXPECT_TRUE(read_all && exited) << "the child as uid 65534 did not report";
  return got;
}

// Thousands of requests that name no command: a few lines and one count, and the start's
// lines are still in the file.
TEST_F(LocalLimitsEndToEnd, FloodOfUnknownCommandsLeavesTheLogWhole) {
  ASSERT_TRUE(SetServiceDword(u"LogRepeatedLines", 3));
  ASSERT_TRUE(SetServiceDword(u"ApiMaxReceiveQueueKB", 65536));  // every request is handled
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  {
    RawApiClient client;
    ASSERT_TRUE(client.ok()) << GetLastError();
    const std::vector<BYTE> unknown = ApiRequest(43);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(client.Write(unknown)) << "request " << i;
    // A request with a reply: once it comes, every request before it was handled.
    ASSERT_TRUE(client.Write(ApiRequest(9)));
    std::vector<BYTE> m;
    do {
      ASSERT_TRUE(client.ReadFrame(&m));
    } while (m.size() < 13 || m[12] != 0);
  }
  const std::string during = ReadServiceLog();
  EXPECT_EQ(CountInLog(during, "Start service."), 1u);
  EXPECT_EQ(CountInLog(during, "Unknown command received from API."), 3u);
  EXPECT_EQ(service.Stop(), 0);
  const std::string after = ReadServiceLog();
  EXPECT_EQ(CountInLog(after, "Unknown command received from API."), 4u);
  EXPECT_EQ(CountInLog(after, "... 2997 similar lines from uid 0 suppressed"), 1u);
}

// A client that asks for device lists and never reads them is closed once the replies queued
// for all clients pass the cap; kelvardcli is served meanwhile and afterwards.
TEST_F(LocalLimitsEndToEnd, ClientThatNeverReadsIsClosedOthersAreServed) {
  ASSERT_TRUE(SetServiceDword(u"ApiMaxSendQueuesMB", 1));
  ASSERT_TRUE(SetServiceDword(u"ApiMaxReceiveQueueKB", 65536));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  RawApiClient sleeper;
  ASSERT_TRUE(sleeper.ok()) << GetLastError();
  const std::vector<BYTE> list = ApiRequest(1);
  for (int i = 0; i < 400; ++i)
    if (!sleeper.Write(list)) break;  // closed already
  ASSERT_TRUE(kvtest::WaitUntil(
      [] { return CountInLog(ReadServiceLog(), "closing the channel that holds") > 0; },
      std::chrono::milliseconds(kDeadlineMs)));
  // What it can still read ends with the end of the stream.
  std::vector<BYTE> m;
  size_t frames = 0;
  while (sleeper.ReadFrame(&m)) ++frames;
  EXPECT_LT(frames * kApiPacketBytes, 4u << 20);
  const Outcome o = Cli({"list"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(CountInLog(ReadServiceLog(), "closing the channel that holds"), 1u);
  EXPECT_EQ(service.Stop(), 0);
}

// A local user opens the user pipe again and again: it gets its share, then "busy"; root's
// kelvardcli still lists the devices while that user holds everything it may.
TEST_F(LocalLimitsEndToEnd, UserPipeConnectionsPerUserLeaveRootItsList) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  ASSERT_TRUE(SetServiceDword(u"ApiInstancesPerUser", 2));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  int report[2], done[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    close(report[0]);
    close(done[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    std::vector<HANDLE> held;
    DWORD last = 0;
    for (int i = 0; i < 10; ++i) {
      HANDLE h = CreateFileW(kUserPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        last = GetLastError();
        break;
      }
      held.push_back(h);
    }
    const int got[2] = {static_cast<int>(held.size()), static_cast<int>(last)};
    if (write(report[1], got, sizeof got) != sizeof got) _exit(97);
    char x;
    (void)!read(done[0], &x, 1);
    _exit(0);
  }
  close(report[1]);
  close(done[0]);
  int got[2] = {-1, -1};
  ASSERT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(report[0]);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(static_cast<DWORD>(got[1]), ERROR_PIPE_BUSY);
  const Outcome o = Cli({"list"});
  EXPECT_EQ(o.code, 0) << o.out;
  char x = 1;
  (void)!write(done[1], &x, 1);
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(service.Stop(), 0);
}

DWORD PortNameKeys() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard\\PortNames",
                    0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD n = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
  RegCloseKey(key);
  return n;
}

// What a plain user can no longer do through the user pipe: store ping values that ping without
// pause or close every session, name ports past "MaxPortNames" or ports this computer does not
// have, keep the slot of a name it cleared, empty the log or turn it down.
TEST_F(LocalLimitsEndToEnd, APlainUserCannotBreakPingNamePortsWithoutEndOrSilenceTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  ASSERT_TRUE(SetServiceDword(u"MaxPortNames", 3));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  // The hubs are listed before the devices: once a device is seen, every port is known.
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        const Outcome o = Cli({"list", "-s"});  // an empty list is a bare line end
        return o.code == 0 && o.out.find_first_not_of(" \n") != std::string::npos;
      },
      std::chrono::seconds(60)));
  const size_t logBefore = ReadServiceLog().size();
  constexpr ULONGLONG kName = 0x00310050;  // "P1"
  struct Step {
    const char* what;
    BYTE command;
    std::vector<std::pair<size_t, ULONGLONG>> words;
    int result;
  };
  const std::vector<Step> steps = {
      // 44: the valid word and the interval, then the time-out, as two 8-byte words.
      {"ping 0/0", 44, {{0, 1}, {8, 0}}, 4},
      {"ping 0/45", 44, {{0, 1}, {8, 45}}, 4},
      {"ping 45/0", 44, {{0, 1ull | (45ull << 32)}, {8, 0}}, 4},
      {"ping 1/1", 44, {{0, 1ull | (1ull << 32)}, {8, 1}}, 4},
      {"ping 20/60", 44, {{0, 1ull | (20ull << 32)}, {8, 60}}, 0},
      // 29: the location (the simulated world's ports: byte 0 is the controller + 1, then the
      // port), then the name "P1" (two UTF-16 units) or none, which clears.
      {"name port 0:1", 29, {{0, 0x0101}, {8, kName}}, 0},
      {"name port 0:4", 29, {{0, 0x0401}, {8, kName}}, 0},
      {"a made-up port, a slot free", 29, {{0, 0x0777}, {8, kName}}, 1},
      {"name port 1:1", 29, {{0, 0x0102}, {8, kName}}, 0},
      {"name port 1:2 past the cap", 29, {{0, 0x0202}, {8, kName}}, 1},
      {"rename port 0:1", 29, {{0, 0x0101}, {8, kName}}, 0},
      {"clear port 0:4", 29, {{0, 0x0401}}, 0},
      {"port 1:2 in the freed slot", 29, {{0, 0x0202}, {8, kName}}, 0},
      {"log level 0", 25, {{0, 0}}, 8},
      {"log clear", 27, {}, 8},
  };
  const std::vector<int> got = AskAsNobody(steps.size(), [&](RawApiClient& client, size_t i) {
    return client.Ask(steps[i].command, steps[i].words, static_cast<DWORD>(i + 1));
  });
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].result) << steps[i].what;
  DWORD tick = 0, timeout = 0;
  EXPECT_TRUE(GetServiceDword(u"PingTick", &tick));
  EXPECT_TRUE(GetServiceDword(u"PingTimeout", &timeout));
  EXPECT_EQ(tick, 20u);
  EXPECT_EQ(timeout, 60u);
  EXPECT_EQ(PortNameKeys(), 3u);
  // The log kept what it held, and says which ping values it takes.
  EXPECT_GE(ReadServiceLog().size(), logBefore);
  EXPECT_EQ(CountInLog(ReadServiceLog(), "the interval must be 1 to 9999 s"), 4u);
  EXPECT_EQ(CountInLog(ReadServiceLog(), "Start service."), 1u);
  EXPECT_EQ(service.Stop(), 0);
}

// Where the service listens, which hosts it dials and whether the gateway forwards its port
// set who can reach it: a plain user may read them, only an administrator change them. (UPnP's
// enable is not sent here: on a service that took it, it would search the real network for a
// gateway.)
TEST_F(LocalLimitsEndToEnd, APlainUserCannotMoveTheServiceOrChooseWhomItDials) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  DWORD port = 0;
  ASSERT_TRUE(GetServiceDword(u"PortNumber", &port));
  const uint16_t other = FreeTcpPort();
  ASSERT_NE(other, 0);
  const uint16_t nobodyListens = FreeTcpPort();
  ASSERT_NE(nobodyListens, 0);
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  // Root's own callback entry, for the plain user to try to remove.
  const std::string host = "127.0.0.1";
  Outcome o = Cli({"callback", "add", host, std::to_string(nobodyListens)});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Cli({"callback", "list"});
  const size_t at = o.out.find("Callback client [");
  ASSERT_NE(at, std::string::npos) << o.out;
  const ULONGLONG id = std::stoull(o.out.substr(at + 17));

  std::vector<BYTE> callback(1546, 0);  // host at 4 (wide), port at 516
  for (size_t i = 0; i < host.size(); ++i) callback[4 + 2 * i] = static_cast<BYTE>(host[i]);
  callback[516] = static_cast<BYTE>(nobodyListens & 0xFF);
  callback[517] = static_cast<BYTE>(nobodyListens >> 8);
  struct Step {
    const char* what;
    BYTE command;
    std::vector<BYTE> payload;
    int result;
  };
  auto word = [](ULONGLONG v) {
    std::vector<BYTE> b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<BYTE>(v >> (8 * i));
    return b;
  };
  const std::vector<Step> steps = {
      {"set port", 10, word(other), 8},
      {"add callback", 21, callback, 8},
      {"remove callback", 22, word(id), 8},
      {"UPnP off", 36, {}, 8},
      // What only reads stays open to every user.
      {"get port", 9, {}, 0},
      {"callback list", 23, {}, 0},
      {"UPnP state", 37, {}, 0},
  };
  const std::vector<int> got = AskAsNobody(steps.size(), [&](RawApiClient& client, size_t i) {
    return client.AskWith(steps[i].command, steps[i].payload, static_cast<DWORD>(i + 1));
  });
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].result) << steps[i].what;
  // The service still listens where it did, and root's entry is the only one.
  DWORD now = 0;
  EXPECT_TRUE(GetServiceDword(u"PortNumber", &now));
  EXPECT_EQ(now, port);
  Client client;
  EXPECT_TRUE(LogIn(static_cast<uint16_t>(port), &client, kDeadlineMs));
  o = Cli({"callback", "list"});
  EXPECT_EQ(CountInLog(o.out, "Callback client ["), 1u) << o.out;
  EXPECT_EQ(service.Stop(), 0);
}

// Ping values stored before the service checked them (an interval of 0 here) read as the
// defaults: sessions and the API see 15 and 45 s, and the log says so once, not per session.
TEST_F(LocalLimitsEndToEnd, StoredPingValuesThatCannotWorkReadAsTheDefaultsWithOneWarning) {
  ASSERT_TRUE(SetServiceDword(u"PingTick", 0));
  ASSERT_TRUE(SetServiceDword(u"PingTimeout", 0));
  DWORD port = 0;
  ASSERT_TRUE(GetServiceDword(u"PortNumber", &port));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  for (int i = 0; i < 3; ++i) {
    Client client;
    ASSERT_TRUE(LogIn(static_cast<uint16_t>(port), &client, kDeadlineMs)) << i;
  }
  const Outcome o = Cli({"ping"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Ping time: 15, Ping timeout: 45\n");
  EXPECT_EQ(CountInLog(ReadServiceLog(),
                       "the stored ping interval 0 s and time-out 0 s are out of range"),
            1u);
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
