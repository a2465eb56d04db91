// The channel framework against a raw AF_UNIX socket pair, measured in the same run:
//   - request/reply round trips of a 16-byte message (CSinglePipeClientEx::Request against a
//     CPipeServer that echoes) beside a ping-pong on a raw socket pair; target at least 0.5x
//     the raw rate;
//   - MB/s of 64 KiB messages posted through a channel to a server that takes them, beside
//     64 KiB writes on a raw socket pair read by another thread; target at least 0.8x raw.
// Raw and channel blocks alternate within each benchmark (bench/trials.h); the counters
// x_raw_min and x_raw_med are the minimum and median over the trials of channel rate / raw
// rate (higher is better). Beside them: cpu_x_raw_med, the CPU time of all threads per message
// over the raw one's (lower is better; it holds still on a loaded machine), and for round
// trips the chain of thread hand-offs the framework's design makes per request and reply,
// timed alone (chain_x_raw_*: the best ratio any implementation keeping those threads gets).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/trials.h"
#include "foundation/ipc/pipe_client.h"
#include "foundation/ipc/pipe_server.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace {

constexpr size_t kSmall = 16;
constexpr size_t kBlock = 64 * 1024;
constexpr int kBatch = 256;  // blocks per throughput block (16 MiB)

std::unique_ptr<kvtest::ScopedRoot> g_root;

// Counts delivered bytes and wakes whoever waits for a total.
class Counter {
 public:
  void Add(uint64_t n) {
    std::lock_guard<std::mutex> g(m_);
    total_ += n;
    if (total_ >= target_) cv_.notify_all();
  }
  void WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> l(m_);
    target_ = target;
    cv_.wait(l, [&] { return total_ >= target_; });
  }
  uint64_t Total() {
    std::lock_guard<std::mutex> g(m_);
    return total_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t total_ = 0;
  uint64_t target_ = UINT64_MAX;
};

bool WriteAllFd(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAllFd(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// --- Round trips -------------------------------------------------------------------------

class EchoServer final : public CPipeServer {
 public:
  EchoServer() : CPipeServer(u"bench", FALSE, 4, nullptr, 65536, 65536) { Start(); }
  ~EchoServer() override { Stop(); }
  void OnData(CConnection* c, DWORD size) override {
    BYTE buf[256];
    DWORD n = 0;
    if (size <= sizeof(buf) && ReceiveInto(c, buf, sizeof(buf), &n)) SendTo(c, buf, n, 1);
  }
};

class RequestClient : public CSinglePipeClientEx {
 public:
  RequestClient() : CSinglePipeClientEx(u"bench", FALSE, -1, nullptr) {}
  ~RequestClient() override { Stop(); }
};

constexpr int kTrials = 15;

// The chain of thread hand-offs that one request and its reply take through the framework,
// with nothing else done: the requester wakes the client's send thread (event), which writes
// to the server's reader (socket), which wakes the server's dispatch thread (event), which
// wakes the server's send thread (event), which writes to the client's reader (socket),
// which wakes the client's dispatch thread (event), which wakes the requester (event). Seven
// hand-offs where the raw ping-pong has two: the best any implementation that keeps these
// threads can do.
class HandOffChain {
 public:
  HandOffChain() {
    for (HANDLE& e : events_) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a_) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b_) != 0)
      return;
    ok_ = true;
    threads_.emplace_back([this] { Relay([&] { return Wait(0); }, [&] { return Send(a_[0]); }); });
    threads_.emplace_back([this] { Relay([&] { return Receive(a_[1]); }, [&] { return Set(1); }); });
    threads_.emplace_back([this] { Relay([&] { return Wait(1); }, [&] { return Set(2); }); });
    threads_.emplace_back([this] { Relay([&] { return Wait(2); }, [&] { return Send(b_[0]); }); });
    threads_.emplace_back([this] { Relay([&] { return Receive(b_[1]); }, [&] { return Set(3); }); });
    threads_.emplace_back([this] { Relay([&] { return Wait(3); }, [&] { return Set(4); }); });
  }
  ~HandOffChain() {
    stop_ = true;
    for (HANDLE e : events_) SetEvent(e);
    for (int fd : {a_[0], b_[0]}) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : {a_[0], a_[1], b_[0], b_[1]}) close(fd);
    for (HANDLE e : events_) CloseHandle(e);
  }
  bool ok() const { return ok_; }
  void RoundTrip() {
    SetEvent(events_[0]);
    WaitForSingleObject(events_[4], INFINITE);
  }

 private:
  template <class In, class Out>
  void Relay(In in, Out out) {
    while (in() && !stop_ && out()) {
    }
  }
  bool Wait(int i) { return WaitForSingleObject(events_[i], INFINITE) == WAIT_OBJECT_0; }
  bool Set(int i) { return SetEvent(events_[i]) != FALSE; }
  static bool Send(int fd) { return WriteAllFd(fd, "x", 1); }
  static bool Receive(int fd) {
    char c;
    return ReadAllFd(fd, &c, 1);
  }

  HANDLE events_[5] = {};
  int a_[2] = {-1, -1}, b_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_ChannelRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[kSmall];
    while (ReadAllFd(fd, buf, kSmall) && WriteAllFd(fd, buf, kSmall)) {
    }
  });
  EchoServer server;
  RequestClient client;
  BYTE msg[kSmall] = {};
  DWORD size = kSmall;
  memcpy(msg, &size, 4);
  char rawMsg[kSmall] = {1};
  BYTE* reply = nullptr;
  bool ok = client.Request(msg, &reply, 10000, 1) == 0;
  free(reply);
  constexpr int kRoundTrips = 400;  // per block
  auto raw = [&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      WriteAllFd(sv[0], rawMsg, kSmall);
      ReadAllFd(sv[0], rawMsg, kSmall);
    }
  };
  auto channel = [&] {
    for (int i = 0; i < kRoundTrips && ok; ++i) {
      ok = client.Request(msg, &reply, 10000, 1) == 0;
      free(reply);
      reply = nullptr;
    }
  };
  HandOffChain chain;
  auto chained = [&] {
    for (int i = 0; i < kRoundTrips; ++i) chain.RoundTrip();
  };
  // The three take turns first (rotated by one each trial).
  kvbench::Trials trials, chainTrials;
  std::vector<double> rawCpu, channelCpu, cpuRatio;
  int trial = 0;
  for (auto _ : state) {
    if (!ok || !chain.ok()) break;
    kvbench::Cost cost[3];
    for (int k = 0; k < 3; ++k) {
      const int which = (k + trial) % 3;
      cost[which] = kvbench::Measure(which == 0 ? std::function<void()>(raw)
                                     : which == 1 ? std::function<void()>(channel)
                                                  : std::function<void()>(chained));
    }
    ++trial;
    const double r = cost[0].wall, c = cost[1].wall, h = cost[2].wall;
    trials.Add(kRoundTrips / r, kRoundTrips / c, r / c);
    chainTrials.Add(kRoundTrips / r, kRoundTrips / h, r / h);
    rawCpu.push_back(cost[0].cpu / kRoundTrips * 1e6);
    channelCpu.push_back(cost[1].cpu / kRoundTrips * 1e6);
    cpuRatio.push_back(cost[1].cpu / cost[0].cpu);
  }
  if (!ok || !chain.ok()) state.SkipWithError("request failed");
  client.Stop();
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  trials.Report(state, "raw_per_s", "channel_per_s");
  // The hand-off chain alone, and the CPU time per round trip (all threads).
  chainTrials.Report(state, "raw_per_s", "chain_per_s", "chain_x_raw");
  state.counters["raw_cpu_us"] = kvbench::Median(rawCpu);
  state.counters["channel_cpu_us"] = kvbench::Median(channelCpu);
  state.counters["cpu_x_raw_med"] = kvbench::Median(cpuRatio);
}

// --- Throughput --------------------------------------------------------------------------

class CountingServer final : public CPipeServer {
 public:
  explicit CountingServer(Counter* counter)
      : CPipeServer(u"bench", FALSE, 4, nullptr, 65536, 65536), counter_(counter), buf_(kBlock + 64) {
    Start();  // buf_ is in place
  }
  ~CountingServer() override { Stop(); }
  void OnData(CConnection* c, DWORD size) override {
    DWORD n = 0;
    if (ReceiveInto(c, buf_.data(), static_cast<DWORD>(buf_.size()), &n)) counter_->Add(n);
  }

 private:
  Counter* counter_;
  std::vector<BYTE> buf_;  // one channel in this benchmark: one dispatch thread uses it
};

class Sender : public CSinglePipeClient {
 public:
  Sender() : CSinglePipeClient(u"bench", FALSE, nullptr) {}
  ~Sender() override { Stop(); }
  void OnMessage(DWORD) override {}
};

void BM_ChannelThroughput64K(benchmark::State& state) {
  // The raw socket pair and its reader.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  Counter rawCounter;
  std::thread reader([fd = sv[1], &rawCounter] {
    std::vector<char> buf(kBlock);
    for (;;) {
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      rawCounter.Add(static_cast<uint64_t>(r));
    }
  });
  // The channel pair.
  Counter channelCounter;
  CountingServer server(&channelCounter);
  Sender sender;
  bool ok = sender.StartWorker() == 0 && sender.GetConnectResult() == 0;
  std::vector<BYTE> block(kBlock, 7);
  uint64_t rawSent = 0, channelSent = 0;
  auto raw = [&] {
    for (int i = 0; i < kBatch; ++i) WriteAllFd(sv[0], block.data(), block.size());
    rawSent += uint64_t(kBatch) * kBlock;
    rawCounter.WaitFor(rawSent);
  };
  auto channel = [&] {
    for (int i = 0; i < kBatch && ok; ++i) ok = sender.Post(block.data(), kBlock) == 0;
    if (!ok) return;
    channelSent += uint64_t(kBatch) * kBlock;
    channelCounter.WaitFor(channelSent);
  };
  constexpr double kBytes = double(kBatch) * kBlock;
  kvbench::Trials trials;
  std::vector<double> rawCpu, channelCpu, cpuRatio;
  int trial = 0;
  for (auto _ : state) {
    if (!ok) break;
    auto [r, c] = kvbench::MeasurePair(trial++, raw, channel);
    trials.Add(kBytes / r.wall / 1e6, kBytes / c.wall / 1e6, r.wall / c.wall);
    // CPU time (all threads) per 64 KiB message.
    rawCpu.push_back(r.cpu / kBatch * 1e6);
    channelCpu.push_back(c.cpu / kBatch * 1e6);
    cpuRatio.push_back(c.cpu / r.cpu);
  }
  if (!ok) state.SkipWithError("not connected, or a post failed");
  sender.Stop();
  shutdown(sv[0], SHUT_RDWR);
  reader.join();
  close(sv[0]);
  close(sv[1]);
  state.SetBytesProcessed(static_cast<int64_t>(rawSent + channelSent));
  trials.Report(state, "raw_MB_s", "channel_MB_s");
  state.counters["raw_cpu_us"] = kvbench::Median(rawCpu);
  state.counters["channel_cpu_us"] = kvbench::Median(channelCpu);
  state.counters["cpu_x_raw_med"] = kvbench::Median(cpuRatio);
}

BENCHMARK(BM_ChannelRoundTrip)->UseRealTime()->Iterations(kTrials);
BENCHMARK(BM_ChannelThroughput64K)->UseRealTime()->Iterations(kTrials);

}  // namespace

int main(int argc, char** argv) {
  g_root = std::make_unique<kvtest::ScopedRoot>();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_root.reset();
  return 0;
}
