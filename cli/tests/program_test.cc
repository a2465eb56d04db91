// The kelvardcli program itself, run as a child process: its exit codes, its output on
// standard output, and where it takes the API library from.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/tests/cli_harness.h"
#include "cli/cli_parse.h"

namespace {

struct Outcome {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program (the test's KELVARD_ROOT is inherited) with plain word arguments.
Outcome RunProgram(const std::string& exe, const std::string& args) {
  Outcome o;
  const std::string errFile = std::string(getenv("KELVARD_ROOT")) + "/stderr.txt";
  FILE* p = popen(("'" + exe + "' " + args + " 2>'" + errFile + "'").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) o.out.append(buf, n);
  const int status = pclose(p);
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  std::ifstream in(errFile, std::ios::binary);
  o.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return o;
}

TEST(CliProgram, WithoutTheLibrary) {
  kvtest::ScopedRoot root;
  Outcome o = RunProgram(KELVARDCLI_PATH, "list");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), "Error of load Brolvane api library.\n");
  EXPECT_NE(o.err.find(root.path() + "/usr/lib/kelvard/libkelvard.so"), std::string::npos);
  o = RunProgram(KELVARDCLI_PATH, "LiSt -V");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Invalid parameters.\nkelvardcli: unexpected argument '-V'; see kelvardcli --help.\n");
  // The help and the version need no library.
  o = RunProgram(KELVARDCLI_PATH, "--help");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, kCliHelpText);
  o = RunProgram(KELVARDCLI_PATH, "--version");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "kelvardcli 6.3.2.0\n");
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
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Invalid parameters.\nkelvardcli: a value is missing after '-p'; see kelvardcli "
            "--help.\n");
}

TEST(CliProgram, PrefersTheLibraryBesideTheProgram) {
  kvtest::ScopedRoot root;
  // The program files folder holds an incomplete library; the one beside the program wins.
  InstallFile(CLI_FAKE_API_INCOMPLETE, root.path() + "/usr/lib/kelvard", "libkelvard.so");
  const std::string exe = InstallFile(KELVARDCLI_PATH, root.path() + "/bin", "kelvardcli");
  Outcome o = RunProgram(exe, "tcpport");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), "Error of load Brolvane api library.\n");
  InstallFile(CLI_FAKE_API_COMPLETE, root.path() + "/bin", "libkelvard.so");
  o = RunProgram(exe, "tcpport");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Current listening port is 33000.\n");
}

// Output that cannot be written (a full disk) fails the command with the reason on standard
// error, whatever the command printed.
TEST(CliProgram, OutputThatCannotBeWrittenIsAFailure) {
  kvtest::ScopedRoot root;
  InstallFile(CLI_FAKE_API_COMPLETE, root.path() + "/usr/lib/kelvard", "libkelvard.so");
  const std::string errFile = root.path() + "/stderr.txt";
  for (const char* args : {"list", "list -s", "tcpport", "--help", "--version"}) {
    SCOPED_TRACE(args);
    const int status = std::system(
        ("'" KELVARDCLI_PATH "' " + std::string(args) + " >/dev/full 2>'" + errFile + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(errFile, std::ios::binary);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err, "kelvardcli: cannot write to standard output: No space left on device\n");
  }
}

}  // namespace
