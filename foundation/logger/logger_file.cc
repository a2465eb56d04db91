/*
 * Appends log lines to a size-limited text file and runs the clean-up of old files on a separate
 * thread. Lines enter through Submit, which calls Write at once or hands them to the base class's
 * queue; Write gathers pieces and WriteBatch does the disk work. WriteBatch opens the file when
 * first needed, has RotationCheck rename a full one, and puts the header into a new one. The
 * private file helpers expect the sink's critical section to be held. The clean-up pool tracks its
 * progress with two counters under a mutex.
 */
#include "foundation/logger/logger_file.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "foundation/logger/logger.h"
#include "foundation/logger/logger_internal.h"
#include "foundation/logger/logger_system.h"
#include "foundation/yorbkit/exception.h"
#include "pal/file.h"
#include "pal/file_at.h"
#include "pal/format.h"
#include "pal/paths.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

using zqlogger_internal::CsLock;
using zqlogger_internal::TrimFolder;
using zqlogger_internal::kFolderMode;

constexpr DWORD kFileMode = 0640;
// A file can grow past its limit by what arrives between two checks.
constexpr DWORD kPiecesPerCheck = 5000;
constexpr DWORD kIdleCloseMs = 2000;
constexpr DWORD kMountRecheckMs = 5000;
constexpr size_t kBatchBytes = 64 * 1024;

std::u16string Numbered(const std::u16string& leafBase, DWORD n) {
  return leafBase + pal::FormatString(u"(%02d).txt", n);
}

}  // namespace

// Opens nothing; the file appears with the first write. A file count of 0 becomes 1, which
// Renumber needs for its delete loop to end.
CZqLoggerBuffer::CZqLoggerBuffer(CZqLogger* logger, IZqLoggerSystem* system,
                                 const std::u16string& folder, const std::u16string& leafBase,
                                 DWORD maxFileSize, bool queued, const std::u16string& header,
                                 DWORD fileCount)
    : m_pLogger(logger),
      m_pSystem(system),
      m_sFolder(TrimFolder(folder)),
      m_sLeafBase(leafBase),
      m_nMaxFileSize(maxFileSize),
      m_bQueued(queued),
      m_dwLastWrite(system->TickCount()),
      m_nFileCount(fileCount ? fileCount : 1),
      m_sHeader(header) {
  InitializeCriticalSection(&m_cs);
}

// Stop runs before the lock is taken, because the queued pieces still go through Write, which
// enters the same critical section. What then remains in m_pending is written last.
CZqLoggerBuffer::~CZqLoggerBuffer() {
  // The queue is written out while this Write is still in place.
  Stop();
  {
    CsLock lock(&m_cs);
    if (!m_pending.empty()) {
      WriteBatch(m_pending.data(), m_pending.size(), m_nPendingPieces);
      m_pending.clear();
    }
    CloseFile();
  }
  DeleteCriticalSection(&m_cs);
}

void CZqLoggerBuffer::Submit(const void* bytes, DWORD size) {
  if (!m_bQueued) {
    Write(bytes, size, true);
    return;
  }
  try {
    Push(bytes, size);
  } catch (yorbkit::CYorbException* e) {
    // No memory for the queue: the line is lost, the logger carries on.
    yorbkit::Own(e);
  } catch (...) {
  }
}

// Pieces gather until isLast or 64 KB. The size is tested after the append, so a batch can exceed
// that. A last piece with nothing waiting is written without a copy. The result is 0 even when the
// disk write fails.
DWORD CZqLoggerBuffer::Write(const void* data, DWORD size, bool isLast) {
  CsLock lock(&m_cs);
  if (isLast && m_pending.empty()) {
    WriteBatch(static_cast<const BYTE*>(data), size, 1);
    return 0;
  }
  try {
    const BYTE* p = static_cast<const BYTE*>(data);
    // If growing the vector throws, the old content is intact and the piece is not yet counted, so
    // the handler can write the waiting pieces first and keep the order.
    m_pending.insert(m_pending.end(), p, p + size);
    ++m_nPendingPieces;
  } catch (...) {
    // Cannot batch: write what waits, then this piece alone.
    if (!m_pending.empty()) WriteBatch(m_pending.data(), m_pending.size(), m_nPendingPieces);
    m_pending.clear();
    m_nPendingPieces = 0;
    WriteBatch(static_cast<const BYTE*>(data), size, 1);
    return 0;
  }
  if (isLast || m_pending.size() >= kBatchBytes) {
    WriteBatch(m_pending.data(), m_pending.size(), m_nPendingPieces);
    m_pending.clear();
    m_nPendingPieces = 0;
  }
  return 0;
}

// The file side of one write: open (or re-create) the file, rotate when due, put the header
// in front of a new file, append. A failed open or write gets a second attempt that first
// re-creates the folder; what still fails is dropped without a report.
void CZqLoggerBuffer::WriteBatch(const BYTE* bytes, size_t size, DWORD pieces) {
  bool restart = m_bRestart.load() != 0;
  // A file deleted or moved away while open (or a folder deleted under it) would swallow
  // every line written to it: open the name afresh instead.
  if (m_hFile != INVALID_HANDLE_VALUE &&
      !(PalFolderMatchesPath(m_hFolder, m_sFolder.c_str()) &&
        PalFileMatchesAt(m_hFolder, FileName().c_str(), m_hFile)))
    CloseFile();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      CloseFile();
      m_dwMountBlock = 0;
      PalCreateDirectoryTree(m_sFolder.c_str(), kFolderMode);
    }
    if (m_hFile == INVALID_HANDLE_VALUE || restart) {
      if (IsMountPoint()) return;
      bool existed = false;
      bool opened;
      if (restart) {
        CloseFile();
        // Cleared before the open, so a Restart call arriving after this point sets it again and
        // is served by the next batch.
        m_bRestart.store(0);
        restart = false;
        opened = OpenFile(CREATE_ALWAYS, &existed);
        m_bNeedHeader = true;
      } else {
        opened = OpenFile(OPEN_ALWAYS, &existed);
        // A file closed for idleness and opened again gets no second header.
        if (opened && !existed) m_bNeedHeader = true;
      }
      if (!opened) continue;
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(m_hFile, zero, nullptr, FILE_END)) return;
    // The 0 makes the first batch check a file left from an earlier run. A failed check does not
    // reset the counter, so the next batch checks again.
    if (m_nWrites == 0 || m_nWrites >= kPiecesPerCheck) {
      if (!RotationCheck()) return;
      m_nWrites = 0;
    }
    m_nWrites += pieces;
    if (m_bNeedHeader) {
      if (!WriteAll(m_sHeader.data(), m_sHeader.size() * sizeof(char16_t))) continue;
      // Cleared after the whole header is out, so a failed header write is repeated by the second
      // attempt.
      m_bNeedHeader = false;
    }
    if (!WriteAll(bytes, size)) continue;
    m_dwLastWrite = m_pSystem->TickCount();
    return;
  }
}

// WriteFile takes a 32-bit length, hence chunks of at most 1 GiB. A success with 0 bytes written
// counts as a failure, or the loop might not end.
bool CZqLoggerBuffer::WriteAll(const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (size) {
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(m_hFile, p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    size -= done;
  }
  return true;
}

// A log folder that has been replaced by a link (the junction of the platform the format
// comes from) is not written into; the answer is kept for 5000 ms.
bool CZqLoggerBuffer::IsMountPoint() {
  DWORD now = m_pSystem->TickCount();
  // Only a positive answer is kept. A value of 0 stands for no block, which is why tick 0 is
  // stored as 1 below.
  if (m_dwMountBlock && PalTickElapsed(m_dwMountBlock, now) <= kMountRecheckMs) return true;
  DWORD saved = GetLastError();
  DWORD attr = GetFileAttributesW(m_sFolder.c_str());
  SetLastError(saved);
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    m_dwMountBlock = now ? now : 1;
    return true;
  }
  m_dwMountBlock = 0;
  return false;
}

// The folder handle, re-opened when the folder was deleted, moved or replaced.
bool CZqLoggerBuffer::EnsureFolder() {
  if (m_hFolder != INVALID_HANDLE_VALUE && PalFolderMatchesPath(m_hFolder, m_sFolder.c_str()))
    return true;
  if (m_hFolder != INVALID_HANDLE_VALUE) CloseHandle(m_hFolder);
  m_hFolder = PalOpenFolderNoFollow(m_sFolder.c_str());
  return m_hFolder != INVALID_HANDLE_VALUE;
}

bool CZqLoggerBuffer::OpenFile(DWORD disposition, bool* existed) {
  *existed = false;
  if (!EnsureFolder()) return false;
  // The last error tells an opened file from a new one and has to be read before another call can
  // overwrite it.
  m_hFile = PalCreateFileAt(m_hFolder, FileName().c_str(), GENERIC_WRITE, disposition, 0, kFileMode);
  if (m_hFile == INVALID_HANDLE_VALUE) return false;
  *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return true;
}

void CZqLoggerBuffer::CloseFile() {
  if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
  if (m_hFolder != INVALID_HANDLE_VALUE) CloseHandle(m_hFolder);
  m_hFolder = INVALID_HANDLE_VALUE;
}

// False means the batch is dropped. A file exactly at the limit stays, and an empty one is not
// rotated even with a limit of 0.
bool CZqLoggerBuffer::RotationCheck() {
  ULONGLONG size = 0;
  LARGE_INTEGER s;
  if (m_hFile != INVALID_HANDLE_VALUE && GetFileSizeEx(m_hFile, &s)) {
    size = static_cast<ULONGLONG>(s.QuadPart);
  } else {
    WIN32_FIND_DATAW d;
    if (EnsureFolder() && PalGetFileInfoAt(m_hFolder, FileName().c_str(), &d))
      size = (static_cast<ULONGLONG>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  }
  if (size == 0 || size <= m_nMaxFileSize.load()) return true;

  if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
  // With a file count of 5 and (01) to (03) present, the start value 0xFFFFFFFF forces Renumber,
  // which returns 3, so the full file becomes (04) and the next one (05). After that 5 >= 5 holds:
  // Renumber deletes one file, shifts the rest to (01) to (04), and (05) is used again.
  if (m_nRotation >= m_nFileCount) m_nRotation = Renumber();
  ++m_nRotation;
  if (IsMountPoint()) return false;
  bool existed;
  if (!EnsureFolder() ||
      !PalMoveFileAt(m_hFolder, FileName().c_str(), Numbered(m_sLeafBase, m_nRotation).c_str(), 0)) {
    // The full file stays and is appended to; the next check tries again. (Truncating it
    // would lose up to a whole file of lines.)
    --m_nRotation;
    if (!OpenFile(OPEN_ALWAYS, &existed)) return false;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(m_hFile, zero, nullptr, FILE_END) != FALSE;
  }
  if (!OpenFile(CREATE_ALWAYS, &existed)) return false;
  m_bNeedHeader = true;
  return true;
}

// Keeps the newest m_nFileCount - 1 rotated files and numbers them from (01) up, oldest
// first; returns how many are left.
DWORD CZqLoggerBuffer::Renumber() {
  if (IsMountPoint() || !EnsureFolder()) return 0;
  std::vector<WIN32_FIND_DATAW> list;
  std::u16string pattern = m_sLeafBase + u"(*).txt";
  if (!PalFindFilesAt(m_hFolder, pattern.c_str(), &list) || list.empty()) return 0;
  size_t first = 0;
  // Leaves room for the file about to be rotated. The front of the list is taken as the oldest, so
  // the order of the listing decides what is deleted.
  while (list.size() - first >= m_nFileCount) {
    PalDeleteFileAt(m_hFolder, list[first].cFileName);
    ++first;
  }
  DWORD n = 0;
  for (size_t i = first; i < list.size(); ++i) {
    // Upward order matters: once (01) is deleted, (02) moves to (01) and thereby frees (02) for
    // (03).
    std::u16string target = Numbered(m_sLeafBase, ++n);
    if (target != list[i].cFileName) PalMoveFileAt(m_hFolder, list[i].cFileName, target.c_str(), 0);
  }
  return n;
}

void CZqLoggerBuffer::SetFileCount(DWORD count) {
  CsLock lock(&m_cs);
  m_nFileCount = count ? count : 1;
}

void CZqLoggerBuffer::CloseIfIdle() {
  CsLock lock(&m_cs);
  if (m_hFile == INVALID_HANDLE_VALUE) return;
  if (PalTickElapsed(m_dwLastWrite, m_pSystem->TickCount()) > kIdleCloseMs) CloseFile();
}

bool CZqLoggerBuffer::IsFileOpen() {
  CsLock lock(&m_cs);
  return m_hFile != INVALID_HANDLE_VALUE;
}

// Takes no lock, as the folder and leaf base do not change after construction. In working
// directory /srv/app, folder logs and leaf base app give /srv/app/logs/app.txt.
std::u16string CZqLoggerBuffer::GetFullPath() const {
  std::string folder = PalPathToNative(m_sFolder);
  if (folder.empty() || folder[0] != '/') {
    char cwd[4096];
    std::string base = getcwd(cwd, sizeof cwd) ? cwd : "";
    folder = folder == "." ? base : base + "/" + folder;
  }
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return PalUtf8ToUtf16(folder + "/" + PalPathToNative(FileName()));
}

// --- Clean-up pool -----------------------------------------------------------------------

bool CZqLoggerCleanupPool::Start() {
  // The work event resets itself on waking the thread, so submissions made before that share one
  // run; the stop event stays set.
  m_hevWork = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hevWork && m_hevStop) m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
  if (!m_hThread) {
    if (m_hevWork) CloseHandle(m_hevWork);
    if (m_hevStop) CloseHandle(m_hevStop);
    m_hevWork = m_hevStop = nullptr;
    return false;
  }
  return true;
}

void CZqLoggerCleanupPool::Submit() {
  if (!m_hThread) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the event is set, so the woken thread sees this submission.
    ++m_nSubmitted;
  }
  SetEvent(m_hevWork);
}

// Covers submissions made up to this call; later ones do not prolong the wait.
bool CZqLoggerCleanupPool::WaitDone(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  unsigned long target = m_nSubmitted;
  return m_done.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [&] { return m_nCompleted >= target; });
}

// Must not run on the pool's own thread, which would wait for itself. The nulled handles turn a
// second call, such as the destructor's, into a no-op.
void CZqLoggerCleanupPool::Close() {
  if (!m_hThread) return;
  SetEvent(m_hevStop);
  WaitForSingleObject(m_hThread, INFINITE);
  CloseHandle(m_hThread);
  CloseHandle(m_hevWork);
  CloseHandle(m_hevStop);
  m_hThread = m_hevWork = m_hevStop = nullptr;
}

DWORD CZqLoggerCleanupPool::ThreadProc(void* param) {
  auto* self = static_cast<CZqLoggerCleanupPool*>(param);
  HANDLE events[2] = {self->m_hevStop, self->m_hevWork};
  for (;;) {
    // The lowest signalled index wins, so a stop goes ahead of work still waiting.
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    unsigned long target;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      // Read before the clean-up: if submission 2 arrives during run 1, that run reports 1, and a
      // waiter for 2 waits for the next run.
      target = self->m_nSubmitted;
    }
    self->m_pLogger->CleanupOldFiles();
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_nCompleted = target;
    }
    self->m_done.notify_all();
  }
  return 0;
}
