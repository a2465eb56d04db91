// Sync objects keep their descriptors in step only while someone sleeps on them: these cases
// hand objects between threads that sleep on them, over and over, so that a set, release or
// reset that lands between a waiter's check and its poll would show as a lost wake-up (a wait
// that runs into its deadline), and a count left on a descriptor as one that polls readable
// while its object is not signalled.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pal/sync.h"
#include "pal/testing/scoped_handle.h"

namespace {

constexpr DWORD kLong = 10000;  // a deadline no healthy wait comes near

using Handle = kvtest::ScopedHandle;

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
  auto racer = [&](bool set) {
    for (int round = 1; round <= kRounds; ++round) {
      // Yield while waiting: on a loaded machine (or two cores) a pure spin starves the
      // other racers for whole time slices.
      while (go.load() < round) std::this_thread::yield();
      if (set) SetEvent(ev); else ResetEvent(ev);
      done.fetch_add(1);
    }
  };
  std::thread setter(racer, true);
  std::thread resetter(racer, false);
  int mismatches = 0;
  for (int round = 1; round <= kRounds; ++round) {
    go.store(round);
    while (done.load() < 2 * round) std::this_thread::yield();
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

}  // namespace
