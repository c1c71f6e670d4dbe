/*
 * Computes float dot products and Q8_0 block dot products, each written once as a template over R
 * rows and T vectors and instantiated for the sizes callers may ask for. Q8_0 has three kernels
 * (scalar, AVX2, AVX-512), each stored as a table of function pointers; level_tiles picks one
 * table from q8_dot_level() on every call. The single-dot entry points are just the 1×1 (or 2×1)
 * instantiation of the same template. Every (row, vector) pair keeps its own accumulators, so
 * grouping rows or vectors does not change the order of that pair's arithmetic.
 */
#include "backend/cpu/override_dots.h"

#include <cstring>

#include "backend/cpu/override_common.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Reads the block's leading f16 scale through memcpy, so the byte pointer needs no 2-byte
// alignment and no type-punned load.
inline std::uint16_t block_scale_bits(const std::uint8_t* block) {
  std::uint16_t bits;
  std::memcpy(&bits, block, 2);
  return bits;
}

// ---- f32: one 4-lane vector per (row, vector) pair holds s0 .. s3, so
// 128-bit arithmetic is the four running sums themselves. Several pairs run
// side by side only to overlap their addition latencies.

template <int R, int T>
void dot_f32_tile(const float* const* rows, const float* const* vectors, int n, float* out) {
  // acc[r][t] lane k collects the products of elements 4i + k for pair (r, t).
  __m128 acc[R][T];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[r][t] = _mm_setzero_ps();
  int i = 0;
  // Covers the largest multiple of four; for n = 10 the loop stops at i = 8 and the tail adds
  // elements 8 and 9; for n < 4 the result is the tail alone.
  for (; i + 4 <= n; i += 4) {
    __m128 x[T];
    #pragma GCC unroll 8
    // Each vector chunk is loaded once per step and reused by all R rows, just as each row chunk
    // is reused by all T vectors.
    for (int t = 0; t < T; ++t) x[t] = _mm_loadu_ps(vectors[t] + i);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m128 a = _mm_loadu_ps(rows[r] + i);
      #pragma GCC unroll 8
      // A separate multiply and add, rather than a fused one, rounds each product before it is
      // summed, as the 1×1 form does.
      for (int t = 0; t < T; ++t) acc[r][t] = _mm_add_ps(acc[r][t], _mm_mul_ps(a, x[t]));
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      float tail = 0.0f;
      // The tail runs in index order for each pair and is added only after the lane tree.
      for (int k = i; k < n; ++k) tail += rows[r][k] * vectors[t][k];
      alignas(16) float s[4];
      _mm_store_ps(s, acc[r][t]);
      out[r * T + t] = ((s[3] + s[2]) + (s[1] + s[0])) + tail;
    }
  }
}

using F32Tile = void (*)(const float* const*, const float* const*, int, float*);

// Any t other than 1, 2 or 3 selects the four-vector tile; being constexpr, the table in
// dot_f32_block is filled at compile time.
template <int R>
constexpr F32Tile f32_tile_for(int t) {
  return t == 1 ? &dot_f32_tile<R, 1> : t == 2 ? &dot_f32_tile<R, 2> : t == 3 ? &dot_f32_tile<R, 3>
                                                                               : &dot_f32_tile<R, 4>;
}

// How far ahead of the block being dotted each row is fetched into L1: a
// streamed matrix-vector product is bound by the loads it keeps in flight.
constexpr int kPrefetchBytes = 512;

// ---- Q8_0, scalar: per block four lane sums over steps of four, their tree
// times the exact scale added to the running total.

float q8_block_scalar(const std::uint8_t* block, const float* x) {
  // Bytes 0..1 hold the f16 scale and bytes 2..33 the 32 signed codes.
  const float d = qwen_half_value(block_scale_bits(block));
  const auto* q = reinterpret_cast<const std::int8_t*>(block + 2);
  float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
  // Eight steps of four over the 32 codes; l_k takes codes j with j mod 4 == k.
  for (int j = 0; j < kQ8BlockValues; j += 4) {
    l0 += static_cast<float>(q[j]) * x[j];
    l1 += static_cast<float>(q[j + 1]) * x[j + 1];
    l2 += static_cast<float>(q[j + 2]) * x[j + 2];
    l3 += static_cast<float>(q[j + 3]) * x[j + 3];
  }
  // Scales once per block, after summing; the SIMD kernels instead scale each code before its
  // fused multiply-add, so the levels round differently.
  return ((l3 + l2) + (l1 + l0)) * d;
}

template <int R, int T>
void q8_tile_scalar(const std::uint8_t* const* rows, const float* const* vectors, int blocks, float* out) {
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      // Block results are added in block order; with zero blocks the result is 0.
      float total = 0.0f;
      for (int b = 0; b < blocks; ++b) {
        total += q8_block_scalar(rows[r] + static_cast<std::size_t>(b) * kQ8BlockBytes,
                                 vectors[t] + static_cast<std::size_t>(b) * kQ8BlockValues);
      }
      out[r * T + t] = total;
    }
  }
}

// ---- Q8_0, AVX2: four 8-lane accumulators A0 .. A3, A_m taking values
// 8m .. 8m + 7 of every block as fma((q * d), x, A_m); then
// (A3 + A2) + (A1 + A0), upper four lanes onto the lower four, upper two onto
// the lower two, lane 0 + lane 1.

TEMBRISOL_AVX2 inline float q8_reduce_avx2(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
  // Adds the accumulators as (A3 + A2) + (A1 + A0), keeping eight lanes.
  const __m256 v = _mm256_add_ps(_mm256_add_ps(a3, a2), _mm256_add_ps(a1, a0));
  // Folds lanes 4..7 onto lanes 0..3.
  const __m128 w = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  // movehl adds lanes 2 and 3 onto lanes 0 and 1.
  const __m128 x = _mm_add_ps(w, _mm_movehl_ps(w, w));
  // movehdup places lane 1 in lane 0, so the scalar add yields lane 0 + lane 1.
  return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

TEMBRISOL_AVX2 inline __m256 q8_weights8(const std::uint8_t* codes, __m256 d) {
  // Loads exactly 8 code bytes, sign-extends them to 32 bits, converts them to float and
  // multiplies by the broadcast scale.
  const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d);
}

template <int R, int T>
TEMBRISOL_AVX2 void q8_tile_avx2(const std::uint8_t* const* rows, const float* const* vectors, int blocks,
                                 float* out) {
  // acc[r][t][m] gathers values 8m .. 8m + 7 of every block for pair (r, t).
  __m256 acc[R][T][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
      #pragma GCC unroll 8
      for (int m = 0; m < 4; ++m) acc[r][t][m] = _mm256_setzero_ps();
  // Blocks are the outer loop, so each row block is decoded once and applied to all T vectors
  // while it is in registers.
  for (int b = 0; b < blocks; ++b) {
    const std::size_t xo = static_cast<std::size_t>(b) * kQ8BlockValues;
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::size_t>(b) * kQ8BlockBytes;
      // The prefetch reaches 512 bytes ahead, about 15 blocks of 34 bytes. A prefetch is only a
      // hint and does not fault past the end of the row.
      _mm_prefetch(reinterpret_cast<const char*>(block + kPrefetchBytes), _MM_HINT_T0);
      // Converts the f16 scale with the F16C instruction and broadcasts it to all eight lanes.
      const __m256 d = _mm256_set1_ps(_cvtsh_ss(block_scale_bits(block)));
#pragma GCC unroll 8
      for (int m = 0; m < 4; ++m) {
        const __m256 w = q8_weights8(block + 2 + 8 * m, d);
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
          // The weight (q × d, already rounded) is fused with x into the accumulator.
          acc[r][t][m] = _mm256_fmadd_ps(w, _mm256_loadu_ps(vectors[t] + xo + 8 * m), acc[r][t][m]);
        }
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
      out[r * T + t] = q8_reduce_avx2(acc[r][t][0], acc[r][t][1], acc[r][t][2], acc[r][t][3]);
}

// ---- Q8_0, AVX-512: two 16-lane accumulators, L for values 0 .. 15 and H
// for 16 .. 31 of every block; then L + H halved down to two lanes, lane 0 +
// lane 1 (hsum16).

TEMBRISOL_AVX512 inline __m512 q8_weights16(const std::uint8_t* codes, __m512 d) {
  // Loads 16 code bytes and widens them all to float lanes.
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), d);
}

template <int R, int T>
TEMBRISOL_AVX512 void q8_tile_avx512(const std::uint8_t* const* rows, const float* const* vectors, int blocks,
                                     float* out) {
  // lo takes values 0..15 and hi values 16..31 of every block for each pair.
  __m512 lo[R][T], hi[R][T];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) lo[r][t] = hi[r][t] = _mm512_setzero_ps();
  for (int b = 0; b < blocks; ++b) {
    const std::size_t xo = static_cast<std::size_t>(b) * kQ8BlockValues;
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const std::uint8_t* block = rows[r] + static_cast<std::size_t>(b) * kQ8BlockBytes;
      _mm_prefetch(reinterpret_cast<const char*>(block + kPrefetchBytes), _MM_HINT_T0);
      // Broadcasts the 16-bit scale to sixteen halves and converts them all at once.
      const __m512 d = _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<short>(block_scale_bits(block))));
      const __m512 w0 = q8_weights16(block + 2, d);
      // Offset 18 is the 2-byte scale plus the first 16 codes.
      const __m512 w1 = q8_weights16(block + 18, d);
      #pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        lo[r][t] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(vectors[t] + xo), lo[r][t]);
        hi[r][t] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(vectors[t] + xo + 16), hi[r][t]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) out[r * T + t] = hsum16(_mm512_add_ps(lo[r][t], hi[r][t]));
}

using Q8Tile = void (*)(const std::uint8_t* const*, const float* const*, int, float*);

// One table per level turns dispatch into a single constant-array lookup. The lookup does no
// bounds check, so callers must keep counts within the table's ranges.
struct Q8Tiles {
  Q8Tile entries[4][4];     // [rows - 1][vectors - 1]
  Q8Tile single_vector[8];  // [rows - 1], one vector
};

#define TEMBRISOL_Q8_TILE_ROW(fn, R) {&fn<R, 1>, &fn<R, 2>, &fn<R, 3>, &fn<R, 4>}
#define TEMBRISOL_Q8_TILES(fn)                                                                          \
  Q8Tiles {                                                                                             \
    {TEMBRISOL_Q8_TILE_ROW(fn, 1), TEMBRISOL_Q8_TILE_ROW(fn, 2), TEMBRISOL_Q8_TILE_ROW(fn, 3),          \
     TEMBRISOL_Q8_TILE_ROW(fn, 4)},                                                                     \
    {                                                                                                   \
      &fn<1, 1>, &fn<2, 1>, &fn<3, 1>, &fn<4, 1>, &fn<5, 1>, &fn<6, 1>, &fn<7, 1>, &fn<8, 1>            \
    }                                                                                                   \
  }
// All three tables are built whatever the CPU; only the table picked by level_tiles is ever
// called.
constexpr Q8Tiles kScalarTiles = TEMBRISOL_Q8_TILES(q8_tile_scalar);
constexpr Q8Tiles kAvx2Tiles = TEMBRISOL_Q8_TILES(q8_tile_avx2);
constexpr Q8Tiles kAvx512Tiles = TEMBRISOL_Q8_TILES(q8_tile_avx512);
#undef TEMBRISOL_Q8_TILES
#undef TEMBRISOL_Q8_TILE_ROW

}  // namespace

// Runs the 1×1 tile, so dot_f32_block returns these same bits for every pair.
float dot_f32(const float* a, const float* b, int n) {
  float out;
  dot_f32_tile<1, 1>(&a, &b, n, &out);
  return out;
}

void dot_f32_block(const float* const* rows, int row_count, const float* const* vectors, int vector_count, int n,
                   float* out) {
  static constexpr F32Tile kTiles[4][4] = {
      {f32_tile_for<1>(1), f32_tile_for<1>(2), f32_tile_for<1>(3), f32_tile_for<1>(4)},
      {f32_tile_for<2>(1), f32_tile_for<2>(2), f32_tile_for<2>(3), f32_tile_for<2>(4)},
      {f32_tile_for<3>(1), f32_tile_for<3>(2), f32_tile_for<3>(3), f32_tile_for<3>(4)},
      {f32_tile_for<4>(1), f32_tile_for<4>(2), f32_tile_for<4>(3), f32_tile_for<4>(4)},
  };
  // Both counts must be 1..4; anything outside indexes past the table.
  kTiles[row_count - 1][vector_count - 1](rows, vectors, n, out);
}

float q8_dot_scalar(const std::uint8_t* blocks, const float* x, int block_count) {
  float out;
  q8_tile_scalar<1, 1>(&blocks, &x, block_count, &out);
  return out;
}

float q8_dot_avx2(const std::uint8_t* blocks, const float* x, int block_count) {
  float out;
  q8_tile_avx2<1, 1>(&blocks, &x, block_count, &out);
  return out;
}

float q8_dot_avx512(const std::uint8_t* blocks, const float* x, int block_count) {
  float out;
  q8_tile_avx512<1, 1>(&blocks, &x, block_count, &out);
  return out;
}

void q8_dot_pair_avx2(const std::uint8_t* gate, const std::uint8_t* up, const float* x, int block_count,
                      float* out_gate, float* out_up) {
  // gate and up are two rows of one tile, so each chunk of x is loaded once and feeds both.
  const std::uint8_t* rows[2] = {gate, up};
  float out[2];
  q8_tile_avx2<2, 1>(rows, &x, block_count, out);
  *out_gate = out[0];
  *out_up = out[1];
}

void q8_dot_pair_avx512(const std::uint8_t* gate, const std::uint8_t* up, const float* x, int block_count,
                        float* out_gate, float* out_up) {
  const std::uint8_t* rows[2] = {gate, up};
  float out[2];
  q8_tile_avx512<2, 1>(rows, &x, block_count, out);
  *out_gate = out[0];
  *out_up = out[1];
}

// Level 2 selects AVX-512, level 1 AVX2, and any other value scalar.
const Q8Tiles& level_tiles() {
  const int level = q8_dot_level();
  return level == 2 ? kAvx512Tiles : level == 1 ? kAvx2Tiles : kScalarTiles;
}

void q8_dot_block(const std::uint8_t* const* rows, int row_count, const float* const* vectors, int vector_count,
                  int block_count, float* out) {
  level_tiles().entries[row_count - 1][vector_count - 1](rows, vectors, block_count, out);
}

void q8_dot_rows(const std::uint8_t* const* rows, int row_count, const float* x, int block_count, float* out) {
  // row_count must be 1..8, matching single_vector.
  level_tiles().single_vector[row_count - 1](rows, &x, block_count, out);
}

int q8_dot_rows_preferred() {
  // Eight rows keep enough loads in flight to stream at memory speed; AVX2
  // has registers for the accumulators of two.
  switch (q8_dot_level()) {
    case 2: return 8;
    case 1: return 2;
    default: return 1;
  }
}

float q8_row_dot(const std::uint8_t* matrix, std::int64_t row, const float* x, int input_size) {
  // Integer division drops any values past the last whole block. For input_size 4096 there are 128
  // blocks, a row stride of 4352 bytes.
  const int blocks = input_size / kQ8BlockValues;
  // The offset is computed in 64 bits because row is int64_t, so large matrices do not overflow
  // int.
  const std::uint8_t* start = matrix + row * blocks * static_cast<std::int64_t>(kQ8BlockBytes);
  switch (q8_dot_level()) {
    case 2: return q8_dot_avx512(start, x, blocks);
    case 1: return q8_dot_avx2(start, x, blocks);
    default: return q8_dot_scalar(start, x, blocks);
  }
}

}  // namespace tembrisol::v2
