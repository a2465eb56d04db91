// The URB path end to end: the release kelvard program, started here with a root of its own and
// the simulated world's bulk loopback device shared, against a raw server in this process that
// speaks the same framing and answers as the loopback device does (a byte FIFO: bulk OUT
// appends, bulk IN takes) and does nothing else. One client program drives both the same way:
//   - round trip: one bulk OUT then one bulk IN of 512 B or 4 KiB at a time (depth 1); the
//     figure is the time of one URB; the ratio kelvard / raw (lower is better; goal <= 1.3);
//   - bulk: 16 KiB, 64 KiB and 1 MiB, eight writes and eight reads in flight (both directions
//     at once); the figure is the bytes moved per second, both ways counted; the ratio
//     kelvard / raw (higher is better; goal >= 0.9).
// Four peers take turns within each trial, so load on the machine falls on all alike: the raw
// server, the service, the service over TLS and a raw TLS twin (the raw server behind the same
// TLS as the service's). The tables give each ratio's minimum and median over the trials, and
// per URB (message) the CPU time, system calls and context switches of the service (all its
// threads) and of the raw server's thread, which load on the machine hardly moves: CPU from
// the threads' clocks, context switches from /proc/<pid>/task/*/status, system calls from
// `perf stat` when it is there (else "-"). The service's CPU per 512 B URB has a goal of at
// most 1.3 times the raw server's CPU per message.
// Last, the first round trips of a fresh connection, in windows of 100, against a fresh raw
// connection: whether a new session is slow at first for reasons of its own.
//
// Usage: urb_path_bench [--trials N] [--seconds S] [--only TEXT] [--no-perf]
//   S: the length of one block (default 0.4); TEXT: run only the cases whose name holds it
//   (for a profile of one case).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/steady_heap.h"
#include "pal/paths.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvproto::Bytes;

constexpr char kHandshake[] = "KelvardUsbShareV6.3!";
constexpr int kDeadlineMs = 60000;
constexpr uint16_t kVid = 0x1d5c, kPid = 0x0e2f;
constexpr uint32_t kOutKey = 0x201, kInKey = 0x281;
constexpr uint16_t kBulkFunction = 9, kSelectConfiguration = 256;
constexpr uint32_t kInFlags = 3;  // transfer direction in, short transfer ok

std::string ShareRuleFile() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<xml product=\"Quillory (Server)\" version=\"3\">\r\n<rule>\r\n"
         "<devicerule RuleName=\"bench\" DevicePass=\"\" TSmask=\"0\" Share=\"1\" Enable=\"1\" "
         "ForceDisconnect=\"0\" RuleTTL=\"0\" NewSerial=\"\" NewName=\"\" CachingLevel=\"10\" "
         "PostponeShare=\"0\"/>\r\n"
         "<deviceinfo Vid=\"" + std::to_string(kVid) + "\" Pid=\"" + std::to_string(kPid) +
         "\" bcdDevice=\"256\" Serial=\"\" Port_low=\"4294967295\" Port_high=\"4294967295\" "
         "IfaceCnt=\"4294967295\" >\r\n</deviceinfo>\r\n</rule>\r\n</xml>\r\n";
}

// Offsets in a whole message (8-byte header, uniqId, URB header, data).
constexpr size_t kIrpAt = 12, kStatusAt = 18, kDataAt = 46;

struct Answer {
  uint32_t irp = 0;
  uint32_t status = 0;
  size_t dataBytes = 0;
};

bool ParseAnswer(const kvproto::Message& m, Answer* out) {
  if (m.bytes.size() < kDataAt) return false;
  std::memcpy(&out->irp, m.bytes.data() + kIrpAt, 4);
  std::memcpy(&out->status, m.bytes.data() + kStatusAt, 4);
  out->dataBytes = m.bytes.size() - kDataAt;
  return true;
}

bool ReadAnswer(kvproto::Connection& c, Answer* out) {
  kvproto::Message m;
  return c.ReadUntil(kvproto::kind::kUrb, &m, kDeadlineMs) && ParseAnswer(m, out);
}

// ---- The raw server: the same framing, the loopback device's behaviour, nothing else --------
// One connection at a time (a fresh one replaces the last). With a TLS context it speaks TLS,
// through memory buffers so that it reads on while its answers wait to be sent, as the
// service does.
class RawServer {
 public:
  explicit RawServer(SSL_CTX* tls = nullptr) : tls_(tls) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("raw server");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      Serve();
    });
    while (!tid_.load()) std::this_thread::yield();
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  pid_t tid() const { return tid_.load(); }
  // CPU time the serving thread has used so far, in ns.
  double CpuNs() {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
      return 0;
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
  }

 private:
  static bool ReadAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      ssize_t r = recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= size_t(r);
    }
    return true;
  }
  static bool WriteAll(int fd, iovec* iov, int count) {
    while (count) {
      ssize_t w = writev(fd, iov, count);
      if (w <= 0) return false;
      size_t done = size_t(w);
      while (count && done >= iov->iov_len) {
        done -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count) {
        iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
        iov->iov_len -= done;
      }
    }
    return true;
  }
  // The loopback device: one whole message in, its answer (header, then data) out.
  struct Device {
    Bytes fifo;
    size_t unread = 0;  // bytes [unread, fifo.size()) are not read yet
    // Fills answer (46 bytes) and points data at the answer's data; false: not a URB.
    bool Answer(const Bytes& message, uint8_t* answer, const uint8_t** data, size_t* n) {
      uint32_t kind;
      std::memcpy(&kind, message.data(), 4);
      *data = nullptr;
      *n = 0;
      if (kind != kvproto::kind::kUrb || message.size() < kDataAt) return false;
      uint32_t pipeKey, want;
      std::memcpy(&pipeKey, message.data() + 8 + 4 + 18, 4);
      std::memcpy(&want, message.data() + 8 + 4 + 22, 4);
      if (pipeKey == kOutKey) {
        if (unread > (1u << 20) && unread > fifo.size() / 2) {
          fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(unread));
          unread = 0;
        }
        fifo.insert(fifo.end(), message.begin() + kDataAt, message.end());
      } else if (pipeKey == kInKey) {
        *n = std::min<size_t>(want, fifo.size() - unread);
        *data = fifo.data() + unread;
        unread += *n;
      }
      // The answer: the request's header with status 0 and the length carried, then the data.
      std::memcpy(answer, message.data(), kDataAt);
      uint32_t total = uint32_t(kDataAt + *n), zero = 0,
               carried = uint32_t(pipeKey == kOutKey ? want : *n);
      std::memcpy(answer + 4, &total, 4);
      std::memcpy(answer + kStatusAt, &zero, 4);
      std::memcpy(answer + 8 + 4 + 22, &carried, 4);
      return true;
    }
  };
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (tls_) ServeTls(c);
      else ServePlain(c);
      close(c);
    }
  }
  void ServePlain(int c) {
    Device device;
    Bytes message;
    for (;;) {
      uint8_t head[8];
      if (!ReadAll(c, head, 8)) break;
      uint32_t length;
      std::memcpy(&length, head + 4, 4);
      if (length < 8 || length > (64u << 20)) break;
      message.resize(length);
      std::memcpy(message.data(), head, 8);
      if (!ReadAll(c, message.data() + 8, length - 8)) break;
      uint8_t answer[kDataAt];
      const uint8_t* data;
      size_t n;
      if (!device.Answer(message, answer, &data, &n)) continue;
      iovec iov[2] = {{answer, kDataAt}, {const_cast<uint8_t*>(data), n}};
      if (!WriteAll(c, iov, n ? 2 : 1)) break;
    }
  }
  void ServeTls(int c) {
    SSL* ssl = SSL_new(tls_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    Device device;
    Bytes received, message;  // plain bytes not yet taken as messages
    std::string pending;       // encrypted bytes not yet sent
    std::vector<uint8_t> chunk(256 * 1024);
    bool open = true;
    while (open) {
      // Move what the TLS object wrote to the socket's queue (read out: a reset would clear
      // the whole of the buffer's largest size every time).
      for (size_t k = BIO_ctrl_pending(out); k > 0; k = BIO_ctrl_pending(out)) {
        const size_t at = pending.size();
        pending.resize(at + k);
        const int got = BIO_read(out, pending.data() + at, int(k));
        pending.resize(at + size_t(std::max(got, 0)));
        if (got <= 0) break;
      }
      while (!pending.empty()) {
        const ssize_t w = send(c, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (w > 0) {
          pending.erase(0, size_t(w));
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w < 0 && errno == EINTR) continue;
        open = false;
        break;
      }
      if (!open) break;
      pollfd pf{c, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
      if (poll(&pf, 1, -1) < 0 && errno != EINTR) break;
      if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = recv(c, chunk.data(), chunk.size(), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) BIO_write(in, chunk.data(), int(r));
      // Take every plain byte the records hold, answer every whole message.
      for (;;) {
        size_t got = 0;
        if (SSL_read_ex(ssl, chunk.data(), chunk.size(), &got) != 1) break;
        received.insert(received.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
      }
      if (!SSL_is_init_finished(ssl)) continue;
      size_t pos = 0;
      while (received.size() - pos >= 8) {
        uint32_t length;
        std::memcpy(&length, received.data() + pos + 4, 4);
        if (length < 8 || length > (64u << 20)) {
          open = false;
          break;
        }
        if (received.size() - pos < length) break;
        message.assign(received.begin() + std::ptrdiff_t(pos), received.begin() + std::ptrdiff_t(pos + length));
        pos += length;
        uint8_t answer[kDataAt];
        const uint8_t* data;
        size_t n;
        if (!device.Answer(message, answer, &data, &n)) continue;
        size_t written = 0;
        if (SSL_write_ex(ssl, answer, kDataAt, &written) != 1) open = false;
        if (n && SSL_write_ex(ssl, data, n, &written) != 1) open = false;
      }
      received.erase(received.begin(), received.begin() + std::ptrdiff_t(pos));
    }
    SSL_free(ssl);
  }

  SSL_CTX* tls_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// ---- Counting what a peer spends: CPU, system calls, context switches ------------------------
// Context switches of a process (all its threads) or of one thread.
double ContextSwitches(pid_t pid, pid_t tid = 0) {
  double total = 0;
  auto add = [&](const std::string& statusPath) {
    FILE* f = std::fopen(statusPath.c_str(), "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long v;
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
        total += double(v);
    }
    std::fclose(f);
  };
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (tid) {
    add(base + "/" + std::to_string(tid) + "/status");
    return total;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) add(e.path().string() + "/status");
  return total;
}

// System calls of a process (-p) or thread (-t) over a stretch, counted by `perf stat`.
class SyscallCount {
 public:
  static bool& Enabled() {
    static bool on = std::system("perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1") == 0;
    return on;
  }
  // Starts counting; perf needs a moment to attach, given before the stretch begins.
  void Start(const char* how, pid_t id) {
    if (!Enabled()) return;
    char path[] = "/tmp/urbbench-perf-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    file_ = path;
    const std::string ids = std::to_string(id);
    child_ = fork();
    if (child_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", how, ids.c_str(), "-o",
             file_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Ends counting: the system calls counted, or a negative number when none were.
  double Stop() {
    if (child_ <= 0) return -1;
    kill(child_, SIGINT);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    double count = -1;
    FILE* f = std::fopen(file_.c_str(), "r");
    if (f) {
      char line[512];
      while (std::fgets(line, sizeof line, f)) {
        double v;
        if (std::strstr(line, "raw_syscalls:sys_enter") && std::sscanf(line, "%lf,", &v) == 1) count = v;
      }
      std::fclose(f);
    }
    unlink(file_.c_str());
    return count;
  }

 private:
  pid_t child_ = -1;
  std::string file_;
};

// ---- The client side, the same for both servers ---------------------------------------------
struct Target {
  std::unique_ptr<kvproto::Connection> c;
  uint32_t uniqId = 0;
  uint32_t nextIrp = 0x1000;
  std::deque<Answer> early;  // answers read while a request was being written
};

// Writes a plain request without ever blocking while answers wait: the raw server answers
// before it reads on, so with megabytes in flight both sides could otherwise block on a full
// socket for good. Answers that arrive meanwhile are read and queued for NextAnswer. (Over
// TLS the service is the only peer, and it reads on while it answers.)
bool WriteDraining(Target& t, const Bytes& m) {
  if (t.c->tls()) return t.c->WriteAll(m);
  const int fd = t.c->fd();
  size_t done = 0;
  while (done < m.size()) {
    const ssize_t w = send(fd, m.data() + done, m.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, kDeadlineMs) <= 0) return false;
    // Bytes of a message are here: the peer has written or is writing that whole message.
    if (p.revents & POLLIN) {
      kvproto::Message msg;
      Answer a;
      if (!t.c->ReadMessage(&msg, kDeadlineMs)) return false;
      if (msg.kind == kvproto::kind::kUrb) {
        if (!ParseAnswer(msg, &a)) return false;
        t.early.push_back(a);
      }
    }
  }
  return true;
}

bool NextAnswer(Target& t, Answer* a) {
  if (t.early.empty()) return ReadAnswer(*t.c, a);
  *a = t.early.front();
  t.early.pop_front();
  return true;
}

bool Send(Target& t, uint32_t pipeKey, uint32_t length, const Bytes& payload, uint32_t* irp) {
  *irp = t.nextIrp++;
  const bool in = pipeKey == kInKey;
  return WriteDraining(t, kvproto::BuildUrb(kvproto::kind::kUrb, t.uniqId,
                                            kvproto::UrbHeader(*irp, kBulkFunction, in ? kInFlags : 0,
                                                               pipeKey, length),
                                            in ? Bytes() : payload));
}

// Depth 1: OUT then IN, one at a time, for about `seconds`; the mean time of one URB (ns).
double RoundTrip(Target& t, uint32_t size, double seconds, uint64_t* answered) {
  Bytes payload(size, 0x5A);
  uint64_t urbs = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    for (int i = 0; i < 16; ++i) {
      for (uint32_t key : {kOutKey, kInKey}) {
        uint32_t irp;
        Answer a;
        if (!Send(t, key, size, payload, &irp) || !NextAnswer(t, &a) || a.irp != irp ||
            a.status != 0) {
          std::fprintf(stderr, "round trip failed (irp %u status %#x)\n", irp, a.status);
          std::exit(1);
        }
        ++urbs;
      }
    }
  }
  *answered = urbs;
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(urbs);
}

// The first `count` URBs (OUT and IN of `size` alternately, one at a time): each one's time (ns).
std::vector<double> FirstRoundTrips(Target& t, uint32_t size, int count) {
  Bytes payload(size, 0x5A);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const uint32_t key = i % 2 ? kInKey : kOutKey;
    uint32_t irp;
    Answer a;
    const auto t0 = Clock::now();
    if (!Send(t, key, size, payload, &irp) || !NextAnswer(t, &a) || a.irp != irp || a.status != 0) {
      std::fprintf(stderr, "fresh round trip failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return times;
}

// Depth 8 each way: writes and reads of `size` kept in flight; bytes per second, both ways.
double Bulk(Target& t, uint32_t size, double seconds, uint64_t* answered) {
  constexpr uint32_t kDepth = 8;
  Bytes payload(size, 0xA5);
  uint64_t moved = 0, urbs = 0;
  uint32_t writesOut = 0, readsOut = 0;
  std::set<uint32_t> writeIrps;
  uint64_t inFifo = 0;  // bytes written and not yet asked for
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool stopping = false;
  while (!stopping || writesOut || readsOut) {
    if (!stopping && Clock::now() >= end) stopping = true;
    while (!stopping && writesOut < kDepth) {
      uint32_t irp;
      if (!Send(t, kOutKey, size, payload, &irp)) std::exit(1);
      writeIrps.insert(irp);
      ++writesOut;
      inFifo += size;
    }
    // A read is asked for only for data already written, so none waits on the device.
    while (readsOut < kDepth && inFifo >= size) {
      uint32_t irp;
      if (!Send(t, kInKey, size, {}, &irp)) std::exit(1);
      ++readsOut;
      inFifo -= size;
    }
    Answer a;
    if (!NextAnswer(t, &a) || a.status != 0) {
      std::fprintf(stderr, "bulk transfer failed (status %#x)\n", a.status);
      std::exit(1);
    }
    ++urbs;
    if (writeIrps.erase(a.irp)) {
      --writesOut;
      moved += size;
    } else {
      --readsOut;
      moved += a.dataBytes;
      inFifo += size - a.dataBytes;  // a short read leaves the rest in the FIFO
    }
  }
  // Drain what is left in the FIFO so the next block starts empty.
  while (inFifo) {
    uint32_t irp, n = uint32_t(std::min<uint64_t>(inFifo, 1u << 20));
    Answer a;
    if (!Send(t, kInKey, n, {}, &irp) || !NextAnswer(t, &a)) std::exit(1);
    inFifo -= a.dataBytes;
    ++urbs;
    if (!a.dataBytes) break;
  }
  *answered = urbs;
  return double(moved) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- The service ------------------------------------------------------------------------------
std::string ExeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

// Attaches to a loopback device other than the one with uniqId `avoid` (held by another session).
bool AttachKelvard(uint16_t port, Target* t, uint32_t avoid = 0) {
  t->c = kvproto::Connection::Dial(port);
  if (!t->c) return false;
  kvproto::LoginOptions o;
  o.handshake = kHandshake;
  o.flags = kvproto::hello::kPing;
  o.timeoutMs = kDeadlineMs;
  kvproto::LoginResult login = kvproto::Login(*t->c, o);
  kvproto::Push push;
  std::string why;
  if (!login.ok() || !kvproto::ReadPush(*t->c, login.server.flags, &push, &why, kDeadlineMs)) {
    std::fprintf(stderr, "login failed: %s %s\n", kvproto::ToString(login.step), why.c_str());
    return false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  bool found = false;
  for (const auto& d : push.devices) {
    if (d.vid == kVid && d.pid == kPid && d.uniqId != avoid) {
      t->uniqId = d.uniqId;
      found = true;
    }
  }
  while (!found && Clock::now() < deadline) {
    kvproto::Message m;
    kvproto::DevInfo info;
    if (!t->c->ReadUntil(kvproto::kind::kDevInfo, &m, kDeadlineMs)) break;
    if (kvproto::ParseDevInfo(m, login.server.flags, &info) && info.vid == kVid &&
        info.pid == kPid && info.uniqId != avoid) {
      t->uniqId = info.uniqId;
      found = true;
    }
  }
  if (!found) {
    std::fprintf(stderr, "the loopback device never reached the client\n");
    return false;
  }
  kvproto::Message m;
  kvproto::ConnectAnswer answer;
  if (!t->c->WriteAll(kvproto::BuildDevConnect(t->uniqId)) ||
      !t->c->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs) ||
      !kvproto::ParseConnectAnswer(m, &answer) || answer.status != 0) {
    std::fprintf(stderr, "connect to the device failed\n");
    return false;
  }
  Answer a;
  uint32_t irp = t->nextIrp++;
  return t->c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, t->uniqId,
                                          kvproto::UrbHeader(irp, kSelectConfiguration, 0, 0, 0, {1}), {})) &&
         ReadAnswer(*t->c, &a) && a.irp == irp && a.status == 0;
}

// CPU time the service's threads have used so far, in ns (load on the machine hardly moves
// the CPU one URB costs, unlike the time it takes).
double ServiceCpuNs(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  KeepBenchmarkHeap();
  int trials = 5;
  double seconds = 0.4;
  std::string only;
  bool noPerf = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-perf")) noPerf = true;
    if (i + 1 >= argc) break;
    if (!std::strcmp(argv[i], "--only")) only = argv[++i];
    else if (!std::strcmp(argv[i], "--trials")) trials = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(0.05, std::atof(argv[++i]));
  }
  // The programs of the same build tree: bench/ sits beside service/ and bin/.
  if (!std::getenv("KELVARD_BINARY_DIR")) {
    setenv("KELVARD_BINARY_DIR", (ExeDir() + "/..").c_str(), 1);
  }
  kvtest::ScopedRoot root;
  const uint16_t port = e2e::FreeTcpPort();
  if (!port || !e2e::SetServiceDword(u"PortNumber", port) ||
      !e2e::SetServiceDword(u"firstStart", 1) || !e2e::SetLogLevel(0) ||
      !e2e::WriteFile(e2e::BackupFile(), ShareRuleFile())) {
    std::fprintf(stderr, "could not prepare the service's root\n");
    return 1;
  }
  e2e::ServiceProcess service;
  if (!service.Start()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  if (e2e::RunTool({e2e::BuildPath("bin/kelvard-usbsim"), "device", "benchdev", "model=loopback",
                    "vid=1d5c", "pid=0e2f", "rev=0100", "serial=BENCH0001", "at=0:4"}) != 0 ||
      e2e::RunTool({e2e::BuildPath("bin/kelvard-usbsim"), "device", "benchdev2", "model=loopback",
                    "vid=1d5c", "pid=0e2f", "rev=0100", "serial=BENCH0002", "at=0:2.2"}) != 0) {
    std::fprintf(stderr, "could not plug the loopback devices\n");
    return 1;
  }
  Target kelvard, kelvardTls, raw;
  RawServer rawServer;
  raw.c = kvproto::Connection::Dial(rawServer.port());
  if (!raw.c || !AttachKelvard(port, &kelvard)) return 1;
  // TLS on for the sessions set up from now on; the plain one stays as it is.
  const std::string cli = e2e::BuildPath("cli/kelvardcli");
  // kelvardcli finds the API library where an installation puts it.
  const bool installed = e2e::InstallApiLibrary().empty();
  std::string said;
  // The protocol test client's certificates: the server's is made out to 127.0.0.1.
  kvproto::TestPki pki;
  bool tlsOn = installed && kvproto::MakeTestPki(root.path(), &pki);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{cli, "ssl", "cert", pki.serverCert},
        {cli, "ssl", "key", pki.serverKey},
        {cli, "ssl", "=1"}}) {
    if (tlsOn && e2e::RunTool(args, &said) != 0) {
      std::fprintf(stderr, "could not switch the service's TLS on (%s): %s\n", args[2].c_str(),
                   said.c_str());
      tlsOn = false;
    }
  }
  if (!tlsOn || !AttachKelvard(port, &kelvardTls, kelvard.uniqId) || !kelvardTls.c->tls()) {
    std::fprintf(stderr, "no session over TLS\n");
    raw.c.reset();
    kelvard.c.reset();
    service.Stop();
    return 1;
  }

  // The raw TLS twin: the raw server behind TLS of the same version as the service's.
  SSL_CTX* rawTlsCtx = SSL_CTX_new(TLS_server_method());
  if (!rawTlsCtx || SSL_CTX_use_certificate_chain_file(rawTlsCtx, pki.serverCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(rawTlsCtx, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "no raw TLS twin\n");
    return 1;
  }
  const std::string version = kelvardTls.c->TlsVersion();
  const int pinned = version == "TLSv1.3" ? TLS1_3_VERSION : version == "TLSv1.2" ? TLS1_2_VERSION : 0;
  if (pinned) {
    SSL_CTX_set_min_proto_version(rawTlsCtx, pinned);
    SSL_CTX_set_max_proto_version(rawTlsCtx, pinned);
  }
  Target rawTls;
  RawServer rawTlsServer(rawTlsCtx);
  rawTls.c = kvproto::Connection::Dial(rawTlsServer.port());
  if (!rawTls.c || !rawTls.c->StartTls({}, &said)) {
    std::fprintf(stderr, "no raw TLS twin: %s\n", said.c_str());
    return 1;
  }

  // What one block of one peer cost, per URB (message).
  struct Cost {
    std::vector<double> cpu, syscalls, switches;
  };
  struct Case {
    const char* name;
    bool roundTrip;
    uint32_t size;
    // By peer: raw, kelvard, kelvard over TLS, raw TLS twin.
    std::vector<double> value[4];
    Cost cost[4];
  };
  std::vector<Case> cases = {
      {"round trip 512 B, depth 1", true, 512, {}, {}},
      {"round trip 4 KiB, depth 1", true, 4096, {}, {}},
      {"round trip 64 KiB, depth 1", true, 65536, {}, {}},
      {"bulk 16 KiB, depth 8", false, 16u << 10, {}, {}},
      {"bulk 64 KiB, depth 8", false, 64u << 10, {}, {}},
      {"bulk 1 MiB, depth 8", false, 1u << 20, {}, {}},
  };
  if (!only.empty()) {
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&](const Case& c) { return std::string(c.name).find(only) == std::string::npos; }),
                cases.end());
  }
  if (noPerf) SyscallCount::Enabled() = false;
  Target* const targets[4] = {&raw, &kelvard, &kelvardTls, &rawTls};
  RawServer* const rawOf[4] = {&rawServer, nullptr, nullptr, &rawTlsServer};
  // A short warm-up of each, then the trials; the four take turns first (rotated by one each
  // trial).
  for (auto& c : cases) {
    for (Target* t : targets) {
      uint64_t urbs;
      c.roundTrip ? RoundTrip(*t, c.size, 0.05, &urbs) : Bulk(*t, c.size, 0.05, &urbs);
    }
  }
  for (int trial = 0; trial < trials; ++trial) {
    for (auto& c : cases) {
      for (int k = 0; k < 4; ++k) {
        const int which = (k + trial) % 4;
        Target& t = *targets[which];
        RawServer* r = rawOf[which];
        const pid_t pid = r ? getpid() : service.pid();
        const pid_t tid = r ? r->tid() : 0;
        auto cpuNow = [&] { return r ? r->CpuNs() : ServiceCpuNs(service.pid()); };
        SyscallCount calls;
        calls.Start(r ? "-t" : "-p", r ? tid : pid);
        if (SyscallCount::Enabled()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t urbs = 0;
        const double cpu0 = cpuNow(), switches0 = ContextSwitches(pid, tid);
        c.value[which].push_back(c.roundTrip ? RoundTrip(t, c.size, seconds, &urbs)
                                             : Bulk(t, c.size, seconds, &urbs));
        const double cpu = cpuNow() - cpu0, switches = ContextSwitches(pid, tid) - switches0;
        const double syscalls = calls.Stop();
        const double n = double(std::max<uint64_t>(urbs, 1));
        c.cost[which].cpu.push_back(cpu / n);
        c.cost[which].switches.push_back(switches / n);
        if (syscalls >= 0) c.cost[which].syscalls.push_back(syscalls / n);
      }
    }
  }
  auto median = [](const std::vector<double>& v) { return v.empty() ? -1.0 : Median(v); };
  auto figure = [](bool roundTrip, double v) {
    char b[32];
    if (roundTrip) std::snprintf(b, sizeof(b), "%.1f us", v / 1000);
    else std::snprintf(b, sizeof(b), "%.0f MB/s", v / 1e6);
    return std::string(b);
  };
  auto count = [](double v) {
    char b[16];
    if (v < 0) return std::string("-");
    std::snprintf(b, sizeof(b), "%.2f", v);
    return std::string(b);
  };
  char load[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(load, sizeof load, f)) load[0] = 0;
    std::fclose(f);
    if (char* nl = std::strchr(load, '\n')) *nl = 0;
  }
  std::printf("URB path end to end, %d trials of %.2f s blocks, load average %s on %u processors\n"
              "(round trip: time per URB, kelvard/raw, lower is better, goal <= 1.3; bulk: bytes per\n"
              "second both ways, kelvard/raw, higher is better, goal >= 0.9; per URB: CPU time,\n"
              "system calls and context switches of the service and of the raw server's thread)\n",
              trials, seconds, load, std::thread::hardware_concurrency());
  for (int tls = 0; tls < 2; ++tls) {
    const int mine = tls ? 2 : 1, theirs = tls ? 3 : 0;
    std::printf("\n%s\n", tls ? "TLS: kelvard over TLS against the raw TLS twin"
                              : "Plain: kelvard against the raw server");
    std::printf("%-27s %11s %11s %7s %7s %9s %9s %6s %6s %6s %6s %6s\n", "case", "raw (med.)",
                "kelvard", "min", "median", "CPU kv", "CPU raw", "CPU x", "sys kv", "sys rw",
                "csw kv", "csw rw");
    for (auto& c : cases) {
      std::vector<double> ratios, cpuRatios;
      for (size_t i = 0; i < c.value[mine].size() && i < c.value[theirs].size(); ++i) {
        ratios.push_back(c.value[mine][i] / c.value[theirs][i]);
        if (c.cost[theirs].cpu[i] > 0) cpuRatios.push_back(c.cost[mine].cpu[i] / c.cost[theirs].cpu[i]);
      }
      std::printf("%-27s %11s %11s %6.2fx %6.2fx %6.1f us %6.1f us %5.2fx %6s %6s %6s %6s\n", c.name,
                  figure(c.roundTrip, Median(c.value[theirs])).c_str(),
                  figure(c.roundTrip, Median(c.value[mine])).c_str(),
                  *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
                  Median(c.cost[mine].cpu) / 1000, Median(c.cost[theirs].cpu) / 1000,
                  cpuRatios.empty() ? 0.0 : Median(cpuRatios), count(median(c.cost[mine].syscalls)).c_str(),
                  count(median(c.cost[theirs].syscalls)).c_str(), count(Median(c.cost[mine].switches)).c_str(),
                  count(Median(c.cost[theirs].switches)).c_str());
    }
  }

  // The first round trips of a fresh connection: the plain session gives its device up to a
  // new session each time, against a new raw connection each time.
  if (only.empty() || std::string("fresh").find(only) != std::string::npos) {
    constexpr int kWindow = 100, kWindows = 10, kFresh = 3;
    std::vector<double> rawWin[kWindows], kvWin[kWindows];
    const uint32_t avoid = kelvardTls.uniqId;
    kelvard.c.reset();
    raw.c.reset();
    for (int i = 0; i < kFresh; ++i) {
      Target fresh, freshRaw;
      bool attached = false;
      for (int attempt = 0; attempt < 50 && !attached; ++attempt) {
        attached = AttachKelvard(port, &fresh, avoid);
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      freshRaw.c = kvproto::Connection::Dial(rawServer.port());
      if (!attached || !freshRaw.c) {
        std::fprintf(stderr, "no fresh connection\n");
        break;
      }
      for (Target* t : {&freshRaw, &fresh}) {
        const std::vector<double> times = FirstRoundTrips(*t, 512, kWindow * kWindows);
        for (int w = 0; w < kWindows; ++w) {
          std::vector<double> part(times.begin() + w * kWindow, times.begin() + (w + 1) * kWindow);
          (t == &fresh ? kvWin : rawWin)[w].push_back(Median(part));
        }
      }
    }
    std::printf("\nFresh connection: 512 B URBs (OUT, IN alternately) from the first on, median time "
                "per URB in windows of %d, over %d connections each\n", kWindow, kFresh);
    std::printf("%-12s %11s %11s %7s\n", "URBs", "raw", "kelvard", "ratio");
    for (int w = 0; w < kWindows && !kvWin[w].empty(); ++w) {
      char range[32];
      std::snprintf(range, sizeof range, "%d-%d", w * kWindow, (w + 1) * kWindow - 1);
      const double r = Median(rawWin[w]), k = Median(kvWin[w]);
      std::printf("%-12s %11s %11s %6.2fx\n", range, figure(true, r).c_str(), figure(true, k).c_str(), k / r);
    }
  }
  raw.c.reset();
  rawTls.c.reset();
  kelvard.c.reset();
  kelvardTls.c.reset();
  const int stopped = service.Stop();
  SSL_CTX_free(rawTlsCtx);
  return stopped == 0 ? 0 : 1;
}
