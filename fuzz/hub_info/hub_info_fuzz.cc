// The hub and host-controller drivers' answers as the device layer reads them. A stand-in
// driver, registered as "\\.\c" (a host controller) and "\\.\h" (a hub), answers every I/O
// control with the next record of the input: a status byte (% 4: success, more data,
// insufficient buffer, failure), a u16 length and that many bytes, copied into the caller's
// buffer as far as it reaches. A hub name of "h" leads the tree search back into the hub, so
// the input decides the whole tree. The first input byte is the address searched for.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "fuzz/common/all_levels_sink.h"
#include "pal/devio.h"
#include "pal/file.h"
#include "usb/usb_hubs.h"
#include "usb/usb_support.h"

namespace {

struct Answers {
  std::mutex mu;
  const uint8_t* p = nullptr;
  size_t n = 0;
  size_t pos = 0;
};
Answers g_answers;

class FuzzFile : public pal::DeviceFile {
 public:
  DWORD DeviceControl(DWORD, const void*, DWORD, void* out, DWORD outLength,
                      DWORD* returned) override {
    std::lock_guard<std::mutex> g(g_answers.mu);
    *returned = 0;
    Answers& a = g_answers;
    if (a.pos + 3 > a.n) return ERROR_GEN_FAILURE;
    const uint8_t status = a.p[a.pos] % 4;
    const size_t length = std::min<size_t>(a.p[a.pos + 1] | (a.p[a.pos + 2] << 8), a.n - a.pos - 3);
    a.pos += 3;
    const size_t copied = out ? std::min<size_t>(length, outLength) : 0;
    if (copied) std::memcpy(out, a.p + a.pos, copied);
    a.pos += length;
    *returned = static_cast<DWORD>(copied);
    static const DWORD kStatus[] = {ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_INSUFFICIENT_BUFFER,
                                    ERROR_GEN_FAILURE};
    return kStatus[status];
  }
};

void Register() {
  for (const char16_t* name : {u"c", u"h"}) {
    pal::RegisterDevice(name, pal::MakeDeviceDriver([](DWORD, DWORD, DWORD,
                                                       std::shared_ptr<pal::DeviceFile>* file) {
                          *file = std::make_shared<FuzzFile>();
                          return DWORD(ERROR_SUCCESS);
                        }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::AllLevelsLogSink sink;
  static const bool registered = (Register(), true);
  (void)registered;
  usbsupport::SetLogSinkForTesting(&sink);
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> g(g_answers.mu);
    g_answers.p = data + 1;
    g_answers.n = size - 1;
    g_answers.pos = 0;
  }
  // The single queries first, on one hub handle.
  HANDLE hub = OpenHubPath(u"\\\\.\\h");
  if (hub != INVALID_HANDLE_VALUE) {
    std::u16string name;
    GetRootHubName(hub, &name);
    const uint8_t count = GetHubPortCount(hub);
    for (ULONG port = 1; port <= 2 && port <= count; ++port) {
      UsbPortConnection c;
      GetPortConnection(hub, port, &c);
      GetChildHubPath(hub, port, &name);
    }
    CloseHandle(hub);
  }
  // Then the tree search over whatever the rest of the answers make of the tree.
  HostControllerMap map{{0, u"\\\\.\\h"}};
  uint64_t path = 0;
  FindPortPath(u"\\\\.\\c", data[0], map, &path);
  return 0;
}
