// The logger's side of its files: names, sinks, header, path and restart, and the clean-up
// of old files.
#include <algorithm>
#include <new>

#include "foundation/logger/logger.h"
#include "foundation/logger/logger_file.h"
#include "foundation/logger/logger_internal.h"
#include "foundation/logger/logger_system.h"
#include "foundation/yorbkit/exception.h"
#include "pal/file.h"
#include "pal/file_at.h"
#include "pal/format.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/time.h"

namespace {

using zqlogger_internal::CsLock;
using zqlogger_internal::TrimFolder;
using zqlogger_internal::kFolderMode;

// 100 ns units.
constexpr ULONGLONG kOneHour = 36000000000ull;
// 90 days are 7776000 seconds of 10000000 units each.
constexpr ULONGLONG kNinetyDays = 7776000ull * 10000000ull;

ULONGLONG ToUll(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Uses the system object's clock and returns UTC on the same scale as file times, so the two can
// be subtracted.
ULONGLONG NowUtc(IZqLoggerSystem* system) {
  PalTimeSnapshot now;
  system->GetTime(&now);
  FILETIME ft{};
  SystemTimeToFileTime(&now.utc, &ft);
  return ToUll(ft);
}

// A folder handle that closes itself.
class FolderHandle {
 public:
  explicit FolderHandle(const std::u16string& folder)
      : m_h(PalOpenFolderNoFollow(TrimFolder(folder).c_str())) {}
  ~FolderHandle() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  HANDLE get() const { return m_h; }
  bool ok() const { return m_h != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_h;
};

}  // namespace

bool CZqLogger::StartThreadPool() {
  if (m_pool) return true;
  auto pool = std::make_unique<CZqLoggerCleanupPool>(this);
  if (!pool->Start()) return false;
  m_pool = std::move(pool);
  return true;
}

// Each sink copies the header when it is made, so this has to run before MakeSink; a later call
// does not reach existing sinks.
void CZqLogger::BuildHeader() {
  WCHAR prefix[kLineChars];
  FormatPrefix(prefix, kLineChars, u"SERVICE");
  std::u16string header = u"\r\n";
  header += prefix;
  header += u"Build " + m_pSystem->BuildDate() + u". ";
  header += m_pSystem->OsText();
  header += u"\r\n";
  CsLock lock(&m_cs);
  m_sHeader = std::move(header);
}

std::u16string CZqLogger::MainLeafName() const {
  return m_sPrefix.empty() ? m_sName : m_sPrefix + u"-" + m_sName;
}

// Prefix svc, extra name Net, name app, session 1 and process 420 give the stem svc-Net-app-1-420.
// The most recently written file with that stem is reused if it is fresh enough; otherwise the
// local date and time are added to form a new name.
std::u16string CZqLogger::DatedLeafName(LPCWSTR extraName) {
  std::u16string head = m_sPrefix.empty() ? u"" : m_sPrefix + u"-";
  head += extraName;
  head += u"-";
  head += m_sName;
  const int session = static_cast<int>(m_dwSessionId);
  const int pid = static_cast<int>(m_dwProcessId);
  std::u16string same = head + pal::FormatString(u"-%d-%d", session, pid);

  // A file of the same process written within the hour is continued.
  FolderHandle folder(m_sFolder);
  if (folder.ok()) {
    std::vector<WIN32_FIND_DATAW> list;
    std::u16string pattern = same + u"*.txt";
    if (PalFindFilesAt(folder.get(), pattern.c_str(), &list) && !list.empty()) {
      auto latest = std::max_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return ToUll(a.ftLastWriteTime) < ToUll(b.ftLastWriteTime);
      });
      ULONGLONG written = ToUll(latest->ftLastWriteTime);
      ULONGLONG now = NowUtc(m_pSystem);
      // A time ahead of the clock counts as recent. It is tested first because the unsigned
      // subtraction would wrap to a huge age.
      if (written > now || now - written < kOneHour) {
        std::u16string name(latest->cFileName);
        // Drops the four characters of .txt, which the sink adds again.
        return name.substr(0, name.size() - 4);
      }
    }
  }
  PalTimeSnapshot t;
  m_pSystem->GetTime(&t);
  return same + pal::FormatString(u"_%04d-%02d-%02d-%02d%02d%02d", t.local.wYear, t.local.wMonth,
                                   t.local.wDay, t.local.wHour, t.local.wMinute, t.local.wSecond);
}

// Returns null when memory runs out. The caller owns the sink, which takes the limits and header
// as they are now.
CZqLoggerBuffer* CZqLogger::MakeSink(const std::u16string& leafBase) {
  try {
    return new CZqLoggerBuffer(this, m_pSystem, m_sFolder, leafBase, m_nMaxFileSize.load(),
                               m_bQueued != 0, m_sHeader, m_nFileCount.load());
  } catch (yorbkit::CYorbException* e) {
    yorbkit::Own(e);
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

// Name and prefix are set first, since MainLeafName builds on them and CleanupOldFiles reads them
// without a lock. Call this before a clean-up is submitted.
bool CZqLogger::AddMainLogFile(LPCWSTR name, LPCWSTR prefix) {
  m_sName = name ? name : u"";
  m_sPrefix = prefix ? prefix : u"";
  PalCreateDirectoryTree(TrimFolder(m_sFolder).c_str(), kFolderMode);
  CZqLoggerBuffer* sink = MakeSink(MainLeafName());
  if (!sink) return false;
  CsLock lock(&m_cs);
  m_sinks[m_nNextSinkId++] = sink;
  m_nSinks.store(m_sinks.size());
  return true;
}

// The new sink is made before the map is touched, so a failure returns -1 and leaves the old main
// sink in place.
int CZqLogger::AddLogFile(LPCWSTR extraName, bool replaceMain) {
  if (m_pool) m_pool->Submit();
  PalCreateDirectoryTree(TrimFolder(m_sFolder).c_str(), kFolderMode);
  std::u16string leaf = extraName ? DatedLeafName(extraName) : MainLeafName();
  CZqLoggerBuffer* sink = MakeSink(leaf);
  if (!sink) return -1;
  CZqLoggerBuffer* old = nullptr;
  int id;
  {
    CsLock lock(&m_cs);
    if (replaceMain) {
      auto it = m_sinks.find(0);
      if (it != m_sinks.end()) old = it->second;
      m_sinks[0] = sink;
      id = 0;
    } else {
      id = m_nNextSinkId++;
      m_sinks[id] = sink;
    }
    m_nSinks.store(m_sinks.size());
  }
  // Done outside the lock, because the destructor drains the queue to disk and other threads would
  // wait on m_cs for that long.
  delete old;  // writes out what it still holds
  return id;
}

int CZqLogger::AddModuleLogFile() {
  std::u16string module = m_pSystem->ModuleName();
  if (module.size() > MAX_PATH) module.resize(MAX_PATH);
  return AddLogFile(module.c_str(), true);
}

// The buffer must hold MAX_PATH characters; a path of that length is refused, as the terminator
// needs a place. The lock keeps AddLogFile from replacing and deleting the sink meanwhile.
bool CZqLogger::GetLogFilePath(LPWSTR buffer) {
  if (!buffer) return false;
  CsLock lock(&m_cs);
  CZqLoggerBuffer* sink = FindSinkLocked(0);
  if (!sink) return false;
  std::u16string path = sink->GetFullPath();
  if (path.size() >= MAX_PATH) return false;
  return PalStrCopyW(buffer, MAX_PATH, path);
}

// Just marks the sink; the file is emptied when the next piece is written. An unknown id is
// reported through the last error.
void CZqLogger::RestartLogFile(int sinkId) {
  CsLock lock(&m_cs);
  CZqLoggerBuffer* sink = FindSinkLocked(sinkId);
  if (!sink) {
    SetLastError(ERROR_NOT_FOUND);
    return;
  }
  sink->Restart();
}

// Each sink takes its own lock inside the logger's, so sink code must not take the logger's lock
// while holding its own.
void CZqLogger::CloseIdleFiles() {
  CsLock lock(&m_cs);
  for (auto& [id, sink] : m_sinks) sink->CloseIfIdle();
}

void CZqLogger::ApplyFileLimits() {
  CsLock lock(&m_cs);
  for (auto& [id, sink] : m_sinks) {
    sink->SetMaxSize(m_nMaxFileSize.load());
    sink->SetFileCount(m_nFileCount.load());
  }
}

// Runs on the pool's thread without a logger lock: the folder, name and prefix do not
// change after start, and the limit is read atomically.
void CZqLogger::CleanupOldFiles() {
  // An empty name would widen the patterns below to *--*).txt and *--*.txt, which are not tied to
  // this logger.
  if (m_sName.empty()) return;
  FolderHandle folder(m_sFolder);
  if (!folder.ok()) return;
  const ULONGLONG now = NowUtc(m_pSystem);

  // Rotated dated files older than 90 days.
  std::vector<WIN32_FIND_DATAW> list;
  std::u16string rotated = u"*-" + m_sName + u"-*).txt";
  if (PalFindFilesAt(folder.get(), rotated.c_str(), &list)) {
    for (const auto& d : list) {
      ULONGLONG written = ToUll(d.ftLastWriteTime);
      // The first test keeps a time in the future from wrapping to a huge age.
      if (written < now && now - written > kNinetyDays) PalDeleteFileAt(folder.get(), d.cFileName);
    }
  }

  // At most m_nMaxFiles dated files, the oldest going first.
  const DWORD maxFiles = m_nMaxFiles.load();
  if (!maxFiles) return;
  std::u16string dated = u"*-" + m_sName + u"-*.txt";
  if (!PalFindFilesAt(folder.get(), dated.c_str(), &list)) return;
  // Files that start with the main log's name are spared: with prefix svc and name app,
  // svc-Net-app-1-420.txt is counted, svc-app-old.txt is not.
  const std::u16string own = m_sPrefix.empty() ? m_sName : m_sPrefix + u"-" + m_sName;
  std::vector<WIN32_FIND_DATAW> files;
  for (const auto& d : list) {
    std::u16string_view name(d.cFileName);
    if (name.find(m_sName) != std::u16string_view::npos && name.substr(0, own.size()) != own)
      files.push_back(d);
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return ToUll(a.ftCreationTime) < ToUll(b.ftCreationTime);
  });
  size_t first = 0;
  // Ends one below the limit, which leaves room for the file AddLogFile is adding: of 12 files
  // with a limit of 10, 3 are deleted and 9 stay. A failed delete is passed over, so the loop
  // still ends.
  while (files.size() - first >= maxFiles) {
    PalDeleteFileAt(folder.get(), files[first].cFileName);
    ++first;
  }
}
