// What the files of CUsbDevice (usb/usb_device*.cc) share; nothing else includes it.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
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
  bool Consume() override {
    std::shared_lock<std::shared_mutex> lock(m_mu);
    return m_pDevice && m_pDevice->OnCompletionsWaiting();
  }
  // The device goes: waits for a call under way, and no later call reaches it.
  void Detach() {
    std::unique_lock<std::shared_mutex> lock(m_mu);
    m_pDevice = nullptr;
  }

 private:
  std::shared_mutex m_mu;
  CUsbDevice* m_pDevice;
};
