// kelvardcli end to end: the real program, with the real API library installed in the
// program files folder, against a CApiPipeServer in this process whose commands a fake
// handler answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "foundation/yorbkit/attributes.h"
#include "pal/pipe.h"
#include "pal/testing/testing.h"
#include "service/api_pipe_server.h"
#include "service/tests/api_fake_handler.h"

namespace {

// The code stays -1 when the program could not be started or was ended by a signal, which matches
// no exit code expected here.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The arguments go through the shell unquoted, so "list -o -i" is split into words there. popen
// hands back stdout alone; stderr goes to a file under KELVARD_ROOT, which must be set before the
// call.
Outcome RunCli(const std::string& args) {
  Outcome o;
  const std::string errFile = std::string(getenv("KELVARD_ROOT")) + "/stderr.txt";
  FILE* p = popen(("'" KELVARDCLI_PATH "' " + args + " 2>'" + errFile + "'").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) o.out.append(buf, n);
  // pclose waits for the program to end, so the error file is complete when it is read below.
  const int status = pclose(p);
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  std::ifstream in(errFile, std::ios::binary);
  o.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return o;
}

// The parent is kWholeDevice for a device and the device's id for one of its interfaces.
ApiDeviceFacts Device(DWORD id, DWORD parent, const char16_t* name) {
  ApiDeviceFacts f;
  f.nUniqId = id;
  f.nParentId = parent;
  f.wVid = 0x046d;
  f.wPid = 0xc52b;
  f.wRevision = 0x1201;
  f.u64PortLocation = 0x0401;
  f.strName = name;
  return f;
}

class CliEndToEnd : public ::testing::Test {
 protected:
  // The folder must exist before copy_file. The server is left to StartServer, so that a test can
  // run without one.
  void SetUp() override {
    const std::string folder = root_.path() + "/usr/lib/kelvard";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(KELVARD_API_LIBRARY_PATH, folder + "/libkelvard.so");
    handler_.devices = {Device(1, kWholeDevice, u"Receiver"), Device(2, kWholeDevice, u"Disk"),
                        Device(3, 1, u"Receiver interface")};
  }
  void StartServer() {
    server_ = std::make_unique<CApiPipeServer>(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                                               new yorbkit::CYorbSecattrLocalLI(),
                                               new yorbkit::CYorbSecattrAdmin(), 1024, 1024);
    // The handler and the server are tied together before Run, so the first command already finds
    // both.
    handler_.pServer = server_.get();
    server_->SetCommandHandler(&handler_);
    server_->Run();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Members are destroyed in reverse order: the server goes before the handler it points to, and
  // the root folder goes last.
  kvtest::ScopedRoot root_;
  FakeApiHandler handler_;
  std::unique_ptr<CApiPipeServer> server_;
};

TEST_F(CliEndToEnd, ListsAndCommandsReachTheService) {
  StartServer();
  // Record 3 is an interface of device 1 and is left out.
  Outcome o = RunCli("list -s");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "1 2\n");

  o = RunCli("list -o -i");
  EXPECT_EQ(o.code, 0);
  // "intrefaceID" is the utility's own spelling, which scripts parse: kept on purpose.
  EXPECT_EQ(o.out,
            "devID:1 - Receiver  (unshared)\n"
            " - intrefaceID:3 - Receiver interface  (unshared)\n"
            "devID:2 - Disk  (unshared)\n");

  o = RunCli("share 2");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Device shared successfully.\n");
  EXPECT_TRUE(handler_.Called("Share 2"));

  // From here on the handler answers shares with 5, which the program has to turn into text and
  // exit code 1.
  handler_.shareResult = 5;
  o = RunCli("share 9");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Sharing device error: Not found.\n");
}

TEST_F(CliEndToEnd, EditRuleHandsTheRuleTagsBack) {
  UsbDevRule rule;
  rule.RuleId = 40;
  // Added before the server runs, so no command can read the list while it changes.
  handler_.rules.push_back(rule);  // the handler sends it with the tags "alpha,beta"
  StartServer();
  // The command names the share setting alone; tags it did not mention must come back unchanged,
  // not be lost.
  const Outcome o = RunCli("editrule 40 -share");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Rule edited successfully.\n");
  EXPECT_TRUE(handler_.Called("EditRule 40"));
  // The handler's fields are read under its lock, since the server may use them from other
  // threads.
  std::lock_guard<std::mutex> g(handler_.lock);
  EXPECT_TRUE(handler_.lastTagsPresent);
  EXPECT_EQ(handler_.lastTags, u"alpha,beta");
}

TEST_F(CliEndToEnd, WithoutTheServiceTheListFails) {
  // The library is installed but no server was started, so the failure comes from connecting.
  const Outcome o = RunCli("list");
  EXPECT_EQ(o.code, 1);
  DWORD error = 0;
  EXPECT_EQ(o.err,
            "Attempt to get the list of devices failed: Not connected.\nThe kelvard service is not "
            "running, or not reachable at " +
                pal::PipeSocketPath(kApiUserPipeName, &error) + ".\n");
}

}  // namespace
