// Isochronous streams end to end on the simulated audio device: the test plays the device's
// URB thread (collect completions, hand them to the optimizer), the optimizer submits through
// the sharing driver, and what reaches the client or the device is checked byte for byte.
// The bus runs on a virtual frame clock that the test steps a frame at a time, so transfers
// take the time their packets take and a frame without a packet shows up as a gap.
#include <gtest/gtest.h>

#include <deque>

#include "drivers/sim/model_audio.h"
#include "drivers/sim/tests/audio_fixture.h"
#include "drivers/sim/tests/sim_fixture.h"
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
constexpr DWORD kFeedbackKey = 0x181;

class IsochStreamTest : public simtest::AudioSimTest {
 protected:
  void SetUp() override {
    AudioSimTest::SetUp();
    if (HasFatalFailure()) return;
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
  // The handle of pipe `index` of a selected interface.
  static ULONGLONG PipeOf(const Bytes& selected, size_t index = 0) {
    return Get<ULONGLONG>(selected, 24 + 32 + 24 + 24 * index + 8);
  }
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

  // One pass of the URB thread: every completion to the optimizer, under the key of its pipe
  // (`key` when the pipe is not in keys_). Returns the completions the optimizer did not take
  // (their answers would go to the client).
  std::vector<Bytes> Pump(CIsochOptimizer& holder, DWORD key, size_t* handled = nullptr) {
    std::vector<Bytes> answered;
    std::vector<Bytes> completions;
    completions.swap(stash_);
    if (WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) Drain(&completions);
    for (Bytes& c : completions) {
      if (handled) ++*handled;
      auto pipe = keys_.find(Get<ULONGLONG>(c, 24 + 24));
      const DWORD k = pipe == keys_.end() ? key : pipe->second;
      if (!holder.UrbCompleted(AsContainer(c), static_cast<DWORD>(c.size()), k)) {
        answered.push_back(c);
      }
    }
    return answered;
  }
  // The completions the driver holds, collected into one buffer kept for every pass.
  void Drain(std::vector<Bytes>* out) {
    DWORD gap = 0, got = 0;
    if (drainBuffer_.empty()) drainBuffer_.resize(1u << 18);
    if (!DeviceIoControl(device_, IOCTL_ZQUSB_GET_COMPLETE_URB, &gap, 4, drainBuffer_.data(),
                         static_cast<DWORD>(drainBuffer_.size()), &got, nullptr)) {
      return;
    }
    for (size_t pos = 0; pos + 24 <= got;) {
      const DWORD size = Get<DWORD>(drainBuffer_, pos + offsetof(urb_container_header_t, datasize));
      if (pos + 24 + uint64_t(size) > got) break;
      out->emplace_back(drainBuffer_.begin() + pos, drainBuffer_.begin() + pos + 24 + size);
      pos += 24 + size;
    }
  }
  // Frames pass one by one, each followed by a pass of the URB thread; returns what was
  // answered on the way.
  std::vector<Bytes> RunFrames(CIsochOptimizer& holder, DWORD key, int frames,
                               size_t* handled = nullptr) {
    std::vector<Bytes> answered;
    for (int i = 0; i < frames; ++i) {
      clock_.AdvanceMs(1);
      world_->AdvanceFrames(1);
      for (Bytes& a : Pump(holder, key, handled)) answered.push_back(std::move(a));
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
  opttest::SteppedClock clock_;  // the optimizers' clock, stepped with the bus's frames
  std::map<ULONGLONG, DWORD> keys_;  // pipe handle -> PipeKey
  std::vector<Bytes> stash_;
  Bytes drainBuffer_;
  opttest::TestHost host_{31, 2};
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
  auto holder = MakeHolder(40, 8);
  Bytes selected = SelectInterface(AudioDeviceModel::kCaptureInterface, 1);
  ULONGLONG pipe = PipeOf(selected);
  Bytes info = InfoOf(selected);
  ASSERT_EQ(holder->OnInterfaceSelected(opttest::AsInfo(info), info.size()), 1u);

  // The client's first URB: 4 packets of 192 bytes (4 ms at full speed); two copies of it
  // keep 8 ms in the driver.
  Bytes first = opttest::IsochUrb(7, pipe, true, std::vector<ULONG>(4, 192));
  EXPECT_EQ(holder->AddUrbToCaching(AsContainer(first), static_cast<DWORD>(first.size()), kCaptureKey), 0u);
  ASSERT_EQ(host_.SubmittedCount(), 2u);
  // Nothing completes before its frames have passed.
  EXPECT_TRUE(RunFrames(*holder, kCaptureKey, 4).empty());
  EXPECT_EQ(model_->IsochTransfers(AudioDeviceModel::kCaptureEndpoint), 0u);

  // A short read in the middle: 500 bytes fill two packets and part of a third.
  size_t completions = 0;
  for (int frames = 0; completions < 50 && frames < 1000; ++frames) {
    if (completions == 20) model_->ShortCapture(500, 1);
    EXPECT_TRUE(RunFrames(*holder, kCaptureKey, 1, &completions).empty());
  }
  ASSERT_EQ(completions, 50u);
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kCaptureEndpoint), 0u);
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
  EXPECT_TRUE(RunFrames(*holder, kCaptureKey, 10).empty());
  EXPECT_EQ(in->GetInDriverUs(), 0u);
  EXPECT_TRUE(opttest::DrainCompletions(device_).empty());
  EXPECT_EQ(model_->IsochTransfers(AudioDeviceModel::kCaptureEndpoint), transfers);
  holder.reset();  // no thread left behind
}

class IsochPlaybackTest : public IsochStreamTest {
 protected:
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
  EXPECT_EQ(out->GetTotalInDriverUs(), 0u);  // 40 ms cached is not more than 40 ms
  Offer(*holder, ClientUrb(pipe));
  EXPECT_EQ(out->GetTotalInDriverUs(), 20000u);  // 20 ms in the driver...
  EXPECT_EQ(model_->PlayedBytes(), 0u);
  RunFrames(*holder, kPlayKey, 11);
  EXPECT_EQ(model_->PlayedBytes(), 1920u);  // ...played as their frames pass

  // Steady state: one client URB per 10 ms; the device plays a packet in every frame.
  for (int i = 0; i < 40; ++i) {
    Offer(*holder, ClientUrb(pipe));
    EXPECT_TRUE(RunFrames(*holder, kPlayKey, 10).empty());
  }
  EXPECT_FALSE(out->IsFlowStopped());
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), 0u);
  // Underrun: the client falls silent; the cache runs dry and the driver runs short.
  RunFrames(*holder, kPlayKey, 100);
  EXPECT_EQ(out->GetCachedUs(), 0u);
  EXPECT_TRUE(out->IsLate());
  // The client resumes: URBs pass straight through until the driver is full again.
  for (int i = 0; i < 5; ++i) Offer(*holder, ClientUrb(pipe));
  EXPECT_TRUE(log_.Contains(u"Flow lateness condition resolved"));
  for (int i = 0; i < 20; ++i) {
    Offer(*holder, ClientUrb(pipe));
    RunFrames(*holder, kPlayKey, 10);
  }
  // The silence was the stream's only gap.
  const uint64_t gaps = model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint);
  EXPECT_GT(gaps, 0u);
  RunFrames(*holder, kPlayKey, 100);  // what is left plays out
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), gaps);
  // Whatever reached the device is exactly the client's stream, in order, once.
  EXPECT_EQ(out->GetCachedUs(), 0u);
  EXPECT_EQ(model_->Played(), fed_);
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
  RunFrames(*holder, kPlayKey, 5);
  Bytes idle = SelectInterface(AudioDeviceModel::kPlaybackInterface, 0);
  std::vector<Bytes> answered;
  for (int i = 0; i < 50 && answered.empty(); ++i) answered = RunFrames(*holder, kPlayKey, 1);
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

// The client 10 ms away (5 ms each way) on the virtual clock: what it sends reaches the
// device's URB path 5 ms later, what the path answers reaches it 5 ms after that.
class RoundTripTest : public IsochPlaybackTest {
 protected:
  static constexpr int kOneWayMs = 5;
  struct InFlight {
    int due;
    DWORD key;
    Bytes urb;
  };
  std::deque<InFlight> toServer_, toClient_;
  int now_ = 0;

  // A plain URB of n packets of 3 bytes on the feedback endpoint.
  Bytes FeedbackUrb(ULONGLONG pipe) {
    return opttest::IsochUrb(nextIrp_++, pipe, true, std::vector<ULONG>(1, 3));
  }
  // One frame: both clocks step, the URB path runs, then whatever is due arrives. `answered`
  // gets each answer as it reaches the client.
  void Frame(CIsochOptimizer& holder, std::vector<Bytes>* answered) {
    ++now_;
    for (Bytes& a : RunFrames(holder, kPlayKey, 1)) toClient_.push_back({now_ + kOneWayMs, 0, std::move(a)});
    while (!toServer_.empty() && toServer_.front().due <= now_) {
      InFlight f = std::move(toServer_.front());
      toServer_.pop_front();
      if (holder.AddUrbToCaching(AsContainer(f.urb), static_cast<DWORD>(f.urb.size()), f.key)) {
        host_.SubmitContainer(f.urb.data(), static_cast<DWORD>(f.urb.size()));
      }
    }
    while (!toClient_.empty() && toClient_.front().due <= now_) {
      answered->push_back(std::move(toClient_.front().urb));
      toClient_.pop_front();
    }
  }
  void Send(DWORD key, Bytes urb) { toServer_.push_back({now_ + kOneWayMs, key, std::move(urb)}); }
};

// 60 s of 48 kHz 16-bit stereo both ways at a 10 ms round trip, the optimizers holding 20 ms
// in the driver (playback after 40 ms cached): the client sends 10 ms of playback every 10 ms
// and polls the feedback endpoint with one plain URB at a time; capture comes back in
// eCtrlIsochIn batches. The device plays a packet in every one of the 60000 frames and every
// captured sample reaches the client, in order; each feedback answer passes through with the
// rate.
TEST_F(RoundTripTest, SixtySecondsOfAudioBothWaysHaveNoGap) {
  usbtest::LogCapture quiet{1};  // the optimizers' per-URB lines would fill the memory
  auto holder = MakeHolder(40, 20);
  Bytes playback = SelectInterface(AudioDeviceModel::kPlaybackInterface, 1);
  Bytes capture = SelectInterface(AudioDeviceModel::kCaptureInterface, 1);
  const ULONGLONG playPipe = PipeOf(playback), feedbackPipe = PipeOf(playback, 1);
  const ULONGLONG capturePipe = PipeOf(capture);
  keys_ = {{playPipe, kPlayKey}, {feedbackPipe, kFeedbackKey}, {capturePipe, kCaptureKey}};
  for (const Bytes* selected : {&playback, &capture}) {
    Bytes info = InfoOf(*selected);
    ASSERT_EQ(holder->OnInterfaceSelected(opttest::AsInfo(info), info.size()), 1u);
  }
  std::vector<Bytes> answered;
  stash_.clear();

  constexpr int kMs = 60000;
  Send(kCaptureKey, opttest::IsochUrb(nextIrp_++, capturePipe, true, std::vector<ULONG>(10, 192)));
  Send(kFeedbackKey, FeedbackUrb(feedbackPipe));
  size_t feedbackAnswers = 0, seenMessages = 0, receivedPackets = 0;
  for (int ms = 0; ms < kMs; ++ms) {
    if (ms % 10 == 0) Send(kPlayKey, ClientUrb(playPipe));
    Frame(*holder, &answered);
    for (Bytes& a : answered) {
      // Only the feedback endpoint's answers come back one by one.
      ASSERT_EQ(Get<ULONGLONG>(a, 24 + 24), feedbackPipe) << "at " << ms << " ms";
      ASSERT_EQ(simtest::UrbStatusOf(a), USBD_STATUS_SUCCESS);
      ASSERT_EQ(simtest::DataOf(a), (Bytes{0x00, 0x00, 0x0C}));  // 48 samples per frame
      ++feedbackAnswers;
      Send(kFeedbackKey, FeedbackUrb(feedbackPipe));
    }
    answered.clear();
    // The client reads its socket: wait for the capture batches the frame produced.
    if (ms % 100 == 99) {
      const uint64_t produced = model_->FramePackets(AudioDeviceModel::kCaptureEndpoint);
      ASSERT_TRUE(host_.WaitSentUntil([&](const std::vector<Bytes>& sent) {
        for (; seenMessages < sent.size(); ++seenMessages) receivedPackets += Get<DWORD>(sent[seenMessages], 20);
        return receivedPackets >= produced;
      })) << "at " << ms << " ms";
    }
  }

  // Playback: a packet in every frame from the first on, and every byte played in order.
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), 0u);
  EXPECT_GE(model_->FramePackets(AudioDeviceModel::kPlaybackEndpoint), uint64_t(kMs) - 100);
  const uint64_t played = model_->PlayedBytes();
  ASSERT_LE(played, fed_.size());
  EXPECT_GE(played, fed_.size() - 100 * 192);  // what was still on its way or cached
  Bytes tail = model_->Played();
  ASSERT_LE(tail.size(), played);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), fed_.begin() + (played - tail.size())));
  // Capture: no frame lost, the counter stream whole at the client.
  EXPECT_EQ(model_->GapFrames(AudioDeviceModel::kCaptureEndpoint), 0u);
  const uint64_t produced = model_->FramePackets(AudioDeviceModel::kCaptureEndpoint);
  EXPECT_GE(produced, uint64_t(kMs) - 100);
  std::vector<std::pair<DWORD, DWORD>> packets;
  Bytes data;
  Received(&packets, &data);
  ASSERT_EQ(packets.size(), produced);
  for (auto& [length, status] : packets) {
    ASSERT_EQ(length, 192u);
    ASSERT_EQ(status, 0u);
  }
  ASSERT_EQ(data.size(), produced * 192);
  size_t whole = 0;
  while (whole < data.size() && data[whole] == static_cast<uint8_t>(whole)) ++whole;
  EXPECT_EQ(whole, data.size()) << "the capture stream breaks at byte " << whole;
  // The feedback endpoint: one answer per round trip and a frame or so.
  EXPECT_GE(feedbackAnswers, size_t(kMs / 12));
  holder.reset();
}

// The same round trip without the optimizers: each playback URB is sent when the answer of
// the one before has come back, as a client without caching must. The device runs dry while
// the answer and the next URB travel: the model counts the frames it had nothing to play.
TEST_F(RoundTripTest, PlainUrbsOneAtATimeLeaveGaps) {
  Bytes playback = SelectInterface(AudioDeviceModel::kPlaybackInterface, 1);
  const ULONGLONG playPipe = PipeOf(playback);
  CIsochOptimizer none(&host_, 40, 20);  // no endpoints: every URB passes through
  std::vector<Bytes> answered;
  Send(kPlayKey, ClientUrb(playPipe));
  for (int ms = 0; ms < 1000; ++ms) {
    Frame(none, &answered);
    for (size_t i = 0; i < answered.size(); ++i) Send(kPlayKey, ClientUrb(playPipe));
    answered.clear();
  }
  // Each 10 ms URB is followed by at least a round trip of silence.
  EXPECT_GE(model_->GapFrames(AudioDeviceModel::kPlaybackEndpoint), 400u);
  EXPECT_LE(model_->FramePackets(AudioDeviceModel::kPlaybackEndpoint), 600u);
}

}  // namespace
