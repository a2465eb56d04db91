// Time: a monotonic millisecond tick (32-bit, wraps; compare with wrap-safe subtraction),
// wall-clock local and UTC time, and one-read snapshots for log lines.
#pragma once

#include "pal/types.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Local time, UTC time and the local offset (minutes east of UTC, so UTC+2 is +120) from
// one clock read, so that a line written at midnight carries a consistent date and offset.
struct PalTimeSnapshot {
  SYSTEMTIME local;
  SYSTEMTIME utc;
  LONG utcOffsetMinutes;
};
void PalGetTimeSnapshot(PalTimeSnapshot* snapshot);

// Wrap-safe elapsed milliseconds between two GetTickCount values.
inline DWORD PalTickElapsed(DWORD from, DWORD to) { return to - from; }
