// Kernel-object kinds of the platform core, for the platform layer's own use (threads and
// waits). Code above the platform layer uses the Win32 functions of pal/sync.h instead.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "pal/handle.h"
#include "pal/sync.h"

struct PalLockRank;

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

// Base of the events, mutexes and semaphores. The state lives under lock_; the descriptor
// follows it only while a waiter polls it (AddPoller .. RemovePoller) or once it was handed
// out (Export), so a set, reset, acquire or release that nobody sleeps on costs no system
// call. The descriptor is never left raised while the object is not signalled.
//
// A raise is decided under lock_ and written after lock_ is released (FinishRaise): the
// waiter it wakes then finds lock_ free instead of going back to sleep on it. A lowering
// that comes between the decision and the write leaves the count to the raising thread,
// which takes it back right after writing.
class SyncObject : public Object {
 public:
  SyncObject();
  ~SyncObject() override;
  int WaitFd() const override { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // A waiter is about to poll WaitFd: keep it in step until RemovePoller.
  void AddPoller();
  void RemovePoller();
  // The descriptor leaves the platform layer (PalGetWaitFd): keep it in step for good.
  void Export();

 protected:
  virtual bool SignalledLocked() const = 0;
  // The object became signalled (lock_ held): true when the caller must call FinishRaise
  // once it has released lock_.
  [[nodiscard]] bool RaiseLocked();
  void FinishRaise();
  // The object stopped being signalled (lock_ held).
  void LowerLocked();

  std::mutex lock_;

 private:
  int fd_;
  // The counter is, or is about to be, non-zero. Changed under lock_; FinishRaise reads it
  // without.
  std::atomic<bool> raised_{false};
  int pollers_ = 0;
  bool exported_ = false;
};

class EventObject : public SyncObject {
 public:
  EventObject(bool manualReset, bool initialState);
  ObjectKind Kind() const override { return ObjectKind::kEvent; }
  DWORD TryAcquire() override;
  void Set();
  void Reset();

 private:
  bool SignalledLocked() const override { return signalled_; }
  const bool manual_;
  bool signalled_ = false;
};

class MutexObject : public SyncObject, public std::enable_shared_from_this<MutexObject> {
 public:
  MutexObject();
  ObjectKind Kind() const override { return ObjectKind::kMutex; }
  DWORD TryAcquire() override;
  DWORD Release();
  // The owning thread ended: the next acquirer gets WAIT_ABANDONED.
  void Abandon(DWORD threadId);
  void SetRank(const PalLockRank* rank);

 private:
  const PalLockRank* rank_ = nullptr;  // pal/lock_order.h; under lock_
  bool SignalledLocked() const override { return owner_ == 0; }
  DWORD owner_ = 0;
  LONG count_ = 0;
  bool abandoned_ = false;
};

// Abandons every mutex the calling thread still owns (the next acquirer of each gets
// WAIT_ABANDONED). A thread made by CreateThread calls it as it ends, before its handle is
// signalled; other threads do it from a thread-local destructor.
void AbandonMutexesOfThisThread();

class SemaphoreObject : public SyncObject {
 public:
  SemaphoreObject(LONG initial, LONG maximum);
  ObjectKind Kind() const override { return ObjectKind::kSemaphore; }
  DWORD TryAcquire() override;
  DWORD Release(LONG count, LONG* previous);

 private:
  bool SignalledLocked() const override { return count_ > 0; }
  LONG count_;
  const LONG maximum_;
};

}  // namespace pal
