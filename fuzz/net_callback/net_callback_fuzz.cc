// A callback connection: the service has dialled a client that waits on its own port, writes
// the preamble, runs the set-up as the side that is challenged, reads the id and the status
// the client gives and, when the client accepts, runs the session; all on this thread through
// the connection stand-in. Each input adds one callback entry, connects it and removes it.
// Input: one byte of conditions, then the stream the client sends after the preamble.
//   bit 0: the client runs the set-up properly (its hello, a challenge, the status that takes
//          the service's digest, and the password pass when the entry has one come before the
//          stream), so the stream is the callback id and status and what follows; without it
//          the whole stream is read as the set-up;
//   bit 1: the entry has a password (the second pass);
//   bits 4-7: when not 0, the connection hands over at most this many bytes per read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/common/session_world.h"

namespace {

constexpr WORD kClientPort = 47001;

// The client's hello: our protocol number, a version text and the client's flags.
std::vector<BYTE> ClientHello(DWORD flags) {
  ProtocolHello h = {};
  PutProtocolNumber(h.ProtocolNumber, kProtocolVersion);
  std::memcpy(h.szVersion, "6.3.0", 5);
  h.dwFlags = flags;
  const BYTE* p = reinterpret_cast<const BYTE*>(&h);
  return std::vector<BYTE>(p, p + sizeof h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::SessionWorld* world = new kvfuzz::SessionWorld();  // serves the whole run
  if (size < 1) return 0;
  const bool scripted = data[0] & 1, password = data[0] & 2;
  CNetworkEngine& engine = *world->engine;
  if (engine.ConnectToClient(u"client.test", kClientPort, u"Please accept", password ? 1 : 0,
                             u"pw") != 0)
    abort();  // the previous input's entry was not removed
  LONG id = -1;
  for (const CallbackInfo& e : engine.GetCallbackList())
    if (e.wPort == kClientPort) id = e.nId;
  std::vector<BYTE> stream;
  if (scripted) {
    stream = ClientHello(DWORD(eHelloPing) | (password ? DWORD(eHelloPassword) : 0u));
    // The client's challenges are its own: it takes whatever digest comes back.
    const std::vector<BYTE> challenge(kChallengeSize, 0x33);
    stream.insert(stream.end(), challenge.begin(), challenge.end());
    stream.push_back(0);
    if (password) {
      stream.insert(stream.end(), challenge.begin(), challenge.end());
      stream.push_back(0);
    }
  }
  stream.insert(stream.end(), data + 1, data + size);
  const ULONGLONG h = kvfuzz::NewConnection(std::move(stream), data[0] >> 4);
  if (!engine.ConnectCallbackForTesting(id, h)) abort();
  // A set-up that failed or was refused left no session; an accepted one runs until its
  // stream ends.
  engine.RunSessionOnCallerForTesting(h);
  // A client that said goodbye has had its entry removed already.
  engine.RemoveCallback(id);
  if (!engine.GetCallbackList().empty()) abort();
  world->EndInput();
  return 0;
}
