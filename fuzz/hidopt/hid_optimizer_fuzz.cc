// Drives the interrupt-caching optimizer with arbitrary client requests and device answers.
// Input: one byte for the starting caching level, then steps: one op byte, one pipe byte, a
// u16 length, then that many bytes (cut to what is left). Every step's bytes are copied to an
// exact-size block, so a read past the end is caught. The optimizer is one for the whole run,
// reset between inputs (see Device).
//   op % 3: 0 client request (container), 1 device answer (packet), 2 caching level change
//   pipe % 4: interrupt IN 0x381 and 0x382 (cached), bulk IN 0x281, interrupt OUT 0x301
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "fuzz/common/all_levels_sink.h"
#include "pal/sync.h"
#include "usb/hid_optimizer.h"
#include "usb/usb_support.h"

namespace {

// Accepts every submission and every send (the sender thread sends too); touches every byte.
class Host : public IUsbOptimizerHost {
 public:
  Host() : stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Host() override { CloseHandle(stop); }
  DWORD GetUniqId() const override { return 1; }
  uint8_t GetSpeed() const override { return 2; }
  DWORD GetClientFlags() override { return 0; }
  HANDLE GetStopEvent() const override { return stop; }
  BOOL SubmitContainer(void* container, DWORD size) override { return Touch(container, size); }
  BOOL SendToClient(const void* message, DWORD length) override { return Touch(message, length); }
  BOOL ReceiveFromClient(BYTE*, DWORD) override { return FALSE; }
  ULONGLONG GetPipeHandle(DWORD) override { return 0; }
  HANDLE stop;

 private:
  BOOL Touch(const void* p, DWORD n) {
    std::lock_guard<std::mutex> g(mu_);
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (DWORD i = 0; i < n; ++i) sum_ += b[i];
    return TRUE;
  }
  std::mutex mu_;
  unsigned sum_ = 0;
};

constexpr DWORD kPipes[] = {0x381, 0x382, 0x281, 0x301};

// One device and its optimizer serve the whole run: a sender thread started and ended for every
// input cost most of the run. Between inputs the optimizer is brought back to its starting
// state through its own paths: a port reset drops every cached pipe (under the lock the sender
// sends in, so nothing of one input is sent during the next) and the caching level goes back to
// where a new optimizer starts. Its destruction with a live sender is left to the unit tests.
struct Device {
  Host host;
  CHIDOptimizer hid{&host};
  const DWORD startLevel = hid.GetCachingLevel();

  void Reset() {
    urb_container_header_t reset{};
    reset.iocode = IOCTL_INTERNAL_USB_RESET_PORT;
    hid.CachedUrbToDevice(&reset, sizeof(reset), kPipes[2]);
    hid.ChangeCachingLevel(startLevel);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::AllLevelsLogSink sink;
  usbsupport::SetLogSinkForTesting(&sink);
  static Device* device = new Device();  // lives for the whole run
  if (size < 1) return 0;
  CHIDOptimizer& hid = device->hid;
  hid.ChangeCachingLevel(data[0] % 11);
  size_t pos = 1;
  while (pos + 4 <= size) {
    const uint8_t op = data[pos] % 3;
    const DWORD pipe = kPipes[data[pos + 1] % 4];
    size_t n = data[pos + 2] | (size_t(data[pos + 3]) << 8);
    pos += 4;
    n = std::min(n, size - pos);
    std::unique_ptr<uint8_t[]> step(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(step.get(), data + pos, n);
    pos += n;
    switch (op) {
      case 0:
        hid.CachedUrbToDevice(reinterpret_cast<urb_container_header_t*>(step.get()),
                              static_cast<DWORD>(n), pipe);
        break;
      case 1:
        hid.CachedUrbFromDevice(step.get(), static_cast<DWORD>(n), pipe);
        break;
      default:
        hid.ChangeCachingLevel(n ? step[0] : 0);
        break;
    }
  }
  device->Reset();
  return 0;
}
