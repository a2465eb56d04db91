// Test support: every test takes its own KELVARD_ROOT temp folder (short, so socket paths fit
// in sun_path) and waits on events with generous deadlines instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kvtest {

// Makes a fresh folder under /tmp, points KELVARD_ROOT (and XDG_CONFIG_HOME) at it for the
// life of the object and removes it afterwards.
class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string oldRoot_;
  std::string oldXdg_;
  bool hadRoot_ = false;
  bool hadXdg_ = false;
};

// Polls a condition until it holds or the deadline passes (default 10 s); true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

// Sends a stop signal to this process, as a supervisor would, once the service dispatcher's
// thread `dispatcherTid` waits in its poll (or after 10 s). Sent earlier, while that thread is
// still starting the service main's thread, ThreadSanitizer's runtime sometimes drops the
// handler's call (a standalone pthread program loses it the same way) and the test hangs.
void SendStopWhenDispatcherWaits(int sig, long dispatcherTid);

// A folder for files a person may want to look at after the run (screenshots, sample logs).
std::string ArtifactsDir();

}  // namespace kvtest
