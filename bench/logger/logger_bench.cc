// The logger against raw baselines measured in the same run:
//   - a line at a level that is off (CZqLogger::Log with the process logger at level 0)
//     beside one relaxed atomic load; target: a few nanoseconds;
//   - short lines queued from 4 threads through the process logger to its file beside 4
//     threads pushing lines of the same length into a mutex-protected vector; target: at
//     least 500,000 lines/s, none lost (every queued line is written: the queue never drops).
// Each logger case reports "vs_raw", its cost per line as a multiple of the raw case's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger/logger.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<DWORD> g_level{0};
double g_rawLoadNs = 0;
double g_rawPushNs = 0;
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

void BM_RawMutexVectorPush4(benchmark::State& state) {
  const std::u16string line = u"[INFO]: short line 123456 from thread 0";
  Clock::time_point start;
  if (state.thread_index() == 0) {
    g_vector.clear();
    g_vector.reserve(1 << 16);
  }
  start = Clock::now();
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_vectorMutex);
    if (g_vector.size() == (1 << 16)) g_vector.clear();
    g_vector.push_back(line);
  }
  if (state.thread_index() == 0) {
    double ns = NsPer(start, state.iterations() * state.threads());
    g_rawPushNs = ns;
    state.counters["ns_per_line"] = ns;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMutexVectorPush4)->Threads(4)->UseRealTime();

void BM_LogQueued4(benchmark::State& state) {
  if (state.thread_index() == 0) g_logger->SetLevel(2);
  Clock::time_point start = Clock::now();
  int i = 0;
  for (auto _ : state) CZqLogger::Log(kLogInfo, u"short line %d from thread %d", ++i, state.thread_index());
  if (state.thread_index() == 0) {
    int64_t lines = state.iterations() * state.threads();
    double ns = NsPer(start, lines);
    state.counters["ns_per_line"] = ns;
    if (g_rawPushNs > 0) state.counters["vs_raw"] = ns / g_rawPushNs;
    // Until every queued line is in the file.
    g_logger->Flush();
    state.counters["written_lines_per_s"] = 1e9 / NsPer(start, lines);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogQueued4)->Threads(4)->UseRealTime();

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
