// The sink behind each log file of a CZqLogger, and the one-thread pool that deletes old
// log files. Internal to the logger.
//
// Files live in the logger's folder, which is opened without following a symbolic link;
// every file is created, renamed and deleted relative to that folder handle, so no link
// planted in the folder redirects a write or a delete. The folder is 0755, files are 0640,
// both owned by the process's user.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/transfer_buffer.h"
#include "pal/types.h"

class CZqLogger;
class IZqLoggerSystem;

class CZqLoggerBuffer : public CTransferBuffer {
 public:
  // folder: the logger's folder (Windows form, may end with a separator; empty: the current
  // directory); leafBase: the file name without ".txt".
  CZqLoggerBuffer(CZqLogger* logger, IZqLoggerSystem* system, const std::u16string& folder,
                  const std::u16string& leafBase, DWORD maxFileSize, bool queued,
                  const std::u16string& header, DWORD fileCount);
  ~CZqLoggerBuffer() override;

  // One line's bytes (UTF-16LE): queued for the drain thread, or written at once when the
  // sink writes in the caller's thread. Never throws.
  void Submit(const void* bytes, DWORD size);
  DWORD Write(const void* data, DWORD size, bool isLast) override;

  void SetMaxSize(DWORD bytes) { m_nMaxFileSize.store(bytes); }
  void SetFileCount(DWORD count);
  // Closes the file when nothing was written to it for 2000 ms.
  void CloseIfIdle();
  // The file's full path in native form.
  std::u16string GetFullPath() const;
  // The file is re-created empty (with a header) at the next piece.
  void Restart() { m_bRestart.store(1); }
  // Writes out the queue and ends the drain thread.
  void Stop() { CTransferBuffer::Stop(false); }
  bool IsFileOpen();

 private:
  void WriteBatch(const BYTE* bytes, size_t size, DWORD pieces);
  bool IsMountPoint();
  bool EnsureFolder();
  bool OpenFile(DWORD disposition, bool* existed);
  void CloseFile();
  bool RotationCheck();
  DWORD Renumber();
  bool WriteAll(const void* data, size_t size);
  std::u16string FileName() const { return m_sLeafBase + u".txt"; }

  [[maybe_unused]] CZqLogger* m_pLogger;
  IZqLoggerSystem* m_pSystem;
  std::u16string m_sFolder;      // the folder without a trailing separator ("." for none)
  std::u16string m_sLeafBase;    // file name without ".txt"
  std::atomic<DWORD> m_nMaxFileSize;
  DWORD m_nRotation = 0xFFFFFFFFu;  // number of the last rotated file; not counted yet
  HANDLE m_hFolder = INVALID_HANDLE_VALUE;
  HANDLE m_hFile = INVALID_HANDLE_VALUE;
  std::atomic<DWORD> m_bRestart{0};
  bool m_bQueued;
  bool m_bNeedHeader = false;
  DWORD m_dwLastWrite;
  DWORD m_nWrites = 0;  // pieces written since the last rotation check
  DWORD m_nFileCount;
  std::u16string m_sHeader;
  CRITICAL_SECTION m_cs;  // guards the file, the folder handle and the counters
  DWORD m_dwMountBlock = 0;
  // Pieces taken from the queue and not yet written: the drain thread writes them in one
  // go when the queue runs empty (or this grows large), so a burst costs few writes.
  std::vector<BYTE> m_pending;
  DWORD m_nPendingPieces = 0;
};

// A pool of one thread that runs the clean-up of old log files each time it is submitted;
// a submission while it runs makes it run once more.
class CZqLoggerCleanupPool {
 public:
  explicit CZqLoggerCleanupPool(CZqLogger* logger) : m_pLogger(logger) {}
  ~CZqLoggerCleanupPool() { Close(); }
  bool Start();
  void Submit();
  // Waits until every submitted run has finished; false when the time ran out.
  bool WaitDone(DWORD milliseconds);
  // Waits for a running clean-up and ends the thread.
  void Close();

 private:
  static DWORD ThreadProc(void* param);
  CZqLogger* m_pLogger;
  HANDLE m_hThread = nullptr;
  HANDLE m_hevWork = nullptr;  // auto-reset
  HANDLE m_hevStop = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_done;
  unsigned long m_nSubmitted = 0;
  unsigned long m_nCompleted = 0;
};
