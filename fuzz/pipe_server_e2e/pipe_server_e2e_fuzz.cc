// A local client that speaks the pipe layer's wire directly: the input is sent as it is over a
// plain socket to the pipe's socket file, so its first byte is the client's request (open,
// probe or anything else) and the rest, once a server instance took the client, is read by the
// channel's frame reader. The server echoes every message. The client then ends its side and
// reads what comes back until the server closes the connection: a server that keeps a
// connection after its client left, or stops serving, fails the run. The input is over once
// every thread it caused has ended (a thread whose handle is signalled is still running its
// exit).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/ipc/pipe_server.h"
#include "fuzz/common/fuzz_root.h"
#include "fuzz/common/fuzz_wait.h"
#include "pal/pipe.h"

namespace {

class EchoServer final : public CPipeServer {
 public:
  // A small frame limit, so the refusal of large frames is reached too.
  EchoServer() : CPipeServer(u"fuzzsrv", FALSE, 4, nullptr, 4096, 4096, 1 << 16) { Start(); }
  ~EchoServer() override { Stop(); }
  void OnData(CConnection* c, DWORD size) override {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    SendTo(c, data, n, 1);
    free(data);
  }
};

// Connects, sends everything, ends the sending side and drains until the server closes.
// False when the server did not close within the deadline.
bool Exchange(const std::string& path, const uint8_t* data, size_t size) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) abort();  // must serve
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t sent = 0;
  bool closed = false;
  char buf[4096];
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, short(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
    if (!closed && sent < size && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the server hung up
      if (sent == size) shutdown(fd, SHUT_WR);
    } else if (sent == size && size == 0) {
      shutdown(fd, SHUT_WR);
      sent = 1;  // once
    }
  }
  close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::FuzzRoot root;
  static EchoServer* server = [] {
    signal(SIGPIPE, SIG_IGN);
    return new EchoServer();  // serves for the whole run
  }();
  (void)server;
  DWORD error = 0;
  static const std::string path = pal::PipeSocketPath(u"fuzzsrv", &error);
  const std::set<pid_t> idle = kvfuzz::LiveThreads();
  if (!Exchange(path, data, size)) abort();  // a connection the server never let go
  // A closed connection's channel (and its buffers' threads) goes at the server's next idle
  // clean-up, a second later: asked for here at once.
  kvfuzz::WaitForNewThreadsToEnd(idle, "threads of the connection still running",
                                 [] { server->CleanUpParked(); });
  return 0;
}
