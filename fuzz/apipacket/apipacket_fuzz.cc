// Input: one byte of conditions (bit 0 the administrator pipe, bit 1 the client's extended
// records option), then the request message as the pipe delivered it. Every reply must be a
// whole packet that states its own length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/api_request.h"
#include "service/tests/api_fake_handler.h"

namespace {

struct CheckingSink : IApiReplySink {
  bool Reply(const BYTE* message, DWORD length) override {
    if (length < kApiPacketSize) abort();
    DWORD stated = message[0] | (message[1] << 8) | (message[2] << 16) | (DWORD(message[3]) << 24);
    if (stated != length) abort();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FakeApiHandler* handler = new FakeApiHandler();  // kept: its state does not matter
  CheckingSink sink;
  ApiRequestContext ctx;
  ctx.bAdmin = (data[0] & 1) != 0;
  ctx.dwOptions = (data[0] & 2) ? kApiOptionExtendedRecords : 0;
  ctx.pHandler = handler;
  ctx.pSink = &sink;
  // The reader sees exactly the message's bytes, in a block of their own.
  std::vector<BYTE> message(data + 1, data + size);
  ProcessApiRequest(message.empty() ? nullptr : message.data(), DWORD(message.size()), &ctx);
  {
    std::lock_guard<std::mutex> g(handler->lock);
    handler->calls.clear();
  }
  return 0;
}
