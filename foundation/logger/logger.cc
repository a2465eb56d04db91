// Minimal logger: lines go to stderr until the file sinks are in place.
#include "foundation/logger/logger.h"

#include <cstdio>

#include "pal/text.h"

class CZqLoggerCleanupPool {};

CZqLogger::CZqLogger(LPCWSTR folder, DWORD level, DWORD maxFileSize)
    : m_nLevel(level), m_dwProcessId(0), m_dwSessionId(0), m_nMaxFileSize(maxFileSize),
      m_sFolder(folder ? folder : u"") {}
CZqLogger::~CZqLogger() {
  CZqLogger* self = this;
  s_pProcessLogger.compare_exchange_strong(self, nullptr);
}

void CZqLogger::SetProcessLogger(CZqLogger* logger) {
  s_pProcessLogger.store(logger);
  DWORD lvl = logger ? logger->m_nLevel.load() : 0;
  s_nProcessGate.store(logger ? (lvl >= 0xFFFFFFFEu ? 0xFFFFFFFFu : lvl + 1) : 0);
}
CZqLogger* CZqLogger::GetProcessLogger() { return s_pProcessLogger.load(); }

void CZqLogger::ProcessLogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args) {
  if (CZqLogger* l = s_pProcessLogger.load()) l->LogV(level, format, args);
}
void CZqLogger::ProcessLogTaggedV(LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args) {
  if (CZqLogger* l = s_pProcessLogger.load()) l->LogTaggedV(tag, format, args);
}
void CZqLogger::ProcessLogHexDumpV(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                                   std::span<const pal::FormatArg> args) {
  if (CZqLogger* l = s_pProcessLogger.load()) l->LogHexDumpV(level, bytes, count, format, args);
}

void CZqLogger::WriteLineV(int, LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args) {
  WCHAR text[kLineChars];
  pal::VFormat(text, kLineChars, format, args);
  std::string t = PalUtf16ToUtf8(tag ? tag : u"");
  std::string s = PalUtf16ToUtf8(text);
  fprintf(stderr, "[%s]: %s\n", t.c_str(), s.c_str());
}
void CZqLogger::LogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args) {
  if (level > m_nLevel.load()) return;
  WriteLineV(0, u"", format, args);
}
void CZqLogger::LogTaggedV(LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args) {
  WriteLineV(0, tag, format, args);
}
void CZqLogger::LogHexDumpV(DWORD level, const void*, SIZE_T, LPCWSTR format,
                            std::span<const pal::FormatArg> args) {
  LogV(level, format, args);
}
bool CZqLogger::IsLevelEnabled(DWORD level) { return level <= m_nLevel.load(); }
bool CZqLogger::FormatError(DWORD code, LPWSTR buffer, DWORD chars) {
  if (buffer && chars) pal::Format(buffer, chars, u"Error %u: ", code);
  return code == 0;
}
void CZqLogger::SetPrefixFlags(DWORD flags) { m_dwPrefixFlags = flags; }
DWORD CZqLogger::GetPrefixFlags() const { return m_dwPrefixFlags; }
DWORD CZqLogger::GetLevel(DWORD* p) const {
  DWORD l = m_nLevel.load();
  if (p) *p = l;
  return l;
}
void CZqLogger::SetLevel(DWORD level) { m_nLevel = level; }
void CZqLogger::SetSizeByLevel(const std::map<DWORD, DWORD>& m) { m_sizeByLevel = m; }
void CZqLogger::SetQueued(bool q) { m_bQueued = q; }
bool CZqLogger::AddMainLogFile(LPCWSTR, LPCWSTR) { return true; }
int CZqLogger::AddLogFile(LPCWSTR, bool) { return 0; }
int CZqLogger::AddModuleLogFile() { return 0; }
bool CZqLogger::GetLogFilePath(LPWSTR) { return false; }
void CZqLogger::RestartLogFile(int) {}
void CZqLogger::BuildHeader() {}
bool CZqLogger::StartThreadPool() { return true; }
void CZqLogger::CloseIdleFiles() {}
bool CZqLogger::AttachSettingsKey(HKEY, LPCWSTR, bool, bool) { return false; }
bool CZqLogger::WatchSettingsKey(HKEY, LPCWSTR, bool, LPCWSTR) { return false; }
void CZqLogger::Flush() {}
void CZqLogger::SetSystemForTesting(IZqLoggerSystem*) {}
void CZqLogger::ResetPrefixWidthForTesting() {}

CZqLogger* CreateServiceLogger(HKEY, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, int, DWORD, DWORD,
                               DWORD initialLevel) {
  return new CZqLogger(u"", initialLevel, 0x3200000);
}
CZqLogger* CreateLogger(const LoggerCreateParams& p) {
  return new CZqLogger(u"", p.nInitialLevel, p.nMaxFileSize);
}
