// Activation quantizers (BlockQ8K, BlockQ8F32) and the Q4_0 row dots against
// BlockQ8F32 activations.
#include "quant/q8_activations.h"

#include <cmath>
#include <cstring>

#include "quant/block_formats.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

// Target flags for the 256-bit VNNI kernels below, so their bodies may use _mm256_dpbusd_avx_epi32
// and F16C conversions.
#define TEMBRISOL_AVX2_VNNI __attribute__((target("avx2,fma,f16c,bmi,bmi2,avxvnni")))

namespace tembrisol::v2 {

// For each 256 values it finds amax by a lane-wise max and a three-step horizontal max, sets d =
// amax / 127, rounds and clamps the codes, then stores sixteen sums of 16 codes each.
TEMBRISOL_AVX2 void quantize_q8k_avx2(const float* x, int32_t n, BlockQ8K* out) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256i limit = _mm256_set1_epi32(127);
  const __m256i neg_limit = _mm256_set1_epi32(-127);
  // packs interleaves 128-bit halves; this puts the 32 bytes back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int32_t b = 0; b < n / 256; ++b) {
    const float* v = x + static_cast<int64_t>(b) * 256;
    BlockQ8K& blk = out[b];
    __m256 lane_max = _mm256_setzero_ps();
    for (int i = 0; i < 256; i += 8) lane_max = _mm256_max_ps(lane_max, _mm256_and_ps(_mm256_loadu_ps(v + i), abs_mask));
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(lane_max), _mm256_extractf128_ps(lane_max, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float amax = _mm_cvtss_f32(m);
    if (amax == 0.0f) {
      // An all-zero block leaves d, every code and every bsum at 0, so the block adds nothing to a
      // dot.
      std::memset(&blk, 0, sizeof blk);
      continue;
    }
    const float d = amax / 127.0f;
    blk.d = d;
    const __m256 inv = _mm256_set1_ps(1.0f / d);
    for (int i = 0; i < 256; i += 32) {
      __m256i q[4];
      for (int k = 0; k < 4; ++k) {
        // Round to nearest even (the default rounding mode), then clamp.
        const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i + 8 * k), inv));
        // The clamp keeps every code in -127 .. 127, so negating a code later stays within int8.
        q[k] = _mm256_max_epi32(_mm256_min_epi32(r, limit), neg_limit);
      }
      const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
      // After the packs, the eight dwords hold values 0-3, 8-11, 16-19, 24-27, 4-7, 12-15, 20-23
      // and 28-31 of these 32; the permute restores the order 0-3, 4-7 .. 28-31.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(blk.qs + i), _mm256_permutevar8x32_epi32(words, order));
    }
    for (int k = 0; k < 16; ++k) {
      int sum = 0;
      for (int i = 0; i < 16; ++i) sum += blk.qs[16 * k + i];
      // Each sum is at most 16 × 127 = 2032 in magnitude, which fits int16.
      blk.bsums[k] = static_cast<int16_t>(sum);
    }
  }
}

void quantize_q8f32(const float* x, int32_t n, BlockQ8F32* out) {
  for (int32_t b = 0; b < n / 32; ++b) {
    const float* v = x + static_cast<int64_t>(b) * 32;
    // The largest of non-negative values does not depend on the order taken.
    float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 32; i += 4)
      for (int k = 0; k < 4; ++k) m[k] = std::max(m[k], std::fabs(v[i + k]));
    const float amax = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    // d is 0 for an all-zero block, and inv is then 0, which makes every code 0.
    out[b].d = amax / 127.0f;
    const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
    // lrintf: the current (nearest-even) rounding, without the libm call.
    for (int i = 0; i < 32; ++i) out[b].q[i] = static_cast<int8_t>(_mm_cvtss_si32(_mm_set_ss(v[i] * inv)));
  }
}

namespace {

// 8-lane sum: upper four onto lower four, then lanes 0 + 2 and 1 + 3, then
// those two.
TEMBRISOL_AVX2 inline float sum_lanes_02_13(__m256 v) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_movehdup_ps(u)));
}

// Q4_0 dot of `tokens` activation rows with one weight row; every weight
// block is decoded once for all of them.
template <int kTokens>
TEMBRISOL_AVX2_VNNI inline void q40_row_dot_q8f32_tokens(const void* data, const BlockQ8F32* const* a, int32_t n,
                                                          uint64_t row, float* out) {
  // The weight row begins nb blocks per row into data. One decode of each weight block serves all
  // kTokens activation rows, each with its own accumulator, so a token's result is the same for
  // every kTokens.
  const int64_t nb = n / 32;
  const auto* w = reinterpret_cast<const BlockQ4_0*>(data) + row * static_cast<uint64_t>(nb);
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m256i eight = _mm256_set1_epi8(8);
  __m256 acc[kTokens];
  for (int t = 0; t < kTokens; ++t) acc[t] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    // Prefetches about 1 KB ahead of the current 18-byte block.
    _mm_prefetch(reinterpret_cast<const char*>(w + b) + 1024, _MM_HINT_T0);
    // Values 0-15 are the low nibbles, 16-31 the high ones.
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].qs));
    const __m256i nibbles =
        _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(packed, 4), packed), low_mask);
    const __m256i weights = _mm256_sub_epi8(nibbles, eight);
    const __m256i magnitudes = _mm256_abs_epi8(weights);
    const float dw = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(w[b].d)));
    for (int t = 0; t < kTokens; ++t) {
      const BlockQ8F32& act = a[t][b];
      // dpbusd needs an unsigned operand, so |w| supplies it and w's sign moves onto the
      // activation, which is zeroed where w is 0; each product is then w × a, so w -3 and a 10
      // give 3 × -10.
      const __m256i signed_act = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(act.q)), weights);
      const __m256i lanes = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), magnitudes, signed_act);
      // Each of the eight lanes holds four products; they are scaled by dw × act.d for this block
      // and added into the float accumulator.
      acc[t] = _mm256_fmadd_ps(_mm256_set1_ps(dw * act.d), _mm256_cvtepi32_ps(lanes), acc[t]);
    }
  }
  for (int t = 0; t < kTokens; ++t) out[t] = sum_lanes_02_13(acc[t]);
}

}  // namespace

TEMBRISOL_AVX2_VNNI float q40_row_dot_q8f32(const void* data, const BlockQ8F32* a, int32_t n, uint64_t row) {
  float out;
  // The single token is passed as an array of one pointer.
  q40_row_dot_q8f32_tokens<1>(data, &a, n, row, &out);
  return out;
}

void q40_row_dot_q8f32_multi(const void* data, const BlockQ8F32* const* a, int32_t count, int32_t n, uint64_t row,
                             float* out) {
  switch (count) {
    case 1: return q40_row_dot_q8f32_tokens<1>(data, a, n, row, out);
    case 2: return q40_row_dot_q8f32_tokens<2>(data, a, n, row, out);
    case 3: return q40_row_dot_q8f32_tokens<3>(data, a, n, row, out);
    case 4: return q40_row_dot_q8f32_tokens<4>(data, a, n, row, out);
    case 5: return q40_row_dot_q8f32_tokens<5>(data, a, n, row, out);
    case 6: return q40_row_dot_q8f32_tokens<6>(data, a, n, row, out);
    case 7: return q40_row_dot_q8f32_tokens<7>(data, a, n, row, out);
    case 8: return q40_row_dot_q8f32_tokens<8>(data, a, n, row, out);
    // Counts outside 1 .. 8 write nothing to out.
    default: return;
  }
}

}  // namespace tembrisol::v2
