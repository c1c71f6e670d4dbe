// The machine's compute peaks, measured the way the kernels compute: the
// int8 multiply-add peak of the prompt products (independent 512-bit
// vpdpbusd, 64 int8 products each, on a team of threads) and the f32 FMA
// peak of the float kernels (independent FMAs of the widest vectors the
// feature word allows, on the worker pool), registers only. Shared by the
// benchmarks that set a kernel's rate against a peak measured in the same
// run.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"

namespace tembrisol::bench {

// Sixteen independent accumulators: enough to cover the instruction's
// latency on two ports.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline std::int64_t vnni_loop(std::int64_t rounds) {
  // Unrolled so the accumulators live in registers (at -O2 the loops stay
  // rolled and every accumulator goes through memory, which halves the
  // rate and more).
  __m512i acc[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_epi32(i);
  const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-2);
  for (std::int64_t r = 0; r < rounds; ++r) {
    // In place, as asm: through the intrinsic GCC copied every accumulator
    // to another register around each instruction.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) __asm__("vpdpbusd %2, %1, %0" : "+v"(acc[i]) : "v"(a), "v"(b));
  }
  // Unrolled too: a rolled loop over the array would keep it in memory, and
  // every round would then store all sixteen accumulators (one 512-bit store
  // a cycle halves the rate).
  __m512i sum = acc[0];
#pragma GCC unroll 16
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

// Sixteen independent FMA chains: twice what covers the latency on two
// ports. Returns a value the caller keeps, so the loop stays.
TEMBRISOL_AVX512 inline float fma_loop_avx512(std::int64_t rounds) {
  __m512 acc[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_ps(0.001f * static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
    __asm__ volatile("" : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]));
  }
  // Every loop over the array unrolled, so that it lives in registers (see
  // vnni_loop).
  __m512 sum = acc[0];
#pragma GCC unroll 16
  for (int i = 1; i < 16; ++i) sum = _mm512_add_ps(sum, acc[i]);
  return _mm512_reduce_add_ps(sum);
}

TEMBRISOL_AVX2 inline float fma_loop_avx2(std::int64_t rounds) {
  __m256 acc[12];
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(0.001f * static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (std::int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    __asm__ volatile("" : "+x"(acc[0]), "+x"(acc[1]), "+x"(acc[2]), "+x"(acc[3]));
  }
  __m256 sum = acc[0];
#pragma GCC unroll 12
  for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, acc[i]);
  return v2::hsum8(sum);
}

// f32 FLOP (an FMA counting two) of one fma loop of `rounds` rounds at the
// widest level of the feature word; 0 without AVX2.
inline double f32_fma_loop_flop(std::int64_t rounds) {
  const std::uint32_t word = v2::cpu_features();
  if ((word & v2::kCpuAvx512) != 0) return static_cast<double>(rounds) * 16.0 * 16.0 * 2.0;
  if ((word & v2::kCpuAvx2) != 0) return static_cast<double>(rounds) * 12.0 * 8.0 * 2.0;
  return 0.0;
}

// Runs the fma loop of `rounds` rounds on every thread of the worker pool
// (one_thread: on the calling thread only) and returns the seconds it took.
inline double f32_peak_seconds(std::int64_t rounds, bool one_thread = false) {
  const std::uint32_t word = v2::cpu_features();
  const bool avx512 = (word & v2::kCpuAvx512) != 0;
  if (!avx512 && (word & v2::kCpuAvx2) == 0) return 0.0;
  const int threads = one_thread ? 1 : v2::cpu_pool_size();
  std::vector<float> sink(static_cast<std::size_t>(threads), 0.0f);
  auto body = [&](std::int64_t t) {
    sink[static_cast<std::size_t>(t)] = avx512 ? fma_loop_avx512(rounds) : fma_loop_avx2(rounds);
  };
  const auto start = std::chrono::steady_clock::now();
  if (one_thread) {
    body(0);
  } else {
    v2::parallel_for_each(threads, body);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  static std::atomic<float> kept{0.0f};  // the loops' results stay observable
  for (float v : sink) kept = kept.load() + v;
  return seconds;
}

}  // namespace tembrisol::bench
