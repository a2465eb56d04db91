// The device's connection lock: re-entry, exclusion, and a wait that a stop flag ends.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pal/testing/testing.h"
#include "pal/thread.h"
#include "usb/connection_lock.h"

namespace usbtest {
namespace {

long Tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// True while the thread sleeps in the kernel (waiting for the lock, not running to it).
bool Sleeping(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(ConnectionLock, ItsHolderTakesItAgainAndOthersWaitUntilTheLastLeave) {
  CConnectionLock lock;
  std::atomic<bool> stop{false};
  lock.Enter();
  ASSERT_TRUE(lock.EnterUnless(stop));
  lock.Enter();
  EXPECT_EQ(lock.Owner(), GetCurrentThreadId());
  std::atomic<long> tid{0};
  std::atomic<bool> taken{false};
  std::thread other([&] {
    tid = Tid();
    lock.Enter();
    taken = true;
    lock.Leave();
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return tid.load() != 0 && Sleeping(tid.load()); }));
  lock.Leave();
  lock.Leave();
  // Still held once: the other thread is still out.
  EXPECT_FALSE(taken.load());
  EXPECT_EQ(lock.Owner(), GetCurrentThreadId());
  lock.Leave();
  other.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(lock.Owner(), 0u);
  // A Leave of a thread that does not hold it gives nothing back.
  lock.Enter();
  std::thread([&] { lock.Leave(); }).join();
  EXPECT_EQ(lock.Owner(), GetCurrentThreadId());
  lock.Leave();
}

// A stop set before the wait, or while it waits (then woken by Wake), ends it without the
// lock, also for a thread that holds it; without a stop the waiter takes it once free.
TEST(ConnectionLock, AStopEndsAWaitWithoutTheLock) {
  struct Case {
    const char* name;
    bool stopBefore;
    bool stopWhileWaiting;
    bool expectTaken;
  };
  const Case cases[] = {
      {"stop set before", true, false, false},
      {"stop set while waiting", false, true, false},
      {"no stop: taken once free", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CConnectionLock lock;
    std::atomic<bool> stop{c.stopBefore};
    lock.Enter();
    std::atomic<long> tid{0};
    std::atomic<int> outcome{-1};
    std::thread waiter([&] {
      tid = Tid();
      const bool got = lock.EnterUnless(stop);
      outcome = got ? 1 : 0;
      if (got) lock.Leave();
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return tid.load() != 0; }));
    if (!c.stopBefore) {
      ASSERT_TRUE(kvtest::WaitUntil([&] { return Sleeping(tid.load()) || outcome.load() >= 0; }));
    }
    if (c.stopWhileWaiting) {
      stop = true;
      lock.Wake();
      // The holder still holds it: only the stop can end the wait.
      EXPECT_TRUE(kvtest::WaitUntil([&] { return outcome.load() >= 0; }, std::chrono::seconds(30)));
    }
    if (c.stopBefore) {
      EXPECT_TRUE(kvtest::WaitUntil([&] { return outcome.load() >= 0; }, std::chrono::seconds(30)));
      EXPECT_FALSE(lock.EnterUnless(stop)) << "the holder too";
    }
    lock.Leave();
    waiter.join();
    EXPECT_EQ(outcome.load(), c.expectTaken ? 1 : 0);
    EXPECT_EQ(lock.Owner(), 0u);
  }
}

// One holder at a time among threads that take it plainly, with a stop flag, and again.
TEST(ConnectionLock, OneHolderAtATime) {
  CConnectionLock lock;
  std::atomic<bool> stop{false};
  int inside = 0;
  int overlaps = 0;
  long long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          lock.Enter();
        } else if (!lock.EnterUnless(stop)) {
          continue;
        }
        lock.Enter();
        if (++inside != 1) ++overlaps;
        ++count;
        --inside;
        lock.Leave();
        lock.Leave();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(count, 8000);
}

}  // namespace
}  // namespace usbtest
