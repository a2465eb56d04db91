// Waits of the harnesses that drive threads of the code under test. A harness waits for the
// event itself; the bound only ends a real hang, and says so, well past what a loaded machine
// needs (libFuzzer's own -timeout usually reports such a unit first).
//
// An input is over only when every thread it caused has ended: a thread still unwinding or
// tearing down when the input returns holds memory that libFuzzer's leak check (run between
// inputs) cannot see from any root, and it would spill into the next input.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace kvfuzz {

inline constexpr int kHangMs = 120000;

// A unit that never finished: reported as a hang, with what it waited for.
[[noreturn]] inline void Hang(const char* what) {
  fprintf(stderr, "==kvfuzz== HANG: %s (no progress for %d s)\n", what, kHangMs / 1000);
  abort();
}

// The ids of this process's threads.
inline std::set<pid_t> LiveThreads() {
  std::set<pid_t> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) abort();
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(pid_t(atoi(e->d_name)));
  }
  closedir(d);
  return ids;
}

// Waits until every thread that was not running at `before` has ended. `nudge` runs between
// looks, for code that ends such threads only when its owner asks (a periodic clean-up).
inline void WaitForNewThreadsToEnd(const std::set<pid_t>& before, const char* what,
                                   const std::function<void()>& nudge = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  for (;;) {
    bool anyNew = false;
    for (pid_t id : LiveThreads()) {
      if (!before.count(id)) {
        anyNew = true;
        break;
      }
    }
    if (!anyNew) return;
    if (std::chrono::steady_clock::now() >= end) Hang(what);
    if (nudge) nudge();
    timespec pause{0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Polls a condition the code under test offers no event for, within the hang bound.
template <typename Condition>
void WaitFor(Condition condition, const char* what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) Hang(what);
    timespec pause{0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace kvfuzz
