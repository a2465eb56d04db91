// The simulated USB audio device.
#include "pal/usbsim/model_audio.h"

#include <algorithm>

#include "pal/urb.h"

namespace usbsim {

namespace {

// Builds the descriptors of a simulated audio adapter and answers its isochronous transfers and
// sampling-rate requests from counters and buffers in memory. The constructor adds one
// configuration; the alternate setting the host later picks decides, through StreamingActive,
// whether a transfer runs or stalls. Isochronous then stores played bytes, generates capture data
// or reports the rate that ClassOrVendor last stored. Totals, the rate and the fault settings are
// shared with the observer calls, so mu_ guards them.
constexpr BYTE kAudioClass = 1, kAudioControl = 1, kAudioStreaming = 2;
constexpr BYTE kCsInterface = 0x24, kCsEndpoint = 0x25;
constexpr BYTE kSetCur = 0x01, kGetCur = 0x81;

// Class-specific AudioControl header (UAC1) naming the two streaming interfaces.
Bytes ControlHeader() {
  return Bytes{10, kCsInterface, 0x01, 0x00, 0x01, 9, 0, 2, 1, 2};
}

// General and format descriptors of a 48 kHz 16-bit stereo PCM stream.
Bytes StreamFormat() {
  Bytes b{7, kCsInterface, 0x01, 0x01, 0x01, 0x01, 0x00};          // AS_GENERAL, PCM
  Bytes f{11, kCsInterface, 0x02, 0x01, 2, 2, 16, 1, 0x80, 0xBB, 0x00};  // FORMAT_TYPE I, 48000
  Append(&b, f);
  return b;
}

Bytes IsochEndpoint(BYTE address, BYTE attributes, BYTE interval, BYTE synchAddress = 0) {
  Bytes ep = EndpointDescriptor(address, attributes, AudioDeviceModel::kPacketBytes, interval);
  // Audio class endpoints carry bRefresh and bSynchAddress.
  ep[0] = 9;
  // A plain endpoint descriptor has 7 bytes. The two added here make 9, which is why the length
  // byte was raised: a parser steps by that byte and would otherwise lose its place.
  ep.push_back(0);
  ep.push_back(synchAddress);
  Append(&ep, Bytes{7, kCsEndpoint, 0x01, 0x01, 0x00, 0x00, 0x00});  // sampling frequency control
  return ep;
}

// The explicit feedback endpoint of the playback stream (isochronous, usage "feedback").
Bytes FeedbackEndpoint(bool highSpeed, BYTE interval) {
  Bytes ep = EndpointDescriptor(AudioDeviceModel::kFeedbackEndpoint, 0x11, highSpeed ? 4 : 3,
                                interval);
  ep[0] = 9;
  ep.push_back(3);  // bRefresh: every 2^3 frames
  ep.push_back(0);
  return ep;
}

}  // namespace

AudioDeviceModel::AudioDeviceModel(const ModelOptions& o) {
  SetOwnIdentity(o, 0x0701, 0, 64, o.speed >= kHighSpeed ? 0x0200 : 0x0110, "Audio Adapter");
  SetSpeed(o.speed);
  // Either value gives one packet per millisecond, so kPacketBytes fits both speeds: 48 samples of
  // 2 channels and 2 bytes make 192.
  BYTE interval = o.speed >= kHighSpeed ? 4 : 1;
  Bytes c = ConfigHeader(1, 3, 0, 0x80, 50);
  Append(&c, InterfaceDescriptor(0, 0, 0, kAudioClass, kAudioControl, 0));
  Append(&c, ControlHeader());
  for (BYTE number : {kPlaybackInterface, kCaptureInterface}) {
    Append(&c, InterfaceDescriptor(number, 0, 0, kAudioClass, kAudioStreaming, 0));
    const bool playback = number == kPlaybackInterface;
    // The endpoint count has to match what is appended below: playback has its data endpoint and
    // the feedback endpoint, capture has one.
    Append(&c, InterfaceDescriptor(number, 1, playback ? 2 : 1, kAudioClass, kAudioStreaming, 0));
    Append(&c, StreamFormat());
    if (playback) {
      Append(&c, IsochEndpoint(kPlaybackEndpoint, 0x05, interval, kFeedbackEndpoint));
      Append(&c, FeedbackEndpoint(o.speed >= kHighSpeed, interval));
    } else {
      Append(&c, IsochEndpoint(kCaptureEndpoint, 0x05, interval));
    }
  }
  AddConfiguration(c);
}

void AudioDeviceModel::Reset() {
  UsbDeviceModel::Reset();
  std::lock_guard<std::mutex> lock(mu_);
  // A pending short capture ends with the reset; the totals, the rate and the packet fault carry
  // on.
  shortCount_ = 0;
}

ULONG AudioDeviceModel::IsochPacketStatus(BYTE ep, ULONG) {
  if (ep != kCaptureEndpoint) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  ++capturePackets_;
  // Testing failEvery_ first avoids a division by zero when the fault is off. With 3, packets 3, 6
  // and 9 report the overrun.
  return failEvery_ && capturePackets_ % failEvery_ == 0 ? USBD_STATUS_DATA_OVERRUN : 0;
}

void AudioDeviceModel::FailCapturePackets(DWORD every) {
  std::lock_guard<std::mutex> lock(mu_);
  failEvery_ = every;
  capturePackets_ = 0;
}

bool AudioDeviceModel::StreamingActive(BYTE ep) const {
  if (currentConfig_ == 0 || !HasEndpoint(ep)) return false;
  // The feedback endpoint falls to the playback interface, since it lives in that alternate
  // setting.
  BYTE number = ep == kCaptureEndpoint ? kCaptureInterface : kPlaybackInterface;
  auto it = altSettings_.find(number);
  return it != altSettings_.end() && it->second == 1;
}

Xfer AudioDeviceModel::Isochronous(BYTE ep, Bytes* data, DWORD length) {
  if ((ep != kPlaybackEndpoint && ep != kCaptureEndpoint && ep != kFeedbackEndpoint) ||
      !StreamingActive(ep)) {
    return Xfer::kStall;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (ep == kFeedbackEndpoint) {
    // Samples per frame (full speed, 10.14) or per microframe (high speed, 16.16), repeated
    // for every packet the transfer asks for.
    const bool high = speed() >= kHighSpeed;
    // At 48000 full speed gives 48 << 14 = 0xC0000, sent as 00 00 0C; high speed gives 6 << 16 =
    // 0x60000, sent as 00 00 06 00.
    const DWORD value = high ? (rate_ / 8000) << 16 : (rate_ / 1000) << 14;
    const DWORD size = high ? 4 : 3;
    data->clear();
    // Whole values only: a 10-byte request at full speed gets three of them, 9 bytes.
    for (DWORD at = 0; at + size <= length; at += size) {
      for (DWORD b = 0; b < size; ++b) data->push_back(static_cast<uint8_t>(value >> (8 * b)));
    }
    return Xfer::kDone;
  }
  if (ep == kPlaybackEndpoint) {
    ++outTransfers_;
    playedBytes_ += data->size();
    played_.insert(played_.end(), data->begin(), data->end());
    // Drops the oldest bytes, so played_ holds the tail of the stream while playedBytes_ keeps the
    // full total.
    if (played_.size() > kPlaybackKeep) {
      played_.erase(played_.begin(), played_.begin() + (played_.size() - kPlaybackKeep));
    }
    return Xfer::kDone;
  }
  ++inTransfers_;
  DWORD n = length;
  if (shortCount_ > 0) {
    n = std::min(n, shortBytes_);
    --shortCount_;
  }
  data->resize(n);
  // The pattern continues across transfers: after a first transfer of 192 bytes the next begins
  // with 0xC0. A short read advances captured_ by what was delivered, so it leaves no hole.
  for (DWORD i = 0; i < n; ++i) (*data)[i] = static_cast<uint8_t>(captured_ + i);
  captured_ += n;
  return Xfer::kDone;
}

Xfer AudioDeviceModel::ClassOrVendor(const SetupPacket& s, Bytes* data) {
  // Sampling frequency control of a streaming endpoint (3 bytes, little-endian).
  if (s.Type() != 1 || s.Recipient() != 2 || (s.wValue >> 8) != 0x01) return Xfer::kStall;
  BYTE ep = static_cast<BYTE>(s.wIndex);
  if (ep != kPlaybackEndpoint && ep != kCaptureEndpoint) return Xfer::kStall;
  std::lock_guard<std::mutex> lock(mu_);
  if (s.bRequest == kSetCur && !s.In() && data->size() >= 3) {
    // The bytes 80 BB 00 give 0xBB80 = 48000. Fewer than three bytes fail the test above and end
    // in the stall at the bottom.
    rate_ = DWORD((*data)[0]) | DWORD((*data)[1]) << 8 | DWORD((*data)[2]) << 16;
    data->clear();
    return Xfer::kDone;
  }
  if (s.bRequest == kGetCur && s.In()) {
    *data = Bytes{static_cast<uint8_t>(rate_), static_cast<uint8_t>(rate_ >> 8),
                  static_cast<uint8_t>(rate_ >> 16)};
    return Xfer::kDone;
  }
  return Xfer::kStall;
}

Bytes AudioDeviceModel::Played() {
  std::lock_guard<std::mutex> lock(mu_);
  return played_;
}
uint64_t AudioDeviceModel::PlayedBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return playedBytes_;
}
uint64_t AudioDeviceModel::CapturedBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return captured_;
}
uint64_t AudioDeviceModel::IsochTransfers(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  // Feedback reads are not counted; an endpoint other than playback gets the capture count.
  return ep == kPlaybackEndpoint ? outTransfers_ : inTransfers_;
}
DWORD AudioDeviceModel::SamplingRate() {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_;
}
void AudioDeviceModel::ShortCapture(DWORD bytes, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  shortBytes_ = bytes;
  shortCount_ = count;
}

std::shared_ptr<UsbDeviceModel> MakeAudioDevice(const ModelOptions& options) {
  return std::make_shared<AudioDeviceModel>(options);
}

}  // namespace usbsim
