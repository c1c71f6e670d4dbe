// AVX2 row kernels: decode, dot, four-vector, IQ multi-vector and Q4_K
// multi-row. All share the 8-lane block decoders, so a weight is formed the
// same way in every kernel; only the accumulator layout differs per kernel.
#include <cstring>

#include "quant/row_kernels.h"
#include "quant/row_simd.h"

// These two macros configure the decoder include, whose 8-lane decoders are reached below through
// namespace dec8.
#define TEMBRISOL_DECODE8_TARGET TEMBRISOL_AVX2
#define TEMBRISOL_DECODE8_NS dec8
#include "quant/simd_decode8.inc"

namespace tembrisol::v2 {
namespace {

using namespace dec8;

// The AVX2 set of 8-float vector operations: unaligned loads and stores, fused multiply-add, add,
// horizontal sum, and widening of eight 16-bit values.
struct Lanes {
  using V = __m256;
  static constexpr int L = 8;
  static constexpr int kRowPrefetch = 0;  // not measured on AVX2 machines
  TEMBRISOL_AVX2 static V zero() { return _mm256_setzero_ps(); }
  TEMBRISOL_AVX2 static V load(const float* p) { return _mm256_loadu_ps(p); }
  TEMBRISOL_AVX2 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  TEMBRISOL_AVX2 static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  TEMBRISOL_AVX2 static V add(V a, V b) { return _mm256_add_ps(a, b); }
  TEMBRISOL_AVX2 static float hsum(V v) { return hsum8(v); }
  template <bool kBf16>
  TEMBRISOL_AVX2 static V widen_half(const uint8_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kBf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    else return _mm256_cvtph_ps(h);
  }
};

// This target macro configures the passes include, in the same way as the decoder include above.
#define TEMBRISOL_PASS_TARGET TEMBRISOL_AVX2
#include "quant/simd_row_passes.inc"

// Block types with their 8-lane decoders.
TEMBRISOL_BLOCK_TYPE(Q40, 32, 18, decode8_q40(p, f))
TEMBRISOL_BLOCK_TYPE(Q80, 32, 34, decode8_q80(p, f))
TEMBRISOL_BLOCK_TYPE(Q2K, 256, 84, decode8_q2k(p, f))
TEMBRISOL_BLOCK_TYPE(Q3K, 256, 110, decode8_q3k(p, f))
TEMBRISOL_BLOCK_TYPE(Q4K, 256, 144, decode8_q4k(p, f))
TEMBRISOL_BLOCK_TYPE(Q5K, 256, 176, decode8_q5k(p, f))
TEMBRISOL_BLOCK_TYPE(Q6K, 256, 210, decode8_q6k(p, f))
TEMBRISOL_BLOCK_TYPE(IQ2XXS, 256, 66, decode8_iq2xxs(p, half_scale(load_u16(p)), f))
TEMBRISOL_BLOCK_TYPE(IQ2XS, 256, 74, decode8_iq2xs(p, half_scale(load_u16(p)), f))
TEMBRISOL_BLOCK_TYPE(IQ2S, 256, 82, decode8_iq2s(p, half_scale(load_u16(p)), f))
TEMBRISOL_BLOCK_TYPE(IQ3XXS, 256, 98, decode8_iq3xxs(p, half_scale(load_u16(p)), f))
TEMBRISOL_BLOCK_TYPE(IQ3S, 256, 110, decode8_iq3s(p, half_scale(load_u16(p)), f))
TEMBRISOL_BLOCK_TYPE(IQ1S, 256, 50, decode8_iq1s(p, f))
TEMBRISOL_BLOCK_TYPE(IQ4NL, 32, 18, decode8_iq4nl(p, f))
TEMBRISOL_BLOCK_TYPE(IQ4XS, 256, 136, decode8_iq4xs(p, f))
TEMBRISOL_BLOCK_TYPE(NVFP4, 64, 36, decode8_nvfp4(p, f))
TEMBRISOL_BLOCK_TYPE(Q20, 64, 18, decode8_q20(p, f))
// The IQ group factors without the block scale, for the block-sum dots.
TEMBRISOL_BLOCK_TYPE(IQ2XXSRaw, 256, 66, decode8_iq2xxs(p, 1.0f, f))
TEMBRISOL_BLOCK_TYPE(IQ2XSRaw, 256, 74, decode8_iq2xs(p, 1.0f, f))
TEMBRISOL_BLOCK_TYPE(IQ2SRaw, 256, 82, decode8_iq2s(p, 1.0f, f))
TEMBRISOL_BLOCK_TYPE(IQ3XXSRaw, 256, 98, decode8_iq3xxs(p, 1.0f, f))
TEMBRISOL_BLOCK_TYPE(IQ3SRaw, 256, 110, decode8_iq3s(p, 1.0f, f))
#undef TEMBRISOL_BLOCK_TYPE

template <class T>
TEMBRISOL_AVX2 float paired_dot(const void* data, const float* x, int n, uint64_t r) {
  // A single-vector dot through the shared pass, which writes the one result into out.
  float out;
  dot_pass<T, 1, 2>(row_start<T>(data, n, r), &x, n, &out);
  return out;
}

// Block sums: one accumulator per 256-value block, the group factors without
// d; the block's sum times d is added to a running total.
template <class Raw>
TEMBRISOL_AVX2 float block_sum_dot(const void* data, const float* x, int n, uint64_t r) {
  // The Raw decoders are built with a scale of 1.0, so acc gathers only group factor times grid
  // value times x over all 256 values. The block's half scale d, read from its first two bytes,
  // then multiplies the horizontal sum once. Rounding can therefore differ from the scalar
  // kernels, which scale each group's sum separately.
  const uint8_t* row = row_start<Raw>(data, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b, x += 256) {
    const uint8_t* blk = row + static_cast<size_t>(b) * Raw::S;
    __m256 acc = _mm256_setzero_ps();
    // The decoder calls back with each 8-value run's offset in the block and its weights. x has
    // already been advanced to the block, so x + off holds the matching activations.
    Raw::decode(blk, [&](int off, __m256 w) TEMBRISOL_AVX2 { acc = _mm256_fmadd_ps(w, _mm256_loadu_ps(x + off), acc); });
    total += half_scale(load_u16(blk)) * hsum8(acc);
  }
  return total;
}

// IQ4_NL and IQ4_XS: a sum per 32 values that starts with the plain product
// of values 0-7; total += scale * sum.
TEMBRISOL_AVX2 inline float nl32_sum(const uint8_t* codes, const float* x) {
  // acc starts unset. The decoder's first callback must be the one at offset 0, which starts the
  // sum with a plain multiply; later offsets accumulate with fma.
  __m256 acc;
  const __m256 one = _mm256_set1_ps(1.0f);
  decode8_nl32(codes, one, 0, [&](int off, __m256 w) TEMBRISOL_AVX2 {
    const __m256 xv = _mm256_loadu_ps(x + off);
    acc = off == 0 ? _mm256_mul_ps(w, xv) : _mm256_fmadd_ps(w, xv, acc);
  });
  return hsum8(acc);
}

TEMBRISOL_AVX2 float iq4nl_dot(const void* data, const float* x, int n, uint64_t r) {
  const auto* blocks = reinterpret_cast<const BlockIQ4_NL*>(row_start<IQ4NL>(data, n, r));
  float total = 0.0f;
  // IQ4_NL: one nl32 sum per 32-value block, scaled by the block's d.
  for (int b = 0; b < n / 32; ++b, x += 32) total += half_scale(blocks[b].d) * nl32_sum(blocks[b].qs, x);
  return total;
}

TEMBRISOL_AVX2 float iq4xs_dot(const void* data, const float* x, int n, uint64_t r) {
  const auto* blocks = reinterpret_cast<const BlockIQ4_XS*>(row_start<IQ4XS>(data, n, r));
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const float d = half_scale(blocks[b].d);
    // Each 32-value sub-block's sum is scaled by (scale - 32)*d, the same factor the scalar kernel
    // uses.
    for (int ib = 0; ib < 8; ++ib, x += 32)
      total += (static_cast<float>(iq4xs_scale(blocks[b], ib) - 32) * d) * nl32_sum(blocks[b].qs + 16 * ib, x);
  }
  return total;
}

// IQ1_S: per 32 values, the grid products and the plain activation sum apart;
// term = (sx * delta + sg) * dl.
TEMBRISOL_AVX2 float iq1s_dot(const void* data, const float* x, int n, uint64_t r) {
  // Every weight is a grid value plus the shared delta, so the sum of (g + delta)*x splits into
  // the grid products sg plus delta times the activation sum sx. Delta therefore costs one
  // multiply per 32 values.
  const auto* blocks = reinterpret_cast<const BlockIQ1_S*>(row_start<IQ1S>(data, n, r));
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ1_S& blk = blocks[b];
    const float d = half_scale(blk.d);
    for (int ib = 0; ib < 8; ++ib, x += 32) {
      const uint16_t h = blk.qh[ib];
      __m256 sg = _mm256_setzero_ps();
      __m256 xv[4];
      for (int l = 0; l < 4; ++l) {
        const int index = blk.qs[4 * ib + l] | (((h >> (3 * l)) & 7) << 8);
        // The 64-bit grid entry is placed in the low 8 bytes of a register, sign-extended byte by
        // byte into eight 32-bit lanes, then converted to float.
        const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kIq1sGrid[index]))));
        xv[l] = _mm256_loadu_ps(x + 8 * l);
        sg = _mm256_fmadd_ps(g, xv[l], sg);
      }
      const float sx = hsum8(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(xv[0], xv[1]), xv[2]), xv[3]));
      const float delta = (h & 0x8000) ? -0.125f : 0.125f;
      const float dl = static_cast<float>(2 * ((h >> 12) & 7) + 1) * d;
      // For h = 0x9000 this adds (sx*(-0.125) + sg)*3*d.
      total += (sx * delta + hsum8(sg)) * dl;
    }
  }
  return total;
}

template <class T, int K>
TEMBRISOL_AVX2 void multi(const void* data, const float* const* x, int n, uint64_t r, float* out) {
  dot_pass<T, K, 1>(row_start<T>(data, n, r), x, n, out);
}

}  // namespace

TEMBRISOL_AVX2 void dequantize_row_avx2(const void* data, GgmlType type, int n, uint64_t row, float* out) {
  // Decodes whole blocks of the listed types. Any other type, including F16, BF16, Q4_0 and MXFP4,
  // gives n zeros.
  switch (type) {
    case GgmlType::Q8_0: return dequantize<Q80>(data, n, row, out);
    case GgmlType::Q2_K: return dequantize<Q2K>(data, n, row, out);
    case GgmlType::Q3_K: return dequantize<Q3K>(data, n, row, out);
    case GgmlType::Q4_K: return dequantize<Q4K>(data, n, row, out);
    case GgmlType::Q5_K: return dequantize<Q5K>(data, n, row, out);
    case GgmlType::Q6_K: return dequantize<Q6K>(data, n, row, out);
    case GgmlType::IQ2_XXS: return dequantize<IQ2XXS>(data, n, row, out);
    case GgmlType::IQ2_XS: return dequantize<IQ2XS>(data, n, row, out);
    case GgmlType::IQ3_XXS: return dequantize<IQ3XXS>(data, n, row, out);
    case GgmlType::IQ1_S: return dequantize<IQ1S>(data, n, row, out);
    case GgmlType::IQ4_NL: return dequantize<IQ4NL>(data, n, row, out);
    case GgmlType::IQ3_S: return dequantize<IQ3S>(data, n, row, out);
    case GgmlType::IQ2_S: return dequantize<IQ2S>(data, n, row, out);
    case GgmlType::IQ4_XS: return dequantize<IQ4XS>(data, n, row, out);
    case GgmlType::NVFP4: return dequantize<NVFP4>(data, n, row, out);
    case GgmlType::Q2_0: return dequantize<Q20>(data, n, row, out);
    default:
      if (n > 0) std::memset(out, 0, sizeof(float) * static_cast<size_t>(n));
  }
}

TEMBRISOL_AVX2 float row_dot_avx2(const void* data, GgmlType type, const float* x, int n, uint64_t row) {
  // Picks one of four routes: half-value dots for F16 and BF16, the shared pass over formed
  // weights, block sums for the IQ2 and IQ3 types, and dedicated kernels for IQ4_NL, IQ4_XS and
  // IQ1_S. Other types, including F32, MXFP4 and IQ1_M, give 0.
  switch (type) {
    case GgmlType::F16: return half_dot1<false>(data, x, n, row);
    case GgmlType::BF16: return half_dot1<true>(data, x, n, row);
    case GgmlType::Q4_0: return paired_dot<Q40>(data, x, n, row);
    case GgmlType::Q8_0: return paired_dot<Q80>(data, x, n, row);
    case GgmlType::Q2_K: return paired_dot<Q2K>(data, x, n, row);
    case GgmlType::Q3_K: return paired_dot<Q3K>(data, x, n, row);
    case GgmlType::Q4_K: return paired_dot<Q4K>(data, x, n, row);
    case GgmlType::Q5_K: return paired_dot<Q5K>(data, x, n, row);
    case GgmlType::Q6_K: return paired_dot<Q6K>(data, x, n, row);
    case GgmlType::NVFP4: return paired_dot<NVFP4>(data, x, n, row);
    case GgmlType::Q2_0: return paired_dot<Q20>(data, x, n, row);
    case GgmlType::IQ2_XXS: return block_sum_dot<IQ2XXSRaw>(data, x, n, row);
    case GgmlType::IQ2_XS: return block_sum_dot<IQ2XSRaw>(data, x, n, row);
    case GgmlType::IQ2_S: return block_sum_dot<IQ2SRaw>(data, x, n, row);
    case GgmlType::IQ3_XXS: return block_sum_dot<IQ3XXSRaw>(data, x, n, row);
    case GgmlType::IQ3_S: return block_sum_dot<IQ3SRaw>(data, x, n, row);
    case GgmlType::IQ4_NL: return iq4nl_dot(data, x, n, row);
    case GgmlType::IQ4_XS: return iq4xs_dot(data, x, n, row);
    case GgmlType::IQ1_S: return iq1s_dot(data, x, n, row);
    default: return 0.0f;
  }
}

TEMBRISOL_AVX2 bool iq_row_dot_multi_avx2(const void* data, GgmlType type, const float* const* x, int k, int n,
                                          uint64_t r, float* out) {
  // Only n a multiple of 256 and k of 4 or 8 are served. Returning false writes nothing, so the
  // caller can take another path.
  if (n % 256 != 0 || (k != 4 && k != 8)) return false;
  switch (type) {
    // k picks the template instance, so the vector count is fixed at compile time.
    case GgmlType::IQ2_XS: k == 4 ? multi<IQ2XS, 4>(data, x, n, r, out) : multi<IQ2XS, 8>(data, x, n, r, out); return true;
    case GgmlType::IQ3_XXS: k == 4 ? multi<IQ3XXS, 4>(data, x, n, r, out) : multi<IQ3XXS, 8>(data, x, n, r, out); return true;
    case GgmlType::IQ3_S: k == 4 ? multi<IQ3S, 4>(data, x, n, r, out) : multi<IQ3S, 8>(data, x, n, r, out); return true;
    case GgmlType::IQ4_XS: k == 4 ? multi<IQ4XS, 4>(data, x, n, r, out) : multi<IQ4XS, 8>(data, x, n, r, out); return true;
    default: return false;
  }
}

TEMBRISOL_AVX2 void row_dot_x4_avx2(const void* data, GgmlType type, const float* const* x, int n, uint64_t r,
                                    float* out) {
  // Four vectors in one pass for F16, BF16 and five block types; any other type sets all four
  // outputs to zero.
  switch (type) {
    case GgmlType::F16: return half_dot<false, 4>(data, x, n, r, out);
    case GgmlType::BF16: return half_dot<true, 4>(data, x, n, r, out);
    case GgmlType::Q8_0: return dot_pass<Q80, 4, 2>(row_start<Q80>(data, n, r), x, n, out);
    case GgmlType::Q4_K: return dot_pass<Q4K, 4, 2>(row_start<Q4K>(data, n, r), x, n, out);
    case GgmlType::Q5_K: return dot_pass<Q5K, 4, 2>(row_start<Q5K>(data, n, r), x, n, out);
    case GgmlType::Q6_K: return dot_pass<Q6K, 4, 2>(row_start<Q6K>(data, n, r), x, n, out);
    case GgmlType::NVFP4: return dot_pass<NVFP4, 4, 2>(row_start<NVFP4>(data, n, r), x, n, out);
    default:
      for (int j = 0; j < 4; ++j) out[j] = 0.0f;
  }
}

TEMBRISOL_AVX2 void rows_at_dot_avx2(const uint8_t* const* rows, GgmlType type, const float* x, int n, int count,
                                    float* out) {
  // typed_rows_upto4 returns true when it has handled the rows. Otherwise each row goes through
  // row_dot_avx2 with row index 0, because rows[i] already points at the row.
  if (typed_rows_upto4<Q80, Q4K, Q5K, Q6K>(rows, type, x, n, count, out)) return;
  for (int i = 0; i < count; ++i) out[i] = row_dot_avx2(rows[i], type, x, n, 0);
}

}  // namespace tembrisol::v2
