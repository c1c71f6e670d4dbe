// Native CPU forms of the K-quant single-token products on Q8 activations
// (int8 codes with one f16 scale per 32 values) and of their greedy LM heads:
// Q2_K, Q3_K, Q5_K and Q6_K, the kernels a decode picks for these weights
// when the hidden width is whole 256-value units (Q4_K is beside Q8_0 in
// override_q8_matvec). The launch driver
// of override_q8_rows reads the activation and chunks the rows; here each
// type supplies its row dot.
//
// Every weight is an unsigned code (minus a fixed offset for Q3_K and Q6_K)
// times an integer scale per 16 or 32 values times the block's float d, less
// an integer minimum times dmin for Q2_K and Q5_K. Per (16- or 32-value)
// piece the integer dot is exact; each piece adds one float product, the
// minima one more against the activation's precomputed scaled code sums. The
// order of the float sums depends only on the width, never on the thread.
//
// The AVX-512 VNNI form takes a block a quarter (64 values) at a time, in
// value order: the codes unpacked to bytes with shifts and masks, one byte
// dot against the activation codes (the offset types start it from
// -offset x the activation's four-code sums, so the stored codes dot
// exactly), and the lanes scaled by a per-block vector of scale x activation
// scale x d. Up to four rows share each activation load, and each row asks
// for its bytes a group of rows ahead of its reads.
#include <cstdint>
#include <cstring>

#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_kquant_blocks.h"
#include "backend/cpu/override_q8_rows.h"
#include "quant/block_formats.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

inline float half_at(const std::uint8_t* p) { return qwen_half_value(load_u16(p)); }

inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Q5_K: eight 6-bit scales and eight 6-bit minima packed in 12
// bytes, returned as eight bytes each.
struct SixBitScales {
  std::uint64_t scale;
  std::uint64_t minimum;
};

inline SixBitScales six_bit_scales(const std::uint8_t* packed) {
  const std::uint32_t w0 = load_u32(packed), w1 = load_u32(packed + 4), w2 = load_u32(packed + 8);
  const std::uint32_t high_scales = (w2 & 0x0f0f0f0fu) | (((w0 >> 6) & 0x03030303u) << 4);
  const std::uint32_t high_minima = ((w2 >> 4) & 0x0f0f0f0fu) | (((w1 >> 6) & 0x03030303u) << 4);
  return {(w0 & 0x3f3f3f3fu) | (static_cast<std::uint64_t>(high_scales) << 32),
          (w1 & 0x3f3f3f3fu) | (static_cast<std::uint64_t>(high_minima) << 32)};
}

// Q3_K: sixteen 6-bit scales packed in 12 bytes (stored plus 32), as bytes
// 0..63: the low nibbles of bytes 0..7 then their high nibbles, each with two
// high bits from bytes 8..11.
inline void q3k_scale_bytes(const std::uint8_t* packed, std::uint64_t* first, std::uint64_t* second) {
  const std::uint64_t a = load_u64(packed);
  const std::uint32_t b = load_u32(packed + 8);
  const std::uint64_t h0 = (b & 0x03030303u) | (static_cast<std::uint64_t>((b >> 2) & 0x03030303u) << 32);
  const std::uint64_t h1 = ((b >> 4) & 0x03030303u) | (static_cast<std::uint64_t>((b >> 6) & 0x03030303u) << 32);
  *first = (a & 0x0f0f0f0f0f0f0f0full) | (h0 << 4);
  *second = ((a >> 4) & 0x0f0f0f0f0f0f0f0full) | (h1 << 4);
}

// ---- Block layouts. Each type unpacks a block into signed codes (value =
// scale[h] * code - minimum[h] for the 16-value half h the code is in), the
// form the scalar dot reads.

struct Unpacked {
  std::int8_t code[256];
  float scale[16];    // d x the half's integer scale
  float minimum[16];  // dmin x the half's integer minimum (0 without minima)
};

struct Q2k {
  static constexpr int kBytes = 84;  // 16 scale/minimum bytes, 64 code bytes, d, dmin
  static void unpack(const std::uint8_t* b, Unpacked& u) {
    const float d = half_at(b + 80), dmin = half_at(b + 82);
    for (int w = 0; w < 256; ++w) {
      const int h = w >> 7, j = (w >> 5) & 3, l = w & 31;
      u.code[w] = static_cast<std::int8_t>((b[16 + 32 * h + l] >> (2 * j)) & 3);
    }
    for (int k = 0; k < 16; ++k) {
      u.scale[k] = d * static_cast<float>(b[k] & 15);
      u.minimum[k] = dmin * static_cast<float>(b[k] >> 4);
    }
  }
};

struct Q3k {
  static constexpr int kBytes = 110;  // 32 high-bit bytes, 64 code bytes, 12 scale bytes, d
  static void unpack(const std::uint8_t* b, Unpacked& u) {
    const float d = half_at(b + 108);
    for (int w = 0; w < 256; ++w) {
      const int h = w >> 7, j = (w >> 5) & 3, l = w & 31;
      const int low = (b[32 + 32 * h + l] >> (2 * j)) & 3;
      const int high = (b[l] >> (4 * h + j)) & 1;
      u.code[w] = static_cast<std::int8_t>(low + 4 * high - 4);
    }
    std::uint64_t first, second;
    q3k_scale_bytes(b + 96, &first, &second);
    for (int k = 0; k < 8; ++k) {
      u.scale[k] = d * static_cast<float>(static_cast<int>((first >> (8 * k)) & 255) - 32);
      u.scale[k + 8] = d * static_cast<float>(static_cast<int>((second >> (8 * k)) & 255) - 32);
    }
    for (float& m : u.minimum) m = 0.0f;
  }
};

struct Q5k {
  static constexpr int kBytes = 176;  // d, dmin, 12 scale bytes, 32 fifth-bit bytes, 128 code bytes
  static void unpack(const std::uint8_t* b, Unpacked& u) {
    const float d = half_at(b), dmin = half_at(b + 2);
    for (int w = 0; w < 256; ++w) {
      const int t = w >> 5, l = w & 31;
      const int low = (b[48 + 32 * (t >> 1) + l] >> (4 * (t & 1))) & 15;
      u.code[w] = static_cast<std::int8_t>(low | (((b[16 + l] >> t) & 1) << 4));
    }
    const SixBitScales s = six_bit_scales(b + 4);
    for (int k = 0; k < 16; ++k) {
      u.scale[k] = d * static_cast<float>((s.scale >> (8 * (k >> 1))) & 255);
      u.minimum[k] = dmin * static_cast<float>((s.minimum >> (8 * (k >> 1))) & 255);
    }
  }
};

struct Q6k {
  static constexpr int kBytes = 210;  // 128 low-nibble bytes, 64 high-bit bytes, 16 scales, d
  static void unpack(const std::uint8_t* b, Unpacked& u) {
    const float d = half_at(b + 208);
    for (int w = 0; w < 256; ++w) {
      const int h = w >> 7, r = w & 127, l = r & 31, L = r >> 5;
      const int byte = b[64 * h + l + 32 * (L & 1)];
      const int nibble = L < 2 ? (byte & 15) : (byte >> 4);
      u.code[w] = static_cast<std::int8_t>((nibble | (((b[128 + 32 * h + l] >> (2 * L)) & 3) << 4)) - 32);
    }
    for (int k = 0; k < 16; ++k) {
      u.scale[k] = d * static_cast<float>(static_cast<std::int8_t>(b[192 + k]));
      u.minimum[k] = 0.0f;
    }
  }
};

// Per 16-value half: its exact integer dot times scale x activation scale,
// less minimum x the activation's scaled code sum; halves summed in order.
template <typename T>
float kquant_row_scalar(const std::uint8_t* row, const Q8Activation& a, int n) {
  const int supers = n / kSuperValues;
  Unpacked u;
  float sum = 0.0f;
  for (int s = 0; s < supers; ++s) {
    T::unpack(row + static_cast<std::int64_t>(s) * T::kBytes, u);
    const std::int8_t* x = a.codes + s * kSuperValues;
    for (int k = 0; k < 16; ++k) {
      std::int32_t dot = 0, total = 0;
      for (int e = 0; e < 16; ++e) {
        dot += static_cast<std::int32_t>(u.code[16 * k + e]) * x[16 * k + e];
        total += x[16 * k + e];
      }
      const float x_scale = a.scale[static_cast<std::size_t>(s * 8 + k / 2)];
      sum += static_cast<float>(dot) * (u.scale[k] * x_scale) - u.minimum[k] * (x_scale * static_cast<float>(total));
    }
  }
  return sum;
}

// ---- AVX-512 VNNI.

TEMBRISOL_AVX512_VNNI inline __m512i bytes_broadcast32(const std::uint8_t* p) {
  return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// d as a float in every lane.
TEMBRISOL_AVX512_VNNI inline __m512 half_broadcast(const std::uint8_t* p) {
  return _mm512_broadcastss_ps(_mm_cvtph_ps(_mm_cvtsi32_si128(load_u16(p))));
}

// Lanes 0..15 of quarter j take entry 4j + lane / 4 (scales per 16 values) or
// 2j + lane / 8 (scales per 32 values) of the block's scale vector.
TEMBRISOL_AVX512_VNNI inline __m512i half_pick(int j) {
  return _mm512_add_epi32(_mm512_set1_epi32(4 * j),
                          _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0));
}
TEMBRISOL_AVX512_VNNI inline __m512i group_pick(int j) {
  return _mm512_add_epi32(_mm512_set1_epi32(2 * j),
                          _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
}

// Asks for a block's bytes `ahead` bytes further on, one request per line.
template <int Bytes>
inline void prefetch_block(const std::uint8_t* block, std::int64_t ahead) {
  for (int o = 0; o < Bytes; o += 64) __builtin_prefetch(block + ahead + o, 0, 3);
}

// The row sums of one type: Body::block(block, a, s, x, acc, minima) adds
// block s of a row into its accumulators.
template <typename Body, int R>
TEMBRISOL_AVX512_VNNI void kquant_rows_vnni(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a,
                                            int n, float* out) {
  const int supers = n / kSuperValues;
  __m512 acc[R], minima[R];
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm512_setzero_ps();
    minima[r] = _mm512_setzero_ps();
  }
  for (int s = 0; s < supers; ++s) {
    const std::int8_t* x = a.codes + s * kSuperValues;
    __m512i xv[4];
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) xv[j] = _mm512_loadu_si512(x + 64 * j);
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(s) * Body::kBytes;
      prefetch_block<Body::kBytes>(block, ahead);
      Body::block(block, a, s, xv, acc[r], minima[r]);
    }
  }
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r) out[r] = hsum16(acc[r]) - hsum16(minima[r]);
}

struct Q2kVnni {
  static constexpr int kBytes = Q2k::kBytes;
  TEMBRISOL_AVX512_VNNI static inline void block(const std::uint8_t* b, const Q8Activation& a, int s,
                                                 const __m512i* xv, __m512& acc, __m512& minima) {
    const __m512i two_bits = _mm512_set1_epi8(3);
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i low4 = _mm_set1_epi8(15);
    const __m512 x_scale = _mm512_loadu_ps(a.half_scale.data() + 16 * static_cast<std::size_t>(s));
    const __m512 x_sum = _mm512_loadu_ps(a.half_scaled_sum.data() + 16 * static_cast<std::size_t>(s));
    const __m512 scale = _mm512_mul_ps(
        _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(packed, low4))), x_scale),
        half_broadcast(b + 80));
    const __m512 mins = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(packed, 4), low4)));
    minima = _mm512_fmadd_ps(half_broadcast(b + 82), _mm512_mul_ps(mins, x_sum), minima);
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      // Quarter j: bits 2(2j mod 4) and up of code bytes 32 (j / 2) .. + 31,
      // the next pair for the upper 32 values.
      const int shift = 4 * (j & 1);
      const __m512i q = _mm512_and_si512(
          _mm512_srlv_epi64(bytes_broadcast32(b + 16 + 32 * (j >> 1)),
                            _mm512_set_epi64(shift + 2, shift + 2, shift + 2, shift + 2, shift, shift, shift, shift)),
          two_bits);
      const __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), q, xv[j]);
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(half_pick(j), scale), acc);
    }
  }
};

struct Q3kVnni {
  static constexpr int kBytes = Q3k::kBytes;
  TEMBRISOL_AVX512_VNNI static inline void block(const std::uint8_t* b, const Q8Activation& a, int s,
                                                 const __m512i* xv, __m512& acc, __m512&) {
    const __m512i two_bits = _mm512_set1_epi8(3);
    const __m512i third_bit = _mm512_set1_epi8(4);
    std::uint64_t first, second;
    q3k_scale_bytes(b + 96, &first, &second);
    const __m128i stored = _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
    const __m512 x_scale = _mm512_loadu_ps(a.half_scale.data() + 16 * static_cast<std::size_t>(s));
    const __m512 scale = _mm512_mul_ps(
        _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_sub_epi8(stored, _mm_set1_epi8(32)))), x_scale),
        half_broadcast(b + 108));
    const __m512i high_bits = bytes_broadcast32(b);
    const std::int32_t* bias = a.quad_bias.data() + 64 * static_cast<std::size_t>(s);
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      // Quarter j: code bits 2(2j mod 4) and up of bytes 32 (j / 2) .. + 31,
      // high bit 4 (j / 2) + 2 (j mod 2) of bytes 0 .. 31 (the next pair for
      // the upper 32 values), the high bit rotated to bit 2 of its byte.
      const int shift = 4 * (j & 1);
      const int bit = 4 * (j >> 1) + 2 * (j & 1);
      const long long turn0 = (2 - bit) & 63, turn1 = (1 - bit) & 63;
      const __m512i low = _mm512_srlv_epi64(bytes_broadcast32(b + 32 + 32 * (j >> 1)),
                                            _mm512_set_epi64(shift + 2, shift + 2, shift + 2, shift + 2, shift, shift,
                                                             shift, shift));
      const __m512i high = _mm512_and_si512(
          _mm512_rolv_epi64(high_bits, _mm512_set_epi64(turn1, turn1, turn1, turn1, turn0, turn0, turn0, turn0)),
          third_bit);
      // (low & 3) | high
      const __m512i q = _mm512_ternarylogic_epi32(low, high, two_bits, 0xEC);
      const __m512i dot = _mm512_dpbusd_epi32(_mm512_loadu_si512(bias + 16 * j), q, xv[j]);
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(half_pick(j), scale), acc);
    }
  }
};

// Q5_K: scales and minima per 32 values, unpacked as Q4_K's.
struct Q5kVnni {
  static constexpr int kBytes = Q5k::kBytes;
  TEMBRISOL_AVX512_VNNI static inline void block(const std::uint8_t* b, const Q8Activation& a, int s,
                                                 const __m512i* xv, __m512& acc, __m512& minima) {
    const __m512i nibble = _mm512_set1_epi8(15);
    const __m512i fifth_bit = _mm512_set1_epi8(16);
    const __m512 x_factors = _mm512_insertf32x8(
        _mm512_castps256_ps512(_mm256_loadu_ps(a.scale.data() + 8 * static_cast<std::size_t>(s))),
        _mm256_loadu_ps(a.scaled_sum.data() + 8 * static_cast<std::size_t>(s)), 1);
    const __m512 factors = q4k_block_factors(b, x_factors);
    minima = _mm512_mask_add_ps(minima, 0xFF00, minima, factors);  // the minima are lanes 8..15
    const __m512i fifth = bytes_broadcast32(b + 16);
    const __m512i nibble_shift = _mm512_set_epi64(4, 4, 4, 4, 0, 0, 0, 0);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      // Quarter j: the low then the high nibbles of code bytes 48 + 32j ..
      // + 31, bit 2j (then 2j + 1) of the fifth-bit bytes rotated to bit 4.
      const __m512i low = _mm512_srlv_epi64(bytes_broadcast32(b + 48 + 32 * j), nibble_shift);
      const long long turn0 = (4 - 2 * j) & 63, turn1 = (3 - 2 * j) & 63;
      const __m512i high = _mm512_and_si512(
          _mm512_rolv_epi64(fifth, _mm512_set_epi64(turn1, turn1, turn1, turn1, turn0, turn0, turn0, turn0)),
          fifth_bit);
      // (low & 15) | high
      const __m512i q = _mm512_ternarylogic_epi32(low, high, nibble, 0xEC);
      const __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), q, xv[j]);
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(group_pick(j), factors), acc);
    }
  }
};

struct Q6kVnni {
  static constexpr int kBytes = Q6k::kBytes;
  TEMBRISOL_AVX512_VNNI static inline void block(const std::uint8_t* b, const Q8Activation& a, int s,
                                                 const __m512i* xv, __m512& acc, __m512&) {
    const __m512i nibble = _mm512_set1_epi8(15);
    const __m512i top_two = _mm512_set1_epi8(0x30);
    const __m512 x_scale = _mm512_loadu_ps(a.half_scale.data() + 16 * static_cast<std::size_t>(s));
    const __m512 scale = _mm512_mul_ps(
        _mm512_mul_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 192)))),
            x_scale),
        half_broadcast(b + 208));
    const std::int32_t* bias = a.quad_bias.data() + 64 * static_cast<std::size_t>(s);
    #pragma GCC unroll 4
    for (int h = 0; h < 2; ++h) {
      // Half h: low nibbles of bytes 64h .. + 63 with bits 0-1 then 2-3 of
      // the high-bit bytes 128 + 32h .. + 31 (values 0..63), then their high
      // nibbles with bits 4-5 then 6-7 (values 64..127).
      const __m512i low = _mm512_loadu_si512(b + 64 * h);
      const __m512i high = bytes_broadcast32(b + 128 + 32 * h);
      const __m512i high0 = _mm512_and_si512(_mm512_sllv_epi64(high, _mm512_set_epi64(2, 2, 2, 2, 4, 4, 4, 4)), top_two);
      const __m512i high1 = _mm512_and_si512(_mm512_srlv_epi64(high, _mm512_set_epi64(2, 2, 2, 2, 0, 0, 0, 0)), top_two);
      const __m512i q0 = _mm512_ternarylogic_epi32(low, high0, nibble, 0xEC);
      const __m512i q1 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(low, 4), high1, nibble, 0xEC);
      const __m512i dot0 = _mm512_dpbusd_epi32(_mm512_loadu_si512(bias + 32 * h), q0, xv[2 * h]);
      const __m512i dot1 = _mm512_dpbusd_epi32(_mm512_loadu_si512(bias + 32 * h + 16), q1, xv[2 * h + 1]);
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot0), _mm512_permutexvar_ps(half_pick(2 * h), scale), acc);
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot1), _mm512_permutexvar_ps(half_pick(2 * h + 1), scale), acc);
    }
  }
};

template <typename Body>
struct KquantVnni {
  template <int R>
  struct Rows {
    static void run(const std::uint8_t* const* rows, std::int64_t ahead, const Q8Activation& a, int n, float* out) {
      kquant_rows_vnni<Body, R>(rows, ahead, a, n, out);
    }
  };
};

template <typename T, typename Vnni>
TypeRows kquant_rows(int type, bool sums, bool halves, int offset) {
  TypeRows t{level_rows(type, &vnni_rows<KquantVnni<Vnni>::template Rows>, &scalar_rows<kquant_row_scalar<T>>),
             T::kBytes, sums};
  t.halves = halves;
  t.code_offset = offset;
  return t;
}

const TypeRows& q2k_rows() {
  static const TypeRows t = kquant_rows<Q2k, Q2kVnni>(10, false, true, 0);
  return t;
}
const TypeRows& q3k_rows() {
  static const TypeRows t = kquant_rows<Q3k, Q3kVnni>(11, false, true, 4);
  return t;
}
const TypeRows& q5k_rows() {
  static const TypeRows t = kquant_rows<Q5k, Q5kVnni>(13, true, false, 0);
  return t;
}
const TypeRows& q6k_rows() {
  static const TypeRows t = kquant_rows<Q6k, Q6kVnni>(14, false, true, 32);
  return t;
}

}  // namespace

const TypeRows* kquant_type_rows(int type) {
  switch (type) {
    case 10: return &q2k_rows();
    case 11: return &q3k_rows();
    case 13: return &q5k_rows();
    case 14: return &q6k_rows();
    default: return nullptr;
  }
}

void native_q2k_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) { q8_matvec_launch(q2k_rows(), args); }
void native_q3k_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) { q8_matvec_launch(q3k_rows(), args); }
void native_q5k_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) { q8_matvec_launch(q5k_rows(), args); }
void native_q6k_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) { q8_matvec_launch(q6k_rows(), args); }
void native_q2k_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) { q8_lm_head_launch(q2k_rows(), args); }
void native_q3k_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) { q8_lm_head_launch(q3k_rows(), args); }
void native_q5k_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) { q8_lm_head_launch(q5k_rows(), args); }
void native_q6k_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) { q8_lm_head_launch(q6k_rows(), args); }

}  // namespace tembrisol::v2
