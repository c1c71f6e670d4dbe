// Shared by the image-tower benchmarks (vision encode, Z-Image step and
// decode, Qwen-Image decode): the peak loops each iteration runs beside the
// tower's work, the counters they give, and the split of the work's time by
// kernel from the CPU launch profile (TEMBRISOL_CPU_PROFILE, switched on
// before the first launch since it is read once).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/worker_pool.h"
#include "bench_peak.h"

namespace tembrisol::bench {

inline constexpr std::int64_t kTowerPeakRounds = std::int64_t{1} << 24;

// Call before the first launch of the process.
inline void enable_launch_profile() { setenv("TEMBRISOL_CPU_PROFILE", "1", 1); }

// The benchmark's tower, built once per process for each set of constructor
// arguments (building one at real widths takes seconds) and kept while the
// next run asks for the same; null after marking the state skipped when
// building threw.
template <typename T, typename... Args>
T* kept_tower(benchmark::State& state, Args... args) {
  static std::unique_ptr<T> held;
  static std::tuple<Args...> held_args;
  try {
    if (!held || held_args != std::make_tuple(args...)) {
      held.reset();
      held = std::make_unique<T>(args...);
      held_args = std::make_tuple(args...);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
  return held.get();
}

// The FMA loop on the worker pool and the int8 loop on as many threads, once
// per iteration, both in wall time.
struct TowerPeaks {
  double fma_seconds = 0.0;
  double int8_rate = 0.0;  // summed over iterations; two operations a multiply-add

  void run() {
    const auto start = std::chrono::steady_clock::now();
    f32_peak_seconds(kTowerPeakRounds);
    fma_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int8_rate += 2.0 * vnni_peak_macs_per_s(v2::cpu_pool_size());
  }
  // FLOP per second of the FMA loop, over the iterations.
  double fma_rate(double iterations) const {
    return f32_fma_loop_flop(kTowerPeakRounds) * v2::cpu_pool_size() * iterations / fma_seconds;
  }
  // peak_GFLOPs, int8_peak_GOPs, threads and load1.
  void counters(benchmark::State& state) const {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["peak_GFLOPs"] = fma_rate(iterations) * 1e-9;
    state.counters["int8_peak_GOPs"] = int8_rate / iterations * 1e-9;
    state.counters["threads"] = v2::cpu_pool_size();
    double load[1] = {0.0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  }
};

// The benchmark's iterations: the peak loops, then `work` in wall time. The
// seconds `work` took over all iterations, or a negative value when it threw
// (the benchmark then carries the error). `before` and `after` receive the
// launch profile around the iterations.
template <typename Work>
double run_tower_iterations(benchmark::State& state, TowerPeaks& peaks, std::vector<v2::CpuProfileRow>& before,
                            std::vector<v2::CpuProfileRow>& after, Work&& work) {
  double seconds = 0.0;
  before = v2::cpu_profile_snapshot();
  for (auto _ : state) {
    peaks.run();
    const auto start = std::chrono::steady_clock::now();
    try {
      work();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return -1.0;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  after = v2::cpu_profile_snapshot();
  return seconds;
}

inline bool name_ends_with(const std::string& name, const char* tail) {
  const std::string t(tail);
  return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
}

// Seconds the launch profile gained between two snapshots in kernels whose
// name passes `take`.
template <typename Take>
double profile_seconds(const std::vector<v2::CpuProfileRow>& before, const std::vector<v2::CpuProfileRow>& after,
                       Take&& take) {
  double ns = 0.0;
  for (const v2::CpuProfileRow& row : after) {
    if (take(row.name)) ns += static_cast<double>(row.total_ns);
  }
  for (const v2::CpuProfileRow& row : before) {
    if (take(row.name)) ns -= static_cast<double>(row.total_ns);
  }
  return ns * 1e-9;
}

// One counter per kernel that took at least `least` of the launches' time
// between the snapshots: "%<kernel name>", its share.
inline void kernel_share_counters(benchmark::State& state, const std::vector<v2::CpuProfileRow>& before,
                                  const std::vector<v2::CpuProfileRow>& after, double least = 0.02) {
  const double all = profile_seconds(before, after, [](const std::string&) { return true; });
  if (all <= 0.0) return;
  for (const v2::CpuProfileRow& row : after) {
    const double share = profile_seconds(before, after, [&](const std::string& n) { return n == row.name; }) / all;
    if (share >= least) state.counters["%" + row.name] = share;
  }
}

}  // namespace tembrisol::bench
