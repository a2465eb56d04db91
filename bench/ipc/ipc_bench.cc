// The channel framework against a raw AF_UNIX socket pair, measured in the same run:
//   - request/reply round trips of a 16-byte message (CSinglePipeClientEx::Request against a
//     CPipeServer that echoes) beside a ping-pong on a raw socket pair; target at least 0.5x
//     the raw rate;
//   - MB/s of 64 KiB messages posted through a channel to a server that takes them, beside
//     64 KiB writes on a raw socket pair read by another thread; target at least 0.8x raw.
// Raw and channel blocks alternate within each benchmark (bench/trials.h); the counters
// x_raw_min and x_raw_med are the minimum and median over the trials of channel rate / raw
// rate (higher is better).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/trials.h"
#include "foundation/ipc/pipe_client.h"
#include "foundation/ipc/pipe_server.h"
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
  kvbench::Trials trials;
  int trial = 0;
  for (auto _ : state) {
    if (!ok) break;
    double rawSeconds, channelSeconds;
    if (trial++ % 2 == 0) {
      rawSeconds = kvbench::Seconds(raw);
      channelSeconds = kvbench::Seconds(channel);
    } else {
      channelSeconds = kvbench::Seconds(channel);
      rawSeconds = kvbench::Seconds(raw);
    }
    trials.Add(kRoundTrips / rawSeconds, kRoundTrips / channelSeconds, rawSeconds / channelSeconds);
  }
  if (!ok) state.SkipWithError("request failed");
  client.Stop();
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  trials.Report(state, "raw_per_s", "channel_per_s");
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
  int trial = 0;
  for (auto _ : state) {
    if (!ok) break;
    double rawSeconds, channelSeconds;
    if (trial++ % 2 == 0) {
      rawSeconds = kvbench::Seconds(raw);
      channelSeconds = kvbench::Seconds(channel);
    } else {
      channelSeconds = kvbench::Seconds(channel);
      rawSeconds = kvbench::Seconds(raw);
    }
    trials.Add(kBytes / rawSeconds / 1e6, kBytes / channelSeconds / 1e6, rawSeconds / channelSeconds);
  }
  if (!ok) state.SkipWithError("not connected, or a post failed");
  sender.Stop();
  shutdown(sv[0], SHUT_RDWR);
  reader.join();
  close(sv[0]);
  close(sv[1]);
  state.SetBytesProcessed(static_cast<int64_t>(rawSent + channelSent));
  trials.Report(state, "raw_MB_s", "channel_MB_s");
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
