// The logger against raw baselines measured in the same run:
//   - a line at a level that is off (CZqLogger::Log with the process logger at level 0)
//     beside one relaxed atomic load; target: a few nanoseconds;
//   - short lines from 4 threads through the process logger into its file (timed until the
//     last one is written) beside 4 threads pushing lines of the same length into a
//     mutex-protected vector; target: at least 500,000 lines/s, none lost (the queue never
//     drops). The two alternate in blocks within one run (bench/trials.h): the counters give
//     the written lines per second (median and minimum over the trials) and x_raw, the
//     logger's rate over the raw one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/trials.h"
#include "foundation/logger/logger.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<DWORD> g_level{0};
double g_rawLoadNs = 0;
std::unique_ptr<kvtest::ScopedRoot> g_root;
CZqLogger* g_logger = nullptr;

double NsPer(Clock::time_point start, int64_t items) {
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return items ? ns / static_cast<double>(items) : 0;
}

void BM_RawAtomicLoad(benchmark::State& state) {
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(g_level.load(std::memory_order_relaxed));
  g_rawLoadNs = NsPer(start, state.iterations());
  state.counters["ns_per_op"] = g_rawLoadNs;
}
BENCHMARK(BM_RawAtomicLoad);

void BM_LogLevelOff(benchmark::State& state) {
  g_logger->SetLevel(0);
  auto start = Clock::now();
  int i = 0;
  for (auto _ : state) CZqLogger::Log(kLogDebug, u"level off %d %s", ++i, u"never formatted");
  double ns = NsPer(start, state.iterations());
  state.counters["ns_per_op"] = ns;
  if (g_rawLoadNs > 0) state.counters["vs_raw"] = ns / g_rawLoadNs;
}
BENCHMARK(BM_LogLevelOff);

std::mutex g_vectorMutex;
std::vector<std::u16string> g_vector;

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 25000;  // per block

// Runs body(thread index) on kThreads threads started together.
template <class F>
void OnThreads(F body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

void BM_LinesFrom4Threads(benchmark::State& state) {
  g_logger->SetLevel(2);
  const std::u16string line = u"[INFO]: short line 123456 from thread 0";
  auto raw = [&] {
    g_vector.clear();
    g_vector.reserve(1 << 16);
    OnThreads([&](int) {
      for (int i = 0; i < kLinesPerThread; ++i) {
        std::lock_guard<std::mutex> lock(g_vectorMutex);
        if (g_vector.size() == (1 << 16)) g_vector.clear();
        g_vector.push_back(line);
      }
    });
  };
  auto logged = [&] {
    OnThreads([&](int t) {
      for (int i = 0; i < kLinesPerThread; ++i)
        CZqLogger::Log(kLogInfo, u"short line %d from thread %d", i, t);
    });
    g_logger->Flush();  // until every line is in the file
  };
  constexpr double kLines = double(kThreads) * kLinesPerThread;
  kvbench::Trials trials;
  std::vector<double> written;
  int trial = 0;
  for (auto _ : state) {
    auto [r, l] = kvbench::MeasurePair(trial++, raw, logged);
    const double rawSeconds = r.wall, logSeconds = l.wall;
    written.push_back(kLines / logSeconds);
    trials.Add(kLines / rawSeconds, kLines / logSeconds, rawSeconds / logSeconds);
  }
  trials.Report(state, "raw_lines_per_s", "written_lines_per_s");
  state.counters["written_lines_per_s_min"] = kvbench::Min(written);
}
BENCHMARK(BM_LinesFrom4Threads)->UseRealTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_root = std::make_unique<kvtest::ScopedRoot>();
  // Two rotated files of 16 MiB keep the disk use bounded however long the run.
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Verdanto\\Quillory (Server)", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    DWORD two = 2, sixteen = 16;
    RegSetValueExW(key, u"RotationLogFileNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4);
    RegSetValueExW(key, u"RotationLogFileSizeMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sixteen), 4);
    RegCloseKey(key);
  }
  g_logger = CreateServiceLogger(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Verdanto\\Quillory (Server)",
                                 u"Verdanto", u"Quillory (Server)", u"kelvard", 35, 1, 1, 0);
  if (!g_logger) return 1;
  g_logger->SetPrefixFlags(0x800F);
  CZqLogger::SetProcessLogger(g_logger);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CZqLogger::SetProcessLogger(nullptr);
  delete g_logger;
  g_root.reset();
  return 0;
}
