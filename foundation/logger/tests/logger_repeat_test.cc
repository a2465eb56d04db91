// Lines a peer can cause (LogLimited): a flood of one kind keeps what the log held before it
// and is reported by count; other sources and other lines keep their own share.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/logger/logger_repeat.h"
#include "foundation/logger/tests/logger_fixture.h"
#include "pal/format.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kUnknown[] = u"Unknown command received from API. %s";

class LoggerRepeatTest : public LoggerTest {
 protected:
  // A small file (rotated at 10000 bytes, checked every 5000 pieces) written at once, so that
  // an unlimited flood would rotate the first lines away within the test.
  std::unique_ptr<CZqLogger> MakeSmall(DWORD perSource, DWORD total) {
    auto logger = MakeLogger(u"k", 3, 10000, 0x8000, /*queued=*/false);
    logger->SetRepeatLimits(perSource, total);
    CZqLogger::SetProcessLogger(logger.get());
    return logger;
  }
  size_t Count(const std::u16string& text, const std::u16string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::u16string MainFile() { return ReadUtf16(Path("k.txt")); }
};

TEST_F(LoggerRepeatTest, FloodOfOneKindKeepsEarlierLinesAndIsReportedByCount) {
  auto logger = MakeSmall(5, 100);
  CZqLogger::Log(kLogInfo, u"Logs and service registry are worked.");
  for (int i = 0; i < 20000; ++i)
    CZqLogger::LogLimited(u"uid 1000", kLogError, kUnknown, u"Error 0");
  // The minute is over: the next quiet interval reports what was left out.
  m_system.m_tick += CZqLogRepeatLimit::kWindowMs;
  logger->FlushSuppressed();
  const std::u16string text = MainFile();
  EXPECT_EQ(Count(text, u"[INFO]: Logs and service registry are worked."), 1u);
  EXPECT_EQ(Count(text, u"[ERROR]: Unknown command received from API. Error 0\r\n"), 5u);
  EXPECT_EQ(Count(text,
                  u"[ERROR]: Unknown command received from API. Error 0 ... 19995 similar "
                  u"lines from uid 1000 suppressed\r\n"),
            1u);
  EXPECT_FALSE(fs::exists(Path("k(01).txt")));  // nothing was rotated away
  CZqLogger::SetProcessLogger(nullptr);
}

// Each source and each kind of line has its own share; all of them together have one more.
TEST_F(LoggerRepeatTest, DistinctLinesAndSourcesAreNotSuppressed) {
  struct Case {
    const char16_t* name;
    std::vector<std::pair<const char16_t*, const char16_t*>> lines;  // source, format
    DWORD perSource, total;
    size_t written;
  } cases[] = {
      {u"two kinds of one source",
       {{u"uid 1000", u"first %s"}, {u"uid 1000", u"second %s"}},
       3,
       100,
       6},
      {u"one kind of two sources",
       {{u"uid 1000", u"first %s"}, {u"uid 1001", u"first %s"}},
       3,
       100,
       6},
      {u"total over all sources",
       {{u"10.0.0.1", u"first %s"}, {u"10.0.0.2", u"first %s"}},
       3,
       4,
       4},
      {u"no limit", {{u"uid 1000", u"first %s"}}, 0, 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PalUtf16ToUtf8(c.name));
    auto logger = MakeSmall(c.perSource, c.total);
    for (int i = 0; i < 50 / static_cast<int>(c.lines.size()); ++i)
      for (const auto& [source, format] : c.lines)
        CZqLogger::LogLimited(source, kLogError, format, u"x");
    const std::u16string text = MainFile();
    EXPECT_EQ(Count(text, u"x\r\n"), c.written);
    CZqLogger::SetProcessLogger(nullptr);
    logger.reset();
    fs::remove(Path("k.txt"));
  }
}

// A new minute writes lines again, after the report of the last one; a level that is off
// counts nothing.
TEST_F(LoggerRepeatTest, NextMinuteReportsFirstThenWritesAgain) {
  auto logger = MakeSmall(2, 100);
  for (int i = 0; i < 5; ++i) CZqLogger::LogLimited(u"198.51.100.4", kLogError, u"bad hello %d", i);
  CZqLogger::LogLimited(u"198.51.100.4", kLogDebug, u"bad hello %d", 99);  // level 3 is on
  logger->SetLevel(0);
  for (int i = 0; i < 5; ++i)
    CZqLogger::LogLimited(u"198.51.100.4", kLogDebug, u"not counted %d", i);
  m_system.m_tick += CZqLogRepeatLimit::kWindowMs;
  CZqLogger::LogLimited(u"198.51.100.4", kLogError, u"bad hello %d", 7);
  std::vector<std::u16string> lines = Lines(MainFile());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], u"[ERROR]: bad hello 0");
  EXPECT_EQ(lines[1], u"[ERROR]: bad hello 1");
  EXPECT_EQ(lines[2], u"[DEBUG]: bad hello 99 ... 4 similar lines from 198.51.100.4 suppressed");
  EXPECT_EQ(lines[3], u"[ERROR]: bad hello 7");
  CZqLogger::SetProcessLogger(nullptr);
}

// Attributed lines (failed logins) keep their own source and their own share of the total: a
// flood of other limited lines from more sources than the table keeps apart, which also uses
// up the total, neither hides a guesser's first lines nor merges its count into "other
// sources".
TEST_F(LoggerRepeatTest, AttributedLinesKeepTheirSourceWhateverOthersFlood) {
  auto logger = MakeSmall(3, 20);
  for (int i = 0; i < 3 * static_cast<int>(CZqLogRepeatLimit::kMaxKeys); ++i) {
    const std::u16string source = pal::FormatString(u"10.0.%u.%u", DWORD(i / 250), DWORD(i % 250));
    CZqLogger::LogLimited(source.c_str(), kLogError, u"bad hello from %s", source);
  }
  for (int i = 0; i < 8; ++i)
    CZqLogger::LogAttributed(u"192.0.2.9", kLogError, u"Password incorrect. (from %s)",
                             u"192.0.2.9");
  m_system.m_tick += CZqLogRepeatLimit::kWindowMs;
  logger->FlushSuppressed();
  const std::u16string text = MainFile();
  EXPECT_EQ(Count(text, u"[ERROR]: Password incorrect. (from 192.0.2.9)\r\n"), 3u);
  EXPECT_EQ(Count(text, u"[ERROR]: Password incorrect. (from 192.0.2.9) ... 5 similar lines "
                        u"from 192.0.2.9 suppressed\r\n"),
            1u);
  // The flood itself stayed within its total and was reported.
  EXPECT_EQ(Count(text, u"bad hello from 10.0.0.1\r\n"), 1u);
  EXPECT_EQ(Count(text, u"similar lines from other sources suppressed"), 1u);
  CZqLogger::SetProcessLogger(nullptr);
}

}  // namespace
