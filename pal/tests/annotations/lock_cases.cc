// Cases for the lock-annotation check (pal/CMakeLists.txt): clang's -Wthread-safety compiles
// this file once per case. KV_CASE_RIGHT holds the uses the analysis must accept; every other
// case is one wrong use it must refuse. A case it lets through means an annotation on the
// locks (pal/types.h, pal/sync.h, pal/annotated_mutex.h, yorbkit::CCritSecLock) went missing,
// and with it the checks of every member they guard.
#include <condition_variable>

#include "foundation/yorbkit/locks.h"
#include "pal/annotated_mutex.h"
#include "pal/sync.h"
#include "pal/thread_annotations.h"

namespace kvtest {

struct Guarded {
  CRITICAL_SECTION cs;
  int count GUARDED_BY(cs) = 0;
  pal::Mutex mx;
  std::condition_variable cv;
  int items GUARDED_BY(mx) = 0;
  HANDLE hMutex = nullptr;
  [[no_unique_address]] pal::LockName handleLock;
  int* pShared PT_GUARDED_BY(cs) = nullptr;
  int byHandle GUARDED_BY(handleLock) = 0;

  void Locked() REQUIRES(cs) { ++count; }
  void EnterHandle() ACQUIRE(handleLock);
  void LeaveHandle() RELEASE(handleLock);
  void Run();
};

void Guarded::Run() {
#if defined(KV_CASE_RIGHT)
  {
    yorbkit::CCritSecLock lock(&cs);
    ++count;
    *pShared = 1;
    Locked();
    lock.Unlock();
  }
  EnterCriticalSection(&cs);
  ++count;
  LeaveCriticalSection(&cs);
  if (TryEnterCriticalSection(&cs)) {
    ++count;
    LeaveCriticalSection(&cs);
  }
  {
    pal::MutexLock lock(&mx);
    lock.Wait(cv, [&]() REQUIRES(mx) { return items > 0; });
    ++items;
    lock.Unlock();
    lock.Lock();
    --items;
  }
  EnterHandle();
  ++byHandle;
  LeaveHandle();
#elif defined(KV_CASE_READ_WITHOUT_LOCK)
  ++count;
#elif defined(KV_CASE_READ_AFTER_EARLY_UNLOCK)
  yorbkit::CCritSecLock lock(&cs);
  lock.Unlock();
  ++count;
#elif defined(KV_CASE_POINTEE_WITHOUT_LOCK)
  *pShared = 1;
#elif defined(KV_CASE_HELPER_WITHOUT_LOCK)
  Locked();
#elif defined(KV_CASE_LEFT_HELD)
  EnterCriticalSection(&cs);
#elif defined(KV_CASE_TRY_NOT_CHECKED)
  TryEnterCriticalSection(&cs);
  ++count;
#elif defined(KV_CASE_MUTEX_WITHOUT_LOCK)
  ++items;
#elif defined(KV_CASE_MUTEX_PREDICATE_WITHOUT_LOCK)
  pal::MutexLock lock(&mx);
  lock.Wait(cv, [&] { return items > 0; });
#elif defined(KV_CASE_HANDLE_LOCK_WITHOUT_LOCK)
  ++byHandle;
#else
#error "no case chosen"
#endif
}

}  // namespace kvtest
