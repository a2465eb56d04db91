// The server side of the pipe layer on one thread: the input is what a local client sends, its
// first byte the request the pal layer reads (anything but an open ends there: pipe_server_e2e
// covers that part) and the rest the stream the channel's frame reader takes. A server that
// echoes every message serves it over a stand-in of the pipe connection, its channel made
// without threads and run on this thread (read, announce, write, in turns).
//
// The reads are as large as the reader asks for one input in three (by its length), and in
// small slices of varying length for the others, so that frames and their lengths are cut at
// every kind of place. Either way the server must answer exactly the frames the stream holds,
// in order (an empty frame carries nothing; a frame over the limit, or one the stream ends in,
// ends the conversation), and the connection must be released at the end.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "foundation/ipc/pipe_server.h"
#include "fuzz/common/fuzz_root.h"
#include "fuzz/common/pipe_connection_standin.h"
#include "pal/byte_order.h"

namespace {

constexpr DWORD kMaxFrame = 1 << 16;

class EchoServer final : public CPipeServer {
 public:
  // A small frame limit, so the refusal of large frames is reached too. The server is never
  // started: its connections come from the harness.
  EchoServer() : CPipeServer(u"fuzzsrv", FALSE, 4, nullptr, 4096, 4096, kMaxFrame) {
    SetWorkOnCallerForTesting(true);
  }
  ~EchoServer() override { Stop(); }
  void OnData(CConnection* c, DWORD) override {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    SendTo(c, data, n, 1);
    free(data);
  }
};

// The echo the stream must bring back, worked out on its own.
std::vector<BYTE> ExpectedEcho(const uint8_t* data, size_t size) {
  std::vector<BYTE> out;
  size_t pos = 0;
  while (size - pos >= 4) {
    const DWORD length = pal::GetLe32(data + pos);
    if (length > kMaxFrame || size - pos - 4 < length) break;
    if (length) out.insert(out.end(), data + pos, data + pos + 4 + length);
    pos += 4 + length;
  }
  return out;
}

std::vector<BYTE> Serve(EchoServer* server, const uint8_t* data, size_t size,
                        std::vector<size_t> slices, size_t expectedSize) {
  std::vector<BYTE> out;
  out.reserve(expectedSize);
  bool released = false;
  auto* connection =
      new kvfuzz::StandinPipeConnection(server, data, size, std::move(slices), &out, &released);
  server->RegisterConnection(connection);  // releases it when no channel can be made
  if (!released && !server->RunOnCallerForTesting(connection)) abort();
  if (!released) abort();  // a connection the server never let go
  server->CleanUpParked();
  if (server->ChannelCount() != 0) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::FuzzRoot root;
  static EchoServer* server = new EchoServer();  // serves for the whole run
  if (size < 1 || data[0] != 'O') return 0;
  // The stream ends where the fuzzer's own block of the input ends, so a read past it is caught.
  const BYTE* stream = data + 1;
  const size_t length = size - 1;
  const std::vector<BYTE> expected = ExpectedEcho(stream, length);
  // Slices around the reader's first buffer (1024 bytes) and its 4-byte lengths; the input's
  // length picks where in the pattern the first read starts.
  static const size_t kSlices[] = {1, 3, 2, 7, 4, 1021, 5, 64, 1, 1024, 6};
  std::vector<size_t> slices;
  if (size % 3 != 0) {
    const size_t n = std::size(kSlices);
    for (size_t i = 0; i < n; ++i) slices.push_back(kSlices[(size + i) % n]);
  }
  if (Serve(server, stream, length, std::move(slices), expected.size()) != expected) abort();
  return 0;
}
