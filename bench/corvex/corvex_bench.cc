// The connection library's data path against the raw baseline, measured in the same run:
//   - QvWriteData -> QvReadData throughput for 8 B, 4 KiB, 64 KiB and 1 MiB blocks, TLS off
//     (beside a TCP_NODELAY loopback socket pair) and on (beside raw OpenSSL on such a pair);
//     targets: at least 0.9x raw from 4 KiB up, TLS at least 0.8x raw OpenSSL;
//   - a 64-byte ping-pong round trip beside the same on raw sockets; target at most 1.3x raw.
//     Also shown: raw sockets that wait as the library must (poll with a stop descriptor,
//     then read), which separates the cost of that wait from the library's own.
// Raw and library phases alternate inside one benchmark, so that load on the machine falls on
// both alike; the counter "x_raw" is the ratio (throughput: library / raw, higher is better;
// round trip: library time / raw time, lower is better).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/corvex/corvex.h"
#include "pal/errors.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<kvtest::ScopedRoot> g_root;
std::string g_certPath, g_keyPath;

// --- Set-up ----------------------------------------------------------------------------

void MakeCertificate(const std::string& folder) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  g_certPath = folder + "/bench.crt";
  g_keyPath = folder + "/bench.key";
  FILE* f = fopen(g_certPath.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(g_keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

void EventCb(ULONGLONG, DWORD event, ULONGLONG ctx) {
  reinterpret_cast<std::promise<DWORD>*>(ctx)->set_value(event);
}

struct QvPair {
  ULONGLONG listener = 0, client = 0, server = 0;
  ~QvPair() {
    for (ULONGLONG h : {client, server, listener}) {
      if (h) QvCloseConnection(h);
    }
  }
};

bool MakeQvPair(QvPair* p, bool tls) {
  ProtocolParameter lp{};
  lp.dwType = QV_ADDRESS_TCP;
  PalStrCopyW(lp.szAddress, 260, u"127.0.0.1");
  // A port from the kernel: bind 0, read it back, then let the library listen there.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  lp.dwPort = ntohs(a.sin_port);
  p->listener = QvListenFromAddrW(&lp);
  close(probe);
  if (!p->listener) return false;
  std::promise<DWORD> connected;
  p->client = QvConnectTo(&lp, 0, 1);
  if (!p->client) return false;
  QvRegisterConnectionEventsCallback(p->client, CONNECTED | CONNECTIONFAILED, &EventCb,
                                     reinterpret_cast<ULONGLONG>(&connected));
  if (connected.get_future().get() != CONNECTED) return false;
  QvRegisterConnectionEventsCallback(p->client, 0, &EventCb, 0);
  p->server = QvGetConnectionHandle(p->listener);
  if (!p->server) return false;
  if (tls) {
    SslParameters sp{}, cp{};
    PalStrCopyW(sp.szCertificateFile, 260, PalUtf8ToUtf16(g_certPath));
    PalStrCopyW(sp.szPrivateKeyFile, 260, PalUtf8ToUtf16(g_keyPath));
    auto c = std::async(std::launch::async, [&] { return QvSslEnable(p->client, &cp); });
    BOOL s = QvSslEnable(p->server, &sp);
    if (!c.get() || !s) return false;
  }
  return true;
}

struct RawPair {
  int a = -1, b = -1;
  SSL_CTX* sctx = nullptr;
  SSL_CTX* cctx = nullptr;
  SSL* sa = nullptr;  // client side on a
  SSL* sb = nullptr;  // server side on b
  ~RawPair() {
    if (sa) SSL_free(sa);
    if (sb) SSL_free(sb);
    if (sctx) SSL_CTX_free(sctx);
    if (cctx) SSL_CTX_free(cctx);
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

bool MakeRawPair(RawPair* p, bool tls) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(l, 4);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  p->a = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(p->a, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  p->b = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  setsockopt(p->a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(p->b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!tls) return true;
  p->sctx = SSL_CTX_new(TLS_server_method());
  p->cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate_file(p->sctx, g_certPath.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(p->sctx, g_keyPath.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_mode(p->sctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_mode(p->cctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  p->sa = SSL_new(p->cctx);
  p->sb = SSL_new(p->sctx);
  SSL_set_fd(p->sa, p->a);
  SSL_set_fd(p->sb, p->b);
  auto c = std::async(std::launch::async, [&] { return SSL_connect(p->sa); });
  int s = SSL_accept(p->sb);
  return c.get() == 1 && s == 1;
}

// --- Raw I/O ---------------------------------------------------------------------------

bool RawWrite(int fd, SSL* ssl, const char* data, size_t size) {
  while (size) {
    ssize_t n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                    : send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RawRead(int fd, SSL* ssl, char* data, size_t size) {
  while (size) {
    ssize_t n = ssl ? SSL_read(ssl, data, static_cast<int>(size)) : recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A raw read that first waits for the socket together with a stop descriptor, as the library
// must: the part of the library's round trip that its wait design costs by itself.
bool RawReadPolled(int fd, int stopFd, char* data, size_t size) {
  while (size) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents) return false;
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool QvWriteAll(ULONGLONG h, const char* data, size_t size) {
  DWORD n = static_cast<DWORD>(size);
  return QvWriteData(h, data, &n, 0) != 0;
}

bool QvReadAll(ULONGLONG h, char* data, size_t size) {
  while (size) {
    DWORD n = static_cast<DWORD>(size);
    if (!QvReadData(h, data, &n, 30000)) return false;
    data += n;
    size -= n;
  }
  return true;
}

// --- Throughput ------------------------------------------------------------------------

// One direction of a pair with a reader thread that takes blocks until one starts with the
// end mark, counting what it received.
struct Stream {
  std::function<bool(const char*, size_t)> write;
  std::function<bool(char*, size_t)> read;
  std::atomic<uint64_t> received{0};
  std::thread reader;
  size_t size = 0;

  void Start(size_t blockSize) {
    size = blockSize;
    reader = std::thread([this] {
      std::vector<char> in(size);
      for (;;) {
        if (!read(in.data(), size)) return;
        if (in[0] == 1) return;
        received += size;
      }
    });
  }
  void Stop() {
    std::vector<char> end(size, 1);
    write(end.data(), size);
    reader.join();
  }
  // Writes count blocks and waits until the reader has them all; the seconds taken.
  double Phase(const std::vector<char>& block, int count) {
    uint64_t target = received.load() + uint64_t(count) * size;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!write(block.data(), size)) return -1;
    }
    while (received.load() < target) std::this_thread::yield();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// Raw and library phases alternate, so that a busy machine slows both alike.
void BM_Throughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool tls = state.range(1) != 0;
  RawPair raw;
  QvPair qv;
  if (!MakeRawPair(&raw, tls) || !MakeQvPair(&qv, tls)) return state.SkipWithError("set-up failed");
  Stream r, q;
  r.write = [&](const char* d, size_t n) { return RawWrite(raw.a, raw.sa, d, n); };
  r.read = [&](char* d, size_t n) { return RawRead(raw.b, raw.sb, d, n); };
  q.write = [&](const char* d, size_t n) { return QvWriteAll(qv.client, d, n); };
  q.read = [&](char* d, size_t n) { return QvReadAll(qv.server, d, n); };
  r.Start(size);
  q.Start(size);
  // About 4 MiB a phase (at least 64 blocks).
  const int count = static_cast<int>(std::max<size_t>(64, (4u << 20) / size));
  std::vector<char> block(size, 0);
  double rawSeconds = 0, qvSeconds = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    double a = r.Phase(block, count);
    double b = q.Phase(block, count);
    if (a < 0 || b < 0) {
      state.SkipWithError("write failed");
      break;
    }
    rawSeconds += a;
    qvSeconds += b;
    bytes += uint64_t(count) * size;
  }
  r.Stop();
  q.Stop();
  const double mib = 1024.0 * 1024.0;
  state.counters["raw_MiB_s"] = double(bytes) / rawSeconds / mib;
  state.counters["qv_MiB_s"] = double(bytes) / qvSeconds / mib;
  state.counters["x_raw"] = rawSeconds / qvSeconds;
}

// --- Round trip ------------------------------------------------------------------------

constexpr size_t kPing = 64;

// Both round trips run with the same placement: the pinging thread on one CPU, both echo
// threads on another, so that the scheduler's choices fall on raw and library alike.
void PinTo(int index) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (seen++ == index) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      return;
    }
  }
}

void Unpin() {
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  pthread_setaffinity_np(pthread_self(), sizeof(all), &all);
}

void BM_RoundTrip(benchmark::State& state) {
  RawPair raw;
  QvPair qv;
  if (!MakeRawPair(&raw, false) || !MakeQvPair(&qv, false)) {
    return state.SkipWithError("set-up failed");
  }
  PinTo(0);
  std::thread rawEcho([&] {
    PinTo(1);
    char buf[kPing];
    while (RawRead(raw.b, nullptr, buf, kPing) && RawWrite(raw.b, nullptr, buf, kPing)) {
    }
  });
  RawPair polled;
  if (!MakeRawPair(&polled, false)) return state.SkipWithError("set-up failed");
  int stopFd = eventfd(0, EFD_CLOEXEC);
  std::thread polledEcho([&] {
    PinTo(1);
    char buf[kPing];
    while (RawReadPolled(polled.b, stopFd, buf, kPing) && RawWrite(polled.b, nullptr, buf, kPing)) {
    }
  });
  std::thread qvEcho([&] {
    PinTo(1);
    char buf[kPing];
    while (QvReadAll(qv.server, buf, kPing) && QvWriteAll(qv.server, buf, kPing)) {
    }
  });
  // Short alternating batches; the medians of the batch means resist a busy machine.
  constexpr int kBatch = 50;
  char buf[kPing] = {};
  std::vector<double> rawUs, qvUs, polledUs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      RawWrite(raw.a, nullptr, buf, kPing);
      RawRead(raw.a, nullptr, buf, kPing);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      QvWriteAll(qv.client, buf, kPing);
      QvReadAll(qv.client, buf, kPing);
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      RawWrite(polled.a, nullptr, buf, kPing);
      RawReadPolled(polled.a, stopFd, buf, kPing);
    }
    auto t3 = Clock::now();
    rawUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch);
    qvUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kBatch);
    polledUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count() / kBatch);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  double r = median(rawUs), q = median(qvUs);
  state.counters["raw_us"] = r;
  state.counters["qv_us"] = q;
  state.counters["x_raw"] = r > 0 ? q / r : 0;
  // The same exchange on raw sockets that wait like the library (poll with a stop descriptor).
  double pr = median(polledUs);
  state.counters["raw_polled_us"] = pr;
  state.counters["x_raw_polled"] = pr > 0 ? q / pr : 0;
  Unpin();
  shutdown(raw.a, SHUT_RDWR);
  rawEcho.join();
  uint64_t one = 1;
  if (write(stopFd, &one, sizeof(one)) < 0) {
  }
  polledEcho.join();
  close(stopFd);
  QvCloseConnection(qv.client);
  qv.client = 0;
  qvEcho.join();
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int tls : {0, 1}) {
    for (int64_t size : {8, 4096, 65536, 1 << 20}) b->Args({size, tls});
  }
}

}  // namespace

BENCHMARK(BM_Throughput)->Apply(Sizes)->ArgNames({"block", "tls"})->UseRealTime();
BENCHMARK(BM_RoundTrip)->UseRealTime();

int main(int argc, char** argv) {
  g_root = std::make_unique<kvtest::ScopedRoot>();
  MakeCertificate(g_root->path());
  // The library's settings key exists on an installed system; without it every connection
  // would log that the dump switch cannot be read.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Verdanto\\Corvex 3", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) == 0) {
    RegCloseKey(key);
  }
  if (QvInit() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QvCleanUp();
  g_root.reset();
  return 0;
}
