// End to end: feeds arbitrary bytes, as a pipe server would send them, to a started
// request/reply client over a real pipe, with all its threads (ipc_stream drives the same code
// on one thread). The frame reader and the message router must refuse what is malformed
// without reading or allocating out of bounds, and the client must come apart cleanly
// afterwards. The input is over once every thread it caused has ended (a thread whose handle
// is signalled is still running its exit).
#include <signal.h>

#include <cstdint>
#include <cstring>

#include "foundation/ipc/pipe_client.h"
#include "fuzz/common/fuzz_wait.h"
#include "pal/file.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace {

class FuzzClient : public CSinglePipeClientEx {
 public:
  // A small frame limit, so the fuzzer also reaches the refusal of large frames.
  FuzzClient() : CSinglePipeClientEx(u"fuzz", FALSE, -1, nullptr, 1 << 16) {}
  ~FuzzClient() override { Stop(); }
  void OnNotification(const BYTE* m, DWORD size, bool) override {
    // Touch every byte handed out.
    volatile BYTE sum = 0;
    for (DWORD i = 0; i < size; ++i) sum = sum + m[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvtest::ScopedRoot root;  // removed at exit
  signal(SIGPIPE, SIG_DFL);        // a SIGPIPE would end the run
  // The pipe layer's I/O thread, made at its first use, serves the whole run.
  static const bool started = [] {
    HANDLE first =
        CreateNamedPipeW(u"\\\\.\\pipe\\fuzzfirst", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1,
                         0, 0, 1000, nullptr);
    if (first != INVALID_HANDLE_VALUE) CloseHandle(first);
    return true;
  }();
  (void)started;
  const std::set<pid_t> idle = kvfuzz::LiveThreads();
  HANDLE server = CreateNamedPipeW(u"\\\\.\\pipe\\fuzz", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   0, 1, 0, 0, 1000, nullptr);
  if (server == INVALID_HANDLE_VALUE) return 0;
  {
    FuzzClient client;
    if (client.Start() == 0 && client.IsConnected()) {
      HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      OVERLAPPED ov{};
      ov.hEvent = ev;
      DWORD n = 0;
      if (size && !WriteFile(server, data, static_cast<DWORD>(size), &n, &ov) &&
          GetLastError() == ERROR_IO_PENDING) {
        // The client may stop reading (it refused a frame); do not wait for ever.
        if (WaitForSingleObject(ev, 2000) != WAIT_OBJECT_0) CancelIo(server);
        GetOverlappedResult(server, &ov, &n, TRUE);
      }
      CloseHandle(ev);
      CloseHandle(server);
      server = nullptr;
      kvtest::WaitUntil([&] { return !client.IsConnected(); }, std::chrono::milliseconds(2000));
    }
    client.Stop();
  }
  if (server) CloseHandle(server);
  kvfuzz::WaitForNewThreadsToEnd(idle, "threads of the client still running");
  return 0;
}
