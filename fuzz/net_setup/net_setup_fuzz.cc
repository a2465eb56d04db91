// A client's connection as the service takes it, from the accept through the set-up (hello,
// the TLS decision, both challenge-response passes) into the session and to its end, driven
// on this thread through the connection stand-in. Input: one byte of conditions, then the
// client's hello (up to 40 bytes), then the rest of the stream.
//   bit 0: the service requires a password; bit 1: interrupt configuration on;
//   bit 2: the client answers the passes properly (the right digests follow the hello), so
//          the rest of the stream arrives after a successful log-in; without it the rest is
//          read as the pass answers;
//   bits 4-7: when not 0, the connection hands over at most this many bytes per read.
// The stream then ends as a client that closes its side: the session must end with it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/common/session_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::SessionWorld* world = new kvfuzz::SessionWorld();  // serves the whole run
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  PasswordSettings ps = {};
  ps.UsePassword = flags & 1;
  std::memcpy(ps.Password, u"pw", 4);
  world->engine->SetPasswordSettings(ps);
  {
    std::lock_guard<std::mutex> g(world->settings.mu);
    world->settings.interruptCfg = (flags & 2) != 0;
  }
  const size_t helloSize = std::min<size_t>(40, size - 1);
  const uint8_t* hello = data + 1;
  std::vector<BYTE> stream(hello, hello + helloSize);
  if ((flags & 4) && helloSize == 40) {
    DWORD clientFlags = 0;
    std::memcpy(&clientFlags, hello + 36, 4);
    auto append = [&](const std::vector<BYTE>& v) {
      stream.insert(stream.end(), v.begin(), v.end());
    };
    append(world->Digest(world->handshake));
    if ((clientFlags & eHelloPassword) && ps.UsePassword) append(world->Digest("pw"));
  }
  stream.insert(stream.end(), hello + helloSize, data + size);
  const ULONGLONG h = kvfuzz::NewConnection(std::move(stream), flags >> 4);
  kvfuzz::SetPendingAccept(h);
  constexpr ULONGLONG kListener = QV_HANDLE_TCP | 0xFFFFFF;
  world->engine->OnChannelEventForTesting(kListener, CONNECTED);
  // A set-up that failed left no session; one that passed runs until its stream ends.
  world->engine->RunSessionOnCallerForTesting(h);
  world->EndInput();
  return 0;
}
