/*
 * Supplies the logger's clock, ids, user name and header texts from Linux and C library calls,
 * behind an interface that a test can replace. ZqLoggerSystem returns the test object while one is
 * set, and otherwise the one CSystem, which is created on first use.
 */
#include "foundation/logger/logger_system.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/logger/logger_os.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

// The C library counts years from 1900 and months from 0, so tm_year 126 and tm_mon 9 become 2026
// and 10.
void ToSystemTime(const tm& t, long nsec, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  // tm_sec can be 60 in a leap second, which is written as 59.
  st->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

class CSystem : public IZqLoggerSystem {
 public:
  // One clock read per line; the calendar conversion (which takes the C library's time-zone
  // lock) is done once per second and thread.
  void GetTime(PalTimeSnapshot* s) override {
    struct Cache {
      time_t second = -1;
      tm local{};
      tm utc{};
    };
    thread_local Cache cache;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The initial -1 forces a conversion on a thread's first call. Milliseconds come from the
    // fresh reading, so they stay exact while the calendar fields are reused.
    if (ts.tv_sec != cache.second) {
      localtime_r(&ts.tv_sec, &cache.local);
      gmtime_r(&ts.tv_sec, &cache.utc);
      cache.second = ts.tv_sec;
    }
    ToSystemTime(cache.local, ts.tv_nsec, &s->local);
    ToSystemTime(cache.utc, ts.tv_nsec, &s->utc);
    // tm_gmtoff is in seconds east of UTC: 7200 gives 120.
    s->utcOffsetMinutes = static_cast<LONG>(cache.local.tm_gmtoff / 60);
  }
  DWORD ProcessId() override { return GetCurrentProcessId(); }
  DWORD ThreadId() override { return GetCurrentThreadId(); }
  DWORD SessionId() override { return 0; }
  bool UserName(std::u16string* name) override {
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggested size, hence the fallback.
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A missing account also returns 0, with found left null, so both are tested. The name points
    // into buf and must be converted before buf goes.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *name = PalUtf8ToUtf16(found->pw_name);
    return true;
  }
  DWORD TickCount() override { return GetTickCount(); }
  std::u16string ModuleName() override {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return u"";
    // readlink adds no terminator, so the length comes from n.
    std::string p(path, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) p = p.substr(slash + 1);
    size_t dot = p.rfind('.');
    // A leading dot is kept: "/opt/tool.bin" gives "tool", but "/opt/.tool" gives ".tool".
    if (dot != std::string::npos && dot > 0) p = p.substr(0, dot);
    return PalUtf8ToUtf16(p);
  }
  std::u16string BuildDate() override { return PalUtf8ToUtf16(__DATE__); }
  std::u16string OsText() override {
    static const std::u16string text = DescribeRunningOs();
    return text;
  }
};

std::atomic<IZqLoggerSystem*> g_testSystem{nullptr};

}  // namespace

IZqLoggerSystem* ZqLoggerDefaultSystem() {
  // Never destroyed: a logger still open at exit (a library whose user never cleaned it up)
  // keeps its watcher and writer threads running through the static destructors, and they
  // call into this object.
  static CSystem* const system = new CSystem;
  return system;
}

IZqLoggerSystem* ZqLoggerSystem() {
  IZqLoggerSystem* s = g_testSystem.load();
  return s ? s : ZqLoggerDefaultSystem();
}

// Ownership stays with the caller.
void ZqLoggerSetTestSystem(IZqLoggerSystem* system) { g_testSystem.store(system); }
