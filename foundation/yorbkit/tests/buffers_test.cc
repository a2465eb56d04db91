// fmalloc_buffer<N> at the sizes the programs use: inline up to N, an exact heap block
// beyond, kept for later calls.
#include "foundation/yorbkit/buffers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

template <class Buffer>
class FmallocBuffer : public ::testing::Test {};
using Sizes = ::testing::Types<yorbkit::fmalloc_buffer<8>, yorbkit::fmalloc_buffer<0x23>,
                               yorbkit::fmalloc_buffer<0x200>, yorbkit::fmalloc_buffer<0x400>,
                               yorbkit::fmalloc_buffer<0x800>, yorbkit::fmalloc_buffer<0x1000>>;
TYPED_TEST_SUITE(FmallocBuffer, Sizes);

TYPED_TEST(FmallocBuffer, InlineUpToNThenAnExactHeapBlock) {
  TypeParam buf;
  yorbkit::IMallocBuffer& b = buf;  // used through its interface, as callers do
  const size_t n = b.InlineSize();
  void* inl = b.Get(n);
  ASSERT_NE(inl, nullptr);
  EXPECT_EQ(b.Get(0), inl);
  EXPECT_EQ(b.Get(1), inl);
  EXPECT_EQ(b.HeapSize(), 0u);
  std::memset(inl, 0xAB, n);  // all N bytes are writable

  void* heap = b.Get(n + 1);
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(heap, inl);
  EXPECT_EQ(b.HeapSize(), n + 1);
  std::memset(heap, 0xCD, n + 1);  // AddressSanitizer checks the block is n + 1 bytes
  EXPECT_EQ(b.Get(n + 1), heap) << "the same block, no reallocation";
  EXPECT_EQ(b.HeapSize(), n + 1);
  EXPECT_EQ(b.Get(n), inl) << "small sizes are inline again";
  EXPECT_EQ(b.HeapSize(), n + 1);

  void* grown = b.Get(3 * n + 7);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(b.HeapSize(), 3 * n + 7) << "grown to exactly the size asked";
  std::memset(grown, 0xEF, 3 * n + 7);
  EXPECT_EQ(b.Get(n + 2), grown) << "a smaller size keeps the larger block";
  EXPECT_EQ(b.HeapSize(), 3 * n + 7);
}

TEST(FmallocBufferDelete, ThroughTheInterfaceFreesTheHeapBlock) {
  yorbkit::IMallocBuffer* b = new yorbkit::fmalloc_buffer<8>();
  ASSERT_NE(b->Get(100), nullptr);
  delete b;  // LeakSanitizer reports the block if the destructor missed it
}

}  // namespace
