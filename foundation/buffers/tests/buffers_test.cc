// The block queue against a plain model, its block accounting and byte cap, and the
// transfer buffer's drain thread (order, zero-length records, both kinds of Stop).
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffers_list.h"
#include "foundation/buffers/transfer_buffer.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed * 31 + i * 7);
  return b;
}

// The plain model: a deque of byte vectors and how much of the first PopPart handed out.
struct Model {
  std::deque<Bytes> q;
  size_t part = 0;
};

// Record lengths that meet the block layout's edges for a given block size.
std::vector<size_t> EdgeLengths(size_t block) {
  return {0, 1, 7, 8, block - 8 - 8 - 3, block - 8 - 1, block - 8, block - 7, block, block + 1,
          2 * block - 8, 3 * block + 5};
}

// The records of a batch, each joined from its pieces.
std::vector<Bytes> BatchRecords(const CBuffersList::Batch& batch) {
  std::vector<Bytes> records;
  for (size_t i = 0; i < batch.Records(); ++i) {
    size_t count = 0;
    const CBuffersList::Piece* pieces = batch.Pieces(i, &count);
    Bytes r;
    for (size_t k = 0; k < count; ++k) r.insert(r.end(), pieces[k].data, pieces[k].data + pieces[k].size);
    EXPECT_EQ(r.size(), batch.Length(i));
    records.push_back(std::move(r));
  }
  return records;
}

class BuffersListModel : public ::testing::TestWithParam<size_t> {};

// A random sequence of every operation; after each, the list and the model agree.
TEST_P(BuffersListModel, RandomOperationsMatchPlainModel) {
  const size_t block = GetParam();
  CBuffersList list(block, 0, 3, 100);
  Model m;
  std::mt19937 rng(12345 + static_cast<unsigned>(block));
  std::vector<size_t> lengths = EdgeLengths(block);
  unsigned seed = 0;
  CBuffersList::Batch batch, other;
  std::vector<Bytes> batchWant;  // what the batch that is out took
  bool out = false;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    int op = rng() % 10;
    if (op < 4) {
      size_t n = rng() % 3 ? lengths[rng() % lengths.size()] : rng() % (2 * block);
      Bytes b = Pattern(n, ++seed);
      if (rng() % 3 == 0) {
        // In two pieces, split anywhere (either may be empty): one record all the same.
        const size_t cut = rng() % (n + 1);
        ASSERT_TRUE(list.Push(b.data(), cut, n - cut, b.data() + cut));
      } else {
        ASSERT_TRUE(list.Push(n, b.data()));
      }
      m.q.push_back(std::move(b));
    } else if (op == 4 || op == 5) {
      bool remove = op == 4;
      ULONGLONG size = 99;
      const BYTE* p = list.Pop(&size, remove);
      if (m.q.empty()) {
        ASSERT_EQ(p, nullptr);
        ASSERT_EQ(size, 0u);
        continue;
      }
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(size, m.q.front().size());
      ASSERT_EQ(Bytes(p, p + size), m.q.front());
      if (remove) {
        m.q.pop_front();
        m.part = 0;
      }
    } else if (op == 6) {
      ULONGLONG most = 1 + rng() % (block + 20);
      ULONGLONG size = 99;
      const BYTE* p = list.PopPart(most, &size);
      // Zero-length records have no piece; PopPart passes over them.
      while (!m.q.empty() && m.q.front().empty()) {
        m.q.pop_front();
        m.part = 0;
      }
      if (m.q.empty()) {
        ASSERT_EQ(p, nullptr);
        ASSERT_EQ(size, 0u);
        continue;
      }
      size_t want = std::min<size_t>(most, m.q.front().size() - m.part);
      ASSERT_EQ(size, want);
      ASSERT_EQ(Bytes(p, p + want),
                Bytes(m.q.front().begin() + m.part, m.q.front().begin() + m.part + want));
      m.part += want;
      if (m.part == m.q.front().size()) {
        m.q.pop_front();
        m.part = 0;
      }
    } else if (op == 7) {
      if (m.q.empty()) {
        ASSERT_FALSE(list.ReplaceFront("x", 1));
        continue;
      }
      Bytes repl = Pattern(m.q.front().size(), ++seed);
      ASSERT_FALSE(list.ReplaceFront(repl.data(), repl.size() + 1));
      ASSERT_TRUE(list.ReplaceFront(repl.data(), repl.size()));
      m.q.front() = repl;
    } else if (op == 8) {
      ASSERT_EQ(list.FrontSize(), m.q.empty() ? 0 : m.q.front().size());
      ASSERT_EQ(list.FrontRemaining(), m.q.empty() ? 0 : m.q.front().size() - m.part);
    } else if (const int r = rng() % 10; r < 6) {
      if (out) {
        // A second batch waits for the first to come back; then the first is given back.
        ASSERT_FALSE(list.TakeRecords(&other, 1 << 20, 10));
        ASSERT_TRUE(other.Empty());
        ASSERT_EQ(BatchRecords(batch), batchWant);
        list.GiveBack(&batch);
        ASSERT_TRUE(batch.Empty());
        out = false;
        continue;
      }
      // Whole records from the front, read in place: the first always, then more while
      // within the bounds. The batch stays out over the next steps.
      const ULONGLONG most = rng() % (3 * block);
      const size_t records = 1 + rng() % 4;
      const bool got = list.TakeRecords(&batch, most, records);
      ASSERT_EQ(got, !m.q.empty());
      batchWant.clear();
      ULONGLONG bytes = 0;
      while (!m.q.empty() && batchWant.size() < records &&
             (batchWant.empty() || bytes + m.q.front().size() <= most)) {
        bytes += m.q.front().size();
        batchWant.push_back(std::move(m.q.front()));
        m.q.pop_front();
        m.part = 0;
      }
      ASSERT_EQ(BatchRecords(batch), batchWant);
      out = got;
    } else if (r == 6 && rng() % 8 == 0) {
      // Dropping everything, also while a batch reads blocks the list still holds.
      list.Clear(rng() % 2 == 0);
      m.q.clear();
      m.part = 0;
    } else {
      ASSERT_EQ(list.IsEmpty(), m.q.empty());
    }
    // Whatever happened, a batch that is out still reads what it took.
    if (out) {
      ASSERT_EQ(BatchRecords(batch), batchWant);
    }
    if (m.q.empty()) {
      ASSERT_EQ(list.FilledBlockCount(), 0u);
    }
    ULONGLONG queued = 0;
    for (const auto& b : m.q) queued += 8 + b.size();
    ASSERT_EQ(list.QueuedBytes(), queued);
  }
  if (out) {
    ASSERT_EQ(BatchRecords(batch), batchWant);
    list.GiveBack(&batch);
  }
  // Drain what is left in order.
  while (!m.q.empty()) {
    ULONGLONG size;
    const BYTE* p = list.Pop(&size, true);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Bytes(p, p + size), m.q.front());
    m.q.pop_front();
  }
  EXPECT_EQ(list.Pop(nullptr, true), nullptr);
  EXPECT_EQ(list.FilledBlockCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, BuffersListModel, ::testing::Values(64, 100, 32767));

// Each edge length alone: it comes out whole, and a record after it still lines up.
TEST(BuffersList, EdgeLengthsRoundTrip) {
  const size_t block = 64;
  for (size_t lead : EdgeLengths(block)) {
    for (size_t n : EdgeLengths(block)) {
      SCOPED_TRACE(::testing::Message() << lead << " then " << n);
      CBuffersList list(block, 0, 3, 100);
      Bytes a = Pattern(lead, 1), b = Pattern(n, 2), c = Pattern(5, 3);
      ASSERT_TRUE(list.Push(a.size(), a.data()));
      ASSERT_TRUE(list.Push(b.size(), b.data()));
      ASSERT_TRUE(list.Push(c.size(), c.data()));
      for (const Bytes* want : {&a, &b, &c}) {
        ULONGLONG size;
        const BYTE* peek = list.Pop(&size, false);
        ASSERT_NE(peek, nullptr);
        ASSERT_EQ(Bytes(peek, peek + size), *want);
        const BYTE* p = list.Pop(&size, true);
        ASSERT_EQ(Bytes(p, p + size), *want);
      }
      EXPECT_TRUE(list.IsEmpty());
      EXPECT_EQ(list.FilledBlockCount(), 0u);
    }
  }
}

TEST(BuffersList, EmptiedBlocksBeyondTheCapAreFreed) {
  const size_t block = 64;
  CBuffersList list(block, 0, 3, 5);
  EXPECT_EQ(list.FreeBlockCount(), 3u);
  Bytes big = Pattern(20 * block, 9);
  ASSERT_TRUE(list.Push(big.size(), big.data()));
  EXPECT_GE(list.FilledBlockCount(), 20u);
  ULONGLONG size;
  ASSERT_NE(list.Pop(&size, true), nullptr);
  EXPECT_EQ(list.FilledBlockCount(), 0u);
  EXPECT_EQ(list.FreeBlockCount(), 5u);
  // Clear without freeing keeps every block for reuse; with freeing none.
  ASSERT_TRUE(list.Push(big.size(), big.data()));
  list.Clear(false);
  EXPECT_GE(list.FreeBlockCount(), 20u);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(BuffersList, AllocationThreadRefillsTheFreeList) {
  const size_t block = 64;
  CBuffersList list(block, 1, 3, 100);
  Bytes rec = Pattern(block - 8, 4);  // exactly one block each
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(list.Push(rec.size(), rec.data()));
  // The free list ran low; the thread tops it up without another push.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return list.FreeBlockCount() >= 3; }));
}

TEST(BuffersList, ByteCapRefusesPushOverIt) {
  CBuffersList list(64, 0, 3, 100, 100);
  Bytes b = Pattern(50, 1);
  EXPECT_TRUE(list.Push(50, b.data()));    // 58 queued
  EXPECT_FALSE(list.Push(50, b.data()));   // 116 > 100
  EXPECT_TRUE(list.Push(34, b.data()));    // exactly 100
  EXPECT_FALSE(list.Push(0, nullptr));     // even an empty record takes 8 bytes
  EXPECT_EQ(list.QueuedBytes(), 100u);
  ULONGLONG size;
  ASSERT_NE(list.Pop(&size, true), nullptr);
  EXPECT_TRUE(list.Push(50, b.data()));
  list.SetMaxQueuedBytes(0);
  Bytes big = Pattern(10000, 2);
  EXPECT_TRUE(list.Push(big.size(), big.data()));
}

TEST(BuffersList, ZeroLengthRecordsStoreOnlyTheirLength) {
  CBuffersList list(64, 0, 3, 100);
  ASSERT_TRUE(list.Push(0, nullptr));
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_EQ(list.QueuedBytes(), 8u);
  ULONGLONG size = 7;
  EXPECT_NE(list.Pop(&size, true), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(list.IsEmpty());
}

// A writer that records what reaches Write, optionally held at the first message.
class RecordingBuffer : public CTransferBuffer {
 public:
  RecordingBuffer() {
    m_hevEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hevRelease = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~RecordingBuffer() override {
    Stop(false);
    CloseHandle(m_hevEntered);
    CloseHandle(m_hevRelease);
  }
  DWORD Write(const void* data, DWORD size, bool isLast) override {
    SetEvent(m_hevEntered);
    WaitForSingleObject(m_hevRelease, 60000);
    if (m_bHoldNext.exchange(false)) ResetEvent(m_hevRelease);
    std::lock_guard<std::mutex> lock(m_mutex);
    const BYTE* p = static_cast<const BYTE*>(data);
    m_written.emplace_back(p, p + size);
    m_isLast.push_back(isLast);
    m_nWrites++;
    return 0;
  }
  std::vector<bool> IsLastFlags() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_isLast;
  }
  void Hold() { ResetEvent(m_hevRelease); }
  void Release() { SetEvent(m_hevRelease); }
  // Lets the Write that waits go on and holds the next one.
  void ReleaseOne() {
    m_bHoldNext = true;
    SetEvent(m_hevRelease);
  }
  void ResetEntered() { ResetEvent(m_hevEntered); }
  bool WaitEntered() { return WaitForSingleObject(m_hevEntered, 10000) == WAIT_OBJECT_0; }
  std::vector<Bytes> Written() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
  }
  std::atomic<int> m_nWrites{0};

 private:
  std::atomic<bool> m_bHoldNext{false};
  HANDLE m_hevEntered;
  HANDLE m_hevRelease;
  std::mutex m_mutex;
  std::vector<Bytes> m_written;
  std::vector<bool> m_isLast;
};

Bytes Msg(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(TransferBuffer, ZeroLengthMessagesAreNeverWritten) {
  RecordingBuffer tb;
  ASSERT_TRUE(tb.Push("a", 1));
  ASSERT_TRUE(tb.Push("", 0));
  ASSERT_TRUE(tb.Push("b", 1));
  tb.Stop(false);
  EXPECT_EQ(tb.Written(), (std::vector<Bytes>{Msg("a"), Msg("b")}));
}

TEST(TransferBuffer, OrderAcrossProducersIsKeptPerProducer) {
  RecordingBuffer tb;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&tb, t] {
      for (int i = 0; i < kEach; ++i) {
        int rec[2] = {t, i};
        // Lengths vary so records straddle block ends.
        std::string pad(static_cast<size_t>(i % 37), 'x');
        Bytes b(sizeof rec + pad.size());
        memcpy(b.data(), rec, sizeof rec);
        memcpy(b.data() + sizeof rec, pad.data(), pad.size());
        ASSERT_TRUE(tb.Push(b.data(), static_cast<DWORD>(b.size())));
      }
    });
  }
  for (auto& p : producers) p.join();
  tb.Stop(false);
  std::vector<Bytes> w = tb.Written();
  ASSERT_EQ(w.size(), static_cast<size_t>(kThreads * kEach));
  int next[kThreads] = {};
  for (const Bytes& b : w) {
    int rec[2];
    memcpy(rec, b.data(), sizeof rec);
    ASSERT_EQ(rec[1], next[rec[0]]++);
    ASSERT_EQ(b.size(), sizeof rec + static_cast<size_t>(rec[1] % 37));
  }
}

// The message the drain thread has already taken out when Stop begins is written, and so is
// everything queued behind it.
TEST(TransferBuffer, StopWithoutDiscardWritesEveryMessage) {
  RecordingBuffer tb;
  tb.Hold();
  ASSERT_TRUE(tb.Push("m0", 2));
  ASSERT_TRUE(tb.WaitEntered());  // m0 is out of the queue, inside a slow Write
  for (int i = 1; i < 100; ++i) {
    std::string s = "m" + std::to_string(i);
    ASSERT_TRUE(tb.Push(s.data(), static_cast<DWORD>(s.size())));
  }
  std::thread stopper([&] { tb.Stop(false); });
  tb.Release();
  stopper.join();
  std::vector<Bytes> w = tb.Written();
  ASSERT_EQ(w.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(w[i], Msg("m" + std::to_string(i)));
}

// A burst that waited while the writer was busy goes out in push order, and only the message
// that left the queue empty behind it is marked last (the logger writes its file then).
TEST(TransferBuffer, ABurstIsWrittenInOrderWithOnlyItsEndMarkedLast) {
  RecordingBuffer tb;
  tb.Hold();
  ASSERT_TRUE(tb.Push("m0", 2));
  ASSERT_TRUE(tb.WaitEntered());
  std::vector<Bytes> want = {Msg("m0")};
  // More than one batch's worth of messages, of lengths that straddle the block ends.
  for (int i = 1; i < 3000; ++i) {
    std::string s = "m" + std::to_string(i) + std::string(static_cast<size_t>(i % 61), 'x');
    ASSERT_TRUE(tb.Push(s.data(), static_cast<DWORD>(s.size())));
    want.push_back(Msg(s));
  }
  tb.Release();
  ASSERT_TRUE(tb.WaitIdle(60000));
  EXPECT_EQ(tb.Written(), want);
  std::vector<bool> last(want.size(), false);
  last.front() = last.back() = true;
  EXPECT_EQ(tb.IsLastFlags(), last);
}

// Messages are written from the queue's blocks. One that is being written while the queue
// is cleared and refilled still reads as it was pushed (its block is not reused under it),
// and a message in pieces reaches Write whole.
TEST(TransferBuffer, AMessageBeingWrittenSurvivesAClearOfItsQueue) {
  RecordingBuffer tb;
  tb.Hold();
  ASSERT_TRUE(tb.Push("m0", 2));
  ASSERT_TRUE(tb.WaitEntered());
  // Taken out alone next (a batch stops before 64 KiB), in the block where the large one
  // behind it starts.
  const Bytes held = Pattern(40, 1);
  const Bytes large = Pattern(70000, 2);
  ASSERT_TRUE(tb.Push(held.data(), static_cast<DWORD>(held.size())));
  ASSERT_TRUE(tb.Push(large.data(), static_cast<DWORD>(large.size())));
  tb.ResetEntered();
  tb.ReleaseOne();  // m0 is done; `held` comes next and waits in Write
  ASSERT_TRUE(tb.WaitEntered());
  tb.Clear();  // `large` is dropped
  std::vector<Bytes> want = {Msg("m0"), held};
  for (unsigned i = 0; i < 20; ++i) {
    Bytes b = Pattern(i % 2 ? 50000 : 30, 10 + i);  // in the blocks the clear gave up
    ASSERT_TRUE(tb.Push(b.data(), static_cast<DWORD>(b.size())));
    want.push_back(std::move(b));
  }
  tb.Release();
  tb.Stop(false);
  EXPECT_EQ(tb.Written(), want);
}

TEST(TransferBuffer, StopWithDiscardDropsTheRestAndRefusesPush) {
  RecordingBuffer tb;
  tb.Hold();
  ASSERT_TRUE(tb.Push("m0", 2));
  ASSERT_TRUE(tb.WaitEntered());
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(tb.Push("mx", 2));
  std::thread stopper([&] { tb.Stop(true); });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return tb.IsEmpty(); }));
  EXPECT_FALSE(tb.Push("late", 4));
  tb.Release();
  stopper.join();
  EXPECT_EQ(tb.Written(), (std::vector<Bytes>{Msg("m0")}));
  EXPECT_FALSE(tb.Push("late", 4));
}

TEST(TransferBuffer, WaitIdleReturnsOnceEverythingIsWritten) {
  RecordingBuffer tb;
  EXPECT_TRUE(tb.WaitIdle(0));
  tb.Hold();
  ASSERT_TRUE(tb.Push("a", 1));
  ASSERT_TRUE(tb.WaitEntered());
  ASSERT_TRUE(tb.Push("b", 1));
  EXPECT_FALSE(tb.WaitIdle(0));  // "a" is being written, "b" waits
  tb.Release();
  EXPECT_TRUE(tb.WaitIdle(10000));
  EXPECT_EQ(tb.Written().size(), 2u);
}

TEST(TransferBuffer, ByteCapBoundsAQueueWhoseWriterIsStuck) {
  RecordingBuffer tb;
  tb.SetMaxQueuedBytes(1000);
  tb.Hold();
  ASSERT_TRUE(tb.Push("first", 5));
  ASSERT_TRUE(tb.WaitEntered());
  Bytes b(92);  // 100 bytes queued each
  int accepted = 0;
  while (tb.Push(b.data(), static_cast<DWORD>(b.size()))) ++accepted;
  EXPECT_EQ(accepted, 10);
  tb.Release();
  tb.Stop(false);
  EXPECT_EQ(tb.Written().size(), 11u);
}

// Without a drain thread the queue waits for DrainOnCaller, which writes it on the caller in
// push order, a message that crosses a block boundary joined, with only the end marked last.
TEST(TransferBuffer, WithoutADrainThreadTheCallerWritesTheQueue) {
  class CallerBuffer : public CTransferBuffer {
   public:
    CallerBuffer() : CTransferBuffer(32767, 0, 3, 100, false) {}
    ~CallerBuffer() override { Stop(false); }
    DWORD Write(const void* data, DWORD size, bool isLast) override {
      const BYTE* p = static_cast<const BYTE*>(data);
      written.emplace_back(p, p + size);
      lastFlags.push_back(isLast);
      threads.push_back(std::this_thread::get_id());
      return 1;
    }
    using CTransferBuffer::DrainOnCaller;
    std::vector<Bytes> written;
    std::vector<bool> lastFlags;
    std::vector<std::thread::id> threads;
  } tb;
  const Bytes big = Pattern(40000, 3);  // crosses the first block's end
  ASSERT_TRUE(tb.Push("one", 3));
  ASSERT_TRUE(tb.Push(big.data(), static_cast<DWORD>(big.size())));
  ASSERT_TRUE(tb.Push("", 0));
  ASSERT_TRUE(tb.Push("two", 3));
  EXPECT_FALSE(tb.WaitIdle(0));
  EXPECT_TRUE(tb.written.empty());
  tb.DrainOnCaller();
  EXPECT_TRUE(tb.WaitIdle(0));
  ASSERT_EQ(tb.written.size(), 3u);
  EXPECT_EQ(tb.written[0], Msg("one"));
  EXPECT_EQ(tb.written[1], big);
  EXPECT_EQ(tb.written[2], Msg("two"));
  EXPECT_EQ(tb.lastFlags, (std::vector<bool>{false, false, true}));
  for (const auto& id : tb.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // A discarding Stop drops what waits; nothing is written afterwards.
  ASSERT_TRUE(tb.Push("three", 5));
  tb.Stop(true);
  EXPECT_FALSE(tb.Push("four", 4));
  tb.DrainOnCaller();
  EXPECT_EQ(tb.written.size(), 3u);
}

}  // namespace
