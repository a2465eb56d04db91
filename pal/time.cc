/*
 * Serves the Win32 time calls from the POSIX clocks. Ticks and the performance counter read
 * CLOCK_MONOTONIC, so setting the wall clock does not move them; dates and FILETIMEs start from
 * CLOCK_REALTIME. Broken-down times go through ToSystemTime, which turns tm's offsets (years from
 * 1900, months from 0) into calendar numbers. A FILETIME counts 100-ns intervals from 1601, so
 * kEpochDelta is added when one is made and subtracted when one is read.
 */
#include "pal/time.h"

#include <time.h>

#include "pal/errors.h"

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

void ToSystemTime(const tm& t, long nsec, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  // A leap second (tm_sec 60) is reported as 59; SystemTimeToFileTime refuses seconds above 59.
  st->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(MonotonicMs()); }
ULONGLONG GetTickCount64() { return MonotonicMs(); }

void PalGetTimeSnapshot(PalTimeSnapshot* s) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{}, utc{};
  localtime_r(&ts.tv_sec, &local);
  gmtime_r(&ts.tv_sec, &utc);
  ToSystemTime(local, ts.tv_nsec, &s->local);
  ToSystemTime(utc, ts.tv_nsec, &s->utc);
  s->utcOffsetMinutes = static_cast<LONG>(local.tm_gmtoff / 60);
}

void GetLocalTime(SYSTEMTIME* st) {
  PalTimeSnapshot s;
  PalGetTimeSnapshot(&s);
  *st = s.local;
}

void GetSystemTime(SYSTEMTIME* st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  ToSystemTime(utc, ts.tv_nsec, st);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + ts.tv_nsec / 100 + kEpochDelta;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  uint64_t v = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  // With the top bit set the value would turn negative in the int64_t cast below.
  if (v >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t since1970 = static_cast<int64_t>(v) - static_cast<int64_t>(kEpochDelta);
  // Rounds down, also before 1970, so that rem is never negative: since1970 = -1 gives secs = -1
  // and rem = 9999999, which is 999 ms. Plain division would give secs 0 and rem -1.
  int64_t secs = since1970 >= 0 ? since1970 / 10000000 : -((-since1970 + 9999999) / 10000000);
  int64_t rem = since1970 - secs * 10000000;
  time_t t = static_cast<time_t>(secs);
  tm utc{};
  if (!gmtime_r(&t, &utc)) return FALSE;
  ToSystemTime(utc, static_cast<long>(rem * 100), st);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  // A day past the end of its month is refused (timegm would carry it into the next month).
  static constexpr WORD kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = st->wYear % 4 == 0 && (st->wYear % 100 != 0 || st->wYear % 400 == 0);
  // The month is checked before it indexes kDays. February has 29 there, so the 29th needs the
  // leap test as well.
  if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > kDays[st->wMonth - 1] ||
      (st->wMonth == 2 && st->wDay == 29 && !leap) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tm t{};
  t.tm_year = st->wYear - 1900;
  t.tm_mon = st->wMonth - 1;
  t.tm_mday = st->wDay;
  t.tm_hour = st->wHour;
  t.tm_min = st->wMinute;
  t.tm_sec = st->wSecond;
  // timegm reads the fields as UTC, whatever the local zone; wDayOfWeek is not used.
  time_t secs = timegm(&t);
  int64_t v = static_cast<int64_t>(secs) * 10000000 + st->wMilliseconds * 10000LL +
              static_cast<int64_t>(kEpochDelta);
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}
