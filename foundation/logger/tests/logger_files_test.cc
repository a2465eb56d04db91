// Log files: rotation and renumbering, the header of a new file, restart, a folder deleted
// or replaced while running, planted links, idle close, dated names and their reuse, and the
// clean-up of old files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/logger/tests/logger_fixture.h"
#include "pal/errors.h"
#include "pal/registry.h"

namespace {

namespace fs = std::filesystem;

const std::u16string kHeaderLine =
    u"2026.10.24 09:15:02.117 (+02:00) [4312] [4316] [SERVICE]: Build Oct 23 2026. "
    u"Windows 11 24H2 (build 26100), 64-bit ARM";

// Whether this process holds a descriptor open on the file.
bool IsOpenInProcess(const std::string& path) {
  std::error_code ec;
  std::string want = fs::canonical(path, ec).string();
  if (ec) return false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    char target[4096];
    ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) return true;
  }
  return false;
}

void SetMtime(const std::string& path, time_t seconds) {
  struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

class LoggerFilesTest : public LoggerTest {
 protected:
  // A logger whose sinks carry the header (built before the main file is added).
  std::unique_ptr<CZqLogger> MakeWithHeader(const char16_t* name, DWORD maxSize, bool queued,
                                            DWORD fileCount = 10) {
    auto logger = std::make_unique<CZqLogger>(WFolder().c_str(), 3, maxSize);
    EXPECT_TRUE(logger->StartThreadPool());
    logger->SetQueued(queued);
    logger->SetPrefixFlags(0x804F);
    logger->BuildHeader();
    // Lines below are compared without the padding to the header's width.
    CZqLogger::ResetPrefixWidthForTesting();
    logger->SetPrefixFlags(0x8000);
    if (fileCount != 10) {
      // The count comes from the settings; a key with only this value sets it.
      HKEY key;
      EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\LoggerFilesTest", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegSetValueExW(key, u"RotationLogFileNumber", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&fileCount), 4);
      RegCloseKey(key);
      EXPECT_TRUE(logger->AttachSettingsKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\LoggerFilesTest", false, false));
      EXPECT_EQ(logger->GetFileCount(), fileCount);
    }
    EXPECT_TRUE(logger->AddMainLogFile(name, nullptr));
    return logger;
  }
  void Fill(const std::string& file, size_t bytes, char16_t c) {
    WriteUtf16(Path(file), std::u16string(bytes / 2, c));
  }
};

TEST_F(LoggerFilesTest, FullFileAtStartBecomesNumberOne) {
  fs::create_directories(m_folder);
  Fill("k.txt", 3000, u'o');
  auto logger = MakeWithHeader(u"k", 1000, true);
  logger->LogLine(kLogInfo, u"first");
  logger.reset();
  EXPECT_EQ(ReadUtf16(Path("k(01).txt")), std::u16string(1500, u'o'));
  EXPECT_EQ(ReadUtf16(Path("k.txt")), u"\r\n" + kHeaderLine + u"\r\n[INFO]: first\r\n");
}

// With 10 rotated files and a count of 10, (01) goes, (02)..(10) become (01)..(09) and the
// full file becomes (10).
TEST_F(LoggerFilesTest, RotationRenumbersUnderTheCountLimit) {
  fs::create_directories(m_folder);
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    snprintf(name, sizeof name, "k(%02d).txt", i);
    WriteUtf16(Path(name), u"r" + PalU16(std::to_string(i)));
  }
  Fill("k.txt", 3000, u'm');
  auto logger = MakeWithHeader(u"k", 1000, true);
  logger->LogLine(kLogInfo, u"after");
  logger.reset();
  for (int i = 1; i <= 9; ++i) {
    char name[32];
    snprintf(name, sizeof name, "k(%02d).txt", i);
    EXPECT_EQ(ReadUtf16(Path(name)), u"r" + PalU16(std::to_string(i + 1))) << name;
  }
  EXPECT_EQ(ReadUtf16(Path("k(10).txt")), std::u16string(1500, u'm'));
  EXPECT_FALSE(fs::exists(Path("k(11).txt")));
  EXPECT_EQ(Lines(ReadUtf16(Path("k.txt"))).back(), u"[INFO]: after");
}

// The size is checked on the first piece and every 5000th after it; with one kept file the
// older rotation is replaced.
TEST_F(LoggerFilesTest, RotationWhileRunningEvery5000Pieces) {
  auto logger = MakeWithHeader(u"k", 10000, /*queued=*/false, /*fileCount=*/1);
  for (int i = 0; i < 12000; ++i) logger->LogLine(kLogInfo, u"line %05d", i);
  logger.reset();
  std::vector<std::u16string> rotated = Lines(ReadUtf16(Path("k(01).txt")));
  std::vector<std::u16string> main = Lines(ReadUtf16(Path("k.txt")));
  ASSERT_FALSE(rotated.empty());
  ASSERT_GE(main.size(), 3u);
  EXPECT_EQ(rotated[2], u"[INFO]: line 05000");  // after the file's header
  EXPECT_EQ(rotated.back(), u"[INFO]: line 09999");
  EXPECT_EQ(main[1], kHeaderLine);
  EXPECT_EQ(main[2], u"[INFO]: line 10000");
  EXPECT_EQ(main.back(), u"[INFO]: line 11999");
  EXPECT_FALSE(fs::exists(Path("k(02).txt")));
}

// When the full file cannot be moved aside it is kept and appended to; nothing is lost.
TEST_F(LoggerFilesTest, FailedRotationKeepsTheFile) {
  fs::create_directories(m_folder + "k(01).txt/blocker");
  Fill("k.txt", 3000, u'm');
  auto logger = MakeWithHeader(u"k", 1000, true, 1);
  logger->LogLine(kLogInfo, u"kept");
  logger.reset();
  std::u16string text = ReadUtf16(Path("k.txt"));
  EXPECT_EQ(text.substr(0, 1500), std::u16string(1500, u'm'));
  EXPECT_EQ(text.substr(1500), u"[INFO]: kept\r\n");
  EXPECT_TRUE(fs::is_directory(Path("k(01).txt")));
}

TEST_F(LoggerFilesTest, RestartEmptiesTheFileAndWritesTheHeader) {
  auto logger = MakeWithHeader(u"k", 0x3200000, true);
  logger->LogLine(kLogInfo, u"one");
  logger->Flush();
  logger->RestartLogFile(0);
  logger->LogLine(kLogInfo, u"two");
  logger.reset();
  EXPECT_EQ(ReadUtf16(Path("k.txt")), u"\r\n" + kHeaderLine + u"\r\n[INFO]: two\r\n");
}

TEST_F(LoggerFilesTest, DeletedFolderIsCreatedAgainWithAHeader) {
  auto logger = MakeWithHeader(u"k", 0x3200000, true);
  logger->LogLine(kLogInfo, u"one");
  logger->Flush();
  fs::remove_all(m_folder);
  logger->LogLine(kLogInfo, u"two");
  logger->Flush();
  EXPECT_EQ(ReadUtf16(Path("k.txt")), u"\r\n" + kHeaderLine + u"\r\n[INFO]: two\r\n");
  // The file alone deleted while open: the next line starts a new one.
  fs::remove(Path("k.txt"));
  logger->LogLine(kLogInfo, u"three");
  logger.reset();
  EXPECT_EQ(ReadUtf16(Path("k.txt")), u"\r\n" + kHeaderLine + u"\r\n[INFO]: three\r\n");
}

// A folder replaced by a link, and a link planted at the file's name: nothing is written
// through either.
TEST_F(LoggerFilesTest, LinksNeverRedirectWrites) {
  auto logger = MakeWithHeader(u"k", 0x3200000, true);
  logger->LogLine(kLogInfo, u"one");
  logger->Flush();
  std::string elsewhere = m_root.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(fs::path(m_folder).parent_path(), m_root.path() + "/moved");
  fs::create_directory_symlink(elsewhere, fs::path(m_folder).parent_path());
  logger->LogLine(kLogInfo, u"two");
  logger->Flush();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Back to a real folder, with a link where the file should be.
  fs::remove(fs::path(m_folder).parent_path());
  fs::create_directories(m_folder);
  std::string victim = m_root.path() + "/victim";
  WriteUtf16(victim, u"keep");
  fs::create_symlink(victim, Path("k.txt"));
  m_system.m_tick += 6000;  // past the folder check's hold time
  logger->LogLine(kLogInfo, u"three");
  logger.reset();
  EXPECT_EQ(ReadUtf16(victim), u"keep");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LoggerFilesTest, IdleFilesAreClosedAndReopenedForAppending) {
  auto logger = MakeWithHeader(u"k", 0x3200000, true);
  logger->LogLine(kLogInfo, u"one");
  logger->Flush();
  EXPECT_TRUE(IsOpenInProcess(Path("k.txt")));
  m_system.m_tick += 1500;
  logger->CloseIdleFiles();
  EXPECT_TRUE(IsOpenInProcess(Path("k.txt")));
  m_system.m_tick += 600;  // 2100 ms since the write
  logger->CloseIdleFiles();
  EXPECT_FALSE(IsOpenInProcess(Path("k.txt")));
  logger->LogLine(kLogInfo, u"two");
  logger.reset();
  EXPECT_EQ(ReadUtf16(Path("k.txt")),
            u"\r\n" + kHeaderLine + u"\r\n[INFO]: one\r\n[INFO]: two\r\n");
}

// A dated file written by the same session and process within the hour is continued.
TEST_F(LoggerFilesTest, DatedFileIsReusedWithinTheHour) {
  struct Case {
    int minutesAgo;
    bool reused;
  } cases[] = {{59, true}, {61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutesAgo);
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    std::string old = "extra-k-0-4312_2026-10-24-081000.txt";
    WriteUtf16(Path(old), u"old\r\n");
    SetMtime(Path(old), FakeLoggerSystem::UtcNow() - c.minutesAgo * 60);
    // Another process's file is never taken.
    WriteUtf16(Path("extra-k-0-999_2026-10-24-091000.txt"), u"x");
    auto logger = MakeWithHeader(u"k", 0x3200000, true);
    int id = logger->AddLogFile(u"extra", false);
    ASSERT_EQ(id, 1);
    logger->WriteLine(id, u"DATE", u"dated");
    logger.reset();
    std::string fresh = "extra-k-0-4312_2026-10-24-091502.txt";
    if (c.reused) {
      EXPECT_EQ(Lines(ReadUtf16(Path(old))).back(), u"[DATE]: dated");
      EXPECT_FALSE(fs::exists(Path(fresh)));
    } else {
      EXPECT_EQ(ReadUtf16(Path(old)), u"old\r\n");
      EXPECT_EQ(Lines(ReadUtf16(Path(fresh))).back(), u"[DATE]: dated");
    }
    EXPECT_EQ(ReadUtf16(Path("extra-k-0-999_2026-10-24-091000.txt")), u"x");
  }
}

TEST_F(LoggerFilesTest, ModuleFileReplacesTheMainFile) {
  auto logger = MakeWithHeader(u"zqqvapi", 0x3200000, true);
  logger->LogLine(kLogInfo, u"main");
  EXPECT_EQ(logger->AddModuleLogFile(), 0);
  logger->LogLine(kLogInfo, u"module");
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(logger->GetLogFilePath(path));
  EXPECT_EQ(PalUtf16ToUtf8(path), Path("kelvard-zqqvapi-0-4312_2026-10-24-091502.txt"));
  logger.reset();
  EXPECT_EQ(Lines(ReadUtf16(Path("zqqvapi.txt"))).back(), u"[INFO]: main");
  EXPECT_EQ(Lines(ReadUtf16(Path("kelvard-zqqvapi-0-4312_2026-10-24-091502.txt"))).back(),
            u"[INFO]: module");
}

// Rotated dated files older than 90 days go; of the dated files at most the configured
// number is kept, the oldest going first; the main files are never touched.
TEST_F(LoggerFilesTest, CleanupOfOldFiles) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Verdanto\\Corvex 3", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD three = 3;
  RegSetValueExW(key, u"OverrideLogMaxFiles", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 4);
  RegCloseKey(key);

  m_folder = m_root.path() + "/var/log/Verdanto/Corvex 3/";
  fs::create_directories(m_folder);
  const time_t now = FakeLoggerSystem::UtcNow();
  const time_t day = 86400;
  struct File {
    const char* name;
    time_t age;
    bool kept;
  } files[] = {
      {"kelvard-zqqvapi-0-100_2026-07-01-101010(01).txt", 91 * day, false},  // expired
      {"kelvard-zqqvapi-0-101_2026-07-20-101010(01).txt", 89 * day, false},  // oldest left
      {"kelvard-zqqvapi-0-102_2026-10-01-101010.txt", 20 * day, false},
      {"kelvard-zqqvapi-0-103_2026-10-02-101010.txt", 19 * day, false},
      {"kelvard-zqqvapi-0-104_2026-10-03-101010.txt", 18 * day, true},
      {"kelvard-zqqvapi-0-105_2026-10-04-101010.txt", 17 * day, true},
      {"zqqvapi.txt", 200 * day, true},
      {"zqqvapi(01).txt", 200 * day, true},
  };
  for (const auto& f : files) {
    WriteUtf16(Path(f.name), u"x");
    SetMtime(Path(f.name), now - f.age);
  }
  LoggerCreateParams p = CorvexParams();
  std::unique_ptr<CZqLogger> logger(CreateLogger(p));
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->GetMaxFiles(), 3u);
  EXPECT_EQ(logger->AddModuleLogFile(), 0);
  ASSERT_TRUE(logger->WaitForCleanup(10000));
  for (const auto& f : files) EXPECT_EQ(fs::exists(Path(f.name)), f.kept) << f.name;
}

TEST_F(LoggerFilesTest, SinksByIdAndTheMainPath) {
  auto logger = MakeWithHeader(u"k", 0x3200000, true);
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(logger->GetLogFilePath(path));
  EXPECT_EQ(PalUtf16ToUtf8(path), Path("k.txt"));
  EXPECT_FALSE(logger->GetLogFilePath(nullptr));
  int a = logger->AddLogFile(u"dumpA", false);
  int b = logger->AddLogFile(u"dumpB", false);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  logger->WriteLine(b, u"DUMP", u"to b %d", 2);
  logger->WriteLine(a, u"DUMP", u"to a %d", 1);
  logger.reset();
  EXPECT_EQ(Lines(ReadUtf16(Path("dumpA-k-0-4312_2026-10-24-091502.txt"))).back(), u"[DUMP]: to a 1");
  EXPECT_EQ(Lines(ReadUtf16(Path("dumpB-k-0-4312_2026-10-24-091502.txt"))).back(), u"[DUMP]: to b 2");
}

}  // namespace
