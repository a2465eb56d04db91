// CZqLogRepeatLimit: which of the lines that a peer can cause (CZqLogger::LogLimited) are
// written, so that a peer who repeats what makes the service log cannot fill the log files and
// rotate away what came before.
//
// Lines are keyed by their source (who caused them: "uid 1000", "192.0.2.7") and their format.
// In each minute of a key the first `perSource` lines are written, and at most `total` limited
// lines of all keys together; the rest are counted. When a key's minute is over (at its next
// line, or at the logger's periodic flush) one line reports what was left out: the last
// suppressed text followed by " ... N similar lines from <source> suppressed". The table of
// keys is bounded: when it is full, sources not yet in it share one key per format ("other
// sources"), so many sources cannot make the reports themselves a flood.
//
// Attributed lines (a failed authentication: who tries passwords must stay visible) are kept
// apart: they have a table of keys and a total of their own, so a flood of other lines from
// many sources neither pushes their source into "other sources" nor uses up their total.
//
// Internal to the logger; thread-safe (its own lock, a leaf). Time is the logger's tick.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pal/types.h"

class CZqLogRepeatLimit {
 public:
  static constexpr DWORD kWindowMs = 60000;
  static constexpr size_t kMaxKeys = 64;
  static constexpr size_t kMaxReportedChars = 256;

  // A line that reports suppressed lines, ready to be written at `level`.
  struct Report {
    DWORD nLevel;
    std::u16string text;
  };

  // perSource 0: no limit at all (every line is written).
  void SetLimits(DWORD perSource, DWORD total);
  // Whether the line (its formatted text) is written now; reports due for its key are
  // appended to *reports, to be written before it.
  bool Admit(const std::u16string& source, LPCWSTR format, DWORD level, const WCHAR* text,
             size_t chars, DWORD now, std::vector<Report>* reports, bool attributed = false);
  // The reports of every key whose minute is over (all of them with `all`); those keys are
  // forgotten.
  void TakeDue(DWORD now, bool all, std::vector<Report>* reports);

 private:
  struct Entry {
    DWORD nStart = 0;  // tick at which the key's minute began
    DWORD nWritten = 0;
    DWORD nSuppressed = 0;
    DWORD nLevel = 0;
    std::u16string sSource;
    std::u16string sLast;  // the last suppressed text, cut
  };
  // One table of keys with its own total: ordinary lines, and attributed ones.
  struct Pool {
    DWORD nTotalStart = 0;
    DWORD nTotalWritten = 0;
    bool bTotalStarted = false;
    std::map<std::u16string, Entry> entries;  // key: source, U+001F, format
  };
  static void ReportOf(const Entry& e, std::vector<Report>* reports);

  std::mutex m_lock;
  DWORD m_nPerSource = 0;
  DWORD m_nTotal = 0;
  Pool m_pools[2];  // [0] ordinary lines, [1] attributed lines
};
