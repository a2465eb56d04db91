// Drives the optimizers with arbitrary completions and client records. The input is a run of
// steps: one op byte, a u16 length, then that many bytes (cut to what is left). Every step's
// bytes are copied to an exact-size block, so a read past the end is caught.
//   op % 8: 0 OUT stream completion, 1 OUT stream client URB, 2 IN stream completion,
//           3 mass-storage client record (34-byte header, then the data the client sends),
//           4 mass-storage completion answer (34-byte header, then data),
//           5 mass-storage pipe-reset answer, 6 mass-storage interface information,
//           7 mass-storage port reset
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/common/all_levels_sink.h"
#include "usb/isoch_optimizer.h"
#include "usb/mass_storage_optimizer.h"
#include "usb/usb_support.h"

namespace {

// Accepts every submission; the client's bytes are whatever the step left.
class Host : public IUsbOptimizerHost {
 public:
  DWORD GetUniqId() const override { return 1; }
  uint8_t GetSpeed() const override { return speed; }
  DWORD GetClientFlags() override { return 0; }
  HANDLE GetStopEvent() const override { return nullptr; }
  BOOL SubmitContainer(void* container, DWORD size) override {
    // Touch every byte the optimizer claims to give.
    const uint8_t* p = static_cast<const uint8_t*>(container);
    for (DWORD i = 0; i < size; ++i) sum += p[i];
    return TRUE;
  }
  BOOL SendToClient(const void* message, DWORD length) override {
    const uint8_t* p = static_cast<const uint8_t*>(message);
    for (DWORD i = 0; i < length; ++i) sum += p[i];
    return TRUE;
  }
  BOOL ReceiveFromClient(BYTE* buffer, DWORD count) override {
    if (client.size() < count) return FALSE;
    for (DWORD i = 0; i < count; ++i) {
      buffer[i] = client.front();
      client.pop_front();
    }
    return TRUE;
  }
  ULONGLONG GetPipeHandle(DWORD) override { return 0; }
  uint8_t speed = 2;
  std::deque<uint8_t> client;
  unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::AllLevelsLogSink sink;
  usbsupport::SetLogSinkForTesting(&sink);
  Host host;
  host.speed = size ? static_cast<uint8_t>(1 + data[0] % 4) : 2;
  CIsochronousOptimizerOut out(&host, 40, 20, 1);
  // The IN stream is active but never given a first URB, so no sender thread starts.
  CIsochronousOptimizerIn in(&host, 2, 1, 0x182, 4, 1);
  in.Activate();
  CMassStorageOptimizer mso(&host);
  {
    std::vector<uint8_t> info(72, 0);
    info[0] = 72;
    info[4] = 8;
    info[16] = 2;
    info[24 + 2] = 0x81;
    info[24 + 4] = 2;
    info[24 + 8] = 1;
    info[48 + 2] = 0x02;
    info[48 + 4] = 2;
    info[48 + 8] = 2;
    mso.ProcessInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(info.data()), info.size());
  }
  size_t pos = 1;
  while (pos + 3 <= size) {
    uint8_t op = data[pos] % 8;
    size_t n = data[pos + 1] | (size_t(data[pos + 2]) << 8);
    pos += 3;
    n = std::min(n, size - pos);
    std::unique_ptr<uint8_t[]> step(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(step.get(), data + pos, n);
    pos += n;
    auto* c = reinterpret_cast<urb_container_header_t*>(step.get());
    DWORD sz = static_cast<DWORD>(n);
    switch (op) {
      case 0:
        if (n >= sizeof(urb_container_header_t)) out.UrbCompleted(c, sz, 0x101);
        break;
      case 1:
        if (n >= sizeof(urb_container_header_t) &&
            uint64_t(ContainerDataSize(c)) + sizeof(urb_container_header_t) <= n) {
          out.AddUrbToCaching(c, sz, 0x101);
        }
        break;
      case 2:
        if (n >= sizeof(urb_container_header_t)) in.UrbCompleted(c, sz, 0x182);
        break;
      case 3:
        if (n >= 34) {
          // The record's data length is what the header says; the client sends the rest.
          DWORD length;
          std::memcpy(&length, step.get() + 22, 4);
          length %= 70000;
          host.client.assign(step.get() + 34, step.get() + n);
          mso.InBulkPhys(step.get(), 34 + length);
          host.client.clear();
        }
        break;
      case 4:
        if (n >= 34) mso.OutBulkPhys(step.get(), static_cast<DWORD>(n - 34), nullptr);
        break;
      case 5:
        if (n >= 34) mso.ResetPipeCompletePhys(step.get());
        break;
      case 6:
        mso.ProcessInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(step.get()), n);
        break;
      default:
        mso.ResetPort();
        break;
    }
  }
  return 0;
}
