/*
 * Checks the platform layer's tick counter, its time conversions and the folders it hands out. The
 * path tests change process-wide environment variables, so each has to leave the environment as it
 * found it, either through a scoped root or by restoring the variable by hand. Expected folders
 * are built from the scoped root's path.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pal/errors.h"
#include "pal/paths.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "pal/time.h"

namespace {

TEST(Time, TickIsMonotonicAndWrapSafe) {
  DWORD a = GetTickCount();
  ULONGLONG a64 = GetTickCount64();
  DWORD b = GetTickCount();
  EXPECT_LE(PalTickElapsed(a, b), 1000u);
  // The cast keeps the low 32 bits and the subtraction is modulo 2^32, so the check also holds if
  // the counter wraps between the reads. A tick that ran backwards would give a huge difference
  // and fail.
  EXPECT_EQ(static_cast<DWORD>(a64) - a <= 1000u, true);
  // Elapsed time across the 32-bit wrap.
  EXPECT_EQ(PalTickElapsed(0xFFFFFFF0u, 0x10u), 0x20u);
}

TEST(Time, SnapshotAgreesWithItselfAndFileTimeRoundTrips) {
  PalTimeSnapshot s;
  PalGetTimeSnapshot(&s);
  EXPECT_EQ(s.local.wMilliseconds, s.utc.wMilliseconds);
  EXPECT_EQ(s.local.wSecond, s.utc.wSecond);
  int localMin = s.local.wHour * 60 + s.local.wMinute;
  int utcMin = s.utc.wHour * 60 + s.utc.wMinute;
  // The remainder keeps the sign in C++, so a day is added before the second one. Local 01:00
  // against UTC 23:00 gives 60 - 1380 = -1320, which becomes 120 minutes ahead.
  int diff = ((localMin - utcMin) % 1440 + 1440) % 1440;
  EXPECT_EQ(diff, ((s.utcOffsetMinutes % 1440) + 1440) % 1440);

  // The third field is the weekday, passed as 0 although the date is a Thursday; the 4 read back
  // shows that it is derived from the date.
  SYSTEMTIME st{2024, 2, 0, 29, 23, 59, 58, 999};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wMilliseconds, 999);
  SYSTEMTIME bad{2024, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

// Dates that do not exist are refused, not carried into the next month, and the failure
// says why in the last error, as callers log it.
TEST(Time, SystemTimeToFileTimeRefusesDatesThatDoNotExist) {
  struct Case {
    WORD year, month, day;
    bool valid;
  };
  // The century years test the full leap rule: 2000 divides by 400 and has a 29 February, 2100
  // does not.
  const Case cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {2000, 2, 29, true}, {1900 + 200, 2, 29, false},
      {2024, 4, 30, true},  {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false},
      {2024, 1, 0, false},
  };
  for (const Case& c : cases) {
    SYSTEMTIME st{c.year, c.month, 0, c.day, 12, 0, 0, 0};
    FILETIME ft{};
    // Cleared for each case, so the code checked after a refusal cannot be left over from an
    // earlier one.
    SetLastError(0);
    const BOOL ok = SystemTimeToFileTime(&st, &ft);
    EXPECT_EQ(ok != FALSE, c.valid) << c.year << "-" << c.month << "-" << c.day;
    if (ok) {
      SYSTEMTIME back;
      ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
      EXPECT_EQ(back.wMonth, c.month);
      EXPECT_EQ(back.wDay, c.day);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.year << "-" << c.month << "-" << c.day;
    }
  }
}

TEST(Paths, KnownFoldersLiveUnderTheRoot) {
  kvtest::ScopedRoot root;
  EXPECT_EQ(PalRootDir(), root.path());
  EXPECT_EQ(PalPipeDir(), root.path() + "/run/kelvard");
  EXPECT_EQ(PalServiceDataDir(), root.path() + "/var/lib/kelvard");
  WCHAR buf[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, buf), S_OK);
  EXPECT_EQ(PalUtf16ToUtf8(buf), root.path() + "/var/log");
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, 0, buf), S_OK);
  EXPECT_EQ(PalUtf16ToUtf8(buf), root.path() + "/usr/lib/kelvard");
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7f, nullptr, 0, buf), E_INVALIDARG);

  DWORD n = GetTempPathW(MAX_PATH, buf);
  ASSERT_GT(n, 0u);
  // Unlike the other folders, the temp path ends in a slash.
  EXPECT_EQ(PalUtf16ToUtf8(buf), root.path() + "/var/lib/kelvard/");
  struct stat st;
  ASSERT_EQ(stat((root.path() + "/var/lib/kelvard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the service's private folder";
  // Too small a buffer gives the size needed, terminator included.
  EXPECT_EQ(GetTempPathW(3, buf), n + 1);
}

// The user's own folder is where the user's registry hive lives; without HOME it comes from
// the password database, never from a folder every user can write to.
TEST(Paths, UserFolderComesFromTheUserAndNeverFromTmp) {
  kvtest::ScopedRoot root;  // restores XDG_CONFIG_HOME
  const char* home = getenv("HOME");
  // Copied because the pointer from getenv may not survive the unsetenv below.
  const std::string savedHome = home ? home : "";
  WCHAR buf[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, buf), S_OK);
  EXPECT_EQ(PalUtf16ToUtf8(buf), root.path() + "/home/.config");

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  const passwd* pw = getpwuid(geteuid());
  const LONG hr = SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, buf);
  // Restored before the assertions: a failing ASSERT leaves the test at once and would leave HOME
  // unset for later tests.
  if (home) setenv("HOME", savedHome.c_str(), 1);
  if (pw && pw->pw_dir && *pw->pw_dir) {
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(PalUtf16ToUtf8(buf), std::string(pw->pw_dir) + "/.config");
  } else {
    EXPECT_EQ(hr, E_FAIL);
  }
}

TEST(Paths, BackslashesBecomeSlashes) {
  EXPECT_EQ(PalPathToNative(u"C:\\x\\y.log"), "C:/x/y.log");
  EXPECT_EQ(PalPathToNative(static_cast<LPCWSTR>(nullptr)), "");
}

TEST(Paths, DefaultRootIsSlash) {
  const char* old = getenv("KELVARD_ROOT");
  std::string saved = old ? old : "";
  unsetenv("KELVARD_ROOT");
  // An empty root lets "/run/kelvard" be appended without a double slash.
  EXPECT_EQ(PalRootDir(), "");
  EXPECT_EQ(PalPipeDir(), "/run/kelvard");
  if (old) setenv("KELVARD_ROOT", saved.c_str(), 1);
}

}  // namespace
