// A client's set-up as the service sees it, before and during authentication. A network
// engine with fake core services listens on a loopback port for the whole run. Input: one byte
// of conditions, then the client's hello (up to 40 bytes), then the rest of the stream.
//   bit 0: the service requires a password; bit 1: interrupt configuration on;
//   bit 2: the client answers the passes properly (this harness computes the digests and
//          starts TLS when the service's hello asks for it), so the rest of the stream
//          arrives after a successful log-in; without it, the rest is sent as it is, and the
//          service reads it as the pass answers.
// The client then ends its side: the service must close the connection and end the session,
// and the input is over once every thread it caused has ended.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/common/fuzz_wait.h"
#include "net/tests/engine_fixture.h"
#include "pal/testing/testing.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

constexpr const char* kHandshake = "KelvardUsbShareV6.3!";
// Reads wait for the data or the close itself; the service's own set-up budget ends a silent
// set-up long before this.
constexpr int kWaitMs = kvfuzz::kHangMs;

struct Service {
  Service() {
    if (QvInit() != 0) abort();
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
    settings.dwords["PortNumber"] = port = FreeTcpPort();
    engine = std::make_unique<CNetworkEngine>(core);
    engine->Run();
    if (!engine->IsListening()) abort();
  }
  kvtest::ScopedRoot root;
  FakeUsbEngine usb;
  FakeSettings settings;
  FakeApiServer api;
  NetCoreServices core;
  std::unique_ptr<CNetworkEngine> engine;
  WORD port = 0;
};

// The client's side of one challenge-response pass; false when the service ended it.
bool Respond(kvproto::Connection& c, const std::string& secret) {
  uint8_t challenge[20];
  if (!c.ReadExact(challenge, 20, kWaitMs)) return false;
  auto digest = kvproto::Digest(challenge, secret);
  if (!c.WriteAll(digest.data(), digest.size())) return false;
  uint8_t status = 1;
  return c.ReadExact(&status, 1, kWaitMs) && status == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();  // serves for the whole run
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  PasswordSettings ps = {};
  ps.UsePassword = flags & 1;
  std::memcpy(ps.Password, u"pw", 4);
  service->engine->SetPasswordSettings(ps);
  {
    std::lock_guard<std::mutex> g(service->settings.mu);
    service->settings.interruptCfg = (flags & 2) != 0;
  }
  const std::set<pid_t> idle = kvfuzz::LiveThreads();
  auto conn = kvproto::Connection::Dial(service->port);
  if (!conn) abort();  // the engine stopped listening
  const size_t helloSize = std::min<size_t>(40, size - 1);
  const uint8_t* hello = data + 1;
  const uint8_t* rest = hello + helloSize;
  const size_t restSize = size - 1 - helloSize;
  bool open = conn->WriteAll(hello, helloSize);
  if (open && (flags & 4) && helloSize == 40) {
    uint8_t answer[40];
    kvproto::Hello server;
    open = conn->ReadExact(answer, 40, kWaitMs);
    if (open) kvproto::ParseHello(answer, &server);
    if (open && (server.flags & kvproto::hello::kSsl)) open = conn->StartTls({});
    if (open) open = Respond(*conn, kHandshake);
    uint32_t clientFlags = hello[36] | (hello[37] << 8) | (hello[38] << 16) | (uint32_t(hello[39]) << 24);
    if (open && (clientFlags & kvproto::hello::kPassword) && (server.flags & kvproto::hello::kPassword))
      open = Respond(*conn, "pw");
  }
  if (open && restSize) conn->WriteAll(rest, restSize);
  shutdown(conn->fd(), SHUT_WR);
  if (!conn->WaitClosed(kWaitMs)) kvfuzz::Hang("the service kept a client that left");
  conn.reset();
  kvfuzz::WaitFor([&] { return service->engine->GetSessionCount() == 0; },
                  "a session outlived its connection");
  kvfuzz::WaitForNewThreadsToEnd(idle, "threads of the connection still running");
  return 0;
}
