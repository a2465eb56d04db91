// The pipe I/O thread, socket helpers, pipe names and terminal sessions.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pal/pipe/pipe_internal.h"
#include "pal/paths.h"
#include "pal/text.h"

namespace pal::pipes {

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

IoService& IoService::Get() {
  static std::mutex m;
  static IoService* service = nullptr;  // never destroyed: pipes may be used during exit
  std::lock_guard<std::mutex> g(m);
  // A forked child has no I/O thread of its parent: it gets a service of its own.
  if (!service || service->pid_ != getpid()) service = new IoService;
  return *service;
}

IoService::IoService() : pid_(getpid()) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  std::thread([this] { Run(); }).detach();
}

uint64_t IoService::Register(int fd, uint32_t events, std::weak_ptr<Pollable> target, bool tick,
                             bool oneShot) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = nextId_++;
    entries_[id] = Entry{std::move(target), tick};
  }
  epoll_event ev{};
  ev.events = oneShot ? (events | EPOLLONESHOT) : (events | EPOLLET);
  ev.data.u64 = id;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.erase(id);
    return 0;
  }
  return id;
}

void IoService::Arm(uint64_t id, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void IoService::Unregister(uint64_t id, int fd) {
  if (id == 0) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> g(mu_);
  entries_.erase(id);
}

void IoService::Run() {
  epoll_event events[64];
  uint64_t lastTick = NowMs();
  for (;;) {
    int n = epoll_wait(epfd_, events, 64, 500);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to do without the epoll set; keep the thread from spinning.
      sleep(1);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: its 64-bit member sits misaligned, so take copies before any
      // reference (a map lookup takes its key by reference) can bind to it.
      const uint64_t id = events[i].data.u64;
      const uint32_t ready = events[i].events;
      std::shared_ptr<Pollable> target;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = entries_.find(id);
        if (it != entries_.end()) target = it->second.target.lock();
      }
      if (target) target->OnReady(ready);
    }
    uint64_t now = NowMs();
    if (now - lastTick >= 500) {
      lastTick = now;
      std::vector<std::shared_ptr<Pollable>> ticking;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [id, e] : entries_)
          if (e.tick)
            if (auto t = e.target.lock()) ticking.push_back(std::move(t));
      }
      for (auto& t : ticking) t->OnTick(now);
    }
  }
}

DWORD SocketErrorToWin32(int err, bool writing) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      return writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    case ENOENT:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EAGAIN:
      return ERROR_PIPE_BUSY;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return PalErrnoToWin32(err);
  }
}

bool SendSmall(int fd, const void* data, size_t length, int timeoutMs) {
  const char* p = static_cast<const char*>(data);
  uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    uint64_t now = NowMs();
    if (now >= deadline) return false;
    pollfd pfd{fd, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(deadline - now));
  }
  return true;
}

bool RecvSmall(int fd, void* data, size_t length, int timeoutMs) {
  char* p = static_cast<char*>(data);
  uint64_t deadline = NowMs() + static_cast<uint64_t>(timeoutMs);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    uint64_t now = NowMs();
    if (now >= deadline) return false;
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(deadline - now));
  }
  return true;
}

DWORD ConnectToPipe(const std::u16string& name, int* outFd, struct ucred* server) {
  DWORD error = ERROR_SUCCESS;
  std::string path = PipeSocketPath(name, &error);
  if (path.empty()) return error;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketErrorToWin32(errno, false);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    close(fd);
    // A full backlog (EAGAIN) means the server is not keeping up: busy, as Windows says.
    return SocketErrorToWin32(err, false);
  }
  // Talk only to a server run by root or by ourselves: another local user could otherwise
  // have put a socket of its own under the name.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != 0 && cred.uid != geteuid())) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  *outFd = fd;
  *server = cred;
  return ERROR_SUCCESS;
}

}  // namespace pal::pipes

namespace pal {

std::string PipeSocketPath(const std::u16string& name, DWORD* error) {
  if (name.empty() || name.size() > 256) {
    *error = ERROR_INVALID_NAME;
    return {};
  }
  // One-to-one: letters, digits and a few punctuation characters stand for themselves; every
  // other UTF-16 unit (and '%' itself, and a leading '.') becomes %XXXX.
  std::string file;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                 c == u'-' || c == u'_' || c == u':' || c == u'{' || c == u'}' || c == u'@' ||
                 c == u'+' || c == u'=' || c == u',' || (c == u'.' && i > 0);
    if (plain) {
      file.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      snprintf(buf, sizeof(buf), "%%%04X", static_cast<unsigned>(c));
      file += buf;
    }
  }
  std::string path = PalPipeDir() + "/" + file;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return {};
  }
  *error = ERROR_SUCCESS;
  return path;
}

}  // namespace pal

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  if (!sessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u", processId);
  if (access(path, F_OK) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  snprintf(path, sizeof(path), "/proc/%u/sessionid", processId);
  unsigned long long id = 0xFFFFFFFFull;
  if (FILE* f = fopen(path, "re")) {
    if (fscanf(f, "%llu", &id) != 1) id = 0xFFFFFFFFull;
    fclose(f);
  }
  // No audit session (a service, a container) counts as session 0, the services' session.
  *sessionId = id >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(id);
  return TRUE;
}
