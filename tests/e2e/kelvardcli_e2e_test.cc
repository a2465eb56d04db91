// kelvardcli against the real kelvard program: what the service answers reaches the user as
// an error with exit code 1 whenever nothing was done, whether the service is stopped, the
// value was not taken, the object does not exist or the caller is no administrator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pal/paths.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr uid_t kNobody = 65534;

std::string Show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

class KelvardcliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
    // The API library where an installation puts it.
    const std::string lib = PalProgramFilesDir();
    std::filesystem::create_directories(lib);
    std::error_code ec;
    std::filesystem::copy_file(BuildPath("apilib/libkelvard.so"), lib + "/libkelvard.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Every folder on the way to it readable by other users, as in an installation.
    for (std::filesystem::path p = lib; p != root_.path() && p.has_parent_path();
         p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    ::chmod(root_.path().c_str(), 0755);
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
};

TEST_F(KelvardcliEndToEnd, WithTheServiceStoppedNothingIsReportedAsDone) {
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"ping"}, "Attempt to get the ping options failed: Not connected.\n"},
      {{"ping", "-p", "10"}, "Attempt to get the ping options failed: Not connected.\n"},
      {{"log", "level", "debug"}, "Attempt to set the log level failed: Not connected.\n"},
      {{"list", "1"}, "Attempt to get the list of devices failed: Not connected.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, row.out);
  }
}

TEST_F(KelvardcliEndToEnd, FailuresAgainstTheServiceExitWithOne) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string missing = root_.path() + "/missing.xml";
  const std::string empty = root_.path() + "/empty.xml";
  ASSERT_TRUE(WriteFile(empty, ""));
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"shareport", "9999"}, "Attempt to add the rule failed: Device 9999 not found.\n"},
      {{"unshareport", "9999"}, "Attempt to remove the rule failed: Device 9999 not found.\n"},
      {{"unshareport", "-p", "7"}, "Attempt to remove the rule failed: No rule shares port 7.\n"},
      {{"removerule", "-rn", "no such rule"}, "Attempt to remove the rule failed: Not found.\n"},
      {{"import", missing}, "The path or file does not exist.\n"},
      {{"import", empty}, "The file is empty.\n"},
      {{"import", root_.path()}, "The path is not a file.\n"},
      {{"export", root_.path()}, "The path is not a file.\n"},
      {{"export", root_.path() + "/no/such.xml"}, "The path or file does not exist.\n"},
      {{"list", "9999"}, "Not found.\n"},
      {{"list", "-v", "9999"}, "Not found.\n"},
      {{"tcpport", "0"}, "Invalid parameters.\n"},
      {{"callback", "add", "127.0.0.1", "0"}, "Invalid parameters.\n"},
      {{"share", "-a", "1d5c:zz"}, "Invalid parameters.\n"},
      {{"unshare", "-a", "1d5c:zz"}, "Invalid parameters.\n"},
      {{"password", "-s", "two", "words"}, "Invalid parameters.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, row.out);
  }
  // None of them left a rule behind.
  Outcome o = Cli({"listrules"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;  // the header only

  // A ping value the service does not keep is reported with the value it uses.
  o = Cli({"ping", "-p", "20", "-t", "60"});
  EXPECT_EQ(o.code, 0) << o.out;
  o = Cli({"ping", "-p", "5000000"});
  EXPECT_EQ(o.code, 1);
  // Either the service refuses it, or it keeps another value and the utility says which.
  EXPECT_TRUE(o.out.rfind("The service did not take the ping interval 5000000; it uses ", 0) == 0 ||
              o.out.rfind("Attempt to change the ping options failed: ", 0) == 0)
      << o.out;
  o = Cli({"ping"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("Ping time: ", 0), 0u) << o.out;
  EXPECT_EQ(o.out.find("5000000"), std::string::npos) << o.out;

  // A rule added without a level gets the default one (no approximation shown).
  o = Cli({"addrule", "-rn", "lvl", "-id", "1d5c"});
  EXPECT_EQ(o.code, 0) << o.out;
  o = Cli({"listrules", "-v"});
  EXPECT_NE(o.out.find("\nlvl\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Approximation"), std::string::npos) << o.out;
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(KelvardcliEndToEnd, CommandsForAdministratorsSaySoToOtherUsers) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string admin = "Auth error. Administrator rights required\n";
  const std::string file = root_.path() + "/settings.xml";
  ASSERT_TRUE(WriteFile(file, "<?xml version=\"1.0\"?><xml/>"));
  ::chmod(file.c_str(), 0644);
  // A folder the other user may write to, so only the service's answer can refuse the export.
  const std::string shared = root_.path() + "/shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"password", "-g"}, admin},
      {{"password", "-s", ""}, admin},
      {{"ssl", "=1"}, "Attempt to change SSL data failed: " + admin},
      {{"ssl", "=0"}, "Disable SSL error: " + admin},
      {{"export", shared + "/out.xml"}, "Error exporting settings to a file: " + admin},
      {{"import", file}, "Error importing settings from a file: " + admin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args, kNobody);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, row.out);
  }
  // The log is readable by administrators only.
  const Outcome o = Cli({"log", "show"}, kNobody);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Not allowed to read the log file: it is readable by administrators only.\n");
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
