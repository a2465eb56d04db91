// Events, mutexes and semaphores. A wait on these alone sleeps on a futex of its own and is
// handed the object that becomes signalled first (one wake, one system call on each side);
// a wait that also involves other objects polls eventfd level flags with a monotonic
// deadline and confirms with TryAcquire, so only the winner of a race consumes. A flag is
// kept in step only while a waiter polls it (or once it was handed out), so the uncontended
// paths (set, reset, acquire, release that nobody sleeps on) stay in user space.
#include "pal/sync.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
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

namespace {

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  // The bitset form takes an absolute CLOCK_MONOTONIC deadline.
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                 deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Wake(WaitBlock* block) { Futex(&block->state, FUTEX_WAKE_BITSET, 1, nullptr); }

}  // namespace

WakeList::~WakeList() {
  for (int i = 0; i < n_; ++i) Wake(blocks_[i]);
}
void WakeList::Add(WaitBlock* block) {
  if (n_ == kMax) {
    Wake(block);
    return;
  }
  blocks_[n_++] = block;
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

void SyncObject::UnlinkLocked(WaitEntry* e) {
  (e->prev ? e->prev->next : head_) = e->next;
  (e->next ? e->next->prev : tail_) = e->prev;
  e->prev = e->next = nullptr;
  e->linked = false;
}

bool SyncObject::Enlist(WaitEntry* e) {
  WaitBlock* b = e->block;
  std::lock_guard<std::mutex> g(lock_);
  uint32_t s = WaitBlock::kWaiting;
  if (SignalledLocked()) {
    // Taken here only if no other object was given to the waiter meanwhile.
    if (b->state.compare_exchange_strong(s, WaitBlock::kGiven + e->index, std::memory_order_acq_rel)) {
      if (TakeLocked(b->tid) == WAIT_ABANDONED)
        b->state.store(WaitBlock::kGiven + WAIT_ABANDONED_0 + e->index, std::memory_order_relaxed);
    }
    return false;
  }
  if (b->state.load(std::memory_order_acquire) != WaitBlock::kWaiting) return false;
  e->prev = tail_;
  e->next = nullptr;
  (tail_ ? tail_->next : head_) = e;
  tail_ = e;
  e->linked = true;
  return true;
}

void SyncObject::Delist(WaitEntry* e) {
  std::lock_guard<std::mutex> g(lock_);
  if (e->linked) UnlinkLocked(e);
}

size_t SyncObject::EnlistedForTesting() {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (WaitEntry* e = head_; e; e = e->next) ++n;
  return n;
}

DWORD SyncObject::GiveLocked(DWORD result, WakeList* wakes) {
  // Entries whose waiter was given another object or gave up are dropped on the way; their
  // waiters find them unlinked.
  while (WaitEntry* e = head_) {
    WaitBlock* b = e->block;
    const DWORD tid = b->tid;
    const uint32_t given = WaitBlock::kGiven + result + e->index;
    // Unlinked before the hand-over: once given, the waiter may return and its entry go.
    UnlinkLocked(e);
    uint32_t s = b->state.load(std::memory_order_relaxed);
    while (s == WaitBlock::kWaiting || s == WaitBlock::kSleeping) {
      if (b->state.compare_exchange_weak(s, given, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
        if (s == WaitBlock::kSleeping) wakes->Add(b);
        return tid;
      }
    }
  }
  return 0;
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
DWORD EventObject::TakeLocked(DWORD) {
  if (!manual_) {
    signalled_ = false;
    LowerLocked();
  }
  return WAIT_OBJECT_0;
}
DWORD EventObject::TryAcquire() {
  std::lock_guard<std::mutex> g(lock_);
  if (!signalled_) return WAIT_TIMEOUT;
  return TakeLocked(0);
}
void EventObject::Set() {
  WakeList wakes;
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (manual_) {
      // Every waiter enlisted now is released, and the event stays set for later ones.
      while (GiveLocked(WAIT_OBJECT_0, &wakes) != 0) {
      }
    } else if (signalled_ || GiveLocked(WAIT_OBJECT_0, &wakes) != 0) {
      return;  // already set, or taken at once by the waiter it was given to
    }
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
void EventObject::SetConsumer(std::shared_ptr<IEventConsumer> consumer) {
  std::lock_guard<std::mutex> g(consumerMu_);
  consumer_ = std::move(consumer);
}
std::shared_ptr<IEventConsumer> EventObject::Consumer() {
  std::lock_guard<std::mutex> g(consumerMu_);
  return consumer_;
}

DWORD SetEventConsumer(HANDLE event, std::shared_ptr<IEventConsumer> consumer) {
  auto e = LookupAs<EventObject>(event);
  if (!e) return ERROR_INVALID_HANDLE;
  e->SetConsumer(std::move(consumer));
  return ERROR_SUCCESS;
}

void OfferOrSetEvent(const std::shared_ptr<EventObject>& event) {
  if (!event) return;
  const std::shared_ptr<IEventConsumer> consumer = event->Consumer();
  if (!consumer || !consumer->Consume()) event->Set();
}

void OfferOrSetEvent(HANDLE event) { OfferOrSetEvent(LookupAs<EventObject>(event)); }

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

DWORD MutexObject::TakeLocked(DWORD tid) {
  owner_ = tid;
  count_ = 1;
  LowerLocked();
  DWORD r = abandoned_ ? WAIT_ABANDONED : WAIT_OBJECT_0;
  abandoned_ = false;
  return r;
}

// In the new owner's thread, once the mutex is its own (taken by it, or given to its wait).
void MutexObject::Adopt() {
#ifndef NDEBUG
  if (const PalLockRank* rank = rank_.load(std::memory_order_relaxed))
    pal::lockorder::Acquired(this, rank, false);
#endif
  t_owned.Add(shared_from_this());
}

DWORD MutexObject::TryAcquire() {
  DWORD tid = GetCurrentThreadId();
  DWORD r;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ == tid) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    if (owner_ != 0) return WAIT_TIMEOUT;
    r = TakeLocked(tid);
  }
  Adopt();
  return r;
}

bool MutexObject::HeldByThisThread() {
  std::lock_guard<std::mutex> g(lock_);
  return owner_ == GetCurrentThreadId();
}

DWORD MutexObject::Release() {
  DWORD tid = GetCurrentThreadId();
  WakeList wakes;
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ != tid) return ERROR_NOT_OWNER;
    if (--count_ == 0) {
      owner_ = 0;
      t_owned.Remove(this);
#ifndef NDEBUG
      if (rank_.load(std::memory_order_relaxed)) pal::lockorder::Released(this);
#endif
      if (DWORD next = GiveLocked(WAIT_OBJECT_0, &wakes)) {
        owner_ = next;
        count_ = 1;
      } else {
        raise = RaiseLocked();
      }
    }
  }
  if (raise) FinishRaise();
  return ERROR_SUCCESS;
}

void MutexObject::SetRank(const PalLockRank* rank) { rank_.store(rank, std::memory_order_relaxed); }

void MutexObject::Abandon(DWORD threadId) {
  WakeList wakes;
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_ != threadId) return;
    owner_ = 0;
    count_ = 0;
    if (DWORD next = GiveLocked(WAIT_ABANDONED, &wakes)) {
      owner_ = next;
      count_ = 1;
    } else {
      abandoned_ = true;
      raise = RaiseLocked();
    }
  }
  if (raise) FinishRaise();
}

SemaphoreObject::SemaphoreObject(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {}
DWORD SemaphoreObject::TakeLocked(DWORD) {
  if (--count_ == 0) LowerLocked();
  return WAIT_OBJECT_0;
}
DWORD SemaphoreObject::TryAcquire() {
  std::lock_guard<std::mutex> g(lock_);
  if (count_ <= 0) return WAIT_TIMEOUT;
  return TakeLocked(0);
}
DWORD SemaphoreObject::Release(LONG count, LONG* previous) {
  WakeList wakes;
  bool raise = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (count <= 0) return ERROR_INVALID_PARAMETER;
    if (static_cast<int64_t>(count_) + count > maximum_) return ERROR_TOO_MANY_POSTS;
    if (previous) *previous = count_;
    count_ += count;
    while (count_ > 0 && GiveLocked(WAIT_OBJECT_0, &wakes) != 0) --count_;
    if (count_ > 0) raise = RaiseLocked();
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

// A wait on events, mutexes and semaphores alone: enlist on each (in order, so the lowest
// signalled index is taken), then sleep on the thread's own word until an object is given
// to it or the deadline passes. Giving up is a hand-over of its own (kGaveUp), so an object
// given at the same moment is never lost: the wait then returns it.
// At most N objects (the size of the entries' array, see WaitAny).
template <DWORD N>
DWORD SleepOnSyncObjects(pal::SyncObject* const* objs, DWORD count, DWORD timeout) {
  using pal::WaitBlock;
  static thread_local WaitBlock block;
  block.state.store(WaitBlock::kWaiting, std::memory_order_relaxed);
  block.tid = GetCurrentThreadId();
  pal::WaitEntry entries[N];
  DWORD enlisted = 0;
  bool sleep = true;
  while (sleep && enlisted < count) {
    pal::WaitEntry& e = entries[enlisted];
    e.block = &block;
    e.index = enlisted;
    ++enlisted;
    sleep = objs[e.index]->Enlist(&e);
  }
  uint32_t s = WaitBlock::kWaiting;
  bool failed = false;
  if (sleep && timeout == 0) {
    // Nothing was signalled while enlisting: give up at once, unless an object was handed
    // over meanwhile (s then holds it).
    if (block.state.compare_exchange_strong(s, WaitBlock::kGaveUp, std::memory_order_acq_rel))
      s = WaitBlock::kGaveUp;
  } else if (sleep &&
             block.state.compare_exchange_strong(s, WaitBlock::kSleeping, std::memory_order_acq_rel)) {
    timespec deadline{};
    if (timeout != INFINITE) {
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += timeout / 1000;
      deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
      }
    }
    for (;;) {
      long r = pal::Futex(&block.state, FUTEX_WAIT_BITSET, WaitBlock::kSleeping,
                          timeout == INFINITE ? nullptr : &deadline);
      const int err = r < 0 ? errno : 0;
      s = block.state.load(std::memory_order_acquire);
      if (s != WaitBlock::kSleeping) break;
      if (err == ETIMEDOUT) {
        // A hand-over at this very moment wins: s then holds it.
        if (block.state.compare_exchange_strong(s, WaitBlock::kGaveUp, std::memory_order_acq_rel))
          s = WaitBlock::kGaveUp;
        break;
      }
      if (err != 0 && err != EINTR && err != EAGAIN) {
        SetLastError(PalErrnoToWin32(err));
        if (block.state.compare_exchange_strong(s, WaitBlock::kGaveUp, std::memory_order_acq_rel)) {
          s = WaitBlock::kGaveUp;
          failed = true;
        }
        break;
      }
    }
  } else {
    s = block.state.load(std::memory_order_acquire);
  }
  const bool given = s >= WaitBlock::kGiven;
  const DWORD result = given ? s - WaitBlock::kGiven : 0;
  const DWORD index = result & (MAXIMUM_WAIT_OBJECTS - 1);
  // The giver unlinked its own entry before handing over.
  for (DWORD i = 0; i < enlisted; ++i)
    if (!given || i != index) objs[i]->Delist(&entries[i]);
  if (given) {
    objs[index]->Adopt();
    return result;
  }
  return failed ? WAIT_FAILED : WAIT_TIMEOUT;
}

// WaitAny for 1..N handles, its arrays sized N.
template <DWORD N>
DWORD WaitAnyOf(DWORD count, const HANDLE* handles, DWORD timeout) {
  std::shared_ptr<pal::Object> objs[N];
  pollfd fds[N];
  // While this wait sleeps, the sync objects among its handles keep their flags in step.
  struct Pollers {
    pal::SyncObject* list[N];
    DWORD n = 0;
    ~Pollers() {
      for (DWORD i = 0; i < n; ++i) list[i]->RemovePoller();
    }
  } pollers;
  pal::SyncObject* syncObjs[N];
  bool onlySync = true;
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = pal::LookupObject(handles[i]);
    int fd = objs[i] ? objs[i]->WaitFd() : -1;
    if (fd < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    fds[i] = {fd, POLLIN, 0};
    if (onlySync) {
      switch (objs[i]->Kind()) {
        case pal::ObjectKind::kEvent:
        case pal::ObjectKind::kMutex:
        case pal::ObjectKind::kSemaphore:
          syncObjs[i] = static_cast<pal::SyncObject*>(objs[i].get());
          break;
        default:
          onlySync = false;
      }
    }
  }
  // Enlisting, not a first pass of tries: once enlisted on an object, a signal it gets is
  // handed to this wait, so the wait sees its objects at one moment and the lowest index
  // signalled then wins. A pass of tries could find an earlier object still clear, then a
  // later one set after it (a data event, then a stop event) and take the later one.
  if (onlySync) {
    DWORD held = 0;
    while (held < count && !syncObjs[held]->HeldByThisThread()) ++held;
    if (held == count) return SleepOnSyncObjects<N>(syncObjs, count, timeout);
    // A mutex this thread owns is signalled for it and stays so: it is taken again unless an
    // earlier object is signalled now.
    if (held > 0) {
      const DWORD r = SleepOnSyncObjects<N>(syncObjs, held, 0);
      if (r != WAIT_TIMEOUT) return r;
    }
    return syncObjs[held]->TryAcquire() == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + held : WAIT_FAILED;
  }
  const int64_t deadline = timeout == INFINITE ? 0 : NowMs() + timeout;
  bool registered = false;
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
    if (timeout == 0) return WAIT_TIMEOUT;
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

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeout) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Nearly every wait names one to four objects (a lock, a state test with no time-out, an
  // event and a stop event): their arrays are built for four, not for the most a wait may
  // name, which would be zeroed and torn down again on every call.
  constexpr DWORD kFew = 4;
  if (count <= kFew) return WaitAnyOf<kFew>(count, handles, timeout);
  return WaitAnyOf<MAXIMUM_WAIT_OBJECTS>(count, handles, timeout);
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
// The primitives themselves: the analysis sees the capability taken and given back here, not
// the pthread mutex under it.
void EnterCriticalSection(LPCRITICAL_SECTION cs) NO_THREAD_SAFETY_ANALYSIS {
#ifndef NDEBUG
  // Checked before the wait, so a wrong nesting is reported rather than deadlocked on.
  if (const PalLockRank* rank = pal::lockorder::RankOf(cs)) pal::lockorder::Acquired(cs, rank, false);
#endif
  pthread_mutex_lock(&cs->Mutex);
  cs->OwningThread = GetCurrentThreadId();
  ++cs->RecursionCount;
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) NO_THREAD_SAFETY_ANALYSIS {
  if (pthread_mutex_trylock(&cs->Mutex) != 0) return FALSE;
  cs->OwningThread = GetCurrentThreadId();
  ++cs->RecursionCount;
#ifndef NDEBUG
  if (const PalLockRank* rank = pal::lockorder::RankOf(cs)) pal::lockorder::Acquired(cs, rank, true);
#endif
  return TRUE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) NO_THREAD_SAFETY_ANALYSIS {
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
