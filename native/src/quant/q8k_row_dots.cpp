// Weight rows (IQ2_XS, IQ3_XXS, Q5_K, Q6_K, Q8_0, IQ1_S) dotted with BlockQ8K
// activations. The integer sums are exact whichever instructions form them,
// and the float steps are shared, so the AVX2 and VNNI twins agree to the bit.
#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/q8_activations.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

#define TEMBRISOL_AVX2_VNNI __attribute__((target("avx2,fma,f16c,bmi,bmi2,avxvnni")))

namespace tembrisol::v2 {
namespace {

TEMBRISOL_AVX2 inline int32_t hsum_i32(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

TEMBRISOL_AVX2 inline int32_t hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

TEMBRISOL_AVX2 inline __m256i load32(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// Activations of 32 values with the sign of four 8-value sign patterns
// (bit k of pattern l negates value 8l + k).
TEMBRISOL_AVX2 inline __m256i apply_signs(__m256i act, uint32_t patterns) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int32_t>(patterns)),
      _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0));
  const __m256i bits = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
  const __m256i negate = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bits), bits);
  return _mm256_sign_epi8(act, _mm256_or_si256(negate, _mm256_set1_epi8(1)));
}

// The 32 magnitudes and the signed activations of IQ2_XS group g.
TEMBRISOL_AVX2 inline void iq2xs_group(const BlockIQ2_XS& w, const int8_t* act, int g, __m256i* mags,
                                       __m256i* signed_act) {
  const uint16_t* q = w.qs + 4 * g;
  const auto entry = [&](int l) { return static_cast<long long>(kIq2xsGrid[q[l] & 511]); };
  const __m128i low = _mm_insert_epi64(_mm_cvtsi64_si128(entry(0)), entry(1), 1);
  const __m128i high = _mm_insert_epi64(_mm_cvtsi64_si128(entry(2)), entry(3), 1);
  *mags = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  const uint32_t patterns = kIq2xxsSigns[q[0] >> 9] | (kIq2xxsSigns[q[1] >> 9] << 8) |
                            (kIq2xxsSigns[q[2] >> 9] << 16) | (static_cast<uint32_t>(kIq2xxsSigns[q[3] >> 9]) << 24);
  *signed_act = apply_signs(load32(act + 32 * g), patterns);
}

// The 32 magnitudes, the signed activations and the scale 2s + 1 of IQ3_XXS group g.
TEMBRISOL_AVX2 inline int iq3xxs_group(const BlockIQ3_XXS& w, const int8_t* act, int g, __m256i* mags,
                                       __m256i* signed_act) {
  const uint8_t* q = w.qs + 8 * g;
  *mags = _mm256_i32gather_epi32(reinterpret_cast<const int*>(kIq3xxsGrid),
                                 _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))), 4);
  const uint32_t aux = load_u32(w.qs + 64 + 4 * g);
  const uint32_t patterns = kIq2xxsSigns[aux & 127] | (kIq2xxsSigns[(aux >> 7) & 127] << 8) |
                            (kIq2xxsSigns[(aux >> 14) & 127] << 16) |
                            (static_cast<uint32_t>(kIq2xxsSigns[(aux >> 21) & 127]) << 24);
  *signed_act = apply_signs(load32(act + 32 * g), patterns);
  return 2 * static_cast<int>(aux >> 28) + 1;
}

// The 32 unsigned quants of Q5_K sub-block k.
TEMBRISOL_AVX2 inline __m256i q5k_quants(const BlockQ5_K& w, int k) {
  const __m256i low = _mm256_and_si256(_mm256_srli_epi16(load32(w.qs + 32 * (k / 2)), 4 * (k % 2)),
                                       _mm256_set1_epi8(0x0F));
  const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << k));
  const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(load32(w.qh), bit), bit),
                                        _mm256_set1_epi8(16));
  return _mm256_or_si256(low, high);
}

// The 32 quants of Q6_K half h, quarter q, plus 32 (so 0..63).
TEMBRISOL_AVX2 inline __m256i q6k_quants_biased(const BlockQ6_K& w, int h, int q) {
  const __m256i low = _mm256_and_si256(_mm256_srli_epi16(load32(w.ql + 64 * h + 32 * (q % 2)), 4 * (q / 2)),
                                       _mm256_set1_epi8(0x0F));
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(load32(w.qh + 32 * h), 2 * q), _mm256_set1_epi8(3));
  return _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
}

// Integer sums with the AVX2 pairwise multiply-adds.
struct Avx2Sums {
  // acc plus the products mags * act in 32-bit lanes, values 0-15 weighted
  // by lo and 16-31 by hi (pairwise 16-bit sums cannot saturate: 2 * 62 * 127
  // is below 32767).
  TEMBRISOL_AVX2 static __m256i scaled_dot(__m256i acc, __m256i mags, __m256i act, int lo, int hi) {
    const __m256i scale = _mm256_set_m128i(_mm_set1_epi16(static_cast<int16_t>(hi)), _mm_set1_epi16(static_cast<int16_t>(lo)));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(mags, act), scale));
  }
  TEMBRISOL_AVX2 static int32_t q5k(const BlockQ5_K& w, const BlockQ8K& a, int k) {
    const __m256i pairs = _mm256_maddubs_epi16(q5k_quants(w, k), load32(a.qs + 32 * k));
    return hsum_i32(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
  // Sums of the two 16-value groups of half h, quarter q.
  TEMBRISOL_AVX2 static void q6k(const BlockQ6_K& w, const BlockQ8K& a, int h, int q, int32_t* sums) {
    const int first = 128 * h + 32 * q;
    const __m256i pairs = _mm256_maddubs_epi16(q6k_quants_biased(w, h, q), load32(a.qs + first));
    const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
    sums[0] = hsum_i32(_mm256_castsi256_si128(lanes)) - 32 * a.bsums[first / 16];
    sums[1] = hsum_i32(_mm256_extracti128_si256(lanes, 1)) - 32 * a.bsums[first / 16 + 1];
  }
  TEMBRISOL_AVX2 static int32_t q80(const BlockQ8_0& w, const int8_t* act) {
    const __m256i q = load32(w.qs);
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(q), _mm256_sign_epi8(load32(act), q));
    return hsum_i32(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
};

// |w| by w-signed activations in 32-bit lanes, lane k over values 4k .. 4k + 3
// (w may be -128: its magnitude 128 is still a valid unsigned byte).
TEMBRISOL_AVX2_VNNI inline __m256i signed_byte_dot(__m256i w, __m256i act) {
  return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(w), _mm256_sign_epi8(act, w));
}

// Integer sums with the AVX-VNNI dot instructions.
struct VnniSums {
  TEMBRISOL_AVX2_VNNI static __m256i scaled_dot(__m256i acc, __m256i mags, __m256i act, int lo, int hi) {
    const __m256i lanes = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), mags, act);
    return _mm256_add_epi32(acc, _mm256_mullo_epi32(lanes, _mm256_set_m128i(_mm_set1_epi32(hi), _mm_set1_epi32(lo))));
  }
  TEMBRISOL_AVX2_VNNI static int32_t q5k(const BlockQ5_K& w, const BlockQ8K& a, int k) {
    return hsum_i32(_mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), q5k_quants(w, k), load32(a.qs + 32 * k)));
  }
  TEMBRISOL_AVX2_VNNI static void q6k(const BlockQ6_K& w, const BlockQ8K& a, int h, int q, int32_t* sums) {
    const __m256i quants = _mm256_sub_epi8(q6k_quants_biased(w, h, q), _mm256_set1_epi8(32));
    const __m256i lanes = signed_byte_dot(quants, load32(a.qs + 128 * h + 32 * q));
    sums[0] = hsum_i32(_mm256_castsi256_si128(lanes));
    sums[1] = hsum_i32(_mm256_extracti128_si256(lanes, 1));
  }
  TEMBRISOL_AVX2_VNNI static int32_t q80(const BlockQ8_0& w, const int8_t* act) {
    return hsum_i32(signed_byte_dot(load32(w.qs), load32(act)));
  }
};

// Block sums of the grid types: eight 32-value groups, each weighted by its
// scales.
template <class Sums>
TEMBRISOL_AVX2 inline int32_t iq2xs_isum(const BlockIQ2_XS& w, const BlockQ8K& a) {
  __m256i acc = _mm256_setzero_si256();
  for (int g = 0; g < 8; ++g) {
    __m256i mags, act;
    iq2xs_group(w, a.qs, g, &mags, &act);
    acc = Sums::scaled_dot(acc, mags, act, 2 * (w.scales[g] & 15) + 1, 2 * (w.scales[g] >> 4) + 1);
  }
  return hsum_i32(acc);
}

template <class Sums>
TEMBRISOL_AVX2 inline int32_t iq3xxs_isum(const BlockIQ3_XXS& w, const BlockQ8K& a) {
  __m256i acc = _mm256_setzero_si256();
  for (int g = 0; g < 8; ++g) {
    __m256i mags, act;
    const int scale = iq3xxs_group(w, a.qs, g, &mags, &act);
    acc = Sums::scaled_dot(acc, mags, act, scale, scale);
  }
  return hsum_i32(acc);
}

// The float steps, one addition to the row sum per unit, in block order.
template <class Sums>
inline float row_dot_q8k_with(const void* data, int32_t type, const BlockQ8K* a, int32_t n, uint64_t row) {
  const int32_t nb = n / 256;
  float sum = 0.0f;
  switch (type) {
    case static_cast<int32_t>(GgmlType::IQ2_XS): {
      const auto* w = reinterpret_cast<const BlockIQ2_XS*>(data) + row * static_cast<uint64_t>(nb);
      for (int32_t j = 0; j < nb; ++j)
        sum += ((qwen_half_value(w[j].d) * a[j].d) * 0.125f) * static_cast<float>(iq2xs_isum<Sums>(w[j], a[j]));
      return sum;
    }
    case static_cast<int32_t>(GgmlType::IQ3_XXS): {
      const auto* w = reinterpret_cast<const BlockIQ3_XXS*>(data) + row * static_cast<uint64_t>(nb);
      for (int32_t j = 0; j < nb; ++j)
        sum += ((qwen_half_value(w[j].d) * a[j].d) * 0.25f) * static_cast<float>(iq3xxs_isum<Sums>(w[j], a[j]));
      return sum;
    }
    case static_cast<int32_t>(GgmlType::Q5_K): {
      const auto* w = reinterpret_cast<const BlockQ5_K*>(data) + row * static_cast<uint64_t>(nb);
      for (int32_t j = 0; j < nb; ++j) {
        const float d = qwen_half_value(w[j].d), dmin = qwen_half_value(w[j].dmin);
        for (int k = 0; k < 8; ++k) {
          int sc, m;
          kquant_scale_min(w[j].scales, k, &sc, &m);
          const float sumi = static_cast<float>(Sums::q5k(w[j], a[j], k));
          const float bsum = static_cast<float>(a[j].bsums[2 * k] + a[j].bsums[2 * k + 1]);
          sum += ((static_cast<float>(sc) * d) * sumi - bsum * (static_cast<float>(m) * dmin)) * a[j].d;
        }
      }
      return sum;
    }
    case static_cast<int32_t>(GgmlType::Q6_K): {
      const auto* w = reinterpret_cast<const BlockQ6_K*>(data) + row * static_cast<uint64_t>(nb);
      for (int32_t j = 0; j < nb; ++j) {
        const float dd = qwen_half_value(w[j].d) * a[j].d;
        for (int h = 0; h < 2; ++h) {
          for (int q = 0; q < 4; ++q) {
            int32_t sumi[2];
            Sums::q6k(w[j], a[j], h, q, sumi);
            for (int g = 0; g < 2; ++g)
              sum += static_cast<float>(sumi[g]) * (static_cast<float>(w[j].scales[8 * h + 2 * q + g]) * dd);
          }
        }
      }
      return sum;
    }
    default: {
      const int32_t blocks = n / 32;
      const auto* w = reinterpret_cast<const BlockQ8_0*>(data) + row * static_cast<uint64_t>(blocks);
      for (int32_t i = 0; i < blocks; ++i) {
        const BlockQ8K& act = a[i / 8];
        sum += (qwen_half_value(w[i].d) * act.d) * static_cast<float>(Sums::q80(w[i], act.qs + 32 * (i % 8)));
      }
      return sum;
    }
  }
}

}  // namespace

__attribute__((target("avx2,fma,f16c,bmi,bmi2"), flatten)) float row_dot_q8k_avx2(
    const void* data, int32_t type, const BlockQ8K* a, int32_t n, uint64_t row) {
  return row_dot_q8k_with<Avx2Sums>(data, type, a, n, row);
}

__attribute__((target("avx2,fma,f16c,bmi,bmi2,avxvnni"), flatten)) float row_dot_q8k_vnni(
    const void* data, int32_t type, const BlockQ8K* a, int32_t n, uint64_t row) {
  return row_dot_q8k_with<VnniSums>(data, type, a, n, row);
}

TEMBRISOL_AVX2_VNNI float iq1s_row_dot_q8k_avx2(const void* data, const BlockQ8K* a, int32_t n, uint64_t row) {
  const int32_t nb = n / 256;
  const auto* w = reinterpret_cast<const BlockIQ1_S*>(data) + row * static_cast<uint64_t>(nb);
  const __m256i one = _mm256_set1_epi8(1);
  float sum = 0.0f;
  for (int32_t j = 0; j < nb; ++j) {
    __m256i isum = _mm256_setzero_si256();
    float corr = 0.0f;
    for (int g = 0; g < 8; ++g) {
      const uint16_t h = w[j].qh[g];
      const int ls = 2 * ((h >> 12) & 7) + 1;
      // Entry l: byte qs[4g + l] with three bits of qh above it.
      const __m128i high = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(h), _mm_setr_epi32(0, 3, 6, 9)), _mm_set1_epi32(7));
      const __m128i index = _mm_or_si128(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(w[j].qs + 4 * g)))),
                                         _mm_slli_epi32(high, 8));
      const __m256i values =
          _mm256_add_epi8(_mm256_i32gather_epi64(reinterpret_cast<const long long*>(kIq1sGrid), index, 8), one);
      const __m256i lanes = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), values, load32(a[j].qs + 32 * g));
      isum = _mm256_add_epi32(isum, _mm256_mullo_epi32(lanes, _mm256_set1_epi32(ls)));
      corr += static_cast<float>(ls * (a[j].bsums[2 * g] + a[j].bsums[2 * g + 1])) * ((h & 0x8000) ? -1.125f : -0.875f);
    }
    sum += (qwen_half_value(w[j].d) * a[j].d) * (static_cast<float>(hsum_i32(isum)) + corr);
  }
  return sum;
}

}  // namespace tembrisol::v2
