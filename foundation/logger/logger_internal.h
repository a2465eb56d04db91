// Small pieces shared by the logger's own sources; not part of its interface.
#pragma once

#include <string>

#include "pal/sync.h"
#include "foundation/yorbkit/locks.h"
#include "pal/types.h"

namespace zqlogger_internal {

// Mode of the log folders the logger creates.
constexpr DWORD kFolderMode = 0755;

// Holds a critical section for its scope.
using CsLock = yorbkit::CCritSecLock;

// The folder without trailing separators ("." when nothing is left, "/" stays "/").
inline std::u16string TrimFolder(const std::u16string& folder) {
  std::u16string f = folder;
  while (f.size() > 1 && (f.back() == u'\\' || f.back() == u'/')) f.pop_back();
  return f.empty() ? u"." : f;
}

}  // namespace zqlogger_internal
