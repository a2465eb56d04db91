// Test support of the transfer optimizers: a host (the device as the optimizers see it) that
// submits to a simulated world's sharing driver or only records, captures what goes to the
// client and feeds the client's bytes; container builders; a stepped clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "pal/byte_order.h"
#include "pal/file.h"
#include "pal/sync.h"
#include "drivers/usbioctl.h"
#include "usb/isoch_optimizer.h"
#include "usb/usb_optimizer.h"

namespace opttest {

using Bytes = std::vector<uint8_t>;

template <class T>
T Get(const Bytes& b, size_t offset) {
  return pal::LoadUnaligned<T>(b.data() + offset);
}
template <class T>
void Put(Bytes* b, size_t offset, T v) {
  pal::StoreUnaligned(b->data() + offset, v);
}

inline urb_container_header_t* AsContainer(Bytes& b) {
  return reinterpret_cast<urb_container_header_t*>(b.data());
}

// An isochronous request as the device converts a client's: `lengths` packets laid back to
// back, the OUT data (if any) after the URB.
inline Bytes IsochUrb(DWORD irp, ULONGLONG pipe, bool in, const std::vector<ULONG>& lengths,
                      const Bytes& out = {}) {
  size_t n = lengths.size();
  USHORT urbLength = static_cast<USHORT>(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * n);
  ULONG total = 0;
  for (ULONG l : lengths) total += l;
  Bytes c(24 + urbLength, 0);
  urb_container_header_t h{};
  h.flags = ZQ_CONTAINER_FLAGS_REQUEST;
  h.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  h.irp_id = irp;
  h.datasize = static_cast<DWORD>(urbLength + (in ? total : out.size()));
  std::memcpy(c.data(), &h, sizeof h);
  Put<USHORT>(&c, 24, urbLength);
  Put<USHORT>(&c, 26, URB_FUNCTION_ISOCH_TRANSFER);
  Put<ULONGLONG>(&c, 24 + 24, pipe);
  Put<ULONG>(&c, 24 + 32, (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_START_ISO_TRANSFER_ASAP);
  Put<ULONG>(&c, 24 + 36, total);
  Put<ULONGLONG>(&c, 24 + 40, URB_PLACEHOLDER_TRANSFER_BUFFER);
  Put<ULONG>(&c, 24 + 132, static_cast<ULONG>(n));
  ULONG offset = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t p = 24 + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * i;
    Put<ULONG>(&c, p, offset);
    offset += lengths[i];
  }
  if (in) {
    c.resize(c.size() + total, 0);
  } else {
    c.insert(c.end(), out.begin(), out.end());
  }
  return c;
}

// A completed isochronous IN request: each packet {length, status} and every packet's data
// (good or failed: a failed packet's bytes are 0xEE) back to back after the URB, each as long
// as its length.
inline Bytes CompletedIsochIn(DWORD irp, ULONGLONG pipe,
                              const std::vector<std::pair<ULONG, ULONG>>& packets,
                              uint8_t firstByte, ULONG urbStatus = 0) {
  std::vector<ULONG> lengths;
  for (auto& p : packets) lengths.push_back(p.first);
  Bytes c = IsochUrb(irp, pipe, true, lengths);
  USHORT urbLength = Get<USHORT>(c, 24);
  c.resize(24 + urbLength);
  Put<ULONG>(&c, 24 + 4, urbStatus);
  ULONG errors = 0;
  uint8_t b = firstByte;
  for (size_t i = 0; i < packets.size(); ++i) {
    size_t p = 24 + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * i;
    Put<ULONG>(&c, p + 4, packets[i].first);
    Put<ULONG>(&c, p + 8, packets[i].second);
    if (packets[i].second != 0) {
      ++errors;
      c.insert(c.end(), packets[i].first, 0xEE);
    } else {
      for (ULONG k = 0; k < packets[i].first; ++k) c.push_back(b++);
    }
  }
  Put<ULONG>(&c, 24 + 136, errors);
  Put<DWORD>(&c, offsetof(urb_container_header_t, datasize), static_cast<DWORD>(c.size() - 24));
  return c;
}

// An endpoint descriptor.
inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  return Bytes{7, 5, address, attributes, static_cast<uint8_t>(maxPacket),
               static_cast<uint8_t>(maxPacket >> 8), interval};
}

// A USBD_INTERFACE_INFORMATION with the given pipes {endpoint, type, handle}.
struct PipeSpec {
  uint8_t endpoint;
  ULONG type;
  ULONGLONG handle;
};
inline Bytes InterfaceInfo(uint8_t number, uint8_t alt, uint8_t cls, uint8_t subClass,
                           uint8_t protocol, const std::vector<PipeSpec>& pipes) {
  Bytes b(24 + 24 * pipes.size(), 0);
  Put<USHORT>(&b, 0, static_cast<USHORT>(b.size()));
  b[2] = number;
  b[3] = alt;
  b[4] = cls;
  b[5] = subClass;
  b[6] = protocol;
  Put<ULONG>(&b, 16, static_cast<ULONG>(pipes.size()));
  for (size_t i = 0; i < pipes.size(); ++i) {
    size_t p = 24 + 24 * i;
    Put<USHORT>(&b, p, 512);
    b[p + 2] = pipes[i].endpoint;
    Put<ULONG>(&b, p + 4, pipes[i].type);
    Put<ULONGLONG>(&b, p + 8, pipes[i].handle);
    Put<ULONG>(&b, p + 16, 0xFFFFFFFF);
  }
  return b;
}
inline const USBD_INTERFACE_INFORMATION* AsInfo(const Bytes& b) {
  return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(b.data());
}

// A clock the test steps (microseconds).
struct SteppedClock {
  static inline std::atomic<uint64_t> now{1000000};
  static uint64_t Read() { return now.load(); }
  SteppedClock() { SetIsochClockForTesting(&SteppedClock::Read); }
  ~SteppedClock() { SetIsochClockForTesting(nullptr); }
  void AdvanceMs(uint64_t ms) { now += ms * 1000; }
  void AdvanceUs(uint64_t us) { now += us; }
};

// The device as the optimizers see it. Submissions go to the device object `device` of a
// simulated world when one is given, else they are only recorded.
class TestHost : public IUsbOptimizerHost {
 public:
  explicit TestHost(DWORD uniqId = 77, uint8_t speed = 2) : uniqId_(uniqId), speed_(speed) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~TestHost() override { CloseHandle(stop_); }

  void SetDevice(HANDLE device) { device_ = device; }
  void SetSubmitResult(BOOL ok) {
    std::lock_guard<std::mutex> l(m_);
    submitOk_ = ok;
  }
  void SetPipe(DWORD key, ULONGLONG handle) {
    std::lock_guard<std::mutex> l(m_);
    pipes_[key] = handle;
  }
  // While held, SendToClient waits (a client that does not read).
  void HoldSends(bool hold) {
    {
      std::lock_guard<std::mutex> l(m_);
      holdSends_ = hold;
    }
    cv_.notify_all();
  }
  // The client's bytes that ReceiveFromClient hands out.
  void FeedClient(const Bytes& bytes) {
    std::lock_guard<std::mutex> l(m_);
    client_.insert(client_.end(), bytes.begin(), bytes.end());
  }
  size_t ClientBytesLeft() {
    std::lock_guard<std::mutex> l(m_);
    return client_.size();
  }

  std::vector<Bytes> Submitted() {
    std::lock_guard<std::mutex> l(m_);
    return submitted_;
  }
  size_t SubmittedCount() {
    std::lock_guard<std::mutex> l(m_);
    return submitted_.size();
  }
  std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> l(m_);
    return sent_;
  }
  // Waits until at least n messages were sent (generous deadline).
  bool WaitSent(size_t n, DWORD ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return sent_.size() >= n; });
  }
  // Waits until the sent messages satisfy `done` (generous deadline).
  template <class F>
  bool WaitSentUntil(F done, DWORD ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return done(sent_); });
  }
  bool WaitSendStarted(DWORD ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return sendsStarted_ > 0; });
  }

  // IUsbOptimizerHost
  DWORD GetUniqId() const override { return uniqId_; }
  uint8_t GetSpeed() const override { return speed_; }
  DWORD GetClientFlags() override { return 0; }
  HANDLE GetStopEvent() const override { return stop_; }
  BOOL SubmitContainer(void* container, DWORD size) override {
    std::lock_guard<std::mutex> l(m_);
    const uint8_t* p = static_cast<const uint8_t*>(container);
    submitted_.emplace_back(p, p + size);
    if (!submitOk_) return FALSE;
    if (!device_) return TRUE;
    DWORD got = 0;
    return DeviceIoControl(device_, IOCTL_ZQUSB_SUBMIT_URB, container, size, nullptr, 0, &got,
                           nullptr);
  }
  BOOL SendToClient(const void* message, DWORD length) override {
    std::unique_lock<std::mutex> l(m_);
    ++sendsStarted_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdSends_; });
    const uint8_t* p = static_cast<const uint8_t*>(message);
    sent_.emplace_back(p, p + length);
    cv_.notify_all();
    return TRUE;
  }
  BOOL ReceiveFromClient(BYTE* buffer, DWORD count) override {
    std::lock_guard<std::mutex> l(m_);
    if (client_.size() < count) return FALSE;
    std::copy(client_.begin(), client_.begin() + count, buffer);
    client_.erase(client_.begin(), client_.begin() + count);
    return TRUE;
  }
  ULONGLONG GetPipeHandle(DWORD pipeKey) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = pipes_.find(pipeKey);
    return it == pipes_.end() ? 0 : it->second;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  DWORD uniqId_;
  uint8_t speed_;
  HANDLE stop_ = nullptr;
  HANDLE device_ = nullptr;
  BOOL submitOk_ = TRUE;
  bool holdSends_ = false;
  int sendsStarted_ = 0;
  std::map<DWORD, ULONGLONG> pipes_;
  std::vector<Bytes> submitted_;
  std::vector<Bytes> sent_;
  std::deque<uint8_t> client_;
};

// Collects every completion of a device object (gap 0) as separate containers.
inline std::vector<Bytes> DrainCompletions(HANDLE device, DWORD size = 8u << 20) {
  std::vector<Bytes> out;
  Bytes buffer(size);
  DWORD gap = 0, got = 0;
  if (!DeviceIoControl(device, IOCTL_ZQUSB_GET_COMPLETE_URB, &gap, 4, buffer.data(), size, &got,
                       nullptr)) {
    return out;
  }
  for (size_t pos = 0; pos + 24 <= got;) {
    urb_container_header_t hd;
    std::memcpy(&hd, buffer.data() + pos, sizeof hd);
    if (pos + 24 + uint64_t(hd.datasize) > got) break;
    out.emplace_back(buffer.begin() + pos, buffer.begin() + pos + 24 + hd.datasize);
    pos += 24 + hd.datasize;
  }
  return out;
}

}  // namespace opttest
