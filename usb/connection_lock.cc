#include "usb/connection_lock.h"

#include "pal/thread.h"

void CConnectionLock::NoteAcquired() {
#ifndef NDEBUG
  // Checked before the wait, so a wrong nesting is reported rather than deadlocked on.
  if (m_pRank) pal::lockorder::Acquired(this, m_pRank, false);
#endif
}

void CConnectionLock::NoteReleased() {
#ifndef NDEBUG
  if (m_pRank) pal::lockorder::Released(this);
#endif
}

void CConnectionLock::Enter() {
  const DWORD self = GetCurrentThreadId();
  NoteAcquired();
  std::unique_lock<std::mutex> lock(m_mtx);
  if (m_dwOwner.load(std::memory_order_relaxed) != self) {
    ++m_nWaiting;
    m_cv.wait(lock, [this] { return m_dwOwner.load(std::memory_order_relaxed) == 0; });
    --m_nWaiting;
    m_dwOwner.store(self, std::memory_order_relaxed);
  }
  ++m_nDepth;
}

bool CConnectionLock::EnterUnless(const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_acquire)) return false;
  const DWORD self = GetCurrentThreadId();
  NoteAcquired();
  std::unique_lock<std::mutex> lock(m_mtx);
  if (m_dwOwner.load(std::memory_order_relaxed) != self) {
    ++m_nWaiting;
    m_cv.wait(lock, [this, &stop] {
      return m_dwOwner.load(std::memory_order_relaxed) == 0 || stop.load(std::memory_order_acquire);
    });
    --m_nWaiting;
  }
  // The stop wins over a lock that came free at the same moment, as it did over the mutex.
  if (stop.load(std::memory_order_acquire)) {
    lock.unlock();
    NoteReleased();
    return false;
  }
  m_dwOwner.store(self, std::memory_order_relaxed);
  ++m_nDepth;
  return true;
}

void CConnectionLock::Leave() {
  const DWORD self = GetCurrentThreadId();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Only its holder gives it back (as a mutex refuses any other thread).
    if (m_dwOwner.load(std::memory_order_relaxed) != self || m_nDepth == 0) return;
    if (--m_nDepth == 0) {
      m_dwOwner.store(0, std::memory_order_relaxed);
      wake = m_nWaiting != 0;
    }
  }
  NoteReleased();
  // Every waiter: one that waits with a stop flag may leave without taking the lock.
  if (wake) m_cv.notify_all();
}

void CConnectionLock::Wake() {
  // The flag was set before this hold, so a waiter either saw it already or is asleep and
  // gets the notice.
  { std::lock_guard<std::mutex> lock(m_mtx); }
  m_cv.notify_all();
}
