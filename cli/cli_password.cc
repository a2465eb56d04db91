#include "cli/cli_password.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "cli/cli_command.h"
#include "cli/cli_output.h"
#include "pal/text.h"

namespace {

// What a line may hold before it is refused as too long (255 characters of up to 4 bytes).
constexpr size_t kMaxLineBytes = 4 * kMaxTextChars + 2;

// The terminal state to put back when a signal ends the program while echo is off.
termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreOnSignal(int sig) {
  if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_echoOff = 0;
  signal(sig, SIG_DFL);
  raise(sig);
}

void Say(const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = write(STDERR_FILENO, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void Wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// One line of standard input without its line end. False at an error or when nothing at all
// came (end of input); *tooLong when the line did not fit.
bool ReadLine(std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  bool any = false;
  for (;;) {
    char ch;
    const ssize_t n = read(STDIN_FILENO, &ch, 1);  // byte by byte: nothing past the line is taken
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return any;
    any = true;
    if (ch == '\n') break;
    if (line->size() < kMaxLineBytes) {
      line->push_back(ch);
    } else {
      *tooLong = true;
    }
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Reads one line from the terminal with echo off; the terminal is put back afterwards, and
// also when a signal ends the program meanwhile.
bool ReadHidden(const char* prompt, std::string* line, bool* tooLong) {
  termios t;
  const bool haveTerm = tcgetattr(STDIN_FILENO, &t) == 0;
  struct sigaction old[std::size(kSignals)];
  if (haveTerm) {
    g_saved = t;
    struct sigaction sa {};
    sa.sa_handler = RestoreOnSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old[i]);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the line end the user types is still shown
    g_echoOff = 1;
    // Echo goes off (and what was typed ahead is dropped) before the prompt shows, so nothing
    // typed after the prompt is lost or shown.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  }
  Say(prompt);
  const bool ok = ReadLine(line, tooLong);
  if (haveTerm) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_echoOff = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old[i], nullptr);
  }
  if (!ok) Say("\n");
  return ok;
}

}  // namespace

DWORD CliReadPassword(std::u16string* out) {
  std::string first, second;
  bool tooLong = false, tooLong2 = false;
  DWORD result = eCliOk;
  if (isatty(STDIN_FILENO)) {
    if (!ReadHidden("Password: ", &first, &tooLong) ||
        (!tooLong && !first.empty() &&
         !ReadHidden("Confirm password: ", &second, &tooLong2))) {
      CliPrintErr(u"No password was entered.\n");
      result = eCliFailed;
    } else if (!tooLong && !first.empty() && (tooLong2 || first != second)) {
      CliPrintErr(u"The passwords do not match.\n");
      result = eCliFailed;
    }
  } else if (!ReadLine(&first, &tooLong)) {
    first.clear();
  }
  if (result == eCliOk) {
    std::u16string text = PalUtf8ToUtf16(first);
    if (tooLong || text.size() > kMaxTextChars) {
      result = eCliInvalidParams;
    } else if (text.empty()) {
      CliPrintErr(u"An empty password is not accepted.\n");
      result = eCliFailed;
    } else {
      *out = text;
    }
    volatile char16_t* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
  Wipe(&first);
  Wipe(&second);
  return result;
}
