// The connection library's own logger: every text of the library goes to it. It exists
// between QvInit and QvCleanUp; before and after, lines are dropped.
#pragma once

#include <atomic>

#include "foundation/logger/logger.h"
#include "pal/types.h"

namespace corvex {

// Builds a logger with the library's settings key, company and product, and the given log
// name (null or empty: "zqqvapi"). Null when the logger cannot be made.
CZqLogger* CreateCorvexLogger(LPCWSTR pszLogName);

// The library logger (null outside QvInit..QvCleanUp, and in tests that set none).
CZqLogger* GetLibraryLogger();
void SetLibraryLogger(CZqLogger* logger);

template <class... A>
void Log(DWORD level, LPCWSTR format, const A&... args) {
  if (CZqLogger* l = GetLibraryLogger()) l->LogLine(level, format, args...);
}

template <class... A>
void LogHex(DWORD level, const void* bytes, SIZE_T count, LPCWSTR format, const A&... args) {
  if (CZqLogger* l = GetLibraryLogger()) l->LogHexDumpLine(level, bytes, count, format, args...);
}

}  // namespace corvex
