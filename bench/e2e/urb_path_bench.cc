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
// `perf stat` when it is there (else "-"), in one block per peer and case after the trials
// (a watched thread runs slower). The service's CPU per 512 B URB has a goal of at most 1.3
// times the raw server's CPU per message.
// Last, the first round trips of a fresh connection, in windows, against a fresh raw
// connection of the same kind (plain, and TLS against the raw TLS twin), with the CPU per URB
// of each: whether a new session is slow or dear at first for reasons of its own.
//
// Usage: urb_path_bench [--trials N] [--seconds S] [--only TEXT] [--no-perf]
//   S: the length of one block (default 0.4); TEXT: run only the cases whose name holds it
//   (for a profile of one case).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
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
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/steady_heap.h"
#include "pal/byte_order.h"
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

std::string ShareRuleFile() { return e2e::ShareRuleFile("bench", kVid, kPid, 256); }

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
// One connection at a time (a fresh one replaces the last). It reads on while answers wait to
// be sent (as the service's read thread and senders do), so neither side of a deep pipeline
// waits for the other; with nothing to send it blocks in the read itself. Per message it does
// no more than the wire needs: a read into a staging buffer (several messages per read), a
// large OUT body straight into the FIFO, an IN answer written from the FIFO itself. Every
// buffer is consumed by offsets and compacted only when the spent part is at least as large
// as what stays, so the work per byte is bounded whatever the message sizes. With a TLS
// context it speaks TLS through memory buffers, as the service does.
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
  // A byte buffer consumed from the front by offset: [begin, end) is live.
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0, begin = 0, end = 0;
    size_t live() const { return end - begin; }
    // Room for `n` more bytes at the end, keeping [keep, end) (keep <= begin) in place
    // relative to each other; returns how far the live bytes moved towards the front.
    size_t Reserve(size_t n, size_t keep) {
      if (end + n <= cap) return 0;
      const size_t kept = end - keep;
      if (keep >= kept && kept + n <= cap) {
        if (kept) std::memmove(data.get(), data.get() + keep, kept);
      } else {
        const size_t grown = std::max({cap * 2, kept + n, size_t(64) << 10});
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        if (kept) std::memcpy(bigger.get(), data.get() + keep, kept);
        data = std::move(bigger);
        cap = grown;
      }
      begin -= keep;
      end -= keep;
      return keep;
    }
  };

  // The loopback device: OUT data appended to the FIFO, IN data answered from it.
  struct Device {
    Buffer fifo;        // [begin, end): written, not yet read; [keep, begin): still being sent
    uint64_t base = 0;  // stream position of fifo.data[0]
    uint64_t Position(size_t at) const { return base + at; }
    uint8_t* Tail(size_t n, uint64_t keep) {
      base += fifo.Reserve(n, size_t(keep - base));
      return fifo.data.get() + fifo.end;
    }
  };

  // One answer: the request's header with status 0 and the length carried, then the data of
  // an IN transfer (taken from the FIFO, by stream position).
  struct Out {
    uint8_t head[kDataAt];
    uint64_t dataAt = 0;
    size_t dataBytes = 0;
    size_t sent = 0;  // of head and data together
  };

  static constexpr size_t kStage = 256 * 1024;  // staging buffer, also the largest read
  static constexpr size_t kDirect = 64 * 1024;  // OUT bodies from here on go straight in
  static constexpr uint32_t kMaxMessage = 64u << 20;

  // The state of one connection.
  struct Session {
    Buffer in;
    Device device;
    std::deque<Out> out;    // plain: answers not yet sent whole
    size_t directLeft = 0;  // bytes of an OUT body still to read straight into the FIFO
    Out directAnswer;       // its answer, queued once the body is in
    bool failed = false;

    // The oldest FIFO byte still needed: an answer not yet sent whole, or the next read.
    uint64_t Keep() const {
      uint64_t keep = device.Position(device.fifo.begin);
      for (const Out& o : out) {
        if (o.dataBytes) return std::min(keep, o.dataAt);
      }
      return keep;
    }
    // Fills *o from a request's first kDataAt bytes; the IN data comes from the FIFO now.
    void Answer(const uint8_t* request, Out* o) {
      const uint32_t pipeKey = pal::GetLe32(request + 8 + 4 + 18);
      const uint32_t want = pal::GetLe32(request + 8 + 4 + 22);
      std::memcpy(o->head, request, kDataAt);
      o->dataBytes = 0;
      o->sent = 0;
      if (pipeKey == kInKey) {
        o->dataBytes = std::min<size_t>(want, device.fifo.live());
        o->dataAt = device.Position(device.fifo.begin);
        device.fifo.begin += o->dataBytes;
      }
      pal::PutLe32(o->head + 4, uint32_t(kDataAt + o->dataBytes));
      pal::PutLe32(o->head + kStatusAt, 0);
      pal::PutLe32(o->head + 8 + 4 + 22, uint32_t(pipeKey == kOutKey ? want : o->dataBytes));
    }
    // Takes every whole message the staging buffer holds; answers go to emit. A large OUT
    // body whose start is here continues straight into the FIFO.
    template <class Emit>
    void Take(Emit&& emit) {
      while (!failed && directLeft == 0 && in.live() >= 8) {
        const uint8_t* m = in.data.get() + in.begin;
        const uint32_t kind = pal::GetLe32(m), length = pal::GetLe32(m + 4);
        const bool urb = kind == kvproto::kind::kUrb;
        if (length < (urb ? kDataAt : 8) || length > kMaxMessage) {
          failed = true;
          return;
        }
        const bool isOut = urb && in.live() >= kDataAt && pal::GetLe32(m + 8 + 4 + 18) == kOutKey;
        if (in.live() < length) {
          if (urb && in.live() < kDataAt) return;  // the next read brings the URB header
          if (!isOut || length - kDataAt < kDirect) {
            // Room for the rest of a small message.
            in.Reserve(length - in.live(), in.begin);
            return;
          }
          const size_t here = in.live() - kDataAt, body = length - kDataAt;
          std::memcpy(device.Tail(body, Keep()), m + kDataAt, here);
          device.fifo.end += here;
          directLeft = body - here;
          Answer(m, &directAnswer);
          in.begin = in.end = 0;
          return;
        }
        if (urb) {
          if (isOut) {
            const size_t body = length - kDataAt;
            std::memcpy(device.Tail(body, Keep()), m + kDataAt, body);
            device.fifo.end += body;
          }
          Out o;
          Answer(m, &o);
          emit(o);
        }
        in.begin += length;
      }
      if (in.live() == 0) in.begin = in.end = 0;
    }
    // Where the next read goes and how much it may take.
    uint8_t* ReadTarget(size_t* n) {
      if (directLeft) {
        *n = directLeft;
        return device.fifo.data.get() + device.fifo.end;
      }
      in.Reserve(kStage / 2, in.begin);
      *n = in.cap - in.end;
      return in.data.get() + in.end;
    }
    // `n` bytes arrived at ReadTarget.
    template <class Emit>
    void Arrived(size_t n, Emit&& emit) {
      if (directLeft) {
        device.fifo.end += n;
        directLeft -= n;
        if (directLeft == 0) emit(directAnswer);
      } else {
        in.end += n;
      }
      Take(emit);
    }
  };

  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      Session s;
      s.in.Reserve(kStage, 0);
      if (tls_)
        ServeTls(c, s);
      else
        ServePlain(c, s);
      close(c);
    }
  }

  // Sends what it can of the queued answers without blocking; false: the connection failed.
  static bool SendSome(int c, Session& s) {
    while (!s.out.empty()) {
      iovec iov[64];
      int count = 0;
      for (const Out& o : s.out) {
        if (count + 2 > 64) break;
        size_t skip = o.sent;
        if (skip < kDataAt) iov[count++] = {const_cast<uint8_t*>(o.head) + skip, kDataAt - skip};
        skip = skip > kDataAt ? skip - kDataAt : 0;
        if (o.dataBytes > skip) {
          uint8_t* d = s.device.fifo.data.get() + (o.dataAt - s.device.base) + skip;
          iov[count++] = {d, o.dataBytes - skip};
        }
      }
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = size_t(count);
      const ssize_t w = sendmsg(c, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      size_t done = size_t(w);
      while (done && !s.out.empty()) {
        Out& o = s.out.front();
        const size_t left = kDataAt + o.dataBytes - o.sent;
        if (done < left) {
          o.sent += done;
          break;
        }
        done -= left;
        s.out.pop_front();
      }
    }
    return true;
  }

  void ServePlain(int c, Session& s) {
    auto emit = [&](const Out& o) { s.out.push_back(o); };
    while (!s.failed) {
      if (!SendSome(c, s)) return;
      int flags = 0;
      if (!s.out.empty()) {
        // Answers wait for room: read on only when bytes are there.
        pollfd pf{c, POLLIN | POLLOUT, 0};
        if (poll(&pf, 1, -1) < 0 && errno != EINTR) return;
        if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        flags = MSG_DONTWAIT;
      }
      size_t room;
      uint8_t* at = s.ReadTarget(&room);
      const ssize_t r = recv(c, at, room, flags);
      if (r == 0) return;
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      s.Arrived(size_t(r), emit);
    }
  }

  void ServeTls(int c, Session& s) {
    SSL* ssl = SSL_new(tls_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    // Answers are encrypted at once (the TLS object copies them), into `sending`.
    Buffer sending;
    auto emit = [&](const Out& o) {
      size_t written = 0;
      if (SSL_write_ex(ssl, o.head, kDataAt, &written) != 1) s.failed = true;
      if (o.dataBytes && SSL_write_ex(ssl, s.device.fifo.data.get() + (o.dataAt - s.device.base),
                                      o.dataBytes, &written) != 1)
        s.failed = true;
    };
    std::vector<uint8_t> chunk(kStage);
    while (!s.failed) {
      // Decrypt all that arrived, answer every whole message.
      for (;;) {
        size_t room, got = 0;
        uint8_t* at = s.ReadTarget(&room);
        const int rc = SSL_read_ex(ssl, at, room, &got);
        if (rc == 1) {
          s.Arrived(got, emit);
          continue;
        }
        const int e = SSL_get_error(ssl, rc);
        if (e != SSL_ERROR_WANT_READ) s.failed = true;
        break;
      }
      // Move the records to the socket's queue; what does not fit waits.
      for (size_t k = BIO_ctrl_pending(out); k > 0; k = BIO_ctrl_pending(out)) {
        sending.Reserve(k, sending.begin);
        const int got = BIO_read(out, sending.data.get() + sending.end, int(k));
        if (got <= 0) break;
        sending.end += size_t(got);
      }
      while (sending.live()) {
        const ssize_t w = send(c, sending.data.get() + sending.begin, sending.live(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          sending.begin += size_t(w);
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        s.failed = true;
        break;
      }
      if (!sending.live()) sending.begin = sending.end = 0;
      if (s.failed) break;
      int flags = 0;
      if (sending.live()) {
        pollfd pf{c, POLLIN | POLLOUT, 0};
        if (poll(&pf, 1, -1) < 0 && errno != EINTR) break;
        if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        flags = MSG_DONTWAIT;
      }
      const ssize_t r = recv(c, chunk.data(), chunk.size(), flags);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      BIO_write(in, chunk.data(), int(r));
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
    // Spawned, not forked: a fork would mark every page of this process (the raw servers'
    // buffers among them) copy-on-write, and the raw server would then pay a page fault per
    // page it writes during the block it is measured in.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* args[] = {
        "perf", "stat",      "-x", ",",           "-e",   "raw_syscalls:sys_enter",
        how,    ids.c_str(), "-o", file_.c_str(), nullptr};
    pid_t child = -1;
    if (posix_spawnp(&child, "perf", &actions, nullptr, const_cast<char* const*>(args), environ) ==
        0)
      child_ = child;
    posix_spawn_file_actions_destroy(&actions);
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

double Median(std::vector<double> v);

// ---- The client side, the same for both servers ---------------------------------------------
// The client keeps its costs per URB small and alike for every peer: a request is built once
// per pipe and size and only its IRP changes, and answers are read into one buffer that only
// grows (a message built and zero-filled per URB cost the client as much as the raw server's
// whole work on 1 MiB transfers, and so flattened every ratio towards 1).
struct Target {
  std::unique_ptr<kvproto::Connection> c;
  uint32_t uniqId = 0;
  uint32_t nextIrp = 0x1000;
  std::deque<Answer> early;  // answers read while a request was being written
  std::map<std::pair<uint32_t, uint32_t>, Bytes> requests;  // by pipe key and length
  Bytes in;                                                 // the last message read
  const char* name = "";                                    // for a failure's message
};

// The next message into t.in; its kind and length.
bool ReadInto(Target& t, uint32_t* kind, size_t* length) {
  uint8_t head[8];
  if (!t.c->ReadExact(head, 8, kDeadlineMs)) return false;
  *kind = pal::GetLe32(head);
  *length = pal::GetLe32(head + 4);
  if (*length < 8 || *length > (64u << 20)) return false;
  if (t.in.size() < *length) t.in.resize(*length);
  std::memcpy(t.in.data(), head, 8);
  return *length == 8 || t.c->ReadExact(t.in.data() + 8, *length - 8, kDeadlineMs);
}

// The next URB answer (other messages are skipped).
bool ReadUrbAnswer(Target& t, Answer* a) {
  for (;;) {
    uint32_t kind;
    size_t length;
    if (!ReadInto(t, &kind, &length)) return false;
    if (kind != kvproto::kind::kUrb) continue;
    if (length < kDataAt) return false;
    a->irp = pal::GetLe32(t.in.data() + kIrpAt);
    a->status = pal::GetLe32(t.in.data() + kStatusAt);
    a->dataBytes = length - kDataAt;
    return true;
  }
}

// Writes a request without ever blocking while answers wait, plain or TLS alike: with
// megabytes in flight a client that only writes and a peer that stops reading while its
// answers wait for room would otherwise block each other for good (the service gives such a
// peer up after its write time-out). Answers that arrive meanwhile are read and queued for
// NextAnswer. Plain bytes go from the request itself; TLS records from the connection's queue.
bool WriteDraining(Target& t, const Bytes& m) {
  const int fd = t.c->fd();
  const bool tls = t.c->tls();
  size_t done = 0;
  if (tls && !t.c->WriteQueued(m.data(), m.size())) return false;
  for (;;) {
    if (tls) {
      if (!t.c->SendQueued()) return false;
      if (!t.c->queued()) return true;
    } else {
      while (done < m.size()) {
        const ssize_t w = send(fd, m.data() + done, m.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        done += size_t(w);
      }
      if (done == m.size()) return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, kDeadlineMs) <= 0) return false;
    // Bytes of a message are here: the peer has written or is writing that whole message.
    if (p.revents & POLLIN) {
      Answer a;
      if (!ReadUrbAnswer(t, &a)) return false;
      t.early.push_back(a);
    }
  }
}

bool NextAnswer(Target& t, Answer* a) {
  if (t.early.empty()) return ReadUrbAnswer(t, a);
  *a = t.early.front();
  t.early.pop_front();
  return true;
}

// The service of this run, stopped by a run that cannot go on (it would outlive the run).
e2e::ServiceProcess* g_service = nullptr;

// A run that cannot go on says where it stopped, with which peer and why (a read's outcome or
// the last system error), stops the service and keeps the root with its log.
[[noreturn]] void Fail(const Target& t, const char* what) {
  const int error = errno;
  const char* why = std::strerror(error);
  switch (t.c ? t.c->last() : kvproto::Connection::Status::kOk) {
    case kvproto::Connection::Status::kTimeout:
      why = "no answer in time";
      break;
    case kvproto::Connection::Status::kClosed:
      why = "the peer closed the connection";
      break;
    default:
      break;
  }
  std::fprintf(stderr, "%s: %s (%s)\n", t.name, what, why);
  if (g_service && g_service->pid() > 0) {
    std::fprintf(stderr, "the service's log stays under %s\n", std::getenv("KELVARD_ROOT"));
    g_service->Stop();
  }
  std::exit(1);
}

bool Send(Target& t, uint32_t pipeKey, uint32_t length, const Bytes& payload, uint32_t* irp) {
  *irp = t.nextIrp++;
  Bytes& m = t.requests[{pipeKey, length}];
  if (m.empty()) {
    const bool in = pipeKey == kInKey;
    m = kvproto::BuildUrb(
        kvproto::kind::kUrb, t.uniqId,
        kvproto::UrbHeader(*irp, kBulkFunction, in ? kInFlags : 0, pipeKey, length),
        in ? Bytes() : payload);
  }
  pal::PutLe32(m.data() + kIrpAt, *irp);
  return WriteDraining(t, m);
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
        if (!Send(t, key, size, payload, &irp)) Fail(t, "round trip request not sent");
        if (!NextAnswer(t, &a)) Fail(t, "round trip answer not read");
        if (a.irp != irp || a.status != 0) {
          std::fprintf(stderr, "irp %u: answer for irp %u, status %#x\n", irp, a.irp, a.status);
          Fail(t, "round trip answer wrong");
        }
        ++urbs;
      }
    }
  }
  *answered = urbs;
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(urbs);
}

// The first URBs of a connection (OUT and IN of `size` alternately, one at a time), in windows
// [bounds[w], bounds[w + 1]): per window the median time of one URB and the peer's CPU per URB
// (cpuNow: the CPU the peer has used so far, in ns; read between URBs, outside the times).
struct Windows {
  std::vector<double> time, cpu;
};
Windows FirstRoundTrips(Target& t, uint32_t size, const std::vector<int>& bounds,
                        const std::function<double()>& cpuNow) {
  Bytes payload(size, 0x5A);
  Windows out;
  std::vector<double> times;
  for (size_t w = 0; w + 1 < bounds.size(); ++w) {
    times.clear();
    const double cpu0 = cpuNow();
    for (int i = bounds[w]; i < bounds[w + 1]; ++i) {
      const uint32_t key = i % 2 ? kInKey : kOutKey;
      uint32_t irp;
      Answer a;
      const auto t0 = Clock::now();
      if (!Send(t, key, size, payload, &irp) || !NextAnswer(t, &a))
        Fail(t, "fresh round trip failed");
      if (a.irp != irp || a.status != 0) Fail(t, "fresh round trip answer wrong");
      times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    out.cpu.push_back((cpuNow() - cpu0) / double(times.size()));
    out.time.push_back(Median(times));
  }
  return out;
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
      if (!Send(t, kOutKey, size, payload, &irp)) Fail(t, "bulk OUT request not sent");
      writeIrps.insert(irp);
      ++writesOut;
      inFifo += size;
    }
    // A read is asked for only for data already written, so none waits on the device.
    while (readsOut < kDepth && inFifo >= size) {
      uint32_t irp;
      if (!Send(t, kInKey, size, {}, &irp)) Fail(t, "bulk IN request not sent");
      ++readsOut;
      inFifo -= size;
    }
    Answer a;
    if (!NextAnswer(t, &a)) Fail(t, "bulk answer not read");
    if (a.status != 0) {
      std::fprintf(stderr, "irp %u: status %#x\n", a.irp, a.status);
      Fail(t, "bulk transfer failed");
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
    if (!Send(t, kInKey, n, {}, &irp) || !NextAnswer(t, &a))
      Fail(t, "the drain after a bulk block failed");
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
  g_service = &service;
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
  kelvard.name = "kelvard";
  kelvardTls.name = "kelvard over TLS";
  raw.name = "raw server";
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
  rawTls.name = "raw TLS twin";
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
  // One block of one peer: its figure, and per URB the peer's CPU and context switches.
  auto runBlock = [&](Case& c, int which, uint64_t* urbs) {
    Target& t = *targets[which];
    return c.roundTrip ? RoundTrip(t, c.size, seconds, urbs) : Bulk(t, c.size, seconds, urbs);
  };
  for (int trial = 0; trial < trials; ++trial) {
    for (auto& c : cases) {
      for (int k = 0; k < 4; ++k) {
        const int which = (k + trial) % 4;
        RawServer* r = rawOf[which];
        const pid_t pid = r ? getpid() : service.pid();
        const pid_t tid = r ? r->tid() : 0;
        auto cpuNow = [&] { return r ? r->CpuNs() : ServiceCpuNs(service.pid()); };
        uint64_t urbs = 0;
        const double cpu0 = cpuNow(), switches0 = ContextSwitches(pid, tid);
        c.value[which].push_back(runBlock(c, which, &urbs));
        const double cpu = cpuNow() - cpu0, switches = ContextSwitches(pid, tid) - switches0;
        const double n = double(std::max<uint64_t>(urbs, 1));
        c.cost[which].cpu.push_back(cpu / n);
        c.cost[which].switches.push_back(switches / n);
      }
    }
  }
  // System calls are counted in blocks of their own after the trials: a thread that perf
  // watches runs slower (the raw servers' threads several times over on 1 MiB messages), so
  // the timed blocks run unwatched.
  if (SyscallCount::Enabled()) {
    for (auto& c : cases) {
      for (int which = 0; which < 4; ++which) {
        RawServer* r = rawOf[which];
        SyscallCount calls;
        calls.Start(r ? "-t" : "-p", r ? r->tid() : service.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
        uint64_t urbs = 0;
        runBlock(c, which, &urbs);
        const double syscalls = calls.Stop();
        if (syscalls >= 0)
          c.cost[which].syscalls.push_back(syscalls / double(std::max<uint64_t>(urbs, 1)));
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

  // The first round trips of a fresh connection, against a fresh raw connection of the same
  // kind each time: over TLS (a session set up now speaks TLS) against the raw TLS twin, then,
  // with the service's TLS switched off, plain against the raw server. The plain session gives
  // its device up to the new sessions; the TLS one keeps the other.
  if (only.empty() || std::string("fresh").find(only) != std::string::npos) {
    // The very first URB and the next nine apart, then widening windows: a warm-up shows as
    // early windows slower or dearer in CPU than late ones.
    const std::vector<int> bounds = {0, 1, 10, 50, 100, 200, 300, 500, 1000, 2000, 5000};
    const size_t windows = bounds.size() - 1;
    constexpr int kFresh = 3;
    // By kind (0 plain, 1 TLS) and window: each connection's median time and CPU per URB.
    std::vector<double> rawTime[2][16], kvTime[2][16], rawCpu[2][16], kvCpu[2][16];
    const uint32_t avoid = kelvardTls.uniqId;
    kelvard.c.reset();
    raw.c.reset();
    rawTls.c.reset();
    bool measured[2] = {false, false};
    for (int tls = 1; tls >= 0; --tls) {
      if (!tls && e2e::RunTool({cli, "ssl", "=0"}, &said) != 0) {
        std::fprintf(stderr, "could not switch the service's TLS off: %s\n", said.c_str());
        break;
      }
      RawServer& server = tls ? rawTlsServer : rawServer;
      for (int i = 0; i < kFresh; ++i) {
        Target fresh, freshRaw;
        fresh.name = tls ? "fresh session over TLS" : "fresh session";
        freshRaw.name = tls ? "fresh raw TLS connection" : "fresh raw connection";
        bool attached = false;
        for (int attempt = 0; attempt < 50 && !attached; ++attempt) {
          attached = AttachKelvard(port, &fresh, avoid) && fresh.c->tls() == bool(tls);
          if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        freshRaw.c = kvproto::Connection::Dial(server.port());
        if (!attached || !freshRaw.c || (tls && !freshRaw.c->StartTls({}, &said))) {
          std::fprintf(stderr, "no fresh %s connection\n", tls ? "TLS" : "plain");
          break;
        }
        const Windows r = FirstRoundTrips(freshRaw, 512, bounds, [&] { return server.CpuNs(); });
        const Windows k =
            FirstRoundTrips(fresh, 512, bounds, [&] { return ServiceCpuNs(service.pid()); });
        for (size_t w = 0; w < windows; ++w) {
          rawTime[tls][w].push_back(r.time[w]);
          rawCpu[tls][w].push_back(r.cpu[w]);
          kvTime[tls][w].push_back(k.time[w]);
          kvCpu[tls][w].push_back(k.cpu[w]);
        }
        measured[tls] = true;
      }
    }
    for (int tls = 0; tls < 2; ++tls) {
      if (!measured[tls]) continue;
      std::printf(
          "\nFresh %s: 512 B URBs (OUT, IN alternately) from the first on, in windows; "
          "median over %d connections\nof each one's median time per URB, and CPU per "
          "URB of the service (all its threads) and of the raw server's thread\n",
          tls ? "connection over TLS, against the raw TLS twin"
              : "plain connection, against the raw server",
          kFresh);
      std::printf("%-12s %11s %11s %7s %9s %9s %6s\n", "URBs", "raw", "kelvard", "ratio", "CPU kv",
                  "CPU raw", "CPU x");
      for (size_t w = 0; w < windows; ++w) {
        char range[32];
        std::snprintf(range, sizeof range, "%d-%d", bounds[w], bounds[w + 1] - 1);
        const double r = Median(rawTime[tls][w]), k = Median(kvTime[tls][w]);
        const double rc = Median(rawCpu[tls][w]), kc = Median(kvCpu[tls][w]);
        std::printf("%-12s %11s %11s %6.2fx %6.1f us %6.1f us %5.2fx\n", range,
                    figure(true, r).c_str(), figure(true, k).c_str(), k / r, kc / 1000, rc / 1000,
                    rc > 0 ? kc / rc : 0.0);
      }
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
