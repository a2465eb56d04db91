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
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "pal/registry.h"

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

// A thread's name ("?" when it is gone or unreadable).
inline std::string ThreadName(pid_t id) {
  char path[64], name[32] = "?";
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", int(id));
  if (FILE* f = fopen(path, "r")) {
    if (!fgets(name, sizeof name, f)) name[0] = 0;
    fclose(f);
  }
  name[strcspn(name, "\n")] = 0;
  return name;
}

// A thread of the whole process that no input owns: the registry's change watcher comes and
// goes with the watches of every component (the registry names it so). The logger arms its
// settings watch on its own thread once the service has started, so on a loaded machine the
// watcher may start during the first input, and it lives as long as the service.
inline bool IsProcessWideThread(pid_t id) { return ThreadName(id) == kPalRegWatcherThreadName; }

// Waits until every thread that was not running at `before` has ended, process-wide helpers
// left out. `nudge` runs between looks, for code that ends such threads only when its owner
// asks (a periodic clean-up).
inline void WaitForNewThreadsToEnd(const std::set<pid_t>& before, const char* what,
                                   const std::function<void()>& nudge = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  for (;;) {
    std::set<pid_t> left;
    for (pid_t id : LiveThreads()) {
      if (!before.count(id) && !IsProcessWideThread(id)) left.insert(id);
    }
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= end) {
      for (pid_t id : left) {
        fprintf(stderr, "==kvfuzz== still running: thread %d (%s)\n", int(id),
                ThreadName(id).c_str());
      }
      Hang(what);
    }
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
