// CConnectionLock: a device's connection lock, local to the process. Re-entrant, like the
// Win32 mutex it replaces, and it can be waited for together with a stop flag: a thread that
// must not block once a stop is under way takes it with EnterUnless, and whoever sets the flag
// calls Wake so that such waiters look at it again. An uncontended Enter and Leave cost one
// short hold of a process mutex each, no handle and no kernel object.
//
// With a rank (pal/lock_order.h) the nesting is checked in Debug builds like any ranked lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pal/lock_order.h"
#include "pal/types.h"

class CConnectionLock {
 public:
  explicit CConnectionLock(const PalLockRank* rank = nullptr) : m_pRank(rank) {}
  CConnectionLock(const CConnectionLock&) = delete;
  CConnectionLock& operator=(const CConnectionLock&) = delete;

  void Enter();
  // Takes the lock unless stop is set, before or while waiting; false then (a stop set while
  // the lock was being taken is honoured too). A thread that holds the lock takes it again
  // unless stop is set.
  bool EnterUnless(const std::atomic<bool>& stop);
  void Leave();
  // After a stop flag was set: every waiter of EnterUnless looks at its flag again.
  void Wake();

  // The thread that holds it (0: none); for checks and tests.
  DWORD Owner() const { return m_dwOwner.load(std::memory_order_relaxed); }

 private:
  void NoteAcquired();
  void NoteReleased();

  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::atomic<DWORD> m_dwOwner{0};  // written under m_mtx
  DWORD m_nDepth = 0;               // guarded by m_mtx
  DWORD m_nWaiting = 0;             // guarded by m_mtx
  const PalLockRank* m_pRank;
};
