// Kernel-object kinds of the platform core, for the platform layer's own use (threads and
// waits). Code above the platform layer uses the Win32 functions of pal/sync.h instead.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "pal/handle.h"
#include "pal/sync.h"

namespace pal {

// An eventfd used as a level flag: readable exactly while the flag is raised.
class LevelFd {
 public:
  LevelFd();
  ~LevelFd();
  LevelFd(const LevelFd&) = delete;
  LevelFd& operator=(const LevelFd&) = delete;
  void Raise();
  void Lower();
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
  bool raised_ = false;
};

class EventObject : public Object {
 public:
  EventObject(bool manualReset, bool initialState);
  ObjectKind Kind() const override { return ObjectKind::kEvent; }
  int WaitFd() const override { return level_.fd(); }
  DWORD TryAcquire() override;
  void Set();
  void Reset();
  bool ok() const { return level_.ok(); }

 private:
  std::mutex lock_;
  const bool manual_;
  bool signalled_ = false;
  LevelFd level_;
};

class MutexObject : public Object, public std::enable_shared_from_this<MutexObject> {
 public:
  MutexObject();
  ObjectKind Kind() const override { return ObjectKind::kMutex; }
  int WaitFd() const override { return free_.fd(); }
  DWORD TryAcquire() override;
  DWORD Release();
  // The owning thread ended: the next acquirer gets WAIT_ABANDONED.
  void Abandon(DWORD threadId);
  bool ok() const { return free_.ok(); }

 private:
  std::mutex lock_;
  DWORD owner_ = 0;
  LONG count_ = 0;
  bool abandoned_ = false;
  LevelFd free_;
};

// Abandons every mutex the calling thread still owns (the next acquirer of each gets
// WAIT_ABANDONED). A thread made by CreateThread calls it as it ends, before its handle is
// signalled; other threads do it from a thread-local destructor.
void AbandonMutexesOfThisThread();

class SemaphoreObject : public Object {
 public:
  SemaphoreObject(LONG initial, LONG maximum);
  ObjectKind Kind() const override { return ObjectKind::kSemaphore; }
  int WaitFd() const override { return available_.fd(); }
  DWORD TryAcquire() override;
  DWORD Release(LONG count, LONG* previous);
  bool ok() const { return available_.ok(); }

 private:
  std::mutex lock_;
  LONG count_;
  const LONG maximum_;
  LevelFd available_;
};

}  // namespace pal
