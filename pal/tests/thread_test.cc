#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>

#include "pal/sync.h"
#include "pal/thread.h"

namespace {

std::atomic<int> g_ran{0};

DWORD CountAndReturn(LPVOID p) {
  ++g_ran;
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
}

DWORD ExitEarly(LPVOID) {
  ExitThread(77);
}

TEST(Threads, ExitCodeAndWaitableHandle) {
  g_ran = 0;
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, CountAndReturn, reinterpret_cast<LPVOID>(42), 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(GetThreadId(t), tid);
  EXPECT_NE(tid, GetCurrentThreadId());
  CloseHandle(t);
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  g_ran = 0;
  HANDLE t = CreateThread(nullptr, 0, CountAndReturn, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
  EXPECT_EQ(g_ran.load(), 0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_ran.load(), 1);
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
}

TEST(Threads, ExitThreadSetsTheCodeAndSmallStacksAreRaised) {
  HANDLE t = CreateThread(nullptr, 4096, ExitEarly, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 77u);
  CloseHandle(t);
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return SetEvent(static_cast<HANDLE>(p)) ? 0 : 1; },
      done, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  ResumeThread(t);
  CloseHandle(t);
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  CloseHandle(done);
}

// A thread ends in this order, as on Windows: its stack unwinds, the mutexes it still owns
// are abandoned, its handle is signalled. The fixture below holds the dying thread at a
// chosen point (a destructor that waits for the test), so the test can look at what a waiter
// on the handle may already see.
struct ExitOrder {
  HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ~ExitOrder() {
    CloseHandle(reached);
    CloseHandle(proceed);
    CloseHandle(mutex);
  }
  // Blocks the thread that destroys it until the test lets it go.
  struct Hold {
    ExitOrder* order;
    ~Hold() {
      SetEvent(order->reached);
      WaitForSingleObject(order->proceed, 10000);
    }
  };
};

DWORD UnwindsAfterExitThread(LPVOID p) {
  ExitOrder::Hold hold{static_cast<ExitOrder*>(p)};
  ExitThread(77);
}

TEST(Threads, ExitThreadSignalsTheHandleOnlyAfterTheStackUnwound) {
  ExitOrder order;
  HANDLE t = CreateThread(nullptr, 0, UnwindsAfterExitThread, &order, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(order.reached, 10000), WAIT_OBJECT_0);
  // The thread is inside a destructor of its stack: it has not ended yet.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(order.proceed);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 77u);
  CloseHandle(t);
}

thread_local std::unique_ptr<ExitOrder::Hold> t_hold;

DWORD OwnsTheMutexAtItsEnd(LPVOID p) {
  auto* order = static_cast<ExitOrder*>(p);
  if (WaitForSingleObject(order->mutex, 0) != WAIT_OBJECT_0) return 1;
  // A thread-local made after the mutex was taken is destroyed before the thread's own
  // bookkeeping: it holds the thread between its return and its last clean-up.
  t_hold.reset(new ExitOrder::Hold{order});
  return 0;
}

TEST(Threads, MutexesOfAnEndedThreadAreAbandonedWhenItsHandleIsSignalled) {
  ExitOrder order;
  HANDLE t = CreateThread(nullptr, 0, OwnsTheMutexAtItsEnd, &order, 0, nullptr);
  ASSERT_NE(t, nullptr);
  const DWORD ended = WaitForSingleObject(t, 10000);
  // Whoever saw the thread end finds its mutex abandoned, not still owned.
  const DWORD taken = WaitForSingleObject(order.mutex, 0);
  SetEvent(order.proceed);
  EXPECT_EQ(ended, WAIT_OBJECT_0);
  EXPECT_EQ(taken, WAIT_ABANDONED);
  if (taken == WAIT_ABANDONED) ReleaseMutex(order.mutex);
  WaitForSingleObject(order.reached, 10000);
  CloseHandle(t);
}

TEST(Threads, SleepZeroYieldsAndBadArgumentsFail) {
  Sleep(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
