// Interrupt caching: the ring of answer packets, caching levels, and the optimizer's handling
// of client requests and device answers against a recording host.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "usb/hid_optimizer.h"
#include "usb/net_urb.h"
#include "usb/tests/usb_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A kind-7 answer packet of n bytes.
Bytes Packet(DWORD irp, DWORD n, DWORD status = 0, DWORD key = 0x381) {
  Bytes p(n, 0xAB);
  NetSet<DWORD>(p.data(), 0, kMsgUrbInterrupt);
  NetSet<DWORD>(p.data(), 4, n);
  NetSet<DWORD>(p.data(), 8, 1);
  NetSet<DWORD>(p.data(), 12, key);
  NetSet<DWORD>(p.data(), 16, irp);
  NetSet<USHORT>(p.data(), 20, 9);
  NetSet<DWORD>(p.data(), 22, status);
  return p;
}

// A converted client request: interrupt/bulk transfer, cancel, abort pipe or reset port.
Bytes Container(DWORD irp, USHORT function, DWORD flags = 6, DWORD iocode = 0x220003) {
  Bytes c(24 + 128, 0);
  urb_container_header_t h{0, flags, 0, iocode, irp, flags == 1 ? 0u : 128u};
  std::memcpy(c.data(), &h, 24);
  NetSet<USHORT>(c.data(), 24, 128);
  NetSet<USHORT>(c.data(), 26, function);
  if (flags == 1) c.resize(24);
  return c;
}

class RecordingHost : public IUsbOptimizerHost {
 public:
  RecordingHost() { stop = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~RecordingHost() override { CloseHandle(stop); }
  DWORD GetUniqId() const override { return 1; }
  uint8_t GetSpeed() const override { return 2; }
  DWORD GetClientFlags() override { return flags; }
  HANDLE GetStopEvent() const override { return stop; }
  BOOL SubmitContainer(void* c, DWORD size) override {
    std::lock_guard<std::mutex> l(m);
    submitted.push_back(NetGet<urb_container_header_t>(c).irp_id);
    (void)size;
    return TRUE;
  }
  BOOL SendToClient(const void* p, DWORD n) override {
    std::lock_guard<std::mutex> l(m);
    if (failSends) return FALSE;
    sent.emplace_back(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    cv.notify_all();
    return TRUE;
  }
  BOOL ReceiveFromClient(BYTE*, DWORD) override { return FALSE; }
  ULONGLONG GetPipeHandle(DWORD) override { return 0; }
  DWORD GetMaxPacketSize(DWORD) override { return maxPacket; }

  bool WaitSent(size_t count) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return sent.size() >= count; });
  }

  HANDLE stop;
  DWORD flags = 0;
  DWORD maxPacket = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<DWORD> submitted;
  std::vector<Bytes> sent;
  bool failSends = false;
};

TEST(HidRing, WrapsDropsAndRefuses) {
  CHidRing ring;
  ASSERT_TRUE(ring.Allocate(300));
  for (DWORD i = 0; i < 3; ++i) ASSERT_EQ(ring.AddData(Packet(i, 100).data(), 100), 1u);
  // Full: the next packet drops the oldest and goes to the front.
  ASSERT_EQ(ring.AddData(Packet(3, 100).data(), 100), 1u);
  EXPECT_EQ(ring.LastOffset(), 0u);
  EXPECT_EQ(ring.StartOffset(), 100u);
  ring.SkipData(ring.FirstPacketSize());
  // Packets at 200..299 and 0..99: the next one goes to 100.
  EXPECT_EQ(ring.StartOffset(), 200u);
  ASSERT_EQ(ring.AddData(Packet(4, 100).data(), 100), 1u);
  EXPECT_EQ(ring.LastOffset(), 100u);
  EXPECT_EQ(ring.DataSize(), 300u);
  EXPECT_EQ(ring.ContiguousSize(), 100u);
  // Longer than the whole ring: refused, nothing lost.
  EXPECT_EQ(ring.AddData(Packet(5, 400).data(), 400), 0u);
  EXPECT_EQ(ring.DataSize(), 300u);
}

TEST(HidRing, APacketThatGoesToTheFrontNeverOverwritesTheOldest) {
  CHidRing ring;
  ASSERT_TRUE(ring.Allocate(300));
  for (DWORD i = 0; i < 5; ++i) ring.AddData(Packet(i, 50).data(), 50);
  ring.SkipData(50);  // data 50..250
  ASSERT_EQ(ring.AddData(Packet(9, 60).data(), 60), 1u);
  EXPECT_EQ(ring.LastOffset(), 0u);
  EXPECT_EQ(ring.StartOffset(), 100u);  // the packet at 50 made room
  EXPECT_EQ(ring.EndGap(), 50u);
  EXPECT_EQ(ring.FirstPacketSize(), 50u);
  EXPECT_EQ(NetGet<DWORD>(ring.Start(), 16), 2u);
  // Walking the rest gives every packet whole, the new one last.
  std::vector<DWORD> ids;
  for (DWORD n; (n = ring.FirstPacketSize()) > 0; ring.SkipData(n)) ids.push_back(NetGet<DWORD>(ring.Start(), 16));
  EXPECT_EQ(ids, (std::vector<DWORD>{2, 3, 4, 9}));
}

class HidOptimizerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetEvent(host_.stop);
    opt_.reset();
  }
  kvtest::ScopedRoot root_;
  usbtest::LogCapture log_{10};
  RecordingHost host_;
  std::unique_ptr<CHIDOptimizer> opt_ = std::make_unique<CHIDOptimizer>(&host_);
};

TEST_F(HidOptimizerTest, CachingLevels) {
  EXPECT_EQ(opt_->GetCachingLevel(), 10u);
  opt_->ChangeCachingLevel(5);
  EXPECT_EQ(opt_->GetCachingLevel(), 5u);
  opt_->ChangeCachingLevel(0);
  EXPECT_EQ(opt_->GetCachingLevel(), 10u);
  opt_->ChangeCachingLevel(5);
  opt_->ChangeCachingLevel(11);
  EXPECT_EQ(opt_->GetCachingLevel(), 10u);
  const size_t lines = log_.lines().size();
  opt_->ChangeCachingLevel(10);
  EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(HidOptimizerTest, AnswersAreResubmittedBufferedAndSent) {
  Bytes first = Container(1, 9), second = Container(2, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(first.data()), 152, 0x381);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(second.data()), 152, 0x381);
  std::vector<DWORD> pending;
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, &pending, nullptr));
  EXPECT_EQ(pending, (std::vector<DWORD>{1, 2}));

  Bytes answer = Packet(1, 58);
  EXPECT_EQ(opt_->CachedUrbFromDevice(answer.data(), 58, 0x381), 1u);
  ASSERT_TRUE(host_.WaitSent(1));  // level 10: sent at once by the sender thread
  {
    std::lock_guard<std::mutex> l(host_.m);
    EXPECT_EQ(host_.submitted, (std::vector<DWORD>{1}));  // polled again under the same id
    EXPECT_EQ(host_.sent[0], answer);
  }
  // A cancelled completion is never sent and leaves the pending list.
  Bytes cancelled = Packet(2, 58, USBD_STATUS_CANCELED);
  EXPECT_EQ(opt_->CachedUrbFromDevice(cancelled.data(), 58, 0x381), 1u);
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, &pending, nullptr));
  EXPECT_EQ(pending, (std::vector<DWORD>{1}));

  // The client's cancel takes the oldest pending id; with none left it is unchanged.
  Bytes cancel = Container(99, 0, 1);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(cancel.data()), 24, 0x381);
  EXPECT_EQ(NetGet<urb_container_header_t>(cancel.data()).irp_id, 1u);
  Bytes again = Container(99, 0, 1);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(again.data()), 24, 0x381);
  EXPECT_EQ(NetGet<urb_container_header_t>(again.data()).irp_id, 99u);

  // Other pipes are not cached; after an abort the pipe is not either.
  Bytes bulk = Packet(5, 58, 0, 0x281);
  EXPECT_EQ(opt_->CachedUrbFromDevice(bulk.data(), 58, 0x281), 0u);
  Bytes abort = Container(6, URB_FUNCTION_ABORT_PIPE);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(abort.data()), 152, 0x381);
  EXPECT_FALSE(opt_->GetPipeForTesting(0x381, nullptr, nullptr));
  EXPECT_EQ(opt_->CachedUrbFromDevice(answer.data(), 58, 0x381), 0u);
}

// Below level 10 nothing wakes the sender per packet: a buffered answer still leaves, on the
// level's period at the latest, and the ring is empty after that pass.
TEST_F(HidOptimizerTest, BelowLevelTenBufferedAnswersStillLeave) {
  Bytes c = Container(1, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c.data()), 152, 0x381);
  size_t sent = 0;
  for (DWORD level : {1u, 5u, 9u}) {
    SCOPED_TRACE(level);
    opt_->ChangeCachingLevel(level);
    Bytes p = Packet(level, 58);
    EXPECT_EQ(opt_->CachedUrbFromDevice(p.data(), 58, 0x381), 1u);
    ASSERT_TRUE(host_.WaitSent(++sent));
    {
      std::lock_guard<std::mutex> l(host_.m);
      EXPECT_EQ(host_.sent.back(), p);
    }
    CHidRing ring;
    ASSERT_TRUE(opt_->GetPipeForTesting(0x381, nullptr, &ring));
    EXPECT_EQ(ring.DataSize(), 0u);
  }
}

TEST_F(HidOptimizerTest, LoweredLevelKeepsTheNewestPackets) {
  host_.failSends = true;  // the packets stay in the ring
  opt_->ChangeCachingLevel(9);  // 15 packets
  Bytes c = Container(1, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c.data()), 152, 0x381);
  for (DWORD i = 1; i <= 5; ++i) {
    Bytes p = Packet(i, 60);
    EXPECT_EQ(opt_->CachedUrbFromDevice(p.data(), 60, 0x381), 1u);
  }
  opt_->ChangeCachingLevel(1);  // 3 packets
  CHidRing ring;
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, nullptr, &ring));
  EXPECT_EQ(ring.BufferSize(), 180u);
  std::vector<DWORD> ids;
  for (DWORD n; (n = ring.FirstPacketSize()) > 0; ring.SkipData(n)) ids.push_back(NetGet<DWORD>(ring.Start(), 16));
  EXPECT_EQ(ids, (std::vector<DWORD>{3, 4, 5}));
}

TEST_F(HidOptimizerTest, ResetPortClearsEveryPipe) {
  Bytes c = Container(1, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c.data()), 152, 0x381);
  Bytes reset = Container(2, 0, 6, IOCTL_INTERNAL_USB_RESET_PORT);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(reset.data()), 24, 0);
  EXPECT_FALSE(opt_->GetPipeForTesting(0x381, nullptr, nullptr));
}

// A halted endpoint fails every poll at once: its failed completion is answered once and not
// polled again until the client asks again.
TEST_F(HidOptimizerTest, AFailedCompletionIsAnsweredOnceAndNotPolledAgain) {
  Bytes c = Container(1, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c.data()), 152, 0x381);
  Bytes stalled = Packet(1, 50, USBD_STATUS_STALL_PID);
  EXPECT_EQ(opt_->CachedUrbFromDevice(stalled.data(), 50, 0x381), 1u);
  ASSERT_TRUE(host_.WaitSent(1));
  std::vector<DWORD> pending;
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, &pending, nullptr));
  EXPECT_TRUE(pending.empty());
  {
    std::lock_guard<std::mutex> l(host_.m);
    EXPECT_TRUE(host_.submitted.empty());  // not resubmitted
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(host_.sent[0], stalled);
  }
  // The client's next URB (after its pipe reset) polls again.
  Bytes next = Container(2, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(next.data()), 152, 0x381);
  Bytes good = Packet(2, 58);
  EXPECT_EQ(opt_->CachedUrbFromDevice(good.data(), 58, 0x381), 1u);
  ASSERT_TRUE(host_.WaitSent(2));
  std::lock_guard<std::mutex> l(host_.m);
  EXPECT_EQ(host_.submitted, (std::vector<DWORD>{2}));
}

// The ring is sized from the endpoint's packet size, not from the first report, and grows
// for a report larger than any before it.
TEST_F(HidOptimizerTest, TheRingFitsTheEndpointAndGrowsForALargerReport) {
  host_.failSends = true;  // the packets stay in the ring
  host_.maxPacket = 64;
  opt_->ChangeCachingLevel(1);  // 3 packets
  Bytes c = Container(1, 9);
  opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c.data()), 152, 0x381);
  Bytes small = Packet(1, 50 + 4);
  EXPECT_EQ(opt_->CachedUrbFromDevice(small.data(), 54, 0x381), 1u);
  CHidRing ring;
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, nullptr, &ring));
  EXPECT_EQ(ring.BufferSize(), 3u * (50 + 64));
  Bytes full = Packet(2, 50 + 64);
  EXPECT_EQ(opt_->CachedUrbFromDevice(full.data(), 114, 0x381), 1u);
  // Larger than the endpoint says: the ring grows and keeps what it had.
  Bytes larger = Packet(3, 50 + 200);
  EXPECT_EQ(opt_->CachedUrbFromDevice(larger.data(), 250, 0x381), 1u);
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, nullptr, &ring));
  EXPECT_EQ(ring.BufferSize(), 3u * 250);
  std::vector<DWORD> ids;
  for (DWORD n; (n = ring.FirstPacketSize()) > 0; ring.SkipData(n)) ids.push_back(NetGet<DWORD>(ring.Start(), 16));
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3}));
  // Delivered once the client reads again.
  {
    std::lock_guard<std::mutex> l(host_.m);
    host_.failSends = false;
  }
  opt_->ChangeCachingLevel(10);
  ASSERT_TRUE(host_.WaitSent(3));
  std::lock_guard<std::mutex> l(host_.m);
  EXPECT_EQ(host_.sent[2], larger);
}

// The pending ids of one pipe are capped: a client that never lets its URBs complete cannot
// grow the list without bound.
TEST_F(HidOptimizerTest, ThePendingListIsCapped) {
  for (DWORD i = 1; i <= CHIDOptimizer::kMaxPending + 50; ++i) {
    Bytes c = Container(i, 9);
    opt_->CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(c.data()), 152, 0x381);
  }
  std::vector<DWORD> pending;
  ASSERT_TRUE(opt_->GetPipeForTesting(0x381, &pending, nullptr));
  ASSERT_EQ(pending.size(), CHIDOptimizer::kMaxPending);
  EXPECT_EQ(pending.front(), 51u);  // the oldest went first
  EXPECT_EQ(pending.back(), CHIDOptimizer::kMaxPending + 50);
}

}  // namespace
