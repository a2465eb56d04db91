// Lines: the byte-exact file of the service logger, levels and tags, cuts, format errors,
// hex dumps, prefix pieces and widths, the last error, and lines of many threads.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/tests/logger_fixture.h"
#include "pal/errors.h"
#include "pal/registry.h"

namespace {

namespace fs = std::filesystem;

// Sends lines through loggers that write under the test's own root folder, destroys each logger so
// that its queue reaches the file, then reads the UTF-16 text back and compares it. The blanks
// expected after a prefix depend on the order of lines: text starts at the widest prefix the
// process has built so far, a width shared by all loggers and reset in SetUp. Levels are plain
// numbers from 0 for errors upwards, and a line passes when its number is not above the configured
// one. The last two tests need no file and check error texts and the static level gate directly.
const char16_t kOsText[] = u"Windows 11 24H2 (build 26100), 64-bit ARM";

// The service's start as its main runs it, in a file compared byte for byte.
TEST_F(LoggerTest, ServiceLogGoldenFile) {
  CZqLogger* logger =
      CreateServiceLogger(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Verdanto\\Quillory (Server)", u"Verdanto",
                          u"Quillory (Server)", u"kelvard", 35, 1, 1, 0);
  ASSERT_NE(logger, nullptr);
  CZqLogger::SetProcessLogger(logger);
  // 0x800F switches on date, time, process id, thread id and tag, but not the UTC offset (0x40).
  // Only the header carries the offset, so its prefix is 58 characters wide; the "[Service]:"
  // prefix below takes 48 and gets 10 blanks to line up with it.
  logger->SetPrefixFlags(0x800F);
  CZqLogger::LogTagged(u"Service", u"Start service. Version program %X. Version protocol %X.",
                       0x60302, 0x50102);
  CZqLogger::Log(kLogDebug, u"not written at level 0");
  logger->SetLevel(3);
  CZqLogger::Log(kLogDebug, u"Logs and service registry are worked.");
  CZqLogger::Log(kLogTrace, u"not written at level 3");
  logger->SetLevel(10);
  CZqLogger::Log(kLogTrace, u"Connection library started (%s).", "zqqvapi");
  const unsigned char bytes[] = {0x0A, 0xFF, 0x10};
  CZqLogger::LogHexDump(10, bytes, sizeof bytes, u"Buffer:");
  CZqLogger::Log(kLogWarning, u"Device %s: %S", u"Flash \u00fc\u2713", "narrow");
  CZqLogger::Log(kLogError, u"");  // formats to nothing: no line
  // The static entry points reach the logger through this pointer, so it is cleared before the
  // object goes away. TearDown clears it too, but only after the test body has ended.
  CZqLogger::SetProcessLogger(nullptr);
  delete logger;  // every queued line reaches the file

  std::string path = m_root.path() + "/var/log/Verdanto/Quillory (Server)/kelvard.txt";
  const std::u16string expected =
      u"\r\n2026.10.24 09:15:02.117 (+02:00) [4312] [4316] [SERVICE]: Build Oct 23 2026. " +
      std::u16string(kOsText) + u"\r\n" +
      u"2026.10.24 09:15:02.117 [4312] [4316] [Service]:          "
      u"Start service. Version program 60302. Version protocol 50102.\r\n"
      u"2026.10.24 09:15:02.117 [4312] [4316] [DEBUG]:            "
      u"Logs and service registry are worked.\r\n"
      u"2026.10.24 09:15:02.117 [4312] [4316] [LOGLEVEL:4 ]:      "
      u"Connection library started (zqqvapi).\r\n"
      u"2026.10.24 09:15:02.117 [4312] [4316] [LOGLEVEL:10]:      "
      u"Buffer: 0a ff 10\r\n"
      u"2026.10.24 09:15:02.117 [4312] [4316] [WARNING]:          "
      u"Device Flash \u00fc\u2713: narrow\r\n";
  std::u16string actual = ReadUtf16(path);
  EXPECT_EQ(PalUtf16ToUtf8(actual), PalUtf16ToUtf8(expected));
  // ReadUtf16 drops an odd last byte, so the text comparison alone would not notice one; the size
  // in bytes does.
  EXPECT_EQ(fs::file_size(path), expected.size() * 2);  // no byte-order mark

  // For a person: `iconv -f UTF-16LE` shows it.
  fs::copy_file(path, kvtest::ArtifactsDir() + "/kelvard-service-log.txt",
                fs::copy_options::overwrite_existing);

  // The folder and file are not open to everyone.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((m_root.path() + "/var/log/Verdanto/Quillory (Server)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Each row logs one line through its own logger and file (lv0, lv1 and so on), and IsLevelEnabled
// must agree with what the file shows. Numbers above 3 have no name and appear as LOGLEVEL, padded
// to two places.
TEST_F(LoggerTest, LevelFilterTable) {
  struct Case {
    DWORD configured;
    DWORD line;
    bool written;
    const char16_t* tag;
  } cases[] = {
      {0, 0, true, u"[ERROR]"},   {0, 1, false, nullptr},        {3, 2, true, u"[INFO]"},
      {3, 3, true, u"[DEBUG]"},   {3, 4, false, nullptr},        {10, 4, true, u"[LOGLEVEL:4 ]"},
      {10, 9, true, u"[LOGLEVEL:9 ]"}, {10, 11, false, nullptr}, {1, 1, true, u"[WARNING]"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured << "/" << c.line);
    std::u16string name = u"lv" + PalU16(std::to_string(i++));
    auto logger = MakeLogger(name.c_str(), c.configured);
    EXPECT_EQ(logger->IsLevelEnabled(c.line), c.written);
    logger->LogLine(c.line, u"line %u", c.line);
    logger.reset();
    std::u16string text = ReadUtf16(Path(PalUtf16ToUtf8(name) + ".txt"));
    if (c.written) {
      std::vector<std::u16string> lines = Lines(text);
      ASSERT_EQ(lines.size(), 1u);
      // Only the tag and a piece of the text are compared, because the blanks between them depend
      // on earlier rows. "[LOGLEVEL:4 ]: " makes the shared width 15, so the later "[WARNING]: "
      // of 11 characters is followed by 4 more blanks.
      EXPECT_EQ(lines[0].substr(0, std::u16string(c.tag).size()), c.tag);
      EXPECT_NE(lines[0].find(u"line "), std::u16string::npos);
    } else {
      EXPECT_TRUE(text.empty());
    }
  }
}

TEST_F(LoggerTest, TaggedLinesIgnoreTheLevel) {
  auto logger = MakeLogger(u"t", 0);
  logger->LogTaggedLine(u"Service", u"tagged");
  logger->LogLine(kLogInfo, u"info");
  logger.reset();
  EXPECT_EQ(Lines(ReadUtf16(Path("t.txt"))), (std::vector<std::u16string>{u"[Service]: tagged"}));
}

// LogLine keeps the first 4095 of the 5000 characters. The error line quotes the format string,
// not the argument, and its "[X]: " is padded from 5 to the 8 characters of "[INFO]: ".
TEST_F(LoggerTest, LongTextIsCutAndFormatErrorsAreReported) {
  auto logger = MakeLogger(u"cut");
  std::u16string big(5000, u'x');
  logger->LogLine(kLogInfo, u"%s", big);
  // WriteLine does not cut: a text that does not fit becomes the format-error line.
  logger->WriteLine(0, u"X", u"%s", big);
  logger.reset();
  std::vector<std::u16string> lines = Lines(ReadUtf16(Path("cut.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], u"[INFO]: " + std::u16string(4095, u'x'));
  EXPECT_EQ(lines[1],
            u"[X]:    Error in _vsnwprintf_s() while logging this string. szFormat=\"%s\"");
}

TEST_F(LoggerTest, HexDumpLines) {
  auto logger = MakeLogger(u"hex", 10);
  const unsigned char bytes[] = {0x0A, 0xFF, 0x10};
  logger->LogHexDumpLine(10, bytes, 3, u"Buffer:");
  // With no bytes the line is just the formatted title, without a trailing blank.
  logger->LogHexDumpLine(kLogInfo, bytes, 0, u"Nothing %d", 0);
  std::vector<unsigned char> many(300, 0xAB);
  logger->LogHexDumpLine(kLogDebug, many.data(), many.size(), u"Many:");
  // A count whose line would be enormous is left out with a notice, never allocated.
  logger->LogHexDumpLine(kLogDebug, bytes, static_cast<SIZE_T>(1) << 40, u"Huge:");
  logger.reset();
  std::vector<std::u16string> lines = Lines(ReadUtf16(Path("hex.txt")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], u"[LOGLEVEL:10]: Buffer: 0a ff 10");
  EXPECT_EQ(lines[1], u"[INFO]:        Nothing 0");
  std::u16string dump;
  for (int i = 0; i < 300; ++i) dump += u" ab";
  // A dump is not wrapped: 300 bytes at three characters each, after the title of 5, make one line
  // of 905 characters, well below the 4095 at which LogLine cuts.
  EXPECT_EQ(lines[2], u"[DEBUG]:       Many:" + dump);
  EXPECT_EQ(lines[3], u"[DEBUG]:       Huge: [hex dump of 1099511627776 bytes left out]");
}

// Callers may log between a failing call and their own GetLastError, so 1234 has to survive each
// logging call. It is set once and checked after every step, so the first check to fail points at
// the call that changed it.
TEST_F(LoggerTest, LoggingKeepsTheLastError) {
  auto logger = MakeLogger(u"err");
  const unsigned char b[] = {1};
  SetLastError(1234);
  logger->LogLine(kLogError, u"a %d", 1);
  EXPECT_EQ(GetLastError(), 1234u);
  logger->LogTaggedLine(u"T", u"b");
  EXPECT_EQ(GetLastError(), 1234u);
  logger->WriteLine(0, u"T", u"c");
  EXPECT_EQ(GetLastError(), 1234u);
  // A sink number that does not exist is passed over without touching the last error, unlike the
  // hex dump and restart failures below.
  logger->WriteLine(77, u"T", u"no such sink");
  EXPECT_EQ(GetLastError(), 1234u);
  logger->LogHexDumpLine(kLogError, b, 1, u"d");
  EXPECT_EQ(GetLastError(), 1234u);
  logger->RestartLogFile(0);
  EXPECT_EQ(GetLastError(), 1234u);
  // Failures of a hex dump and of a restart say why.
  logger->LogHexDumpLine(kLogError, b, 1, u"");
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  logger->RestartLogFile(9);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  CZqLogger bare(WFolder().c_str(), 3, 1000);
  // RestartLogFile has just left ERROR_NOT_FOUND behind; without this reset the check after the
  // hex dump would pass even if the dump set nothing.
  SetLastError(1234);
  bare.LogHexDumpLine(kLogError, b, 1, u"x");
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // A logger without a main file reports even errors as disabled, although its level is 3.
  EXPECT_FALSE(bare.IsLevelEnabled(kLogError));
  WCHAR path[MAX_PATH];
  EXPECT_FALSE(bare.GetLogFilePath(path));
}

// Each row's prefix is filled with blanks to 58 characters: "[0] [kvuser] [INFO]: " takes 21 and
// gets 37. Offsets are signed minutes, so 330 gives +05:30 and -210 gives -03:30. Without the tag
// flag the prefix still ends in ": ".
TEST_F(LoggerTest, PrefixPiecesAndPadding) {
  struct Case {
    DWORD flags;
    LONG offset;
    bool userKnown;
    std::u16string line;  // the widest prefix so far is 58 characters (see below)
  } cases[] = {
      {0x1 | 0x2 | 0x40 | 0x8 | 0x4 | 0x8000, 120, true,
       u"2026.10.24 09:15:02.117 (+02:00) [4312] [4316] [INFO]:    text"},
      {0x40, 330, true, u"(+05:30) : " + std::u16string(47, u' ') + u"text"},
      {0x40, -210, true, u"(-03:30) : " + std::u16string(47, u' ') + u"text"},
      {0x10 | 0x20 | 0x8000, 0, true, u"[0] [kvuser] [INFO]: " + std::u16string(37, u' ') + u"text"},
      // The user piece is left out when the name cannot be found.
      {0x20 | 0x8000, 0, false, u"[INFO]: " + std::u16string(50, u' ') + u"text"},
      // No prefix at all: blanks up to the widest prefix of the process.
      {0, 0, true, std::u16string(58, u' ') + u"text"},
  };
  auto logger = MakeLogger(u"pre", 3, 0x3200000, 0);
  // Sets the process-wide width to 58, as the service's header does.
  logger->SetPrefixFlags(0x804F);
  // Called for its effect on the shared width; the header text itself is not used.
  logger->BuildHeader();
  for (const auto& c : cases) {
    // Offset, user and flags change right after each queued line, with no flush in between. The
    // expected lines therefore hold only if LogLine builds the prefix during the call, not later
    // when the line is written.
    m_system.SetOffset(c.offset);
    m_system.m_bUserKnown = c.userKnown;
    logger->SetPrefixFlags(c.flags);
    logger->LogLine(kLogInfo, u"text");
  }
  logger.reset();
  std::vector<std::u16string> lines = Lines(ReadUtf16(Path("pre.txt")));
  // (The sink was made before the header, so its file has none.)
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(PalUtf16ToUtf8(lines[i]), PalUtf16ToUtf8(cases[i].line)) << i;
  }
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverMix) {
  auto logger = MakeLogger(u"mt", 3, 0x3200000, 0x8000);
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        logger->LogLine(kLogInfo, u"thread %d line %d %s", t, i, std::u16string(i % 50, u'z'));
    });
  }
  for (auto& th : threads) th.join();
  logger.reset();
  std::vector<std::u16string> lines = Lines(ReadUtf16(Path("mt.txt")));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  int next[kThreads] = {};
  for (const auto& l : lines) {
    std::string s = PalUtf16ToUtf8(l);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(s.c_str(), "[INFO]: thread %d line %d", &t, &i), 2) << s;
    // next[t] is the number expected from thread t, so a lost, repeated or reordered line fails
    // here even when the total is right.
    ASSERT_EQ(i, next[t]++);
    EXPECT_EQ(s, "[INFO]: thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                     std::string(i % 50, 'z'));
  }
}

TEST_F(LoggerTest, FormatErrorTexts) {
  WCHAR buf[256];
  SetLastError(77);
  EXPECT_TRUE(CZqLogger::FormatError(ERROR_FILE_NOT_FOUND, buf, 256));
  EXPECT_EQ(std::u16string(buf), u"Error 2: The system cannot find the file specified.");
  EXPECT_TRUE(CZqLogger::FormatError(0, buf, 256));
  EXPECT_EQ(std::u16string(buf), u"");
  // An unknown code returns false but still leaves the number in the buffer, so a caller can print
  // it regardless; 0xDEAD is 57005.
  EXPECT_FALSE(CZqLogger::FormatError(0xDEAD, buf, 256));
  EXPECT_EQ(std::u16string(buf), u"Error 57005: ");
  // "Error 5: " is 9 characters and fills a buffer of 10 with its terminator. The message is cut
  // away completely, yet the call still succeeds.
  EXPECT_TRUE(CZqLogger::FormatError(ERROR_ACCESS_DENIED, buf, 10));
  EXPECT_EQ(std::u16string(buf), u"Error 5: ");
  EXPECT_EQ(GetLastError(), 77u);
}

TEST_F(LoggerTest, ProcessLoggerGateFollowsTheLevel) {
  EXPECT_FALSE(CZqLogger::IsEnabled(kLogError));
  auto logger = MakeLogger(u"gate", 1);
  CZqLogger::SetProcessLogger(logger.get());
  EXPECT_TRUE(CZqLogger::IsEnabled(kLogWarning));
  EXPECT_FALSE(CZqLogger::IsEnabled(kLogInfo));
  logger->SetLevel(10);
  EXPECT_TRUE(CZqLogger::IsEnabled(10));
  EXPECT_FALSE(CZqLogger::IsEnabled(11));
  // The largest DWORD as a level must leave the gate open. A limit kept as the level plus one
  // would wrap to 0 here and shut out every line.
  logger->SetLevel(0xFFFFFFFFu);
  EXPECT_TRUE(CZqLogger::IsEnabled(0xFFFFFFFEu));
  CZqLogger::SetProcessLogger(nullptr);
  EXPECT_FALSE(CZqLogger::IsEnabled(kLogError));
}

}  // namespace
