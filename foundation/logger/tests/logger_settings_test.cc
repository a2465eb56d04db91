// Settings: the values and their bounds, the policy key over the settings key, the level
// written back, and the watcher following changes (also those of another process).
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/logger/tests/logger_fixture.h"
#include "pal/errors.h"
#include "pal/registry.h"

// posix_spawn passes this environment on to the child process, so the tool runs with the same
// variables as the test itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One registry value to write. The type decides which member counts: a REG_DWORD row may leave
// text null, but a REG_SZ row must give a text, because Write builds a string from it.
struct Value {
  const char16_t* name;
  DWORD type;        // REG_DWORD or REG_SZ
  DWORD dword;
  const char16_t* text;
};

// Opens the key if it exists and creates it otherwise, then sets only the values listed; others
// already there stay. An empty list therefore still leaves a key behind, which the empty-policy
// row needs. A failed ASSERT ends only this helper, not the calling test.
void Write(const std::u16string& keyName, const std::vector<Value>& values) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& v : values) {
    if (v.type == REG_DWORD) {
      ASSERT_EQ(RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.dword), 4),
                ERROR_SUCCESS);
    } else {
      std::u16string t(v.text);
      // The size is in bytes and includes the terminating zero: "3" is (1 + 1) * 2 = 4 bytes.
      ASSERT_EQ(RegSetValueExW(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                               static_cast<DWORD>((t.size() + 1) * 2)),
                ERROR_SUCCESS);
    }
  }
  RegCloseKey(key);
}

bool ReadDword(const std::u16string& keyName, const char16_t* name, DWORD* value) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0, size = 4;
  LSTATUS r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  // The type has to be checked as well: the REG_SZ text "3" also takes 4 bytes, so the query alone
  // would succeed and leave character data in *value.
  return r == ERROR_SUCCESS && type == REG_DWORD;
}

// Sizes in the settings are in MiB and the logger reports bytes: 20 gives 20971520, and the 50 MiB
// expected without a setting is 0x3200000.
constexpr DWORD kMiB = 1048576;

TEST_F(LoggerTest, SettingsTable) {
  // One row: what the two keys hold, then what the logger must report. havePolicy is separate from
  // policy because a policy key without values gives other results than no policy key.
  struct Case {
    std::vector<Value> settings;
    bool havePolicy;
    std::vector<Value> policy;
    DWORD level, count, size, maxFiles;
    bool levelWrittenBack;
  } cases[] = {
      {{}, false, {}, 0, 10, 50 * kMiB, 300, true},
      {{{u"RotationLogFileSizeMB", REG_DWORD, 0}}, false, {}, 0, 10, 1000 * kMiB, 300, true},
      {{{u"RotationLogFileSizeMB", REG_DWORD, 5000}}, false, {}, 0, 10, 1000 * kMiB, 300, true},
      {{{u"RotationLogFileSizeMB", REG_DWORD, 20}}, false, {}, 0, 10, 20971520, 300, true},
      {{{u"RotationLogFileNumber", REG_DWORD, 0}}, false, {}, 0, 1, 50 * kMiB, 300, true},
      {{{u"RotationLogFileNumber", REG_DWORD, 250}}, false, {}, 0, 99, 50 * kMiB, 300, true},
      {{{u"RotationLogFileNumber", REG_DWORD, 100}}, false, {}, 0, 99, 50 * kMiB, 300, true},
      {{{u"RotationLogFileNumber", REG_DWORD, 7}}, false, {}, 0, 7, 50 * kMiB, 300, true},
      {{{u"LogLevel", REG_SZ, 0, u"3"}}, false, {}, 3, 10, 50 * kMiB, 300, false},
      {{{u"LogLevel", REG_SZ, 0, u"10"}}, false, {}, 0, 10, 50 * kMiB, 300, false},
      {{{u"LogLevel", REG_DWORD, 2}}, false, {}, 2, 10, 50 * kMiB, 300, false},
      {{{u"OverrideLogMaxFiles", REG_DWORD, 0}}, false, {}, 0, 10, 50 * kMiB, 0, true},
      // The policy wins where it has a value; the count falls back to 10 without one.
      {{{u"LogLevel", REG_DWORD, 0}, {u"RotationLogFileNumber", REG_DWORD, 5},
        {u"RotationLogFileSizeMB", REG_DWORD, 30}},
       true,
       {{u"LogLevel", REG_DWORD, 3}, {u"RotationLogFileSizeMB", REG_DWORD, 20}},
       3, 10, 20 * kMiB, 300, false},
      // An empty policy key: the settings' level and size stay, the count does not.
      {{{u"LogLevel", REG_DWORD, 1}, {u"RotationLogFileNumber", REG_DWORD, 5},
        {u"RotationLogFileSizeMB", REG_DWORD, 30}},
       true, {}, 1, 10, 30 * kMiB, 300, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // Each row gets its own pair of keys, so nothing written for or by an earlier row can leak in:
    // row 12 uses Case12 under both parents.
    std::u16string settings = u"SOFTWARE\\Case" + PalU16(std::to_string(i));
    std::u16string policy = u"Software\\Policies\\Case" + PalU16(std::to_string(i));
    ++i;
    // Without settings the key is not created here, and attaching must still succeed.
    if (!c.settings.empty()) Write(settings, c.settings);
    if (c.havePolicy) Write(policy, c.policy);
    CZqLogger logger(WFolder().c_str(), 0, 0x3200000);
    EXPECT_TRUE(logger.AttachSettingsKey(HKEY_LOCAL_MACHINE, settings.c_str(), false, true));
    // The settings key is attached first and the policy laid over it. The result tells whether the
    // policy key was there, so rows without one expect false.
    EXPECT_EQ(logger.WatchSettingsKey(HKEY_LOCAL_MACHINE, policy.c_str(), false), c.havePolicy);
    EXPECT_EQ(logger.GetLevel(), c.level);
    EXPECT_EQ(logger.GetFileCount(), c.count);
    EXPECT_EQ(logger.GetMaxFileSize(), c.size);
    EXPECT_EQ(logger.GetMaxFiles(), c.maxFiles);
    // 77 is a marker that no row expects, so a failed read cannot pass for a level of 0.
    DWORD written = 77;
    bool present = ReadDword(settings, u"LogLevel", &written);
    // The other rows put a LogLevel into the settings key themselves, so finding one there would
    // prove nothing.
    if (c.levelWrittenBack) {
      EXPECT_TRUE(present);
      EXPECT_EQ(written, 0u);
    }
  }
}

TEST_F(LoggerTest, SizeByLevelAndTheRecordsLimit) {
  // The level is written before the logger is created, and no size is given, so the size checked
  // below follows from level 3 alone: 0x6400000 is 100 MiB, twice the 50 MiB seen at level 0.
  Write(u"Software\\Verdanto\\Corvex 3", {{u"LogLevel", REG_DWORD, 3}});
  LoggerCreateParams p = CorvexParams();
  std::unique_ptr<CZqLogger> logger(CreateLogger(p));
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->GetLevel(), 3u);
  EXPECT_EQ(logger->GetMaxFileSize(), 0x6400000u);
  // Creation must fail with null, not with a half-configured logger, when the settings key name is
  // missing; the next call checks the same for a null root key.
  p.pszSettingsKey = nullptr;
  EXPECT_EQ(CreateLogger(p), nullptr);
  EXPECT_EQ(CreateServiceLogger(nullptr, u"x", u"a", u"b", u"c", 35, 1, 1, 0), nullptr);
}

TEST_F(LoggerTest, SetLevelWritesTheSettingsKey) {
  const std::u16string key = u"SOFTWARE\\Verdanto\\Quillory (Server)";
  std::unique_ptr<CZqLogger> logger(CreateServiceLogger(HKEY_LOCAL_MACHINE, key.c_str(), u"Verdanto",
                                                        u"Quillory (Server)", u"kelvard", 35, 1, 1, 0));
  ASSERT_NE(logger, nullptr);
  DWORD v = 99;
  ASSERT_TRUE(ReadDword(key, u"LogLevel", &v));
  EXPECT_EQ(v, 0u);  // written back at start
  // The key is read back below without waiting, so SetLevel must have stored the value by the time
  // it returns.
  logger->SetLevel(3);
  DWORD level = 0;
  EXPECT_EQ(logger->GetLevel(&level), 3u);
  EXPECT_EQ(level, 3u);
  ASSERT_TRUE(ReadDword(key, u"LogLevel", &v));
  EXPECT_EQ(v, 3u);
}

// The policy rules while it exists; a settings change is not applied meanwhile; deleting
// the policy hands control back to the settings key.
TEST_F(LoggerTest, WatcherFollowsPolicyAndSettings) {
  const std::u16string settings = u"SOFTWARE\\Verdanto\\Quillory (Server)";
  const std::u16string policy = u"Software\\Policies\\Verdanto\\Quillory (Server)\\Logging";
  // Both keys exist before the logger starts, with different levels, so the first check shows
  // which of them won.
  Write(settings, {{u"LogLevel", REG_DWORD, 0}});
  Write(policy, {{u"LogLevel", REG_DWORD, 3}});
  std::unique_ptr<CZqLogger> logger(CreateServiceLogger(HKEY_LOCAL_MACHINE, settings.c_str(), u"Verdanto",
                                                        u"Quillory (Server)", u"kelvard", 35, 1, 1, 0));
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->WatchSettingsKey(HKEY_LOCAL_MACHINE, policy.c_str(), true));
  EXPECT_EQ(logger->GetLevel(), 3u);

  Write(settings, {{u"LogLevel", REG_DWORD, 2}});
  // A policy change after it shows that the watcher has been through both.
  Write(policy, {{u"OverrideLogMaxFiles", REG_DWORD, 7}});
  // Changes arrive through the watcher, so the test polls for up to 20 s. This wait is an ASSERT
  // because the level check after it means nothing until the watcher has run.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return logger->GetMaxFiles() == 7; }, std::chrono::seconds(20)));
  EXPECT_EQ(logger->GetLevel(), 3u);

  // The level must become 2, the value written while the policy still ruled, so the settings key
  // has to be read again once the policy is gone.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, policy.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return logger->GetLevel() == 2; }, std::chrono::seconds(20)));

  // Without a policy, settings changes apply.
  Write(settings, {{u"RotationLogFileSizeMB", REG_DWORD, 20}});
  EXPECT_TRUE(kvtest::WaitUntil([&] { return logger->GetMaxFileSize() == 20971520u; },
                                std::chrono::seconds(20)));
}

#ifdef KELVARD_REG_TOOL
// Another process sets "LogLevel"; the running logger follows.
TEST_F(LoggerTest, LevelChangedByAnotherProcessReachesTheLogger) {
  const std::u16string settings = u"SOFTWARE\\Verdanto\\Quillory (Server)";
  std::unique_ptr<CZqLogger> logger(CreateServiceLogger(HKEY_LOCAL_MACHINE, settings.c_str(), u"Verdanto",
                                                        u"Quillory (Server)", u"kelvard", 35, 1, 1, 0));
  ASSERT_NE(logger, nullptr);
  // Starting from 0 makes sure that the 3 awaited at the end comes from the other process.
  ASSERT_EQ(logger->GetLevel(), 0u);
  std::string tool = KELVARD_REG_TOOL;
  std::vector<std::string> args = {tool, "set", "HKLM\\SOFTWARE\\Verdanto\\Quillory (Server)",
                                   "LogLevel", "REG_DWORD", "3"};
  // The pointers refer to the strings in args, which must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns the error number itself, and it takes the path as given, without searching
  // PATH.
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  // Waiting for the child ensures that its write is finished before polling starts. The exit code
  // is valid only after WIFEXITED confirms a normal exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return logger->GetLevel() == 3; }, std::chrono::seconds(20)));
}
#endif

// The watcher closes files that have been quiet for 2 s at each quiet interval.
TEST_F(LoggerTest, WatcherClosesIdleFiles) {
  // Shortens the watcher's interval before the logger is created, so the test need not wait for
  // the usual one.
  m_system.m_idleInterval = 20;
  std::unique_ptr<CZqLogger> logger(CreateServiceLogger(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Idle", u"Verdanto",
                                                        u"Quillory (Server)", u"kelvard", 35, 1, 1, 0));
  ASSERT_NE(logger, nullptr);
  logger->LogTaggedLine(u"Service", u"one");
  logger->Flush();
  std::string path = m_root.path() + "/var/log/Verdanto/Quillory (Server)/kelvard.txt";
  // Looks for the log file among the targets of this process's descriptor links. A descriptor may
  // be closed by another thread between listing and reading; the error code overload then gives an
  // empty path, which does not match.
  auto isOpen = [&] {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == fs::path(path)) return true;
    }
    return false;
  };
  // Without this check the wait below would also pass for a file that was never opened.
  EXPECT_TRUE(isOpen());
  // Moves the fake clock by 2500, past the 2 s limit, without any real delay.
  m_system.m_tick += 2500;
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !isOpen(); }));
}

}  // namespace
