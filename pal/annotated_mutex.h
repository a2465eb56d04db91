// std::mutex as a lock the annotations know (pal/thread_annotations.h): libstdc++'s std::mutex
// carries no capability attribute, so GUARDED_BY cannot name one. MutexLock holds it for a
// scope, as std::unique_lock does, and waits on a std::condition_variable with it.
// RecursiveMutex and RecursiveMutexLock are the same for std::recursive_mutex. The analysis
// does not count: a function that takes the lock again while its caller holds it is fine at
// run time, but one that takes it twice in its own body is reported, so the inner part
// says REQUIRES instead. RecursiveTimedMutex is std::recursive_timed_mutex; its scoped lock
// can also start unlocked (kDeferLock) and then lock, try or wait up to a deadline, the tries
// telling the analysis whether the lock is held.
//
//   pal::Mutex m_mx;
//   std::deque<Item> m_queue GUARDED_BY(m_mx);
//
//   pal::MutexLock l(&m_mx);
//   l.Wait(m_cv, [&]() REQUIRES(m_mx) { return !m_queue.empty(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "pal/thread_annotations.h"

namespace pal {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : lock_(mu->mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex for a while (a blocking call) and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // The condition variable's waits. The mutex is let go while waiting and held again when
  // they return, so to the analysis it stays held; the predicate runs with it held (a lambda
  // says so with REQUIRES).
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
               Pred pred) {
    return cv.wait_for(lock_, timeout, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_->unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex* mu_;
};

// Tag: a scoped lock made without taking its mutex (as std::defer_lock).
struct DeferLock {};
inline constexpr DeferLock kDeferLock{};

class CAPABILITY("mutex") RecursiveTimedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  template <class Clock, class Duration>
  bool TryLockUntil(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    return mu_.try_lock_until(deadline);
  }
  template <class Rep, class Period>
  bool TryLockFor(const std::chrono::duration<Rep, Period>& timeout) TRY_ACQUIRE(true) {
    return mu_.try_lock_for(timeout);
  }

 private:
  std::recursive_timed_mutex mu_;
};

class SCOPED_CAPABILITY RecursiveTimedMutexLock {
 public:
  explicit RecursiveTimedMutexLock(RecursiveTimedMutex* mu) ACQUIRE(mu) : mu_(mu) {
    mu_->lock();
    owns_ = true;
  }
  // Not yet held; Lock or one of the tries takes it.
  RecursiveTimedMutexLock(RecursiveTimedMutex* mu, DeferLock) EXCLUDES(mu) : mu_(mu) {}
  ~RecursiveTimedMutexLock() RELEASE() {
    if (owns_) mu_->unlock();
  }
  RecursiveTimedMutexLock(const RecursiveTimedMutexLock&) = delete;
  RecursiveTimedMutexLock& operator=(const RecursiveTimedMutexLock&) = delete;

  void Lock() ACQUIRE() {
    mu_->lock();
    owns_ = true;
  }
  bool TryLock() TRY_ACQUIRE(true) {
    owns_ = mu_->TryLock();
    return owns_;
  }
  template <class Clock, class Duration>
  bool TryLockUntil(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    owns_ = mu_->TryLockUntil(deadline);
    return owns_;
  }

 private:
  RecursiveTimedMutex* mu_;
  bool owns_ = false;
};

}  // namespace pal
