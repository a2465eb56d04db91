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
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "pal/usbsim/models.h"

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

  // Observation (any thread).
  Bytes Played();
  uint64_t PlayedBytes();
  uint64_t CapturedBytes();
  uint64_t IsochTransfers(BYTE ep);
  DWORD SamplingRate();
  // Fault: the next `count` capture transfers give only `bytes` bytes (a short read).
  void ShortCapture(DWORD bytes, int count);
  // Fault: every `every`-th capture packet (counted across transfers; 0: none) reports an
  // error status. Its bytes are still delivered and counted.
  void FailCapturePackets(DWORD every);

 protected:
  Xfer ClassOrVendor(const SetupPacket& setup, Bytes* data) override;

 private:
  bool StreamingActive(BYTE ep) const;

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
