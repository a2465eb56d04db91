// The bus's frame clock behind the sharing driver, on the audio device: an isochronous
// transfer takes one 1 ms frame per packet and completes only once its frames have passed;
// transfers queue back to back; a transfer that comes late leaves frames without a packet,
// which the device counts as a gap; an abort ends what is scheduled; capture gives one
// frame's samples per packet at the rate the host set.
#include <gtest/gtest.h>

#include "drivers/sim/model_audio.h"
#include "drivers/sim/tests/audio_fixture.h"
#include "drivers/sim/tests/sim_fixture.h"

namespace {

using simtest::Bytes;
using simtest::Get;
using simtest::Set;
using usbsim::AudioDeviceModel;

class FrameClockTest : public simtest::AudioSimTest {
 protected:
  void SetUp() override {
    AudioSimTest::SetUp();
    if (HasFatalFailure()) return;
    // Both streams in their alternate setting 1 (playback and capture).
    for (BYTE number : {AudioDeviceModel::kPlaybackInterface, AudioDeviceModel::kCaptureInterface}) {
      Bytes set = simtest::ControlUrb(irp_++, 0x01, 11, 1, number, 0);
      ASSERT_EQ(simtest::UrbStatusOf(Run(device_, set)), USBD_STATUS_SUCCESS);
    }
  }

  // An isochronous request of `packets` packets of `size` bytes (OUT: a byte counter).
  Bytes Iso(BYTE ep, ULONG packets, ULONG size) {
    const bool in = (ep & 0x80) != 0;
    USHORT urbLength = static_cast<USHORT>(140 + 12 * packets);
    Bytes data;
    if (!in) {
      for (ULONG i = 0; i < packets * size; ++i) data.push_back(static_cast<uint8_t>(out_++));
    }
    Bytes c = simtest::Container(irp_++, URB_FUNCTION_ISOCH_TRANSFER, urbLength, data);
    Set<ULONGLONG>(&c, 24 + 24, usbsim::MakePipeHandle(0, ep));
    Set<ULONG>(&c, 24 + 32, (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_START_ISO_TRANSFER_ASAP);
    Set<ULONG>(&c, 24 + 36, packets * size);
    Set<ULONG>(&c, 24 + 132, packets);
    for (ULONG i = 0; i < packets; ++i) Set<ULONG>(&c, 24 + 140 + 12 * i, i * size);
    return c;
  }
  static ULONG StartFrameOf(const Bytes& c) { return Get<ULONG>(c, 24 + 128); }
  static ULONG PacketLength(const Bytes& c, ULONG i) { return Get<ULONG>(c, 24 + 140 + 12 * i + 4); }

  DWORD irp_ = 100;
  uint64_t out_ = 0;
};

TEST_F(FrameClockTest, TransfersTakeTheirFramesQueueBackToBackAndALateOneLeavesAGap) {
  const unsigned long long now = world_->CurrentFrame();
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kPlaybackEndpoint, 4, 192)));
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kPlaybackEndpoint, 4, 192)));
  // In the next frame at the earliest, four frames long: nothing before the fifth frame.
  world_->AdvanceFrames(4);
  EXPECT_TRUE(Drain(device_).empty());
  EXPECT_EQ(model_->PlayedBytes(), 0u);
  world_->AdvanceFrames(1);
  std::vector<Bytes> done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(simtest::UrbStatusOf(done[0]), USBD_STATUS_SUCCESS);
  EXPECT_EQ(StartFrameOf(done[0]), static_cast<ULONG>(now + 1));
  EXPECT_EQ(model_->PlayedBytes(), 4u * 192);
  // The second one follows in the frames right after.
  world_->AdvanceFrames(4);
  done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(StartFrameOf(done[0]), static_cast<ULONG>(now + 5));
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), 0u);

  // The stream runs dry for three frames (the one in progress and two more) before the next
  // transfer can start: three frames without a packet.
  world_->AdvanceFrames(2);
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kPlaybackEndpoint, 2, 192)));
  world_->AdvanceFrames(3);
  done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(StartFrameOf(done[0]), static_cast<ULONG>(now + 12));
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), 3u);
  EXPECT_EQ(model_->FramePackets(AudioDeviceModel::kPlaybackEndpoint), 10u);
  Bytes played = model_->Played();
  ASSERT_EQ(played.size(), 10u * 192);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], static_cast<uint8_t>(i));

  // A new stream (the interface selected again) starts without counting the pause.
  Bytes set = simtest::ControlUrb(irp_++, 0x01, 11, 1, AudioDeviceModel::kPlaybackInterface, 0);
  ASSERT_EQ(simtest::UrbStatusOf(Run(device_, set)), USBD_STATUS_SUCCESS);
  world_->AdvanceFrames(50);
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kPlaybackEndpoint, 1, 192)));
  world_->AdvanceFrames(2);
  ASSERT_EQ(Drain(device_).size(), 1u);
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), 3u);
}

TEST_F(FrameClockTest, CaptureGivesOneFrameOfSamplesPerPacketAtTheRateTheHostSet) {
  // 48 kHz: 192 bytes in every frame, however large the packet.
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kCaptureEndpoint, 3, 200)));
  world_->AdvanceFrames(4);
  std::vector<Bytes> done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(PacketLength(done[0], i), 192u);
  Bytes data = simtest::DataOf(done[0]);
  ASSERT_EQ(data.size(), 3u * 192);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i));

  // 44.1 kHz: 44 or 45 samples a frame, 441 in every ten frames.
  Bytes rate = simtest::ControlUrb(irp_++, 0x22, 0x01, 0x0100, AudioDeviceModel::kCaptureEndpoint, 3,
                                   Bytes{0x44, 0xAC, 0x00});
  ASSERT_EQ(simtest::UrbStatusOf(Run(device_, rate)), USBD_STATUS_SUCCESS);
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kCaptureEndpoint, 10, 200)));
  world_->AdvanceFrames(11);
  done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  ULONG total = 0;
  for (ULONG i = 0; i < 10; ++i) {
    EXPECT_TRUE(PacketLength(done[0], i) == 176u || PacketLength(done[0], i) == 180u) << i;
    total += PacketLength(done[0], i);
  }
  EXPECT_EQ(total, 441u * 4);
  // The frames between the two transfers were lost: the counter jumped over their samples.
  EXPECT_GT(model_->GapFrames(AudioDeviceModel::kCaptureEndpoint), 0u);
  EXPECT_NE(simtest::DataOf(done[0])[0], static_cast<uint8_t>(3 * 192));
}

TEST_F(FrameClockTest, AnAbortOrACancelEndsWhatIsScheduledAndFreesItsFrames) {
  const unsigned long long now = world_->CurrentFrame();
  Bytes first = Iso(AudioDeviceModel::kPlaybackEndpoint, 10, 192);
  const DWORD firstIrp = simtest::HeaderOf(first).irp_id;
  ASSERT_TRUE(Submit(device_, first));
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kPlaybackEndpoint, 10, 192)));
  // The client cancels the first one: it completes at once as cancelled.
  Bytes cancel = simtest::Container(firstIrp, URB_FUNCTION_ISOCH_TRANSFER, 140);
  Set<DWORD>(&cancel, offsetof(urb_container_header_t, flags), ZQ_CONTAINER_FLAG_CANCEL);
  ASSERT_TRUE(Submit(device_, cancel));
  std::vector<Bytes> done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(simtest::HeaderOf(done[0]).irp_id, firstIrp);
  EXPECT_EQ(simtest::UrbStatusOf(done[0]), USBD_STATUS_CANCELED);
  // An abort of the pipe ends the other one before its frames, then completes itself.
  Bytes abort = simtest::Container(irp_++, URB_FUNCTION_ABORT_PIPE, 40);
  Set<ULONGLONG>(&abort, 24 + 24, usbsim::MakePipeHandle(0, AudioDeviceModel::kPlaybackEndpoint));
  ASSERT_TRUE(Submit(device_, abort));
  done = Drain(device_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(simtest::UrbStatusOf(done[0]), USBD_STATUS_CANCELED);
  EXPECT_EQ(simtest::UrbStatusOf(done[1]), USBD_STATUS_SUCCESS);
  EXPECT_EQ(model_->PlayedBytes(), 0u);
  // The next transfer takes the next frame, not one behind the aborted schedule.
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kPlaybackEndpoint, 1, 192)));
  world_->AdvanceFrames(2);
  done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(StartFrameOf(done[0]), static_cast<ULONG>(now + 1));
}

// Without a test's hand on it the clock follows the monotonic clock: a transfer completes on
// its own once its frames have gone by.
class MonotonicFrameClockTest : public FrameClockTest {
 protected:
  MonotonicFrameClockTest() { virtualClock_ = false; }
};

TEST_F(MonotonicFrameClockTest, ATransferCompletesOnItsOwnAfterItsFrames) {
  const unsigned long long submitted = world_->CurrentFrame();
  ASSERT_TRUE(Submit(device_, Iso(AudioDeviceModel::kCaptureEndpoint, 20, 192)));
  ASSERT_EQ(WaitForSingleObject(event_, 60000), WAIT_OBJECT_0);
  std::vector<Bytes> done = Drain(device_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(simtest::UrbStatusOf(done[0]), USBD_STATUS_SUCCESS);
  EXPECT_GT(StartFrameOf(done[0]), static_cast<ULONG>(submitted));
  EXPECT_GE(world_->CurrentFrame(), StartFrameOf(done[0]) + 20ull);
  EXPECT_EQ(simtest::DataOf(done[0]).size(), 20u * 192);
}

}  // namespace
