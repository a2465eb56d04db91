// Lock ranks: a wrong nesting of ranked locks aborts in Debug builds with both names; the right
// nesting, re-entry, equal ranks and try-acquires pass.
#include <gtest/gtest.h>

#include "pal/lock_order.h"
#include "pal/sync.h"

namespace {

const PalLockRank kOuter{10, "outer lock"};
const PalLockRank kInner{20, "inner lock"};

class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeCriticalSection(&outer_);
    InitializeCriticalSection(&inner_);
    InitializeCriticalSection(&inner2_);
    PalSetCriticalSectionRank(&outer_, &kOuter);
    PalSetCriticalSectionRank(&inner_, &kInner);
    PalSetCriticalSectionRank(&inner2_, &kInner);
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_TRUE(PalSetMutexRank(mutex_, &kOuter));
  }
  void TearDown() override {
    CloseHandle(mutex_);
    DeleteCriticalSection(&outer_);
    DeleteCriticalSection(&inner_);
    DeleteCriticalSection(&inner2_);
  }
  CRITICAL_SECTION outer_, inner_, inner2_;
  HANDLE mutex_ = nullptr;
};

TEST_F(LockOrderTest, DocumentedNestingReentryAndEqualRanksPass) {
  EnterCriticalSection(&outer_);
  EnterCriticalSection(&inner_);
  EnterCriticalSection(&inner2_);          // equal rank
  EnterCriticalSection(&outer_);           // re-entry of a lock already held
  LeaveCriticalSection(&outer_);
  LeaveCriticalSection(&inner2_);
  LeaveCriticalSection(&outer_);           // out of order release
  LeaveCriticalSection(&inner_);
  // A try cannot deadlock: taken against the order, it is only recorded.
  EnterCriticalSection(&inner_);
  ASSERT_TRUE(TryEnterCriticalSection(&outer_));
  LeaveCriticalSection(&outer_);
  LeaveCriticalSection(&inner_);
  // Once released, the order starts afresh.
  EnterCriticalSection(&inner_);
  LeaveCriticalSection(&inner_);
  EnterCriticalSection(&outer_);
  LeaveCriticalSection(&outer_);
  EXPECT_EQ(WaitForSingleObject(mutex_, 1000), WAIT_OBJECT_0);
  EnterCriticalSection(&inner_);
  LeaveCriticalSection(&inner_);
  EXPECT_TRUE(ReleaseMutex(mutex_));
  EXPECT_FALSE(PalSetMutexRank(nullptr, &kOuter));
}

#ifndef NDEBUG
TEST_F(LockOrderTest, WrongNestingAbortsWithBothNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EnterCriticalSection(&inner_);
        EnterCriticalSection(&outer_);
      },
      "taking \"outer lock\" \\(rank 10\\) while holding \"inner lock\" \\(rank 20\\)");
  // A mutex taken by a wait counts the same.
  EXPECT_DEATH(
      {
        EnterCriticalSection(&inner_);
        WaitForSingleObject(mutex_, 1000);
      },
      "taking \"outer lock\".*holding \"inner lock\"");
}
#endif

}  // namespace
