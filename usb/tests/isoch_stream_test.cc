// Isochronous streams end to end on the simulated audio device: the test plays the device's
// URB thread (collect completions, hand them to the optimizer), the optimizer submits through
// the sharing driver, and what reaches the client or the device is checked byte for byte.
#include <gtest/gtest.h>

#include "pal/usbsim/model_audio.h"
#include "pal/usbsim/tests/sim_fixture.h"
#include "usb/isoch_optimizer.h"
#include "usb/tests/optimizer_test_support.h"
#include "usb/tests/usb_test_support.h"

namespace {

using opttest::AsContainer;
using opttest::Bytes;
using opttest::Get;
using opttest::Put;
using usbsim::AudioDeviceModel;

constexpr DWORD kPlayKey = 0x101;
constexpr DWORD kCaptureKey = 0x182;

class IsochStreamTest : public simtest::SimTest {
 protected:
  std::string WorldText() override {
    return "hcd 0 ports=4\n"
           "device audio1 model=audio at=0:1 speed=full serial=AU000001\n";
  }
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    std::map<BYTE, ULONGLONG> pipes;
    device_ = ShareAndConfigure("audio1", &pipes, &event_);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    model_ = std::dynamic_pointer_cast<AudioDeviceModel>(world_->Model("audio1"));
    ASSERT_NE(model_, nullptr);
    host_.SetDevice(device_);
  }

  // Selects an alternate setting of a streaming interface through the driver; returns the
  // completed request (its interface information at URB offset 32).
  Bytes SelectInterface(BYTE number, BYTE alt) {
    // Playback has its data endpoint and, after it, its feedback endpoint.
    BYTE pipes = alt ? (number == AudioDeviceModel::kPlaybackInterface ? 2 : 1) : 0;
    USHORT length = static_cast<USHORT>(32 + 24 + 24 * pipes);
    Bytes c = simtest::Container(irp_++, URB_FUNCTION_SELECT_INTERFACE, length);
    Put<ULONGLONG>(&c, 24 + 24, URB_PLACEHOLDER_HANDLE);
    Put<USHORT>(&c, 24 + 32, static_cast<USHORT>(24 + 24 * pipes));
    c[24 + 34] = number;
    c[24 + 35] = alt;
    Put<ULONG>(&c, 24 + 32 + 16, pipes);
    EXPECT_TRUE(Submit(device_, c));
    // Stream completions collected on the way are kept for the next Pump.
    Bytes done;
    for (Bytes& d : opttest::DrainCompletions(device_)) {
      if (AsContainer(d)->irp_id == irp_ - 1 &&
          Get<USHORT>(d, 26) == URB_FUNCTION_SELECT_INTERFACE) {
        done = d;
      } else {
        stash_.push_back(d);
      }
    }
    EXPECT_FALSE(done.empty());
    if (done.empty()) return Bytes(24 + 32 + 24 + 24, 0);
    EXPECT_EQ(simtest::UrbStatusOf(done), USBD_STATUS_SUCCESS);
    return done;
  }
  static ULONGLONG PipeOf(const Bytes& selected) { return Get<ULONGLONG>(selected, 24 + 32 + 24 + 8); }
  static Bytes InfoOf(const Bytes& selected) {
    USHORT length = Get<USHORT>(selected, 24 + 32);
    return Bytes(selected.begin() + 24 + 32, selected.begin() + 24 + 32 + length);
  }

  // The holder, given every endpoint of every alternate setting of the streaming interfaces.
  std::unique_ptr<CIsochOptimizer> MakeHolder(DWORD cachingMs, DWORD inStackMs) {
    auto holder = std::make_unique<CIsochOptimizer>(&host_, cachingMs, inStackMs);
    const Bytes& config = model_->Configurations()[0];
    uint8_t number = 0, cls = 0, sub = 0, proto = 0;
    for (size_t pos = 0; pos + 2 <= config.size() && config[pos] >= 2; pos += config[pos]) {
      if (config[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
        number = config[pos + 2];
        cls = config[pos + 5];
        sub = config[pos + 6];
        proto = config[pos + 7];
      } else if (config[pos + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && cls == 1 && sub == 2) {
        holder->AddEndpoint(number, cls, sub, proto, config.data() + pos, config[pos]);
      }
    }
    return holder;
  }

  // One pass of the URB thread: every completion to the optimizer. Returns the completions
  // the optimizer did not take (their answers would go to the client).
  std::vector<Bytes> Pump(CIsochOptimizer& holder, DWORD key, size_t* handled = nullptr) {
    std::vector<Bytes> answered;
    std::vector<Bytes> completions;
    completions.swap(stash_);
    for (Bytes& c : opttest::DrainCompletions(device_)) completions.push_back(std::move(c));
    for (Bytes& c : completions) {
      if (handled) ++*handled;
      if (!holder.UrbCompleted(AsContainer(c), static_cast<DWORD>(c.size()), key)) {
        answered.push_back(c);
      }
    }
    return answered;
  }

  // The packets of every eCtrlIsochIn message sent so far: {length, status}, and their data.
  void Received(std::vector<std::pair<DWORD, DWORD>>* packets, Bytes* data) {
    for (const Bytes& m : host_.Sent()) {
      ASSERT_EQ(Get<DWORD>(m, 0), eCtrlIsochIn);
      ASSERT_EQ(Get<DWORD>(m, 4), m.size());
      DWORD count = Get<DWORD>(m, 20);
      size_t pos = 28;
      for (DWORD i = 0; i < count; ++i) {
        ASSERT_LE(pos + 12, m.size());
        DWORD length = Get<DWORD>(m, pos + 4);
        packets->push_back({length, Get<DWORD>(m, pos + 8)});
        ASSERT_LE(pos + 12 + length, m.size());
        data->insert(data->end(), m.begin() + pos + 12, m.begin() + pos + 12 + length);
        pos += 12 + length;
      }
      ASSERT_EQ(pos, m.size());
    }
  }
  static size_t PacketsIn(const std::vector<Bytes>& sent) {
    size_t n = 0;
    for (const Bytes& m : sent) n += Get<DWORD>(m, 20);
    return n;
  }

  usbtest::LogCapture log_{10};
  std::vector<Bytes> stash_;
  opttest::TestHost host_{31, 2};
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::shared_ptr<AudioDeviceModel> model_;
  DWORD irp_ = 1000;
};

TEST_F(IsochStreamTest, TheAudioDeviceDescribesTwoStreamsAndTakesItsSamplingRate) {
  const Bytes& config = model_->Configurations()[0];
  EXPECT_EQ(Get<USHORT>(config, 2), config.size());
  auto interfaces = model_->Interfaces();
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[1].cls, 1);
  EXPECT_EQ(interfaces[1].subClass, 2);
  // Streaming stalls in alternate setting 0.
  Bytes idle = SelectInterface(AudioDeviceModel::kCaptureInterface, 0);
  EXPECT_EQ(Get<ULONG>(idle, 24 + 32 + 16), 0u);
  Bytes selected = SelectInterface(AudioDeviceModel::kCaptureInterface, 1);
  EXPECT_EQ(selected[24 + 32 + 24 + 2], AudioDeviceModel::kCaptureEndpoint);
  EXPECT_EQ(Get<ULONG>(selected, 24 + 32 + 24 + 4), UsbdPipeTypeIsochronous);
  // SET_CUR / GET_CUR of the sampling frequency on the endpoint.
  Bytes set = simtest::ControlUrb(irp_++, 0x22, 0x01, 0x0100, 0x82, 3, Bytes{0x44, 0xAC, 0x00});
  EXPECT_EQ(simtest::UrbStatusOf(Run(device_, set)), USBD_STATUS_SUCCESS);
  EXPECT_EQ(model_->SamplingRate(), 44100u);
  Bytes get = Run(device_, simtest::ControlUrb(irp_++, 0xA2, 0x81, 0x0100, 0x82, 3));
  EXPECT_EQ(simtest::DataOf(get), (Bytes{0x44, 0xAC, 0x00}));
}

TEST_F(IsochStreamTest, CaptureArrivesInOrderWithoutLossInBatchesAndStopsWithTheInterface) {
  auto holder = MakeHolder(40, 4);
  Bytes selected = SelectInterface(AudioDeviceModel::kCaptureInterface, 1);
  ULONGLONG pipe = PipeOf(selected);
  Bytes info = InfoOf(selected);
  ASSERT_EQ(holder->OnInterfaceSelected(opttest::AsInfo(info), info.size()), 1u);

  // The client's first URB: 4 packets of 192 bytes (4 ms at full speed).
  Bytes first = opttest::IsochUrb(7, pipe, true, std::vector<ULONG>(4, 192));
  EXPECT_EQ(holder->AddUrbToCaching(AsContainer(first), static_cast<DWORD>(first.size()), kCaptureKey), 0u);
  ASSERT_EQ(host_.SubmittedCount(), 1u);

  // A short read in the middle: 500 bytes fill two packets and part of a third.
  size_t completions = 0;
  for (int i = 0; i < 50; ++i) {
    if (i == 20) model_->ShortCapture(500, 1);
    EXPECT_TRUE(Pump(*holder, kCaptureKey, &completions).empty());
  }
  ASSERT_EQ(completions, 50u);
  // Every good packet reaches the client: 49 full URBs and the short one's 3 packets.
  size_t expected = 49 * 4 + 3;
  ASSERT_TRUE(host_.WaitSentUntil([&](const std::vector<Bytes>& s) { return PacketsIn(s) >= expected; }));
  std::vector<std::pair<DWORD, DWORD>> packets;
  Bytes data;
  Received(&packets, &data);
  ASSERT_EQ(packets.size(), expected);
  size_t shortPackets = 0;
  for (auto& [length, status] : packets) {
    EXPECT_EQ(status, 0u);
    EXPECT_NE(length, 0u);
    if (length != 192) {
      EXPECT_EQ(length, 116u);
      ++shortPackets;
    }
  }
  EXPECT_EQ(shortPackets, 1u);
  // The capture stream counts bytes: nothing lost, nothing repeated, nothing reordered.
  ASSERT_EQ(data.size(), 49u * 768 + 500);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i)) << i;
  for (const Bytes& m : host_.Sent()) {
    EXPECT_EQ(Get<DWORD>(m, 8), 31u);
    EXPECT_EQ(Get<DWORD>(m, 12), 7u);
    EXPECT_EQ(Get<DWORD>(m, 16), kCaptureKey);
  }

  // Stop mid-stream: the client selects alternate setting 0. The sender ends, the URB in
  // the driver drains without a resubmission, and the device sees no further transfer.
  Bytes idle = SelectInterface(AudioDeviceModel::kCaptureInterface, 0);
  Bytes idleInfo = InfoOf(idle);
  EXPECT_EQ(holder->OnInterfaceSelected(opttest::AsInfo(idleInfo), idleInfo.size()), 1u);
  auto* in = static_cast<CIsochronousOptimizerIn*>(holder->ByInterface(AudioDeviceModel::kCaptureInterface));
  EXPECT_FALSE(in->HasSender());
  uint64_t transfers = model_->IsochTransfers(AudioDeviceModel::kCaptureEndpoint);
  EXPECT_TRUE(Pump(*holder, kCaptureKey).empty());
  EXPECT_EQ(in->GetInDriverUs(), 0u);
  EXPECT_TRUE(opttest::DrainCompletions(device_).empty());
  EXPECT_EQ(model_->IsochTransfers(AudioDeviceModel::kCaptureEndpoint), transfers);
  holder.reset();  // no thread left behind
}

class IsochPlaybackTest : public IsochStreamTest {
 protected:
  opttest::SteppedClock clock_;
  DWORD nextIrp_ = 1;
  uint8_t nextByte_ = 0;
  Bytes fed_;

  // One client URB of 10 packets (10 ms) whose bytes continue a counter.
  Bytes ClientUrb(ULONGLONG pipe) {
    Bytes data(10 * 192);
    for (uint8_t& b : data) b = nextByte_++;
    fed_.insert(fed_.end(), data.begin(), data.end());
    return opttest::IsochUrb(nextIrp_++, pipe, false, std::vector<ULONG>(10, 192), data);
  }
  // The device's side of AddUrbToCaching: a URB the optimizer does not take is submitted.
  void Offer(CIsochOptimizer& holder, Bytes c) {
    if (holder.AddUrbToCaching(AsContainer(c), static_cast<DWORD>(c.size()), kPlayKey)) {
      host_.SubmitContainer(c.data(), static_cast<DWORD>(c.size()));
    }
  }
};

TEST_F(IsochPlaybackTest, PlaybackReachesTheDeviceInOrderThroughCachingFeedingAndUnderrun) {
  auto holder = MakeHolder(40, 20);
  Bytes selected = SelectInterface(AudioDeviceModel::kPlaybackInterface, 1);
  ULONGLONG pipe = PipeOf(selected);
  Bytes info = InfoOf(selected);
  holder->OnInterfaceSelected(opttest::AsInfo(info), info.size());
  auto* out = static_cast<CIsochronousOptimizerOut*>(holder->ByPipe(kPlayKey));
  ASSERT_NE(out, nullptr);

  for (int i = 0; i < 4; ++i) Offer(*holder, ClientUrb(pipe));
  EXPECT_EQ(model_->PlayedBytes(), 0u);  // 40 ms cached is not more than 40 ms
  Offer(*holder, ClientUrb(pipe));
  EXPECT_EQ(model_->PlayedBytes(), 2u * 1920);  // 20 ms in the driver

  // Steady state: one client URB per 10 ms, one completion per 10 ms.
  for (int i = 0; i < 40; ++i) {
    Offer(*holder, ClientUrb(pipe));
    clock_.AdvanceMs(10);
    EXPECT_TRUE(Pump(*holder, kPlayKey).empty());
  }
  EXPECT_FALSE(out->IsFlowStopped());
  // Underrun: the client falls silent; the cache runs dry and the driver runs short.
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceMs(10);
    Pump(*holder, kPlayKey);
  }
  EXPECT_EQ(out->GetCachedUs(), 0u);
  EXPECT_TRUE(out->IsLate());
  // The client resumes: URBs pass straight through until the driver is full again.
  for (int i = 0; i < 5; ++i) Offer(*holder, ClientUrb(pipe));
  EXPECT_TRUE(log_.Contains(u"Flow lateness condition resolved"));
  for (int i = 0; i < 20; ++i) {
    Offer(*holder, ClientUrb(pipe));
    clock_.AdvanceMs(10);
    Pump(*holder, kPlayKey);
  }
  // Whatever reached the device is exactly the client's stream, in order, once.
  Bytes played = model_->Played();
  ASSERT_GT(played.size(), 0u);
  ASSERT_LE(played.size(), fed_.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), fed_.begin()));
  EXPECT_EQ(played.size() + out->GetCachedUs() / 1000 * 192, fed_.size());
}

TEST_F(IsochPlaybackTest, StoppingMidStreamFailsTheNextUrbAnswersItAndDropsTheCache) {
  auto holder = MakeHolder(40, 20);
  Bytes selected = SelectInterface(AudioDeviceModel::kPlaybackInterface, 1);
  ULONGLONG pipe = PipeOf(selected);
  Bytes info = InfoOf(selected);
  holder->OnInterfaceSelected(opttest::AsInfo(info), info.size());
  auto* out = static_cast<CIsochronousOptimizerOut*>(holder->ByPipe(kPlayKey));
  for (int i = 0; i < 6; ++i) Offer(*holder, ClientUrb(pipe));
  ASSERT_TRUE(out->IsStarted());
  ASSERT_GT(out->GetCachedUs(), 0u);

  // The device's streaming interface goes idle under the stream (alternate setting 0):
  // the refill that the next completion starts is refused by the device.
  clock_.AdvanceMs(10);
  Bytes idle = SelectInterface(AudioDeviceModel::kPlaybackInterface, 0);
  std::vector<Bytes> answered;
  for (int i = 0; i < 5 && answered.empty(); ++i) {
    auto a = Pump(*holder, kPlayKey);
    answered.insert(answered.end(), a.begin(), a.end());
    clock_.AdvanceMs(10);
  }
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(simtest::UrbStatusOf(answered[0]), USBD_STATUS_SUCCESS);
  EXPECT_TRUE(out->IsFlowStopped());
  EXPECT_FALSE(out->IsStarted());
  EXPECT_EQ(out->GetCachedUs(), 0u);
  EXPECT_TRUE(log_.Contains(u"Flow stopped. Recaching."));
  // The client's selection of alternate setting 0 reaches the optimizer as zero bandwidth.
  Bytes idleInfo = InfoOf(idle);
  EXPECT_EQ(holder->OnInterfaceSelected(opttest::AsInfo(idleInfo), idleInfo.size()), 1u);
  EXPECT_EQ(out->CachedCount(), 0u);
}

}  // namespace
