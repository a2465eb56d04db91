#include "foundation/yorbkit/locks.h"

namespace yorbkit {

bool CSyncObj::Wait(DWORD milliseconds) {
  const DWORD r = WaitForSingleObject(m_hObject, milliseconds);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

BOOL CMutexObj::Release() { return ReleaseMutex(m_hObject); }

CSyncObjLock::~CSyncObjLock() {
  if (m_bAcquired) Release();
}

BOOL CSyncObjLock::Acquire(DWORD milliseconds) {
  if (m_pObj != nullptr) m_bAcquired = m_pObj->Wait(milliseconds) ? TRUE : FALSE;
  return m_bAcquired;
}

BOOL CSyncObjLock::Release() {
  // Releasing what this lock did not acquire would give away an ownership the thread holds
  // through another path (Win32 mutexes count ownership).
  if (m_pObj != nullptr && m_bAcquired) m_bAcquired = m_pObj->Release() ? FALSE : TRUE;
  return !m_bAcquired;
}

__auto_locker::~__auto_locker() { Unlock(); }

// Lock and Unlock take and give back whichever lock the locker was made for, in two calls by
// design; the analysis cannot follow a lock through a void pointer, so neither is checked.
uint32_t __auto_locker::Lock() NO_THREAD_SAFETY_ANALYSIS {
  if (const uint32_t held = m_held.Load()) return held;
  bool acquired;
  switch (m_nKind) {
    case kMutexHandle: {
      const DWORD r = WaitForSingleObject(static_cast<HANDLE>(m_pObject), INFINITE);
      acquired = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
      break;
    }
    case kSyncObj:
      acquired = static_cast<CSyncObj*>(m_pObject)->Wait(INFINITE);
      break;
    case kCriticalSection:
      EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_pObject));
      acquired = true;
      break;
    case kLockable:
      acquired = static_cast<ILockable*>(m_pObject)->Lock() != FALSE;
      break;
    default:
      return 0;
  }
  m_held.Store(acquired ? 1 : 0);
  return m_held.Load();
}

uint32_t __auto_locker::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t held = m_held.Load();
  if (held == 0) return 0;
  bool released;
  switch (m_nKind) {
    case kMutexHandle:
      released = ReleaseMutex(static_cast<HANDLE>(m_pObject)) != FALSE;
      break;
    case kSyncObj:
      released = static_cast<CSyncObj*>(m_pObject)->Release() != FALSE;
      break;
    case kCriticalSection:
      LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_pObject));
      released = true;
      break;
    case kLockable:
      released = static_cast<ILockable*>(m_pObject)->Unlock() != FALSE;
      break;
    default:
      return held;
  }
  m_held.Store(released ? 0 : 1);
  return m_held.Load();
}

CRITICAL_SECTION* InitCritSec(CRITICAL_SECTION* cs) {
  InitializeCriticalSection(cs);
  return cs;
}

void DeleteCritSec(CRITICAL_SECTION* cs) { DeleteCriticalSection(cs); }

BOOL EnterCritSec(CRITICAL_SECTION* cs) {
  EnterCriticalSection(cs);
  return 1;
}

BOOL LeaveCritSec(CRITICAL_SECTION* cs) {
  LeaveCriticalSection(cs);
  return 1;
}

}  // namespace yorbkit
