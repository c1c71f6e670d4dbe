// The head shared by the Q4_K and Q5_K blocks (f16 d and dmin, then eight
// six-bit scales and eight six-bit minima in 12 bytes) turned into the float
// factors their single-token dots on Q8 activations multiply by.
#pragma once

#include <cstdint>

#include "quant/simd_common.h"

namespace tembrisol::v2 {

// A Q4_K or Q5_K block's d, dmin and six-bit scales and minima as two 8-lane float
// halves of one vector: lanes 0..7 d x scale_j x the activation scale of
// group j, lanes 8..15 dmin x min_j x the activation's scaled code sum.
// x_factors holds the activation scales in lanes 0..7 and the scaled sums in
// 8..15. The six-bit fields are unpacked four to a 32-bit lane:
//   scales 0-3 = w0 & 0x3f..., scales 4-7 = (w2 & 0x0f...) | ((w0 >> 2) & 0x30...),
//   minima 0-3 = w1 & 0x3f..., minima 4-7 = ((w2 >> 4) & 0x0f...) | ((w1 >> 2) & 0x30...).
// The block's six-bit fields as bytes: scales 0..7, then minima 0..7.
TEMBRISOL_AVX2 inline __m128i q4k_block_fields(const std::uint8_t* block) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));  // d|dmin, w0, w1, w2
  const __m128i low = _mm_srlv_epi32(_mm_shuffle_epi32(head, _MM_SHUFFLE(3, 2, 3, 1)), _mm_set_epi32(4, 0, 0, 0));
  const __m128i high = _mm_and_si128(_mm_srlv_epi32(_mm_shuffle_epi32(head, _MM_SHUFFLE(2, 2, 1, 1)),
                                                    _mm_set_epi32(2, 32, 2, 32)),
                                     _mm_set1_epi32(0x30303030));
  return _mm_or_si128(_mm_and_si128(low, _mm_set_epi32(0x0f0f0f0f, 0x3f3f3f3f, 0x0f0f0f0f, 0x3f3f3f3f)), high);
}

TEMBRISOL_AVX512_VNNI inline __m512 q4k_block_factors(const std::uint8_t* block, __m512 x_factors) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i fields = q4k_block_fields(block);
  const __m512 d_pair = _mm512_castps128_ps512(_mm_cvtph_ps(head));
  const __m512 d_lanes =
      _mm512_permutexvar_ps(_mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0), d_pair);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(fields)), x_factors), d_lanes);
}

}  // namespace tembrisol::v2
