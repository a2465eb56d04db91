// The real and the stepped cycle clock.
#include "pal/cycleclock.h"

#include <chrono>

#include "pal/sync.h"
#include "pal/time.h"

namespace pal {
namespace {

// Paces a periodic worker either by real time or by hand from a test. One process-wide slot,
// guarded by a mutex, holds the clock in use and gets the real one on first fetch. In the stepped
// clock, Step raises a count of released cycles and signals an event; a worker inside
// WaitForNextCycle takes one release per call, moves the time on and returns WAIT_TIMEOUT as if
// the period had passed. WaitIdle watches the same counts under the same mutex.
class RealCycleClock : public ICycleClock {
 public:
  DWORD WaitForNextCycle(HANDLE stopEvent, DWORD periodMs) override {
    return WaitForSingleObject(stopEvent, periodMs);
  }
  DWORD Now() override { return GetTickCount(); }
};

// Allocated once and never freed, so the lock stays usable during static destruction.
std::mutex& ClockMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<ICycleClock>& Clock() {
  static auto* clock = new std::shared_ptr<ICycleClock>();
  return *clock;
}

}  // namespace

std::shared_ptr<ICycleClock> MakeRealCycleClock() { return std::make_shared<RealCycleClock>(); }

std::shared_ptr<ICycleClock> GetCycleClock() {
  std::lock_guard<std::mutex> lock(ClockMutex());
  if (!Clock()) Clock() = MakeRealCycleClock();
  return Clock();
}

// Returns null when no clock was set or fetched before; null passed in installs a fresh real
// clock.
std::shared_ptr<ICycleClock> SetCycleClock(std::shared_ptr<ICycleClock> clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  std::shared_ptr<ICycleClock> previous = std::move(Clock());
  Clock() = clock ? std::move(clock) : MakeRealCycleClock();
  return previous;
}

SteppedCycleClock::SteppedCycleClock(DWORD startMs)
    : wakeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), now_(startMs) {}

SteppedCycleClock::~SteppedCycleClock() {
  if (wakeEvent_) CloseHandle(wakeEvent_);
}

DWORD SteppedCycleClock::WaitForNextCycle(HANDLE stopEvent, DWORD periodMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
  }
  DWORD result = WAIT_FAILED;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before every wait because the auto-reset event can merge signals: after Step(3) a
      // lone worker takes three cycles in three calls from one SetEvent. A stop is therefore
      // noticed only once no release is left.
      if (started_ < released_) {
        // Taken and no longer waiting in one step, so WaitIdle never sees a stale waiter.
        ++started_;
        now_ += periodMs;
        --waiting_;
        changed_.notify_all();
        return WAIT_TIMEOUT;
      }
    }
    HANDLE handles[2] = {stopEvent, wakeEvent_};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      result = WAIT_OBJECT_0;
      break;
    }
    if (w != WAIT_OBJECT_0 + 1) {
      result = WAIT_FAILED;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A worker that leaves on stop or failure must not count as waiting, or WaitIdle would report
  // idle with nobody there.
  --waiting_;
  changed_.notify_all();
  return result;
}

DWORD SteppedCycleClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void SteppedCycleClock::Step(unsigned n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ += n;
  }
  SetEvent(wakeEvent_);
}

void SteppedCycleClock::Advance(DWORD ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += ms;
}

bool SteppedCycleClock::WaitIdle(DWORD deadlineMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Idle: every released cycle has started, and the worker came back to wait after it (a
  // worker that has started a cycle is not counted in waiting_ until it waits again).
  return changed_.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                           [&] { return started_ == released_ && waiting_ > 0; });
}

bool SteppedCycleClock::RunCycles(unsigned n, DWORD deadlineMs) {
  for (unsigned i = 0; i < n; ++i) {
    Step(1);
    // On a timeout the remaining cycles are not released, but the one just released stays
    // available to the worker.
    if (!WaitIdle(deadlineMs)) return false;
  }
  return true;
}

unsigned long long SteppedCycleClock::CyclesStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

}  // namespace pal
