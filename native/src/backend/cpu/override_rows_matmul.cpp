// Panel products of quantized weights with Q8 activations on AVX-512 VNNI,
// and at 256 bits on AVX2 (with AVX-VNNI where present).
//
// A panel is 16 consecutive weight rows repacked group by group (32 values,
// or 16 for the K-quants with a scale per 16 values): 64-byte words whose
// lane i holds four consecutive codes of row i, the 16 rows' float scales,
// and a 16-lane term per group (Q8_0: -128 x the row's code sum, which takes
// back the bias that makes the activation codes unsigned; the K-quants: the
// group's minimum, or the code offset times the scale for Q3_K and Q6_K). One vpdpbusd with four
// activation codes broadcast then adds a four-term dot to each of 16 rows,
// and the float work (convert, scale, add) is paid once per group per
// token for 16 rows, not once per instruction. A thread repacks one panel
// into its cache (640 bytes per group: 60 KiB for a width of 3072, well
// inside L2) and runs every token row of the launch over it, eight tokens at
// a time in registers.
//
// Signs: vpdpbusd multiplies unsigned by signed bytes. Q8_0 codes are
// signed, so the activation codes (-127..127 from the quantizer) are biased
// to unsigned with x + 128 and the bias returns exactly through the panel's
// -128 x sum term; K-quant codes are unsigned (0..63 at most), so they take
// the unsigned side and the activation codes stay as they are.
//
// At 256 bits a panel word is two halves of eight rows. The K-quants go
// through vpmaddubsw + vpmaddwd (their codes are small enough that no pair
// of byte products saturates) or AVX-VNNI's vpdpbusd; Q8_0 takes vpdpbusd
// with AVX-VNNI and otherwise 16-bit codes (two per lane) through vpmaddwd.
#include "backend/cpu/override_rows_matmul.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_kquant_blocks.h"
#include "backend/cpu/override_q8_rows.h"
#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

#define TEMBRISOL_PANEL_AVX2_VNNI __attribute__((target("avx2,fma,f16c,bmi,bmi2,avxvnni")))

namespace tembrisol::v2 {
namespace {

constexpr int kPanelRows = 16;
constexpr int kTokenTile = 8;
constexpr int kQ8ScaleValues = 32;  // values per activation scale
constexpr int kQ80BlockBytes = 34;

// A panel type's group: values per group (32, or 16 for the types with a
// scale per 16 values), whether its term is a float minimum (every K-quant)
// or Q8_0's integer bias, and its block's bytes per 256 values.
struct PanelShape {
  int values;
  bool minimum;
  int block_bytes;
};

PanelShape panel_shape(PanelWeights w) {
  switch (w) {
    case PanelWeights::Q8_0: return {32, false, 8 * kQ80BlockBytes};
    case PanelWeights::Q4_K: return {32, true, 144};
    case PanelWeights::Q5_K: return {32, true, 176};
    case PanelWeights::Q2_K: return {16, true, 84};
    case PanelWeights::Q3_K: return {16, true, 110};
    default: return {16, true, 210};
  }
}

// Per group: a code word of 64 bytes per four values, 16 scales, 16 terms.
constexpr int group_bytes(int values) { return values / 4 * 64 + 128; }
// Q8_0 at 256 bits: a word of 64 bytes per two values (16-bit codes), 16
// scales, 64 bytes unused.
constexpr int kWideGroupBytes = 16 * 64 + 128;

// 2 AVX-512 VNNI, 1 AVX2 (AVX-VNNI's dots where present), 0 neither.
int panel_level() {
  static const int level = [] {
    const std::uint32_t f = cpu_features();
    if ((f & kCpuAvx512Vnni) != 0) return 2;
    return (f & kCpuAvx2) != 0 ? 1 : 0;
  }();
  return level;
}

// One aligned byte buffer per OS thread, grown on demand.
std::uint8_t* panel_scratch(std::size_t bytes) {
  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ~Buffer() { std::free(data); }
  };
  thread_local Buffer buffer;
  if (buffer.size < bytes) {
    std::free(buffer.data);
    buffer.size = 0;
    buffer.data = static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (buffer.data == nullptr) throw std::bad_alloc();
    buffer.size = bytes;
  }
  return buffer.data;
}

void prepare_activation(PanelWeights weights, const PanelProduct& p, PanelActivation& a) {
  const PanelShape shape = panel_shape(weights);
  const int groups = p.n / shape.values;
  const std::size_t count = static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.n);
  if (!shape.minimum && panel_level() == 1 && (cpu_features() & kCpuAvxVnni) == 0) {
    a.wide.resize(count);
    for (std::size_t i = 0; i < count; ++i) a.wide[i] = p.values[i];
    a.codes = nullptr;
  } else if (!shape.minimum) {
    a.biased.resize(count);
    const auto* in = reinterpret_cast<const std::uint8_t*>(p.values);
    for (std::size_t i = 0; i < count; ++i) a.biased[i] = static_cast<std::uint8_t>(in[i] ^ 0x80u);
    a.codes = a.biased.data();
  } else {
    a.codes = reinterpret_cast<const std::uint8_t*>(p.values);
  }
  a.scale.resize(static_cast<std::size_t>(p.rows) * groups);
  if (shape.minimum) a.negative_sum.resize(a.scale.size());
  for (int t = 0; t < p.rows; ++t) {
    for (int g = 0; g < groups; ++g) {
      const std::size_t at = static_cast<std::size_t>(t) * groups + g;
      const int block = g * shape.values / kQ8ScaleValues;
      a.scale[at] = qwen_half_value(p.scales[static_cast<std::int64_t>(t) * p.scale_stride + block]);
      if (shape.minimum) {
        const std::int8_t* x = p.values + static_cast<std::int64_t>(t) * p.n + g * shape.values;
        int total = 0;
        for (int k = 0; k < shape.values; ++k) total += x[k];
        a.negative_sum[at] = -(a.scale[at] * static_cast<float>(total));
      }
    }
  }
}

PanelActivation prepare_activation(PanelWeights weights, const PanelProduct& p) {
  PanelActivation a;
  prepare_activation(weights, p, a);
  return a;
}

// ---- Repacking. Lanes past the live rows gather nothing and hold zeros.

TEMBRISOL_AVX512_VNNI inline __m512 half_lanes(__m512i words, int shift) {
  return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(words, shift)));
}

TEMBRISOL_AVX512_VNNI void pack_q80_panel(const std::uint8_t* first_row, std::int64_t row_bytes, int live, int groups,
                                          std::uint8_t* out) {
  constexpr int kCodeBytes = 8 * 64;
  constexpr int kGroupBytes = group_bytes(32);
  const __mmask16 mask = static_cast<__mmask16>((1u << live) - 1u);
  const __m512i offsets =
      _mm512_maskz_mullo_epi32(mask, _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                               _mm512_set1_epi32(static_cast<int>(row_bytes)));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* base = first_row + static_cast<std::int64_t>(g) * kQ80BlockBytes;
    std::uint8_t* group = out + static_cast<std::int64_t>(g) * kGroupBytes;
    __m512i sum = zero;
    for (int k = 0; k < 8; ++k) {
      const __m512i w = _mm512_mask_i32gather_epi32(zero, mask, offsets, base + 2 + 4 * k, 1);
      _mm512_store_si512(group + 64 * k, w);
      sum = _mm512_dpbusd_epi32(sum, bias, w);  // 128 x the codes
    }
    const __m512i d = _mm512_mask_i32gather_epi32(zero, mask, offsets, base, 1);
    _mm512_store_ps(group + kCodeBytes, half_lanes(_mm512_and_si512(d, _mm512_set1_epi32(0xffff)), 0));
    _mm512_store_si512(group + kCodeBytes + 64, _mm512_sub_epi32(zero, sum));
  }
}

// One K-quant block of one row as the panels hold it: 256 unsigned codes in
// value order, and per group (8 of 32 values or 16 of 16) the float scale
// and the float minimum, so that value = scale x code - minimum (the code
// offset of Q3_K and Q6_K becomes the minimum offset x scale).
TEMBRISOL_AVX2 inline __m256i bytes32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
TEMBRISOL_AVX2 inline void store32(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Bits `shift` and up of every byte, masked.
TEMBRISOL_AVX2 inline __m256i byte_bits(__m256i v, int shift, int mask) {
  return _mm256_and_si256(_mm256_srli_epi16(v, shift), _mm256_set1_epi8(static_cast<char>(mask)));
}

template <PanelWeights W>
TEMBRISOL_AVX2 void unpack_block(const std::uint8_t* b, std::uint8_t* codes, float* scale, float* minimum) {
  if constexpr (W == PanelWeights::Q4_K || W == PanelWeights::Q5_K) {
    const float d = qwen_half_value(load_u16(b)), dmin = qwen_half_value(load_u16(b + 2));
    const __m128i fields = q4k_block_fields(b);
    _mm256_storeu_ps(scale, _mm256_mul_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(fields))));
    _mm256_storeu_ps(minimum, _mm256_mul_ps(_mm256_set1_ps(dmin),
                                            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(fields, 8)))));
    if constexpr (W == PanelWeights::Q4_K) {
      for (int j = 0; j < 4; ++j) {
        const __m256i q = bytes32(b + 16 + 32 * j);
        store32(codes + 64 * j, byte_bits(q, 0, 15));
        store32(codes + 64 * j + 32, byte_bits(q, 4, 15));
      }
    } else {
      const __m256i high = bytes32(b + 16);
      for (int t = 0; t < 8; ++t) {
        const __m256i low = byte_bits(bytes32(b + 48 + 32 * (t >> 1)), 4 * (t & 1), 15);
        store32(codes + 32 * t, _mm256_or_si256(low, _mm256_slli_epi16(byte_bits(high, t, 1), 4)));
      }
    }
  } else if constexpr (W == PanelWeights::Q2_K) {
    const float d = qwen_half_value(load_u16(b + 80)), dmin = qwen_half_value(load_u16(b + 82));
    for (int k = 0; k < 16; ++k) {
      scale[k] = d * static_cast<float>(b[k] & 15);
      minimum[k] = dmin * static_cast<float>(b[k] >> 4);
    }
    for (int h = 0; h < 2; ++h) {
      const __m256i q = bytes32(b + 16 + 32 * h);
      for (int j = 0; j < 4; ++j) store32(codes + 128 * h + 32 * j, byte_bits(q, 2 * j, 3));
    }
  } else if constexpr (W == PanelWeights::Q3_K) {
    const float d = qwen_half_value(load_u16(b + 108));
    for (int k = 0; k < 16; ++k) {
      scale[k] = d * static_cast<float>(q3k_scale(b + 96, k) - 32);
      minimum[k] = 4.0f * scale[k];
    }
    const __m256i high = bytes32(b);
    for (int h = 0; h < 2; ++h) {
      const __m256i q = bytes32(b + 32 + 32 * h);
      for (int j = 0; j < 4; ++j) {
        const __m256i third = _mm256_slli_epi16(byte_bits(high, 4 * h + j, 1), 2);
        store32(codes + 128 * h + 32 * j, _mm256_or_si256(byte_bits(q, 2 * j, 3), third));
      }
    }
  } else {
    const __m256 d = _mm256_set1_ps(qwen_half_value(load_u16(b + 208)));
    const __m128i scales = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 192));
    const __m256 low = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(scales)));
    const __m256 high = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(scales, 8))));
    _mm256_storeu_ps(scale, low);
    _mm256_storeu_ps(scale + 8, high);
    _mm256_storeu_ps(minimum, _mm256_mul_ps(_mm256_set1_ps(32.0f), low));
    _mm256_storeu_ps(minimum + 8, _mm256_mul_ps(_mm256_set1_ps(32.0f), high));
    for (int h = 0; h < 2; ++h) {
      const __m256i low0 = bytes32(b + 64 * h), low1 = bytes32(b + 64 * h + 32), high = bytes32(b + 128 + 32 * h);
      for (int L = 0; L < 4; ++L) {
        const __m256i nibble = byte_bits(L & 1 ? low1 : low0, L < 2 ? 0 : 4, 15);
        const __m256i top = _mm256_slli_epi16(byte_bits(high, 2 * L, 3), 4);
        store32(codes + 128 * h + 32 * L, _mm256_or_si256(nibble, top));
      }
    }
  }
}

// A K-quant panel: each live row's block unpacked into a 16 x 256 code
// buffer, the scales and minima written into their lanes, then each group's
// code words gathered from the buffer (lane i = four codes of row i).
template <PanelWeights W>
constexpr PanelShape kShapeOf = W == PanelWeights::Q4_K   ? PanelShape{32, true, 144}
                                : W == PanelWeights::Q5_K ? PanelShape{32, true, 176}
                                : W == PanelWeights::Q2_K ? PanelShape{16, true, 84}
                                : W == PanelWeights::Q3_K ? PanelShape{16, true, 110}
                                                          : PanelShape{16, true, 210};

// The unpacking of one 256-value block of the panel's rows, the gather left
// to the caller: codes[16][256], lanes written into the panel's groups.
template <PanelWeights W>
TEMBRISOL_AVX2 void unpack_panel_block(const std::uint8_t* first_row, std::int64_t row_bytes, int live, int s,
                                       std::uint8_t* codes, std::uint8_t* block) {
  constexpr PanelShape kShape = kShapeOf<W>;
  constexpr int kGroups = 256 / kShape.values;
  constexpr int kBytes = group_bytes(kShape.values);
  constexpr int kWords = kShape.values / 4;
  for (int i = 0; i < kPanelRows; ++i) {
    float scale[16], minimum[16];
    if (i < live) {
      unpack_block<W>(first_row + i * row_bytes + static_cast<std::int64_t>(s) * kShape.block_bytes, codes + i * 256,
                      scale, minimum);
    } else {
      std::memset(codes + i * 256, 0, 256);
      for (int g = 0; g < kGroups; ++g) scale[g] = minimum[g] = 0.0f;
    }
    for (int g = 0; g < kGroups; ++g) {
      float* lanes = reinterpret_cast<float*>(block + g * kBytes + kWords * 64);
      lanes[i] = scale[g];
      lanes[16 + i] = minimum[g];
    }
  }
}

template <PanelWeights W>
TEMBRISOL_AVX512_VNNI void pack_kquant_panel(const std::uint8_t* first_row, std::int64_t row_bytes, int live,
                                             int blocks, std::uint8_t* out) {
  constexpr PanelShape kShape = kShapeOf<W>;
  constexpr int kGroups = 256 / kShape.values;
  constexpr int kWords = kShape.values / 4;
  constexpr int kBytes = group_bytes(kShape.values);
  alignas(64) std::uint8_t codes[kPanelRows * 256];
  const __m512i offsets = _mm512_mullo_epi32(
      _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi32(256));
  for (int s = 0; s < blocks; ++s) {
    std::uint8_t* block = out + static_cast<std::int64_t>(s) * kGroups * kBytes;
    unpack_panel_block<W>(first_row, row_bytes, live, s, codes, block);
    for (int g = 0; g < kGroups; ++g) {
      for (int k = 0; k < kWords; ++k) {
        const __m512i w = _mm512_i32gather_epi32(offsets, codes + g * kShape.values + 4 * k, 1);
        _mm512_store_si512(block + g * kBytes + 64 * k, w);
      }
    }
  }
}

// The same panel with 256-bit gathers (rows 0-7, then 8-15 of each word).
template <PanelWeights W>
TEMBRISOL_AVX2 void pack_kquant_panel_avx2(const std::uint8_t* first_row, std::int64_t row_bytes, int live,
                                           int blocks, std::uint8_t* out) {
  constexpr PanelShape kShape = kShapeOf<W>;
  constexpr int kGroups = 256 / kShape.values;
  constexpr int kWords = kShape.values / 4;
  constexpr int kBytes = group_bytes(kShape.values);
  alignas(64) std::uint8_t codes[kPanelRows * 256];
  const __m256i offsets = _mm256_setr_epi32(0, 256, 512, 768, 1024, 1280, 1536, 1792);
  for (int s = 0; s < blocks; ++s) {
    std::uint8_t* block = out + static_cast<std::int64_t>(s) * kGroups * kBytes;
    unpack_panel_block<W>(first_row, row_bytes, live, s, codes, block);
    for (int g = 0; g < kGroups; ++g) {
      for (int k = 0; k < kWords; ++k) {
        const std::uint8_t* at = codes + g * kShape.values + 4 * k;
        std::uint8_t* word = block + g * kBytes + 64 * k;
        _mm256_store_si256(reinterpret_cast<__m256i*>(word),
                           _mm256_i32gather_epi32(reinterpret_cast<const int*>(at), offsets, 1));
        _mm256_store_si256(reinterpret_cast<__m256i*>(word + 32),
                           _mm256_i32gather_epi32(reinterpret_cast<const int*>(at + 8 * 256), offsets, 1));
      }
    }
  }
}

// ---- The panel against T tokens: integer dots per group in 16 lanes (one
// per row), then one convert and one scaled add per group and token.

template <int T, bool kMin, int kWords>
TEMBRISOL_AVX512_VNNI void panel_tokens(const std::uint8_t* panel, int groups, const std::uint8_t* codes,
                                        std::int64_t code_stride, const float* scale, const float* negative_sum,
                                        float* out, std::int64_t out_stride, __mmask16 mask) {
  constexpr int kBytes = group_bytes(4 * kWords);
  constexpr int kCodeBytes = kWords * 64;
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* group = panel + static_cast<std::int64_t>(g) * kBytes;
    const __m512i start = kMin ? _mm512_setzero_si512() : _mm512_load_si512(group + kCodeBytes + 64);
    __m512i dot[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) dot[t] = start;
    const std::uint8_t* x = codes + static_cast<std::int64_t>(g) * 4 * kWords;
#pragma GCC unroll 8
    for (int k = 0; k < kWords; ++k) {
      const __m512i w = _mm512_load_si512(group + 64 * k);
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        std::int32_t four;
        std::memcpy(&four, x + t * code_stride + 4 * k, 4);
        const __m512i a = _mm512_set1_epi32(four);
        dot[t] = kMin ? _mm512_dpbusd_epi32(dot[t], w, a) : _mm512_dpbusd_epi32(dot[t], a, w);
      }
    }
    const __m512 w_scale = _mm512_load_ps(group + kCodeBytes);
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const __m512 s = _mm512_mul_ps(w_scale, _mm512_set1_ps(scale[static_cast<std::int64_t>(t) * groups + g]));
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[t]), s, acc[t]);
    }
    if constexpr (kMin) {
      const __m512 minimum = _mm512_load_ps(group + kCodeBytes + 64);
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        acc[t] = _mm512_fmadd_ps(minimum, _mm512_set1_ps(negative_sum[static_cast<std::int64_t>(t) * groups + g]),
                                 acc[t]);
      }
    }
  }
  for (int t = 0; t < T; ++t) _mm512_mask_storeu_ps(out + t * out_stride, mask, acc[t]);
}

using TokensFn = void (*)(const std::uint8_t*, int, const std::uint8_t*, std::int64_t, const float*, const float*,
                          float*, std::int64_t, __mmask16);

template <bool kMin, int kWords>
constexpr TokensFn kTokensTable[kTokenTile] = {
    &panel_tokens<1, kMin, kWords>, &panel_tokens<2, kMin, kWords>, &panel_tokens<3, kMin, kWords>,
    &panel_tokens<4, kMin, kWords>, &panel_tokens<5, kMin, kWords>, &panel_tokens<6, kMin, kWords>,
    &panel_tokens<7, kMin, kWords>, &panel_tokens<8, kMin, kWords>};

// Output (t, row) goes to out[t x out_stride + row - 16 first_panel].
// The 256-bit form for the K-quants (unsigned codes of at most 63, so the
// byte products of vpmaddubsw cannot saturate): each half of a panel's rows
// (8 lanes) against up to four tokens, with vpmaddubsw + vpmaddwd or
// AVX-VNNI's vpdpbusd. The two give the same integers and share the float
// steps, which are the AVX-512 form's lane by lane.
#define TEMBRISOL_PANEL_TOKENS_AVX2_BODY(BYTE_DOT)                                                         \
  constexpr int kBytes = group_bytes(4 * kWords);                                                          \
  constexpr int kCodeBytes = kWords * 64;                                                                  \
  for (int half = 0; half < 2; ++half) {                                                                   \
    __m256 acc[T];                                                                                         \
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();                                              \
    for (int g = 0; g < groups; ++g) {                                                                     \
      const std::uint8_t* group = panel + static_cast<std::int64_t>(g) * kBytes + 32 * half;               \
      __m256i dot[T];                                                                                      \
      _Pragma("GCC unroll 4") for (int t = 0; t < T; ++t) dot[t] = _mm256_setzero_si256();                \
      const std::uint8_t* x = codes + static_cast<std::int64_t>(g) * 4 * kWords;                          \
      _Pragma("GCC unroll 8") for (int k = 0; k < kWords; ++k) {                                           \
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + 64 * k));             \
        _Pragma("GCC unroll 4") for (int t = 0; t < T; ++t) {                                              \
          std::int32_t four;                                                                               \
          std::memcpy(&four, x + t * code_stride + 4 * k, 4);                                              \
          dot[t] = BYTE_DOT(dot[t], w, _mm256_set1_epi32(four));                                           \
        }                                                                                                  \
      }                                                                                                    \
      const __m256 w_scale = _mm256_load_ps(reinterpret_cast<const float*>(group + kCodeBytes));           \
      const __m256 minimum = _mm256_load_ps(reinterpret_cast<const float*>(group + kCodeBytes + 64));      \
      _Pragma("GCC unroll 4") for (int t = 0; t < T; ++t) {                                                \
        const __m256 sc = _mm256_mul_ps(w_scale, _mm256_set1_ps(scale[static_cast<std::int64_t>(t) * groups + g])); \
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[t]), sc, acc[t]);                                  \
        acc[t] = _mm256_fmadd_ps(minimum, _mm256_set1_ps(negative_sum[static_cast<std::int64_t>(t) * groups + g]), \
                                 acc[t]);                                                                  \
      }                                                                                                    \
    }                                                                                                      \
    const int lanes = live - 8 * half;                                                                     \
    for (int t = 0; t < T; ++t) {                                                                          \
      alignas(32) float row[8];                                                                            \
      _mm256_store_ps(row, acc[t]);                                                                        \
      for (int i = 0; i < lanes && i < 8; ++i) out[t * out_stride + 8 * half + i] = row[i];                \
    }                                                                                                      \
  }

TEMBRISOL_PANEL_AVX2_VNNI inline __m256i vnni_accumulate(__m256i sum, __m256i u, __m256i x) {
  return _mm256_dpbusd_avx_epi32(sum, u, x);
}

// Without AVX-VNNI: vpmaddubsw's 16-bit pair sums of kSpan words are added
// as 16-bit lanes before one vpmaddwd widens them. A pair is at most
// 2 x (largest code) x 128, so kSpan is how many such pairs a 16-bit lane
// holds for the type's codes (8 for 4-bit codes, 4 for 5-bit, 2 for 6-bit,
// every word of a group for Q2_K and Q3_K): the integers are exact, the
// same as vpdpbusd's, at well under two thirds of the instructions.
template <int T, int kWords, int kSpan>
TEMBRISOL_AVX2 void panel_tokens_madd(const std::uint8_t* panel, int groups, const std::uint8_t* codes,
                                      std::int64_t code_stride, const float* scale, const float* negative_sum, float* out,
                                      std::int64_t out_stride, int live) {
  static_assert(kWords % kSpan == 0, "a group holds whole spans");
  constexpr int kBytes = group_bytes(4 * kWords);
  constexpr int kCodeBytes = kWords * 64;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int half = 0; half < 2; ++half) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      const std::uint8_t* group = panel + static_cast<std::int64_t>(g) * kBytes + 32 * half;
      const std::uint8_t* x = codes + static_cast<std::int64_t>(g) * 4 * kWords;
      __m256i dot[T];
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) dot[t] = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (int k0 = 0; k0 < kWords; k0 += kSpan) {
        __m256i pairs[T];
#pragma GCC unroll 8
        for (int k = 0; k < kSpan; ++k) {
          const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + 64 * (k0 + k)));
#pragma GCC unroll 4
          for (int t = 0; t < T; ++t) {
            std::int32_t four;
            std::memcpy(&four, x + t * code_stride + 4 * (k0 + k), 4);
            const __m256i p = _mm256_maddubs_epi16(w, _mm256_set1_epi32(four));
            pairs[t] = k == 0 ? p : _mm256_add_epi16(pairs[t], p);
          }
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) dot[t] = _mm256_add_epi32(dot[t], _mm256_madd_epi16(pairs[t], ones));
      }
      const __m256 w_scale = _mm256_load_ps(reinterpret_cast<const float*>(group + kCodeBytes));
      const __m256 minimum = _mm256_load_ps(reinterpret_cast<const float*>(group + kCodeBytes + 64));
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) {
        const __m256 sc = _mm256_mul_ps(w_scale, _mm256_set1_ps(scale[static_cast<std::int64_t>(t) * groups + g]));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[t]), sc, acc[t]);
        acc[t] = _mm256_fmadd_ps(minimum, _mm256_set1_ps(negative_sum[static_cast<std::int64_t>(t) * groups + g]),
                                 acc[t]);
      }
    }
    const int lanes = live - 8 * half;
    for (int t = 0; t < T; ++t) {
      alignas(32) float row[8];
      _mm256_store_ps(row, acc[t]);
      for (int i = 0; i < lanes && i < 8; ++i) out[t * out_stride + 8 * half + i] = row[i];
    }
  }
}
template <int T, int kWords>
TEMBRISOL_PANEL_AVX2_VNNI void panel_tokens_vnni256(const std::uint8_t* panel, int groups, const std::uint8_t* codes,
                                                    std::int64_t code_stride, const float* scale,
                                                    const float* negative_sum, float* out, std::int64_t out_stride,
                                                    int live) {
  TEMBRISOL_PANEL_TOKENS_AVX2_BODY(vnni_accumulate)
}

using NarrowTokensFn = void (*)(const std::uint8_t*, int, const std::uint8_t*, std::int64_t, const float*,
                                const float*, float*, std::int64_t, int);
constexpr int kNarrowTokens = 4;
template <int kWords, int kSpan>
constexpr NarrowTokensFn kMaddTable[kNarrowTokens] = {
    &panel_tokens_madd<1, kWords, kSpan>, &panel_tokens_madd<2, kWords, kSpan>, &panel_tokens_madd<3, kWords, kSpan>,
    &panel_tokens_madd<4, kWords, kSpan>};
// Words of a type's codes whose byte-pair sums a 16-bit lane holds.
template <PanelWeights W>
constexpr int kSpanOf = W == PanelWeights::Q4_K ? 8 : W == PanelWeights::Q5_K ? 4 : W == PanelWeights::Q6_K ? 2 : 4;
template <int kWords>
constexpr NarrowTokensFn kVnni256Table[kNarrowTokens] = {
    &panel_tokens_vnni256<1, kWords>, &panel_tokens_vnni256<2, kWords>, &panel_tokens_vnni256<3, kWords>,
    &panel_tokens_vnni256<4, kWords>};

// Q8_0 at 256 bits: signed codes widened to 16 bits, word k lane i of a
// half holding codes 2k and 2k + 1 of row i, so vpmaddwd (or AVX-VNNI's
// vpdpwssd) adds two exact products per lane; no bias term is needed.
TEMBRISOL_AVX2 void pack_q80_panel_wide(const std::uint8_t* first_row, std::int64_t row_bytes, int live, int groups,
                                        std::uint8_t* out) {
  for (int g = 0; g < groups; ++g) {
    std::uint8_t* group = out + static_cast<std::int64_t>(g) * kWideGroupBytes;
    alignas(32) std::int32_t pairs[kPanelRows][16];
    float* scales = reinterpret_cast<float*>(group + 16 * 64);
    for (int i = 0; i < kPanelRows; ++i) {
      if (i >= live) {
        std::memset(pairs[i], 0, sizeof pairs[i]);
        scales[i] = 0.0f;
        continue;
      }
      const std::uint8_t* block = first_row + i * row_bytes + static_cast<std::int64_t>(g) * kQ80BlockBytes;
      scales[i] = qwen_half_value(load_u16(block));
      const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pairs[i]), _mm256_cvtepi8_epi16(_mm256_castsi256_si128(codes)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(pairs[i] + 8),
                         _mm256_cvtepi8_epi16(_mm256_extracti128_si256(codes, 1)));
    }
    for (int k = 0; k < 16; ++k) {
      auto* word = reinterpret_cast<std::int32_t*>(group + 64 * k);
      for (int i = 0; i < kPanelRows; ++i) word[i] = pairs[i][k];
    }
  }
}

#define TEMBRISOL_WIDE_TOKENS_BODY(PAIR_DOT)                                                                 \
  for (int half = 0; half < 2; ++half) {                                                                     \
    __m256 acc[T];                                                                                           \
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();                                                \
    for (int g = 0; g < groups; ++g) {                                                                       \
      const std::uint8_t* group = panel + static_cast<std::int64_t>(g) * kWideGroupBytes + 32 * half;        \
      __m256i dot[T];                                                                                        \
      _Pragma("GCC unroll 4") for (int t = 0; t < T; ++t) dot[t] = _mm256_setzero_si256();                  \
      const std::int16_t* x = codes + static_cast<std::int64_t>(g) * 32;                                    \
      _Pragma("GCC unroll 2") for (int k = 0; k < 16; ++k) {                                                 \
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + 64 * k));               \
        _Pragma("GCC unroll 4") for (int t = 0; t < T; ++t) {                                                \
          std::int32_t two;                                                                                  \
          std::memcpy(&two, x + t * code_stride + 2 * k, 4);                                                 \
          dot[t] = PAIR_DOT(dot[t], w, _mm256_set1_epi32(two));                                              \
        }                                                                                                    \
      }                                                                                                      \
      const __m256 w_scale = _mm256_load_ps(reinterpret_cast<const float*>(group + 16 * 64 - 32 * half) + 8 * half); \
      _Pragma("GCC unroll 4") for (int t = 0; t < T; ++t) {                                                  \
        const __m256 sc = _mm256_mul_ps(w_scale, _mm256_set1_ps(scale[static_cast<std::int64_t>(t) * groups + g])); \
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[t]), sc, acc[t]);                                    \
      }                                                                                                      \
    }                                                                                                        \
    const int lanes = live - 8 * half;                                                                       \
    for (int t = 0; t < T; ++t) {                                                                            \
      alignas(32) float row[8];                                                                              \
      _mm256_store_ps(row, acc[t]);                                                                          \
      for (int i = 0; i < lanes && i < 8; ++i) out[t * out_stride + 8 * half + i] = row[i];                  \
    }                                                                                                        \
  }

TEMBRISOL_AVX2 inline __m256i pair_madd(__m256i sum, __m256i w, __m256i x) {
  return _mm256_add_epi32(sum, _mm256_madd_epi16(w, x));
}
TEMBRISOL_PANEL_AVX2_VNNI inline __m256i pair_vnni(__m256i sum, __m256i w, __m256i x) {
  return _mm256_dpwssd_avx_epi32(sum, w, x);
}

template <int T>
TEMBRISOL_AVX2 void wide_tokens_madd(const std::uint8_t* panel, int groups, const std::int16_t* codes,
                                     std::int64_t code_stride, const float* scale, float* out, std::int64_t out_stride,
                                     int live) {
  TEMBRISOL_WIDE_TOKENS_BODY(pair_madd)
}
template <int T>
TEMBRISOL_PANEL_AVX2_VNNI void wide_tokens_vnni(const std::uint8_t* panel, int groups, const std::int16_t* codes,
                                                std::int64_t code_stride, const float* scale, float* out,
                                                std::int64_t out_stride, int live) {
  TEMBRISOL_WIDE_TOKENS_BODY(pair_vnni)
}

using WideTokensFn = void (*)(const std::uint8_t*, int, const std::int16_t*, std::int64_t, const float*, float*,
                              std::int64_t, int);
constexpr WideTokensFn kWideMadd[kNarrowTokens] = {&wide_tokens_madd<1>, &wide_tokens_madd<2>, &wide_tokens_madd<3>,
                                                   &wide_tokens_madd<4>};
constexpr WideTokensFn kWideVnni[kNarrowTokens] = {&wide_tokens_vnni<1>, &wide_tokens_vnni<2>, &wide_tokens_vnni<3>,
                                                   &wide_tokens_vnni<4>};

// Q8_0 with AVX-VNNI: the AVX-512 panel layout (signed byte codes, biased
// activation bytes, the -128 x sum term as each row's starting value) in
// two 8-lane halves, one vpdpbusd per four values.
TEMBRISOL_PANEL_AVX2_VNNI void pack_q80_panel_vnni256(const std::uint8_t* first_row, std::int64_t row_bytes, int live,
                                                      int groups, std::uint8_t* out) {
  constexpr int kCodeBytes = 8 * 64;
  constexpr int kGroupBytes = group_bytes(32);
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  for (int g = 0; g < groups; ++g) {
    std::uint8_t* group = out + static_cast<std::int64_t>(g) * kGroupBytes;
    alignas(32) std::int32_t words[8][kPanelRows] = {};
    auto* scales = reinterpret_cast<float*>(group + kCodeBytes);
    for (int i = 0; i < kPanelRows; ++i) {
      if (i >= live) {
        scales[i] = 0.0f;
        continue;
      }
      const std::uint8_t* block = first_row + i * row_bytes + static_cast<std::int64_t>(g) * kQ80BlockBytes;
      scales[i] = qwen_half_value(load_u16(block));
      for (int k = 0; k < 8; ++k) std::memcpy(&words[k][i], block + 2 + 4 * k, 4);
    }
    for (int h = 0; h < 2; ++h) {
      __m256i sum = _mm256_setzero_si256();
      for (int k = 0; k < 8; ++k) {
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(&words[k][8 * h]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(group + 64 * k + 32 * h), w);
        sum = _mm256_dpbusd_avx_epi32(sum, bias, w);  // 128 x the codes
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(group + kCodeBytes + 64 + 32 * h),
                         _mm256_sub_epi32(_mm256_setzero_si256(), sum));
    }
  }
}

template <int T>
TEMBRISOL_PANEL_AVX2_VNNI void q80_tokens_vnni256(const std::uint8_t* panel, int groups, const std::uint8_t* codes,
                                                  std::int64_t code_stride, const float* scale, float* out,
                                                  std::int64_t out_stride, int live) {
  constexpr int kGroupBytes = group_bytes(32);
  constexpr int kCodeBytes = 8 * 64;
  for (int half = 0; half < 2; ++half) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      const std::uint8_t* group = panel + static_cast<std::int64_t>(g) * kGroupBytes + 32 * half;
      const __m256i start = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + kCodeBytes + 64));
      __m256i dot[T];
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) dot[t] = start;
      const std::uint8_t* x = codes + static_cast<std::int64_t>(g) * 32;
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + 64 * k));
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
          std::int32_t four;
          std::memcpy(&four, x + t * code_stride + 4 * k, 4);
          dot[t] = _mm256_dpbusd_avx_epi32(dot[t], _mm256_set1_epi32(four), w);
        }
      }
      const __m256 w_scale = _mm256_load_ps(reinterpret_cast<const float*>(group + kCodeBytes - 32 * half) + 8 * half);
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) {
        const __m256 sc = _mm256_mul_ps(w_scale, _mm256_set1_ps(scale[static_cast<std::int64_t>(t) * groups + g]));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[t]), sc, acc[t]);
      }
    }
    const int lanes = live - 8 * half;
    for (int t = 0; t < T; ++t) {
      alignas(32) float row[8];
      _mm256_store_ps(row, acc[t]);
      for (int i = 0; i < lanes && i < 8; ++i) out[t * out_stride + 8 * half + i] = row[i];
    }
  }
}

using Q80NarrowFn = void (*)(const std::uint8_t*, int, const std::uint8_t*, std::int64_t, const float*, float*,
                             std::int64_t, int);
constexpr Q80NarrowFn kQ80Vnni256[kNarrowTokens] = {&q80_tokens_vnni256<1>, &q80_tokens_vnni256<2>,
                                                    &q80_tokens_vnni256<3>, &q80_tokens_vnni256<4>};

// Asks for a panel's weight rows (contiguous) into L2. The repack reads
// them a block of each row at a time, 16 interleaved streams that the
// hardware prefetchers do not follow, so unasked each line is a miss the
// repack waits for.
inline void prefetch_panel(const std::uint8_t* first_row, std::int64_t bytes) {
  for (std::int64_t b = 0; b < bytes; b += 64) _mm_prefetch(reinterpret_cast<const char*>(first_row + b), _MM_HINT_T1);
}

template <PanelWeights W>
void run_panels(const PanelProduct& p, const PanelActivation& a, std::int64_t first_panel, std::int64_t last_panel,
                float* out, std::int64_t out_stride) {
  constexpr bool kQ80 = W == PanelWeights::Q8_0;
  constexpr int kValues = W == PanelWeights::Q8_0 || W == PanelWeights::Q4_K || W == PanelWeights::Q5_K ? 32 : 16;
  const PanelShape shape = panel_shape(W);
  const int groups = p.n / kValues;
  const std::int64_t row_bytes = static_cast<std::int64_t>(p.n / 256) * shape.block_bytes;
  std::uint8_t* panel = panel_scratch(static_cast<std::size_t>(groups) * std::max(group_bytes(kValues), kWideGroupBytes));
  const auto panel_bytes = [&](std::int64_t q) {
    return std::min<std::int64_t>(kPanelRows, p.m - q * kPanelRows) * row_bytes;
  };
  if (first_panel < last_panel) prefetch_panel(p.packed + first_panel * kPanelRows * row_bytes, panel_bytes(first_panel));
  for (std::int64_t q = first_panel; q < last_panel; ++q) {
    const std::int64_t row0 = q * kPanelRows;
    const int live = static_cast<int>(std::min<std::int64_t>(kPanelRows, p.m - row0));
    const std::uint8_t* first_row = p.packed + row0 * row_bytes;
    // The next panel's rows arrive while this one meets the tokens.
    if (q + 1 < last_panel) prefetch_panel(first_row + kPanelRows * row_bytes, panel_bytes(q + 1));
    float* panel_out = out + (row0 - first_panel * kPanelRows);
    if constexpr (kQ80) {
      if (panel_level() == 1 && (cpu_features() & kCpuAvxVnni) != 0) {
        pack_q80_panel_vnni256(first_row, row_bytes, live, groups, panel);
        for (int t = 0; t < p.rows; t += kNarrowTokens) {
          const int count = std::min(kNarrowTokens, p.rows - t);
          kQ80Vnni256[count - 1](panel, groups, a.codes + static_cast<std::int64_t>(t) * p.n, p.n,
                                 a.scale.data() + static_cast<std::int64_t>(t) * groups,
                                 panel_out + static_cast<std::int64_t>(t) * out_stride, out_stride, live);
        }
        continue;
      }
      if (panel_level() == 1) {
        pack_q80_panel_wide(first_row, row_bytes, live, groups, panel);
        const bool vnni = (cpu_features() & kCpuAvxVnni) != 0;
        for (int t = 0; t < p.rows; t += kNarrowTokens) {
          const int count = std::min(kNarrowTokens, p.rows - t);
          (vnni ? kWideVnni : kWideMadd)[count - 1](panel, groups, a.wide.data() + static_cast<std::int64_t>(t) * p.n,
                                                    p.n, a.scale.data() + static_cast<std::int64_t>(t) * groups,
                                                    panel_out + static_cast<std::int64_t>(t) * out_stride, out_stride,
                                                    live);
        }
        continue;
      }
    } else {
      if (panel_level() == 1) {
        pack_kquant_panel_avx2<W>(first_row, row_bytes, live, p.n / 256, panel);
        const bool vnni = (cpu_features() & kCpuAvxVnni) != 0;
        for (int t = 0; t < p.rows; t += kNarrowTokens) {
          const int count = std::min(kNarrowTokens, p.rows - t);
          const std::int64_t at = static_cast<std::int64_t>(t) * groups;
          (vnni ? kVnni256Table<kValues / 4> : kMaddTable<kValues / 4, kSpanOf<W>>)[count - 1](
              panel, groups, a.codes + static_cast<std::int64_t>(t) * p.n, p.n, a.scale.data() + at,
              a.negative_sum.data() + at, panel_out + static_cast<std::int64_t>(t) * out_stride, out_stride, live);
        }
        continue;
      }
    }
    if constexpr (kQ80) {
      pack_q80_panel(first_row, row_bytes, live, groups, panel);
    } else {
      pack_kquant_panel<W>(first_row, row_bytes, live, p.n / 256, panel);
    }
    const __mmask16 mask = static_cast<__mmask16>((1u << live) - 1u);
    for (int t = 0; t < p.rows; t += kTokenTile) {
      const int count = std::min(kTokenTile, p.rows - t);
      const std::int64_t at = static_cast<std::int64_t>(t) * groups;
      kTokensTable<!kQ80, kValues / 4>[count - 1](
          panel, groups, a.codes + static_cast<std::int64_t>(t) * p.n, p.n, a.scale.data() + at,
          kQ80 ? nullptr : a.negative_sum.data() + at,
          panel_out + static_cast<std::int64_t>(t) * out_stride, out_stride, mask);
    }
  }
}

// ---- Without VNNI: each output alone, the exact integer dot of each group
// times its scales, added group by group in the panels' order.

constexpr int kGroupValues = 32;
constexpr int kQ4kBlockBytes = 144;

float q4k_scalar_output(const PanelProduct& p, const PanelActivation& a, std::int64_t row, int t) {
  const int groups = p.n / kGroupValues;
  const std::uint8_t* data = p.packed + row * static_cast<std::int64_t>(p.n / 256) * kQ4kBlockBytes;
  const std::int8_t* x = p.values + static_cast<std::int64_t>(t) * p.n;
  float sum = 0.0f;
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* block = data + static_cast<std::int64_t>(g / 8) * kQ4kBlockBytes;
    std::uint16_t d_bits, dmin_bits;
    std::memcpy(&d_bits, block, 2);
    std::memcpy(&dmin_bits, block + 2, 2);
    int sc = 0, mn = 0;
    kquant_scale_min(block + 4, g % 8, &sc, &mn);
    const std::uint8_t* q = block + 16 + 32 * ((g % 8) >> 1);
    const int shift = 4 * (g & 1);
    std::int32_t dot = 0;
    for (int k = 0; k < kGroupValues; ++k) dot += ((q[k] >> shift) & 15) * static_cast<std::int32_t>(x[g * 32 + k]);
    const std::size_t at = static_cast<std::size_t>(t) * groups + g;
    sum = std::fma(static_cast<float>(dot), (qwen_half_value(d_bits) * static_cast<float>(sc)) * a.scale[at], sum);
    sum = std::fma(qwen_half_value(dmin_bits) * static_cast<float>(mn), a.negative_sum[at], sum);
  }
  return sum;
}

}  // namespace

bool panel_products_available() noexcept { return (cpu_features() & kCpuAvx512Vnni) != 0; }

bool panel_weights_available(PanelWeights) noexcept { return panel_level() >= 1; }

void run_panel_range(PanelWeights weights, const PanelProduct& p, const PanelActivation& a, std::int64_t first,
                     std::int64_t last, float* out, std::int64_t out_stride) {
  switch (weights) {
    case PanelWeights::Q8_0: run_panels<PanelWeights::Q8_0>(p, a, first, last, out, out_stride); break;
    case PanelWeights::Q4_K: run_panels<PanelWeights::Q4_K>(p, a, first, last, out, out_stride); break;
    case PanelWeights::Q5_K: run_panels<PanelWeights::Q5_K>(p, a, first, last, out, out_stride); break;
    case PanelWeights::Q2_K: run_panels<PanelWeights::Q2_K>(p, a, first, last, out, out_stride); break;
    case PanelWeights::Q3_K: run_panels<PanelWeights::Q3_K>(p, a, first, last, out, out_stride); break;
    case PanelWeights::Q6_K: run_panels<PanelWeights::Q6_K>(p, a, first, last, out, out_stride); break;
  }
}

void prepare_panel_activation(PanelWeights weights, const PanelProduct& p, PanelActivation& a) {
  prepare_activation(weights, p, a);
}

bool panel_activations_alike(PanelWeights a, PanelWeights b) noexcept {
  const PanelShape x = panel_shape(a), y = panel_shape(b);
  return x.values == y.values && x.minimum == y.minimum;
}

void panel_products(PanelWeights weights, const PanelProduct& p) {
  const PanelActivation a = prepare_activation(weights, p);
  const std::int64_t panels = (static_cast<std::int64_t>(p.m) + kPanelRows - 1) / kPanelRows;
  for_each_chunk(panels, [&](std::int64_t begin, std::int64_t end) {
    run_panel_range(weights, p, a, begin, end, p.outputs + begin * kPanelRows, p.m);
  });
}

bool panel_weights_of(int type, PanelWeights* weights) noexcept {
  switch (type) {
    case 8: *weights = PanelWeights::Q8_0; return true;
    case 10: *weights = PanelWeights::Q2_K; return true;
    case 11: *weights = PanelWeights::Q3_K; return true;
    case 12: *weights = PanelWeights::Q4_K; return true;
    case 13: *weights = PanelWeights::Q5_K; return true;
    case 14: *weights = PanelWeights::Q6_K; return true;
    default: return false;
  }
}

}  // namespace tembrisol::v2

namespace tembrisol::v2 {

// The eight-row product of Q4_K weights with Q8 activations: rows past 8
// are neither computed nor stored, as in the corpus kernel.
void native_q4k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) {
  PanelProduct p;
  p.packed = launch_arg<const std::uint8_t*>(args, 0);
  p.values = launch_arg<const std::int8_t*>(args, 1);
  p.scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  p.outputs = launch_arg<float*>(args, 3);
  p.n = launch_arg<int>(args, 4);
  p.m = launch_arg<int>(args, 5);
  p.rows = std::min(launch_arg<int>(args, 6), 8);
  p.scale_stride = launch_arg<int>(args, 7);
  // Whole 256-value rows are the kernel's contract; nothing else is written.
  if (p.n <= 0 || p.n % 256 != 0 || p.m <= 0 || p.rows <= 0) return;
  if (panel_weights_available(PanelWeights::Q4_K)) {
    panel_products(PanelWeights::Q4_K, p);
    return;
  }
  const PanelActivation a = prepare_activation(PanelWeights::Q4_K, p);
  for_each_chunk(p.m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      for (int t = 0; t < p.rows; ++t) p.outputs[static_cast<std::int64_t>(t) * p.m + r] = q4k_scalar_output(p, a, r, t);
    }
  });
}

}  // namespace tembrisol::v2

namespace tembrisol::v2 {
namespace {

// The other K-quant prompt products: a run of kDotRows weight rows, small
// enough to stay in L1, is dotted with every token row of the launch by the
// type's single-token row dot, so each output has exactly the bits a decode
// of that token gets. Token rows past `limit` are neither computed nor
// stored, as in the corpus kernels; whole 256-value units only.
void type_rows_products(int type, void** args, int limit) {
  const TypeRows* rows_of = q8_type_rows(type);
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* outputs = launch_arg<float*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  const int tokens = std::min(launch_arg<int>(args, 6), limit);
  const std::int64_t scale_stride = launch_arg<int>(args, 7);
  if (rows_of == nullptr || n <= 0 || n % 256 != 0 || m <= 0 || tokens <= 0) return;
  std::vector<Q8Activation> acts;
  acts.reserve(static_cast<std::size_t>(tokens));
  for (int t = 0; t < tokens; ++t) {
    acts.push_back(read_activation_for(*rows_of, codes + static_cast<std::int64_t>(t) * n, scales + t * scale_stride, n));
  }
  const std::int64_t row_bytes = rows_of->bytes_per_256 * (n / 256);
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; r += kDotRows) {
      const int count = static_cast<int>(std::min<std::int64_t>(kDotRows, end - r));
      const std::uint8_t* rows[kDotRows];
      for (int k = 0; k < count; ++k) rows[k] = packed + (r + k) * row_bytes;
      for (int t = 0; t < tokens; ++t) {
        float out[kDotRows];
        rows_of->dot(rows, count, 0, acts[static_cast<std::size_t>(t)], n, out);
        for (int k = 0; k < count; ++k) outputs[static_cast<std::int64_t>(t) * m + r + k] = out[k];
      }
    }
  });
}

// The whole-prompt products (the MMQ kernels' contract: every token row of
// the launch): panels repacked once per launch and met by every token row,
// so a chunk of prompt rows reads and repacks each weight once. Without
// AVX-512 VNNI the single-token row dots take each token.
void prompt_products(int type, void** args) {
  PanelWeights weights;
  if (!panel_weights_of(type, &weights) || !panel_weights_available(weights)) {
    if (type == 8) {
      q80_q8_prompt_products(args);
    } else {
      type_rows_products(type, args, std::numeric_limits<int>::max());
    }
    return;
  }
  PanelProduct p;
  p.packed = launch_arg<const std::uint8_t*>(args, 0);
  p.values = launch_arg<const std::int8_t*>(args, 1);
  p.scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  p.outputs = launch_arg<float*>(args, 3);
  p.n = launch_arg<int>(args, 4);
  p.m = launch_arg<int>(args, 5);
  p.rows = launch_arg<int>(args, 6);
  p.scale_stride = launch_arg<int>(args, 7);
  if (p.n <= 0 || p.n % 256 != 0 || p.m <= 0 || p.rows <= 0) return;
  panel_products(weights, p);
}

}  // namespace

void native_q80_q8_mmq(const LaunchGeometry*, void** args) { prompt_products(8, args); }
void native_q2k_q8_mmq(const LaunchGeometry*, void** args) { prompt_products(10, args); }
void native_q3k_q8_mmq(const LaunchGeometry*, void** args) { prompt_products(11, args); }
void native_q4k_q8_mmq(const LaunchGeometry*, void** args) { prompt_products(12, args); }
void native_q5k_q8_mmq(const LaunchGeometry*, void** args) { prompt_products(13, args); }
void native_q6k_q8_mmq(const LaunchGeometry*, void** args) { prompt_products(14, args); }

void native_q2k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(10, args, 8); }
void native_q3k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(11, args, 8); }
void native_q5k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(13, args, 8); }
void native_q6k_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { type_rows_products(14, args, 8); }
void native_q3k_q8_matmul_tiled(const LaunchGeometry*, void** args) { type_rows_products(11, args, 32); }
void native_q6k_q8_matmul_tiled(const LaunchGeometry*, void** args) { type_rows_products(14, args, 32); }

}  // namespace tembrisol::v2
