// The kelvardcli program itself, run as a child process: its exit codes, its output on
// standard output, and where it takes the API library from.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "cli/tests/cli_harness.h"
#include "cli/cli_parse.h"

namespace {

struct Outcome {
  int code = -1;
  std::string out;
};

// Runs the program (the test's KELVARD_ROOT is inherited) with plain word arguments.
Outcome RunProgram(const std::string& exe, const std::string& args) {
  Outcome o;
  FILE* p = popen(("'" + exe + "' " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) o.out.append(buf, n);
  const int status = pclose(p);
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  return o;
}

TEST(CliProgram, WithoutTheLibrary) {
  kvtest::ScopedRoot root;
  Outcome o = RunProgram(KELVARDCLI_PATH, "list");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Error of load Brolvane api library.\n");
  o = RunProgram(KELVARDCLI_PATH, "LiSt -V");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Invalid parameters.\n");
}

TEST(CliProgram, TakesTheLibraryFromTheProgramFilesFolder) {
  kvtest::ScopedRoot root;
  InstallFile(CLI_FAKE_API_COMPLETE, root.path() + "/usr/lib/kelvard", "libkelvard.so");
  Outcome o = RunProgram(KELVARDCLI_PATH, "");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, kCliHelpText);
  o = RunProgram(KELVARDCLI_PATH, "tcpport");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Current listening port is 33000.\n");
  o = RunProgram(KELVARDCLI_PATH, "ping -p");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Invalid parameters.\n");
}

TEST(CliProgram, PrefersTheLibraryBesideTheProgram) {
  kvtest::ScopedRoot root;
  // The program files folder holds an incomplete library; the one beside the program wins.
  InstallFile(CLI_FAKE_API_INCOMPLETE, root.path() + "/usr/lib/kelvard", "libkelvard.so");
  const std::string exe = InstallFile(KELVARDCLI_PATH, root.path() + "/bin", "kelvardcli");
  Outcome o = RunProgram(exe, "tcpport");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Error of load Brolvane api library.\n");
  InstallFile(CLI_FAKE_API_COMPLETE, root.path() + "/bin", "libkelvard.so");
  o = RunProgram(exe, "tcpport");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Current listening port is 33000.\n");
}

}  // namespace
