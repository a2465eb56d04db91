// The URB path end to end: the release kelvard program, started here with a root of its own and
// the simulated world's bulk loopback device shared, against a raw TCP server in this process
// that speaks the same framing and answers as the loopback device does (a byte FIFO: bulk OUT
// appends, bulk IN takes). One client program drives both the same way:
//   - round trip: one bulk OUT then one bulk IN of 512 B or 4 KiB at a time (depth 1); the
//     figure is the time of one URB; the ratio kelvard / raw (lower is better);
//   - bulk: 16 KiB, 64 KiB and 1 MiB, eight writes and eight reads in flight; the figure is the
//     bytes moved per second, both ways counted; the ratio kelvard / raw (higher is better).
// Raw and kelvard blocks alternate within each trial, so load on the machine falls on both
// alike; the table gives each ratio's minimum and median over the trials, and the service's
// CPU time per URB (all its threads), which load on the machine hardly moves.
// A second session of the same service runs over TLS (switched on with kelvardcli after the
// plain session is set up, so both live side by side); its blocks alternate with the other two
// and a second table gives TLS on / TLS off for each case (higher is better).
//
// Usage: urb_path_bench [--trials N] [--seconds S] [--only TEXT]
//   S: the length of one block (default 0.4); TEXT: run only the cases whose name holds it
//   (for a profile of one case).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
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
class RawServer {
 public:
  RawServer() {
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
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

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
  void Serve() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The FIFO: bytes [unread, fifo.size()) are not read yet; compacted once the read part dominates.
    Bytes fifo, message;
    size_t unread = 0;
    for (;;) {
      uint8_t head[8];
      if (!ReadAll(c, head, 8)) break;
      uint32_t kind, length;
      std::memcpy(&kind, head, 4);
      std::memcpy(&length, head + 4, 4);
      if (length < 8 || length > (64u << 20)) break;
      message.resize(length);
      std::memcpy(message.data(), head, 8);
      if (!ReadAll(c, message.data() + 8, length - 8)) break;
      if (kind != kvproto::kind::kUrb || length < kDataAt) continue;
      uint32_t pipeKey, want;
      std::memcpy(&pipeKey, message.data() + 8 + 4 + 18, 4);
      std::memcpy(&want, message.data() + 8 + 4 + 22, 4);
      const uint8_t* data = nullptr;
      size_t n = 0;
      if (pipeKey == kOutKey) {
        if (unread > (1u << 20) && unread > fifo.size() / 2) {
          fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(unread));
          unread = 0;
        }
        fifo.insert(fifo.end(), message.begin() + kDataAt, message.end());
      } else if (pipeKey == kInKey) {
        n = std::min<size_t>(want, fifo.size() - unread);
        data = fifo.data() + unread;
        unread += n;
      }
      // The answer: the request's header with status 0 and the length carried, then the data.
      uint8_t answer[kDataAt];
      std::memcpy(answer, message.data(), kDataAt);
      uint32_t total = uint32_t(kDataAt + n), zero = 0,
               carried = uint32_t(pipeKey == kOutKey ? want : n);
      std::memcpy(answer + 4, &total, 4);
      std::memcpy(answer + kStatusAt, &zero, 4);
      std::memcpy(answer + 8 + 4 + 22, &carried, 4);
      iovec iov[2] = {{answer, kDataAt}, {const_cast<uint8_t*>(data), n}};
      if (!WriteAll(c, iov, n ? 2 : 1)) break;
    }
    close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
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
  for (int i = 1; i + 1 < argc; ++i) {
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
  const std::string lib = PalProgramFilesDir();
  std::error_code ec;
  std::filesystem::create_directories(lib, ec);
  ::chmod(lib.c_str(), 0755);
  std::filesystem::copy_file(e2e::BuildPath("apilib/libkelvard.so"), lib + "/libkelvard.so",
                             std::filesystem::copy_options::overwrite_existing, ec);
  std::string said;
  // The protocol test client's certificates: the server's is made out to 127.0.0.1.
  kvproto::TestPki pki;
  bool tlsOn = !ec && kvproto::MakeTestPki(root.path(), &pki);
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

  struct Case {
    const char* name;
    bool roundTrip;
    uint32_t size;
    std::vector<double> ratios;
    std::vector<double> raw, measured;
    std::vector<double> tlsRatios;  // TLS on / TLS off, higher is better
    std::vector<double> tls;
    std::vector<double> cpu, tlsCpu;  // the service's CPU time per URB (ns)
  };
  std::vector<Case> cases = {
      {"round trip 512 B, depth 1", true, 512, {}, {}, {}, {}, {}, {}, {}},
      {"round trip 4 KiB, depth 1", true, 4096, {}, {}, {}, {}, {}, {}, {}},
      {"round trip 64 KiB, depth 1", true, 65536, {}, {}, {}, {}, {}, {}, {}},
      {"bulk 16 KiB, depth 8", false, 16u << 10, {}, {}, {}, {}, {}, {}, {}},
      {"bulk 64 KiB, depth 8", false, 64u << 10, {}, {}, {}, {}, {}, {}, {}},
      {"bulk 1 MiB, depth 8", false, 1u << 20, {}, {}, {}, {}, {}, {}, {}},
  };
  if (!only.empty()) {
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&](const Case& c) { return std::string(c.name).find(only) == std::string::npos; }),
                cases.end());
  }
  // A short warm-up of each, then the trials; the three take turns first (raw, kelvard,
  // kelvard over TLS, rotated by one each trial).
  Target* const targets[3] = {&raw, &kelvard, &kelvardTls};
  for (auto& c : cases) {
    for (Target* t : targets) {
      uint64_t urbs;
      c.roundTrip ? RoundTrip(*t, c.size, 0.05, &urbs) : Bulk(*t, c.size, 0.05, &urbs);
    }
  }
  for (int trial = 0; trial < trials; ++trial) {
    for (auto& c : cases) {
      double v[3] = {};
      for (int k = 0; k < 3; ++k) {
        const int which = (k + trial) % 3;
        Target& t = *targets[which];
        uint64_t urbs = 0;
        const double cpu0 = ServiceCpuNs(service.pid());
        v[which] = c.roundTrip ? RoundTrip(t, c.size, seconds, &urbs) : Bulk(t, c.size, seconds, &urbs);
        const double perUrb = (ServiceCpuNs(service.pid()) - cpu0) / double(std::max<uint64_t>(urbs, 1));
        if (which == 1) c.cpu.push_back(perUrb);
        if (which == 2) c.tlsCpu.push_back(perUrb);
      }
      c.raw.push_back(v[0]);
      c.measured.push_back(v[1]);
      c.tls.push_back(v[2]);
      c.ratios.push_back(v[1] / v[0]);
      // Round trips are times: off / on, so that for both kinds higher means TLS costs less.
      c.tlsRatios.push_back(c.roundTrip ? v[1] / v[2] : v[2] / v[1]);
    }
  }
  std::printf("URB path end to end, %d trials of %.2f s blocks (round trip: time per URB, "
              "kelvard/raw, lower is better; bulk: bytes per second, kelvard/raw, higher is "
              "better)\n",
              trials, seconds);
  std::printf("%-28s %14s %14s %10s %10s %12s\n", "case", "raw (median)", "kelvard (med.)",
              "ratio min", "ratio med", "CPU/URB med");
  for (auto& c : cases) {
    const bool rt = c.roundTrip;
    double rawMed = Median(c.raw), kvMed = Median(c.measured);
    char a[32], b[32];
    if (rt) {
      std::snprintf(a, sizeof(a), "%.1f us", rawMed / 1000);
      std::snprintf(b, sizeof(b), "%.1f us", kvMed / 1000);
    } else {
      std::snprintf(a, sizeof(a), "%.0f MB/s", rawMed / 1e6);
      std::snprintf(b, sizeof(b), "%.0f MB/s", kvMed / 1e6);
    }
    std::printf("%-28s %14s %14s %9.2fx %9.2fx %9.1f us\n", c.name, a, b,
                *std::min_element(c.ratios.begin(), c.ratios.end()), Median(c.ratios),
                Median(c.cpu) / 1000);
  }
  std::printf("\nTLS on / TLS off, the same service and device (round trip: time off/on; bulk: "
              "bytes per second on/off; higher is better)\n");
  std::printf("%-28s %14s %14s %10s %10s %12s\n", "case", "off (median)", "on (median)", "ratio min",
              "ratio med", "CPU/URB on");
  for (auto& c : cases) {
    double offMed = Median(c.measured), onMed = Median(c.tls);
    char a[32], b[32];
    if (c.roundTrip) {
      std::snprintf(a, sizeof(a), "%.1f us", offMed / 1000);
      std::snprintf(b, sizeof(b), "%.1f us", onMed / 1000);
    } else {
      std::snprintf(a, sizeof(a), "%.0f MB/s", offMed / 1e6);
      std::snprintf(b, sizeof(b), "%.0f MB/s", onMed / 1e6);
    }
    std::printf("%-28s %14s %14s %9.2fx %9.2fx %9.1f us\n", c.name, a, b,
                *std::min_element(c.tlsRatios.begin(), c.tlsRatios.end()), Median(c.tlsRatios),
                Median(c.tlsCpu) / 1000);
  }
  raw.c.reset();
  kelvard.c.reset();
  kelvardTls.c.reset();
  return service.Stop() == 0 ? 0 : 1;
}
