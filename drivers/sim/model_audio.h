// A simulated USB audio device (audio class 1): one control interface and two streaming
// interfaces, each with a zero-bandwidth alternate setting 0 and an alternate setting 1 with
// one isochronous endpoint:
//   interface 1: playback, EP 0x01 OUT (asynchronous), 48 kHz 16-bit stereo, 192 bytes per
//     ms, with its explicit feedback endpoint EP 0x81 IN (the rate in samples per frame:
//     10.14 fixed point in 3 bytes at full speed, 16.16 in 4 bytes at high speed);
//   interface 2: capture, EP 0x82 IN (asynchronous), the same format.
// At full speed bInterval is 1 (1 ms per packet); at high speed 4 (8 microframes, 1 ms).
//
// Playback keeps the bytes it receives (the last kPlaybackKeep bytes of them) and counts
// transfers and packets; capture produces a byte counter stream (byte n of the stream is
// n & 0xFF), so a reader can check that nothing was lost or repeated. A streaming endpoint
// whose interface is in alternate setting 0 stalls, as a real device's would.
//
// On the bus's frame clock (IsochronousPackets) the device runs at the rate of its format:
// each 1 ms frame, capture has one frame of samples to give (192 bytes at 48 kHz, 16-bit
// stereo; at 44.1 kHz 176 or 180) and playback takes one packet. A frame that passes while an
// interface streams but no transfer of its endpoint is scheduled is a gap: playback has
// nothing to play (an underrun), capture loses that frame's samples (the counter stream
// jumps by them). Selecting an alternate setting starts a new stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/sim/models.h"

namespace usbsim {

class AudioDeviceModel : public UsbDeviceModel {
 public:
  static constexpr BYTE kPlaybackEndpoint = 0x01;
  static constexpr BYTE kFeedbackEndpoint = 0x81;
  static constexpr BYTE kCaptureEndpoint = 0x82;
  static constexpr BYTE kPlaybackInterface = 1;
  static constexpr BYTE kCaptureInterface = 2;
  static constexpr WORD kPacketBytes = 192;
  static constexpr size_t kPlaybackKeep = 4u << 20;

  explicit AudioDeviceModel(const ModelOptions& options);
  std::string Kind() const override { return "audio"; }
  void Reset() override;
  Xfer Isochronous(BYTE ep, Bytes* data, DWORD length) override;
  ULONG IsochPacketStatus(BYTE ep, ULONG index) override;
  Xfer IsochronousPackets(BYTE ep, std::vector<IsochPacket>* packets) override;

  // Observation (any thread).
  Bytes Played();
  uint64_t PlayedBytes();
  uint64_t CapturedBytes();
  uint64_t IsochTransfers(BYTE ep);
  DWORD SamplingRate();
  // Frames that passed on the frame clock with no packet of ep while its interface streamed.
  uint64_t GapFrames(BYTE ep);
  // Packets of ep run on the frame clock.
  uint64_t FramePackets(BYTE ep);
  // Bytes of one frame's samples at the current rate in frame `frame`.
  DWORD FrameBytes(unsigned long long frame);
  // Fault: the next `count` capture transfers give only `bytes` bytes (a short read).
  void ShortCapture(DWORD bytes, int count);
  // Fault: every `every`-th capture packet (counted across transfers; 0: none) reports an
  // error status. Its bytes are still delivered and counted.
  void FailCapturePackets(DWORD every);

 protected:
  Xfer ClassOrVendor(const SetupPacket& setup, Bytes* data) override;

 private:
  bool StreamingActive(BYTE ep) const;
  void OnAlternateSetting(BYTE number, BYTE alternate) override;
  void OnConfigured(BYTE value) override;
  DWORD FrameBytesLocked(unsigned long long frame) const;
  void CaptureBytes(DWORD n, Bytes* data);
  void Keep(const Bytes& data);  // played bytes
  Bytes FeedbackValue() const;

  // Per endpoint on the frame clock: the frame after its last packet (none: a new stream),
  // the frames it missed, the packets it ran.
  struct FrameStream {
    bool running = false;
    unsigned long long next = 0;
    uint64_t gaps = 0;
    uint64_t packets = 0;
  };
  std::map<BYTE, FrameStream> streams_;

  std::mutex mu_;
  Bytes played_;
  uint64_t playedBytes_ = 0;
  uint64_t captured_ = 0;
  uint64_t outTransfers_ = 0;
  uint64_t inTransfers_ = 0;
  DWORD rate_ = 48000;
  DWORD shortBytes_ = 0;
  int shortCount_ = 0;
  DWORD failEvery_ = 0;
  uint64_t capturePackets_ = 0;
};

std::shared_ptr<UsbDeviceModel> MakeAudioDevice(const ModelOptions& options);

}  // namespace usbsim
