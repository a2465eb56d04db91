// Waitable-object wrappers, the scoped lockers and thin critical-section wrappers.
//
// __auto_locker guards almost every shared structure of the service:
//
//   yorbkit::__auto_locker lock(&m_cs);   // or a mutex holder, a CSyncObj*, an ILockable*
//   lock.Lock();
//   ... work on the guarded data ...
//   lock.Unlock();                        // optional: before a blocking write or wait
//
// A locker starts not held, and leaving the scope releases a held lock. It counts no nesting:
// a second Lock on the same locker does nothing, so Lock, Lock, Unlock releases. Two lockers
// over the same Win32 mutex or critical section in one thread take it twice (both count
// ownership) and release it twice. A mutex whose owner thread ended without releasing it is
// acquired (WAIT_ABANDONED counts as success). A failed release keeps the locker held, and
// the destructor tries again.
//
// Lockers, holders and CSyncObjLock are stack objects of one thread; only the held flag is
// atomic.
#pragma once

#include <cstdint>

#include "foundation/yorbkit/atomic.h"
#include "foundation/yorbkit/holders.h"
#include "pal/sync.h"
#include "pal/types.h"

namespace yorbkit {

// A waitable object. The handle is not owned: the object never closes it.
class CSyncObj {
 public:
  explicit CSyncObj(HANDLE hObject = nullptr) : m_hObject(hObject) {}
  virtual ~CSyncObj() = default;
  CSyncObj(const CSyncObj&) = delete;
  CSyncObj& operator=(const CSyncObj&) = delete;

  // Gives the object back; true on success.
  virtual BOOL Release() = 0;

  // True when the wait returns WAIT_OBJECT_0 or WAIT_ABANDONED; false on time-out or failure.
  bool Wait(DWORD milliseconds);
  HANDLE GetHandle() const { return m_hObject; }

 protected:
  HANDLE m_hObject;
};

// A CSyncObj over a Win32 mutex handle; Release is ReleaseMutex.
class CMutexObj : public CSyncObj {
 public:
  explicit CMutexObj(HANDLE hMutex) : CSyncObj(hMutex) {}
  BOOL Release() override;
};

// A scoped acquisition of a CSyncObj (which may be null). The constructor does not wait.
class CSyncObjLock {
 public:
  explicit CSyncObjLock(CSyncObj* obj) : m_pObj(obj) {}
  ~CSyncObjLock();
  CSyncObjLock(const CSyncObjLock&) = delete;
  CSyncObjLock& operator=(const CSyncObjLock&) = delete;

  // Waits for the object; returns whether it is now acquired (false without an object).
  BOOL Acquire(DWORD milliseconds);
  // Gives an acquired object back; returns true when it is no longer held. A failed release
  // keeps it held. Without an acquisition there is nothing to give back: true.
  BOOL Release();
  BOOL IsAcquired() const { return m_bAcquired; }

 private:
  CSyncObj* m_pObj;
  BOOL m_bAcquired = FALSE;
};

// An object with its own lock and unlock (the fourth kind of __auto_locker). Each returns
// true on success.
class ILockable {
 public:
  virtual BOOL Lock() = 0;
  virtual BOOL Unlock() = 0;

 protected:
  ~ILockable() = default;
};

class __auto_locker {
 public:
  enum Kind : uint32_t {
    kMutexHandle = 1,     // Win32 mutex: WaitForSingleObject(INFINITE) / ReleaseMutex
    kSyncObj = 2,         // CSyncObj: Wait(INFINITE) / Release
    kCriticalSection = 3,  // EnterCriticalSection / LeaveCriticalSection
    kLockable = 4,        // ILockable: Lock / Unlock
  };

  // Kind 1 from the holder of an unnamed mutex: the handle is read now, and the holder must
  // outlive the locker.
  explicit __auto_locker(const handle_holder& mutex) : __auto_locker(kMutexHandle, mutex.Get()) {}
  explicit __auto_locker(HANDLE hMutex) : __auto_locker(kMutexHandle, hMutex) {}
  explicit __auto_locker(CSyncObj* obj) : __auto_locker(kSyncObj, obj) {}
  explicit __auto_locker(CRITICAL_SECTION* cs) : __auto_locker(kCriticalSection, cs) {}
  explicit __auto_locker(ILockable* obj) : __auto_locker(kLockable, obj) {}
  virtual ~__auto_locker();
  __auto_locker(const __auto_locker&) = delete;
  __auto_locker& operator=(const __auto_locker&) = delete;

  // Takes the lock unless this locker holds it already; returns the held flag (1 or 0).
  uint32_t Lock();
  // Releases a held lock; returns the held flag afterwards (0 once released).
  uint32_t Unlock();
  bool IsHeld() const { return m_held.Load() != 0; }

 private:
  __auto_locker(uint32_t kind, void* object) : m_nKind(kind), m_pObject(object) {}

  atomic_uint32 m_held;  // 0 = not held
  uint32_t m_nKind;
  void* m_pObject;
};

// Critical-section wrappers with the results the service's code expects.
CRITICAL_SECTION* InitCritSec(CRITICAL_SECTION* cs);  // returns cs
void DeleteCritSec(CRITICAL_SECTION* cs);
BOOL EnterCritSec(CRITICAL_SECTION* cs) ACQUIRE(cs);  // always 1
BOOL LeaveCritSec(CRITICAL_SECTION* cs) RELEASE(cs);  // always 1

// A scoped critical section: entered at construction, left at destruction or at an earlier
// Unlock (for methods that must not hold it across a blocking call). For the many places that
// only need "hold this critical section for this block", without __auto_locker's two steps.
class SCOPED_CAPABILITY CCritSecLock {
 public:
  explicit CCritSecLock(CRITICAL_SECTION* cs) ACQUIRE(cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~CCritSecLock() RELEASE() { Unlock(); }
  void Unlock() RELEASE() {
    if (m_cs) LeaveCriticalSection(m_cs);
    m_cs = nullptr;
  }
  CCritSecLock(const CCritSecLock&) = delete;
  CCritSecLock& operator=(const CCritSecLock&) = delete;

 private:
  CRITICAL_SECTION* m_cs;
};

}  // namespace yorbkit
