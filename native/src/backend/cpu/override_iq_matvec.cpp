// Native CPU forms of the IQ codebook types' products on Q8 activations
// (int8 codes with one f16 scale per 32 values): the single-token kernels
// and greedy LM heads a decode picks for IQ weights, whose launch driver
// (override_q8_rows) reads the activation and chunks the rows while each
// type here supplies its row dot, and the few-rows and tiled kernels of
// speculative verification and prompt chunks, which dot each decoded block
// with every token row of the launch.
//
// Every weight is an integer (a codebook magnitude with a sign, an IQ4
// level, or for IQ1 eight times its grid value plus the delta's sign) times
// an integer scale per 16-value half times a float per super-block, so a
// group's dots are exact integers and each half adds one float product, as
// the corpus's group dots do; only the order of the float sums differs.
//
// The AVX-512 VNNI form decodes a super-block a quarter (64 values) at a
// time: the codebook entries by gathers from the library's one copy of the
// tables, the signs as a 64-bit mask that negates the activation codes, and
// one byte dot product of the magnitudes against them (exact for activation
// codes within -127..127, as the quantizer makes them). The AVX2 form takes
// a group a step; the scalar form is the reference of both.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_q8_rows.h"
#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/iq_tables.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Byte k of a 64-bit codebook entry.
inline int grid_byte(std::uint64_t entry, int k) { return static_cast<int>((entry >> (8 * k)) & 255); }

// Eight values of a magnitude entry with the sign byte's bits applied.
inline void signed_octet(std::uint64_t entry, int signs, std::int8_t* w) {
  for (int k = 0; k < 8; ++k) {
    const int v = grid_byte(entry, k);
    w[k] = static_cast<std::int8_t>((signs >> k) & 1 ? -v : v);
  }
}

// IQ1 octet: eight times each grid value (-1, 0, 1) plus the delta's sign.
inline void iq1_octet(std::uint64_t entry, int delta, std::int8_t* w) {
  for (int k = 0; k < 8; ++k) w[k] = static_cast<std::int8_t>(8 * static_cast<std::int8_t>(grid_byte(entry, k)) + delta);
}

// The sign mask of eight octets from their 7-bit selectors (lane k of
// `selectors` for octet k): each selector with its parity as bit 7, the sign
// table's entry computed in the lanes, then packed to one byte per octet.
TEMBRISOL_AVX512_VNNI inline std::uint64_t selector_signs(__m256i selectors) {
  __m256i parity = _mm256_xor_si256(selectors, _mm256_srli_epi32(selectors, 4));
  parity = _mm256_xor_si256(parity, _mm256_srli_epi32(parity, 2));
  parity = _mm256_xor_si256(parity, _mm256_srli_epi32(parity, 1));
  const __m256i bytes = _mm256_or_si256(selectors, _mm256_slli_epi32(_mm256_and_si256(parity, _mm256_set1_epi32(1)), 7));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_cvtepi32_epi8(bytes)));
}

// Selectors k of two words (four each, seven bits apart) in lanes 0-3 and 4-7.
TEMBRISOL_AVX512_VNNI inline std::uint64_t word_selector_signs(std::uint32_t first, std::uint32_t second) {
  const std::uint64_t both = first | static_cast<std::uint64_t>(second) << 32;
  const __m256i words = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(both))),
                                                    _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
  return selector_signs(_mm256_and_si256(_mm256_srlv_epi32(words, _mm256_setr_epi32(0, 7, 14, 21, 0, 7, 14, 21)),
                                         _mm256_set1_epi32(127)));
}

// ---- Per type. The super-block's float factor is its f16 scale (`d_bits`)
// times `kConstant`, what the integer scales leave out (a power of two);
// `group` decodes group t (0..7) into 32 signed values and `scales` gives the
// integer scales of its two halves; the AVX-512 twins give the sixteen half
// scales of the block and quarter q's magnitudes and signs, the AVX2 twin a
// group's 32 signed values.

#define TEMBRISOL_IQ_VNNI TEMBRISOL_AVX512_VNNI static

// Lane l of a 16-lane vector takes lane l / 2 of an 8-lane one.
TEMBRISOL_AVX512_VNNI inline __m512i dup_pairs() {
  return _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
}

// Two nibbles a byte of 8 bytes (low first) as 16 bytes, then 2s + 1 in 16 lanes.
TEMBRISOL_AVX512_VNNI inline __m512i odd_nibble_scales(__m128i bytes) {
  const __m128i mask = _mm_set1_epi8(15);
  const __m128i nibbles =
      _mm_unpacklo_epi8(_mm_and_si128(bytes, mask), _mm_and_si128(_mm_srli_epi16(bytes, 4), mask));
  const __m512i s = _mm512_cvtepu8_epi32(nibbles);
  return _mm512_or_si512(_mm512_slli_epi32(s, 1), _mm512_set1_epi32(1));
}

// AVX2: the 32 bytes of a group negated where bit k of `signs` is set.
TEMBRISOL_AVX2 inline __m256i apply_sign_bits(__m256i mag, std::uint32_t signs) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(signs)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i negative = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
  return _mm256_sub_epi8(_mm256_xor_si256(mag, negative), negative);
}

// Sign bytes of four octets from their 7-bit selectors, seven bits apart.
inline std::uint32_t table_signs(std::uint32_t selectors) {
  std::uint32_t signs = 0;
  for (int q = 0; q < 4; ++q) signs |= static_cast<std::uint32_t>(kIq2xxsSigns[(selectors >> (7 * q)) & 127]) << (8 * q);
  return signs;
}

// IQ1 group: eight times the gathered grid values plus the octets' deltas.
TEMBRISOL_AVX2 inline __m256i iq1_group_avx2(__m128i indices, __m256i delta) {
  const __m256i grid = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(kIq1sGrid), indices, 8);
  const __m256i eight = _mm256_and_si256(_mm256_slli_epi64(grid, 3), _mm256_set1_epi8(static_cast<char>(0xf8)));
  return _mm256_add_epi8(eight, delta);
}

#define TEMBRISOL_IQ_AVX2 TEMBRISOL_AVX2 static

struct Iq2xxs {
  static constexpr int kBytes = 66;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 0.125f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    const std::uint32_t indices = load_u32(b + 2 + 8 * t), high = load_u32(b + 6 + 8 * t);
    for (int q = 0; q < 4; ++q) {
      signed_octet(kIq2xxsGrid[(indices >> (8 * q)) & 255], kIq2xxsSigns[(high >> (7 * q)) & 127], w + 8 * q);
    }
    scales(b, t, hs);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    hs[0] = hs[1] = static_cast<int>((load_u32(b + 6 + 8 * t) >> 27) | 1u);
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const __m256i mag = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(kIq2xxsGrid),
                                               _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(b + 2 + 8 * t)))), 8);
    return apply_sign_bits(mag, table_signs(load_u32(b + 6 + 8 * t)));
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    // Word 2t + 1 of the block's 16 is group t's selector and scale word.
    const __m512i words = _mm512_loadu_si512(b + 2);
    const __m512i odd = _mm512_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    return _mm512_permutexvar_epi32(odd, _mm512_or_si512(_mm512_srli_epi32(words, 27), _mm512_set1_epi32(1)));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    const std::uint8_t* g = b + 2 + 16 * q;
    const std::uint64_t indices = load_u32(g) | static_cast<std::uint64_t>(load_u32(g + 8)) << 32;
    *mag = _mm512_i32gather_epi64(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(indices))),
                                  kIq2xxsGrid, 8);
    *neg = word_selector_signs(load_u32(g + 4), load_u32(g + 12));
  }
};

struct Iq2xs {
  static constexpr int kBytes = 74;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 0.125f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t word = load_u16(b + 2 + 2 * (4 * t + q));
      signed_octet(kIq2xsGrid[word & 511], kIq2xxsSigns[word >> 9], w + 8 * q);
    }
    scales(b, t, hs);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    hs[0] = 2 * (b[66 + t] & 15) + 1;
    hs[1] = 2 * (b[66 + t] >> 4) + 1;
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const std::uint8_t* g = b + 2 + 8 * t;
    const __m128i indices = _mm_and_si128(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g))),
                                          _mm_set1_epi32(511));
    const __m256i mag = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(kIq2xsGrid), indices, 8);
    std::uint32_t signs = 0;
    for (int q = 0; q < 4; ++q) signs |= static_cast<std::uint32_t>(kIq2xxsSigns[load_u16(g + 2 * q) >> 9]) << (8 * q);
    return apply_sign_bits(mag, signs);
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    return odd_nibble_scales(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 66)));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    const std::uint8_t* g = b + 2 + 16 * q;
    const __m256i words = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)));
    *mag = _mm512_i32gather_epi64(_mm256_and_si256(words, _mm256_set1_epi32(511)), kIq2xsGrid, 8);
    *neg = selector_signs(_mm256_srli_epi32(words, 9));
  }
};

struct Iq2s {
  static constexpr int kBytes = 82;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 0.125f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    const int qh = b[66 + t];
    for (int q = 0; q < 4; ++q) {
      const int octet = 4 * t + q;
      signed_octet(kIq2sGrid[b[2 + octet] | (((qh >> (2 * q)) & 3) << 8)], b[34 + octet], w + 8 * q);
    }
    scales(b, t, hs);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    hs[0] = 2 * (b[74 + t] & 15) + 1;
    hs[1] = 2 * (b[74 + t] >> 4) + 1;
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const __m128i low = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(b + 2 + 4 * t))));
    const __m128i high =
        _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(b[66 + t]), _mm_setr_epi32(0, 2, 4, 6)), _mm_set1_epi32(3));
    const __m256i mag = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(kIq2sGrid),
                                               _mm_or_si128(low, _mm_slli_epi32(high, 8)), 8);
    return apply_sign_bits(mag, load_u32(b + 34 + 4 * t));
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    return odd_nibble_scales(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 74)));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    const __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * q)));
    // Octet k takes bits 2k, 2k + 1 of the two groups' high-bit bytes.
    const __m256i high = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(load_u16(b + 66 + 2 * q)), _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14)),
        _mm256_set1_epi32(3));
    *mag = _mm512_i32gather_epi64(_mm256_or_si256(low, _mm256_slli_epi32(high, 8)), kIq2sGrid, 8);
    *neg = load_u64(b + 34 + 8 * q);
  }
};

struct Iq3xxs {
  static constexpr int kBytes = 98;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 0.25f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    const std::uint32_t scales = load_u32(b + 66 + 4 * t);
    for (int q = 0; q < 4; ++q) {
      const std::uint64_t entry = kIq3xxsGrid[b[2 + 8 * t + 2 * q]] |
                                  static_cast<std::uint64_t>(kIq3xxsGrid[b[3 + 8 * t + 2 * q]]) << 32;
      signed_octet(entry, kIq2xxsSigns[(scales >> (7 * q)) & 127], w + 8 * q);
    }
    hs[0] = hs[1] = static_cast<int>((scales >> 27) | 1u);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    hs[0] = hs[1] = static_cast<int>((load_u32(b + 66 + 4 * t) >> 27) | 1u);
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const __m256i indices = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * t)));
    const __m256i mag = _mm256_i32gather_epi32(reinterpret_cast<const int*>(kIq3xxsGrid), indices, 4);
    return apply_sign_bits(mag, table_signs(load_u32(b + 66 + 4 * t)));
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 66));
    return _mm512_permutexvar_epi32(
        dup_pairs(),
        _mm512_castsi256_si512(_mm256_or_si256(_mm256_srli_epi32(words, 27), _mm256_set1_epi32(1))));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    const __m512i indices = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 + 16 * q)));
    *mag = _mm512_i32gather_epi32(indices, kIq3xxsGrid, 4);
    *neg = word_selector_signs(load_u32(b + 66 + 8 * q), load_u32(b + 70 + 8 * q));
  }
};

struct Iq3s {
  static constexpr int kBytes = 110;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 1.0f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    const int qh = b[66 + t];
    for (int step = 0; step < 8; ++step) {
      const std::uint32_t entry = kIq3sGrid[b[2 + 8 * t + step] | (((qh >> step) & 1) << 8)];
      const int signs = b[74 + 4 * t + (step >> 1)] >> (4 * (step & 1));
      for (int k = 0; k < 4; ++k) {
        const int v = static_cast<int>((entry >> (8 * k)) & 255);
        w[4 * step + k] = static_cast<std::int8_t>((signs >> k) & 1 ? -v : v);
      }
    }
    scales(b, t, hs);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    const int byte = b[106 + (t >> 1)];
    hs[0] = hs[1] = 1 + 2 * ((t & 1) ? (byte >> 4) : (byte & 15));
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * t)));
    const __m256i high = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(b[66 + t]), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), _mm256_set1_epi32(1));
    const __m256i mag = _mm256_i32gather_epi32(reinterpret_cast<const int*>(kIq3sGrid),
                                               _mm256_or_si256(low, _mm256_slli_epi32(high, 8)), 4);
    return apply_sign_bits(mag, load_u32(b + 74 + 4 * t));
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    // Group t's scale is nibble t of the four scale bytes, shared by both halves.
    const __m512i groups = odd_nibble_scales(_mm_cvtsi32_si128(static_cast<int>(load_u32(b + 106))));
    return _mm512_permutexvar_epi32(dup_pairs(), groups);
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    __m512i indices = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 + 16 * q)));
    indices = _mm512_mask_or_epi32(indices, static_cast<__mmask16>(load_u16(b + 66 + 2 * q)), indices,
                                   _mm512_set1_epi32(256));
    *mag = _mm512_i32gather_epi32(indices, kIq3sGrid, 4);
    *neg = load_u64(b + 74 + 8 * q);
  }
};

struct Iq4xs {
  static constexpr int kBytes = 136;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 1.0f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    const std::uint8_t* codes = b + 8 + 16 * t;
    for (int k = 0; k < 16; ++k) {
      w[k] = kIq4nlValues[codes[k] & 15];
      w[16 + k] = kIq4nlValues[codes[k] >> 4];
    }
    scales(b, t, hs);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    hs[0] = hs[1] = (((b[4 + (t >> 1)] >> (4 * (t & 1))) & 15) | (((load_u16(b + 2) >> (2 * t)) & 3) << 4)) - 32;
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 + 16 * t));
    const __m128i mask = _mm_set1_epi8(15);
    const __m256i nibbles =
        _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(codes, 4), mask), _mm_and_si128(codes, mask));
    return _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kIq4nlValues))), nibbles);
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    const __m128i mask = _mm_set1_epi8(15);
    const __m128i low_bytes = _mm_cvtsi32_si128(static_cast<int>(load_u32(b + 4)));
    const __m256i low = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(_mm_and_si128(low_bytes, mask),
                                                               _mm_and_si128(_mm_srli_epi16(low_bytes, 4), mask)));
    const __m256i high = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(load_u16(b + 2)), _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14)),
        _mm256_set1_epi32(3));
    const __m256i scales =
        _mm256_sub_epi32(_mm256_or_si256(low, _mm256_slli_epi32(high, 4)), _mm256_set1_epi32(32));
    return _mm512_permutexvar_epi32(dup_pairs(), _mm512_castsi256_si512(scales));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    // 32 code bytes, two groups: each group's low nibbles, then its high ones.
    const __m512i codes = _mm512_permutexvar_epi64(
        _mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3),
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 + 32 * q))));
    const __m512i nibbles = _mm512_and_si512(_mm512_srlv_epi64(codes, _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4)),
                                             _mm512_set1_epi8(15));
    const __m512i levels = _mm512_shuffle_epi8(
        _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kIq4nlValues))), nibbles);
    *mag = _mm512_abs_epi8(levels);
    *neg = _mm512_movepi8_mask(levels);
  }
};

// IQ1 magnitudes and signs from gathered grid entries and a per-octet
// delta sign (bit k of `negative_octets`: octet k's delta is -1).
TEMBRISOL_AVX512_VNNI inline void iq1_quarter(__m256i indices, __mmask8 negative_octets, __m512i* mag, __mmask64* neg) {
  const __m512i grid = _mm512_i32gather_epi64(indices, kIq1sGrid, 8);
  // 8 x (-1, 0, 1) within each byte: the shift's carries land in the low
  // three bits, which the mask clears.
  const __m512i eight = _mm512_and_si512(_mm512_slli_epi64(grid, 3), _mm512_set1_epi8(static_cast<char>(0xf8)));
  const __m512i delta = _mm512_mask_blend_epi64(negative_octets, _mm512_set1_epi8(1), _mm512_set1_epi8(-1));
  const __m512i w = _mm512_add_epi8(eight, delta);
  *mag = _mm512_abs_epi8(w);
  *neg = _mm512_movepi8_mask(w);
}

struct Iq1s {
  static constexpr int kBytes = 50;
  static std::uint16_t d_bits(const std::uint8_t* b) { return load_u16(b); }
  static constexpr float kConstant = 0.125f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    const std::uint32_t qh = load_u16(b + 34 + 2 * t);
    const int delta = (qh & 0x8000u) ? -1 : 1;
    for (int q = 0; q < 4; ++q) {
      iq1_octet(kIq1sGrid[b[2 + 4 * t + q] | (((qh >> (3 * q)) & 7) << 8)], delta, w + 8 * q);
    }
    hs[0] = hs[1] = 2 * static_cast<int>((qh >> 12) & 7) + 1;
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    hs[0] = hs[1] = 2 * static_cast<int>((load_u16(b + 34 + 2 * t) >> 12) & 7) + 1;
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    const std::uint32_t qh = load_u16(b + 34 + 2 * t);
    const __m128i low = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(b + 2 + 4 * t))));
    const __m128i high = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(static_cast<int>(qh)), _mm_setr_epi32(0, 3, 6, 9)),
                                       _mm_set1_epi32(7));
    return iq1_group_avx2(_mm_or_si128(low, _mm_slli_epi32(high, 8)), _mm256_set1_epi8((qh & 0x8000u) ? -1 : 1));
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    const __m256i qh = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 34)));
    const __m256i s = _mm256_and_si256(_mm256_srli_epi32(qh, 12), _mm256_set1_epi32(7));
    return _mm512_permutexvar_epi32(
        dup_pairs(),
        _mm512_castsi256_si512(_mm256_or_si256(_mm256_slli_epi32(s, 1), _mm256_set1_epi32(1))));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    // The two groups' qh words: three index bits per octet, the delta's sign in bit 15.
    const std::uint32_t qh = load_u32(b + 34 + 4 * q);
    const __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * q)));
    const __m256i high = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(qh)), _mm256_setr_epi32(0, 3, 6, 9, 16, 19, 22, 25)),
        _mm256_set1_epi32(7));
    const auto negative = static_cast<__mmask8>(((qh & 0x8000u) ? 0x0f : 0) | ((qh & 0x80000000u) ? 0xf0 : 0));
    iq1_quarter(_mm256_or_si256(low, _mm256_slli_epi32(high, 8)), negative, mag, neg);
  }
};

struct Iq1m {
  static constexpr int kBytes = 56;
  static std::uint16_t d_bits(const std::uint8_t* b) {
    return iq1m_scale_bits(*reinterpret_cast<const BlockIQ1_M*>(b));
  }
  static constexpr float kConstant = 0.125f;
  static void group(const std::uint8_t* b, int t, std::int8_t* w, int* hs) {
    for (int q = 0; q < 4; ++q) {
      const int qh = b[32 + 2 * t + (q >> 1)];
      const int bits = (q & 1) ? (qh >> 4) : qh;
      iq1_octet(kIq1sGrid[b[4 * t + q] | ((bits & 7) << 8)], (bits & 8) ? -1 : 1, w + 8 * q);
    }
    scales(b, t, hs);
  }
  static void scales(const std::uint8_t* b, int t, int* hs) {
    const std::uint32_t word = load_u16(b + 48 + 2 * (t >> 1));
    const int shift = 6 * (t & 1);
    hs[0] = 2 * static_cast<int>((word >> shift) & 7) + 1;
    hs[1] = 2 * static_cast<int>((word >> (shift + 3)) & 7) + 1;
  }
  TEMBRISOL_IQ_AVX2 __m256i group_avx2(const std::uint8_t* b, int t) {
    // Octet q's nibble: three index bits and its delta's sign.
    const std::uint32_t qh = load_u16(b + 32 + 2 * t);
    const __m128i low = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(b + 4 * t))));
    const __m128i high = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32(static_cast<int>(qh)), _mm_setr_epi32(0, 4, 8, 12)),
                                       _mm_set1_epi32(7));
    long long delta[4];
    for (int q = 0; q < 4; ++q) delta[q] = (qh >> (4 * q + 3)) & 1 ? -1LL : 0x0101010101010101LL;
    return iq1_group_avx2(_mm_or_si128(low, _mm_slli_epi32(high, 8)),
                          _mm256_setr_epi64x(delta[0], delta[1], delta[2], delta[3]));
  }
  TEMBRISOL_IQ_VNNI __m512i half_scales(const std::uint8_t* b) {
    // Half h: three bits at 3 (h & 3) of scale word h / 4.
    const __m512i words = _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
        _mm512_castsi128_si512(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 48)))));
    const __m512i s = _mm512_and_si512(
        _mm512_srlv_epi32(words, _mm512_setr_epi32(0, 3, 6, 9, 0, 3, 6, 9, 0, 3, 6, 9, 0, 3, 6, 9)),
        _mm512_set1_epi32(7));
    return _mm512_or_si512(_mm512_slli_epi32(s, 1), _mm512_set1_epi32(1));
  }
  TEMBRISOL_IQ_VNNI void quarter(const std::uint8_t* b, int q, __m512i* mag, __mmask64* neg) {
    // One nibble per octet: three index bits and the delta's sign.
    const std::uint32_t qh = load_u32(b + 32 + 4 * q);
    const __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * q)));
    const __m256i high = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(qh)), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
        _mm256_set1_epi32(7));
    iq1_quarter(_mm256_or_si256(low, _mm256_slli_epi32(high, 8)), static_cast<__mmask8>(_pext_u32(qh, 0x88888888u)),
                mag, neg);
  }
};

#undef TEMBRISOL_IQ_VNNI
#undef TEMBRISOL_IQ_AVX2

// ---- Row dots.

template <class T>
float iq_row_scalar(const std::uint8_t* row, const Q8Activation& a, int n) {
  const int supers = n / kSuperValues;
  float sum = 0.0f;
  for (int s = 0; s < supers; ++s) {
    const std::uint8_t* block = row + static_cast<std::int64_t>(s) * T::kBytes;
    float block_sum = 0.0f;
    for (int t = 0; t < 8; ++t) {
      std::int8_t w[32];
      int hs[2];
      T::group(block, t, w, hs);
      const std::int8_t* x = a.codes + s * kSuperValues + 32 * t;
      int low = 0, high = 0;
      for (int k = 0; k < 16; ++k) low += w[k] * x[k];
      for (int k = 16; k < 32; ++k) high += w[k] * x[k];
      block_sum += static_cast<float>(low * hs[0] + high * hs[1]) * a.scale[static_cast<std::size_t>(s * 8 + t)];
    }
    sum += qwen_half_value(T::d_bits(block)) * T::kConstant * block_sum;
  }
  return sum;
}

// AVX2: a group a step; its byte products summed in pairs (|w| against the
// activation with w's sign, so each pair stays within 16 bits), then in
// fours; lanes 0-3 are the low half, 4-7 the high half.
template <class T>
TEMBRISOL_AVX2 float iq_row_avx2(const std::uint8_t* row, const Q8Activation& a, int n) {
  const int supers = n / kSuperValues;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc = _mm256_setzero_ps();
  for (int s = 0; s < supers; ++s) {
    const std::uint8_t* block = row + static_cast<std::int64_t>(s) * T::kBytes;
    __m256 block_sum = _mm256_setzero_ps();
    for (int t = 0; t < 8; ++t) {
      const __m256i w = T::group_avx2(block, t);
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.codes + s * kSuperValues + 32 * t));
      const __m256i dot = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(x, w)), ones);
      int hs[2];
      T::scales(block, t, hs);
      const float xs = a.scale[static_cast<std::size_t>(s * 8 + t)];
      const __m256 lane_scales =
          _mm256_set_m128(_mm_set1_ps(static_cast<float>(hs[1]) * xs), _mm_set1_ps(static_cast<float>(hs[0]) * xs));
      block_sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), lane_scales, block_sum);
    }
    acc = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(T::d_bits(block)) * T::kConstant), block_sum, acc);
  }
  return hsum8(acc);
}

// Lane l of quarter q's byte dots covers values 64q + 4l .. + 3: half
// 4q + l / 4 of the block. Each lane is scaled by its half's integer scale
// times its group's activation scale, the block's lanes by its factor.
// `ahead` bytes on, the same block of a later row is prefetched.
template <class T>
TEMBRISOL_AVX512_VNNI float iq_row_vnni(const std::uint8_t* row, std::int64_t ahead, const Q8Activation& a, int n) {
  const int supers = n / kSuperValues;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i pick[4] = {
      _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
      _mm512_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7),
      _mm512_setr_epi32(8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11),
      _mm512_setr_epi32(12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15),
  };
  __m512 acc = _mm512_setzero_ps();
  for (int s = 0; s < supers; ++s) {
    const std::uint8_t* block = row + static_cast<std::int64_t>(s) * T::kBytes;
    if (ahead != 0) {
      const char* next = reinterpret_cast<const char*>(block + ahead);
      _mm_prefetch(next, _MM_HINT_T0);
      if (T::kBytes > 64) _mm_prefetch(next + 64, _MM_HINT_T0);
      if (T::kBytes > 128) _mm_prefetch(next + 128, _MM_HINT_T0);
    }
    const std::int8_t* x = a.codes + s * kSuperValues;
    const __m512 x_scales = _mm512_permutexvar_ps(
        dup_pairs(), _mm512_castps256_ps512(_mm256_loadu_ps(a.scale.data() + static_cast<std::size_t>(s) * 8)));
    const __m512 half_scales = _mm512_mul_ps(_mm512_cvtepi32_ps(T::half_scales(block)), x_scales);
    __m512 block_sum = _mm512_setzero_ps();
    for (int q = 0; q < 4; ++q) {
      __m512i mag;
      __mmask64 neg;
      T::quarter(block, q, &mag, &neg);
      const __m512i xv = _mm512_loadu_si512(x + 64 * q);
      const __m512i dot = _mm512_dpbusd_epi32(zero, mag, _mm512_mask_sub_epi8(xv, neg, zero, xv));
      block_sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(pick[q], half_scales), block_sum);
    }
    acc = _mm512_fmadd_ps(_mm512_set1_ps(_cvtsh_ss(T::d_bits(block)) * T::kConstant), block_sum, acc);
  }
  return hsum16(acc);
}

// Rows one after another: the decode of a block, not the activation loads,
// is the cost here, so rows side by side would gain nothing.
template <class T>
void iq_rows_vnni(const std::uint8_t* const* rows, int count, std::int64_t ahead, const Q8Activation& a, int n,
                  float* out) {
  for (int r = 0; r < count; ++r) out[r] = iq_row_vnni<T>(rows[r], ahead, a, n);
}

// 2 with AVX-512 VNNI, 1 with AVX2, else 0; from the capped feature word.
int iq_level() {
  static const int level = [] {
    const std::uint32_t f = cpu_features();
    if ((f & kCpuAvx512Vnni) != 0) return 2;
    return (f & kCpuAvx2) != 0 ? 1 : 0;
  }();
  return level;
}

// The one-token row dot of the levels below VNNI.
template <class T>
float iq_row_narrow(const std::uint8_t* row, const Q8Activation& a, int n) {
  return iq_level() == 1 ? iq_row_avx2<T>(row, a, n) : iq_row_scalar<T>(row, a, n);
}

// ---- Several token rows per launch: each block of a weight row is decoded
// once and dotted with every token's codes while it sits in registers. Per
// token the arithmetic is the single-token dot's, in the same order, so a
// token's output has the same bits as when it is computed alone.

constexpr int kMaxTokens = 32;

template <class T>
TEMBRISOL_AVX512_VNNI void iq_row_tokens_vnni(const std::uint8_t* row, std::int64_t ahead, const Q8Activation* acts,
                                              int tokens, int n, float* out, std::int64_t out_stride) {
  const int supers = n / kSuperValues;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i pick[4] = {
      _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
      _mm512_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7),
      _mm512_setr_epi32(8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11),
      _mm512_setr_epi32(12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15),
  };
  __m512 acc[kMaxTokens];
  for (int t = 0; t < tokens; ++t) acc[t] = _mm512_setzero_ps();
  for (int s = 0; s < supers; ++s) {
    const std::uint8_t* block = row + static_cast<std::int64_t>(s) * T::kBytes;
    if (ahead != 0) {
      const char* next = reinterpret_cast<const char*>(block + ahead);
      _mm_prefetch(next, _MM_HINT_T0);
      if (T::kBytes > 64) _mm_prefetch(next + 64, _MM_HINT_T0);
      if (T::kBytes > 128) _mm_prefetch(next + 128, _MM_HINT_T0);
    }
    __m512i mag[4];
    __mmask64 neg[4];
    for (int q = 0; q < 4; ++q) T::quarter(block, q, &mag[q], &neg[q]);
    const __m512 weight_scales = _mm512_cvtepi32_ps(T::half_scales(block));
    const __m512 factor = _mm512_set1_ps(_cvtsh_ss(T::d_bits(block)) * T::kConstant);
    for (int t = 0; t < tokens; ++t) {
      const Q8Activation& a = acts[t];
      const std::int8_t* x = a.codes + s * kSuperValues;
      const __m512 x_scales = _mm512_permutexvar_ps(
          dup_pairs(), _mm512_castps256_ps512(_mm256_loadu_ps(a.scale.data() + static_cast<std::size_t>(s) * 8)));
      const __m512 half_scales = _mm512_mul_ps(weight_scales, x_scales);
      __m512 block_sum = _mm512_setzero_ps();
      for (int q = 0; q < 4; ++q) {
        const __m512i xv = _mm512_loadu_si512(x + 64 * q);
        const __m512i dot = _mm512_dpbusd_epi32(zero, mag[q], _mm512_mask_sub_epi8(xv, neg[q], zero, xv));
        block_sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(pick[q], half_scales), block_sum);
      }
      acc[t] = _mm512_fmadd_ps(factor, block_sum, acc[t]);
    }
  }
  for (int t = 0; t < tokens; ++t) out[t * out_stride] = hsum16(acc[t]);
}

// Weights, codes, scales, outputs, input_size, output_size, rows, scale
// stride (halves). Token rows past `limit` are neither computed nor stored,
// as in the corpus kernels; whole 256-value units only.
template <class T>
void iq_q8_rows_launch(void** args, int limit) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* outputs = launch_arg<float*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  const int tokens = std::min(launch_arg<int>(args, 6), limit);
  const std::int64_t scale_stride = launch_arg<int>(args, 7);
  if (n <= 0 || n % kSuperValues != 0 || m <= 0 || tokens <= 0) return;
  std::vector<Q8Activation> acts;
  acts.reserve(static_cast<std::size_t>(tokens));
  for (int t = 0; t < tokens; ++t) {
    acts.push_back(read_activation(codes + static_cast<std::int64_t>(t) * n, scales + t * scale_stride, n, false));
  }
  const std::int64_t row_bytes = static_cast<std::int64_t>(T::kBytes) * (n / kSuperValues);
  const bool vnni = iq_level() == 2;
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::uint8_t* row = packed + r * row_bytes;
      if (vnni) {
        iq_row_tokens_vnni<T>(row, r + 1 < end ? row_bytes : 0, acts.data(), tokens, n, outputs + r, m);
      } else {
        for (int t = 0; t < tokens; ++t) outputs[t * static_cast<std::int64_t>(m) + r] = iq_row_narrow<T>(row, acts[t], n);
      }
    }
  });
}

template <class T>
TypeRows iq_rows() {
  return {iq_level() == 2 ? &iq_rows_vnni<T> : &scalar_rows<iq_row_narrow<T>>, T::kBytes, false};
}

}  // namespace

const TypeRows* iq_type_rows(int type) {
  static const TypeRows iq2xxs = iq_rows<Iq2xxs>(), iq2xs = iq_rows<Iq2xs>(), iq2s = iq_rows<Iq2s>(),
                        iq3xxs = iq_rows<Iq3xxs>(), iq3s = iq_rows<Iq3s>(), iq4xs = iq_rows<Iq4xs>(),
                        iq1s = iq_rows<Iq1s>(), iq1m = iq_rows<Iq1m>();
  switch (type) {
    case 16: return &iq2xxs;
    case 17: return &iq2xs;
    case 18: return &iq3xxs;
    case 19: return &iq1s;
    case 21: return &iq3s;
    case 22: return &iq2s;
    case 23: return &iq4xs;
    case 29: return &iq1m;
    default: return nullptr;
  }
}

void native_iq2xxs_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq2xxs>(), args);
}
void native_iq2xs_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq2xs>(), args);
}
void native_iq2s_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq2s>(), args);
}
void native_iq3xxs_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq3xxs>(), args);
}
void native_iq3s_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq3s>(), args);
}
void native_iq4xs_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq4xs>(), args);
}
void native_iq1s_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq1s>(), args);
}
void native_iq1m_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  q8_matvec_launch(iq_rows<Iq1m>(), args);
}
void native_iq2xxs_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) {
  q8_lm_head_launch(iq_rows<Iq2xxs>(), args);
}
void native_iq3xxs_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) {
  q8_lm_head_launch(iq_rows<Iq3xxs>(), args);
}
void native_iq3s_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) {
  q8_lm_head_launch(iq_rows<Iq3s>(), args);
}

void native_iq2xxs_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq2xxs>(args, 8);
}
void native_iq2xxs_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq2xxs>(args, kMaxTokens); }
void native_iq2xs_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq2xs>(args, 8);
}
void native_iq2xs_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq2xs>(args, kMaxTokens); }
void native_iq2s_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq2s>(args, 8);
}
void native_iq2s_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq2s>(args, kMaxTokens); }
void native_iq3xxs_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq3xxs>(args, 8);
}
void native_iq3xxs_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq3xxs>(args, kMaxTokens); }
void native_iq3s_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq3s>(args, 8);
}
void native_iq3s_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq3s>(args, kMaxTokens); }
void native_iq4xs_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq4xs>(args, 8);
}
void native_iq4xs_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq4xs>(args, kMaxTokens); }
void native_iq1s_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq1s>(args, 8);
}
void native_iq1s_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq1s>(args, kMaxTokens); }
void native_iq1m_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  iq_q8_rows_launch<Iq1m>(args, 8);
}
void native_iq1m_q8_matmul_tiled(const LaunchGeometry*, void** args) { iq_q8_rows_launch<Iq1m>(args, kMaxTokens); }

}  // namespace tembrisol::v2
