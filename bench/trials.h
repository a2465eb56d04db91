// Trials of a benchmark that measures a raw baseline and the real thing in alternating blocks
// within one run: each trial runs one block of each (the order swapped every trial, so that
// neither always comes first), and the ratio is taken per trial. The counters give each
// ratio's minimum and median over the trials, so that one slow moment on a loaded machine
// neither hides nor fakes a result.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kvbench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

inline double Min(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Seconds a callable takes.
template <class F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall-clock and CPU seconds (all threads of the process) a callable takes. On a loaded
// machine the CPU time per operation says what a piece of code costs even when the wall-clock
// time mostly says how long its threads waited for a processor.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

template <class F>
Cost Measure(F&& f) {
  const double cpu0 = ProcessCpuSeconds();
  const double wall = Seconds(f);
  return {wall, ProcessCpuSeconds() - cpu0};
}

// One block of the raw baseline and one of the measured case, the raw one first on even
// trials; their costs, raw first.
template <class Raw, class Measured>
std::pair<Cost, Cost> MeasurePair(int trial, Raw&& raw, Measured&& measured) {
  Cost r, m;
  if (trial % 2 == 0) {
    r = Measure(raw);
    m = Measure(measured);
  } else {
    m = Measure(measured);
    r = Measure(raw);
  }
  return {r, m};
}

// One figure of the raw baseline and of the measured case per trial, and their ratio.
class Trials {
 public:
  // The ratio comes ready-made, so that it reads the way the benchmark's goal does (a rate
  // ratio: higher is better; a time ratio: lower is better).
  void Add(double raw, double measured, double ratio) {
    raw_.push_back(raw);
    measured_.push_back(measured);
    ratio_.push_back(ratio);
  }
  // Counters <raw>, <measured> (medians of the figures), <ratio>_min and <ratio>_med.
  void Report(benchmark::State& state, const std::string& rawName, const std::string& measuredName,
              const std::string& ratioName = "x_raw") const {
    state.counters[rawName] = Median(raw_);
    state.counters[measuredName] = Median(measured_);
    state.counters[ratioName + "_min"] = Min(ratio_);
    state.counters[ratioName + "_med"] = Median(ratio_);
  }
  size_t size() const { return ratio_.size(); }

 private:
  std::vector<double> raw_, measured_, ratio_;
};

}  // namespace kvbench
