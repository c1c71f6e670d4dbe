// The machine's int8 multiply-add peak, measured the way the prompt
// products compute: independent 512-bit vpdpbusd (64 int8 products each) on
// registers only, on a team of threads. Shared by the benchmarks that set a
// kernel's int8 rate against the peak measured in the same run.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tembrisol::bench {

// Sixteen independent accumulators: enough to cover the instruction's
// latency on two ports.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline std::int64_t vnni_loop(std::int64_t rounds) {
  __m512i acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_epi32(i);
  const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-2);
  for (std::int64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 16; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
    __asm__ volatile("" : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]));
  }
  __m512i sum = acc[0];
  for (int i = 1; i < 16; ++i) sum = _mm512_add_epi32(sum, acc[i]);
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, sum);
  std::int64_t total = 0;
  for (std::int32_t v : lanes) total += v;
  return total;
}

// Multiply-adds per instruction round of vnni_loop.
inline constexpr double kVnniMacsPerRound = 16.0 * 64.0;

inline bool vnni_available() { return __builtin_cpu_supports("avx512vnni") != 0; }

// int8 multiply-adds per second of `threads` threads each running `rounds`
// rounds (0 when the CPU has no AVX-512 VNNI).
inline double vnni_peak_macs_per_s(int threads, std::int64_t rounds = std::int64_t{1} << 22) {
  if (!vnni_available() || threads < 1) return 0.0;
  std::atomic<std::int64_t> sink{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back([&] { sink += vnni_loop(rounds); });
  for (std::thread& t : team) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  static std::atomic<std::int64_t> kept{0};  // the loops' results stay observable
  kept += sink.load();
  return static_cast<double>(rounds) * kVnniMacsPerRound * threads / seconds;
}

}  // namespace tembrisol::bench
