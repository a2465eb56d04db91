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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/apiwire/api_wire.h"
#include "pal/paths.h"
#include "pal/pipe.h"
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
    // The API library where an installation puts it, readable by every user.
    ASSERT_EQ(InstallApiLibrary(), "");
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
};

TEST_F(KelvardcliEndToEnd, WithTheServiceStoppedNothingIsReportedAsDone) {
  // A request keeps trying to reach the service for up to 3 s, or its reply time when that
  // is shorter: a short one (the API library's test setting, inherited by the utility) keeps
  // each run from waiting the full time for a service that is not there.
  struct ShortReplyTime {
    ShortReplyTime() { setenv("KELVARD_API_REPLY_MS", "300", 1); }
    ~ShortReplyTime() { unsetenv("KELVARD_API_REPLY_MS"); }
  } shortReplyTime;
  // "Not connected." says what it means and where the service was looked for.
  DWORD error = 0;
  const std::string down = "Not connected.\nThe kelvard service is not running, or not reachable at " +
                           pal::PipeSocketPath(kApiUserPipeName, &error) + ".\n";
  ASSERT_NE(down.find(root_.path() + "/run/kelvard/"), std::string::npos) << down;
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"ping"}, "Attempt to get the ping options failed: " + down},
      {{"ping", "-p", "10"}, "Attempt to get the ping options failed: " + down},
      {{"log", "level", "debug"}, "Attempt to set the log level failed: " + down},
      {{"list", "1"}, "Attempt to get the list of devices failed: " + down},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, row.err);
  }
}

TEST_F(KelvardcliEndToEnd, FailuresAgainstTheServiceExitWithOne) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string missing = root_.path() + "/missing.xml";
  const std::string empty = root_.path() + "/empty.xml";
  ASSERT_TRUE(WriteFile(empty, ""));
  const auto invalid = [](const std::string& detail) {
    return "Invalid parameters.\nkelvardcli: " + detail + "; see kelvardcli --help.\n";
  };
  struct Row {
    std::vector<std::string> args;
    std::string err;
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
      {{"tcpport", "0"}, invalid("invalid value '0'")},
      {{"callback", "add", "127.0.0.1", "0"}, invalid("invalid value '0'")},
      {{"share", "-a", "1d5c:zz"}, invalid("invalid value '1d5c:zz'")},
      {{"unshare", "-a", "1d5c:zz"}, invalid("invalid value '1d5c:zz'")},
      {{"password", "-s", "two", "words"}, invalid("unexpected argument 'words'")},
      // A stray word never widens what is shared.
      {{"share", "-a", "1d5c", "-x", "foo", "bar"}, invalid("unexpected argument '-x'")},
      {{"share", "-a", "1d5c", "-S", "MS000001"}, invalid("unexpected argument '-S'")},
      {{"share", "4", "extra", "junk"}, invalid("unexpected argument 'extra'")},
      {{"listrules", "garbage"}, invalid("unexpected argument 'garbage'")},
      {{"disconnect", "-1"}, invalid("invalid value '-1'")},
      {{"ping", "-t", "1", "-p", "100"},
       invalid("the time-out (-t) must not be shorter than the ping interval (-p)")},
      {{"callback", "del", "999"}, "Error removing callback client: Not found.\n"},
      // Ping values that cannot work: pinging without pause, closing every session at once.
      {{"ping", "-t", "0", "-p", "0"},
       "Attempt to change the ping options failed: Invalid parameter.\n"},
      {{"ping", "-t", "45", "-p", "0"},
       "Attempt to change the ping options failed: Invalid parameter.\n"},
      // TLS without a certificate says what is missing, whatever the service's code.
      {{"ssl", "=1"},
       "Attempt to change SSL data failed: Fail.\nYou have not specified the path to the "
       "certificate or key file.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, row.err);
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
  EXPECT_TRUE(o.err.rfind("The service did not take the ping interval 5000000; it uses ", 0) == 0 ||
              o.err.rfind("Attempt to change the ping options failed: ", 0) == 0 ||
              o.err.find("must not be shorter than the ping interval") != std::string::npos)
      << o.err;
  o = Cli({"ping"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("Ping time: ", 0), 0u) << o.out;
  EXPECT_EQ(o.out.back(), '\n') << o.out;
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
    std::string err;
  } rows[] = {
      {{"password", "-g"}, admin},
      {{"password", "-s", ""}, admin},
      {{"ssl", "=1"}, "Attempt to change SSL data failed: " + admin},
      {{"ssl", "=0"}, "Disable SSL error: " + admin},
      {{"export", shared + "/out.xml"}, "Error exporting settings to a file: " + admin},
      {{"import", file}, "Error importing settings from a file: " + admin},
      // The log is the administrators' record of logins and refusals.
      {{"log", "level", "error"}, "Attempt to set the log level failed: " + admin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args, kNobody);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, row.err);
  }
  // The log is readable by administrators only.
  const Outcome o = Cli({"log", "show"}, kNobody);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Not allowed to read the log file: it is readable by administrators only.\n");
  EXPECT_EQ(service.Stop(), 0);
}

// What the service answers is shown as what it means, with the reason it gave: "not
// connected" from a running service is about the device, not about the service.
TEST_F(KelvardcliEndToEnd, AnswersOfTheServiceSayWhatTheyMean) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  std::string id;
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        const Outcome o = Cli({"list", "-s"});
        id = o.out.substr(0, o.out.find(' '));
        return o.code == 0 && !id.empty();
      },
      std::chrono::seconds(60)));

  const std::string bad = root_.path() + "/bad.xml";
  ASSERT_TRUE(WriteFile(bad, "<?xml version=\"1.0\"?>\n<xml>\n<oops\n"));
  // A rule for the devices the clash row asks for again.
  ASSERT_EQ(Cli({"addrule", "-rn", "First", "-id", "1d5c:0399"}).code, 0);
  // A folder only root may write to, for the other user's export.
  const std::string locked = root_.path() + "/locked";
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0755);
  struct Row {
    std::vector<std::string> args;
    uid_t uid;
    std::string err;  // standard error starts with it
    std::string also;  // and holds this
  } rows[] = {
      {{"disconnect", id}, 0,
       "Disconnecting device error: Not connected.\nNo client is connected to device " + id +
           ".\n",
       ""},
      {{"import", bad}, 0, "Error importing settings from a file: The file is not well-formed XML",
       " at line "},
      {{"export", locked + "/out.xml"}, kNobody,
       "Error exporting settings to a file: Permission denied: " + locked + "/out.xml.\n", ""},
      {{"addrule", "-rn", "R", "-id", "1d5c:0301", "-ap", "unplug"}, 0,
       "Cannot create rule: Invalid parameter.\nA rule that lasts until unplug (-ap unplug) "
       "needs a serial (-s) or a port (-p)",
       ""},
      {{"addrule", "-rn", "Second", "-id", "1d5c:0399"}, kNobody,
       "Cannot create rule: Already exists.\nRule ",
       "\"First\" already covers the same devices.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Show(row.args));
    const Outcome o = Cli(row.args, row.uid);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(row.err, 0), 0u) << o.err;
    EXPECT_NE(o.err.find(row.also), std::string::npos) << o.err;
    // The service is running: nothing says otherwise.
    EXPECT_EQ(o.err.find("not running"), std::string::npos) << o.err;
  }
  EXPECT_EQ(service.Stop(), 0);
}

// unshare -a with a serial removes the rule for that serial, not another one.
TEST_F(KelvardcliEndToEnd, UnshareByIdentificationComparesTheSerial) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  // The rule to keep comes last: the last rule matching the rest of the identification.
  for (const char* serial : {"SERIALB", "SERIALA"}) {
    const Outcome o = Cli({"share", "-a", "1d5c", "-s", serial});
    ASSERT_EQ(o.code, 0) << o.err;
  }
  Outcome o = Cli({"unshare", "-a", "1d5c", "-s", "SERIALB"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Rule removed successfully.\n");
  o = Cli({"listrules"});
  EXPECT_NE(o.out.find("\"SERIALA\""), std::string::npos) << o.out;
  o = Cli({"listrules", "-v"});
  EXPECT_NE(o.out.find("\tSerial: SERIALA\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("SERIALB"), std::string::npos) << o.out;
  o = Cli({"unshare", "-a", "1d5c", "-s", "SERIALB"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Attempt to remove the rule failed: Not found.\n");
  EXPECT_EQ(service.Stop(), 0);
}

// A device on a host controller added while the service runs has its location from its first
// listing on, and shareport on it makes a rule for that port, not for an empty one.
TEST_F(KelvardcliEndToEnd, DevicesOnALaterControllerHaveTheirLocation) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  for (const std::string line : {"hcd 2 ports=2", "hub late_hub at=2:1 ports=4",
                                 "device late1 model=storage at=2:1.2 serial=LATE0001"}) {
    std::vector<std::string> argv = {BuildPath("bin/kelvard-usbsim")};
    size_t start = 0;
    while (start < line.size()) {
      const size_t end = std::min(line.find(' ', start), line.size());
      argv.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(RunTool(argv), 0) << line;
  }
  // The device shows up within the service's scan cycle; its row is looked for until then.
  std::string row;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (row.empty() && std::chrono::steady_clock::now() < deadline) {
    const Outcome o = Cli({"list"});
    const size_t at = o.out.find("\"LATE");  // the serial, cut with the locale's mark
    if (at != std::string::npos) {
      const size_t begin = o.out.rfind('\n', at) + 1;
      row = o.out.substr(begin, o.out.find('\n', at) - begin);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ASSERT_FALSE(row.empty());
  EXPECT_NE(row.find("  3-1-2  "), std::string::npos) << row;
  const std::string id = row.substr(0, row.find(' '));
  Outcome o = Cli({"shareport", id});
  EXPECT_EQ(o.code, 0) << o.err;
  o = Cli({"listrules"});
  EXPECT_NE(o.out.find("3-1-2"), std::string::npos) << o.out;
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
