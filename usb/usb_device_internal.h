// What the files of CUsbDevice (usb/usb_device*.cc) share; nothing else includes it.
#pragma once

#include <cstddef>
#include <mutex>
#include <atomic>
#include <condition_variable>
#include <string>

#include "foundation/yorbkit/locks.h"
#include "pal/event_consumer.h"
#include "pal/types.h"
#include "usb/usb_device.h"

namespace usbdevice_internal {

constexpr size_t kUrbOff = 24;  // the URB inside a container

using CsLock = yorbkit::CCritSecLock;

inline std::string ToNarrow(const std::u16string& s) {
  std::string out;
  for (char16_t ch : s) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
  return out;
}

inline std::u16string FromWide(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return std::u16string(s, n);
}

}  // namespace usbdevice_internal

class CUsbDevice::CCompletionConsumer : public pal::IEventConsumer {
 public:
  explicit CCompletionConsumer(CUsbDevice* device) : m_pDevice(device) {}
  // A count of the calls under way rather than a reader lock held across the call: the call
  // runs on whichever thread completed a transfer, under the device's driver-call gate or
  // while it goes on to take that gate, and a lock held across it would sit in both orders.
  bool Consume() override {
    m_nCalls.fetch_add(1);
    CUsbDevice* device = m_pDevice.load();
    const bool taken = device && device->OnCompletionsWaiting();
    if (m_nCalls.fetch_sub(1) == 1 && m_bDetaching.load()) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_Idle.notify_all();
    }
    return taken;
  }
  // The device goes: waits for a call under way, and no later call reaches it.
  void Detach() {
    m_pDevice.store(nullptr);
    m_bDetaching.store(true);
    std::unique_lock<std::mutex> lock(m_mu);
    m_Idle.wait(lock, [this] { return m_nCalls.load() == 0; });
  }

 private:
  std::atomic<CUsbDevice*> m_pDevice;
  std::atomic<int> m_nCalls{0};
  std::atomic<bool> m_bDetaching{false};
  std::mutex m_mu;  // only for Detach's wait
  std::condition_variable m_Idle;
};
