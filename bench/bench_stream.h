// The machine's streaming read rate, measured the way a weight-streaming
// kernel reads: every byte loaded once with the widest loads the CPU has,
// four independent accumulators, pieces handed out over the worker pool.
// Shared by the benchmarks that set a kernel's or a decode's weight rate
// against the bandwidth measured in the same run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"

namespace tembrisol::bench {

TEMBRISOL_AVX512 inline std::uint64_t stream_avx512(const std::uint8_t* p, std::size_t n) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 256 <= n; i += 256) {
    a0 = _mm512_add_epi64(a0, _mm512_load_si512(p + i));
    a1 = _mm512_add_epi64(a1, _mm512_load_si512(p + i + 64));
    a2 = _mm512_add_epi64(a2, _mm512_load_si512(p + i + 128));
    a3 = _mm512_add_epi64(a3, _mm512_load_si512(p + i + 192));
  }
  return static_cast<std::uint64_t>(
      _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3))));
}

TEMBRISOL_AVX2 inline std::uint64_t stream_avx2(const std::uint8_t* p, std::size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 128 <= n; i += 128) {
    a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Sums the 64-bit words of p[0, n) (n a multiple of 256, p 64-byte aligned).
inline std::uint64_t stream_range(const std::uint8_t* p, std::size_t n) {
  const std::uint32_t word = v2::cpu_probed_features();
  if ((word & v2::kCpuAvx512) != 0) return stream_avx512(p, n);
  if ((word & v2::kCpuAvx2) != 0) return stream_avx2(p, n);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    total += w;
  }
  return total;
}

// The buffer in `pieces` contiguous pieces over the worker pool, as the
// native kernels split their rows.
inline std::uint64_t stream_on_pool(const std::uint8_t* data, std::size_t size, std::int64_t pieces = 64) {
  const std::size_t piece = (size / static_cast<std::size_t>(pieces) + 255) / 256 * 256;
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(pieces), 0);
  v2::parallel_for_each(pieces, [&](std::int64_t k) {
    const std::size_t first = std::min(size, static_cast<std::size_t>(k) * piece);
    const std::size_t last = std::min(size, first + piece);
    sums[static_cast<std::size_t>(k)] = stream_range(data + first, last - first);
  });
  std::uint64_t total = 0;
  for (std::uint64_t s : sums) total += s;
  return total;
}

// A page-aligned buffer of `bytes` rounded down to 256, filled with a fixed
// pattern, for stream_on_pool.
struct PatternBuffer {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  explicit PatternBuffer(std::uint64_t bytes) : size(static_cast<std::size_t>(bytes) / 256 * 256) {
    data = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size));
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = i * 0x9E3779B97F4A7C15ull;
      std::memcpy(data + i, &v, 8);
    }
  }
  PatternBuffer(const PatternBuffer&) = delete;
  PatternBuffer& operator=(const PatternBuffer&) = delete;
  ~PatternBuffer() { std::free(data); }
  std::uint64_t stream() const { return stream_on_pool(data, size); }
};

}  // namespace tembrisol::bench
