// A callback connection: the service dials a client that listens on loopback and reads what
// the client sends back. A network engine with fake core services runs for the whole run; each
// input adds one callback entry for a listener of its own and removes it afterwards.
// Input: one byte of conditions, then the stream the client sends after the preamble.
//   bit 0: the client runs the set-up properly (hello, both challenges, TLS when asked), so the
//          rest of the stream is the callback id and status and what follows; without it the
//          whole stream is read as the set-up.
//   bit 1: the entry has a password (the second pass).
// The client then ends its side: the service must close the connection and end any session,
// and the input is over once every thread it caused has ended.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "fuzz/common/fuzz_wait.h"
#include "net/corvex/corvex.h"
#include "net/corvex/netenv.h"
#include "net/tests/engine_fixture.h"
#include "pal/errors.h"
#include "pal/testing/testing.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

constexpr const char* kHandshake = "KelvardUsbShareV6.3!";
// Waits end at the event itself (the dial, the data, the close); the bound is for a hang.
constexpr int kWaitMs = kvfuzz::kHangMs;

// Names resolve without DNS: the one name the entries use is loopback.
class LoopbackResolver : public corvex::IHostResolver {
 public:
  DWORD ResolveIPv4(const std::string& name, std::vector<uint32_t>* out) override {
    if (name != "client.test") return WSAHOST_NOT_FOUND;
    out->push_back(htonl(INADDR_LOOPBACK));
    return 0;
  }
};

struct Service {
  Service() {
    if (QvInit() != 0) abort();
    corvex::SetHostResolverForTesting(&resolver);
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
    settings.dwords["PortNumber"] = FreeTcpPort();
    engine = std::make_unique<CNetworkEngine>(core);
    engine->SetCallbackRetryMs(50);
    engine->Run();
    if (!engine->IsListening()) abort();
  }
  kvtest::ScopedRoot root;
  LoopbackResolver resolver;
  FakeUsbEngine usb;
  FakeSettings settings;
  FakeApiServer api;
  NetCoreServices core;
  std::unique_ptr<CNetworkEngine> engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();  // serves for the whole run
  if (size < 1) return 0;
  const bool scripted = data[0] & 1, password = data[0] & 2;
  const std::set<pid_t> idle = kvfuzz::LiveThreads();
  kvproto::Listener listener;
  if (!listener.ok()) return 0;
  if (service->engine->ConnectToClient(u"client.test", listener.port(), u"Please accept",
                                       password ? 1 : 0, u"pw") != 0)
    abort();
  LONG id = -1;
  for (const CallbackInfo& e : service->engine->GetCallbackList())
    if (e.wPort == listener.port()) id = e.nId;
  auto conn = listener.Accept(kWaitMs);
  if (!conn) kvfuzz::Hang("the service never dialled the entry");
  kvproto::CallbackPreamble preamble;
  bool open = kvproto::ReadCallbackPreamble(*conn, &preamble, kWaitMs);
  if (open && scripted) {
    kvproto::LoginOptions o;
    o.flags = kvproto::hello::kPing | (password ? kvproto::hello::kPassword : 0);
    o.handshake = kHandshake;
    o.password = "pw";
    o.callback = true;
    o.timeoutMs = kWaitMs;
    open = kvproto::Login(*conn, o).ok();
  }
  if (open && size > 1) conn->WriteAll(data + 1, size - 1);
  shutdown(conn->fd(), SHUT_WR);
  // Removed first: a failed entry is dialled again, and the next call must not reach a
  // listener of a later input.
  service->engine->RemoveCallback(id);
  if (!conn->WaitClosed(kWaitMs)) kvfuzz::Hang("the service kept a client that left");
  conn.reset();
  kvfuzz::WaitFor([&] { return service->engine->GetSessionCount() == 0; },
                  "a session outlived its connection");
  kvfuzz::WaitForNewThreadsToEnd(idle, "threads of the callback connection still running");
  return 0;
}
