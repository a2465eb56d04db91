// Events, mutexes and semaphores over eventfd level flags; waits poll the flags with a
// monotonic deadline and confirm with TryAcquire, so only the winner of a race consumes.
// A flag is kept in step only while a waiter polls it, so the uncontended paths (set,
// reset, acquire, release that nobody sleeps on) stay in user space.
#include "pal/sync.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <vector>

#include "pal/handle_call.h"
#include "pal/lock_order.h"
#include "pal/sync_objects.h"
#include "pal/thread.h"

namespace pal {

LevelFd::LevelFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
LevelFd::~LevelFd() {
  if (fd_ >= 0) close(fd_);
}
void LevelFd::Raise() {
  if (raised_) return;
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
  raised_ = true;
}
void LevelFd::Lower() {
  if (!raised_) return;
  uint64_t v;
  (void)!read(fd_, &v, sizeof v);
  raised_ = false;
}

SyncObject::SyncObject() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
SyncObject::~SyncObject() {
  if (fd_ >= 0) close(fd_);
}

bool SyncObject::RaiseLocked() {
  if (raised_.load(std::memory_order_relaxed) || (pollers_ == 0 && !exported_)) return false;
  raised_.store(true, std::memory_order_relaxed);
  return true;
}

void SyncObject::FinishRaise() {
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
  // Lowered before this write landed: the lowering read found nothing, so take the count
  // back here. A raise decided after that lowering has a write of its own coming.
  if (!raised_.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> g(lock_);
    if (!raised_.load(std::memory_order_relaxed)) {
      uint64_t v;
      (void)!read(fd_, &v, sizeof v);
    }
  }
}

void SyncObject::LowerLocked() {
  if (!raised_.load(std::memory_order_relaxed)) return;
  raised_.store(false, std::memory_order_seq_cst);
  uint64_t v;
  (void)!read(fd_, &v, sizeof v);
}

void SyncObject::AddPoller() {
  bool raise;
  {
    std::lock_guard<std::mutex> g(lock_);
    ++pollers_;
    raise = SignalledLocked() && RaiseLocked();
  }
  if (raise) FinishRaise();
}
void SyncObject::RemovePoller() {
  // The flag may stay raised while the object is signalled; whatever unsignals it lowers it.
  std::lock_guard<std::mutex> g(lock_);
  --pollers_;
}
void SyncObject::Export() {
  bool raise;
  {
    std::lock_guard<std::mutex> g(lock_);
    exported_ = true;
    raise = SignalledLocked() && RaiseLocked();
  }
  if (raise) FinishRaise();
}

EventObject::EventObject(bool manualReset, bool initialState) : manual_(manualReset) {
  if (initialState) Set();
}
DWORD EventObject::TryAcquire() {
  std::lock_guard<std::mutex> g(lock_);
  if (!signalled_) return WAIT_TIMEOUT;
  if (!manual_) {
    signalled_ = false;
    LowerLocked();
  }
  return WAIT_OBJECT_0;
}
void EventObject::Set() {
  bool raise;
  {
    std::lock_guard<std::mutex> g(lock_);
    signalled_ = true;
    raise = RaiseLocked();
  }
  if (raise) FinishRaise();
}
void EventObject::Reset() {
  std::lock_guard<std::mutex> g(lock_);
  signalled_ = false;
  LowerLocked();
}

// Mutexes a thread owns, so that its exit abandons them (Win32: the next waiter gets
// WAIT_ABANDONED). Only trivially destructible thread-locals are read in the destructor.
namespace {
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexObject>> list;
  ~OwnedMutexes() { AbandonAll(); }
  void AbandonAll() {
    DWORD tid = GetCurrentThreadId();
    for (auto& w : list)
      if (auto m = w.lock()) m->Abandon(tid);
    list.clear();
  }
  void Add(const std::shared_ptr<MutexObject>& m) {
    for (auto& w : list)
      if (w.lock() == m) return;
    list.push_back(m);
  }
  void Remove(const MutexObject* m) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto s = list[i].lock();
      if (!s || s.get() == m) {
        list.erase(list.begin() + static_cast<long>(i));
        --i;
      }
    }
  }
};
thread_local OwnedMutexes t_owned;
}  // namespace

void AbandonMutexesOfThisThread() { t_owned.AbandonAll(); }

MutexObject::MutexObject() = default;

DWORD MutexObject::TryAcquire() {
  DWORD tid = GetCurrentThreadId();
  std::lock_guard<std::mutex> g(lock_);
  if (owner_ == tid) {
    ++count_;
    return WAIT_OBJECT_0;
  }
  if (owner_ != 0) return WAIT_TIMEOUT;
#ifndef NDEBUG
  if (rank_) pal::lockorder::Acquired(this, rank_, false);
#endif
  owner_ = tid;
  count_ = 1;
  LowerLocked();
  t_owned.Add(shared_from_this());
  DWORD r = abandoned_ ? WAIT_ABANDONED : WAIT_OBJECT_0;
  abandoned_ = false;
  return r;
}

DWORD MutexObject::Release() {
  DWORD tid = GetCurrentThreadId();
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ != tid) return ERROR_NOT_OWNER;
    if (--count_ == 0) {
      owner_ = 0;
      raise = RaiseLocked();
      t_owned.Remove(this);
#ifndef NDEBUG
      if (rank_) pal::lockorder::Released(this);
#endif
    }
  }
  if (raise) FinishRaise();
  return ERROR_SUCCESS;
}

void MutexObject::SetRank(const PalLockRank* rank) {
  std::lock_guard<std::mutex> g(lock_);
  rank_ = rank;
}

void MutexObject::Abandon(DWORD threadId) {
  bool raise;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ != threadId) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    raise = RaiseLocked();
  }
  if (raise) FinishRaise();
}

SemaphoreObject::SemaphoreObject(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {}
DWORD SemaphoreObject::TryAcquire() {
  std::lock_guard<std::mutex> g(lock_);
  if (count_ <= 0) return WAIT_TIMEOUT;
  if (--count_ == 0) LowerLocked();
  return WAIT_OBJECT_0;
}
DWORD SemaphoreObject::Release(LONG count, LONG* previous) {
  bool raise;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (count <= 0) return ERROR_INVALID_PARAMETER;
    if (static_cast<int64_t>(count_) + count > maximum_) return ERROR_TOO_MANY_POSTS;
    if (previous) *previous = count_;
    count_ += count;
    raise = RaiseLocked();
  }
  if (raise) FinishRaise();
  return ERROR_SUCCESS;
}

}  // namespace pal

namespace {

template <class T>
HANDLE Publish(std::shared_ptr<T> o) {
  if (!o->ok()) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  HANDLE h = pal::InsertObject(std::move(o));
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

bool RejectName(const void* name) {
  if (!name) return false;
  SetLastError(ERROR_NOT_SUPPORTED);
  return true;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeout) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<pal::Object> objs[MAXIMUM_WAIT_OBJECTS];
  pollfd fds[MAXIMUM_WAIT_OBJECTS];
  // While this wait sleeps, the sync objects among its handles keep their flags in step.
  struct Pollers {
    pal::SyncObject* list[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    ~Pollers() {
      for (DWORD i = 0; i < n; ++i) list[i]->RemovePoller();
    }
  } pollers;
  bool registered = false;
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = pal::LookupObject(handles[i]);
    int fd = objs[i] ? objs[i]->WaitFd() : -1;
    if (fd < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    fds[i] = {fd, POLLIN, 0};
  }
  const int64_t deadline = timeout == INFINITE ? 0 : NowMs() + timeout;
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = objs[i]->TryAcquire();
      if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
      if (r == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
      if (r != WAIT_TIMEOUT) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
    }
    int wait = -1;
    if (timeout != INFINITE) {
      int64_t left = deadline - NowMs();
      if (left <= 0) return WAIT_TIMEOUT;
      wait = static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    }
    if (!registered) {
      // Only now, so a wait that is satisfied at once costs no system call. An object
      // signalled meanwhile raises its flag here, and the poll returns at once.
      registered = true;
      for (DWORD i = 0; i < count; ++i) {
        if (auto* s = dynamic_cast<pal::SyncObject*>(objs[i].get())) {
          s->AddPoller();
          pollers.list[pollers.n++] = s;
        }
      }
    }
    // An object may give up its descriptor while we wait (a pipe whose last handle was
    // closed): polling the old number would spin on POLLNVAL or watch an unrelated file.
    for (DWORD i = 0; i < count; ++i) {
      fds[i].fd = objs[i]->WaitFd();
      if (fds[i].fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
    }
    int n = poll(fds, count, wait);
    if (n < 0 && errno != EINTR) {
      SetLastError(PalErrnoToWin32(errno));
      return WAIT_FAILED;
    }
  }
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
  if (RejectName(name)) return nullptr;
  return Publish(std::make_shared<pal::EventObject>(manual != FALSE, initial != FALSE));
}
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
  if (RejectName(name)) return nullptr;
  return CreateEventW(sa, manual, initial, nullptr);
}

BOOL SetEvent(HANDLE h) {
  auto e = pal::LookupForCall<pal::EventObject>(h);
  if (!e) return FALSE;
  e->Set();
  return TRUE;
}
BOOL ResetEvent(HANDLE h) {
  auto e = pal::LookupForCall<pal::EventObject>(h);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  if (RejectName(name)) return nullptr;
  auto m = std::make_shared<pal::MutexObject>();
  if (initialOwner) m->TryAcquire();
  return Publish(std::move(m));
}
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
  if (RejectName(name)) return nullptr;
  return CreateMutexW(sa, initialOwner, nullptr);
}
BOOL ReleaseMutex(HANDLE h) {
  auto m = pal::LookupForCall<pal::MutexObject>(h);
  if (!m) return FALSE;
  return pal::FinishCall(m->Release());
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
  if (RejectName(name)) return nullptr;
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Publish(std::make_shared<pal::SemaphoreObject>(initial, maximum));
}
BOOL ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous) {
  auto s = pal::LookupForCall<pal::SemaphoreObject>(h);
  if (!s) return FALSE;
  return pal::FinishCall(s->Release(count, previous));
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitAny(1, &h, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (waitAll) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  return WaitAny(count, handles, ms);
}

int PalGetWaitFd(HANDLE h) {
  auto o = pal::LookupObject(h);
  // The caller polls the descriptor on its own: it must follow the state from now on.
  if (auto* s = dynamic_cast<pal::SyncObject*>(o.get())) s->Export();
  int fd = o ? o->WaitFd() : -1;
  if (fd < 0) SetLastError(ERROR_INVALID_HANDLE);
  return fd;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->Mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->OwningThread = 0;
  cs->RecursionCount = 0;
}
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
#ifndef NDEBUG
  pal::lockorder::ForgetRank(cs);
#endif
  pthread_mutex_destroy(&cs->Mutex);
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
#ifndef NDEBUG
  // Checked before the wait, so a wrong nesting is reported rather than deadlocked on.
  if (const PalLockRank* rank = pal::lockorder::RankOf(cs)) pal::lockorder::Acquired(cs, rank, false);
#endif
  pthread_mutex_lock(&cs->Mutex);
  cs->OwningThread = GetCurrentThreadId();
  ++cs->RecursionCount;
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (pthread_mutex_trylock(&cs->Mutex) != 0) return FALSE;
  cs->OwningThread = GetCurrentThreadId();
  ++cs->RecursionCount;
#ifndef NDEBUG
  if (const PalLockRank* rank = pal::lockorder::RankOf(cs)) pal::lockorder::Acquired(cs, rank, true);
#endif
  return TRUE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount == 0) cs->OwningThread = 0;
  pthread_mutex_unlock(&cs->Mutex);
#ifndef NDEBUG
  if (pal::lockorder::RankOf(cs)) pal::lockorder::Released(cs);
#endif
}
void PalSetCriticalSectionRank(LPCRITICAL_SECTION cs, const PalLockRank* rank) {
#ifndef NDEBUG
  pal::lockorder::SetRank(cs, rank);
#endif
}
BOOL PalSetMutexRank(HANDLE hMutex, const PalLockRank* rank) {
  auto m = pal::LookupForCall<pal::MutexObject>(hMutex);
  if (!m) return FALSE;
  m->SetRank(rank);
  return TRUE;
}
