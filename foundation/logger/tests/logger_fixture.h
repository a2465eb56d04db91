// A logger test's world: its own root folder and a fixed clock, process id, thread id and
// user, so that the files it writes can be compared byte for byte.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger/logger.h"
#include "foundation/logger/logger_system.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

class FakeLoggerSystem : public IZqLoggerSystem {
 public:
  FakeLoggerSystem() {
    // 2026-10-24 09:15:02.117 local, two hours east of UTC.
    m_time.local = {2026, 10, 6, 24, 9, 15, 2, 117};
    m_time.utc = {2026, 10, 6, 24, 7, 15, 2, 117};
    m_time.utcOffsetMinutes = 120;
  }
  void GetTime(PalTimeSnapshot* s) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    *s = m_time;
  }
  DWORD ProcessId() override { return 4312; }
  DWORD ThreadId() override { return 4316; }
  DWORD SessionId() override { return 0; }
  bool UserName(std::u16string* name) override {
    if (!m_bUserKnown) return false;
    *name = u"kvuser";
    return true;
  }
  DWORD TickCount() override { return m_tick.load(); }
  std::u16string ModuleName() override { return u"kelvard"; }
  std::u16string BuildDate() override { return u"Oct 23 2026"; }
  std::u16string OsText() override { return u"Windows 11 24H2 (build 26100), 64-bit ARM"; }
  DWORD IdleIntervalMs() override { return m_idleInterval.load(); }

  void SetOffset(LONG minutes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_time.utcOffsetMinutes = minutes;
  }
  // Seconds since 1970 of the fixed UTC time.
  static time_t UtcNow() { return 1792826102; }

  std::atomic<DWORD> m_tick{100000};
  std::atomic<DWORD> m_idleInterval{4000};
  std::atomic<bool> m_bUserKnown{true};

 private:
  std::mutex m_mutex;
  PalTimeSnapshot m_time{};
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CZqLogger::SetSystemForTesting(&m_system);
    CZqLogger::ResetPrefixWidthForTesting();
    CZqLogger::SetProcessLogger(nullptr);
    m_folder = m_root.path() + "/logs/";
  }
  void TearDown() override {
    CZqLogger::SetProcessLogger(nullptr);
    CZqLogger::SetSystemForTesting(nullptr);
  }

  // The folder in the Windows form the logger keeps ("...\logs\").
  std::u16string WFolder() const {
    std::u16string f = PalUtf8ToUtf16(m_folder);
    f.back() = u'\\';
    return f;
  }
  // What the connection library asks of CreateLogger: its settings key, names and the size
  // of a file for each level.
  static LoggerCreateParams CorvexParams() {
    LoggerCreateParams p;
    p.hRoot = HKEY_LOCAL_MACHINE;
    p.pszSettingsKey = u"Software\\Verdanto\\Corvex 3";
    p.pszCompany = u"Verdanto";
    p.pszProduct = u"Corvex 3";
    p.pszFileName = u"zqqvapi";
    p.sizeByLevel = {{2, 0x3200000}, {3, 0x6400000}};
    return p;
  }
  // A logger on the test folder with a main file `name`, no settings.
  std::unique_ptr<CZqLogger> MakeLogger(const char16_t* name, DWORD level = 3,
                                        DWORD maxSize = 0x3200000, DWORD flags = 0x8000,
                                        bool queued = true) {
    auto logger = std::make_unique<CZqLogger>(WFolder().c_str(), level, maxSize);
    EXPECT_TRUE(logger->StartThreadPool());
    logger->SetQueued(queued);
    logger->SetPrefixFlags(flags);
    EXPECT_TRUE(logger->AddMainLogFile(name, nullptr));
    return logger;
  }

  std::string Path(const std::string& file) const { return m_folder + file; }
  static std::u16string ReadUtf16(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return text;
  }
  static void WriteUtf16(const std::string& path, const std::u16string& text) {
    std::ofstream out(path, std::ios::binary);
    for (char16_t c : text) {
      out.put(static_cast<char>(c & 0xFF));
      out.put(static_cast<char>(c >> 8));
    }
  }
  // The lines of a file, without their CR LF.
  static std::vector<std::u16string> Lines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (;;) {
      size_t end = text.find(u"\r\n", start);
      if (end == std::u16string::npos) break;
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  kvtest::ScopedRoot m_root;
  FakeLoggerSystem m_system;
  std::string m_folder;
};
