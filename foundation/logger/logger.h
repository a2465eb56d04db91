// The process-wide logger and its log files.
//
// CZqLogger turns a level, a printf-style format (pal/format.h, Windows meaning of %s/%S) and
// its arguments into one UTF-16 line with a configurable prefix and appends it to a log file
// through a queue that a background thread drains, so a logging thread never waits for the
// disk. The service creates one logger at the very start of its process (CreateServiceLogger)
// and publishes it with CZqLogger::SetProcessLogger; every component then logs through the
// static CZqLogger::Log / LogTagged / LogHexDump, which go to that logger and cost one atomic
// load when the level is off. Components that own a logger of their own (the connection
// library, the traffic dump) call the member forms LogLine / LogTaggedLine / LogHexDumpLine /
// WriteLine on it.
//
// Levels: 0 error, 1 warning, 2 info, 3 debug (kLogError .. kLogDebug below); trace levels
// above 3 (kLogTrace = 4, 9, 10) are tagged "LOGLEVEL:%u ". A line is written when its level
// is not above the configured level. The same numbers are the wire and registry values of the
// level ("LogLevel", the API's log-level commands).
//
// Logging never throws and never changes the thread's last error.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "pal/format.h"
#include "pal/types.h"

// The levels by name, for every Log call of the tree (the connection library's and the USB
// layer's Log wrappers take the same levels).
inline constexpr DWORD kLogError = 0;
inline constexpr DWORD kLogWarning = 1;
inline constexpr DWORD kLogInfo = 2;
inline constexpr DWORD kLogDebug = 3;
inline constexpr DWORD kLogTrace = 4;  // the first trace level

class CZqLoggerBuffer;
class CZqLoggerCleanupPool;
class CZqLogRepeatLimit;
class IZqLoggerSystem;
struct LoggerCreateParams;
class CZqLogger;
CZqLogger* CreateLogger(const LoggerCreateParams& params);

class IZqLogger {
 public:
  // One line at a level (sink 0); nothing when the level is above the configured one.
  virtual void LogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args) = 0;
  // One line with the caller's tag in the prefix; no level test.
  virtual void LogTaggedV(LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args) = 0;
  // One line: prefix, text, then each byte as " %.2x".
  virtual void LogHexDumpV(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                           std::span<const pal::FormatArg> args) = 0;
  // True when a line at this level would be written (and a sink exists).
  virtual bool IsLevelEnabled(DWORD level) = 0;
  virtual ~IZqLogger() = default;
};

// Arguments of CreateLogger; the constructor gives the defaults.
struct LoggerCreateParams {
  HKEY hRoot = nullptr;
  LPCWSTR pszSettingsKey = nullptr;
  LPCWSTR pszCompany = nullptr;
  LPCWSTR pszProduct = nullptr;
  LPCWSTR pszFileName = nullptr;
  LPCWSTR pszFilePrefix = nullptr;
  int nFolderId = 35;  // the common application-data folder
  DWORD bCreateSettings = 1;
  DWORD bQueued = 1;
  DWORD nMaxFileSize = 0x3200000;
  std::map<DWORD, DWORD> sizeByLevel;
  DWORD nInitialLevel = 0;
};

class CZqLogger : public IZqLogger {
 public:
  enum : DWORD { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

  // Prefix flag bits; pieces are written in the order date, time, offset from UTC, process,
  // thread, terminal session, user, tag.
  enum : DWORD {
    kPrefixDate = 0x1,
    kPrefixTime = 0x2,
    kPrefixThread = 0x4,
    kPrefixProcess = 0x8,
    kPrefixSession = 0x10,
    kPrefixUser = 0x20,
    kPrefixUtcOffset = 0x40,
    kPrefixTag = 0x8000,
  };

  // Texts are cut to this many characters (plus the terminator).
  static constexpr size_t kLineChars = 4096;

  // A logger without sinks and without settings; the factories below make it usable.
  // folder: the log folder ending with a backslash ("" = current directory).
  CZqLogger(LPCWSTR folder, DWORD level, DWORD maxFileSize);
  ~CZqLogger() override;
  CZqLogger(const CZqLogger&) = delete;
  CZqLogger& operator=(const CZqLogger&) = delete;

  // --- The process-wide logger -------------------------------------------------------
  // The logger behind the static Log functions; null until the service publishes one.
  static void SetProcessLogger(CZqLogger* logger);
  static CZqLogger* GetProcessLogger();
  // Whether a line at this level would be written by the process logger.
  static bool IsEnabled(DWORD level) {
    return level < s_nProcessGate.load(std::memory_order_relaxed);
  }

  template <class... A>
  static void Log(DWORD level, LPCWSTR format, const A&... args) {
    // The one atomic load for a line at a level that is off.
    if (level >= s_nProcessGate.load(std::memory_order_relaxed)) return;
    if constexpr (sizeof...(A) == 0) {
      ProcessLogV(level, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      ProcessLogV(level, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  // A line that a peer can cause again and again (an unknown request, a bad hello): the same
  // as Log, but repeated lines of one source and format are limited (SetRepeatLimits), so a
  // flood cannot rotate away what the log held before it. source names who caused the line
  // ("uid 1000", "192.0.2.7"); what was left out is reported once the minute is over, as
  // "<the last text> ... N similar lines from <source> suppressed".
  template <class... A>
  static void LogLimited(LPCWSTR source, DWORD level, LPCWSTR format, const A&... args) {
    if (level >= s_nProcessGate.load(std::memory_order_relaxed)) return;
    CZqLogger* l = s_pProcessLogger.load();
    if (!l) return;
    if constexpr (sizeof...(A) == 0) {
      l->LogLimitedV(source, level, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      l->LogLimitedV(source, level, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  // A limited line that must stay attributable to who caused it whatever other peers do (a
  // failed authentication): limited and reported like LogLimited, but its sources have a table
  // and a total of their own, so a flood of other limited lines from many sources neither
  // merges its source into "other sources" nor uses up its share of the total.
  template <class... A>
  static void LogAttributed(LPCWSTR source, DWORD level, LPCWSTR format, const A&... args) {
    if (level >= s_nProcessGate.load(std::memory_order_relaxed)) return;
    CZqLogger* l = s_pProcessLogger.load();
    if (!l) return;
    if constexpr (sizeof...(A) == 0) {
      l->LogLimitedV(source, level, format, {}, true);
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      l->LogLimitedV(source, level, format, std::span<const pal::FormatArg>(a, sizeof...(A)),
                     true);
    }
  }
  template <class... A>
  static void LogTagged(LPCWSTR tag, LPCWSTR format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      ProcessLogTaggedV(tag, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      ProcessLogTaggedV(tag, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  template <class... A>
  static void LogHexDump(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                         const A&... args) {
    if (level >= s_nProcessGate.load(std::memory_order_relaxed)) return;
    if constexpr (sizeof...(A) == 0) {
      ProcessLogHexDumpV(level, bytes, count, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      ProcessLogHexDumpV(level, bytes, count, format,
                         std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }

  // --- The same on this logger -------------------------------------------------------
  template <class... A>
  void LogLine(DWORD level, LPCWSTR format, const A&... args) {
    if (level > m_nLevel.load(std::memory_order_seq_cst)) return;
    if constexpr (sizeof...(A) == 0) {
      LogV(level, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      LogV(level, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  template <class... A>
  void LogTaggedLine(LPCWSTR tag, LPCWSTR format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      LogTaggedV(tag, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      LogTaggedV(tag, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  template <class... A>
  void LogHexDumpLine(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                      const A&... args) {
    if (level > m_nLevel.load(std::memory_order_seq_cst)) return;
    if constexpr (sizeof...(A) == 0) {
      LogHexDumpV(level, bytes, count, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      LogHexDumpV(level, bytes, count, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  // The core writer: one line to the given sink with the given tag (null: no tag piece).
  // A sink that does not exist drops the line silently.
  template <class... A>
  void WriteLine(int sinkId, LPCWSTR tag, LPCWSTR format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      WriteLineV(sinkId, tag, format, {});
    } else {
      const pal::FormatArg a[] = {pal::FormatArg(args)...};
      WriteLineV(sinkId, tag, format, std::span<const pal::FormatArg>(a, sizeof...(A)));
    }
  }
  void WriteLineV(int sinkId, LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args);

  // IZqLogger
  void LogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args) override;
  void LogTaggedV(LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args) override;
  void LogHexDumpV(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                   std::span<const pal::FormatArg> args) override;
  bool IsLevelEnabled(DWORD level) override;
  // attributed: LogAttributed's line.
  void LogLimitedV(LPCWSTR source, DWORD level, LPCWSTR format,
                   std::span<const pal::FormatArg> args, bool attributed = false);

  // "Error %u: %s" with the system's text for a Win32 error code; true when there is a text.
  // Code 0 gives an empty text and true. The thread's last error is kept.
  static bool FormatError(DWORD code, LPWSTR buffer, DWORD chars);

  // --- Prefix and level ----------------------------------------------------------------
  void SetPrefixFlags(DWORD flags);
  DWORD GetPrefixFlags() const;
  // Stores the level in *pLevel (when not null) and returns it.
  DWORD GetLevel(DWORD* pLevel = nullptr) const;
  // Sets the level now and writes "LogLevel" under the settings key (failures ignored).
  void SetLevel(DWORD level);
  // File size limit per level; the entry of the current level applies to sinks made later.
  void SetSizeByLevel(const std::map<DWORD, DWORD>& sizeByLevel);
  // 1: sinks queue every piece for their drain thread (default); 0: written by the caller.
  void SetQueued(bool queued);
  // Limits of LogLimited: lines of one source and format per minute (0: no limit, the
  // default) and limited lines of all sources together per minute (0: no total).
  void SetRepeatLimits(DWORD perSource, DWORD total);
  // Writes the reports of suppressed lines whose minute is over, or of all of them (the
  // watcher does it on each quiet interval; the destructor and the service's stop write every
  // report left).
  void FlushSuppressed(bool all = false);

  // --- Files ---------------------------------------------------------------------------
  // The main file: folder + [prefix "-"] + name + ".txt"; it becomes sink 0.
  bool AddMainLogFile(LPCWSTR name, LPCWSTR prefix);
  // A dated file (extra name given) or the main name; replaceMain puts it in place of
  // sink 0 and returns 0, else returns the new sink's id; -1 on failure.
  int AddLogFile(LPCWSTR extraName, bool replaceMain);
  // AddLogFile with the running program's name, replacing sink 0.
  int AddModuleLogFile();
  // The full path of the main file into a buffer of at least MAX_PATH characters.
  bool GetLogFilePath(LPWSTR buffer);
  // The sink's file is re-created empty (with a header) at its next piece.
  void RestartLogFile(int sinkId);
  // Builds the header written at the top of every new file.
  void BuildHeader();
  // Starts the one-thread pool that deletes old log files; false when it cannot be made.
  bool StartThreadPool();
  // Closes the files that have been idle for 2000 ms (the watcher calls it every quiet
  // interval).
  void CloseIdleFiles();

  // --- Settings ------------------------------------------------------------------------
  // Reads the settings key (created when create is set, "LogLevel" written back when
  // missing) and, with watch, follows its changes on the watcher thread.
  bool AttachSettingsKey(HKEY root, LPCWSTR subkey, bool watch, bool create);
  // The policy key, which wins over the settings key while it exists.
  bool WatchSettingsKey(HKEY root, LPCWSTR subkey, bool watch, LPCWSTR parentSubkey = nullptr);

  // --- Inspection (control API, tests) -------------------------------------------------
  DWORD GetMaxFileSize() const { return m_nMaxFileSize.load(); }
  DWORD GetFileCount() const { return m_nFileCount.load(); }
  DWORD GetMaxFiles() const { return m_nMaxFiles.load(); }
  const std::u16string& GetFolder() const { return m_sFolder; }
  const std::u16string& GetHeader() const { return m_sHeader; }
  // Waits until every queued piece of every sink has been written (tests, shutdown).
  void Flush();
  // Waits until the clean-up of old files submitted so far has run (tests).
  bool WaitForCleanup(DWORD milliseconds);

  // Test seam: the clock, ids and user name the prefix and the files use. Null restores
  // the system's. Set it before the logger is made; the object must outlive the loggers.
  static void SetSystemForTesting(IZqLoggerSystem* system);
  // The process-wide prefix width (tests start from a clean process state).
  static void ResetPrefixWidthForTesting();

 private:
  friend class CZqLoggerBuffer;
  friend class CZqLoggerCleanupPool;
  friend CZqLogger* CreateLogger(const LoggerCreateParams& params);

  static void ProcessLogV(DWORD level, LPCWSTR format, std::span<const pal::FormatArg> args);
  static void ProcessLogTaggedV(LPCWSTR tag, LPCWSTR format, std::span<const pal::FormatArg> args);
  static void ProcessLogHexDumpV(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format,
                                 std::span<const pal::FormatArg> args);

  void StoreLevel(DWORD level);
  size_t FormatPrefix(LPWSTR buffer, size_t size, LPCWSTR tag);
  void WriteText(int sinkId, LPCWSTR tag, const WCHAR* text, size_t chars);
  CZqLoggerBuffer* FindSinkLocked(int sinkId);
  CZqLoggerBuffer* MakeSink(const std::u16string& leafBase);
  std::u16string MainLeafName() const;
  std::u16string DatedLeafName(LPCWSTR extraName);
  void CleanupOldFiles();
  void ReadSettings(HKEY key, bool writeMissingLevel, bool unlessPolicy = false);
  bool StartWatcher();
  static DWORD SettingsWatchThreadProc(void* param);
  void SettingsWatchThread();
  void ApplyFileLimits();

  IZqLoggerSystem* m_pSystem;
  std::atomic<DWORD> m_nLevel;
  DWORD m_dwProcessId;
  DWORD m_dwSessionId;
  std::atomic<DWORD> m_dwPrefixFlags{0};
  CRITICAL_SECTION m_cs;
  std::unique_ptr<WCHAR[]> m_pHex;
  size_t m_nHexChars = 0;
  std::atomic<DWORD> m_nMaxFileSize;
  std::map<DWORD, DWORD> m_sizeByLevel;
  HANDLE m_hWatchThread = nullptr;
  HKEY m_hSettingsRoot = nullptr;
  std::u16string m_sSettingsKey;
  HANDLE m_hevSettingsChanged = nullptr;
  HKEY m_hPolicyRoot = nullptr;
  std::u16string m_sPolicyKey;
  std::u16string m_sPolicyParentKey;
  HANDLE m_hevPolicyChanged = nullptr;
  HANDLE m_hevStop = nullptr;
  std::u16string m_sFolder;
  DWORD m_bQueued = 1;
  std::u16string m_sHeader;
  std::atomic<DWORD> m_nFileCount{10};
  std::atomic<DWORD> m_nMaxFiles{300};
  int m_nNextSinkId = 0;
  std::map<int, CZqLoggerBuffer*> m_sinks;
  std::atomic<size_t> m_nSinks{0};
  std::u16string m_sName;
  std::u16string m_sPrefix;
  std::unique_ptr<CZqLoggerCleanupPool> m_pool;
  std::unique_ptr<CZqLogRepeatLimit> m_pRepeat;
  std::mutex m_settingsMutex;  // serialises reading a key and storing its values

  // level + 1 of the process logger (0: none), so the off test is one load.
  static inline std::atomic<DWORD> s_nProcessGate{0};
  static inline std::atomic<CZqLogger*> s_pProcessLogger{nullptr};
};

// The service's logger: files in <special folder>\company\product\, named fileName.txt,
// settings under root\settingsKey. Null when it cannot be created.
CZqLogger* CreateServiceLogger(HKEY root, LPCWSTR settingsKey, LPCWSTR company, LPCWSTR product,
                               LPCWSTR fileName, int folderId, DWORD createSettings,
                               DWORD queued, DWORD initialLevel);
// A logger from a parameter record (the connection library, the traffic dump).
CZqLogger* CreateLogger(const LoggerCreateParams& params);
