// Native CPU forms of the single-token weight kernels on Q8 activations
// (int8 codes with one f16 scale per 32 values), the products a decode
// streams its weights through: the Q8_0 and Q4_K matrix-vector kernels and
// their greedy LM heads, and the quantizer of the activation they read.
// The launch driver (override_q8_rows) chunks the output rows over the
// worker pool; each row is read once, front to back, so every thread streams
// one run of consecutive rows.
//
// Per launch the activation is read once into float scales per 32-value
// group (and, for Q4_K, the scale times the group's code sum, which carries
// the block minima); per row the integer dots are exact and each group adds
// one float product. The order of arithmetic depends only on the shapes,
// never on the thread that runs a row.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_kquant_blocks.h"
#include "backend/cpu/override_q8_rows.h"
#include "quant/cpu_features.h"
#include "quant/logit_order.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr int kQ4kBlockBytes = 144;  // 256 values: d, dmin, 12 scale bytes, 128 code bytes

inline float half_at(const std::uint8_t* p) {
  std::uint16_t bits;
  std::memcpy(&bits, p, 2);
  return qwen_half_value(bits);
}

// ---- Q8_0 rows.

float q80_row_scalar(const std::uint8_t* row, const Q8Activation& a, int n) {
  const int blocks = n / kQ8BlockValues;
  float sum = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const std::uint8_t* block = row + static_cast<std::int64_t>(b) * kQ8BlockBytes;
    const auto* w = reinterpret_cast<const std::int8_t*>(block + 2);
    const std::int8_t* x = a.codes + b * kQ8BlockValues;
    std::int32_t dot = 0;
    for (int k = 0; k < kQ8BlockValues; ++k) dot += static_cast<std::int32_t>(w[k]) * x[k];
    sum += static_cast<float>(dot) * (half_at(block) * a.scale[static_cast<std::size_t>(b)]);
  }
  return sum;
}

// Two f16 values at p and p + stride as floats in lanes 0 and 1.
TEMBRISOL_AVX512_VNNI inline __m128 half_pair(const std::uint8_t* p, int stride) {
  std::uint16_t low, high;
  std::memcpy(&low, p, 2);
  std::memcpy(&high, p + stride, 2);
  return _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(low | (static_cast<std::uint32_t>(high) << 16))));
}

// Up to kDotRows rows side by side, two blocks per 512-bit step: |w| as
// unsigned bytes against the activation negated where w is negative (exact
// for activation codes within -127..127, as the quantizer makes them; a -128
// weight keeps its magnitude through the unsigned view). Each row has its
// own sums, so a row's bits do not depend on the rows beside it.
template <int R>
TEMBRISOL_AVX512_VNNI void q80_rows_vnni(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n,
                                         float* out) {
  const int blocks = n / kQ8BlockValues;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i spread = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  __m512 acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  int b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const __m512i x = _mm512_loadu_si512(a.codes + b * kQ8BlockValues);
    const __m128 x_scales = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.scale.data() + b)));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(b) * kQ8BlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(block + ahead), _MM_HINT_T1);
      const __m512i w = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kQ8BlockBytes + 2)), 1);
      const __m512i signed_x = _mm512_mask_sub_epi8(x, _mm512_movepi8_mask(w), zero, x);
      const __m512i dot = _mm512_dpbusd_epi32(zero, _mm512_abs_epi8(w), signed_x);
      const __m128 scales = _mm_mul_ps(half_pair(block, kQ8BlockBytes), x_scales);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(scales)),
                               acc[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float sum = hsum16(acc[r]);
    if (b < blocks) {  // a lone last block (widths are whole 256-value units, so never today)
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(b) * kQ8BlockBytes;
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.codes + b * kQ8BlockValues));
      const __m256i dot = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(w), _mm256_sign_epi8(x, w));
      sum += hsum8(_mm256_cvtepi32_ps(dot)) * (half_at(block) * a.scale[static_cast<std::size_t>(b)]);
    }
    out[r] = sum;
  }
}

// The same dots for several activations (rows R <= 2, vectors V <= 8), the
// work on the weights done once: the activation codes enter biased to
// unsigned (x + 128, prepared with the activation), against the signed weights, from a start of
// -128 x the weights' lane sums, which leaves exactly the integer lanes of
// the single form; each lane's scale is the same product of the weight's
// and the activation's scale, and every (row, activation) pair keeps its own
// sums in the single form's order, so each output has its bits.
template <int R, int V>
TEMBRISOL_AVX512_VNNI void q80_batch_vnni(const std::uint8_t* const* rows, std::int64_t ahead,
                                          const Q8Activation* const* a, int n, float* const* out) {
  const int blocks = n / kQ8BlockValues;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i spread = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  __m512 acc[R][V];
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  }
  int b = 0;
  for (; b + 2 <= blocks; b += 2) {
    __m512i w[R], start[R];
    __m512 w_scales[R];
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(b) * kQ8BlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(block + ahead), _MM_HINT_T1);
      w[r] = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kQ8BlockBytes + 2)), 1);
      start[r] = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(zero, bias, w[r]));
      w_scales[r] = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(half_pair(block, kQ8BlockBytes)));
    }
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const __m512i x = _mm512_loadu_si512(a[v]->biased.data() + b * kQ8BlockValues);
      const __m512 x_scales = _mm512_loadu_ps(a[v]->spread.data() + b * 8);
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        const __m512i dot = _mm512_dpbusd_epi32(start[r], x, w[r]);
        acc[r][v] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(w_scales[r], x_scales), acc[r][v]);
      }
    }
  }
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      float sum = hsum16(acc[r][v]);
      if (b < blocks) {  // a lone last block, as the single form takes it
        const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(b) * kQ8BlockBytes;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[v]->codes + b * kQ8BlockValues));
        const __m256i dot = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(w), _mm256_sign_epi8(x, w));
        sum += hsum8(_mm256_cvtepi32_ps(dot)) * (half_at(block) * a[v]->scale[static_cast<std::size_t>(b)]);
      }
      out[v][r] = sum;
    }
  }
}

template <int R>
void q80_batch_rows(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation* const* a, int vectors,
                    int n, float* const* out) {
  switch (vectors) {
    case 1: q80_batch_vnni<R, 1>(rows, ahead, a, n, out); break;
    case 2: q80_batch_vnni<R, 2>(rows, ahead, a, n, out); break;
    case 3: q80_batch_vnni<R, 3>(rows, ahead, a, n, out); break;
    case 4: q80_batch_vnni<R, 4>(rows, ahead, a, n, out); break;
    case 5: q80_batch_vnni<R, 5>(rows, ahead, a, n, out); break;
    case 6: q80_batch_vnni<R, 6>(rows, ahead, a, n, out); break;
    case 7: q80_batch_vnni<R, 7>(rows, ahead, a, n, out); break;
    default: q80_batch_vnni<R, 8>(rows, ahead, a, n, out); break;
  }
}

// Up to kDotRows rows two at a time against up to kBatchDotVectors
// activations.
void q80_batch(const std::uint8_t* const* rows, int count, std::int64_t ahead, const Q8Activation* const* a,
               int vectors, int n, float* const* out) {
  float* at[kBatchDotVectors];
  for (int r = 0; r < count; r += 2) {
    for (int v = 0; v < vectors; ++v) at[v] = out[v] + r;
    if (count - r >= 2) {
      q80_batch_rows<2>(rows + r, ahead, a, vectors, n, at);
    } else {
      q80_batch_rows<1>(rows + r, ahead, a, vectors, n, at);
    }
  }
}

// ---- Q4_K rows: value = d * scale_j * q - dmin * min_j over eight groups of
// 32 per 256-value block, the scales and minima six bits each.

struct Q4kScales {
  std::uint8_t scale[8];
  std::uint8_t minimum[8];
};

inline Q4kScales q4k_scales(const std::uint8_t* packed) {
  std::uint32_t w0, w1, w2;
  std::memcpy(&w0, packed, 4);
  std::memcpy(&w1, packed + 4, 4);
  std::memcpy(&w2, packed + 8, 4);
  const std::uint32_t low_scales = w0 & 0x3f3f3f3fu;
  const std::uint32_t low_minima = w1 & 0x3f3f3f3fu;
  const std::uint32_t high_scales = (w2 & 0x0f0f0f0fu) | (((w0 >> 6) & 0x03030303u) << 4);
  const std::uint32_t high_minima = ((w2 >> 4) & 0x0f0f0f0fu) | (((w1 >> 6) & 0x03030303u) << 4);
  Q4kScales s;
  std::memcpy(s.scale, &low_scales, 4);
  std::memcpy(s.scale + 4, &high_scales, 4);
  std::memcpy(s.minimum, &low_minima, 4);
  std::memcpy(s.minimum + 4, &high_minima, 4);
  return s;
}

float q4k_row_scalar(const std::uint8_t* row, const Q8Activation& a, int n) {
  const int supers = n / kSuperValues;
  float sum = 0.0f;
  for (int s = 0; s < supers; ++s) {
    const std::uint8_t* block = row + static_cast<std::int64_t>(s) * kQ4kBlockBytes;
    const float d = half_at(block), dmin = half_at(block + 2);
    const Q4kScales sc = q4k_scales(block + 4);
    float scaled = 0.0f, minima = 0.0f;
    for (int t = 0; t < 8; ++t) {
      const std::uint8_t* q = block + 16 + 32 * (t >> 1);
      const std::int8_t* x = a.codes + s * kSuperValues + t * kQ8BlockValues;
      std::int32_t dot = 0;
      for (int k = 0; k < kQ8BlockValues; ++k) dot += ((q[k] >> (4 * (t & 1))) & 15) * static_cast<std::int32_t>(x[k]);
      const std::size_t g = static_cast<std::size_t>(s * 8 + t);
      scaled += static_cast<float>(dot) * (static_cast<float>(sc.scale[t]) * a.scale[g]);
      minima += static_cast<float>(sc.minimum[t]) * a.scaled_sum[g];
    }
    sum += d * scaled - dmin * minima;
  }
  return sum;
}

// Per 256-value block: four 512-bit steps, each the low nibbles (group 2j)
// and high nibbles (group 2j + 1) of 32 code bytes against 64 activation
// codes; each group's lanes scaled by d x its six-bit scale x its activation
// scale; the minima in the upper half of a separate sum. Up to kDotRows rows
// side by side share the activation loads; each row has its own sums.
template <int R>
TEMBRISOL_AVX512_VNNI void q4k_rows_vnni(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n,
                                         float* out) {
  const int supers = n / kSuperValues;
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i shifts = _mm512_set_epi64(4, 4, 4, 4, 0, 0, 0, 0);
  const __m512i pick[4] = {
      _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0),
      _mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2),
      _mm512_set_epi32(5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4),
      _mm512_set_epi32(7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6),
  };
  __m512 acc[R], minima[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = minima[r] = _mm512_setzero_ps();
  for (int s = 0; s < supers; ++s) {
    const __m512 x_factors = _mm512_insertf32x8(
        _mm512_castps256_ps512(_mm256_loadu_ps(a.scale.data() + static_cast<std::size_t>(s) * 8)),
        _mm256_loadu_ps(a.scaled_sum.data() + static_cast<std::size_t>(s) * 8), 1);
    const std::int8_t* x = a.codes + s * kSuperValues;
    __m512 factors[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(s) * kQ4kBlockBytes;
      const char* next = reinterpret_cast<const char*>(block + ahead);
      _mm_prefetch(next, _MM_HINT_T1);
      _mm_prefetch(next + 64, _MM_HINT_T1);
      _mm_prefetch(next + 128, _MM_HINT_T1);
      factors[r] = q4k_block_factors(block, x_factors);
      minima[r] = _mm512_add_ps(minima[r], factors[r]);  // lanes 8..15 are the ones read
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m512i xv = _mm512_loadu_si512(x + 64 * j);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(s) * kQ4kBlockBytes;
        const __m512i q =
            _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 + 32 * j)));
        const __m512i w = _mm512_and_si512(_mm512_srlv_epi64(q, shifts), nibble);
        const __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), w, xv);
        acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(pick[j], factors[r]), acc[r]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) out[r] = hsum16(acc[r]) - hsum8(_mm512_extractf32x8_ps(minima[r], 1));
}

// ---- Launch bodies.

template <int R>
struct Q80Vnni {
  static void run(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n, float* out) {
    q80_rows_vnni<R>(rows, ahead, a, n, out);
  }
};
template <int R>
struct Q4kVnni {
  static void run(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n, float* out) {
    q4k_rows_vnni<R>(rows, ahead, a, n, out);
  }
};

TypeRows q80_rows() {
  TypeRows t{level_rows(8, &vnni_rows<Q80Vnni>, &scalar_rows<q80_row_scalar>), 8 * kQ8BlockBytes, false};
  if (q8_matvec_level() == 2) {
    t.batch = &q80_batch;
    t.batch_prepared = true;
  }
  return t;
}
TypeRows q4k_rows() {
  return {level_rows(12, &vnni_rows<Q4kVnni>, &scalar_rows<q4k_row_scalar>), kQ4kBlockBytes, true};
}

}  // namespace

namespace {

// One group of the quantizer, scalar: count values (<= 32) from `in`.
void quantize_group_scalar(const float* in, int count, std::int8_t* codes, std::uint16_t* scale_bits) {
  float amax = 0.0f;
  for (int k = 0; k < count; ++k) amax = std::fmax(amax, std::fabs(in[k]));
  const float scale = amax > 0.0f ? amax / 127.0f : 1.0f;
  *scale_bits = f32_to_half_bits(scale);
  for (int k = 0; k < count; ++k) {
    const float v = in[k] / scale;
    const float r = std::nearbyint(v);
    codes[k] = static_cast<std::int8_t>(std::isnan(v) ? -127 : std::clamp(r, -127.0f, 127.0f));
  }
}

// The same group, 16 lanes at a time, bit for bit: the maximum skips NaN
// lanes as fmax does (a NaN first operand yields the second), the division
// and the round to nearest even are the scalar operations lane by lane.
TEMBRISOL_AVX512 void quantize_group_avx512(const float* in, int count, std::int8_t* codes, std::uint16_t* scale_bits) {
  const __mmask16 low = count >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
  const __mmask16 high =
      count >= 32 ? __mmask16(0xFFFF) : count <= 16 ? __mmask16(0) : static_cast<__mmask16>((1u << (count - 16)) - 1);
  const __m512 v0 = _mm512_maskz_loadu_ps(low, in);
  const __m512 v1 = _mm512_maskz_loadu_ps(high, in + 16);
  const __m512 m = _mm512_max_ps(_mm512_abs_ps(v1), _mm512_max_ps(_mm512_abs_ps(v0), _mm512_setzero_ps()));
  const float amax = _mm512_reduce_max_ps(m);
  const float scale = amax > 0.0f ? amax / 127.0f : 1.0f;
  *scale_bits = f32_to_half_bits(scale);
  const __m512 divisor = _mm512_set1_ps(scale);
  const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
  const __m512i nan_code = _mm512_set1_epi32(-127);
  const __m512 vs[2] = {v0, v1};
  const __mmask16 masks[2] = {low, high};
  for (int half = 0; half < 2; ++half) {
    const __m512 v = _mm512_div_ps(vs[half], divisor);
    const __m512 r = _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512i q = _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(r, lo), hi));
    q = _mm512_mask_mov_epi32(q, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), nan_code);
    _mm512_mask_cvtsepi32_storeu_epi8(codes + 16 * half, masks[half], q);
  }
}

// The same group in four 8-lane steps, bit for bit: the maximum skips NaN
// lanes (maxps returns its second operand when the first is NaN), a NaN
// quotient clamps to -127 the same way, and the rounding is to nearest even.
TEMBRISOL_AVX2 void quantize_group_avx2(const float* in, int count, std::int8_t* codes, std::uint16_t* scale_bits) {
  alignas(32) float values[32] = {};
  std::memcpy(values, in, sizeof(float) * static_cast<std::size_t>(count));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 v[4];
  __m256 m = _mm256_setzero_ps();
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_load_ps(values + 8 * k);
    m = _mm256_max_ps(_mm256_andnot_ps(sign, v[k]), m);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float amax = 0.0f;
  for (float lane : lanes) amax = lane > amax ? lane : amax;
  const float scale = amax > 0.0f ? amax / 127.0f : 1.0f;
  *scale_bits = f32_to_half_bits(scale);
  const __m256 divisor = _mm256_set1_ps(scale);
  const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
  __m256i q[4];
  for (int k = 0; k < 4; ++k) {
    const __m256 r = _mm256_round_ps(_mm256_div_ps(v[k], divisor), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    q[k] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(r, lo), hi));
  }
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
  alignas(32) std::int8_t out[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                     _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  std::memcpy(codes, out, static_cast<std::size_t>(count));
}

}  // namespace

// Group g of the launch takes values 32g .. 32g + 31 (zeros past the end):
// scale max|v| / 127 (NaNs ignored; 1 for an all-zero group), stored as f16,
// codes rint(v / scale) clamped to -127..127, a NaN coded -127, from the
// float scale as the corpus kernel rounds them.
void quantize_q8_groups(const float* x, int elements, std::int8_t* codes, std::uint16_t* scales, std::int64_t first,
                        std::int64_t last) {
  const int level = q8_dot_level();
  for (std::int64_t g = first; g < last; ++g) {
    const std::int64_t at = g * kQ8BlockValues;
    const int count = static_cast<int>(std::clamp<std::int64_t>(elements - at, 0, kQ8BlockValues));
    if (level == 2) {
      quantize_group_avx512(x + at, count, codes + at, scales + g);
    } else if (level == 1) {
      quantize_group_avx2(x + at, count, codes + at, scales + g);
    } else {
      quantize_group_scalar(x + at, count, codes + at, scales + g);
    }
  }
}

void native_quantize_q8_blocks(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<std::int8_t*>(args, 1);
  auto* scales = static_cast<std::uint16_t*>(launch_arg<void*>(args, 2));
  const int elements = launch_arg<int>(args, 3);
  const std::int64_t groups = geometry != nullptr ? geometry->grid_x : (static_cast<std::int64_t>(elements) + 31) / 32;
  quantize_q8_groups(input, elements, output, scales, 0, groups);
}

const TypeRows* q8_type_rows(int type) {
  static const TypeRows q80 = q80_rows(), q4k = q4k_rows();
  switch (type) {
    case 8: return &q80;
    case 12: return &q4k;
    default: return kquant_type_rows(type);
  }
}

void native_q80_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) { q8_matvec_launch(q80_rows(), args); }
void native_q4k_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) { q8_matvec_launch(q4k_rows(), args); }
void native_q80_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) { q8_lm_head_launch(q80_rows(), args); }
void native_q4k_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) { q8_lm_head_launch(q4k_rows(), args); }

}  // namespace tembrisol::v2
