// Sync objects keep their descriptors in step only while someone sleeps on them: these cases
// hand objects between threads that sleep on them, over and over, so that a set, release or
// reset that lands between a waiter's check and its poll would show as a lost wake-up (a wait
// that runs into its deadline), and a count left on a descriptor as one that polls readable
// while its object is not signalled.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "pal/handle.h"
#include "pal/sync.h"
#include "pal/sync_objects.h"
#include "pal/testing/scoped_handle.h"
#include "pal/testing/testing.h"
#include "pal/thread.h"

namespace {

constexpr DWORD kLong = 10000;  // a deadline no healthy wait comes near

using Handle = kvtest::ScopedHandle;

// Sleeps while `word` still holds `seen`, and wakes every such sleeper. A plain futex, not
// std::atomic::wait: libstdc++ 12 spins with sched_yield before it sleeps, and with every core
// busy each yield gives away a whole time slice, three hand-overs a round.
static_assert(sizeof(std::atomic<int>) == sizeof(int));
void SleepWhile(std::atomic<int>& word, int seen) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void WakeAll(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(SyncWakeUps, PingPongOfAutoResetEventsLosesNoWakeUp) {
  Handle ping(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle pong(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  constexpr int kRounds = 3000;
  std::atomic<int> failures{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, kLong) != WAIT_OBJECT_0) ++failures;
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, kLong) != WAIT_OBJECT_0) ++failures;
  }
  other.join();
  EXPECT_EQ(failures.load(), 0);
  // Every set was consumed by its wait.
  EXPECT_EQ(WaitForSingleObject(ping, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pong, 0), WAIT_TIMEOUT);
}

TEST(SyncWakeUps, MutexHandedAmongSleepingThreadsIsExclusiveAndNeverLost) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  constexpr int kThreads = 4;
  constexpr int kRounds = 1500;
  std::atomic<int> inside{0};
  std::atomic<int> failures{0};
  int counter = 0;  // guarded by m
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForSingleObject(m, kLong) != WAIT_OBJECT_0) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++failures;
        ++counter;
        inside.fetch_sub(1);
        if (!ReleaseMutex(m)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(SyncWakeUps, HandedOutDescriptorFollowsRacingSetsAndResets) {
  // Each round a set and a reset race on two threads; once both calls have returned, the
  // handed-out descriptor must poll exactly as the event's state says, whichever came last.
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const int fd = PalGetWaitFd(ev);
  ASSERT_GE(fd, 0);
  constexpr int kRounds = 20000;
  std::atomic<int> go{0};
  std::atomic<int> done{0};
  // The threads sleep between rounds (a futex) rather than spin or yield: on a machine with
  // every core busy, a yielding spinner gets a time slice per turn, and 20000 rounds of three
  // hand-overs then outlast any deadline. A woken sleeper runs at once, and both racers are
  // woken by one wake, so the set and the reset still race.
  auto racer = [&](bool set) {
    for (int round = 1; round <= kRounds; ++round) {
      for (int seen = go.load(); seen < round; seen = go.load()) SleepWhile(go, seen);
      if (set) SetEvent(ev); else ResetEvent(ev);
      if (done.fetch_add(1) + 1 == 2 * round) WakeAll(done);
    }
  };
  std::thread setter(racer, true);
  std::thread resetter(racer, false);
  int mismatches = 0;
  for (int round = 1; round <= kRounds; ++round) {
    go.store(round);
    WakeAll(go);
    for (int seen = done.load(); seen < 2 * round; seen = done.load()) SleepWhile(done, seen);
    const bool signalled = WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;  // manual: not taken
    if (Readable(fd) != signalled) ++mismatches;
  }
  setter.join();
  resetter.join();
  EXPECT_EQ(mismatches, 0);
  ResetEvent(ev);
  EXPECT_FALSE(Readable(fd));
  SetEvent(ev);
  EXPECT_TRUE(Readable(fd));
}

TEST(SyncWakeUps, SemaphoreReleasedToSleepersWakesEachOnce) {
  Handle s(CreateSemaphoreW(nullptr, 0, 1000, nullptr));
  constexpr int kThreads = 3;
  constexpr int kEach = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (WaitForSingleObject(s, kLong) != WAIT_OBJECT_0) ++failures;
    });
  }
  for (int i = 0; i < kThreads * kEach; ++i) {
    while (!ReleaseSemaphore(s, 1, nullptr)) std::this_thread::yield();  // at the maximum
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

// ---- Hand-over to sleeping waiters --------------------------------------------------------

size_t Enlisted(HANDLE h) {
  auto o = pal::LookupAs<pal::SyncObject>(h);
  return o ? o->EnlistedForTesting() : 0;
}

enum class Kind { kAutoEvent, kManualEvent, kSemaphore };

struct HandOverCase {
  const char* name;
  Kind kind;
  int sleepers;
  int signals;         // SetEvent calls from as many threads at once, or one release of this many
  int released;        // sleepers that must get the object
  bool leftSignalled;  // the object is still signalled once the signals are spent
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class HandOverTable : public ::testing::TestWithParam<HandOverCase> {};

// The sleepers are known to be enlisted before the signals come, so the outcome is exact:
// every signal that finds a sleeper releases exactly one (an auto-reset event does not
// coalesce two sets while two threads sleep on it), and only what is left over stays set.
TEST_P(HandOverTable, SignalsReachExactlyAsManySleepersAsTheyShould) {
  const HandOverCase& c = GetParam();
  Handle obj(c.kind == Kind::kSemaphore ? CreateSemaphoreW(nullptr, 0, 100, nullptr)
                                        : CreateEventW(nullptr, c.kind == Kind::kManualEvent, FALSE, nullptr));
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(obj.get(), nullptr);
  std::atomic<int> released{0}, stopped{0}, failed{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < c.sleepers; ++i) {
    sleepers.emplace_back([&, i] {
      DWORD r;
      if (i % 2 == 0) {
        HANDLE hs[2] = {obj, stop};
        r = WaitForMultipleObjects(2, hs, FALSE, kLong);
      } else {
        HANDLE hs[2] = {stop, obj};  // the object at the second index
        r = WaitForMultipleObjects(2, hs, FALSE, kLong);
        if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) r ^= 1;
      }
      if (r == WAIT_OBJECT_0) ++released;
      else if (r == WAIT_OBJECT_0 + 1) ++stopped;
      else ++failed;
    });
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return Enlisted(obj) == static_cast<size_t>(c.sleepers); }));
  if (c.kind == Kind::kSemaphore) {
    ASSERT_TRUE(ReleaseSemaphore(obj, c.signals, nullptr));
  } else {
    std::atomic<int> go{0};
    std::vector<std::thread> setters;
    for (int i = 0; i < c.signals; ++i) {
      setters.emplace_back([&] {
        while (go.load() == 0) std::this_thread::yield();
        SetEvent(obj);
      });
    }
    go = 1;
    for (auto& t : setters) t.join();
  }
  // Given at the set: the rest are still enlisted, whatever the released threads are doing.
  EXPECT_EQ(Enlisted(obj), static_cast<size_t>(c.sleepers - c.released));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return released.load() == c.released; }));
  if (c.kind == Kind::kSemaphore) {
    int left = 0;
    while (left <= c.signals && WaitForSingleObject(obj, 0) == WAIT_OBJECT_0) ++left;
    EXPECT_EQ(left, c.signals - c.released);
    EXPECT_EQ(left > 0, c.leftSignalled);
  } else {
    EXPECT_EQ(WaitForSingleObject(obj, 0) == WAIT_OBJECT_0, c.leftSignalled);
  }
  SetEvent(stop);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(released.load(), c.released);
  EXPECT_EQ(stopped.load(), c.sleepers - c.released);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Enlisted(obj), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SyncWakeUps, HandOverTable,
    ::testing::Values(HandOverCase{"AutoTwoSetsThreeSleepers", Kind::kAutoEvent, 3, 2, 2, false},
                      HandOverCase{"AutoThreeSetsTwoSleepers", Kind::kAutoEvent, 2, 3, 2, true},
                      HandOverCase{"AutoOneSetFourSleepers", Kind::kAutoEvent, 4, 1, 1, false},
                      HandOverCase{"ManualOneSetFourSleepers", Kind::kManualEvent, 4, 1, 4, true},
                      HandOverCase{"SemaphoreTwoForThree", Kind::kSemaphore, 3, 2, 2, false},
                      HandOverCase{"SemaphoreFiveForThree", Kind::kSemaphore, 3, 5, 3, true}),
    [](const auto& p) { return std::string(p.param.name); });

class MutexHandOver : public ::testing::TestWithParam<bool> {};

// The owner releases the mutex, or ends while owning it, with sleepers enlisted: it goes to
// exactly one of them (abandoned, if its owner ended), which owns it for real and releases it
// to the next.
TEST_P(MutexHandOver, GoesToOneSleeperAtATime) {
  const bool ownerEnds = GetParam();
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle proceed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> owned{false};
  std::thread owner([&] {
    owned = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
    WaitForSingleObject(proceed, kLong);
    if (!ownerEnds) ReleaseMutex(m);
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return owned.load(); }));
  constexpr int kSleepers = 3;
  std::atomic<int> owners{0}, abandoned{0}, inside{0}, failed{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      HANDLE hs[2] = {m, stop};
      const DWORD r = WaitForMultipleObjects(2, hs, FALSE, kLong);
      if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) {
        ++failed;
        return;
      }
      if (inside.fetch_add(1) != 0) ++failed;
      ++(r == WAIT_OBJECT_0 ? owners : abandoned);
      inside.fetch_sub(1);
      if (!ReleaseMutex(m)) ++failed;  // only the owner can
    });
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return Enlisted(m) == kSleepers; }));
  SetEvent(proceed);
  owner.join();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(abandoned.load(), ownerEnds ? 1 : 0);
  EXPECT_EQ(owners.load(), kSleepers - abandoned.load());
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

INSTANTIATE_TEST_SUITE_P(SyncWakeUps, MutexHandOver, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "OwnerEnds" : "OwnerReleases"; });

DWORD RunUntilSet(LPVOID stop) { return WaitForSingleObject(stop, INFINITE); }

// Many setters and waiters on one auto-reset event. A setter may set only after taking the
// one credit, and the waiter the set releases hands the credit back: a set taken twice shows
// as a credit found missing, a lost one as a wait that runs into its deadline. The waiters
// sleep three ways: on the event alone, on the event and another event, and (with a thread
// handle among their objects) by polling the event's descriptor.
TEST(SyncWakeUps, AutoResetEventSharedByManySettersAndWaitersReleasesEachSetOnce) {
  Handle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle runner(CreateThread(nullptr, 0, RunUntilSet, stop.get(), 0, nullptr));
  ASSERT_NE(runner.get(), nullptr);
  constexpr int kSets = 6000;
  constexpr int kSetters = 3;
  std::atomic<int> credit{0}, sets{0}, taken{0}, doubled{0}, lost{0}, failed{0}, ended{0};
  auto waiter = [&](int how) {
    for (;;) {
      DWORD r;
      if (how == 0) {
        r = WaitForSingleObject(ev, kLong);
        if (r == WAIT_OBJECT_0 && taken.load() >= kSets) {  // a set after the count
          ++ended;
          return;
        }
      } else {
        HANDLE hs[2] = {how == 1 ? stop.get() : runner.get(), ev};
        r = WaitForMultipleObjects(2, hs, FALSE, kLong);
        if (r == WAIT_OBJECT_0) return;  // stop (the runner ends only after it)
        if (r == WAIT_OBJECT_0 + 1) r = WAIT_OBJECT_0;
      }
      if (r == WAIT_TIMEOUT) {
        ++lost;
        return;
      }
      if (r != WAIT_OBJECT_0) {
        ++failed;
        return;
      }
      if (credit.exchange(0) != 1) ++doubled;
      ++taken;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back(waiter, i % 3);
  std::vector<std::thread> setters;
  for (int i = 0; i < kSetters; ++i) {
    setters.emplace_back([&] {
      while (sets.load() < kSets) {
        int expected = 0;
        if (!credit.compare_exchange_strong(expected, 1)) {
          std::this_thread::yield();
          continue;
        }
        if (sets.fetch_add(1) >= kSets) {
          credit = 0;
          break;
        }
        SetEvent(ev);
      }
    });
  }
  for (auto& t : setters) t.join();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return taken.load() >= kSets || lost.load() || failed.load(); },
                                std::chrono::milliseconds(60000)));
  EXPECT_EQ(taken.load(), kSets);
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // The others end on stop; the single-object waiters on further sets.
  SetEvent(stop);
  while (ended.load() < 2) {
    SetEvent(ev);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(WaitForSingleObject(runner, kLong), WAIT_OBJECT_0);
}

// A set that meets a wait at its deadline is either taken by that wait or left set for the
// next: never both, never neither. The deadline is short and the set comes at varying
// moments around it, so the two race in many of the rounds.
TEST(SyncWakeUps, SetOrReleaseRacingATimeoutIsTakenOnceOrLeftSignalled) {
  for (const bool semaphore : {false, true}) {
    SCOPED_TRACE(semaphore ? "semaphore" : "auto-reset event");
    Handle obj(semaphore ? CreateSemaphoreW(nullptr, 0, 10, nullptr)
                         : CreateEventW(nullptr, FALSE, FALSE, nullptr));
    constexpr int kRounds = 600;
    std::atomic<int> round{0}, started{0}, waited{0};
    std::atomic<DWORD> result{0};
    std::thread waiter([&] {
      for (int i = 1; i <= kRounds; ++i) {
        while (round.load() < i) std::this_thread::yield();
        started = i;
        result = WaitForSingleObject(obj, 1);
        waited = i;
      }
    });
    int takenAndClear = 0, timedOutAndSet = 0, lost = 0, doubled = 0;
    for (int i = 1; i <= kRounds; ++i) {
      round = i;
      while (started.load() < i) std::this_thread::yield();
      // Around the deadline, in small steps (and now and then at once).
      const int us = i % 8 == 0 ? 0 : 900 + (i % 48) * 5;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (semaphore) ReleaseSemaphore(obj, 1, nullptr); else SetEvent(obj);
      while (waited.load() < i) std::this_thread::yield();
      const bool left = WaitForSingleObject(obj, 0) == WAIT_OBJECT_0;
      const bool taken = result.load() == WAIT_OBJECT_0;
      if (taken && !left) ++takenAndClear;
      else if (!taken && left) ++timedOutAndSet;
      else if (taken) ++doubled;
      else ++lost;
    }
    waiter.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(takenAndClear + timedOutAndSet, kRounds);
  }
}

}  // namespace
