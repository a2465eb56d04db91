// The process logger on a file of a test's own, for the tests of other layers that count what
// a component writes: lines are written at once, the clock stands still (so the minute of the
// repeated-line limit ends only when the test says so), and the repeat limits are the test's.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/logger/tests/logger_fixture.h"

namespace kvtest {

class ProcessLogFile {
 public:
  // folder: a folder the test owns (created when missing). perSource and total as
  // CZqLogger::SetRepeatLimits takes them; lines up to `level` are written.
  ProcessLogFile(const std::string& folder, DWORD perSource, DWORD total, DWORD level = 3)
      : path_(folder + "/k.txt") {
    std::filesystem::create_directories(folder);
    CZqLogger::SetSystemForTesting(&system_);
    CZqLogger::ResetPrefixWidthForTesting();
    std::u16string f = PalUtf8ToUtf16(folder + "/");
    f.back() = u'\\';
    logger_ = std::make_unique<CZqLogger>(f.c_str(), level, 0x3200000);
    logger_->SetQueued(false);
    logger_->SetPrefixFlags(0x8000);
    logger_->AddMainLogFile(u"k", nullptr);
    logger_->SetRepeatLimits(perSource, total);
    CZqLogger::SetProcessLogger(logger_.get());
  }
  ~ProcessLogFile() {
    CZqLogger::SetProcessLogger(nullptr);
    logger_.reset();
    CZqLogger::SetSystemForTesting(nullptr);
  }
  ProcessLogFile(const ProcessLogFile&) = delete;
  ProcessLogFile& operator=(const ProcessLogFile&) = delete;

  // What was left out of the limited lines is reported now, as the end of their minute
  // would have it.
  void ReportSuppressed() { logger_->FlushSuppressed(true); }
  // The file as UTF-8 (the logger writes UTF-16LE).
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return PalUtf16ToUtf8(text);
  }
  // The lines that hold every one of the texts.
  size_t CountLines(std::initializer_list<std::string> texts) const {
    const std::string t = Text();
    size_t n = 0, start = 0;
    for (size_t end; (end = t.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string_view line(t.data() + start, end - start);
      bool all = true;
      for (const std::string& x : texts) all = all && line.find(x) != std::string_view::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // How often the text occurs in the file.
  size_t Count(const std::string& text) const {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }

 private:
  FakeLoggerSystem system_;
  std::string path_;
  std::unique_ptr<CZqLogger> logger_;
};

}  // namespace kvtest
