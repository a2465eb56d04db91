// The simulated USB audio device.
#include "drivers/sim/model_audio.h"

#include <algorithm>

#include "drivers/urb.h"

namespace usbsim {

namespace {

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
  // The last three bytes are the rate, low byte first: 0x00BB80 = 48000, the value rate_ starts
  // with.
  Bytes f{11, kCsInterface, 0x02, 0x01, 2, 2, 16, 1, 0x80, 0xBB, 0x00};  // FORMAT_TYPE I, 48000
  Append(&b, f);
  return b;
}

// Builds on the standard 7-byte endpoint descriptor: two bytes are pushed behind it, so its length
// byte is raised to 9. The class-specific descriptor is appended afterwards and has a length of
// its own.
Bytes IsochEndpoint(BYTE address, BYTE attributes, BYTE interval, BYTE synchAddress = 0) {
  Bytes ep = EndpointDescriptor(address, attributes, AudioDeviceModel::kPacketBytes, interval);
  // Audio class endpoints carry bRefresh and bSynchAddress.
  ep[0] = 9;
  ep.push_back(0);
  ep.push_back(synchAddress);
  Append(&ep, Bytes{7, kCsEndpoint, 0x01, 0x01, 0x00, 0x00, 0x00});  // sampling frequency control
  return ep;
}

// The explicit feedback endpoint of the playback stream (isochronous, usage "feedback").
Bytes FeedbackEndpoint(bool highSpeed, BYTE interval) {
  // Attributes 0x11 are isochronous (bits 0-1 = 1) with usage feedback (bits 4-5 = 1). The packet
  // size equals the size of what FeedbackValue returns at that speed, 4 or 3 bytes; change both
  // together.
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
  // High speed counts intervals as powers of two: 2^(4-1) = 8 microframes of 125 us, the same 1 ms
  // as interval 1 at full speed. So kPacketBytes, 48 samples of 4 bytes, suits both.
  BYTE interval = o.speed >= kHighSpeed ? 4 : 1;
  Bytes c = ConfigHeader(1, 3, 0, 0x80, 50);
  Append(&c, InterfaceDescriptor(0, 0, 0, kAudioClass, kAudioControl, 0));
  Append(&c, ControlHeader());
  for (BYTE number : {kPlaybackInterface, kCaptureInterface}) {
    Append(&c, InterfaceDescriptor(number, 0, 0, kAudioClass, kAudioStreaming, 0));
    const bool playback = number == kPlaybackInterface;
    // The endpoint count must match the endpoint descriptors appended below: data and feedback for
    // playback, data alone for capture.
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

// Only the short-read fault and the running streams end here. The rate, the byte and packet
// counters and the kept playback data outlive a reset, so an observer's totals go on.
void AudioDeviceModel::Reset() {
  UsbDeviceModel::Reset();
  std::lock_guard<std::mutex> lock(mu_);
  shortCount_ = 0;
  for (auto& [ep, stream] : streams_) stream.running = false;
}

void AudioDeviceModel::OnAlternateSetting(BYTE number, BYTE) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [ep, stream] : streams_) {
    // The feedback endpoint falls to the playback interface here. Clearing running keeps the
    // frames up to the next transfer from being counted as a gap.
    const BYTE owner = ep == kCaptureEndpoint ? kCaptureInterface : kPlaybackInterface;
    if (owner == number) stream.running = false;
  }
}

void AudioDeviceModel::OnConfigured(BYTE) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [ep, stream] : streams_) stream.running = false;
}

DWORD AudioDeviceModel::FrameBytesLocked(unsigned long long frame) const {
  // The samples due by the end of the frame less those due by its start: a rate that is no
  // multiple of 1000 gives frames of alternating size (44.1 kHz: 44 or 45 samples).
  const unsigned long long before = frame * rate_ / 1000, after = (frame + 1) * rate_ / 1000;
  return static_cast<DWORD>((after - before) * 4);  // 2 channels of 16 bits
}

DWORD AudioDeviceModel::FrameBytes(unsigned long long frame) {
  std::lock_guard<std::mutex> lock(mu_);
  return FrameBytesLocked(frame);
}

void AudioDeviceModel::CaptureBytes(DWORD n, Bytes* data) {
  data->resize(n);
  // The cast keeps the low byte of the running position: with captured_ at 254, four bytes read FE
  // FF 00 01. The caller holds mu_, and captured_ moves on only after the fill.
  for (DWORD i = 0; i < n; ++i) (*data)[i] = static_cast<uint8_t>(captured_ + i);
  captured_ += n;
}

Bytes AudioDeviceModel::FeedbackValue() const {
  // Samples per frame (full speed, 10.14) or per microframe (high speed, 16.16).
  const bool high = speed() >= kHighSpeed;
  // At 48000 Hz high speed gives 6 << 16, sent as 00 00 06 00, and full speed 48 << 14 = 0x0C0000,
  // sent as 00 00 0C.
  const DWORD value = high ? (rate_ / 8000) << 16 : (rate_ / 1000) << 14;
  Bytes b(high ? 4 : 3);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

Xfer AudioDeviceModel::IsochronousPackets(BYTE ep, std::vector<IsochPacket>* packets) {
  if ((ep != kPlaybackEndpoint && ep != kCaptureEndpoint && ep != kFeedbackEndpoint) ||
      !StreamingActive(ep)) {
    return Xfer::kStall;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (packets->empty()) return Xfer::kDone;
  FrameStream& stream = streams_[ep];
  const unsigned long long first = packets->front().frame;
  // With next at 101 and a first packet in frame 104, frames 101 to 103 were missed. For capture
  // the counter skips their bytes, 576 at 48 kHz, so the reader sees the loss in the data.
  if (stream.running && first > stream.next) {
    // Frames in which the stream had no packet: nothing played, or samples lost.
    const unsigned long long missed = first - stream.next;
    stream.gaps += missed;
    if (ep == kCaptureEndpoint) {
      for (unsigned long long f = stream.next; f < first; ++f) captured_ += FrameBytesLocked(f);
    }
  }
  stream.running = true;
  // Taken from the last packet alone: packets must come in frame order, and a hole inside one
  // transfer is not counted.
  stream.next = packets->back().frame + 1;
  stream.packets += packets->size();
  if (ep == kPlaybackEndpoint) {
    ++outTransfers_;
    for (IsochPacket& p : *packets) {
      playedBytes_ += p.data.size();
      Keep(p.data);
    }
    return Xfer::kDone;
  }
  if (ep == kFeedbackEndpoint) {
    const Bytes value = FeedbackValue();
    for (IsochPacket& p : *packets) {
      p.data = value;
      // A packet too small for the value gets no bytes at all, since a truncated rate would be
      // misread.
      if (p.data.size() > p.room) p.data.clear();
    }
    return Xfer::kDone;
  }
  // Capture: each packet gets its frame's samples (at most its room); a short-read fault
  // limits the whole transfer.
  ++inTransfers_;
  // The budget is shared by the packets of this transfer: a limit of 200 bytes over three packets
  // of 192 gives 192, 8 and 0. One transfer uses up one count of the fault.
  DWORD budget = 0xFFFFFFFF;
  if (shortCount_ > 0) {
    budget = shortBytes_;
    --shortCount_;
  }
  for (IsochPacket& p : *packets) {
    const DWORD n = std::min({p.room, FrameBytesLocked(p.frame), budget});
    budget -= n;
    CaptureBytes(n, &p.data);
    ++capturePackets_;
    // failEvery_ is tested first, as 0 means no fault and would divide by zero. With 3, packets 3,
    // 6 and 9 report the error.
    p.status = failEvery_ && capturePackets_ % failEvery_ == 0 ? USBD_STATUS_DATA_OVERRUN : 0;
  }
  return Xfer::kDone;
}

void AudioDeviceModel::Keep(const Bytes& data) {
  played_.insert(played_.end(), data.begin(), data.end());
  // Trimmed in large steps, so a long stream does not move the kept bytes with every packet.
  if (played_.size() > 2 * kPlaybackKeep) {
    played_.erase(played_.begin(), played_.end() - static_cast<std::ptrdiff_t>(kPlaybackKeep));
  }
}

uint64_t AudioDeviceModel::GapFrames(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(ep);
  // find rather than [], so that asking about an endpoint that has not streamed adds no entry.
  return it == streams_.end() ? 0 : it->second.gaps;
}

uint64_t AudioDeviceModel::FramePackets(BYTE ep) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(ep);
  return it == streams_.end() ? 0 : it->second.packets;
}

ULONG AudioDeviceModel::IsochPacketStatus(BYTE ep, ULONG) {
  if (ep != kCaptureEndpoint) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Uses the same counter as IsochronousPackets, so the numbering of failing packets runs on
  // across both ways of transfer.
  ++capturePackets_;
  return failEvery_ && capturePackets_ % failEvery_ == 0 ? USBD_STATUS_DATA_OVERRUN : 0;
}

void AudioDeviceModel::FailCapturePackets(DWORD every) {
  std::lock_guard<std::mutex> lock(mu_);
  failEvery_ = every;
  capturePackets_ = 0;
}

bool AudioDeviceModel::StreamingActive(BYTE ep) const {
  if (currentConfig_ == 0 || !HasEndpoint(ep)) return false;
  BYTE number = ep == kCaptureEndpoint ? kCaptureInterface : kPlaybackInterface;
  // No entry means no SET_INTERFACE since the configuration was set, which is alternate setting 0:
  // not streaming.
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
    // The rate, repeated for every packet the transfer asks for.
    const Bytes value = FeedbackValue();
    data->clear();
    // Only whole values are written: 10 bytes asked for at full speed yield three values, 9 bytes.
    for (DWORD at = 0; at + value.size() <= length; at += static_cast<DWORD>(value.size())) {
      data->insert(data->end(), value.begin(), value.end());
    }
    return Xfer::kDone;
  }
  if (ep == kPlaybackEndpoint) {
    ++outTransfers_;
    playedBytes_ += data->size();
    Keep(*data);
    return Xfer::kDone;
  }
  ++inTransfers_;
  DWORD n = length;
  if (shortCount_ > 0) {
    n = std::min(n, shortBytes_);
    --shortCount_;
  }
  CaptureBytes(n, data);
  return Xfer::kDone;
}

Xfer AudioDeviceModel::ClassOrVendor(const SetupPacket& s, Bytes* data) {
  // Sampling frequency control of a streaming endpoint (3 bytes, little-endian).
  if (s.Type() != 1 || s.Recipient() != 2 || (s.wValue >> 8) != 0x01) return Xfer::kStall;
  BYTE ep = static_cast<BYTE>(s.wIndex);
  if (ep != kPlaybackEndpoint && ep != kCaptureEndpoint) return Xfer::kStall;
  std::lock_guard<std::mutex> lock(mu_);
  // The bytes 44 AC 00 set 0x00AC44 = 44100. There is one rate_ for the device, so setting it
  // through either endpoint changes playback and capture alike. Fewer than 3 bytes stall.
  if (s.bRequest == kSetCur && !s.In() && data->size() >= 3) {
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
  const size_t n = std::min(played_.size(), kPlaybackKeep);
  return Bytes(played_.end() - static_cast<std::ptrdiff_t>(n), played_.end());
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
  // Feedback transfers are counted in neither total.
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
