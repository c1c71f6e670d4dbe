// Native CPU forms of the Q8-activation prompt path: the rows quantiser
// ("quantize_q8_blocks_rows") and the products of Q8_0 weights with its
// codes ("q80_q8_matmul_tiled" and the few-rows
// "q80_q8_matvec_transposed_rows", whose arguments are the same): int8 codes
// times int8 codes per 32-value
// block, scaled by the weight's and the activation's f16 scales. Output rows
// are chunked over the worker pool; inside a chunk a tile of weight rows is
// dotted with every token row of the launch while it sits in the cache, so
// the weights stream once per launch, not once per token.
//
// AVX-512 VNNI: the activation codes are biased to unsigned (x + 128) and
// the bias is taken back exactly through 128 x the weight sums, so one
// vpdpbusd gives the integer dot of two blocks (eight lanes each); each
// block's lane sums are turned to float and scaled. Every output's order of
// arithmetic depends only on the shapes, never on the thread that runs it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_rows_matmul.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr int kRowTile = 4;
constexpr int kTokenTile = 4;

struct Q8TiledShape {
  const std::uint8_t* packed = nullptr;      // Q8_0 rows of n / 32 blocks
  const std::int8_t* values = nullptr;       // rows x n codes
  const std::uint16_t* scales = nullptr;     // f16, row t at t x scale_stride
  float* outputs = nullptr;                  // rows x m
  int n = 0;
  int m = 0;
  int rows = 0;
  std::int64_t scale_stride = 0;
};

inline float half_at(const void* p) {
  std::uint16_t bits;
  std::memcpy(&bits, p, 2);
  return qwen_half_value(bits);
}

inline const std::uint8_t* weight_row(const Q8TiledShape& s, std::int64_t r) {
  return s.packed + r * static_cast<std::int64_t>(s.n / kQ8BlockValues) * kQ8BlockBytes;
}

// ---- scalar: the exact integer dot of each block, times the two scales,
// added block by block.

void tile_scalar(const Q8TiledShape& s, std::int64_t row0, int row_count, int token0, int token_count) {
  const int blocks = s.n / kQ8BlockValues;
  for (int r = 0; r < row_count; ++r) {
    const std::uint8_t* row = weight_row(s, row0 + r);
    for (int t = 0; t < token_count; ++t) {
      const std::int8_t* a = s.values + static_cast<std::int64_t>(token0 + t) * s.n;
      const std::uint16_t* a_scales = s.scales + static_cast<std::int64_t>(token0 + t) * s.scale_stride;
      float sum = 0.0f;
      for (int b = 0; b < blocks; ++b) {
        const std::uint8_t* block = row + static_cast<std::int64_t>(b) * kQ8BlockBytes;
        const auto* w = reinterpret_cast<const std::int8_t*>(block + 2);
        std::int32_t dot = 0;
        for (int k = 0; k < kQ8BlockValues; ++k) dot += static_cast<std::int32_t>(w[k]) * a[b * kQ8BlockValues + k];
        sum += static_cast<float>(dot) * (half_at(block) * qwen_half_value(a_scales[b]));
      }
      s.outputs[static_cast<std::int64_t>(token0 + t) * s.m + row0 + r] = sum;
    }
  }
}

// ---- AVX2: per block |w| times the activation with w's sign as u8 x s8
// pairs (no pair exceeds 16 bits for codes within +-127), widened to eight
// 32-bit lane sums.

template <int R, int T>
TEMBRISOL_AVX2 void tile_avx2_fixed(const Q8TiledShape& s, std::int64_t row0, int token0) {
  const int blocks = s.n / kQ8BlockValues;
  const std::uint8_t* rows[R];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = weight_row(s, row0 + r);
  const std::int8_t* acts[T];
  const std::uint16_t* act_scales[T];
  #pragma GCC unroll 8
  for (int t = 0; t < T; ++t) {
    acts[t] = s.values + static_cast<std::int64_t>(token0 + t) * s.n;
    act_scales[t] = s.scales + static_cast<std::int64_t>(token0 + t) * s.scale_stride;
  }
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R][T];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_ps();
  for (int b = 0; b < blocks; ++b) {
    __m256i w[R];
    __m256i w_abs[R];
    float dw[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(b) * kQ8BlockBytes;
      w[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
      w_abs[r] = _mm256_abs_epi8(w[r]);
      dw[r] = half_at(block);
    }
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acts[t] + b * kQ8BlockValues));
      const float da = qwen_half_value(act_scales[t][b]);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256i pairs = _mm256_maddubs_epi16(w_abs[r], _mm256_sign_epi8(a, w[r]));
        const __m256 dot = _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, ones));
        acc[r][t] = _mm256_fmadd_ps(dot, _mm256_set1_ps(dw[r] * da), acc[r][t]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) s.outputs[static_cast<std::int64_t>(token0 + t) * s.m + row0 + r] = hsum8(acc[r][t]);
}

// ---- AVX-512 VNNI: two blocks per 512-bit step; a lone last block runs
// with zero codes and zero scales in the upper half.

TEMBRISOL_AVX512_VNNI inline __m512 pair_scales(float low, float high) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_set1_ps(low)), _mm256_set1_ps(high), 1);
}

template <int R, int T>
TEMBRISOL_AVX512_VNNI void tile_vnni_fixed(const Q8TiledShape& s, std::int64_t row0, int token0) {
  const int blocks = s.n / kQ8BlockValues;
  const std::uint8_t* rows[R];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = weight_row(s, row0 + r);
  const std::int8_t* acts[T];
  const std::uint16_t* act_scales[T];
  #pragma GCC unroll 8
  for (int t = 0; t < T; ++t) {
    acts[t] = s.values + static_cast<std::int64_t>(token0 + t) * s.n;
    act_scales[t] = s.scales + static_cast<std::int64_t>(token0 + t) * s.scale_stride;
  }
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i zero = _mm512_setzero_si512();
  __m512 acc[R][T];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_ps();
  for (int b = 0; b < blocks; b += 2) {
    const bool pair = b + 1 < blocks;
    __m512i w[R];
    __m512i base[R];  // -128 x the weight sums, lane by lane
    __m512 dw[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::int64_t>(b) * kQ8BlockBytes;
      const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
      const __m256i high =
          pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kQ8BlockBytes + 2)) : _mm256_setzero_si256();
      w[r] = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
      base[r] = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(zero, bias, w[r]));
      dw[r] = pair_scales(half_at(block), pair ? half_at(block + kQ8BlockBytes) : 0.0f);
    }
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const std::int8_t* codes = acts[t] + static_cast<std::int64_t>(b) * kQ8BlockValues;
      const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
      const __m256i high = pair ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + kQ8BlockValues))
                                : _mm256_setzero_si256();
      const __m512i a = _mm512_xor_si512(_mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1), bias);
      const __m512 da =
          pair_scales(qwen_half_value(act_scales[t][b]), pair ? qwen_half_value(act_scales[t][b + 1]) : 0.0f);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512 dot = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(base[r], a, w[r]));
        acc[r][t] = _mm512_fmadd_ps(dot, _mm512_mul_ps(dw[r], da), acc[r][t]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      // Fixed halving tree: 512 to 256 to the 8-lane sum.
      const __m256 half = _mm256_add_ps(_mm512_castps512_ps256(acc[r][t]), _mm512_extractf32x8_ps(acc[r][t], 1));
      s.outputs[static_cast<std::int64_t>(token0 + t) * s.m + row0 + r] = hsum8(half);
    }
  }
}

using TileFn = void (*)(const Q8TiledShape&, std::int64_t, int);

template <template <int, int> class Level>
struct TileTable {
  TileFn entries[kRowTile][kTokenTile];
};

template <int R, int T>
struct Avx2Tile {
  static void run(const Q8TiledShape& s, std::int64_t row0, int token0) { tile_avx2_fixed<R, T>(s, row0, token0); }
};
template <int R, int T>
struct VnniTile {
  static void run(const Q8TiledShape& s, std::int64_t row0, int token0) { tile_vnni_fixed<R, T>(s, row0, token0); }
};

template <template <int, int> class Tile>
constexpr TileTable<Tile> make_table() {
  return TileTable<Tile>{{{&Tile<1, 1>::run, &Tile<1, 2>::run, &Tile<1, 3>::run, &Tile<1, 4>::run},
                          {&Tile<2, 1>::run, &Tile<2, 2>::run, &Tile<2, 3>::run, &Tile<2, 4>::run},
                          {&Tile<3, 1>::run, &Tile<3, 2>::run, &Tile<3, 3>::run, &Tile<3, 4>::run},
                          {&Tile<4, 1>::run, &Tile<4, 2>::run, &Tile<4, 3>::run, &Tile<4, 4>::run}}};
}

constexpr TileTable<Avx2Tile> kAvx2Table = make_table<Avx2Tile>();
constexpr TileTable<VnniTile> kVnniTable = make_table<VnniTile>();

// 2 AVX-512 VNNI, 1 AVX2, 0 scalar; from the capped feature word, read once.
int tiled_level() {
  static const int level = [] {
    const uint32_t f = cpu_features();
    if ((f & kCpuAvx512Vnni) != 0) return 2;
    return (f & kCpuAvx2) != 0 ? 1 : 0;
  }();
  return level;
}

void run_rows(const Q8TiledShape& s, std::int64_t begin, std::int64_t end) {
  const int level = tiled_level();
  for (std::int64_t r = begin; r < end; r += kRowTile) {
    const int row_count = static_cast<int>(std::min<std::int64_t>(kRowTile, end - r));
    for (int t = 0; t < s.rows; t += kTokenTile) {
      const int token_count = std::min(kTokenTile, s.rows - t);
      if (level == 2) {
        kVnniTable.entries[row_count - 1][token_count - 1](s, r, t);
      } else if (level == 1) {
        kAvx2Table.entries[row_count - 1][token_count - 1](s, r, t);
      } else {
        tile_scalar(s, r, row_count, t, token_count);
      }
    }
  }
}

// Rows past `limit` are neither computed nor stored, as in the corpus kernels.
void q80_q8_products(void** args, int limit) {
  Q8TiledShape s;
  s.packed = launch_arg<const std::uint8_t*>(args, 0);
  s.values = launch_arg<const std::int8_t*>(args, 1);
  s.scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  s.outputs = launch_arg<float*>(args, 3);
  s.n = launch_arg<int>(args, 4);
  s.m = launch_arg<int>(args, 5);
  s.rows = std::min(launch_arg<int>(args, 6), limit);
  s.scale_stride = launch_arg<int>(args, 7);
  // Whole 256-value rows are the kernels' contract; nothing else is written.
  if (s.n <= 0 || s.n % 256 != 0 || s.m <= 0 || s.rows <= 0) return;
  if (panel_products_available()) {
    panel_products(PanelWeights::Q8_0, PanelProduct{s.packed, s.values, s.scales, s.outputs, s.n, s.m, s.rows,
                                                    s.scale_stride});
    return;
  }
  for_each_chunk(s.m, [&](std::int64_t begin, std::int64_t end) { run_rows(s, begin, end); });
}

}  // namespace

void native_q80_q8_matmul_tiled(const LaunchGeometry*, void** args) { q80_q8_products(args, 32); }

void q80_q8_prompt_products(void** args) { q80_q8_products(args, std::numeric_limits<int>::max()); }

void native_q80_q8_matvec_transposed_rows(const LaunchGeometry*, void** args) { q80_q8_products(args, 8); }

namespace {

// One group of the rows quantiser (below), count values.
void quantize_group_scalar(const float* x, int count, std::int8_t* codes, std::uint16_t* scale_bits) {
  float amax = 0.0f;
  for (int k = 0; k < count; ++k) amax = std::fmax(amax, std::fabs(x[k]));
  const float scale = amax > 0.0f ? amax / 127.0f : 1.0f;
  *scale_bits = f32_to_half_bits(scale);
  for (int k = 0; k < count; ++k) {
    // A NaN code clamps to -127, as the corpus's integer rounding does.
    const float q = std::nearbyint(x[k] / scale);
    codes[k] = static_cast<std::int8_t>(std::isnan(q) ? -127.0f : std::fmax(-127.0f, std::fmin(127.0f, q)));
  }
}

// The same group of 32 with AVX-512, operation for operation: the maximum
// skips NaNs (the second operand of vmaxps is kept when the first is NaN),
// the division is IEEE, the rounding to nearest even.
TEMBRISOL_AVX512 void quantize_group_avx512(const float* x, std::int8_t* codes, std::uint16_t* scale_bits) {
  const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 low = _mm512_loadu_ps(x), high = _mm512_loadu_ps(x + 16);
  __m512 amax = _mm512_setzero_ps();
  amax = _mm512_max_ps(_mm512_and_ps(low, magnitude), amax);
  amax = _mm512_max_ps(_mm512_and_ps(high, magnitude), amax);
  const float top = _mm512_reduce_max_ps(amax);
  const float scale = top > 0.0f ? top / 127.0f : 1.0f;
  *scale_bits = f32_to_half_bits(scale);
  const __m512 divisor = _mm512_set1_ps(scale);
  const __m512 limit = _mm512_set1_ps(127.0f), floor = _mm512_set1_ps(-127.0f);
  for (int half = 0; half < 2; ++half) {
    const __m512 q = _mm512_roundscale_ps(_mm512_div_ps(half == 0 ? low : high, divisor),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 clamped = _mm512_max_ps(floor, _mm512_min_ps(limit, q));
    clamped = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(q, q, _CMP_UNORD_Q), clamped, floor);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 16 * half), _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(clamped)));
  }
}

}  // namespace

// The rows quantiser of those activations, code for code and scale for scale
// the corpus kernel's: per 32 values scale = max|x| / 127 (1 when 0), codes
// rounded to nearest even and clamped to +-127, the scale stored as f16.
void native_quantize_q8_blocks_rows(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<std::int8_t*>(args, 1);
  auto* scales = static_cast<std::uint16_t*>(launch_arg<void*>(args, 2));
  const int elements = launch_arg<int>(args, 3);
  const std::int64_t stride = launch_arg<int>(args, 4);
  const std::int64_t rows = geometry->grid_y;
  if (elements <= 0 || rows <= 0) return;
  const int groups = (elements + 31) / 32;
  const bool wide = q8_dot_level() == 2;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const float* x = input + r * elements;
      for (int g = 0; g < groups; ++g) {
        const int first = g * 32, count = std::min(32, elements - first);
        if (wide && count == 32) {
          quantize_group_avx512(x + first, output + r * elements + first, scales + r * stride + g);
        } else {
          quantize_group_scalar(x + first, count, output + r * elements + first, scales + r * stride + g);
        }
      }
    }
  }, worth_the_pool(rows * elements));
}

}  // namespace tembrisol::v2
