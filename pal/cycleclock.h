// The clock of a periodic worker (the plug manager's manage cycle): how it waits for its next
// cycle and what time it compares retry deadlines with. The process-wide clock is the real
// one (wait on the stop event for the period; GetTickCount). Tests install a SteppedCycleClock
// and step cycles one by one, so a schedule of seconds runs without waiting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "pal/errors.h"
#include "pal/types.h"

namespace pal {

class ICycleClock {
 public:
  virtual ~ICycleClock() = default;
  // Waits for the next cycle or the stop event: WAIT_OBJECT_0 (0) when the stop event is
  // signalled, WAIT_TIMEOUT (258) when the next cycle is due, WAIT_FAILED on a bad handle.
  virtual DWORD WaitForNextCycle(HANDLE stopEvent, DWORD periodMs) = 0;
  // Milliseconds, wrapping like GetTickCount.
  virtual DWORD Now() = 0;
};

// The real clock.
std::shared_ptr<ICycleClock> MakeRealCycleClock();

// The process's clock; never null (the real one unless a test installed another).
std::shared_ptr<ICycleClock> GetCycleClock();
// Installs a clock (null: the real one); returns the previous one.
std::shared_ptr<ICycleClock> SetCycleClock(std::shared_ptr<ICycleClock> clock);

// A clock that lets a test run cycles one at a time. Each Step releases one cycle and
// advances Now() by the period the worker waits with (or by an explicit amount). WaitIdle
// returns once every released cycle has been run and the worker waits again, so the test
// sees the cycle's effects.
class SteppedCycleClock : public ICycleClock {
 public:
  explicit SteppedCycleClock(DWORD startMs = 1000);
  ~SteppedCycleClock() override;

  DWORD WaitForNextCycle(HANDLE stopEvent, DWORD periodMs) override;
  DWORD Now() override;

  // Releases n cycles. Time advances by the worker's period as each cycle starts.
  void Step(unsigned n = 1);
  // Moves time on without releasing a cycle.
  void Advance(DWORD ms);
  // True once every released cycle has run and a worker waits again (deadline in ms).
  bool WaitIdle(DWORD deadlineMs = 30000);
  // Step(n) and WaitIdle for each.
  bool RunCycles(unsigned n, DWORD deadlineMs = 30000);
  // Cycles that have started so far.
  unsigned long long CyclesStarted();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  HANDLE wakeEvent_ = nullptr;  // auto-reset: a released cycle is waiting
  DWORD now_;
  unsigned long long released_ = 0;
  unsigned long long started_ = 0;
  int waiting_ = 0;
};

}  // namespace pal
