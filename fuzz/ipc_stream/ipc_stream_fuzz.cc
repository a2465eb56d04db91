// The client side of the pipe layer on one thread: the input is the byte stream a pipe server
// sends to a request/reply client. The client serves it over a stand-in of the pipe connection
// through a channel made without threads (read, announce, route, in turns): the frame reader
// must refuse what is malformed without reading or allocating out of bounds, the client must
// route each message (a notification, a reply nobody waits for, a malformed one that closes
// the channel), and the channel must be released and deleted at the end. The threaded client
// over a real pipe is ipc_stream_e2e, on the same corpus.
//
// The reads are as large as the reader asks for one input in three (by its length), and in
// small slices of varying length for the others, so that frames and their lengths are cut at
// every kind of place. Notifications are handed out on the client's delivery thread (one for
// the whole run); an input ends once all of its own were delivered.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "foundation/ipc/pipe_client.h"
#include "fuzz/common/fuzz_root.h"
#include "fuzz/common/pipe_connection_standin.h"

namespace {

class FuzzClient final : public CSinglePipeClientEx {
 public:
  // A small frame limit, so the fuzzer also reaches the refusal of large frames.
  FuzzClient() : CSinglePipeClientEx(u"fuzz", FALSE, -1, nullptr, 1 << 16) {}
  ~FuzzClient() override { Stop(); }
  // Its connections come from the harness: the worker never opens a pipe.
  DWORD Connect() override { return ERROR_NOT_CONNECTED; }
  void OnNotification(const BYTE* m, DWORD size, bool) override {
    // Touch every byte handed out.
    volatile BYTE sum = 0;
    for (DWORD i = 0; i < size; ++i) sum = sum + m[i];
  }
};

FuzzClient* MakeClient() {
  auto* client = new FuzzClient();
  if (client->Start() != 0) abort();  // the request objects, for the replies' routing
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::FuzzRoot root;
  static FuzzClient* client = MakeClient();  // serves for the whole run
  // Slices around the reader's first buffer (1024 bytes) and its 4-byte lengths; the input's
  // length picks where in the pattern the first read starts.
  static const size_t kSlices[] = {1, 3, 2, 7, 4, 1021, 5, 64, 1, 1024, 6};
  std::vector<size_t> slices;
  if (size % 3 != 0) {
    const size_t n = std::size(kSlices);
    for (size_t i = 0; i < n; ++i) slices.push_back(kSlices[(size + i) % n]);
  }
  std::vector<BYTE> out;  // a client that only receives writes nothing
  bool released = false;
  auto* connection =
      new kvfuzz::StandinPipeConnection(client, data, size, std::move(slices), &out, &released);
  if (!client->ServeOnCallerForTesting(connection)) abort();
  if (!released) abort();  // a connection the client never let go
  if (client->IsConnected() || !out.empty()) abort();
  if (!client->WaitIdle(INFINITE)) abort();  // its notifications were delivered
  return 0;
}
