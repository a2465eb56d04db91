/*
 * Decides whether a limited log line is written or only counted, and turns the counts into report
 * lines. Admit handles the key of the line at hand, while TakeDue sweeps out keys whose window has
 * ended without a further line. Both append reports to the caller's vector, so nothing is written
 * to a log while m_lock is held.
 */
#include "foundation/logger/logger_repeat.h"

#include <algorithm>

#include "pal/format.h"

namespace {
constexpr char16_t kOtherSources[] = u"other sources";
}  // namespace

void CZqLogRepeatLimit::SetLimits(DWORD perSource, DWORD total) {
  std::lock_guard<std::mutex> g(m_lock);
  m_nPerSource = perSource;
  m_nTotal = total;
}

// Callers hold m_lock. An entry that suppressed nothing gives no report.
void CZqLogRepeatLimit::ReportOf(const Entry& e, std::vector<Report>* reports) {
  if (!e.nSuppressed) return;
  reports->push_back(
      Report{e.nLevel, pal::FormatString(u"%s ... %u similar lines from %s suppressed",
                                         e.sLast.c_str(), e.nSuppressed, e.sSource.c_str())});
}

bool CZqLogRepeatLimit::Admit(const std::u16string& source, LPCWSTR format, DWORD level,
                              const WCHAR* text, size_t chars, DWORD now,
                              std::vector<Report>* reports, bool attributed) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_nPerSource == 0) return true;
  Pool& pool = m_pools[attributed ? 1 : 0];
  // Unsigned subtraction survives the tick's wrap: a start of 0xFFFFFF00 and a now of 0x100 give
  // 512 ms.
  if (!pool.bTotalStarted || now - pool.nTotalStart >= kWindowMs) {
    pool.bTotalStarted = true;
    pool.nTotalStart = now;
    pool.nTotalWritten = 0;
  }
  const std::u16string fmt = format ? format : u"";
  std::u16string key = source + u'\x1f' + fmt;
  auto it = pool.entries.find(key);
  if (it == pool.entries.end()) {
    if (pool.entries.size() >= kMaxKeys) {
      // Make room from keys whose minute is over, then fall back to the shared key.
      for (auto e = pool.entries.begin(); e != pool.entries.end();) {
        if (now - e->second.nStart >= kWindowMs) {
          ReportOf(e->second, reports);
          e = pool.entries.erase(e);
        } else {
          ++e;
        }
      }
    }
    std::u16string shown = source;
    // The shared entry is added even to a full table, so the map can pass kMaxKeys by one entry
    // per format.
    if (pool.entries.size() >= kMaxKeys) {
      shown = kOtherSources;
      key = shown + u'\x1f' + fmt;
      it = pool.entries.find(key);
    }
    if (it == pool.entries.end()) {
      Entry e;
      e.nStart = now;
      e.nLevel = level;
      e.sSource = shown;
      it = pool.entries.emplace(key, std::move(e)).first;
    }
  }
  Entry& e = it->second;
  if (now - e.nStart >= kWindowMs) {
    ReportOf(e, reports);
    e.nStart = now;
    e.nWritten = 0;
    e.nSuppressed = 0;
  }
  // A line refused by the pool's total counts as suppressed under its own key, even if that key
  // has quota left. A total of 0 means no overall cap.
  if (e.nWritten < m_nPerSource && (m_nTotal == 0 || pool.nTotalWritten < m_nTotal)) {
    ++e.nWritten;
    ++pool.nTotalWritten;
    return true;
  }
  ++e.nSuppressed;
  e.nLevel = level;
  e.sLast.assign(text, std::min(chars, kMaxReportedChars));
  return false;
}

void CZqLogRepeatLimit::TakeDue(DWORD now, bool all, std::vector<Report>* reports) {
  std::lock_guard<std::mutex> g(m_lock);
  for (Pool& pool : m_pools) {
    for (auto e = pool.entries.begin(); e != pool.entries.end();) {
      if (all || now - e->second.nStart >= kWindowMs) {
        ReportOf(e->second, reports);
        e = pool.entries.erase(e);
      } else {
        ++e;
      }
    }
  }
}
