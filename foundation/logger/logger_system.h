// What the logger takes from the system: the clock, the ids and the user name of its
// prefix, the tick of its idle and mount-point timers, the texts of its file header, and
// the interval of its watcher. Tests replace it (CZqLogger::SetSystemForTesting) to fix
// clock, process id, thread id and user so that a log file can be compared byte for byte.
#pragma once

#include <string>

#include "pal/time.h"
#include "pal/types.h"

class IZqLoggerSystem {
 public:
  virtual ~IZqLoggerSystem() = default;
  // Local time, UTC time and offset from one clock read.
  virtual void GetTime(PalTimeSnapshot* snapshot) = 0;
  virtual DWORD ProcessId() = 0;
  virtual DWORD ThreadId() = 0;
  // The terminal-session id of the process; a service runs in session 0.
  virtual DWORD SessionId() = 0;
  // The account name of the process's user; false when it cannot be found.
  virtual bool UserName(std::u16string* name) = 0;
  // Monotonic milliseconds (wrap-safe arithmetic).
  virtual DWORD TickCount() = 0;
  // The running program's file name without folder and extension.
  virtual std::u16string ModuleName() = 0;
  // Header texts: the build date ("Oct 23 2026") and the operating system's description.
  virtual std::u16string BuildDate() = 0;
  virtual std::u16string OsText() = 0;
  // How long the watcher waits for a change before it closes idle files.
  virtual DWORD IdleIntervalMs() { return 4000; }
};

// The real system.
IZqLoggerSystem* ZqLoggerDefaultSystem();
// The system the loggers use now (the test's, when one is set).
IZqLoggerSystem* ZqLoggerSystem();
// Replaces the system for loggers made afterwards; null restores the real one.
void ZqLoggerSetTestSystem(IZqLoggerSystem* system);
