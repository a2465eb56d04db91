// The transfer optimizers end to end: the release kelvard program, started here with a root of
// its own and the simulated world's RAM disk and keyboard devices shared, and clients of the
// protocol over loopback TCP.
//   - mass storage: 64 KiB READ(10) and WRITE(10) commands one after the other, through a relay
//     in this process that holds every chunk for half the added round trip each way (0.2 ms
//     and 1 ms). The optimised client announced mass-storage optimization and sends a command
//     as one kind-18 message; the plain client (the baseline) sends the command's CBW, data
//     and CSW URBs one by one, each after the answer of the one before, as a mass-storage
//     driver does. The figure is the bytes moved per second; the ratio optimised / plain
//     (higher is better).
//   - HID: the time from a report entering the keyboard (through the world's control socket)
//     to its answer at the client, with interrupt caching at each level (kind-7 answers) and,
//     as the baseline, without it (the client keeps one interrupt URB pending and sends the
//     next after each answer). The figure is the median latency; the ratio cached / plain
//     (lower is better). At levels 1 to 9 the service sends buffered answers once per period
//     of the level (100 ms down to 30 ms), so a report waits for the next send: half a period
//     on average, by design. A key is pressed with no regard to that timing, so each report
//     enters after a pause drawn evenly over one whole period of the level (the previous
//     answer left on a send, so a shorter span would put every report early in the period
//     and measure a longer wait than a user sees); the table shows that design wait beside
//     the figures. On loopback one report at a time, caching can only add to the plain path:
//   - HID stream: what caching is for. A burst of reports, one every 4 ms (a mouse in
//     motion), into a keyboard whose client sits behind a delay relay; the plain client keeps
//     two URBs pending and sends the next after each answer, as a host's HID driver does, so
//     once the round trip outlasts two reports the reports queue in the device; the cached
//     client's one URB keeps the pipe polled by the service, at level 10 (the default). The
//     figure is the median time from a report entering the device to its answer; the ratio
//     cached / plain (lower is better).
// Baseline and optimised blocks alternate within each trial; the table gives each ratio's
// minimum and median over the trials.
//
// Usage: usb_optimizer_bench [--trials N] [--seconds S] [--reports R]
//   S: the length of one mass-storage block (default 0.5); R: reports per HID block (20).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/steady_heap.h"
#include "drivers/sim/world.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"
#include "usb/hid_optimizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvproto::Bytes;

constexpr char kHandshake[] = "KelvardUsbShareV6.3!";
constexpr int kDeadlineMs = 60000;
constexpr uint16_t kVid = 0x1d5c, kDiskPid = 0x0e30, kPlainHidPid = 0x0e31, kCachedHidPid = 0x0e32,
                   kPlainStreamPid = 0x0e33, kCachedStreamPid = 0x0e34;
constexpr uint32_t kOutKey = 0x202, kInKey = 0x281, kHidKey = 0x381;
constexpr uint32_t kChunk = 64u << 10, kBlock = 512, kDiskBlocks = 4096;
constexpr uint16_t kBulkFunction = 9, kSelectConfiguration = 256;
constexpr uint32_t kInFlags = 3;  // transfer direction in, short transfer ok

std::string Rule(const char* name, uint16_t pid) {
  return "<rule>\r\n<devicerule RuleName=\"" + std::string(name) +
         "\" DevicePass=\"\" TSmask=\"0\" Share=\"1\" Enable=\"1\" ForceDisconnect=\"0\" "
         "RuleTTL=\"0\" NewSerial=\"\" NewName=\"\" CachingLevel=\"10\" PostponeShare=\"0\"/>\r\n"
         "<deviceinfo Vid=\"" + std::to_string(kVid) + "\" Pid=\"" + std::to_string(pid) +
         "\" bcdDevice=\"256\" Serial=\"\" Port_low=\"4294967295\" Port_high=\"4294967295\" "
         "IfaceCnt=\"4294967295\" >\r\n</deviceinfo>\r\n</rule>\r\n";
}

std::string ShareRuleFile() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<xml product=\"Quillory (Server)\" version=\"3\">\r\n" +
         Rule("bench disk", kDiskPid) + Rule("bench keyboard", kPlainHidPid) +
         Rule("bench cached keyboard", kCachedHidPid) + Rule("bench stream", kPlainStreamPid) +
         Rule("bench cached stream", kCachedStreamPid) + "</xml>\r\n";
}

// The service this run started: a failed run must not leave it running.
std::atomic<pid_t> g_servicePid{-1};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "usb_optimizer_bench: %s\n", what);
  if (const pid_t pid = g_servicePid.load(); pid > 0) kill(pid, SIGKILL);
  std::exit(1);
}

// ---- The delay relay: every chunk waits half the added round trip in each direction --------
class DelayRelay {
 public:
  explicit DelayRelay(uint16_t target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Fail("relay listen");
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~DelayRelay() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
    if (accept_.joinable()) accept_.join();
    for (auto& t : threads_) t.join();
    close(listen_);
    for (int fd : fds_) close(fd);
  }
  uint16_t port() const { return port_; }
  // The added round trip, in microseconds.
  void SetRoundTripUs(int64_t us) { halfUs_ = us / 2; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  struct Direction {
    std::mutex m;
    std::deque<Chunk> queue;
  };

  void Accept() {
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Fail("relay connect");
    int one = 1;
    for (int fd : {client, server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fds_ = {client, server};
    for (int d = 0; d < 2; ++d) {
      const int from = d ? server : client, to = d ? client : server;
      threads_.emplace_back([this, from, d] { Read(from, &directions_[d]); });
      threads_.emplace_back([this, to, d] { Write(to, &directions_[d]); });
    }
  }
  void Read(int fd, Direction* dir) {
    std::vector<uint8_t> buffer(256u << 10);
    for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      Chunk c{Clock::now() + std::chrono::microseconds(halfUs_.load()),
              std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
      {
        std::lock_guard<std::mutex> l(dir->m);
        dir->queue.push_back(std::move(c));
      }
      cv_.notify_all();
    }
    stop_ = true;
    cv_.notify_all();
  }
  void Write(int fd, Direction* dir) {
    for (;;) {
      Chunk c;
      {
        std::unique_lock<std::mutex> l(dir->m);
        cv_.wait(l, [&] { return stop_ || !dir->queue.empty(); });
        if (dir->queue.empty()) return;
        c = std::move(dir->queue.front());
        dir->queue.pop_front();
      }
      std::this_thread::sleep_until(c.due);
      size_t at = 0;
      while (at < c.bytes.size()) {
        ssize_t n = send(fd, c.bytes.data() + at, c.bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += size_t(n);
      }
    }
  }

  uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> halfUs_{0};
  std::condition_variable cv_;
  Direction directions_[2];
  std::vector<int> fds_;
  std::thread accept_;
  std::vector<std::thread> threads_;
};

// ---- Clients -----------------------------------------------------------------------------------
struct Client {
  std::unique_ptr<kvproto::Connection> c;
  uint32_t uniqId = 0;
  uint32_t nextIrp = 0x1000;
  uint32_t tag = 0;
  int outstanding = 0;  // interrupt URBs pending for the stream's plain client
};

// Logs in on `port` and attaches the first offered device with `pid` that `taken` does not
// hold yet; `features` go with it; configuration 1 is selected.
void Attach(uint16_t port, uint32_t helloFlags, uint16_t pid, const Bytes& features,
            std::vector<uint32_t>* taken, Client* client) {
  client->c = kvproto::Connection::Dial(port);
  if (!client->c) Fail("dial");
  kvproto::LoginOptions o;
  o.handshake = kHandshake;
  o.flags = helloFlags;
  o.timeoutMs = kDeadlineMs;
  kvproto::LoginResult login = kvproto::Login(*client->c, o);
  kvproto::Push push;
  std::string why;
  if (!login.ok() || !kvproto::ReadPush(*client->c, login.server.flags, &push, &why, kDeadlineMs)) {
    Fail("login");
  }
  auto wanted = [&](const kvproto::DevInfo& d) {
    return d.vid == kVid && d.pid == pid && std::find(taken->begin(), taken->end(), d.uniqId) == taken->end();
  };
  bool found = false;
  for (const auto& d : push.devices) {
    if (!found && wanted(d)) {
      client->uniqId = d.uniqId;
      found = true;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!found && Clock::now() < deadline) {
    kvproto::Message m;
    kvproto::DevInfo info;
    if (!client->c->ReadUntil(kvproto::kind::kDevInfo, &m, kDeadlineMs)) break;
    if (kvproto::ParseDevInfo(m, login.server.flags, &info) && wanted(info)) {
      client->uniqId = info.uniqId;
      found = true;
    }
  }
  if (!found) Fail("a device never reached the client");
  taken->push_back(client->uniqId);
  if (!features.empty() && !client->c->WriteAll(kvproto::BuildDevOptions(client->uniqId, features))) {
    Fail("device options");
  }
  kvproto::Message m;
  kvproto::ConnectAnswer answer;
  if (!client->c->WriteAll(kvproto::BuildDevConnect(client->uniqId)) ||
      !client->c->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs) ||
      !kvproto::ParseConnectAnswer(m, &answer) || answer.status != 0) {
    Fail("connect");
  }
  const uint32_t irp = client->nextIrp++;
  if (!client->c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, client->uniqId,
                                             kvproto::UrbHeader(irp, kSelectConfiguration, 0, 0, 0, {1}), {})) ||
      !client->c->ReadUntil(kvproto::kind::kUrb, &m, kDeadlineMs)) {
    Fail("select configuration");
  }
}

Bytes Cbw(uint32_t tag, bool write, uint32_t lba) {
  Bytes cbw(31, 0);
  const uint32_t signature = 0x43425355, blocks = kChunk / kBlock;
  std::memcpy(&cbw[0], &signature, 4);
  std::memcpy(&cbw[4], &tag, 4);
  std::memcpy(&cbw[8], &kChunk, 4);
  cbw[12] = write ? 0x00 : 0x80;
  cbw[14] = 10;
  cbw[15] = write ? 0x2A : 0x28;
  for (int i = 0; i < 4; ++i) cbw[17 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
  cbw[22] = static_cast<uint8_t>(blocks >> 8);
  cbw[23] = static_cast<uint8_t>(blocks);
  return cbw;
}

// One URB each way on the plain path: sends it and waits for its kind-6 answer; the answer's
// data bytes.
size_t PlainUrb(Client& t, uint32_t key, uint32_t length, const Bytes& out) {
  const uint32_t irp = t.nextIrp++;
  const bool in = (key & 0x80) != 0;
  if (!t.c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, t.uniqId,
                                       kvproto::UrbHeader(irp, kBulkFunction, in ? kInFlags : 0, key, length),
                                       in ? Bytes() : out))) {
    Fail("send");
  }
  kvproto::Message m;
  uint32_t got = 0, status = 1;
  if (!t.c->ReadUntil(kvproto::kind::kUrb, &m, kDeadlineMs) || m.bytes.size() < 46) Fail("no answer");
  std::memcpy(&got, m.bytes.data() + 12, 4);
  std::memcpy(&status, m.bytes.data() + 18, 4);
  if (got != irp || status != 0) Fail("a plain URB failed");
  return m.bytes.size() - 46;
}

// One command of 64 KiB on either path; the bytes of data it moved.
size_t Command(Client& t, bool optimised, bool write, uint32_t lba, const Bytes& data) {
  const Bytes cbw = Cbw(++t.tag, write, lba);
  if (!optimised) {
    PlainUrb(t, kOutKey, 31, cbw);
    const size_t moved = write ? (PlainUrb(t, kOutKey, kChunk, data), kChunk) : PlainUrb(t, kInKey, kChunk, {});
    if (PlainUrb(t, kInKey, 13, {}) != 13) Fail("no CSW");
    return moved;
  }
  Bytes rest = cbw;
  const uint32_t irp = t.nextIrp;
  t.nextIrp += 2;
  if (write) {
    auto h = kvproto::UrbHeader(irp + 1, kBulkFunction, 0, kOutKey, kChunk);
    rest.insert(rest.end(), h.begin(), h.end());
    rest.insert(rest.end(), data.begin(), data.end());
  }
  if (!t.c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrbMassStorage, t.uniqId,
                                       kvproto::UrbHeader(irp, kBulkFunction, 0, kOutKey, 31), rest))) {
    Fail("send");
  }
  kvproto::Message m;
  if (!t.c->ReadUntil(kvproto::kind::kUrbMassStorage, &m, kDeadlineMs)) Fail("no kind-18 answer");
  // The last record is the CSW: 34-byte header and 13 bytes; its status byte last.
  if (m.bytes.size() < 12 + 34 + 13 || m.bytes.back() != 0) Fail("a command failed");
  return write ? kChunk : m.bytes.size() - 12 - 34 - 34 - 13;
}

// Commands one after the other for about `seconds`; bytes of data per second.
double Storage(Client& t, bool optimised, bool write, double seconds) {
  static const Bytes data(kChunk, 0x6B);
  uint64_t moved = 0;
  uint32_t lba = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    moved += Command(t, optimised, write, lba, data);
    lba = (lba + kChunk / kBlock) % kDiskBlocks;
  }
  return double(moved) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The service's sender period at a caching level, in microseconds (0: sent at once).
int64_t SenderPeriodUs(int level) { return int64_t(CHIDOptimizer::kPeriodMs[level]) * 1000; }

// Reports into the keyboard, one at a time, each after a pause of 2 ms plus a part of
// `spanUs` drawn evenly, so that a report meets the sender's period at any point of it; the
// median time to its answer (microseconds).
double HidLatency(Client& t, bool cached, int reports, int64_t spanUs, uint32_t* seed,
                  const char* device) {
  std::vector<double> us;
  for (int i = 0; i < reports; ++i) {
    *seed = *seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + int64_t(*seed >> 8) % spanUs));
    // The plain client keeps one URB pending for the report.
    uint32_t irp = 0;
    if (!cached) {
      irp = t.nextIrp++;
      if (!t.c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, t.uniqId,
                                           kvproto::UrbHeader(irp, kBulkFunction, kInFlags, kHidKey, 8), {}))) {
        Fail("send");
      }
    }
    char line[96];
    std::snprintf(line, sizeof line, "report %s %02x00040000000000", device, unsigned(i & 0xFF));
    std::string reply;
    const auto t0 = Clock::now();
    if (!usbsim::SendControlLine(line, &reply)) Fail("world control");
    kvproto::Message m;
    if (!t.c->ReadUntil(cached ? kvproto::kind::kUrbInterrupt : kvproto::kind::kUrb, &m, kDeadlineMs)) {
      Fail(cached ? "no cached report answer" : "no plain report answer");
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

std::string ExeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

// Reports at a steady pace into a keyboard, each announced through the world's control socket
// by a thread of its own while this one reads the answers; the median time from a report
// entering the device to its answer (microseconds). The plain client keeps `kPlainDepth` URBs
// pending (no more than the reports still to come) and sends the next after each answer.
double StreamLatency(Client& t, bool cached, int reports, int64_t intervalUs, const char* device) {
  constexpr int kPlainDepth = 2;
  int read = 0;
  auto topUp = [&] {
    while (!cached && t.outstanding < std::min(kPlainDepth, reports - read)) {
      if (!t.c->WriteAll(kvproto::BuildUrb(
              kvproto::kind::kUrb, t.uniqId,
              kvproto::UrbHeader(t.nextIrp++, kBulkFunction, kInFlags, kHidKey, 8), {}))) {
        Fail("send");
      }
      ++t.outstanding;
    }
  };
  topUp();
  std::vector<Clock::time_point> entered(static_cast<size_t>(reports)), answered;
  std::thread injector([&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < reports; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(intervalUs * i));
      char line[96];
      std::snprintf(line, sizeof line, "report %s %02x00050000000000", device, unsigned(i & 0xFF));
      std::string reply;
      entered[size_t(i)] = Clock::now();
      if (!usbsim::SendControlLine(line, &reply)) Fail("world control");
    }
  });
  for (; read < reports; ++read) {
    kvproto::Message m;
    if (!t.c->ReadUntil(cached ? kvproto::kind::kUrbInterrupt : kvproto::kind::kUrb, &m,
                        kDeadlineMs)) {
      Fail(cached ? "no cached stream answer" : "no plain stream answer");
    }
    answered.push_back(Clock::now());
    if (!cached) {
      --t.outstanding;
      topUp();
    }
  }
  injector.join();
  // Answers leave in the order the reports entered.
  std::vector<double> us;
  for (int i = 0; i < reports; ++i) {
    us.push_back(std::chrono::duration<double, std::micro>(answered[size_t(i)] - entered[size_t(i)])
                     .count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// A request the service refuses on the session's read thread (a reserved function), sent
// after a level change: its answer shows the change was handled before it.
void Barrier(Client& t) {
  const uint32_t irp = t.nextIrp++;
  if (!t.c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, t.uniqId,
                                       kvproto::UrbHeader(irp, 22, 0, 0, 16), Bytes(16, 0)))) {
    Fail("send");
  }
  kvproto::Message m;
  uint32_t got = 0;
  do {
    if (!t.c->ReadUntil(kvproto::kind::kUrb, &m, kDeadlineMs) || m.bytes.size() < 16)
      Fail("no refusal");
    std::memcpy(&got, m.bytes.data() + 12, 4);
  } while (got != irp);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Row {
  std::string name;
  std::vector<double> base, measured, ratios;
  double designUs = -1;  // HID: the wait the level's period sets (half of it), when known
};

void Print(const Row& r, bool rate) {
  char a[32], b[32], d[32] = "\n";
  if (rate) {
    std::snprintf(a, sizeof a, "%.1f MB/s", Median(r.base) / 1e6);
    std::snprintf(b, sizeof b, "%.1f MB/s", Median(r.measured) / 1e6);
  } else {
    std::snprintf(a, sizeof a, "%.2f ms", Median(r.base) / 1000);
    std::snprintf(b, sizeof b, "%.2f ms", Median(r.measured) / 1000);
  }
  if (r.designUs >= 0) std::snprintf(d, sizeof d, " %9.1f ms\n", r.designUs / 1000);
  std::printf("%-34s %14s %14s %9.2fx %9.2fx%s", r.name.c_str(), a, b,
              *std::min_element(r.ratios.begin(), r.ratios.end()), Median(r.ratios), d);
}

}  // namespace

int main(int argc, char** argv) {
  KeepBenchmarkHeap();
  int trials = 3, reports = 20;
  double seconds = 0.5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--trials")) trials = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(0.05, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--reports")) reports = std::max(3, std::atoi(argv[++i]));
  }
  if (!std::getenv("KELVARD_BINARY_DIR")) {
    setenv("KELVARD_BINARY_DIR", (ExeDir() + "/..").c_str(), 1);
  }
  kvtest::ScopedRoot root;
  const uint16_t port = e2e::FreeTcpPort();
  if (!port || !e2e::SetServiceDword(u"PortNumber", port) ||
      !e2e::SetServiceDword(u"firstStart", 1) || !e2e::SetLogLevel(0) ||
      !e2e::WriteFile(e2e::BackupFile(), ShareRuleFile())) {
    Fail("could not prepare the service's root");
  }
  e2e::ServiceProcess service;
  if (!service.Start()) Fail("the service did not start");
  g_servicePid = service.pid();
  const std::string usbsim = e2e::BuildPath("bin/kelvard-usbsim");
  const std::string disk = "blocks=" + std::to_string(kDiskBlocks);
  for (const auto& line : std::vector<std::vector<std::string>>{
           {"device", "benchdisk1", "model=storage", "vid=1d5c", "pid=0e30", "rev=0100",
            "serial=BD01", disk, "at=0:1"},
           {"device", "benchdisk2", "model=storage", "vid=1d5c", "pid=0e30", "rev=0100",
            "serial=BD02", disk, "at=0:4"},
           {"device", "benchkbd1", "model=hid", "vid=1d5c", "pid=0e31", "rev=0100", "serial=BK01",
            "at=0:2.2"},
           {"device", "benchkbd2", "model=hid", "vid=1d5c", "pid=0e32", "rev=0100", "serial=BK02",
            "at=0:2.4"},
           {"hcd", "2", "ports=2"},
           {"device", "benchkbd3", "model=hid", "vid=1d5c", "pid=0e33", "rev=0100", "serial=BK03",
            "at=2:1"},
           {"device", "benchkbd4", "model=hid", "vid=1d5c", "pid=0e34", "rev=0100", "serial=BK04",
            "at=2:2"}}) {
    std::vector<std::string> argv2{usbsim};
    argv2.insert(argv2.end(), line.begin(), line.end());
    if (e2e::RunTool(argv2) != 0) Fail("could not plug a device");
  }

  // Mass storage: both clients behind their own relay.
  DelayRelay plainRelay(port), optimisedRelay(port);
  Client plainDisk, optimisedDisk;
  std::vector<uint32_t> disks, keyboards;
  Attach(plainRelay.port(), kvproto::hello::kPing, kDiskPid, {}, &disks, &plainDisk);
  Attach(optimisedRelay.port(), kvproto::hello::kPing, kDiskPid, kvproto::BuildFeatureRecord(2, {}),
         &disks, &optimisedDisk);
  // The keyboards: benchkbd1 for the plain client (no hello bit 0x100: kind-6 answers),
  // benchkbd2 for the client whose interrupt pipe the service caches.
  Client plainKbd, cachedKbd;
  Attach(port, kvproto::hello::kPing, kPlainHidPid, {}, &keyboards, &plainKbd);
  Attach(port, kvproto::hello::kPing | kvproto::hello::kInterruptConfig, kCachedHidPid, {},
         &keyboards, &cachedKbd);

  struct StorageCase {
    bool write;
    int64_t roundTripUs;
    Row row;
  };
  std::vector<StorageCase> storage;
  for (int64_t rtt : {200, 1000}) {
    for (bool write : {false, true}) {
      char name[64];
      std::snprintf(name, sizeof name, "64 KiB %s, +%.1f ms round trip", write ? "writes" : "reads",
                    double(rtt) / 1000);
      storage.push_back({write, rtt, {name, {}, {}, {}}});
    }
  }
  for (auto& c : storage) {  // warm-up
    plainRelay.SetRoundTripUs(c.roundTripUs);
    optimisedRelay.SetRoundTripUs(c.roundTripUs);
    Storage(plainDisk, false, c.write, 0.05);
    Storage(optimisedDisk, true, c.write, 0.05);
  }
  for (int trial = 0; trial < trials; ++trial) {
    for (auto& c : storage) {
      plainRelay.SetRoundTripUs(c.roundTripUs);
      optimisedRelay.SetRoundTripUs(c.roundTripUs);
      double plain = 0, optimised = 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (trial % 2 == 0)) {
          plain = Storage(plainDisk, false, c.write, seconds);
        } else {
          optimised = Storage(optimisedDisk, true, c.write, seconds);
        }
      }
      c.row.base.push_back(plain);
      c.row.measured.push_back(optimised);
      c.row.ratios.push_back(optimised / plain);
    }
  }

  // HID: the report latency at each caching level against the plain path.
  std::vector<Row> hid;
  for (int level = 1; level <= 10; ++level) {
    hid.push_back(
        {"caching level " + std::to_string(level), {}, {}, {}, double(SenderPeriodUs(level)) / 2});
  }
  // The cached client's one URB on the pipe keeps it polled.
  {
    const uint32_t irp = cachedKbd.nextIrp++;
    if (!cachedKbd.c->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, cachedKbd.uniqId,
                                                 kvproto::UrbHeader(irp, kBulkFunction, kInFlags, kHidKey, 8), {}))) {
      Fail("send");
    }
  }
  uint32_t seed = 7;
  for (int trial = 0; trial < trials; ++trial) {
    for (int level = 1; level <= 10; ++level) {
      Row& row = hid[level - 1];
      if (!cachedKbd.c->WriteAll(kvproto::BuildTroubleshooting(cachedKbd.uniqId, uint8_t(level), 0, 0))) {
        Fail("caching level");
      }
      Barrier(cachedKbd);
      // Level 10 has no period: the pauses then span what they did before, 45 ms.
      const int64_t span = SenderPeriodUs(level) ? SenderPeriodUs(level) : 45000;
      double plain = 0, cached = 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (trial % 2 == 0)) {
          plain = HidLatency(plainKbd, false, reports, span, &seed, "benchkbd1");
        } else {
          cached = HidLatency(cachedKbd, true, reports, span, &seed, "benchkbd2");
        }
      }
      row.base.push_back(plain);
      row.measured.push_back(cached);
      row.ratios.push_back(cached / plain);
    }
  }

  // HID stream: report bursts through each added round trip, plain against level 10. The
  // stream's keyboards are attached only now, each client behind a relay of its own: a client
  // that says nothing for the ping time-out (45 s) loses its session.
  DelayRelay plainHidRelay(port), cachedHidRelay(port);
  Client plainStream, cachedStream;
  Attach(plainHidRelay.port(), kvproto::hello::kPing, kPlainStreamPid, {}, &keyboards,
         &plainStream);
  Attach(cachedHidRelay.port(), kvproto::hello::kPing | kvproto::hello::kInterruptConfig,
         kCachedStreamPid, {}, &keyboards, &cachedStream);
  constexpr int kStreamReports = 50;
  constexpr int64_t kStreamIntervalUs = 4000;
  std::vector<std::pair<int64_t, Row>> stream;
  for (int64_t rtt : {2000, 10000}) {
    char name[64];
    std::snprintf(name, sizeof name, "every 4 ms, +%.0f ms round trip", double(rtt) / 1000);
    stream.push_back({rtt, {name, {}, {}, {}}});
  }
  {
    const uint32_t irp = cachedStream.nextIrp++;
    if (!cachedStream.c->WriteAll(
            kvproto::BuildUrb(kvproto::kind::kUrb, cachedStream.uniqId,
                              kvproto::UrbHeader(irp, kBulkFunction, kInFlags, kHidKey, 8), {}))) {
      Fail("send");
    }
  }
  for (int trial = 0; trial < trials; ++trial) {
    for (auto& [rtt, row] : stream) {
      plainHidRelay.SetRoundTripUs(rtt);
      cachedHidRelay.SetRoundTripUs(rtt);
      double plain = 0, cached = 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (trial % 2 == 0)) {
          plain = StreamLatency(plainStream, false, kStreamReports, kStreamIntervalUs, "benchkbd3");
        } else {
          cached =
              StreamLatency(cachedStream, true, kStreamReports, kStreamIntervalUs, "benchkbd4");
        }
      }
      row.base.push_back(plain);
      row.measured.push_back(cached);
      row.ratios.push_back(cached / plain);
    }
  }

  std::printf("Mass storage end to end through a delay relay, %d trials of %.2f s blocks "
              "(bytes per second; optimised/plain, higher is better)\n",
              trials, seconds);
  std::printf("%-34s %14s %14s %10s %10s\n", "case", "plain (med.)", "optim. (med.)", "ratio min",
              "ratio med");
  for (auto& c : storage) Print(c.row, true);
  std::printf(
      "\nHID report to client answer, %d trials of %d reports (median latency; "
      "cached/plain, lower is better; design wait: half the level's sender period, the "
      "median wait for the next send that the level sets)\n",
      trials, reports);
  std::printf("%-34s %14s %14s %10s %10s %12s\n", "case", "plain (med.)", "cached (med.)",
              "ratio min", "ratio med", "design wait");
  for (auto& r : hid) Print(r, false);
  std::printf(
      "\nHID stream through a delay relay, %d trials of %d reports (median latency; "
      "level 10 cached/plain, lower is better)\n",
      trials, kStreamReports);
  std::printf("%-34s %14s %14s %10s %10s\n", "case", "plain (med.)", "cached (med.)", "ratio min",
              "ratio med");
  for (auto& [rtt, row] : stream) Print(row, false);
  plainDisk.c.reset();
  optimisedDisk.c.reset();
  plainKbd.c.reset();
  cachedKbd.c.reset();
  plainStream.c.reset();
  cachedStream.c.reset();
  return service.Stop() == 0 ? 0 : 1;
}
