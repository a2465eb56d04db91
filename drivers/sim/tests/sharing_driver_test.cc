// The stand-in sharing driver: completion records, the completion event, cancels, faults.
#include <algorithm>
#include <iterator>

#include "drivers/sim/tests/sim_fixture.h"

namespace simtest {
namespace {

class SharingDriverTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    h_ = ShareAndConfigure("loop1", &pipes_, &event_);
    ASSERT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);  // select's completion was drained
  }
  // Three completed requests of different sizes: pattern reads of 1, 100 and 7 bytes.
  void CompleteThree() {
    ASSERT_TRUE(Submit(h_, BulkUrb(1, pipes_[0x82], 1)));
    ASSERT_TRUE(Submit(h_, BulkUrb(2, pipes_[0x82], 100)));
    ASSERT_TRUE(Submit(h_, BulkUrb(3, pipes_[0x82], 7)));
  }
  DWORD Collect(DWORD gap, Bytes* buffer, DWORD* got) {
    *got = 0;
    if (DeviceIoControl(h_, IOCTL_ZQUSB_GET_COMPLETE_URB, &gap, 4, buffer->data(),
                        static_cast<DWORD>(buffer->size()), got, nullptr)) {
      return ERROR_SUCCESS;
    }
    return GetLastError();
  }
  HANDLE h_ = nullptr;
  HANDLE event_ = nullptr;
  std::map<BYTE, ULONGLONG> pipes_;
};

TEST_F(SharingDriverTest, RecordsCarryTheCallersGapWhichIsLeftAlone) {
  CompleteThree();
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  Bytes buffer(4096, 0xEE);
  DWORD got = 0;
  ASSERT_EQ(Collect(54, &buffer, &got), ERROR_SUCCESS);
  std::vector<DWORD> ids, sizes;
  size_t pos = 0;
  while (pos + 54 + 24 <= got) {
    for (size_t i = 0; i < 54; ++i) ASSERT_EQ(buffer[pos + i], 0xEE);
    urb_container_header_t h = Get<urb_container_header_t>(buffer, pos + 54);
    ids.push_back(h.irp_id);
    sizes.push_back(Get<ULONG>(buffer, pos + 54 + 24 + 36));
    pos += 54 + 24 + h.datasize;
  }
  EXPECT_EQ(pos, got);
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(sizes, (std::vector<DWORD>{1, 100, 7}));
  // Drained: the event is reset and the next collection returns nothing.
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  ASSERT_EQ(Collect(54, &buffer, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, 0u);
}

TEST_F(SharingDriverTest, GapZeroGivesPlainContainers) {
  CompleteThree();
  std::vector<Bytes> done = Drain(h_);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(DataOf(done[1]).size(), 100u);
  EXPECT_EQ(HeaderOf(done[2]).datasize, 128u + 7u);
}

TEST_F(SharingDriverTest, MoreDataOnlyWhenTheFirstRecordDoesNotFit) {
  CompleteThree();
  // Room for the first record (24 + 128 + 1) and part of the second: only the first comes.
  Bytes buffer(24 + 128 + 1 + 60);
  DWORD got = 0;
  ASSERT_EQ(Collect(0, &buffer, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, 24u + 128u + 1u);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);  // more is waiting
  // Too small for the 100-byte record: ERROR_MORE_DATA, nothing taken, still signalled.
  Bytes small(24 + 128 + 50);
  EXPECT_EQ(Collect(0, &small, &got), ERROR_MORE_DATA);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  // The same bytes with a gap of 54 do not fit either; a large buffer takes the rest.
  std::vector<Bytes> rest = Drain(h_);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(HeaderOf(rest[0]).irp_id, 2u);
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
}

TEST_F(SharingDriverTest, CancelOneAndCancelAll) {
  // Reads of the echo endpoint wait for data.
  ASSERT_TRUE(Submit(h_, BulkUrb(5, pipes_[0x81], 64)));
  ASSERT_TRUE(Submit(h_, BulkUrb(6, pipes_[0x81], 64)));
  ASSERT_TRUE(Submit(h_, BulkUrb(7, pipes_[0x81], 64)));
  EXPECT_TRUE(Drain(h_).empty());

  Bytes cancel(24, 0);
  urb_container_header_t ch{0, ZQ_CONTAINER_FLAG_CANCEL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 6, 0};
  std::memcpy(cancel.data(), &ch, 24);
  ASSERT_TRUE(Submit(h_, cancel));
  std::vector<Bytes> done = Drain(h_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(HeaderOf(done[0]).irp_id, 6u);
  EXPECT_EQ(UrbStatusOf(done[0]), 0xC0010000u);
  EXPECT_EQ(HeaderOf(done[0]).status, ZQ_STATUS_CANCELLED);
  EXPECT_EQ(TransferLengthOf(done[0]), 0u);
  // Cancelling an id that is not pending does nothing.
  ch.irp_id = 99;
  std::memcpy(cancel.data(), &ch, 24);
  ASSERT_TRUE(Submit(h_, cancel));
  EXPECT_TRUE(Drain(h_).empty());

  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h_, IOCTL_ZQUSB_CANCEL_PENDING, nullptr, 0, nullptr, 0, &got, nullptr));
  done = Drain(h_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(HeaderOf(done[0]).irp_id, 5u);
  EXPECT_EQ(HeaderOf(done[1]).irp_id, 7u);
  for (const Bytes& c : done) EXPECT_EQ(UrbStatusOf(c), USBD_STATUS_CANCELED);
}

TEST_F(SharingDriverTest, InitDriverAndConfigureDevice) {
  DWORD bogus = 0x7FFFFFF0, got = 0;
  EXPECT_FALSE(DeviceIoControl(h_, IOCTL_ZQUSB_INITDRIVER, &bogus, 4, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A new event takes over and is signalled at once when completions wait.
  ASSERT_TRUE(Submit(h_, BulkUrb(1, pipes_[0x82], 1)));
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  handles_.push_back(second);
  DWORD low = pal::HandleLow32(second);
  ASSERT_TRUE(DeviceIoControl(h_, IOCTL_ZQUSB_INITDRIVER, &low, 4, nullptr, 0, &got, nullptr));
  EXPECT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
  Drain(h_);

  Bytes un = Container(2, URB_FUNCTION_SELECT_CONFIGURATION, 88);
  Run(h_, un);
  EXPECT_EQ(world_->Model("loop1")->currentConfiguration(), 0);
  ASSERT_TRUE(DeviceIoControl(h_, IOCTL_ZQUSB_CONFIGURE_DEVICE, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(world_->Model("loop1")->currentConfiguration(), 1);
  EXPECT_FALSE(DeviceIoControl(h_, 0x222999, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(SharingDriverTest, UnplugCompletesPendingWithDeviceGone) {
  ASSERT_TRUE(Submit(h_, BulkUrb(1, pipes_[0x81], 64)));
  Apply("unplug loop1");
  EXPECT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  std::vector<Bytes> done = Drain(h_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(UrbStatusOf(done[0]), USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(Submit(h_, BulkUrb(2, pipes_[0x82], 1)));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Open(world_->SharedPathOf("loop1")), INVALID_HANDLE_VALUE);
}

TEST_F(SharingDriverTest, SubmissionFaults) {
  // Refused.
  Apply("fault refuse loop1 31");
  EXPECT_FALSE(Submit(h_, BulkUrb(1, pipes_[0x82], 1)));
  EXPECT_EQ(GetLastError(), 31u);
  Apply("clear-faults");

  // Never completes until cancelled.
  Apply("fault never-complete loop1");
  ASSERT_TRUE(Submit(h_, BulkUrb(2, pipes_[0x82], 1)));
  EXPECT_TRUE(Drain(h_).empty());
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h_, IOCTL_ZQUSB_CANCEL_PENDING, nullptr, 0, nullptr, 0, &got, nullptr));
  std::vector<Bytes> done = Drain(h_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(UrbStatusOf(done[0]), USBD_STATUS_CANCELED);
  Apply("clear-faults");

  // Reordered: a completion goes ahead of those not collected yet.
  Apply("fault reorder loop1");
  ASSERT_TRUE(Submit(h_, BulkUrb(3, pipes_[0x82], 1)));
  ASSERT_TRUE(Submit(h_, BulkUrb(4, pipes_[0x82], 1)));
  done = Drain(h_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(HeaderOf(done[0]).irp_id, 4u);
  EXPECT_EQ(HeaderOf(done[1]).irp_id, 3u);
  Apply("clear-faults");

  // Delayed: nothing at once, the event comes later.
  Apply("fault delay loop1 2000");
  ASSERT_TRUE(Submit(h_, BulkUrb(5, pipes_[0x82], 1)));
  EXPECT_TRUE(Drain(h_).empty());
  EXPECT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
  done = Drain(h_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(HeaderOf(done[0]).irp_id, 5u);
}

// The driver copies each write's data into a buffer it reuses once the completion that
// carried it is collected. Writes and reads of mixed sizes, some read in pieces and some whole,
// with completions collected at varying points: every byte read is the byte written, in order.
TEST_F(SharingDriverTest, ReusedDataBuffersNeverMixTransfers) {
  const size_t sizes[] = {64u << 10, 1u << 20, 5000, 300000, 4096, 1u << 20, 70000, 65536};
  Bytes expected;  // written and not read yet, in order
  size_t readAt = 0;
  DWORD irp = 100;
  uint8_t seed = 1;
  auto write = [&](size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    ++seed;
    expected.insert(expected.end(), data.begin(), data.end());
    ASSERT_TRUE(Submit(h_, BulkUrb(irp++, pipes_[0x01], static_cast<ULONG>(size), data)));
  };
  auto readAndCheck = [&](size_t want) {
    const DWORD id = irp++;
    ASSERT_TRUE(Submit(h_, BulkUrb(id, pipes_[0x81], static_cast<ULONG>(want))));
    for (const Bytes& c : Drain(h_, 8u << 20)) {
      if (HeaderOf(c).irp_id != id) continue;  // a write's completion
      ASSERT_EQ(UrbStatusOf(c), USBD_STATUS_SUCCESS);
      const Bytes got = DataOf(c);
      ASSERT_EQ(got.size(), std::min(want, expected.size() - readAt));
      ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + readAt))
          << "read " << id << " of " << want << " bytes at stream offset " << readAt;
      readAt += got.size();
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      write(sizes[i]);
      // Now and then read what was written two writes ago, in one piece or in two.
      if (i % 3 == 2) {
        const size_t want = sizes[i - 2];
        if (round == 1) {
          readAndCheck(want / 3);
          readAndCheck(want - want / 3);
        } else {
          readAndCheck(want);
        }
      }
    }
    while (readAt < expected.size()) readAndCheck(std::min<size_t>(expected.size() - readAt, 1u << 20));
  }
  EXPECT_EQ(readAt, expected.size());
}

// Writes and reads of any sizes keep cycling the device object's data buffers: once warm, no
// transfer allocates its data stage afresh (the pool's own count of takes that found nothing).
TEST_F(SharingDriverTest, AnOutHeavyStreamReusesPooledBuffersOnceWarm) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<size_t> reads;
  };
  const Case cases[] = {
      {"four writes read back in one joined read", {64u << 10, 64u << 10, 64u << 10, 64u << 10}, {256u << 10}},
      {"one write read back in two halves", {128u << 10}, {64u << 10, 64u << 10}},
      {"writes and reads of one size", {64u << 10, 64u << 10}, {64u << 10, 64u << 10}},
      {"four large writes, one read of all", std::vector<size_t>(4, 256u << 10), {1u << 20}},
  };
  DWORD irp = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto round = [&] {
      for (size_t size : c.writes)
        ASSERT_TRUE(Submit(h_, BulkUrb(irp++, pipes_[0x01], static_cast<ULONG>(size), Bytes(size, 0x3C))));
      for (size_t size : c.reads) ASSERT_TRUE(Submit(h_, BulkUrb(irp++, pipes_[0x81], static_cast<ULONG>(size))));
      const std::vector<Bytes> done = Drain(h_, 2u << 20);
      ASSERT_EQ(done.size(), c.writes.size() + c.reads.size());
      for (const Bytes& d : done) ASSERT_EQ(UrbStatusOf(d), USBD_STATUS_SUCCESS);
    };
    for (int i = 0; i < 3; ++i) round();
    size_t pooled = 0, warm = 0;
    ASSERT_TRUE(world_->DataBufferStats("loop1", -1, &pooled, &warm));
    for (int i = 0; i < 10; ++i) round();
    size_t misses = 0;
    ASSERT_TRUE(world_->DataBufferStats("loop1", -1, &pooled, &misses));
    EXPECT_EQ(misses, warm) << "transfers allocated their data afresh once warm";
    EXPECT_GT(pooled, 0u);
  }
}

}  // namespace
}  // namespace simtest
