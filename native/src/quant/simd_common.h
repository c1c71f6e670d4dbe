// Target attributes and horizontal sums shared by the host SIMD kernels.
// Include only from files whose kernels are reached through the feature word.
#pragma once

// GCC 12 warns about the undefined source vector inside its own AVX-512
// extract and widen intrinsics; the warning is about the header, not our code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstdint>

#define TEMBRISOL_AVX2 __attribute__((target("avx2,fma,f16c,bmi,bmi2")))
#define TEMBRISOL_AVX512 __attribute__((target("avx2,fma,f16c,bmi,bmi2,avx512f,avx512bw,avx512dq,avx512vl")))
#define TEMBRISOL_AVX512_VNNI \
  __attribute__((target("avx2,fma,f16c,bmi,bmi2,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")))

namespace tembrisol::v2 {

// Row b of the table negates lane k when bit k of b is set (XOR with floats).
struct LaneSignMaskTable {
  alignas(32) uint32_t rows[256][8];
};
inline constexpr LaneSignMaskTable kLaneSignMasks = [] {
  LaneSignMaskTable t{};
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 8; ++k) t.rows[b][k] = (b >> k) & 1 ? 0x80000000u : 0u;
  return t;
}();


// 8-lane sum: t_j = v_j + v_(j+4), then (t_0 + t_1) + (t_2 + t_3).
TEMBRISOL_AVX2 inline float hsum8(__m256 v) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_hadd_ps(t, t);  // (t0 + t1), (t2 + t3)
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// 16-lane sum by halving: 256, 128, 64, then 32 bits.
TEMBRISOL_AVX512 inline float hsum16(__m512 v) {
  const __m256 a = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
  return _mm_cvtss_f32(_mm_add_ss(c, _mm_movehdup_ps(c)));
}

}  // namespace tembrisol::v2
