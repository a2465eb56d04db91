// PopInto: the first record copied straight into the caller's buffer, across blocks, and a
// buffer too small for it leaves the queue as it was.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/buffers/buffers_list.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed * 31 + i * 7);
  return b;
}

TEST(BuffersListPopInto, TakesRecordsWholeInOrderAcrossBlocks) {
  CBuffersList list(64, 0, 3, 100);  // small blocks: records span several
  const Bytes a = Pattern(10, 1), b = Pattern(300, 2), c = Pattern(57, 3);
  ASSERT_TRUE(list.Push(a.size(), a.data()));
  ASSERT_TRUE(list.Push(0, nullptr));
  ASSERT_TRUE(list.Push(b.size(), b.data()));
  ASSERT_TRUE(list.Push(c.size(), c.data()));
  Bytes out(400);
  ULONGLONG size = 99;
  ASSERT_TRUE(list.PopInto(out.data(), out.size(), &size));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), a);
  ASSERT_TRUE(list.PopInto(out.data(), out.size(), &size));  // the empty record
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(list.PopInto(out.data(), out.size(), &size));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), b);
  ASSERT_TRUE(list.PopInto(out.data(), out.size(), &size));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), c);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.FilledBlockCount(), 0u);
  EXPECT_FALSE(list.PopInto(out.data(), out.size(), &size));
  EXPECT_EQ(size, 0u);
}

TEST(BuffersListPopInto, TooSmallABufferLeavesTheQueueAsItWas) {
  CBuffersList list(64, 0, 3, 100);
  const Bytes b = Pattern(200, 4);
  ASSERT_TRUE(list.Push(b.size(), b.data()));
  Bytes out(199, 0xEE);
  ULONGLONG size = 0;
  EXPECT_FALSE(list.PopInto(out.data(), out.size(), &size));
  EXPECT_EQ(size, 200u);  // what it would need
  EXPECT_EQ(out, Bytes(199, 0xEE));
  EXPECT_EQ(list.FrontSize(), 200u);
  EXPECT_EQ(list.QueuedBytes(), 8u + 200u);
  out.resize(200);
  ASSERT_TRUE(list.PopInto(out.data(), out.size(), &size));
  EXPECT_EQ(out, b);
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
