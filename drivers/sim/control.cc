// The world's control socket: one line in, the reply out, then the connection closes. Lets a
// process other than the one running the world (kelvard-usbsim, end-to-end tests) plug and
// unplug devices while the service runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pal/paths.h"
#include "drivers/sim/control.h"
#include "drivers/sim/world.h"

namespace usbsim {
namespace {

constexpr size_t kMaxLine = 4096;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The terminating NUL has to fit too, so a path of exactly sizeof sun_path is refused; the copy
  // below takes size() + 1 bytes.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads up to a newline (or EOF) with a deadline; false on error, overlong line or time-out.
bool ReadLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream ends a line as well as a newline does, so a client may just shut down its
    // sending side. With nothing received there is no command, and the read fails.
    if (n <= 0) return n == 0 && !line->empty();
    line->append(buffer, static_cast<size_t>(n));
    size_t nl = line->find('\n');
    if (nl != std::string::npos) {
      // Bytes after the newline are dropped: a connection carries a single command.
      line->resize(nl);
      return true;
    }
    if (line->size() > kMaxLine) return false;
  }
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole process.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string World::ControlSocketPath() { return PalPipeDir() + "/usbsim.sock"; }

DWORD ControlServer::Start(const std::string& path, Handler handler) {
  // A second Start while listening succeeds without effect: the first path and handler stay in
  // use.
  if (listenFd_ >= 0) return ERROR_SUCCESS;
  PalRootPath("run/kelvard", true);
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return ERROR_FILENAME_EXCED_RANGE;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PalErrnoToWin32(errno);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    // errno is saved before close, which may overwrite it.
    DWORD e = PalErrnoToWin32(errno);
    close(fd);
    return e;
  }
  chmod(path.c_str(), 0600);  // plugging devices is the owner's business only
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    DWORD e = PalErrnoToWin32(errno);
    close(fd);
    return e;
  }
  // The members are set before the thread exists, because Loop reads handler_ and listenFd_
  // without a lock.
  handler_ = std::move(handler);
  path_ = path;
  listenFd_ = fd;
  thread_ = std::thread([this] { Loop(); });
  return ERROR_SUCCESS;
}

void ControlServer::Stop() {
  // Makes a repeated Stop harmless, such as the destructor's after an explicit one. Below, the
  // order matters: the byte in the pipe wakes poll, join waits for Loop to leave, and only then
  // are the descriptors closed that Loop was polling.
  if (listenFd_ < 0) return;
  (void)!write(stopPipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  listenFd_ = -1;
  stopPipe_[0] = stopPipe_[1] = -1;
  unlink(path_.c_str());
}

void ControlServer::Loop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over waiting clients. Clients are
    // served one at a time on this thread, so Stop also waits for a handler call in progress.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    std::string line, reply;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0)) {
      reply = "ERR access denied";
    } else if (!ReadLine(c, &line, 5000)) {
      reply = "ERR bad request";
    } else {
      reply = handler_(line);
    }
    SendAll(c, reply + "\n");
    close(c);
  }
}

std::shared_ptr<World> StartWorldFromEnvironment(std::string* error) {
  auto world = World::Create();
  const char* file = std::getenv("KELVARD_USBSIM_WORLD");
  // An unset and an empty variable both select the built-in world.
  bool ok = file && *file ? world->LoadFile(file, error)
                          : world->ApplyText(World::DefaultWorldText(), error);
  if (!ok) return nullptr;
  DWORD r = world->Install();
  if (r != ERROR_SUCCESS) {
    *error = "cannot install the simulated world (" + std::to_string(r) + ")";
    return nullptr;
  }
  r = world->StartControl();
  if (r != ERROR_SUCCESS) {
    *error = "cannot start the control socket (" + std::to_string(r) + ")";
    return nullptr;
  }
  return world;
}

bool SendControlLine(const std::string& line, std::string* reply) {
  reply->clear();
  // The server stops at the first newline, so "a\nb" would run only "a"; such a line is refused
  // before connecting.
  if (line.find('\n') != std::string::npos || line.size() > kMaxLine) return false;
  sockaddr_un addr;
  if (!FillAddress(World::ControlSocketPath(), &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            SendAll(fd, line + "\n");
  if (ok) {
    // The reply may span lines (list); read to the end. A plug answers once the device is
    // built: a large disk under a sanitizer on a busy machine takes many seconds.
    char buffer[1024];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) {
        ok = false;
        break;
      }
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // The server closes after its reply, so end of stream marks the reply as complete.
      if (n <= 0) break;
      reply->append(buffer, static_cast<size_t>(n));
      if (reply->size() > (1u << 20)) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  while (!reply->empty() && reply->back() == '\n') reply->pop_back();
  return ok;
}

}  // namespace usbsim
