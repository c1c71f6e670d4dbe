// The 256-bit row dots of Q8_0 and the K-quants on Q8 activations (int8
// codes with one f16 scale per 32 values), for CPUs without AVX-512 VNNI.
//
// A 256-value block is taken 32 values at a time in value order: the codes
// unpacked to unsigned bytes (Q8_0's signed ones as their magnitudes against
// the activation codes negated where the weight is negative), one exact byte
// dot into eight 32-bit lanes (lane k holds values 4k .. 4k + 3), then one
// convert and one multiply-add by the piece's float factor: the weight
// scale x d x the activation scale, per 32 values, or per 16 values (lanes
// 0-3 and 4-7) for the types with a scale per 16 values. The block minima
// (Q2_K, Q4_K, Q5_K) and the code offsets (Q3_K, Q6_K) come off once per
// block against the activation's scaled code sums. Up to four rows share
// each activation load; each row has its own sums. The order of arithmetic
// depends only on the width.
#include "backend/cpu/override_q8_avx2.h"

#include <cstdint>
#include <cstring>

#include "backend/cpu/override_dots.h"
#include "quant/block_formats.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

#define TEMBRISOL_Q8_AVX2_VNNI __attribute__((target("avx2,fma,f16c,bmi,bmi2,avxvnni")))

namespace tembrisol::v2 {
namespace {

TEMBRISOL_AVX2 inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// Bits `shift` and up of every byte, masked.
TEMBRISOL_AVX2 inline __m256i byte_bits(__m256i v, int shift, int mask) {
  return _mm256_and_si256(_mm256_srli_epi16(v, shift), _mm256_set1_epi8(static_cast<char>(mask)));
}
TEMBRISOL_AVX2 inline __m256 halves8(const std::uint8_t* p, int stride) {
  std::uint16_t h[8];
  for (int k = 0; k < 8; ++k) h[k] = load_u16(p + k * stride);
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
}
TEMBRISOL_AVX2 inline __m256 floats_u8(const std::uint8_t* bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes))));
}
TEMBRISOL_AVX2 inline __m256 floats_i8(const std::uint8_t* bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes))));
}

// ---- Block layouts. Each type gives its piece j's codes (32 values,
// unsigned unless kSigned) and, per row and block, its float factors (8 per
// 32 values or 16 per 16 values, with the activation scales in) and the
// block's minimum or offset term against the activation's scaled sums.

struct Q80 {
  static constexpr int kBytes = 8 * kQ8BlockBytes;
  static constexpr bool kPer16 = false, kSigned = true;
  TEMBRISOL_AVX2 static inline __m256i codes(const std::uint8_t* b, int j) { return load32(b + kQ8BlockBytes * j + 2); }
  TEMBRISOL_AVX2 static inline __m256 factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
    _mm256_storeu_ps(f, _mm256_mul_ps(halves8(b, kQ8BlockBytes), _mm256_loadu_ps(a.scale.data() + 8 * s)));
    return _mm256_setzero_ps();
  }
};

// Q4_K and Q5_K: eight six-bit scales and minima in 12 bytes.
TEMBRISOL_AVX2 inline void six_bit_fields(const std::uint8_t* packed, std::uint8_t* scale, std::uint8_t* minimum) {
  for (int g = 0; g < 8; ++g) {
    int sc = 0, mn = 0;
    kquant_scale_min(packed, g, &sc, &mn);
    scale[g] = static_cast<std::uint8_t>(sc);
    minimum[g] = static_cast<std::uint8_t>(mn);
  }
}
TEMBRISOL_AVX2 inline __m256 scale_min_factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
  alignas(16) std::uint8_t scale[8], minimum[8];
  six_bit_fields(b + 4, scale, minimum);
  const __m256 d = _mm256_set1_ps(qwen_half_value(load_u16(b)));
  const __m256 dmin = _mm256_set1_ps(qwen_half_value(load_u16(b + 2)));
  _mm256_storeu_ps(f, _mm256_mul_ps(_mm256_mul_ps(floats_u8(scale), d), _mm256_loadu_ps(a.scale.data() + 8 * s)));
  return _mm256_mul_ps(_mm256_mul_ps(floats_u8(minimum), dmin), _mm256_loadu_ps(a.scaled_sum.data() + 8 * s));
}

struct Q4k {
  static constexpr int kBytes = 144;
  static constexpr bool kPer16 = false, kSigned = false;
  TEMBRISOL_AVX2 static inline __m256i codes(const std::uint8_t* b, int j) {
    return byte_bits(load32(b + 16 + 32 * (j >> 1)), 4 * (j & 1), 15);
  }
  TEMBRISOL_AVX2 static inline __m256 factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
    return scale_min_factors(b, a, s, f);
  }
};

struct Q5k {
  static constexpr int kBytes = 176;
  static constexpr bool kPer16 = false, kSigned = false;
  TEMBRISOL_AVX2 static inline __m256i codes(const std::uint8_t* b, int j) {
    const __m256i low = byte_bits(load32(b + 48 + 32 * (j >> 1)), 4 * (j & 1), 15);
    return _mm256_or_si256(low, _mm256_slli_epi16(byte_bits(load32(b + 16), j, 1), 4));
  }
  TEMBRISOL_AVX2 static inline __m256 factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
    return scale_min_factors(b, a, s, f);
  }
};

// The types with a scale per 16 values: W_k (d x the integer scale) times
// the half's activation scale into f; the term is minimum x W or the
// code offset x W, against the halves' scaled sums.
TEMBRISOL_AVX2 inline __m256 half_factors(__m256 w_lo, __m256 w_hi, __m256 m_lo, __m256 m_hi,
                                           const Q8Activation& a, int s, float* f) {
  const float* xs = a.half_scale.data() + 16 * s;
  const float* sums = a.half_scaled_sum.data() + 16 * s;
  _mm256_storeu_ps(f, _mm256_mul_ps(w_lo, _mm256_loadu_ps(xs)));
  _mm256_storeu_ps(f + 8, _mm256_mul_ps(w_hi, _mm256_loadu_ps(xs + 8)));
  return _mm256_fmadd_ps(m_hi, _mm256_loadu_ps(sums + 8), _mm256_mul_ps(m_lo, _mm256_loadu_ps(sums)));
}

struct Q2k {
  static constexpr int kBytes = 84;
  static constexpr bool kPer16 = true, kSigned = false;
  TEMBRISOL_AVX2 static inline __m256i codes(const std::uint8_t* b, int j) {
    return byte_bits(load32(b + 16 + 32 * (j >> 2)), 2 * (j & 3), 3);
  }
  TEMBRISOL_AVX2 static inline __m256 factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
    const __m256 d = _mm256_set1_ps(qwen_half_value(load_u16(b + 80)));
    const __m256 dmin = _mm256_set1_ps(qwen_half_value(load_u16(b + 82)));
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    alignas(16) std::uint8_t scale[16], minimum[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(scale), _mm_and_si128(packed, _mm_set1_epi8(15)));
    _mm_store_si128(reinterpret_cast<__m128i*>(minimum), _mm_and_si128(_mm_srli_epi16(packed, 4), _mm_set1_epi8(15)));
    return half_factors(_mm256_mul_ps(floats_u8(scale), d), _mm256_mul_ps(floats_u8(scale + 8), d),
                        _mm256_mul_ps(floats_u8(minimum), dmin), _mm256_mul_ps(floats_u8(minimum + 8), dmin), a, s, f);
  }
};

struct Q3k {
  static constexpr int kBytes = 110;
  static constexpr bool kPer16 = true, kSigned = false;
  TEMBRISOL_AVX2 static inline __m256i codes(const std::uint8_t* b, int j) {
    const __m256i low = byte_bits(load32(b + 32 + 32 * (j >> 2)), 2 * (j & 3), 3);
    return _mm256_or_si256(low, _mm256_slli_epi16(byte_bits(load32(b), j, 1), 2));
  }
  TEMBRISOL_AVX2 static inline __m256 factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
    alignas(16) std::int8_t scale[16];
    for (int k = 0; k < 16; ++k) scale[k] = static_cast<std::int8_t>(q3k_scale(b + 96, k) - 32);
    const __m256 d = _mm256_set1_ps(qwen_half_value(load_u16(b + 108)));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(scale);
    const __m256 w_lo = _mm256_mul_ps(floats_i8(bytes), d), w_hi = _mm256_mul_ps(floats_i8(bytes + 8), d);
    const __m256 offset = _mm256_set1_ps(4.0f);
    return half_factors(w_lo, w_hi, _mm256_mul_ps(w_lo, offset), _mm256_mul_ps(w_hi, offset), a, s, f);
  }
};

struct Q6k {
  static constexpr int kBytes = 210;
  static constexpr bool kPer16 = true, kSigned = false;
  TEMBRISOL_AVX2 static inline __m256i codes(const std::uint8_t* b, int j) {
    const int h = j >> 2, L = j & 3;
    const __m256i nibble = byte_bits(load32(b + 64 * h + 32 * (L & 1)), L < 2 ? 0 : 4, 15);
    return _mm256_or_si256(nibble, _mm256_slli_epi16(byte_bits(load32(b + 128 + 32 * h), 2 * L, 3), 4));
  }
  TEMBRISOL_AVX2 static inline __m256 factors(const std::uint8_t* b, const Q8Activation& a, int s, float* f) {
    const __m256 d = _mm256_set1_ps(qwen_half_value(load_u16(b + 208)));
    const __m256 w_lo = _mm256_mul_ps(floats_i8(b + 192), d), w_hi = _mm256_mul_ps(floats_i8(b + 200), d);
    const __m256 offset = _mm256_set1_ps(32.0f);
    return half_factors(w_lo, w_hi, _mm256_mul_ps(w_lo, offset), _mm256_mul_ps(w_hi, offset), a, s, f);
  }
};

// ---- The row loop, once with each byte dot (the two differ in the
// instruction set their functions may use, so the body is a macro).

// Piece j's factor vector: one factor in all lanes, or the two halves'.
template <class T>
TEMBRISOL_AVX2 inline __m256 piece_factor(const float* f, int j) {
  if constexpr (T::kPer16) {
    const __m256 pair = _mm256_castps128_ps256(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(f + 2 * j))));
    return _mm256_permutevar8x32_ps(pair, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
  } else {
    return _mm256_broadcast_ss(f + j);
  }
}

#define TEMBRISOL_Q8_ROWS_BODY(BYTE_DOT)                                                                     \
  const int supers = n / 256;                                                                                \
  __m256 acc[R], minima[R];                                                                                  \
  _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) acc[r] = minima[r] = _mm256_setzero_ps();              \
  alignas(32) float factors[R][16];                                                                          \
  for (int s = 0; s < supers; ++s) {                                                                         \
    _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {                                                    \
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(s) * T::kBytes;                        \
      for (int o = 0; o < T::kBytes; o += 64) __builtin_prefetch(block + ahead + o, 0, 3);                   \
      minima[r] = _mm256_add_ps(minima[r], T::factors(block, a, s, factors[r]));                             \
    }                                                                                                        \
    const std::int8_t* x = a.codes + s * 256;                                                                \
    _Pragma("GCC unroll 8") for (int j = 0; j < 8; ++j) {                                                    \
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32 * j));                   \
      _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {                                                  \
        const __m256i w = T::codes(rows[r] + static_cast<std::int64_t>(s) * T::kBytes, j);                   \
        const __m256i dot =                                                                                  \
            T::kSigned ? BYTE_DOT(_mm256_abs_epi8(w), _mm256_sign_epi8(xv, w)) : BYTE_DOT(w, xv);            \
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), piece_factor<T>(factors[r], j), acc[r]);           \
      }                                                                                                      \
    }                                                                                                        \
  }                                                                                                          \
  _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) out[r] = hsum8(acc[r]) - hsum8(minima[r]);

TEMBRISOL_AVX2 inline __m256i madd_dot(__m256i u, __m256i x) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, x), _mm256_set1_epi16(1));
}
TEMBRISOL_Q8_AVX2_VNNI inline __m256i vnni_dot(__m256i u, __m256i x) {
  return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), u, x);
}

template <class T, int R>
TEMBRISOL_AVX2 void rows_madd(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n,
                              float* out) {
  TEMBRISOL_Q8_ROWS_BODY(madd_dot)
}

template <class T, int R>
TEMBRISOL_Q8_AVX2_VNNI void rows_vnni(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n,
                                      float* out) {
  TEMBRISOL_Q8_ROWS_BODY(vnni_dot)
}

template <class T>
struct Madd {
  template <int R>
  struct Rows {
    static void run(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n, float* out) {
      rows_madd<T, R>(rows, ahead, a, n, out);
    }
  };
};
template <class T>
struct Vnni {
  template <int R>
  struct Rows {
    static void run(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n, float* out) {
      rows_vnni<T, R>(rows, ahead, a, n, out);
    }
  };
};

template <class T>
RowsDot pick(bool vnni) {
  return vnni ? &vnni_rows<Vnni<T>::template Rows> : &vnni_rows<Madd<T>::template Rows>;
}

}  // namespace

RowsDot q8_rows_avx2(int type, bool vnni) {
  switch (type) {
    case 8: return pick<Q80>(vnni);
    case 10: return pick<Q2k>(vnni);
    case 11: return pick<Q3k>(vnni);
    case 12: return pick<Q4k>(vnni);
    case 13: return pick<Q5k>(vnni);
    case 14: return pick<Q6k>(vnni);
    default: return nullptr;
  }
}

}  // namespace tembrisol::v2
