// The 32-bit counter and the interlocked functions.
#include "foundation/yorbkit/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(AtomicUint32, OperationsReturnThePreviousValue) {
  yorbkit::atomic_uint32 a;
  EXPECT_EQ(a.Load(), 0u);
  a.Init(5);
  // The increment returns 5 and leaves 6, which the decrement then returns on its way back to 5.
  EXPECT_EQ(a.PostIncrement(), 5u);
  EXPECT_EQ(a.PostDecrement(), 6u);
  EXPECT_EQ(a.Load(), 5u);
  a.Store(0);
  EXPECT_EQ(a.PostDecrement(), 0u);
  EXPECT_EQ(a.Load(), 0xFFFFFFFFu);  // wraps like the 32-bit value it is
  EXPECT_EQ(a.PostIncrement(), 0xFFFFFFFFu);
  EXPECT_EQ(a.Load(), 0u);
}

TEST(AtomicUint32, CountsExactlyUnderContention) {
  yorbkit::atomic_uint32 calls;
  volatile uint32_t plain = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        calls.PostIncrement();
        yorbkit::AtomicFetchAdd32(&plain, 2);
      }
    });
  }
  // Both totals are final only after every thread has ended. Four threads of 20000 rounds give
  // 80000 steps of 1 and 160000 in steps of 2; a lost update would leave a smaller total.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.Load(), 80000u);
  EXPECT_EQ(yorbkit::AtomicFetchAdd32(&plain, 0), 160000u);  // adding 0 reads
}

TEST(AtomicFunctions, ExchangeAndFetchAdd) {
  volatile uint32_t v = 7;
  EXPECT_EQ(yorbkit::AtomicExchange32(&v, 9), 7u);
  EXPECT_EQ(v, 9u);
  // Modulo 2^32, 9 + 0xFFFFFFFF is 8, and the call still returns the old 9.
  EXPECT_EQ(yorbkit::AtomicFetchAdd32(&v, 0xFFFFFFFFu), 9u);  // adding -1
  EXPECT_EQ(v, 8u);
}

}  // namespace
