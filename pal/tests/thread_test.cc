#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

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

TEST(Threads, SleepZeroYieldsAndBadArgumentsFail) {
  Sleep(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
