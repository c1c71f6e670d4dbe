/*
 * Computes IQ4_NL weight rows times 8-bit activations on 64-value pairs: two 32-value source
 * blocks fill one 64-byte vector. Each per-block value is stored once per 32-bit lane, so every
 * lane of the byte dot product meets its own block's numbers. quantize_u8_blocks32 writes biased
 * codes and eight copies of each block's scale. expand_iq4nl_rows_i8 writes signed level bytes
 * with sixteen scales and sixteen corrections per pair, and rows_q8_dot_b64_vnni multiplies these
 * rows with the tokens in tiles of 8, 4 and 1.
 */
#include "quant/iq4nl_int8_rows.h"

#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr int kPair = 64;

template <int count>
TEMBRISOL_AVX512_VNNI void dot_row_tokens(const int8_t* row, const float* row_scales, const int32_t* corrections,
                                          int pairs, const uint8_t* const* codes, const float* const* act_scales,
                                          float* out) {
  __m512 acc[count];
  for (int t = 0; t < count; ++t) acc[t] = _mm512_setzero_ps();
  for (int h = 0; h < pairs; ++h) {
    const __m512i weights = _mm512_loadu_si512(row + static_cast<int64_t>(h) * kPair);
    // Corrections sit in lane 0 for the first block and lane 8 for the second. Lanes 0 to 7 read
    // bytes 0 .. 31 and lanes 8 to 15 read bytes 32 .. 63, so each correction is scaled by its own
    // block's d.
    const __m512i start = _mm512_loadu_si512(corrections + 16 * h);
    const __m512 scales = _mm512_loadu_ps(row_scales + 16 * h);
    for (int t = 0; t < count; ++t) {
      const __m512i lanes =
          _mm512_dpbusd_epi32(start, _mm512_loadu_si512(codes[t] + static_cast<int64_t>(h) * kPair), weights);
      // Per-lane scale: the weight block's d times the token's scale for the same 32 values.
      const __m512 scale = _mm512_mul_ps(scales, _mm512_loadu_ps(act_scales[t] + 16 * h));
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(lanes), scale, acc[t]);
    }
  }
  for (int t = 0; t < count; ++t) out[t] = hsum16(acc[t]);
}

}  // namespace

TEMBRISOL_AVX512_VNNI void quantize_u8_blocks32(const float* x, int n, uint8_t* codes, float* scales) {
  const __m512 sign_off = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  const __m512i limit = _mm512_set1_epi32(127);
  const __m512i neg_limit = _mm512_set1_epi32(-127);
  const __m512i bias = _mm512_set1_epi32(128);
  for (int b = 0; b < n / 32; ++b) {
    const float* v = x + static_cast<int64_t>(b) * 32;
    uint8_t* q = codes + static_cast<int64_t>(b) * 32;
    const __m512 a = _mm512_loadu_ps(v);
    const __m512 c = _mm512_loadu_ps(v + 16);
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_and_ps(a, sign_off), _mm512_and_ps(c, sign_off)));
    if (amax == 0.0f) {
      _mm256_storeu_ps(scales + 8 * b, _mm256_setzero_ps());
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_set1_epi8(static_cast<char>(128)));
      continue;
    }
    const float s = amax / 127.0f;
    // Written eight times, once for each lane that covers four of the block's values, matching the
    // 16 scales per pair that dot_row_tokens reads.
    _mm256_storeu_ps(scales + 8 * b, _mm256_set1_ps(s));
    const __m512 inv = _mm512_set1_ps(1.0f / s);
    for (int half = 0; half < 2; ++half) {
      // Rounded by the current rounding mode, clamped to -127 .. 127, then biased into 1 .. 255.
      __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(half ? c : a, inv));
      r = _mm512_max_epi32(_mm512_min_epi32(r, limit), neg_limit);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * half), _mm512_cvtepi32_epi8(_mm512_add_epi32(r, bias)));
    }
  }
}

TEMBRISOL_AVX512_VNNI void expand_iq4nl_rows_i8(const uint8_t* matrix, int n, uint64_t first, int count,
                                                int8_t* rows_i8, float* row_scales, int32_t* corrections) {
  const int pairs = n / kPair;
  // n is used in whole pairs: n = 192 gives 3 pairs read from 6 source blocks per row.
  const uint64_t source_blocks = static_cast<uint64_t>(n / 32);
  const __m128i table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIq4nlValues));
  const __m128i low_mask = _mm_set1_epi8(15);
  const __m512i ones = _mm512_set1_epi8(1);
  for (int i = 0; i < count; ++i) {
    const auto* source = reinterpret_cast<const BlockIQ4_NL*>(matrix) + (first + i) * source_blocks;
    for (int h = 0; h < pairs; ++h) {
      const int64_t at = static_cast<int64_t>(i) * pairs + h;
      int8_t* out = rows_i8 + static_cast<int64_t>(i) * n + static_cast<int64_t>(h) * kPair;
      int32_t level_sums[2];
      for (int k = 0; k < 2; ++k) {
        const BlockIQ4_NL& blk = source[2 * h + k];
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.qs));
        // Low nibbles are values 0 to 15, high nibbles 16 to 31.
        const __m128i low = _mm_shuffle_epi8(table, _mm_and_si128(packed, low_mask));
        // Shifting 16-bit lanes pulls bits of the neighbouring byte into the top nibble, which the
        // mask removes.
        const __m128i high = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(packed, 4), low_mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k + 16), high);
        const __m512i levels = _mm512_zextsi256_si512(_mm256_set_m128i(high, low));
        // A byte dot with all ones sums the block's 32 signed levels; the zero upper half adds
        // nothing.
        level_sums[k] = _mm512_reduce_add_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, levels));
        _mm256_storeu_ps(row_scales + 16 * at + 8 * k, _mm256_set1_ps(qwen_half_value(blk.d)));
      }
      const __m512i corr = _mm512_mask_set1_epi32(_mm512_mask_set1_epi32(_mm512_setzero_si512(), 1, -128 * level_sums[0]),
                                                  1 << 8, -128 * level_sums[1]);
      _mm512_storeu_si512(corrections + 16 * at, corr);
    }
  }
}

TEMBRISOL_AVX512_VNNI void rows_q8_dot_b64_vnni(const int8_t* rows_i8, const float* row_scales,
                                                const int32_t* corrections, int packed_count,
                                                const uint8_t* const* codes, const float* const* act_scales,
                                                int tokens, int n, float* out) {
  const int pairs = n / kPair;
  for (int r = 0; r < packed_count; ++r) {
    const int8_t* row = rows_i8 + static_cast<int64_t>(r) * n;
    const float* scales = row_scales + static_cast<int64_t>(r) * pairs * 16;
    const int32_t* corr = corrections + static_cast<int64_t>(r) * pairs * 16;
    float* o = out + static_cast<int64_t>(r) * tokens;
    int t = 0;
    // Every token owns its accumulator, so splitting tokens into tiles of 8, 4 and 1 leaves each
    // token's result unchanged.
    for (; t + 8 <= tokens; t += 8) dot_row_tokens<8>(row, scales, corr, pairs, codes + t, act_scales + t, o + t);
    for (; t + 4 <= tokens; t += 4) dot_row_tokens<4>(row, scales, corr, pairs, codes + t, act_scales + t, o + t);
    for (; t < tokens; ++t) dot_row_tokens<1>(row, scales, corr, pairs, codes + t, act_scales + t, o + t);
  }
}

}  // namespace tembrisol::v2
