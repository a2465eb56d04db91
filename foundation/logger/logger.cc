/*
 * Formats log calls into prefixed lines and hands each one whole to a sink found by id in m_sinks;
 * the levelled, tagged and hex dump calls go to sink 0. A levelled call is checked against
 * m_nLevel, formatted on the stack, then joined to its prefix and submitted under m_cs, which
 * guards the sink map and the reused hex buffer. Level, prefix flags and the process logger
 * pointer are atomics, read without that lock. Calls made through LogLimitedV pass m_pRepeat
 * first, whose reports come out as lines of their own. The two factories at the end build a
 * logger, starting its thread pool before anything else.
 */
#include "foundation/logger/logger.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/logger/logger_file.h"
#include "foundation/logger/logger_internal.h"
#include "foundation/logger/logger_repeat.h"
#include "foundation/logger/logger_system.h"
#include "foundation/yorbkit/exception.h"
#include "pal/errors.h"
#include "pal/file.h"
#include "pal/file_at.h"
#include "pal/paths.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

using zqlogger_internal::CsLock;

// The widest prefix built so far in the process; every line is padded to it.
std::atomic<size_t> g_nPrefixWidth{0};

// A hex dump beyond this many bytes is replaced by a notice (the line would be megabytes).
constexpr SIZE_T kMaxHexDumpBytes = 1u << 20;

constexpr char16_t kFormatErrorText[] =
    u"Error in _vsnwprintf_s() while logging this string. szFormat=\"";

// The tag of a level: its name, or "LOGLEVEL:%u" (with a trailing blank for lines, without
// for hex dumps) above 3.
void LevelTag(DWORD level, bool trailingBlank, WCHAR* out, size_t size) {
  static const char16_t* const kNames[] = {u"ERROR", u"WARNING", u"INFO", u"DEBUG"};
  if (level <= 3) {
    PalStrCopyW(out, size, kNames[level]);
  } else {
    // Level 7 gives "LOGLEVEL:7 " for a line. The blank ends up inside the brackets that
    // FormatPrefix puts round the tag: "[LOGLEVEL:7 ]".
    pal::Format(out, size, trailingBlank ? u"LOGLEVEL:%u " : u"LOGLEVEL:%u", level);
  }
}

// Appends a text, cut to what fits; returns the new length.
size_t Append(WCHAR* buffer, size_t size, size_t n, std::u16string_view text) {
  // One place is kept for the terminator: with size 10 and n 7, two characters still fit and n
  // becomes 9. A full buffer is left as it is, so calls can be chained without checks between
  // them.
  if (n + 1 >= size) return n;
  size_t k = std::min(text.size(), size - 1 - n);
  memcpy(buffer + n, text.data(), k * sizeof(WCHAR));
  n += k;
  buffer[n] = 0;
  return n;
}

// Shifts a level up by one so that 0 is free to mean "no process logger": level 0 gives 1, level 3
// gives 4. The top value is held at 0xFFFFFFFF, since adding one to it would wrap round to 0 and
// close the gate.
DWORD Gate(DWORD level) { return level >= 0xFFFFFFFEu ? 0xFFFFFFFFu : level + 1; }

}  // namespace

// --- Construction ------------------------------------------------------------------------

CZqLogger::CZqLogger(LPCWSTR folder, DWORD level, DWORD maxFileSize)
    : m_pSystem(ZqLoggerSystem()),
      m_nLevel(level),
      m_dwProcessId(m_pSystem->ProcessId()),
      m_dwSessionId(m_pSystem->SessionId()),
      m_nMaxFileSize(maxFileSize),
      m_sFolder(folder ? folder : u""),
      m_pRepeat(std::make_unique<CZqLogRepeatLimit>()) {
  // No sink exists yet when the constructor ends; until one is added, WriteText finds nothing in
  // m_sinks and drops the line.
  InitializeCriticalSection(&m_cs);
  // Auto-reset and not signalled: the destructor's single SetEvent is there to end one waiter, the
  // watch thread.
  m_hevStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CZqLogger::~CZqLogger() {
  CZqLogger* self = this;
  // Only the current process logger clears the pointer and the gate; any other instance leaves
  // both alone. A failed exchange overwrites its first argument, hence the local copy of this.
  if (s_pProcessLogger.compare_exchange_strong(self, nullptr)) s_nProcessGate.store(0);
  // The thread has to be gone before the members below are torn down, so this wait has no
  // time-out.
  if (m_hWatchThread) {
    SetEvent(m_hevStop);
    WaitForSingleObject(m_hWatchThread, INFINITE);
    CloseHandle(m_hWatchThread);
  }
  // Must run while the sinks are still in the map, because the reports go out through WriteText.
  FlushSuppressed(true);  // what was left out is still told
  {
    CsLock lock(&m_cs);
    if (m_hevSettingsChanged) CloseHandle(m_hevSettingsChanged);
    if (m_hevPolicyChanged) CloseHandle(m_hevPolicyChanged);
    m_hevSettingsChanged = m_hevPolicyChanged = nullptr;
    // Each sink writes out its queue before it goes.
    for (auto& [id, sink] : m_sinks) delete sink;
    m_sinks.clear();
    m_nSinks.store(0);
  }
  if (m_pool) m_pool->Close();
  m_pool.reset();
  // Comes after the last scope that locks m_cs, the one that deletes the sinks.
  DeleteCriticalSection(&m_cs);
  if (m_hevStop) CloseHandle(m_hevStop);
}

void CZqLogger::SetSystemForTesting(IZqLoggerSystem* system) { ZqLoggerSetTestSystem(system); }
void CZqLogger::ResetPrefixWidthForTesting() { g_nPrefixWidth.store(0); }

// --- The process-wide logger ---------------------------------------------------------------

void CZqLogger::SetProcessLogger(CZqLogger* logger) {
  // Stores the pointer without taking ownership, and the logger it replaces is not deleted. Null
  // sets the gate to 0.
  s_pProcessLogger.store(logger);
  s_nProcessGate.store(logger ? Gate(logger->m_nLevel.load()) : 0);
}

CZqLogger* CZqLogger::GetProcessLogger() { return s_pProcessLogger.load(); }

void CZqLogger::ProcessLogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args) {
  // The pointer is loaded once, so the null test and the call see the same logger even if another
  // is set in between.
  if (CZqLogger* l = s_pProcessLogger.load()) l->LogV(level, format, args);
}

void CZqLogger::ProcessLogTaggedV(LPCWSTR tag, LPCWSTR format,
                                  std::span<const pal::FormatArg> args) {
  if (CZqLogger* l = s_pProcessLogger.load()) l->LogTaggedV(tag, format, args);
}

void CZqLogger::ProcessLogHexDumpV(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                                   std::span<const pal::FormatArg> args) {
  if (CZqLogger* l = s_pProcessLogger.load()) l->LogHexDumpV(level, bytes, count, format, args);
}

void CZqLogger::StoreLevel(DWORD level) {
  m_nLevel.store(level);
  // The gate mirrors the process logger's level only; a level change in any other logger must not
  // touch it.
  if (s_pProcessLogger.load() == this) s_nProcessGate.store(Gate(level));
}

// --- Lines -----------------------------------------------------------------------------------

namespace {

// Writes the decimal digits of v, at least `width` of them (zero-padded), if they fit.
size_t PutDec(WCHAR* buffer, size_t size, size_t n, uint64_t v, int width) {
  // Digits come out lowest first and are copied back in reverse: 7 with width 2 is stored as '7',
  // '0' and written as "07". The largest 64-bit value has 20 digits, so 24 places are enough for
  // the widths used here.
  WCHAR digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<WCHAR>(u'0' + v % 10);
    v /= 10;
  } while (v);
  while (k < width) digits[k++] = u'0';
  // A number that does not fit is left out whole, since a number cut short would read as a
  // different one.
  if (n + k >= size) return n;
  while (k) buffer[n++] = digits[--k];
  buffer[n] = 0;
  return n;
}

size_t PutChar(WCHAR* buffer, size_t size, size_t n, WCHAR c) {
  if (n + 1 >= size) return n;
  buffer[n++] = c;
  buffer[n] = 0;
  return n;
}

// "[%u] "
size_t PutId(WCHAR* buffer, size_t size, size_t n, DWORD id) {
  n = PutChar(buffer, size, n, u'[');
  n = PutDec(buffer, size, n, id, 1);
  n = PutChar(buffer, size, n, u']');
  return PutChar(buffer, size, n, u' ');
}

}  // namespace

// The pieces of the prefix in the order of the flag table, each cut to what fits. The
// fixed-width pieces are written digit by digit; they give exactly what their formats
// ("%.4d.%.2d.%.2d ", "%.2d:%.2d:%.2d.%.3d ", "[%u] ") give, on the path every line takes.
size_t CZqLogger::FormatPrefix(LPWSTR buffer, size_t size, LPCWSTR tag) {
  const DWORD flags = m_dwPrefixFlags.load();
  size_t n = 0;
  buffer[0] = 0;
  PalTimeSnapshot now{};
  // One snapshot serves date, time and offset, so a line written at midnight cannot pair the old
  // date with the new time.
  if (flags & (kPrefixDate | kPrefixTime | kPrefixUtcOffset)) m_pSystem->GetTime(&now);
  if (flags & kPrefixDate) {
    n = PutDec(buffer, size, n, now.local.wYear, 4);
    n = PutChar(buffer, size, n, u'.');
    n = PutDec(buffer, size, n, now.local.wMonth, 2);
    n = PutChar(buffer, size, n, u'.');
    n = PutDec(buffer, size, n, now.local.wDay, 2);
    n = PutChar(buffer, size, n, u' ');
  }
  if (flags & kPrefixTime) {
    n = PutDec(buffer, size, n, now.local.wHour, 2);
    n = PutChar(buffer, size, n, u':');
    n = PutDec(buffer, size, n, now.local.wMinute, 2);
    n = PutChar(buffer, size, n, u':');
    n = PutDec(buffer, size, n, now.local.wSecond, 2);
    n = PutChar(buffer, size, n, u'.');
    n = PutDec(buffer, size, n, now.local.wMilliseconds, 3);
    n = PutChar(buffer, size, n, u' ');
  }
  if ((flags & kPrefixUtcOffset) && n + 1 < size) {
    // The sign is carried by the hours and the minutes are made positive: 330 gives "(+05:30) "
    // and -330 gives "(-05:30) ".
    LONG offset = now.utcOffsetMinutes;
    n += pal::Format(buffer + n, size - n, u"(%+03d:%02d) ", offset / 60,
                     offset % 60 < 0 ? -(offset % 60) : offset % 60)
             .length;
  }
  if (flags & kPrefixProcess) n = PutId(buffer, size, n, m_dwProcessId);
  if (flags & kPrefixThread) n = PutId(buffer, size, n, m_pSystem->ThreadId());
  if (flags & kPrefixSession) n = PutId(buffer, size, n, m_dwSessionId);
  if (flags & kPrefixUser) {
    std::u16string user;
    // When the name cannot be had, the whole piece is left out, brackets included.
    if (m_pSystem->UserName(&user)) {
      if (user.size() > MAX_PATH - 1) user.resize(MAX_PATH - 1);
      n = PutChar(buffer, size, n, u'[');
      n = Append(buffer, size, n, user);
      n = Append(buffer, size, n, u"] ");
    }
  }
  if ((flags & kPrefixTag) && tag && *tag) {
    n = PutChar(buffer, size, n, u'[');
    n = Append(buffer, size, n, tag);
    n = PutChar(buffer, size, n, u']');
  }
  // The separator follows only if some piece was written; without one, the prefix is nothing but
  // the padding below.
  if (n) n = Append(buffer, size, n, u": ");
  // Pad to the widest prefix of the process so the text column stays aligned.
  size_t widest = g_nPrefixWidth.load();
  // Raises the shared width to n unless another thread has already stored a larger one; a failed
  // exchange reloads widest and the test runs again. After a successful one widest still holds the
  // old, smaller value, so the widest line gets no padding. With a width of 30, a prefix of 24
  // gets six blanks.
  while (n > widest && !g_nPrefixWidth.compare_exchange_weak(widest, n)) {
  }
  while (n < widest && n + 1 < size) buffer[n++] = u' ';
  buffer[n] = 0;
  return n;
}

CZqLoggerBuffer* CZqLogger::FindSinkLocked(int sinkId) {
  auto it = m_sinks.find(sinkId);
  return it == m_sinks.end() ? nullptr : it->second;
}

// One line of already formatted text: prefix, text, CR LF, handed to the sink as one piece.
void CZqLogger::WriteText(int sinkId, LPCWSTR tag, const WCHAR* text, size_t chars) {
  // Room for a prefix and a text of at most kLineChars - 1 characters each, plus CR LF.
  WCHAR line[2 * kLineChars + 2];
  // Held until Submit returns, so the sink cannot be deleted by the destructor in between and
  // lines of different threads reach it one after another.
  CsLock lock(&m_cs);
  CZqLoggerBuffer* sink = FindSinkLocked(sinkId);
  if (!sink) return;
  size_t n = FormatPrefix(line, kLineChars, tag);
  chars = std::min(chars, kLineChars - 1);
  memcpy(line + n, text, chars * sizeof(WCHAR));
  n += chars;
  line[n++] = u'\r';
  line[n++] = u'\n';
  sink->Submit(line, static_cast<DWORD>(n * sizeof(WCHAR)));
}

void CZqLogger::WriteLineV(int sinkId, LPCWSTR tag, LPCWSTR format,
                           std::span<const pal::FormatArg> args) {
  // Unlike LogV, this checks no level, writes to the sink it is given, and writes a line even when
  // the text is empty.
  DWORD saved = GetLastError();
  {
    WCHAR line[2 * kLineChars + 2];
    CsLock lock(&m_cs);
    CZqLoggerBuffer* sink = FindSinkLocked(sinkId);
    if (sink) {
      size_t n = FormatPrefix(line, kLineChars, tag);
      // Starts as truncated so that a null format takes the error branch, where it is shown as an
      // empty format.
      pal::FormatResult r{0, true};
      if (format) r = pal::VFormat(line + n, kLineChars, format, args);
      if (r.truncated) {
        // The text does not fit: say so, with the format that produced it.
        size_t cap = n + kLineChars;
        n = Append(line, cap, n, kFormatErrorText);
        // The limit is three less than cap to keep room for the closing quote, CR and LF. A long
        // format stops at n = cap - 4, the three characters bring n to cap - 1, and the terminator
        // takes the last place.
        n = Append(line, cap - 3, n, format ? format : u"");
        n = Append(line, cap, n, u"\"\r\n");
      } else {
        n += r.length;
        line[n++] = u'\r';
        line[n++] = u'\n';
      }
      sink->Submit(line, static_cast<DWORD>(n * sizeof(WCHAR)));
    }
  }
  // The caller may log between a failing call and its own GetLastError, so the code it would read
  // is put back.
  SetLastError(saved);
}

void CZqLogger::LogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args) {
  // Higher numbers are more detailed: with m_nLevel at 1, levels 0 and 1 pass and 2 is dropped.
  // Level 0 passes at every setting.
  if (level > m_nLevel.load()) return;
  DWORD saved = GetLastError();
  WCHAR text[kLineChars];
  // Formatting is done before WriteText takes m_cs, so other threads are not held up by it. A null
  // format or an empty result writes no line.
  size_t n = format ? pal::VFormat(text, kLineChars, format, args).length : 0;
  if (n) {
    WCHAR tag[64];
    LevelTag(level, true, tag, 64);
    WriteText(0, tag, text, n);
  }
  SetLastError(saved);
}

void CZqLogger::LogTaggedV(LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args) {
  DWORD saved = GetLastError();
  WCHAR text[kLineChars];
  size_t n = format ? pal::VFormat(text, kLineChars, format, args).length : 0;
  // No level is compared here; a tagged line is written whatever m_nLevel is.
  if (n) WriteText(0, tag, text, n);
  SetLastError(saved);
}

void CZqLogger::LogHexDumpV(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                            std::span<const pal::FormatArg> args) {
  if (level > m_nLevel.load()) return;
  // Unlike the other calls, this one reports through the last error: ERROR_INVALID_PARAMETER for a
  // null format or a text that is empty or too long, ERROR_NOT_FOUND without sink 0. Otherwise the
  // caller's value is put back.
  DWORD result = GetLastError();
  WCHAR text[kLineChars];
  pal::FormatResult r{0, true};
  if (format) r = pal::VFormat(text, kLineChars, format, args);
  if (r.length == 0 || r.truncated) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  WCHAR tag[64];
  LevelTag(level, false, tag, 64);
  {
    CsLock lock(&m_cs);
    CZqLoggerBuffer* sink = FindSinkLocked(0);
    if (!sink) {
      result = ERROR_NOT_FOUND;
    } else {
      WCHAR head[2 * kLineChars + 64];
      size_t n = FormatPrefix(head, kLineChars, tag);
      memcpy(head + n, text, r.length * sizeof(WCHAR));
      n += r.length;
      head[n] = 0;
      // With a null pointer only the text is logged, whatever count says.
      if (!bytes) count = 0;
      if (count > kMaxHexDumpBytes) {
        // Sizes are 64-bit here; a dump this large is left out rather than allocated.
        n = Append(head, sizeof head / sizeof head[0] - 2, n,
                   pal::FormatString(u" [hex dump of %I64u bytes left out]",
                                     static_cast<ULONGLONG>(count)));
        count = 0;
      }
      // One piece: prefix, text, " %.2x" per byte, CR LF.
      const uint64_t need = static_cast<uint64_t>(n) + 3 * static_cast<uint64_t>(count) + 3;
      // The buffer is kept between calls and only grows. Each byte takes three characters: a head
      // of 40 and 16 bytes need 40 + 48 + 3 = 91.
      if (count && need > m_nHexChars) {
        // The old block goes first, so both are never held together, and the size is zeroed so
        // that a failed allocation is tried again next time.
        m_pHex.reset();
        m_nHexChars = 0;
        m_pHex.reset(new (std::nothrow) WCHAR[need]);
        if (m_pHex) m_nHexChars = need;
      }
      // If the allocation failed, the other branch still writes the prefix and text, without the
      // bytes.
      if (count && m_pHex) {
        static const char16_t kDigits[] = u"0123456789abcdef";
        WCHAR* out = m_pHex.get();
        memcpy(out, head, n * sizeof(WCHAR));
        WCHAR* p = out + n;
        const BYTE* b = static_cast<const BYTE*>(bytes);
        // High digit first: the byte 0xA7 is written as " a7".
        for (SIZE_T i = 0; i < count; ++i) {
          *p++ = u' ';
          *p++ = kDigits[b[i] >> 4];
          *p++ = kDigits[b[i] & 0xF];
        }
        *p++ = u'\r';
        *p++ = u'\n';
        // The byte limit above keeps this size far below what a DWORD can hold.
        sink->Submit(out, static_cast<DWORD>((p - out) * sizeof(WCHAR)));
      } else {
        head[n++] = u'\r';
        head[n++] = u'\n';
        sink->Submit(head, static_cast<DWORD>(n * sizeof(WCHAR)));
      }
    }
  }
  SetLastError(result);
}

void CZqLogger::LogLimitedV(LPCWSTR source, DWORD level, LPCWSTR format,
                            std::span<const pal::FormatArg> args, bool attributed) {
  if (level > m_nLevel.load()) return;
  DWORD saved = GetLastError();
  WCHAR text[kLineChars];
  size_t n = format ? pal::VFormat(text, kLineChars, format, args).length : 0;
  if (n) {
    std::vector<CZqLogRepeatLimit::Report> reports;
    // Admit is given the finished text as well as the format, and decides whether this line is
    // written. It can also return reports, whether or not the line itself goes out.
    const bool write = m_pRepeat->Admit(source ? source : u"", format, level, text, n,
                                        m_pSystem->TickCount(), &reports, attributed);
    WCHAR tag[64];
    // Reports go out before the new line, each tagged with its own level rather than the level of
    // this call.
    for (const auto& r : reports) {
      LevelTag(r.nLevel, true, tag, 64);
      WriteText(0, tag, r.text.c_str(), r.text.size());
    }
    if (write) {
      LevelTag(level, true, tag, 64);
      WriteText(0, tag, text, n);
    }
  }
  SetLastError(saved);
}

void CZqLogger::SetRepeatLimits(DWORD perSource, DWORD total) {
  m_pRepeat->SetLimits(perSource, total);
}

void CZqLogger::FlushSuppressed(bool all) {
  DWORD saved = GetLastError();
  std::vector<CZqLogRepeatLimit::Report> reports;
  // With all false only the reports due at this tick count are asked for; the destructor passes
  // true to get the rest.
  m_pRepeat->TakeDue(m_pSystem->TickCount(), all, &reports);
  for (const auto& r : reports) {
    WCHAR tag[64];
    LevelTag(r.nLevel, true, tag, 64);
    WriteText(0, tag, r.text.c_str(), r.text.size());
  }
  SetLastError(saved);
}

bool CZqLogger::IsLevelEnabled(DWORD level) {
  // Also false while there is no sink, so a caller can skip preparing a line that would be
  // dropped.
  return level <= m_nLevel.load() && m_nSinks.load() > 0;
}

void CZqLogger::SetPrefixFlags(DWORD flags) { m_dwPrefixFlags.store(flags); }
DWORD CZqLogger::GetPrefixFlags() const { return m_dwPrefixFlags.load(); }
void CZqLogger::SetQueued(bool queued) { m_bQueued = queued ? 1 : 0; }

void CZqLogger::Flush() {
  // The lock is held through all the waits, so threads that log meanwhile block until the sinks
  // are idle or their waits run out.
  CsLock lock(&m_cs);
  for (auto& [id, sink] : m_sinks) sink->WaitIdle(60000);
}

bool CZqLogger::WaitForCleanup(DWORD milliseconds) {
  // A logger whose pool was not started has nothing to wait for and returns true at once.
  return !m_pool || m_pool->WaitDone(milliseconds);
}

// --- Factories ---------------------------------------------------------------------------

namespace {

// <special folder>\company\product\ (each part bounded to MAX_PATH); empty when the
// special folder is not known, so files go to the current directory.
std::u16string LogFolder(int folderId, LPCWSTR company, LPCWSTR product) {
  WCHAR path[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return u"";
  std::u16string folder(path);
  for (LPCWSTR part : {company, product}) {
    folder += u"\\";
    if (part) folder += part;
    // The cut applies to the whole path built so far, not to the part alone, so a long company
    // name can leave no room for the product.
    if (folder.size() > MAX_PATH) folder.resize(MAX_PATH);
  }
  folder += u"\\";
  return folder;
}

}  // namespace

CZqLogger* CreateServiceLogger(HKEY root, LPCWSTR settingsKey, LPCWSTR company, LPCWSTR product,
                               LPCWSTR fileName, int folderId, DWORD createSettings,
                               DWORD queued, DWORD initialLevel) {
  // Null comes back for a missing root or key, a failed allocation or a pool that does not start.
  // The results of the later steps are not looked at. The caller owns the logger.
  if (!root || !settingsKey) return nullptr;
  std::u16string folder = LogFolder(folderId, company, product);
  auto* logger = new (std::nothrow) CZqLogger(folder.c_str(), initialLevel, 0x3200000);
  if (!logger) return nullptr;
  if (!logger->StartThreadPool()) {
    delete logger;
    return nullptr;
  }
  logger->SetQueued(queued != 0);
  logger->SetPrefixFlags(0x804F);
  // Flags and header are set up before the main log file is added; the settings key is attached
  // last.
  logger->BuildHeader();
  logger->AddMainLogFile(fileName, nullptr);
  logger->AttachSettingsKey(root, settingsKey, true, createSettings != 0);
  return logger;
}

CZqLogger* CreateLogger(const LoggerCreateParams& p) {
  if (!p.hRoot || !p.pszSettingsKey) return nullptr;
  std::u16string folder = LogFolder(p.nFolderId, p.pszCompany, p.pszProduct);
  auto* logger = new (std::nothrow) CZqLogger(folder.c_str(), p.nInitialLevel, p.nMaxFileSize);
  if (!logger) return nullptr;
  if (!logger->StartThreadPool()) {
    delete logger;
    return nullptr;
  }
  logger->SetQueued(p.bQueued != 0);
  logger->SetPrefixFlags(0x804F);
  // Here the key is attached before the log file is added, the reverse of CreateServiceLogger, so
  // the size limit stored next is in place by the time AddMainLogFile runs.
  logger->AttachSettingsKey(p.hRoot, p.pszSettingsKey, true, p.bCreateSettings != 0);
  // The record's size limit wins over one read from the registry just now.
  logger->m_nMaxFileSize.store(p.nMaxFileSize);
  logger->SetSizeByLevel(p.sizeByLevel);
  logger->BuildHeader();
  logger->AddMainLogFile(p.pszFileName, p.pszFilePrefix);
  return logger;
}
