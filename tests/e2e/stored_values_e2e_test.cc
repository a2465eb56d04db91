// Values that reach the stored state, end to end against the real kelvard program: what a
// client or a control program sends is checked before it is stored, a damaged field of a
// backup costs only itself, a rule the service cannot read stays in the store, and the stored,
// the reported and the listening TCP port never part.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pal/paths.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

using namespace e2e;

constexpr char kHandshake[] = "KelvardUsbShareV6.3!";
constexpr int kDeadlineMs = 60000;
constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\kelvard";

// The utility's standard output, and its exit status when asked.
std::string CliText(const std::vector<std::string>& args, int* status = nullptr) {
  const Outcome o = Cli(args);
  if (status) *status = o.code;
  return o.out;
}

// A rule element as the service writes it.
std::string RuleXml(const std::string& name, const std::string& pass, int share, int caching,
                    int vid, int pid, const std::string& serial) {
  return "<rule>\r\n<devicerule RuleName=\"" + name + "\" DevicePass=\"" + pass +
         "\" TSmask=\"0\" Share=\"" + std::to_string(share) +
         "\" Enable=\"1\" ForceDisconnect=\"0\" RuleTTL=\"0\" NewSerial=\"\" NewName=\"\" CachingLevel=\"" +
         std::to_string(caching) + "\" PostponeShare=\"0\"/>\r\n<deviceinfo Vid=\"" + std::to_string(vid) +
         "\" Pid=\"" + std::to_string(pid) + "\" bcdDevice=\"256\" Serial=\"" + serial +
         "\" Port_low=\"4294967295\" Port_high=\"4294967295\" IfaceCnt=\"4294967295\" >\r\n</deviceinfo>\r\n"
         "</rule>\r\n";
}

std::string SettingsFile(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"Quillory (Server)\" version=\"3\">\r\n" +
         body + "</xml>\r\n";
}

// The raw value under the service key; false when it cannot be read.
bool GetRaw(const std::u16string& sub, const char16_t* name, std::vector<BYTE>* data) {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kServiceKey) + u"\\" + sub;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0, type = 0;
  bool ok = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  data->assign(size, 0);
  ok = ok && RegQueryValueExW(key, name, nullptr, &type, data->empty() ? nullptr : data->data(), &size) ==
                 ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool SetRaw(const std::u16string& sub, const char16_t* name, const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kServiceKey) + u"\\" + sub;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  const bool ok = RegSetValueExW(key, name, 0, REG_BINARY, data.data(), DWORD(data.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

int ListenOnLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

class StoredValuesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
    ASSERT_EQ(InstallApiLibrary(), "");
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
};

}  // namespace

// A client's troubleshooting message with a caching level a rule cannot store is refused and
// logged once; the store and the backup never see it. A backup in which one rule's field is
// damaged still restores, after the store was lost, every other rule (the password-protected
// one with its password) and the TCP port.
TEST_F(StoredValuesEndToEnd, BadValuesNeverGetInAndOneDamagedFieldCostsOnlyItself) {
  const std::string protectedRule = RuleXml("protected", "c2VjcmV0", 1, 10, 0x1d5c, 0x0e2e, "E2E00001");
  const std::string otherRule = RuleXml("other", "", 2, 10, 0x1234, 0x5678, "OTHER1");
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ASSERT_TRUE(WriteFile(BackupFile(), SettingsFile(protectedRule + otherRule)));
  {
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    ASSERT_EQ(RunTool({BuildPath("bin/kelvard-usbsim"), "device", "e2edev", "model=loopback", "vid=1d5c",
                       "pid=0e2e", "rev=0100", "serial=E2E00001", "at=0:4"}),
              0);
    auto connection = kvproto::Connection::Dial(port_);
    ASSERT_TRUE(connection);
    kvproto::LoginOptions o;
    o.handshake = kHandshake;
    o.flags = kvproto::hello::kPing;
    o.timeoutMs = kDeadlineMs;
    const kvproto::LoginResult login = kvproto::Login(*connection, o);
    ASSERT_TRUE(login.ok()) << kvproto::ToString(login.step);
    uint32_t uniqId = 0;
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
          kvproto::Message m;
          kvproto::DevInfo info;
          if (!connection->ReadUntil(kvproto::kind::kDevInfo, &m, 1000)) return false;
          if (!kvproto::ParseDevInfo(m, login.server.flags, &info) || info.vid != 0x1d5c) return false;
          uniqId = info.uniqId;
          return true;
        },
        std::chrono::milliseconds(kDeadlineMs)));
    for (const uint8_t level : {200, 0, 11, 5})
      ASSERT_TRUE(connection->WriteAll(kvproto::BuildTroubleshooting(uniqId, level, 0, 0)));
    // The last, sound one is taken: the refused ones came before it.
    std::string rules;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return (rules = CliText({"listrules", "-v"})).find("Approximation = 5") != std::string::npos; },
                                  std::chrono::milliseconds(kDeadlineMs)))
        << rules;
    for (const char* bad : {"Approximation = 200", "Approximation = 0", "Approximation = 11"})
      EXPECT_EQ(rules.find(bad), std::string::npos) << rules;
    connection.reset();
    EXPECT_EQ(service.Stop(), 0);
  }
  const std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "eCtrlVirtSetTroubleshooting refused"), 1u) << log;
  std::string backup;
  ASSERT_TRUE(ReadFile(BackupFile(), &backup));
  EXPECT_NE(backup.find("CachingLevel=\"5\""), std::string::npos) << backup;
  EXPECT_EQ(backup.find("CachingLevel=\"200\""), std::string::npos) << backup;

  // One field of the other rule damaged by hand; then the store is lost.
  const size_t other = backup.find("RuleName=\"other\"");
  ASSERT_NE(other, std::string::npos);
  const size_t level = backup.find("CachingLevel=\"10\"", other);
  ASSERT_NE(level, std::string::npos);
  backup.replace(level, std::strlen("CachingLevel=\"10\""), "CachingLevel=\"200\"");
  ASSERT_TRUE(WriteFile(BackupFile(), backup));
  for (const auto& entry : std::filesystem::directory_iterator(TempFolder()))
    if (entry.path().filename().string().rfind("registry.db", 0) == 0) std::filesystem::remove(entry.path());

  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  DWORD stored = 0;
  EXPECT_TRUE(GetServiceDword(u"PortNumber", &stored));
  EXPECT_EQ(stored, port_);
  EXPECT_NE(CliText({"tcpport"}).find("Current listening port is " + std::to_string(port_) + "."), std::string::npos);
  auto connection = kvproto::Connection::Dial(port_);
  EXPECT_TRUE(connection);
  connection.reset();
  const std::string rules = CliText({"listrules", "-v"});
  const size_t p = rules.find("\nprotected\n"), q = rules.find("\nother\n");
  ASSERT_NE(p, std::string::npos) << rules;
  ASSERT_NE(q, std::string::npos) << rules;
  const std::string protectedText = rules.substr(p, q > p ? q - p : std::string::npos);
  EXPECT_NE(protectedText.find("Protect device with password: +"), std::string::npos) << rules;
  EXPECT_NE(protectedText.find("Enabled: +"), std::string::npos) << rules;
  EXPECT_NE(protectedText.find("Approximation = 5"), std::string::npos) << rules;
  EXPECT_EQ(service.Stop(), 0);
  const std::string restoredLog = ReadServiceLog();
  EXPECT_EQ(CountInLog(restoredLog, "main: Failed to restore settings."), 0u);
  EXPECT_EQ(CountInLog(restoredLog, "Rule 2 (\"other\"): the value \"200\" of CachingLevel"), 1u) << restoredLog;
}

// A stored rule whose identification is cut short: the start logs it with its key at warning
// level, listrules shows it as unreadable, and adding a rule neither writes over it nor
// renumbers another rule into its key.
TEST_F(StoredValuesEndToEnd, UnreadableRuleStaysInTheStoreAndIsListed) {
  {
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    int status = -1;
    EXPECT_NE(CliText({"addrule", "-rn", "first", "-id", "1d5c:0e2e"}, &status), "");
    ASSERT_EQ(status, 0);
    CliText({"addrule", "-rn", "second", "-id", "1d5c:0e2f"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(service.Stop(), 0);
  }
  std::vector<BYTE> info;
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceInfo", &info));
  info.resize(100);
  ASSERT_TRUE(SetRaw(u"Rules\\Rule0", u"DeviceInfo", info));
  std::vector<BYTE> action;
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &action));

  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  std::string rules = CliText({"listrules"});
  EXPECT_NE(rules.find("Unreadable rule Rules\\Rule0"), std::string::npos) << rules;
  EXPECT_NE(rules.find("second"), std::string::npos) << rules;
  int status = -1;
  CliText({"addrule", "-rn", "third", "-id", "1d5c:0e30"}, &status);
  EXPECT_EQ(status, 0);
  rules = CliText({"listrules", "-v"});
  EXPECT_NE(rules.find("Unreadable rule"), std::string::npos) << rules;
  EXPECT_NE(rules.find("third"), std::string::npos) << rules;
  EXPECT_EQ(service.Stop(), 0);
  std::vector<BYTE> after;
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceInfo", &after));
  EXPECT_EQ(after, info);
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &after));
  EXPECT_EQ(after, action);
  const std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "the stored rule Rules\\Rule0 cannot be read"), 1u) << log;
  const size_t at = log.find("the stored rule Rules\\Rule0 cannot be read");
  ASSERT_NE(at, std::string::npos);
  const size_t start = log.rfind('\n', at);
  EXPECT_NE(log.substr(start + 1, at - start).find("[WARNING]"), std::string::npos) << log;
}

// "Allow connecting occupied devices" switched off with the utility is stored and shown as
// off (ForceDisconnect 2), and on again as 1.
TEST_F(StoredValuesEndToEnd, ForceDisconnectOffFromTheUtilityStaysOff) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  int status = -1;
  CliText({"addrule", "-rn", "occupied", "-id", "1d5c:0e2e", "-co"}, &status);
  ASSERT_EQ(status, 0);
  struct Step {
    const char* value;
    int stored;
    const char* shown;
  } steps[] = {{"=0", 2, "Allow connecting occupied devices: -"}, {"=1", 1, "Allow connecting occupied devices: +"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    const std::string out = CliText({"editrule", "0", "-co", s.value}, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string rules = CliText({"listrules", "-v"});
    EXPECT_NE(rules.find(s.shown), std::string::npos) << rules;
    std::vector<BYTE> action;
    ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &action));
    ASSERT_EQ(action.size(), 2068u);
    EXPECT_EQ(action[1030], s.stored);
  }
  EXPECT_EQ(service.Stop(), 0);
}

// An import whose TCP port another program holds fails; the stored port, the one the utility
// reports and the one the service listens on stay the old one, and setting that port again
// succeeds.
TEST_F(StoredValuesEndToEnd, ImportOfATakenPortFailsAndThePortsAgree) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  // Another program listens on the port of the file.
  const int held = ListenOnLoopback(0);
  ASSERT_GE(held, 0) << std::strerror(errno);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const uint16_t taken = ntohs(bound.sin_port);
  const std::string file = root_.path() + "/taken.xml";
  ASSERT_TRUE(WriteFile(file, SettingsFile(RuleXml("imported", "", 1, 10, 0x1d5c, 0x0e2e, "") +
                                           "<tcp port=\"" + std::to_string(taken) + "\" />\r\n")));
  int status = -1;
  const std::string out = CliText({"import", file}, &status);
  EXPECT_NE(status, 0) << out;
  DWORD stored = 0;
  EXPECT_TRUE(GetServiceDword(u"PortNumber", &stored));
  EXPECT_EQ(stored, port_);
  EXPECT_NE(CliText({"tcpport"}).find("Current listening port is " + std::to_string(port_) + "."), std::string::npos);
  EXPECT_TRUE(kvproto::Connection::Dial(port_));
  EXPECT_EQ(CliText({"listrules"}).find("imported"), std::string::npos);
  CliText({"tcpport", std::to_string(port_)}, &status);
  EXPECT_EQ(status, 0);
  close(held);
  EXPECT_EQ(service.Stop(), 0);
}
