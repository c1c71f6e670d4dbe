/*
 * Computes IQ1_S weight rows times 8-bit activations in three steps. quantize_u8_blocks256 turns
 * each token's floats into biased byte codes with one scale and eight group sums per 256 values.
 * expand_iq1s_rows_i8 turns the needed weight rows into signed bytes with a scale, a bias
 * correction and eight delta terms per block. rows_q8_dot_b256_vnni reads both outputs by fixed
 * strides and multiplies every expanded row with every token.
 */
#include "quant/iq1s_int8_rows.h"

#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr int kBlock = 256;

// One token tile of `count` tokens against one expanded row.
template <int count>
TEMBRISOL_AVX512_VNNI void dot_row_tokens(const int8_t* row, const float* row_scales, const int32_t* corrections,
                                          const float* deltas, int blocks, const uint8_t* const* codes,
                                          const float* const* act_scales, const float* const* act_sums, float* out) {
  // One f32 accumulator per token in the tile, so a token's result does not depend on which tile
  // size it falls into.
  __m512 acc[count];
  for (int t = 0; t < count; ++t) acc[t] = _mm512_setzero_ps();
  for (int b = 0; b < blocks; ++b) {
    const int8_t* w = row + static_cast<int64_t>(b) * kBlock;
    // Lane 0 starts with the bias correction taken off.
    const __m512i start = _mm512_mask_set1_epi32(_mm512_setzero_si512(), 1, -corrections[b]);
    __m512i lanes[count];
    for (int t = 0; t < count; ++t) lanes[t] = start;
    // Four 64-byte steps cover the block; each lane gathers 16 products of at most 255 x 15, well
    // inside int32.
    for (int c = 0; c < kBlock; c += 64) {
      const __m512i weights = _mm512_loadu_si512(w + c);
      for (int t = 0; t < count; ++t)
        lanes[t] = _mm512_dpbusd_epi32(lanes[t], _mm512_loadu_si512(codes[t] + static_cast<int64_t>(b) * kBlock + c),
                                       weights);
    }
    const __m256 block_deltas = _mm256_loadu_ps(deltas + 8 * b);
    for (int t = 0; t < count; ++t) {
      // Lanes 0 to 7 gain the delta terms of the eight 32-value groups.
      const __m256 delta_terms = _mm256_mul_ps(_mm256_loadu_ps(act_sums[t] + 8 * b), block_deltas);
      // A group's delta is constant over its 32 values, so its share of the dot is delta x (sum of
      // the group's signed codes), added as floats.
      const __m512 v = _mm512_add_ps(_mm512_cvtepi32_ps(lanes[t]), _mm512_zextps256_ps512(delta_terms));
      acc[t] = _mm512_fmadd_ps(v, _mm512_set1_ps(row_scales[b] * act_scales[t][b]), acc[t]);
    }
  }
  for (int t = 0; t < count; ++t) out[t] = hsum16(acc[t]);
}

}  // namespace

TEMBRISOL_AVX512_VNNI void quantize_u8_blocks256(const float* x, int n, uint8_t* codes, float* scales, float* sums) {
  const __m512 sign_off = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  const __m512i limit = _mm512_set1_epi32(127);
  const __m512i neg_limit = _mm512_set1_epi32(-127);
  const __m512i bias = _mm512_set1_epi32(128);
  for (int b = 0; b < n / kBlock; ++b) {
    const float* v = x + static_cast<int64_t>(b) * kBlock;
    uint8_t* q = codes + static_cast<int64_t>(b) * kBlock;
    __m512 m = _mm512_setzero_ps();
    for (int i = 0; i < kBlock; i += 16) m = _mm512_max_ps(m, _mm512_and_ps(_mm512_loadu_ps(v + i), sign_off));
    const float amax = _mm512_reduce_max_ps(m);
    // An all-zero block stores scale 0, code 128 (signed 0) everywhere and zero sums, and skips
    // the division by amax.
    if (amax == 0.0f) {
      scales[b] = 0.0f;
      for (int i = 0; i < kBlock; i += 64) _mm512_storeu_si512(q + i, _mm512_set1_epi8(static_cast<char>(128)));
      for (int g = 0; g < 8; ++g) sums[8 * b + g] = 0.0f;
      continue;
    }
    const float s = amax / 127.0f;
    scales[b] = s;
    const __m512 inv = _mm512_set1_ps(1.0f / s);
    for (int g = 0; g < 8; ++g) {
      __m512i group_sum = _mm512_setzero_si512();
      for (int half = 0; half < 2; ++half) {
        const int i = 32 * g + 16 * half;
        // Rounds by the current rounding mode, nearest-even by default. For example, amax 2.54
        // gives s = 0.02, and x = 1.0 becomes 50, stored as 178.
        __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(v + i), inv));
        // The clamp keeps biased codes in 1 .. 255 even if rounding overshoots 127.
        r = _mm512_max_epi32(_mm512_min_epi32(r, limit), neg_limit);
        group_sum = _mm512_add_epi32(group_sum, r);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm512_cvtepi32_epi8(_mm512_add_epi32(r, bias)));
      }
      sums[8 * b + g] = static_cast<float>(_mm512_reduce_add_epi32(group_sum));
    }
  }
}

TEMBRISOL_AVX512_VNNI void expand_iq1s_rows_i8(const uint8_t* matrix, int n, uint64_t first, int count,
                                               int8_t* rows_i8, float* row_scales, int32_t* corrections,
                                               float* deltas) {
  const int blocks = n / kBlock;
  const auto* grid = reinterpret_cast<const long long*>(kIq1sGrid);
  const __m512i ones = _mm512_set1_epi8(1);
  for (int i = 0; i < count; ++i) {
    const auto* source = reinterpret_cast<const BlockIQ1_S*>(matrix) + (first + i) * static_cast<uint64_t>(blocks);
    for (int b = 0; b < blocks; ++b) {
      const BlockIQ1_S& blk = source[b];
      const int64_t at = static_cast<int64_t>(i) * blocks + b;
      int8_t* out = rows_i8 + static_cast<int64_t>(i) * n + static_cast<int64_t>(b) * kBlock;
      int ls[8];
      // Bits 12 to 14 of qh[g] give an odd scale from 1 to 15; bits 011 give 7.
      for (int g = 0; g < 8; ++g) ls[g] = 2 * ((blk.qh[g] >> 12) & 7) + 1;
      __m512i total = _mm512_setzero_si512();
      for (int quarter = 0; quarter < 4; ++quarter) {
        alignas(32) int idx[8];
        for (int k = 0; k < 8; ++k) {
          const int m = 8 * quarter + k;
          // Each of the 32 grid indices takes 8 bits from qs and 3 from qh[m / 4] at bit 3 x (m %
          // 4). Bits 0 to 11 of each qh word thus hold four indices' high bits, above which sit
          // the group scale and sign.
          idx[k] = blk.qs[m] | (((blk.qh[m / 4] >> (3 * (m % 4))) & 7) << 8);
        }
        // Eight grid rows: 64 signed values -1 .. 1, times the group scales
        // as 16-bit products narrowed back (exact: at most 15).
        const __m512i values = _mm512_i32gather_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(idx)), grid, 8);
        const __m512i low = _mm512_mullo_epi16(_mm512_cvtepi8_epi16(_mm512_castsi512_si256(values)),
                                               _mm512_set1_epi16(static_cast<short>(ls[2 * quarter])));
        const __m512i high = _mm512_mullo_epi16(_mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(values, 1)),
                                                _mm512_set1_epi16(static_cast<short>(ls[2 * quarter + 1])));
        const __m512i scaled =
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi16_epi8(low)), _mm512_cvtepi16_epi8(high), 1);
        _mm512_storeu_si512(out + 64 * quarter, scaled);
        total = _mm512_dpbusd_epi32(total, ones, scaled);
      }
      row_scales[at] = qwen_half_value(blk.d);
      corrections[at] = 128 * _mm512_reduce_add_epi32(total);
      for (int g = 0; g < 8; ++g)
        deltas[8 * at + g] = static_cast<float>(ls[g] * ((blk.qh[g] & 0x8000) ? -1 : 1)) * 0.125f;
    }
  }
}

TEMBRISOL_AVX512_VNNI void rows_q8_dot_b256_vnni(const int8_t* rows_i8, const float* row_scales,
                                                 const int32_t* corrections, const float* deltas, int packed_count,
                                                 const uint8_t* const* codes, const float* const* act_scales,
                                                 const float* const* act_sums, int tokens, int n, float* out) {
  const int blocks = n / kBlock;
  for (int r = 0; r < packed_count; ++r) {
    const int8_t* row = rows_i8 + static_cast<int64_t>(r) * n;
    const float* scales = row_scales + static_cast<int64_t>(r) * blocks;
    const int32_t* corr = corrections + static_cast<int64_t>(r) * blocks;
    const float* d = deltas + static_cast<int64_t>(r) * blocks * 8;
    float* o = out + static_cast<int64_t>(r) * tokens;
    int t = 0;
    // Tiles of 8, then 4, then 1 tokens: 13 tokens run as 8 + 4 + 1.
    for (; t + 8 <= tokens; t += 8)
      dot_row_tokens<8>(row, scales, corr, d, blocks, codes + t, act_scales + t, act_sums + t, o + t);
    for (; t + 4 <= tokens; t += 4)
      dot_row_tokens<4>(row, scales, corr, d, blocks, codes + t, act_scales + t, act_sums + t, o + t);
    for (; t < tokens; ++t)
      dot_row_tokens<1>(row, scales, corr, d, blocks, codes + t, act_scales + t, act_sums + t, o + t);
  }
}

}  // namespace tembrisol::v2
