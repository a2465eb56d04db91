// kelvardcli against the real kelvard program: what the service answers reaches the user as
// an error with exit code 1 whenever nothing was done, whether the service is stopped, the
// value was not taken, the object does not exist or the caller is no administrator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/apiwire/api_wire.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/testing/testing.h"
#include "tests/protocolclient/protocol_client.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr uid_t kNobody = 65534;

std::string Show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// Another program's listening socket on 127.0.0.1:port for the scope's life.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // FreeTcpPort's probe keeps the port bound (not listening) with this option set.
    const int on = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 &&
        (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 1) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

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
  const std::string pingRange =
      "Invalid parameter.\nThe ping interval (-p) must be 1 to 9999 seconds, and the time-out "
      "(-t) longer than the interval, up to 9999 seconds.\n";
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
       invalid("the time-out (-t) must be longer than the ping interval (-p)")},
      // A time-out equal to the interval would end every pinged session as it pings.
      {{"ping", "-t", "5", "-p", "5"},
       invalid("the time-out (-t) must be longer than the ping interval (-p)")},
      {{"ping", "-p", "45"},
       "The ping time-out (45 s) must be longer than the ping interval (45 s); nothing was "
       "changed.\n"},
      {{"callback", "del", "999"}, "Error removing callback client: Not found.\n"},
      // Ping values that cannot work: pinging without pause, closing every session at once.
      {{"ping", "-t", "0", "-p", "0"},
       invalid("the time-out (-t) must be longer than the ping interval (-p)")},
      {{"ping", "-t", "45", "-p", "0"}, "Attempt to change the ping options failed: " + pingRange},
      {{"ping", "-p", "0"}, "Attempt to change the ping options failed: " + pingRange},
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
              o.err.find("must be longer than the ping interval") != std::string::npos)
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
  // Root's callback entry, for the other user to try to remove.
  const std::string nobodyListens = std::to_string(FreeTcpPort());
  Outcome added = Cli({"callback", "add", "127.0.0.1", nobodyListens});
  ASSERT_EQ(added.code, 0) << added.err;
  added = Cli({"callback", "list"});
  const size_t at = added.out.find("Callback client [");
  ASSERT_NE(at, std::string::npos) << added.out;
  const std::string id = std::to_string(std::stoul(added.out.substr(at + 17)));
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"password", "-g"}, admin},
      // Where the service listens and whom it dials set who can reach it.
      {{"tcpport", std::to_string(FreeTcpPort())},
       "Attempt to change server port failed: " + admin},
      {{"callback", "add", "127.0.0.1", nobodyListens},
       "Error while adding callback client: " + admin},
      {{"callback", "del", id}, "Error removing callback client: " + admin},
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
  Outcome o = Cli({"log", "show"}, kNobody);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Not allowed to read the log file: it is readable by administrators only.\n");
  // Reading the port and the callback list stays open to every user; root's entry is still one.
  o = Cli({"tcpport"}, kNobody);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.rfind("Current listening port is ", 0), 0u) << o.out;
  o = Cli({"callback", "list"}, kNobody);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(CountInLog(o.out, "Callback client ["), 1u) << o.out;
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
        id = o.out.substr(0, o.out.find_first_of(" \n"));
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

// An import the service takes, but not as the file stands, is done (exit 0) and says what it
// did not take: each warning on standard error, and where the service's log has them too (a
// newer format version is among them, at the warning level the log keeps by default).
TEST_F(KelvardcliEndToEnd, AnImportThatChangedThingsSaysWhatAndExitsZero) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string file = root_.path() + "/changed.xml";
  ASSERT_TRUE(WriteFile(file,
                        "<xml version=\"4\"><rule><devicerule RuleName=\"R\" Share=\"7\" "
                        "Enable=\"1\"/><deviceinfo Vid=\"4660\"/></rule>"
                        "<tcp port=\"70000\"/><sequrity usepassword=\"maybe\" password=\"x\"/>"
                        "</xml>\n"));
  const Outcome o = Cli({"import", file});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Settings imported.\n");
  for (const std::string line :
       {"Warning: The file is of format version 4, newer than this service's 3: what version 3 "
        "does not know of it is not imported.\n",
        "Warning: Rule 1 (\"R\"): the value \"7\" of Share is not a number of its field (0 to 2); "
        "0 is used.\n",
        "Warning: The TCP port \"70000\" is not a port (1 to 65535); the port is not imported.\n",
        "Warning: The password settings are not imported: usepassword is not a truth value.\n"})
    EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
  EXPECT_NE(o.err.find("The service's log has these warnings too: " + root_.path() + "/"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(CountInLog(ReadServiceLog(), "The file is of format version 4, newer than"), 1u);
  // The rest of the file is in place: the rule, shared by nothing (Share read as 0).
  const Outcome rules = Cli({"listrules", "-v"});
  EXPECT_NE(rules.out.find("R"), std::string::npos) << rules.out;
  EXPECT_EQ(service.Stop(), 0);
}

// A user whose rights stop it is told so, with the path, not that the service is not running:
// the socket folder it may not enter, the API library it may not read. TLS that the service
// refuses names the file that is wrong, and forms the help shows are taken.
TEST_F(KelvardcliEndToEnd, PermissionAndRefusalsNameTheirCause) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  DWORD error = 0;
  const std::string socket = pal::PipeSocketPath(kApiUserPipeName, &error);
  const std::string folder = socket.substr(0, socket.rfind('/'));
  const std::string library = root_.path() + "/usr/lib/kelvard/libkelvard.so";
  kvproto::TestPki pki;
  ASSERT_TRUE(kvproto::MakeTestPki(root_.path(), &pki));
  // Takes rights away from a path for one row and gives them back after it.
  mode_t saved = 0;
  const auto restrict = [&](const std::string& path, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    saved = st.st_mode & 07777;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto restore = [&](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), saved), 0); };
  struct Row {
    const char* what;
    std::vector<std::string> args;
    uid_t uid;
    std::function<void()> before, after;
    int code;
    std::string out, err;
  } rows[] = {
      {"socket folder closed", {"list"}, kNobody,
       [&] { restrict(folder, 0700); }, [&] { restore(folder); }, 1, "",
       "Attempt to get the list of devices failed: Not connected.\nPermission denied at " +
           folder + ": this user cannot reach the kelvard service at " + socket + ".\n"},
      {"library unreadable", {"list"}, kNobody,
       [&] { restrict(library, 0600); }, [&] { restore(library); }, 1, "",
       "Error of load Brolvane api library.\nPermission denied at " + library +
           ": this user cannot read the API library " + library + ".\n"},
      {"key of another certificate", {"ssl", "=1"}, 0,
       [&] {
         ASSERT_EQ(Cli({"ssl", "cert", pki.serverCert}).code, 0);
         ASSERT_EQ(Cli({"ssl", "key", pki.clientKey}).code, 0);
       },
       nullptr, 1, "",
       "Attempt to change SSL data failed: Fail.\nThe private key " + pki.clientKey +
           " does not match the certificate " + pki.serverCert + ".\n"},
      {"chain without a file", {"ssl", "=1"}, 0,
       [&] {
         ASSERT_EQ(Cli({"ssl", "key", pki.serverKey}).code, 0);
         ASSERT_EQ(Cli({"ssl", "use_chain", "=1"}).code, 0);
       },
       nullptr, 1, "",
       "Attempt to change SSL data failed: Fail.\nThe chain file is turned on (use_chain), but "
       "no chain file is set.\n"},
      // The port may be left out before the message, as the help shows it.
      {"callback without port", {"callback", "add", "127.0.0.1", "-m", "hi"}, 0, nullptr,
       [&] { EXPECT_EQ(Cli({"callback", "del", "all"}).code, 0); }, 0, "Ok\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) row.before();
    const Outcome o = Cli(row.args, row.uid);
    if (row.after) row.after();
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
  }
  // The service logs the cause after its own line.
  const std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "CNetworkEngine::SetSslState: The private key " + pki.clientKey +
                                " does not match the certificate " + pki.serverCert + "."),
            1u)
      << log;
  EXPECT_EQ(service.Stop(), 0);
}

// The service run by a user on a root it may not write says permission denied and where,
// not that its lock file is missing.
TEST(KelvardProgramAsUser, ARootItMayNotWriteIsPermissionDenied) {
  kvtest::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);  // it may enter, not write
  const Outcome o = CliAt(BuildPath("service/kelvard"), {}, kNobody);
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("kelvard: cannot open " + root.path() +
                       "/var/lib/kelvard/kelvard.lock: Permission denied at " + root.path() + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("No such file or directory"), std::string::npos) << o.err;
}

// A port another program holds: the service started on it says that nothing listens, and a
// move to it says whose it is; the service listens once it is moved to a free port.
TEST_F(KelvardcliEndToEnd, APortHeldByAnotherProgramIsSaidToBeInUse) {
  HeldPort held(port_);
  ASSERT_TRUE(held.ok());
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string p = std::to_string(port_);
  Outcome o = Cli({"tcpport"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Current listening port is " + p + ".\nPort " + p +
                       " is in use by another program: the service is not listening.\n");
  const uint16_t free = FreeTcpPort();
  ASSERT_NE(free, 0);
  o = Cli({"tcpport", std::to_string(free)});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Server port changed successfully.\n");
  o = Cli({"tcpport"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Current listening port is " + std::to_string(free) + ".\n");
  // Back to the held port: refused, the service stays where it listens.
  o = Cli({"tcpport", p});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Attempt to change server port failed: Already exists.\nPort " + p +
                       " is in use by another program.\n");
  o = Cli({"tcpport"});
  EXPECT_EQ(o.out, "Current listening port is " + std::to_string(free) + ".\n");
  EXPECT_EQ(service.Stop(), 0);
}

// A rule added and edited while its device is still being unshared (the simulated loader
// cannot cycle the port, so the switch waits for its next attempt) is done, and the utility
// says so; once the switch can end, the device is shared by the edited rule.
TEST_F(KelvardcliEndToEnd, ARuleChangedWhileTheDeviceSwitchesIsDone) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  // The status column of the RAM disk's row of "list" ("" while it is not listed).
  const auto status = [] {
    const Outcome o = Cli({"list"});
    const size_t at = o.out.find("1d5c:0201:");
    if (at == std::string::npos) return std::string();
    const std::string row = o.out.substr(at, o.out.find('\n', at) - at);
    for (const char* s : {"Unsharing", "Sharing", "Unshared", "Shared"})
      if (row.find(std::string("  ") + s + " ") != std::string::npos) return std::string(s);
    return row;
  };
  const auto usbsim = [](std::vector<std::string> words) {
    words.insert(words.begin(), BuildPath("bin/kelvard-usbsim"));
    return RunTool(words);
  };
  ASSERT_TRUE(kvtest::WaitUntil([&] { return status() == "Unshared"; }, std::chrono::seconds(60)));
  ASSERT_EQ(Cli({"addrule", "-rn", "own", "-id", "1d5c:0201", "-s", "MS000001", "-share"}).code, 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return status() == "Shared"; }, std::chrono::seconds(60)));
  ASSERT_EQ(usbsim({"fault", "loader", "cycle", "31", "-1"}), 0);
  ASSERT_EQ(Cli({"removerule", "-rn", "own"}).code, 0);
  ASSERT_EQ(status(), "Unsharing");

  Outcome o = Cli({"addrule", "-rn", "x", "-id", "1d5c:0201", "-share"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Rule added successfully.\n");
  EXPECT_EQ(o.err, "");
  o = Cli({"listrules"});
  const size_t at = o.out.find(" x\n");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string row = o.out.substr(o.out.rfind('\n', at) + 1);
  o = Cli({"editrule", row.substr(0, row.find(' ')), "-co", "=0"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Rule edited successfully.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(status(), "Unsharing");  // the switch has not ended

  ASSERT_EQ(usbsim({"clear-faults"}), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return status() == "Shared"; }, std::chrono::seconds(120)));
  o = Cli({"listrules", "-v"});
  EXPECT_NE(o.out.find("\nx\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\tAllow connecting occupied devices: -\n"), std::string::npos) << o.out;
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
