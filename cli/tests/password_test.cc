// Passwords the command line leaves out: the real program (a child process) reads them from
// its terminal (a pty of the test) without echo and asked twice, or as one line of standard
// input when that is not a terminal. The stand-in library writes the calls it got to a file.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/tests/cli_harness.h"

namespace {

// Bounds one whole Drain call, 60 seconds in total, not each single wait for data inside it.
constexpr int kDeadlineMs = 60000;

// Result of one run. `code` stays -1 unless Wait fills it, `out` holds standard output and
// standard error mixed in the order they arrived, and `calls` holds the library calls logged by
// this run alone.
struct Child {
  int code = -1;
  std::string out;
  std::string calls;
};

class CliPassword : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    log_ = root_.path() + "/calls.log";
    // The child inherits the environment of the test through fork and execv, so the variable has
    // to be set before any run starts.
    setenv("FAKE_KELVARD_API_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_KELVARD_API_LOG");
    CliTest::TearDown();
  }

  // Reads the log and deletes it, so a test that runs the program several times sees only the
  // calls of its latest run. When no log was written the stream fails to open and the result is an
  // empty string.
  std::string TakeCalls() {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    std::remove(log_.c_str());
    return s.str();
  }

  // The pointers lead into the strings of `args`, which must stay alive and unchanged until execv;
  // the closing null is how execv finds the end of the list.
  static std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
  }

  // Folds both ways of ending into one number, as a shell does: a normal exit gives its status, a
  // death by signal gives 128 plus the signal, so SIGKILL (9) reads as 137. A failed execv shows
  // as 127.
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads what fd gives until its end (or the deadline); `onText` may answer on `answerFd`.
  static void Drain(int fd, std::string* out,
                    const std::function<void(const std::string&)>& onText = nullptr) {
    // Fixed once before the loop, so a child that keeps printing small pieces cannot extend the
    // deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    for (;;) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) return;
      pollfd p{fd, POLLIN, 0};
      const int n = poll(&p, 1, left);
      // An interrupted poll goes round again, with the remaining time worked out anew.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      char buf[4096];
      const ssize_t got = read(fd, buf, sizeof(buf));
      if (got <= 0) return;  // end of the pipe; EIO once the pty's other side is closed
      out->append(buf, static_cast<size_t>(got));
      // Hands over all text so far rather than the last piece, because a prompt may arrive split
      // over two reads.
      if (onText) onText(*out);
    }
  }

  // The program with `input` as its standard input (a pipe).
  Child RunWithInput(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), KELVARDCLI_PATH);
    int in[2], out[2];
    // Close-on-exec drops the child's copies of the pipe ends at execv, while the dup2 copies on
    // 0, 1 and 2 stay open. Otherwise the child would itself hold the write end of its own input
    // and never see it end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);  // both streams, as a user sees them
      auto argv = Argv(args);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    // The parent must give up its write end, or Drain would not see the end of the output when the
    // child exits.
    close(out[1]);
    // Written in full before any output is read; the largest input here, 5000 bytes, fits into a
    // default Linux pipe, so this does not block.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Ends the child's input, which is what completes a line that has no line end.
    close(in[1]);
    Child c;
    Drain(out[0], &c.out);
    close(out[0]);
    // Comes after Drain, so the child cannot hang on a full output pipe while the test waits for
    // it; the log is read only once the child is gone.
    c.code = Wait(pid);
    c.calls = TakeCalls();
    return c;
  }

  // The program on a terminal of its own; each answer is typed when the prompt before it
  // shows. *echoOn tells whether the terminal echoes again after the program ended.
  Child RunOnTerminal(std::vector<std::string> args, std::vector<std::string> answers,
                      bool* echoOn = nullptr) {
    args.insert(args.begin(), KELVARDCLI_PATH);
    int master = -1;
    // forkpty makes the new terminal the child's standard input, output and error, so everything
    // it prints arrives through `master`.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      auto argv = Argv(args);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    Child c;
    size_t typed = 0;
    const char* prompts[] = {"Password: ", "Confirm password: "};
    Drain(master, &c.out, [&](const std::string& text) {
      // There are only two prompts, so `typed` must stay below 2 as an index, whatever the number
      // of answers.
      if (typed >= answers.size() || typed >= 2) return;
      size_t at = 0;
      // Searches from the start each time, every prompt after the one before it. With `typed` at
      // 1, "Confirm password: " must follow "Password: " before the second answer goes out.
      for (size_t i = 0; i <= typed; ++i) {
        at = text.find(prompts[i], at);
        if (at == std::string::npos) return;
        at += std::strlen(prompts[i]);
      }
      const std::string line = answers[typed++] + "\n";
      EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    });
    c.code = Wait(pid);
    // Asked through the master side, which on Linux reports the settings of the terminal the child
    // used; it has to happen before `master` is closed.
    if (echoOn) {
      termios t{};
      *echoOn = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    close(master);
    c.calls = TakeCalls();
    return c;
  }

  std::string log_;
};

TEST_F(CliPassword, FromTheTerminalWithoutEchoAskedTwice) {
  bool echoOn = false;
  Child c = RunOnTerminal({"password", "-s"}, {"s3cret pw", "s3cret pw"}, &echoOn);
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_EQ(c.out.find("s3cret"), std::string::npos) << c.out;  // never echoed
  EXPECT_NE(c.out.find("Password: "), std::string::npos);
  EXPECT_NE(c.out.find("Confirm password: "), std::string::npos);
  EXPECT_NE(c.out.find("ok"), std::string::npos);
  EXPECT_NE(c.calls.find("ZqVenSetPassword(1,s3cret pw)\n"), std::string::npos) << c.calls;
  EXPECT_TRUE(echoOn);

  // "-" asks the same way; so do the callback and device passwords.
  c = RunOnTerminal({"password", "-s", "-"}, {"other", "other"});
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.calls.find("ZqVenSetPassword(1,other)\n"), std::string::npos) << c.calls;
  c = RunOnTerminal({"callback", "add", "client.lan", "4000", "-p"}, {"cbpw", "cbpw"});
  EXPECT_EQ(c.code, 0) << c.out;
  // Without -m the message argument is logged as "(null)"; the piped run with "-m hi" logs "hi"
  // there.
  EXPECT_NE(c.calls.find("ZqVenConnectToClient(client.lan,4000,cbpw,(null))\n"),
            std::string::npos)
      << c.calls;
  c = RunOnTerminal({"addrule", "-id", "46d", "-pass"}, {"devpw", "devpw"});
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.calls.find("ZqVenAddRule(pass=devpw,protected=1)\n"), std::string::npos)
      << c.calls;
  EXPECT_EQ(c.out.find("devpw"), std::string::npos) << c.out;
}

TEST_F(CliPassword, TerminalEntriesThatAreRefused) {
  struct Row {
    std::vector<std::string> answers;
    int code;
    const char* message;
  } rows[] = {
      {{"one", "two"}, 1, "The passwords do not match."},
      {{""}, 1, "An empty password is not accepted."},
      {{std::string(256, 'p'), std::string(256, 'p')}, 1, "Invalid parameters."},
  };
  // Each refusal must come before the library is asked to set anything, and must still leave the
  // terminal echoing. The 256 character entry is one above the longest accepted.
  for (const Row& row : rows) {
    bool echoOn = false;
    const Child c = RunOnTerminal({"password", "-s"}, row.answers, &echoOn);
    EXPECT_EQ(c.code, row.code) << c.out;
    EXPECT_NE(c.out.find(row.message), std::string::npos) << c.out;
    EXPECT_EQ(c.calls.find("ZqVenSetPassword"), std::string::npos) << c.calls;
    EXPECT_TRUE(echoOn);
  }
  // 255 characters are taken.
  const std::string longest(255, 'p');
  const Child c = RunOnTerminal({"password", "-s"}, {longest, longest});
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.calls.find("ZqVenSetPassword(1," + longest + ")\n"), std::string::npos);
}

TEST_F(CliPassword, FromStandardInputWhenItIsNoTerminal) {
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
    std::string call;  // "" when nothing may be set
  } rows[] = {
      {{"password", "-s"}, "piped pw\n", 0, "ok\n", "ZqVenSetPassword(1,piped pw)\n"},
      {{"password", "-s", "-"}, "crlf\r\n", 0, "ok\n", "ZqVenSetPassword(1,crlf)\n"},
      {{"password", "-s"}, "no line end", 0, "ok\n", "ZqVenSetPassword(1,no line end)\n"},
      {{"password", "-s"}, "first\nsecond\n", 0, "ok\n", "ZqVenSetPassword(1,first)\n"},
      {{"password", "-s"}, "", 1, "An empty password is not accepted.\n", ""},
      {{"password", "-s"}, "\n", 1, "An empty password is not accepted.\n", ""},
      {{"password", "-s"}, std::string(256, 'x') + "\n", 1, "Invalid parameters.\n", ""},
      {{"password", "-s"}, std::string(5000, 'x'), 1, "Invalid parameters.\n", ""},
      // The explicit empty value removes the password without asking.
      {{"password", "-s", ""}, "ignored\n", 0, "ok\n", "ZqVenSetPassword(0,)\n"},
      {{"callback", "add", "h", "1", "-m", "hi", "-p", "-"}, "cb\n", 0, "Ok\n",
       "ZqVenConnectToClient(h,1,cb,hi)\n"},
      {{"addrule", "-pass", "-", "-share"}, "dev\n", 0, "Rule added successfully.\n",
       "ZqVenAddRule(pass=dev,protected=1)\n"},
      {{"editrule", "4", "-pass"}, "", 1, "An empty password is not accepted.\n", ""},
  };
  for (const Row& row : rows) {
    // Cuts the input to 20 characters, so the 5000 character row does not flood a failure message.
    SCOPED_TRACE(row.args[0] + " " + row.input.substr(0, 20));
    const Child c = RunWithInput(row.args, row.input);
    EXPECT_EQ(c.code, row.code);
    // Compares the whole output, so a prompt printed for piped input would fail the row too.
    EXPECT_EQ(c.out, row.out);
    if (row.call.empty()) {
      // The refused rows use either `password` or `editrule`, hence both calls are checked as
      // absent.
      EXPECT_EQ(c.calls.find("ZqVenSetPassword"), std::string::npos) << c.calls;
      EXPECT_EQ(c.calls.find("ZqVenEditRule"), std::string::npos) << c.calls;
    } else {
      EXPECT_NE(c.calls.find(row.call), std::string::npos) << c.calls;
    }
  }
}

}  // namespace
