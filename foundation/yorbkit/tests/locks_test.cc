// The scoped locker over its four kinds of lock (one contract, run against each), the
// waitable-object wrappers and CSyncObjLock.
#include "foundation/yorbkit/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pal/handle.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

using yorbkit::__auto_locker;

constexpr DWORD kLong = 10000;  // a deadline no healthy wait comes near

// True when another thread can take the lock right now (it gives it back at once).
template <class TryTake>
bool OtherThreadCanTake(TryTake tryTake) {
  bool taken = false;
  std::thread t([&] { taken = tryTake(); });
  t.join();
  return taken;
}

struct MutexKind {
  MutexKind() : mutex(CreateMutexW(nullptr, FALSE, nullptr)) {}
  std::unique_ptr<__auto_locker> MakeLocker() { return std::make_unique<__auto_locker>(mutex); }
  bool IsFree() {
    return OtherThreadCanTake([this] {
      if (WaitForSingleObject(mutex.Get(), 0) != WAIT_OBJECT_0) return false;
      ReleaseMutex(mutex.Get());
      return true;
    });
  }
  yorbkit::handle_holder mutex;
};

struct SyncObjKind {
  SyncObjKind() : mutex(CreateMutexW(nullptr, FALSE, nullptr)), obj(mutex.Get()) {}
  std::unique_ptr<__auto_locker> MakeLocker() { return std::make_unique<__auto_locker>(&obj); }
  bool IsFree() {
    return OtherThreadCanTake([this] {
      if (!obj.Wait(0)) return false;
      obj.Release();
      return true;
    });
  }
  yorbkit::handle_holder mutex;
  yorbkit::CMutexObj obj;
};

struct CritSecKind {
  CritSecKind() { yorbkit::InitCritSec(&cs); }
  ~CritSecKind() { yorbkit::DeleteCritSec(&cs); }
  std::unique_ptr<__auto_locker> MakeLocker() { return std::make_unique<__auto_locker>(&cs); }
  bool IsFree() {
    return OtherThreadCanTake([this] {
      if (!TryEnterCriticalSection(&cs)) return false;
      LeaveCriticalSection(&cs);
      return true;
    });
  }
  CRITICAL_SECTION cs;
};

// An object with its own lock: a counter of how often it is held.
class CountingLock final : public yorbkit::ILockable {
 public:
  BOOL Lock() override {
    ++depth;
    return TRUE;
  }
  BOOL Unlock() override {
    if (failNextUnlock) {
      failNextUnlock = false;
      return FALSE;
    }
    --depth;
    return TRUE;
  }
  int depth = 0;
  bool failNextUnlock = false;
};

struct LockableKind {
  std::unique_ptr<__auto_locker> MakeLocker() { return std::make_unique<__auto_locker>(&obj); }
  bool IsFree() { return obj.depth == 0; }
  CountingLock obj;
};

template <class Kind>
class AutoLocker : public ::testing::Test {
 protected:
  Kind kind_;
};
using Kinds = ::testing::Types<MutexKind, SyncObjKind, CritSecKind, LockableKind>;
TYPED_TEST_SUITE(AutoLocker, Kinds);

TYPED_TEST(AutoLocker, StartsNotHeldAndLocksOnRequest) {
  auto locker = this->kind_.MakeLocker();
  EXPECT_FALSE(locker->IsHeld());
  EXPECT_TRUE(this->kind_.IsFree());
  EXPECT_EQ(locker->Unlock(), 0u);  // nothing held, nothing released
  EXPECT_EQ(locker->Lock(), 1u);
  EXPECT_TRUE(locker->IsHeld());
  EXPECT_FALSE(this->kind_.IsFree());
}

TYPED_TEST(AutoLocker, LockLockUnlockReleases) {
  auto locker = this->kind_.MakeLocker();
  EXPECT_EQ(locker->Lock(), 1u);
  EXPECT_EQ(locker->Lock(), 1u);  // no nesting count: a no-op
  EXPECT_EQ(locker->Unlock(), 0u);
  EXPECT_TRUE(this->kind_.IsFree());
  EXPECT_EQ(locker->Unlock(), 0u);
}

TYPED_TEST(AutoLocker, LeavingTheScopeReleases) {
  {
    auto locker = this->kind_.MakeLocker();
    locker->Lock();
    EXPECT_FALSE(this->kind_.IsFree());
  }
  EXPECT_TRUE(this->kind_.IsFree());
  {
    auto locker = this->kind_.MakeLocker();
    locker->Lock();
    locker->Unlock();  // an early unlock is not repeated by the destructor
  }
  EXPECT_TRUE(this->kind_.IsFree());
}

TYPED_TEST(AutoLocker, TwoLockersInOneThreadTakeItTwice) {
  auto outer = this->kind_.MakeLocker();
  outer->Lock();
  {
    auto inner = this->kind_.MakeLocker();
    EXPECT_EQ(inner->Lock(), 1u);  // re-entrant for the owning thread
  }
  EXPECT_FALSE(this->kind_.IsFree()) << "the outer locker still holds it";
  outer->Unlock();
  EXPECT_TRUE(this->kind_.IsFree());
}

// The kinds backed by a real lock keep other threads out.
template <class Kind>
class AutoLockerExclusive : public AutoLocker<Kind> {};
using ExclusiveKinds = ::testing::Types<MutexKind, SyncObjKind, CritSecKind>;
TYPED_TEST_SUITE(AutoLockerExclusive, ExclusiveKinds);

TYPED_TEST(AutoLockerExclusive, ExcludesOtherThreads) {
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> total{0};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      auto locker = this->kind_.MakeLocker();
      locker->Lock();
      const int now = ++inside;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      ++total;
      --inside;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_EQ(total.load(), 600);
}

// A mutex whose owner thread ended without releasing it is acquired.
TEST(AutoLockerMutex, AbandonedMutexLocks) {
  yorbkit::handle_holder mutex(CreateMutexW(nullptr, FALSE, nullptr));
  std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(mutex.Get(), kLong), WAIT_OBJECT_0); });
  owner.join();
  {
    __auto_locker locker(mutex);
    EXPECT_EQ(locker.Lock(), 1u);
    EXPECT_EQ(locker.Unlock(), 0u);
  }
  // Once taken over, the mutex works normally again.
  EXPECT_EQ(WaitForSingleObject(mutex.Get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.Get()));
}

TEST(AutoLockerMutex, AbandonedMutexCountsAsAcquiredForCSyncObj) {
  yorbkit::handle_holder mutex(CreateMutexW(nullptr, FALSE, nullptr));
  std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(mutex.Get(), kLong), WAIT_OBJECT_0); });
  owner.join();
  yorbkit::CMutexObj obj(mutex.Get());
  EXPECT_TRUE(obj.Wait(kLong));
  EXPECT_TRUE(obj.Release());
}

TEST(AutoLockerMutex, FailedReleaseStaysHeldAndIsRetried) {
  CountingLock obj;
  {
    __auto_locker locker(&obj);
    locker.Lock();
    obj.failNextUnlock = true;
    EXPECT_EQ(locker.Unlock(), 1u) << "a failed release keeps the locker held";
    EXPECT_TRUE(locker.IsHeld());
    EXPECT_EQ(obj.depth, 1);
  }
  EXPECT_EQ(obj.depth, 0) << "the destructor released it";
}

TEST(AutoLockerMutex, ReleaseFromAThreadThatDoesNotOwnItFails) {
  yorbkit::handle_holder mutex(CreateMutexW(nullptr, FALSE, nullptr));
  __auto_locker locker(mutex);
  ASSERT_EQ(locker.Lock(), 1u);
  uint32_t heldAfter = 0;
  std::thread other([&] { heldAfter = locker.Unlock(); });
  other.join();
  EXPECT_EQ(heldAfter, 1u);  // ReleaseMutex failed: ERROR_NOT_OWNER
  EXPECT_EQ(locker.Unlock(), 0u);
}

TEST(SyncObj, WaitTimesOutWhileAnotherThreadOwnsIt) {
  yorbkit::handle_holder mutex(CreateMutexW(nullptr, TRUE, nullptr));  // owned here
  yorbkit::CMutexObj obj(mutex.Get());
  bool got = true;
  std::thread other([&] { got = obj.Wait(0); });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(obj.Release());
  // A wait on a handle that is no object fails.
  yorbkit::CMutexObj bad(nullptr);
  EXPECT_FALSE(bad.Wait(0));
}

TEST(SyncObjLock, AcquireReleaseAndScope) {
  yorbkit::handle_holder mutex(CreateMutexW(nullptr, FALSE, nullptr));
  yorbkit::CMutexObj obj(mutex.Get());
  const auto isFree = [&] {
    return OtherThreadCanTake([&] {
      if (!obj.Wait(0)) return false;
      obj.Release();
      return true;
    });
  };
  {
    yorbkit::CSyncObjLock lock(&obj);
    EXPECT_FALSE(lock.IsAcquired());
    EXPECT_TRUE(isFree()) << "the constructor does not wait";
    EXPECT_TRUE(lock.Acquire(INFINITE));
    EXPECT_FALSE(isFree());
    EXPECT_TRUE(lock.Release());
    EXPECT_TRUE(isFree());
    EXPECT_TRUE(lock.Acquire(INFINITE));
  }
  EXPECT_TRUE(isFree()) << "the destructor released the acquired object";

  // Release without an acquisition gives away nothing the thread holds otherwise.
  __auto_locker other(&obj);
  other.Lock();
  {
    yorbkit::CSyncObjLock lock(&obj);
    EXPECT_TRUE(lock.Release());
    EXPECT_FALSE(lock.IsAcquired());
  }
  EXPECT_FALSE(isFree());
  other.Unlock();
  EXPECT_TRUE(isFree());

  yorbkit::CSyncObjLock empty(nullptr);
  EXPECT_FALSE(empty.Acquire(INFINITE));
  EXPECT_TRUE(empty.Release());
}

TEST(CritSec, WrappersAreReentrantAndReturnOne) {
  CRITICAL_SECTION cs;
  EXPECT_EQ(yorbkit::InitCritSec(&cs), &cs);
  EXPECT_EQ(yorbkit::EnterCritSec(&cs), 1);
  EXPECT_EQ(yorbkit::EnterCritSec(&cs), 1);
  EXPECT_EQ(yorbkit::LeaveCritSec(&cs), 1);
  bool taken = true;
  std::thread t([&] { taken = TryEnterCriticalSection(&cs); });
  t.join();
  EXPECT_FALSE(taken) << "entered twice, left once: still owned";
  EXPECT_EQ(yorbkit::LeaveCritSec(&cs), 1);
  yorbkit::DeleteCritSec(&cs);
}

}  // namespace
