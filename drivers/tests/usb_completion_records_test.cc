// The sharing driver's hand-over of completed containers and the data-buffer pool it gives
// the handed-over records' buffers back to.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "drivers/usb_completion_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using drivers::UsbCompletedRecord;
using drivers::UsbDataBufferPool;

constexpr size_t kBig = 64 * 1024;

// A record of a container header (datasize = urb + data) and a URB of `urb` bytes in head,
// `data` bytes of the pattern `seed + i` after it.
UsbCompletedRecord Record(uint32_t irp, size_t urb, size_t data, uint8_t seed) {
  UsbCompletedRecord r;
  r.head.assign(24 + urb, 0);
  const uint32_t datasize = static_cast<uint32_t>(urb + data);
  std::memcpy(r.head.data() + 16, &irp, 4);
  std::memcpy(r.head.data() + 20, &datasize, 4);
  r.data.resize(data);
  for (size_t i = 0; i < data; ++i) r.data[i] = static_cast<uint8_t>(seed + i);
  return r;
}

// Checks one handed-over record at `at` (after its gap) and returns where the next begins.
size_t ExpectRecord(const Bytes& out, size_t at, uint32_t irp, size_t urb, size_t data,
                    uint8_t seed) {
  uint32_t gotIrp = 0, datasize = 0;
  std::memcpy(&gotIrp, out.data() + at + 16, 4);
  std::memcpy(&datasize, out.data() + at + 20, 4);
  EXPECT_EQ(gotIrp, irp);
  EXPECT_EQ(datasize, urb + data);
  const uint8_t* d = out.data() + at + 24 + urb;
  for (size_t i = 0; i < data; ++i) {
    if (d[i] != static_cast<uint8_t>(seed + i)) {
      ADD_FAILURE() << "irp " << irp << ": byte " << i << " is " << int(d[i]);
      break;
    }
  }
  return at + 24 + datasize;
}

DWORD HandOver(std::deque<UsbCompletedRecord>* q, DWORD gap, Bytes* out, DWORD* got,
               UsbDataBufferPool* pool) {
  *got = 0;
  return drivers::HandOverCompletedUrbs(q, nullptr, &gap, 4, out->data(),
                                    static_cast<DWORD>(out->size()), got, pool);
}

TEST(UsbDataBufferPool, AHandedOutBufferIsNoLongerPooled) {
  UsbDataBufferPool pool;
  EXPECT_EQ(pool.Take(kBig).capacity(), 0u);  // empty: the caller allocates
  Bytes a(kBig, 1), b(2 * kBig, 2);
  const uint8_t* storageA = a.data();
  const uint8_t* storageB = b.data();
  pool.Give(std::move(a));
  pool.Give(std::move(b));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(pool.buffers(), 2u);
  EXPECT_EQ(pool.bytes(), 3 * kBig);

  // The smallest that holds the size, empty, and out of the pool: never handed out twice.
  Bytes first = pool.Take(kBig / 2);
  EXPECT_EQ(first.data(), storageA);
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), kBig);
  Bytes second = pool.Take(kBig / 2);
  EXPECT_EQ(second.data(), storageB);
  EXPECT_EQ(pool.Take(kBig / 2).capacity(), 0u);
  EXPECT_EQ(pool.buffers(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);

  // Of equal ones, the one given back last (its memory is the warmest).
  pool.Give(std::move(first));
  pool.Give(std::move(second));
  Bytes same(kBig);
  const uint8_t* storageLast = same.data();
  pool.Give(std::move(same));
  EXPECT_EQ(pool.Take(kBig).data(), storageLast);
  EXPECT_EQ(pool.Take(kBig).data(), storageA);
}

TEST(UsbDataBufferPool, KeepsOnlyWhatItIsBoundedTo) {
  struct Case {
    const char* name;
    size_t given;     // capacity of each buffer given
    size_t count;     // how many
    size_t wanted;    // then Take(wanted)
    size_t kept;      // buffers the pool holds after the gives
    bool served;      // whether the take is served from the pool
  };
  const Case cases[] = {
      {"small buffers stay with the heap", UsbDataBufferPool::kMinPooled - 1, 4, 1, 0, false},
      {"small requests do not take pooled ones", kBig, 1, 100, 1, false},
      {"too small for the request", kBig, 1, kBig + 1, 1, false},
      {"far larger than the request", 16 * kBig, 1, kBig, 1, false},
      {"count is capped", kBig, UsbDataBufferPool::kMaxBuffers + 5, kBig, UsbDataBufferPool::kMaxBuffers, true},
      {"bytes are capped", 8u << 20, 6, 8u << 20, UsbDataBufferPool::kMaxBytes / (8u << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbDataBufferPool pool;
    for (size_t i = 0; i < c.count; ++i) {
      Bytes b;
      b.reserve(c.given);
      pool.Give(std::move(b));
    }
    EXPECT_EQ(pool.buffers(), c.kept);
    EXPECT_LE(pool.bytes(), UsbDataBufferPool::kMaxBytes);
    EXPECT_EQ(pool.Take(c.wanted).capacity() != 0, c.served);
  }
}

TEST(HandOverCompletedUrbs, GivesBackOnlyTheBuffersOfRecordsItCopiedOut) {
  std::deque<UsbCompletedRecord> q;
  q.push_back(Record(1, 128, kBig, 0x10));
  q.push_back(Record(2, 128, 2 * kBig, 0x20));
  q.push_back(Record(3, 128, 0, 0));
  const uint8_t* storage2 = q[1].data.data();
  UsbDataBufferPool pool;
  constexpr DWORD kGap = 54;

  // Room for the first record only: its payload is copied out whole, then its buffer pooled.
  Bytes out(kGap + 24 + 128 + kBig + 100, 0xEE);
  DWORD got = 0;
  ASSERT_EQ(HandOver(&q, kGap, &out, &got, &pool), ERROR_SUCCESS);
  EXPECT_EQ(ExpectRecord(out, kGap, 1, 128, kBig, 0x10), got);
  for (DWORD i = 0; i < kGap; ++i) ASSERT_EQ(out[i], 0xEE);  // the gap is the caller's
  EXPECT_EQ(pool.buffers(), 1u);
  ASSERT_EQ(q.size(), 2u);

  // Too small for the next: nothing taken, nothing pooled, the record keeps its payload.
  EXPECT_EQ(HandOver(&q, kGap, &out, &got, &pool), ERROR_MORE_DATA);
  EXPECT_EQ(pool.buffers(), 1u);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.front().data.data(), storage2);

  // A pooled buffer refilled by a new transfer meanwhile does not touch what waits.
  Bytes reused = pool.Take(kBig);
  ASSERT_NE(reused.capacity(), 0u);
  reused.assign(kBig, 0x77);

  Bytes large(2 * (kGap + 24 + 128) + 2 * kBig, 0xEE);
  ASSERT_EQ(HandOver(&q, kGap, &large, &got, &pool), ERROR_SUCCESS);
  size_t next = ExpectRecord(large, kGap, 2, 128, 2 * kBig, 0x20);
  EXPECT_EQ(ExpectRecord(large, next + kGap, 3, 128, 0, 0), got);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(pool.buffers(), 1u);  // the 2*kBig one; the empty record had none
  EXPECT_EQ(pool.Take(2 * kBig).data(), storage2);
  EXPECT_EQ(reused, Bytes(kBig, 0x77));
}

TEST(HandOverCompletedUrbs, WithoutAPoolTheRecordsAreLeftAsBefore) {
  std::deque<Bytes> q;
  Bytes c(24 + 8, 0);
  const uint32_t datasize = 8;
  std::memcpy(c.data() + 20, &datasize, 4);
  c[24] = 0xAB;
  q.push_back(c);
  Bytes out(64, 0);
  DWORD got = 0;
  DWORD gap = 0;
  ASSERT_EQ(drivers::HandOverCompletedUrbs(&q, nullptr, &gap, 4, out.data(),
                                       static_cast<DWORD>(out.size()), &got),
            ERROR_SUCCESS);
  EXPECT_EQ(got, 32u);
  EXPECT_EQ(out[24], 0xAB);
  EXPECT_TRUE(q.empty());
}

}  // namespace
