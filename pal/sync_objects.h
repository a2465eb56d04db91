// Kernel-object kinds of the platform core, for the platform layer's own use (threads and
// waits). Code above the platform layer uses the Win32 functions of pal/sync.h instead.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pal/event_consumer.h"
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

// A thread sleeping in a wait whose objects are all events, mutexes or semaphores. It enlists
// a WaitEntry on each object and sleeps on its own state word; the first object that becomes
// signalled hands itself over by writing its index into that word (and is taken for the
// thread at that moment, as a satisfied wait takes it), so a set wakes exactly the waiter
// it is given to and nobody contends for the object afterwards. One per thread: a wake that
// arrives after its wait has ended only makes the next wait of the same thread look again.
struct WaitBlock {
  static constexpr uint32_t kWaiting = 0;  // enlisting; nobody needs to wake it
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kGaveUp = 2;  // timed out; no object may be given any more
  // kGiven + WAIT_OBJECT_0 or WAIT_ABANDONED_0 + index: the object given and how.
  static constexpr uint32_t kGiven = 0x100;

  std::atomic<uint32_t> state{kWaiting};
  DWORD tid = 0;
};

struct WaitEntry {
  WaitBlock* block = nullptr;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  DWORD index = 0;
  bool linked = false;  // under the object's lock_
};

// Waiters given an object under its lock_, woken once the lock is released (on destruction).
class WakeList {
 public:
  WakeList() = default;
  ~WakeList();
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  void Add(WaitBlock* block);

 private:
  static constexpr int kMax = 8;  // beyond that (a manual-reset event's crowd), woken at once
  WaitBlock* blocks_[kMax];
  int n_ = 0;
};

// Base of the events, mutexes and semaphores. The state lives under lock_.
//
// Waits that only involve such objects enlist on them and sleep on a futex (WaitBlock): a
// set, release or abandonment first gives the object to the longest enlisted waiter, and
// only when there is none does the object become signalled.
//
// Waits that also involve other objects (threads, pipes) poll descriptors. The descriptor
// follows the state only while such a waiter polls it (AddPoller .. RemovePoller) or once it
// was handed out (Export), so a set, reset, acquire or release that nobody polls costs no
// system call. The descriptor is never left raised while the object is not signalled.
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

  // A sleeping wait enlists on its objects in order. False when it must not sleep: its block
  // was already given an object, or this one was signalled and is now taken for it.
  bool Enlist(WaitEntry* entry);
  // Takes the entry off the list if no object's hand-over did so already.
  void Delist(WaitEntry* entry);
  // A wait took this object for the calling thread (a mutex records its new owner).
  virtual void Adopt() {}
  // A mutex the calling thread owns: signalled for that thread alone, and it stays so.
  virtual bool HeldByThisThread() { return false; }
  // Enlisted waiters (tests wait for sleepers with it).
  size_t EnlistedForTesting();

 protected:
  virtual bool SignalledLocked() const = 0;
  // Takes the signalled object for thread tid, as a satisfied wait does (lock_ held):
  // WAIT_OBJECT_0 or WAIT_ABANDONED.
  virtual DWORD TakeLocked(DWORD tid) = 0;
  // Gives the object to the longest enlisted waiter with `result` (lock_ held): that
  // waiter's thread id, or 0 when no waiter could take it.
  DWORD GiveLocked(DWORD result, WakeList* wakes);
  // The object became signalled (lock_ held): true when the caller must call FinishRaise
  // once it has released lock_.
  [[nodiscard]] bool RaiseLocked();
  void FinishRaise();
  // The object stopped being signalled (lock_ held).
  void LowerLocked();

  std::mutex lock_;

 private:
  void UnlinkLocked(WaitEntry* entry);

  int fd_;
  // The counter is, or is about to be, non-zero. Changed under lock_; FinishRaise reads it
  // without.
  std::atomic<bool> raised_{false};
  int pollers_ = 0;
  bool exported_ = false;
  WaitEntry* head_ = nullptr;  // enlisted waiters, oldest first; under lock_
  WaitEntry* tail_ = nullptr;
};

class EventObject : public SyncObject {
 public:
  EventObject(bool manualReset, bool initialState);
  ObjectKind Kind() const override { return ObjectKind::kEvent; }
  DWORD TryAcquire() override;
  void Set();
  void Reset();
  // The consumer of pal/event_consumer.h, if one is bound.
  void SetConsumer(std::shared_ptr<IEventConsumer> consumer);
  std::shared_ptr<IEventConsumer> Consumer();

 private:
  bool SignalledLocked() const override { return signalled_; }
  std::mutex consumerMu_;  // apart from lock_: a consumer runs with neither held
  std::shared_ptr<IEventConsumer> consumer_;
  DWORD TakeLocked(DWORD tid) override;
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
  void Adopt() override;
  bool HeldByThisThread() override;

 private:
  std::atomic<const PalLockRank*> rank_{nullptr};  // pal/lock_order.h
  bool SignalledLocked() const override { return owner_ == 0; }
  DWORD TakeLocked(DWORD tid) override;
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
  DWORD TakeLocked(DWORD tid) override;
  LONG count_;
  const LONG maximum_;
};

}  // namespace pal
