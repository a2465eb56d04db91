/*
 * Gives each test a private root folder through environment variables, and helps it wait for a
 * state instead of for a fixed time. The environment belongs to the whole process, so nested roots
 * must be destroyed in reverse order, each putting back what it found. Both waiting helpers poll
 * with short sleeps and stop at a deadline.
 */
#include "pal/testing/testing.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {
// The test environment ctest sets (cmake/Kelvard.cmake), also for a test program started by
// hand; above all, no beacon ever leaves the machine. What the environment already holds wins.
void SetTestDefaults() {
  static constexpr const char* kTestEnv[][2] = {
#include KELVARD_TEST_ENV_INCLUDE
  };
  for (const auto& [name, value] : kTestEnv) setenv(name, value, 0);
}
}  // namespace

ScopedRoot::ScopedRoot() {
  SetTestDefaults();
  char templ[] = "/tmp/kv.XXXXXX";
  // mkdtemp fills in the X characters in place, so the template must be a writable array.
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  // The flag keeps "was unset" apart from "was empty", and the value is copied because the setenv
  // below may invalidate the pointer.
  if (const char* r = getenv("KELVARD_ROOT")) { hadRoot_ = true; oldRoot_ = r; }
  if (const char* x = getenv("XDG_CONFIG_HOME")) { hadXdg_ = true; oldXdg_ = x; }
  setenv("KELVARD_ROOT", path_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (path_ + "/home/.config").c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
  if (hadRoot_) setenv("KELVARD_ROOT", oldRoot_.c_str(), 1); else unsetenv("KELVARD_ROOT");
  if (hadXdg_) setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  // With an error code remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so even a zero deadline checks once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ArtifactsDir() {
  SetTestDefaults();
  const char* a = getenv("KELVARD_TEST_ARTIFACTS");
  std::string dir = a ? a : "/tmp/kelvard-test-artifacts";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void SendStopWhenDispatcherWaits(int sig, long dispatcherTid) {
  const std::string path = "/proc/self/task/" + std::to_string(dispatcherTid) + "/syscall";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long nr = -1;
    // The file starts with the system call number only while the thread is blocked; otherwise the
    // read fails and the loop tries again.
    if (in >> nr && (nr == SYS_poll || nr == SYS_ppoll)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(getpid(), sig);
}

}  // namespace kvtest
