// Native CPU forms of the two diffusion kernels that dominate an image
// generation on the CPU: the f32 attention over strided rows
// ("diff_attention_rows", the transformer's cost that grows with the square
// of the image tokens) and the f32 convolution ("diff_conv2d", nearly all of
// the autoencoder decoder). Same arguments and results as the corpus
// kernels, within the rounding of another summation order; every output
// depends only on its own work item, so the bits do not depend on the thread
// count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_attention_tiles.h"
#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

using namespace attention_tiles;

// ---- attention ----------------------------------------------------------------
//
// A work item is one KV head and a block of query rows with every query head
// of the group, as in the chunked-prefill attention: keys and values stream
// by in tiles of 64 rows (copied out of their strided rows, widths padded
// with zeros to a multiple of 32), each tile folded into every query's
// running maximum, denominator and weighted sum.

constexpr int kAttentionTile = 64;
constexpr int kAttentionRowBlock = 32;
constexpr int kAttentionMaxHeadDim = 128;
constexpr int kLaneQueries = 2 * 16;
constexpr int kLaneWideQueries = 4 * 16;

struct AttentionShape {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  float* output = nullptr;
  int heads = 0, kv_heads = 0, head_dim = 0, q_first = 0, q_rows = 0, kv_rows = 0;
  std::int64_t q_stride = 0, kv_stride = 0;
  float scale = 1.0f;
  bool causal = false;
  int padded = 0;  // head_dim rounded up to 32
};

struct AttentionScratch {
  std::vector<float> transposed, keys, values, scores, acc, totals, maxima;
};

AttentionScratch& attention_scratch() {
  thread_local AttentionScratch s;
  return s;
}

// Rows [first, first + count) of KV head `kv_head` into `out` (padded floats
// a row, the pad zero).
void stage_rows(const AttentionShape& s, const float* source, int kv_head, int first, int count, float* out) {
  for (int p = 0; p < count; ++p) {
    const float* row = source + static_cast<std::int64_t>(first + p) * s.kv_stride +
                       static_cast<std::int64_t>(kv_head) * s.head_dim;
    float* target = out + static_cast<std::size_t>(p) * s.padded;
    std::memcpy(target, row, sizeof(float) * s.head_dim);
    std::fill(target + s.head_dim, target + s.padded, 0.0f);
  }
}

// The last key that query row `row` sees.
int key_limit(const AttentionShape& s, int row) { return s.causal ? std::min(row, s.kv_rows - 1) : s.kv_rows - 1; }

// Query j of an item: row r0 + j / group, head kv_head x group + j % group.
struct ItemQueries {
  int kv_head, r0, count, group;
  int row(int j) const { return r0 + j / group; }
  int head(int j) const { return kv_head * group + j % group; }
  int size() const { return count * group; }
};

void write_output(const AttentionShape& s, const ItemQueries& item, const float* acc, const float* totals) {
  for (int j = 0; j < item.size(); ++j) {
    float* out = s.output + static_cast<std::int64_t>(item.row(j)) * s.heads * s.head_dim +
                 static_cast<std::int64_t>(item.head(j)) * s.head_dim;
    const float inverse = totals[j] > 0.0f ? 1.0f / totals[j] : 0.0f;
    const float* a = acc + static_cast<std::size_t>(j) * s.padded;
    for (int i = 0; i < s.head_dim; ++i) out[i] = a[i] * inverse;
  }
}

// One query at a time, scalar or AVX2 dots and weighted sums.
void attention_item(const AttentionShape& s, const ItemQueries& item, bool avx2) {
  const int d = s.padded;
  const int queries = item.size();
  AttentionScratch& w = attention_scratch();
  w.transposed.resize(static_cast<std::size_t>(queries) * d);  // here: the scaled-free query rows, padded
  w.keys.resize(static_cast<std::size_t>(kAttentionTile) * d);
  w.values.resize(static_cast<std::size_t>(kAttentionTile) * d);
  w.scores.resize(kAttentionTile);
  w.acc.assign(static_cast<std::size_t>(queries) * d, 0.0f);
  w.totals.assign(queries, 0.0f);
  w.maxima.assign(queries, -INFINITY);
  for (int j = 0; j < queries; ++j) {
    const float* q = s.q + static_cast<std::int64_t>(item.row(j)) * s.q_stride +
                     static_cast<std::int64_t>(item.head(j)) * s.head_dim;
    float* target = w.transposed.data() + static_cast<std::size_t>(j) * d;
    std::memcpy(target, q, sizeof(float) * s.head_dim);
    std::fill(target + s.head_dim, target + d, 0.0f);
  }
  const int end = key_limit(s, item.row(queries - 1)) + 1;
  for (int t0 = 0; t0 < end; t0 += kAttentionTile) {
    const int tile = std::min(kAttentionTile, end - t0);
    stage_rows(s, s.k, item.kv_head, t0, tile, w.keys.data());
    stage_rows(s, s.v, item.kv_head, t0, tile, w.values.data());
    for (int j = 0; j < queries; ++j) {
      const int visible = std::min(tile, key_limit(s, item.row(j)) + 1 - t0);
      if (visible <= 0) continue;
      const float* q = w.transposed.data() + static_cast<std::size_t>(j) * d;
      float peak = w.maxima[j];
      for (int p = 0; p < visible; ++p) {
        const float* key = w.keys.data() + static_cast<std::size_t>(p) * d;
        w.scores[p] = (avx2 ? dot_avx2(q, key, d) : dot_scalar(q, key, d)) * s.scale;
        peak = std::max(peak, w.scores[p]);
      }
      float* acc = w.acc.data() + static_cast<std::size_t>(j) * d;
      const float rescale = std::exp(w.maxima[j] - peak);
      if (avx2) {
        scale_avx2(rescale, acc, d);
      } else {
        for (int i = 0; i < d; ++i) acc[i] *= rescale;
      }
      float total = w.totals[j] * rescale;
      for (int p = 0; p < visible; ++p) {
        const float weight = std::exp(w.scores[p] - peak);
        total += weight;
        const float* value = w.values.data() + static_cast<std::size_t>(p) * d;
        if (avx2) {
          axpy_avx2(weight, value, acc, d);
        } else {
          axpy_scalar(weight, value, acc, d);
        }
      }
      w.totals[j] = total;
      w.maxima[j] = peak;
    }
  }
  write_output(s, item, w.acc.data(), w.totals.data());
}

// The item's queries into lanes: transposed[i][j] = dimension i of query j
// (the buffer zeroed beforehand, spare lanes stay zero), and lane j's last
// key in limit[j] (spare lanes copy lane 0's).
void transpose_item_queries(const AttentionShape& s, const ItemQueries& item, int width, float* transposed,
                            int* limit) {
  const int queries = item.size();
  for (int j = 0; j < width; ++j) {
    limit[j] = key_limit(s, item.row(j < queries ? j : 0));
    if (j >= queries) continue;
    const float* q = s.q + static_cast<std::int64_t>(item.row(j)) * s.q_stride +
                     static_cast<std::int64_t>(item.head(j)) * s.head_dim;
    for (int i = 0; i < s.head_dim; ++i) transposed[static_cast<std::size_t>(i) * width + j] = q[i];
  }
}

// AVX-512: the item's queries transposed into lanes (QB blocks of 16).
template <int QB>
TEMBRISOL_AVX512 void attention_item_avx512(const AttentionShape& s, const ItemQueries& item) {
  const int d = s.padded;
  const int queries = item.size();
  constexpr int width = 16 * QB;
  AttentionScratch& w = attention_scratch();
  w.transposed.assign(static_cast<std::size_t>(d) * width, 0.0f);
  w.keys.resize(static_cast<std::size_t>(kAttentionTile) * d);
  w.values.resize(static_cast<std::size_t>(kAttentionTile) * d);
  w.scores.resize(static_cast<std::size_t>(kAttentionTile) * width);
  w.acc.assign(static_cast<std::size_t>(width) * d, 0.0f);
  alignas(64) int limit[width];
  alignas(64) float rescale[width];
  alignas(64) float totals[width];
  transpose_item_queries(s, item, width, w.transposed.data(), limit);
  __m512 maxima[QB], sums[QB];
  for (int b = 0; b < QB; ++b) {
    maxima[b] = _mm512_set1_ps(-INFINITY);
    sums[b] = _mm512_setzero_ps();
  }
  const int end = key_limit(s, item.row(queries - 1)) + 1;
  for (int t0 = 0; t0 < end; t0 += kAttentionTile) {
    const int tile = std::min(kAttentionTile, end - t0);
    stage_rows(s, s.k, item.kv_head, t0, tile, w.keys.data());
    stage_rows(s, s.v, item.kv_head, t0, tile, w.values.data());
    int p = 0;
    for (; p + 4 <= tile; p += 4) tile_scores<4, QB>(w.transposed.data(), width, w.keys.data(), d, p, s.scale, w.scores.data());
    for (; p < tile; ++p) tile_scores<1, QB>(w.transposed.data(), width, w.keys.data(), d, p, s.scale, w.scores.data());
    tile_softmax_values<QB>(t0, tile, limit, maxima, sums, rescale, w.scores.data(), w.values.data(), w.acc.data(), d,
                            queries);
  }
  for (int b = 0; b < QB; ++b) _mm512_store_ps(totals + 16 * b, sums[b]);
  write_output(s, item, w.acc.data(), totals);
}

// AVX-512 with queries in lanes for both halves of the tile: keys and values
// are read in place from their strided rows, one broadcast per dimension, so
// no head width is padded and nothing is staged. Scores: 6 keys against QB
// blocks of 16 query lanes at a time (24 accumulators with QB = 4). Values:
// the accumulation is held as [dimension][lane] rows, 6 dimensions of every
// lane at a time over the tile's keys. The faster walk; runtimes that ask
// for exact kernels keep the one above (see native_diff_attention_rows).
constexpr int kLaneTileKeys = 64;
constexpr int kLaneBlock = 6;

template <int K, int QB>
TEMBRISOL_AVX512 void lane_scores(const float* qt, const float* key0, std::int64_t stride, int d, float scale,
                                  float* scores) {
  constexpr int width = 16 * QB;
  __m512 acc[K][QB];
#pragma GCC unroll 6
  for (int k = 0; k < K; ++k) {
#pragma GCC unroll 4
    for (int b = 0; b < QB; ++b) acc[k][b] = _mm512_setzero_ps();
  }
  const float* keys[K];
#pragma GCC unroll 6
  for (int k = 0; k < K; ++k) keys[k] = key0 + k * stride;
  for (int i = 0; i < d; ++i) {
    __m512 q[QB];
#pragma GCC unroll 4
    for (int b = 0; b < QB; ++b) q[b] = _mm512_loadu_ps(qt + static_cast<std::int64_t>(i) * width + 16 * b);
#pragma GCC unroll 6
    for (int k = 0; k < K; ++k) {
      const __m512 key = _mm512_set1_ps(keys[k][i]);
#pragma GCC unroll 4
      for (int b = 0; b < QB; ++b) acc[k][b] = _mm512_fmadd_ps(q[b], key, acc[k][b]);
    }
  }
  const __m512 sc = _mm512_set1_ps(scale);
#pragma GCC unroll 6
  for (int k = 0; k < K; ++k) {
#pragma GCC unroll 4
    for (int b = 0; b < QB; ++b) {
      _mm512_storeu_ps(scores + static_cast<std::int64_t>(k) * width + 16 * b, _mm512_mul_ps(acc[k][b], sc));
    }
  }
}

// Rows i0 .. i0 + I - 1 of the [dimension][lane] accumulation: rescaled, then
// the tile's weighted values added.
template <int I, int QB>
TEMBRISOL_AVX512 void lane_values(float* out_t, const float* rescale, const float* weights, const float* value0,
                                  std::int64_t stride, int tile, int i0) {
  constexpr int width = 16 * QB;
  __m512 acc[I][QB];
#pragma GCC unroll 4
  for (int b = 0; b < QB; ++b) {
    const __m512 r = _mm512_load_ps(rescale + 16 * b);
#pragma GCC unroll 6
    for (int ii = 0; ii < I; ++ii) {
      acc[ii][b] = _mm512_mul_ps(r, _mm512_loadu_ps(out_t + static_cast<std::int64_t>(i0 + ii) * width + 16 * b));
    }
  }
  for (int k = 0; k < tile; ++k) {
    __m512 w[QB];
#pragma GCC unroll 4
    for (int b = 0; b < QB; ++b) w[b] = _mm512_loadu_ps(weights + static_cast<std::int64_t>(k) * width + 16 * b);
    const float* v = value0 + k * stride + i0;
#pragma GCC unroll 6
    for (int ii = 0; ii < I; ++ii) {
      const __m512 x = _mm512_set1_ps(v[ii]);
#pragma GCC unroll 4
      for (int b = 0; b < QB; ++b) acc[ii][b] = _mm512_fmadd_ps(w[b], x, acc[ii][b]);
    }
  }
#pragma GCC unroll 6
  for (int ii = 0; ii < I; ++ii) {
#pragma GCC unroll 4
    for (int b = 0; b < QB; ++b) _mm512_storeu_ps(out_t + static_cast<std::int64_t>(i0 + ii) * width + 16 * b, acc[ii][b]);
  }
}

template <int QB>
TEMBRISOL_AVX512 void lane_scores_tail(int keys, const float* qt, const float* key0, std::int64_t stride, int d,
                                       float scale, float* scores) {
  switch (keys) {
    case 5: return lane_scores<5, QB>(qt, key0, stride, d, scale, scores);
    case 4: return lane_scores<4, QB>(qt, key0, stride, d, scale, scores);
    case 3: return lane_scores<3, QB>(qt, key0, stride, d, scale, scores);
    case 2: return lane_scores<2, QB>(qt, key0, stride, d, scale, scores);
    default: return lane_scores<1, QB>(qt, key0, stride, d, scale, scores);
  }
}

template <int QB>
TEMBRISOL_AVX512 void lane_values_tail(int dims, float* out_t, const float* rescale, const float* weights,
                                       const float* value0, std::int64_t stride, int tile, int i0) {
  switch (dims) {
    case 5: return lane_values<5, QB>(out_t, rescale, weights, value0, stride, tile, i0);
    case 4: return lane_values<4, QB>(out_t, rescale, weights, value0, stride, tile, i0);
    case 3: return lane_values<3, QB>(out_t, rescale, weights, value0, stride, tile, i0);
    case 2: return lane_values<2, QB>(out_t, rescale, weights, value0, stride, tile, i0);
    default: return lane_values<1, QB>(out_t, rescale, weights, value0, stride, tile, i0);
  }
}

template <int QB>
TEMBRISOL_AVX512 void attention_item_lanes(const AttentionShape& s, const ItemQueries& item) {
  constexpr int width = 16 * QB;
  const int d = s.head_dim;
  const int queries = item.size();
  AttentionScratch& w = attention_scratch();
  w.transposed.assign(static_cast<std::size_t>(d) * width, 0.0f);
  w.scores.resize(static_cast<std::size_t>(kLaneTileKeys) * width);
  w.acc.assign(static_cast<std::size_t>(d) * width, 0.0f);
  alignas(64) int limit[width];
  alignas(64) float rescale[width];
  alignas(64) float totals[width];
  transpose_item_queries(s, item, width, w.transposed.data(), limit);
  __m512 maxima[QB], sums[QB];
  for (int b = 0; b < QB; ++b) {
    maxima[b] = _mm512_set1_ps(-INFINITY);
    sums[b] = _mm512_setzero_ps();
  }
  const float* keys = s.k + static_cast<std::int64_t>(item.kv_head) * d;
  const float* values = s.v + static_cast<std::int64_t>(item.kv_head) * d;
  const int end = key_limit(s, item.row(queries - 1)) + 1;
  for (int t0 = 0; t0 < end; t0 += kLaneTileKeys) {
    const int tile = std::min(kLaneTileKeys, end - t0);
    const float* key0 = keys + static_cast<std::int64_t>(t0) * s.kv_stride;
    int p = 0;
    for (; p + kLaneBlock <= tile; p += kLaneBlock) {
      lane_scores<kLaneBlock, QB>(w.transposed.data(), key0 + p * s.kv_stride, s.kv_stride, d, s.scale,
                                  w.scores.data() + static_cast<std::size_t>(p) * width);
    }
    if (p < tile) {
      lane_scores_tail<QB>(tile - p, w.transposed.data(), key0 + p * s.kv_stride, s.kv_stride, d, s.scale,
                           w.scores.data() + static_cast<std::size_t>(p) * width);
    }
    tile_softmax<QB>(t0, tile, limit, maxima, sums, rescale, w.scores.data());
    const float* value0 = values + static_cast<std::int64_t>(t0) * s.kv_stride;
    int i = 0;
    for (; i + kLaneBlock <= d; i += kLaneBlock) {
      lane_values<kLaneBlock, QB>(w.acc.data(), rescale, w.scores.data(), value0, s.kv_stride, tile, i);
    }
    if (i < d) lane_values_tail<QB>(d - i, w.acc.data(), rescale, w.scores.data(), value0, s.kv_stride, tile, i);
  }
  for (int b = 0; b < QB; ++b) _mm512_store_ps(totals + 16 * b, sums[b]);
  for (int j = 0; j < queries; ++j) {
    float* out = s.output + static_cast<std::int64_t>(item.row(j)) * s.heads * d +
                 static_cast<std::int64_t>(item.head(j)) * d;
    const float inverse = totals[j] > 0.0f ? 1.0f / totals[j] : 0.0f;
    for (int i = 0; i < d; ++i) out[i] = w.acc[static_cast<std::size_t>(i) * width + j] * inverse;
  }
}

// ---- convolution -----------------------------------------------------------------
//
// A work item is 6 output channels of one output row over 64 pixels (4
// vectors of 16): 24 accumulators, and per input channel and tap one
// broadcast weight per channel and one input vector per pixel group. Input
// rows outside the image are skipped, columns outside it load as zeros
// (masked loads at the image's edges only). Per output the sum runs over
// input channels in order, taps in row-major order, at every level.

constexpr int kConvChannels = 6;
constexpr int kConvVectors = 4;
constexpr int kConvPixels = 16 * kConvVectors;

struct ConvShape {
  const float* input = nullptr;
  const float* weight = nullptr;
  const float* bias = nullptr;
  float* output = nullptr;
  int in_channels = 0, out_channels = 0, height = 0, width = 0, kernel = 0;
};

// Weight of tap (dy, dx) of (co, ci); kernel 1 has the one centre tap.
inline float conv_weight(const ConvShape& s, int co, int ci, int tap) {
  const std::int64_t pair = static_cast<std::int64_t>(co) * s.in_channels + ci;
  return s.kernel == 3 ? s.weight[pair * 9 + tap] : s.weight[pair];
}

// Taps is 9 (kernel 3) or 1; Masked loads and stores only the lanes inside
// the image (the pixel groups at its left and right edges).
template <int Taps, bool Masked>
TEMBRISOL_AVX512 void conv_item_avx512(const ConvShape& s, int co0, int y, int x0) {
  constexpr int side = Taps == 9 ? 3 : 1;
  constexpr int radius = Taps == 9 ? 1 : 0;
  const std::int64_t plane = static_cast<std::int64_t>(s.height) * s.width;
  const int channels = std::min(kConvChannels, s.out_channels - co0);
  // Every loop over the accumulators unrolled, so that they stay in
  // registers (a rolled loop keeps the array in memory: a load and a store
  // around every multiply-add).
  __m512 acc[kConvChannels][kConvVectors];
#pragma GCC unroll 6
  for (int c = 0; c < kConvChannels; ++c)
#pragma GCC unroll 4
    for (int v = 0; v < kConvVectors; ++v) acc[c][v] = _mm512_setzero_ps();
  // Lanes of column group (v, dx) that lie inside the image.
  __mmask16 inside[kConvVectors][side];
  for (int v = 0; v < kConvVectors; ++v) {
    for (int dx = 0; dx < side; ++dx) {
      const int first = x0 + 16 * v + dx - radius;
      unsigned m = 0;
      for (int lane = 0; lane < 16; ++lane) {
        if (first + lane >= 0 && first + lane < s.width) m |= 1u << lane;
      }
      inside[v][dx] = static_cast<__mmask16>(m);
    }
  }
  // Each channel's taps of input channel 0 (a channel past the last of a
  // partial group repeats the first; its sums are never stored).
  const float* taps[kConvChannels];
  for (int c = 0; c < kConvChannels; ++c) {
    taps[c] = s.weight + static_cast<std::int64_t>(co0 + (c < channels ? c : 0)) * s.in_channels * Taps;
  }
  // Tap rows inside the image.
  const int dy_first = std::max(0, radius - y);
  const int dy_end = std::min(side, s.height - y + radius);
  for (int ci = 0; ci < s.in_channels; ++ci) {
    const float* channel = s.input + ci * plane;
    for (int dy = dy_first; dy < dy_end; ++dy) {
      const float* row = channel + static_cast<std::int64_t>(y + dy - radius) * s.width + x0 - radius;
      for (int dx = 0; dx < side; ++dx) {
        __m512 pixels[kConvVectors];
#pragma GCC unroll 4
        for (int v = 0; v < kConvVectors; ++v) {
          pixels[v] = Masked ? _mm512_maskz_loadu_ps(inside[v][dx], row + 16 * v + dx)
                             : _mm512_loadu_ps(row + 16 * v + dx);
        }
        const int tap = Taps == 9 ? dy * 3 + dx : 0;
#pragma GCC unroll 6
        for (int c = 0; c < kConvChannels; ++c) {
          const __m512 w = _mm512_set1_ps(taps[c][static_cast<std::int64_t>(ci) * Taps + tap]);
#pragma GCC unroll 4
          for (int v = 0; v < kConvVectors; ++v) acc[c][v] = _mm512_fmadd_ps(w, pixels[v], acc[c][v]);
        }
      }
    }
  }
#pragma GCC unroll 6
  for (int c = 0; c < kConvChannels; ++c) {
    if (c >= channels) break;
    const __m512 b = _mm512_set1_ps(s.bias != nullptr ? s.bias[co0 + c] : 0.0f);
    float* out = s.output + (co0 + c) * plane + static_cast<std::int64_t>(y) * s.width + x0;
#pragma GCC unroll 4
    for (int v = 0; v < kConvVectors; ++v) {
      const __m512 value = _mm512_add_ps(acc[c][v], b);
      if (Masked) {
        const int left = s.width - x0 - 16 * v;
        if (left <= 0) break;
        const __mmask16 keep = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
        _mm512_mask_storeu_ps(out + 16 * v, keep, value);
      } else {
        _mm512_storeu_ps(out + 16 * v, value);
      }
    }
  }
}

// AVX2: the item's 64 pixels as four groups of 16 (two vectors of 8), each
// group over every input channel with 4 output channels at a time (8
// accumulators); the same order of arithmetic per output as AVX-512.
template <int Taps>
TEMBRISOL_AVX2 void conv_item_avx2(const ConvShape& s, int co0, int y, int x0) {
  constexpr int side = Taps == 9 ? 3 : 1;
  constexpr int radius = Taps == 9 ? 1 : 0;
  constexpr int kGroup = 4;
  const std::int64_t plane = static_cast<std::int64_t>(s.height) * s.width;
  const int channels = std::min(kConvChannels, s.out_channels - co0);
  const int dy_first = std::max(0, radius - y);
  const int dy_end = std::min(side, s.height - y + radius);
  for (int g0 = 0; g0 < channels; g0 += kGroup) {
    const int in_group = std::min(kGroup, channels - g0);
    const float* taps[kGroup];
    for (int c = 0; c < kGroup; ++c) {
      taps[c] = s.weight + static_cast<std::int64_t>(co0 + g0 + (c < in_group ? c : 0)) * s.in_channels * Taps;
    }
    for (int p0 = 0; p0 < kConvPixels && x0 + p0 < s.width; p0 += 16) {
      // Lanes of (vector, dx) inside the image, as load masks.
      __m256i inside[2][side];
      for (int v = 0; v < 2; ++v) {
        for (int dx = 0; dx < side; ++dx) {
          alignas(32) int lanes[8];
          for (int lane = 0; lane < 8; ++lane) {
            const int x = x0 + p0 + 8 * v + dx - radius + lane;
            lanes[lane] = x >= 0 && x < s.width ? -1 : 0;
          }
          inside[v][dx] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
        }
      }
      __m256 acc[kGroup][2];
#pragma GCC unroll 4
      for (int c = 0; c < kGroup; ++c) acc[c][0] = acc[c][1] = _mm256_setzero_ps();
      for (int ci = 0; ci < s.in_channels; ++ci) {
        const float* channel = s.input + ci * plane;
        for (int dy = dy_first; dy < dy_end; ++dy) {
          const float* row = channel + static_cast<std::int64_t>(y + dy - radius) * s.width + x0 + p0 - radius;
          for (int dx = 0; dx < side; ++dx) {
            const __m256 a = _mm256_maskload_ps(row + dx, inside[0][dx]);
            const __m256 b = _mm256_maskload_ps(row + 8 + dx, inside[1][dx]);
            const int tap = Taps == 9 ? dy * 3 + dx : 0;
#pragma GCC unroll 4
            for (int c = 0; c < kGroup; ++c) {
              const __m256 w = _mm256_broadcast_ss(taps[c] + static_cast<std::int64_t>(ci) * Taps + tap);
              acc[c][0] = _mm256_fmadd_ps(w, a, acc[c][0]);
              acc[c][1] = _mm256_fmadd_ps(w, b, acc[c][1]);
            }
          }
        }
      }
      const int pixels = std::min(16, s.width - x0 - p0);
#pragma GCC unroll 4
      for (int c = 0; c < kGroup; ++c) {
        if (c >= in_group) break;
        const float bias = s.bias != nullptr ? s.bias[co0 + g0 + c] : 0.0f;
        alignas(32) float values[16];
        _mm256_store_ps(values, _mm256_add_ps(acc[c][0], _mm256_set1_ps(bias)));
        _mm256_store_ps(values + 8, _mm256_add_ps(acc[c][1], _mm256_set1_ps(bias)));
        float* out = s.output + (co0 + g0 + c) * plane + static_cast<std::int64_t>(y) * s.width + x0 + p0;
        std::memcpy(out, values, sizeof(float) * pixels);
      }
    }
  }
}

// The same item one pixel at a time (no AVX-512): per output, input channels
// in order and taps in row-major order, each product added on its own.
void conv_item_scalar(const ConvShape& s, int co0, int y, int x0) {
  const int taps_side = s.kernel == 3 ? 3 : 1;
  const int radius = s.kernel == 3 ? 1 : 0;
  const std::int64_t plane = static_cast<std::int64_t>(s.height) * s.width;
  const int channels = std::min(kConvChannels, s.out_channels - co0);
  const int pixels = std::min(kConvPixels, s.width - x0);
  float acc[kConvChannels][kConvPixels] = {};
  for (int ci = 0; ci < s.in_channels; ++ci) {
    const float* channel = s.input + ci * plane;
    for (int dy = 0; dy < taps_side; ++dy) {
      const int sy = y + dy - radius;
      if (sy < 0 || sy >= s.height) continue;
      const float* row = channel + static_cast<std::int64_t>(sy) * s.width;
      for (int dx = 0; dx < taps_side; ++dx) {
        const int tap = s.kernel == 3 ? dy * 3 + dx : 4;
        for (int c = 0; c < channels; ++c) {
          const float w = conv_weight(s, co0 + c, ci, tap);
          for (int x = 0; x < pixels; ++x) {
            const int sx = x0 + x + dx - radius;
            if (sx >= 0 && sx < s.width) acc[c][x] += w * row[sx];
          }
        }
      }
    }
  }
  for (int c = 0; c < channels; ++c) {
    const float b = s.bias != nullptr ? s.bias[co0 + c] : 0.0f;
    float* out = s.output + (co0 + c) * plane + static_cast<std::int64_t>(y) * s.width + x0;
    for (int x = 0; x < pixels; ++x) out[x] = acc[c][x] + b;
  }
}

}  // namespace

// Strided f32 attention of the diffusion towers (the corpus kernel's
// arguments): query rows q_first .. q_first + q_rows - 1 of every head
// against key rows 0 .. kv_rows - 1 (causal: up to the query's own row).
// Nothing is written when heads is not a multiple of kv_heads or head_dim is
// outside 1..128; a query without keys gets zeros, as the corpus kernel
// writes.
void native_diff_attention_rows(const LaunchGeometry*, void** args) {
  AttentionShape s;
  s.q = launch_arg<const float*>(args, 0);
  s.k = launch_arg<const float*>(args, 1);
  s.v = launch_arg<const float*>(args, 2);
  s.output = launch_arg<float*>(args, 3);
  s.heads = launch_arg<int>(args, 4);
  s.kv_heads = launch_arg<int>(args, 5);
  s.head_dim = launch_arg<int>(args, 6);
  s.q_first = launch_arg<int>(args, 7);
  s.q_rows = launch_arg<int>(args, 8);
  s.kv_rows = launch_arg<int>(args, 9);
  s.q_stride = launch_arg<int>(args, 10);
  s.kv_stride = launch_arg<int>(args, 11);
  s.scale = launch_arg<float>(args, 12);
  s.causal = launch_arg<int>(args, 13) != 0;
  if (s.kv_heads <= 0 || s.heads < s.kv_heads || s.heads % s.kv_heads != 0 || s.head_dim <= 0 ||
      s.head_dim > kAttentionMaxHeadDim || s.q_rows <= 0 || s.q_first < 0) {
    return;
  }
  s.padded = (s.head_dim + 31) / 32 * 32;
  if (s.kv_rows <= 0) {
    for (int r = 0; r < s.q_rows; ++r) {
      std::fill_n(s.output + static_cast<std::int64_t>(s.q_first + r) * s.heads * s.head_dim,
                  static_cast<std::size_t>(s.heads) * s.head_dim, 0.0f);
    }
    return;
  }
  const int level = q8_dot_level();
  const int group = s.heads / s.kv_heads;
  // Exact kernels keep the padded walk this kernel had before the lane walk,
  // bit for bit.
  const bool lanes = level == 2 && group <= kLaneWideQueries && !cpu_exact_arithmetic();
  const bool wide = level == 2 && group <= kLaneQueries;
  const int row_block = lanes  ? std::max(1, std::min(kLaneWideQueries, kLaneWideQueries / group))
                        : wide ? std::max(1, std::min(kAttentionRowBlock, kLaneQueries / group))
                               : kAttentionRowBlock;
  const int blocks = (s.q_rows + row_block - 1) / row_block;
  const std::int64_t items = static_cast<std::int64_t>(s.kv_heads) * blocks;
  parallel_for_each(items, [&](std::int64_t index) {
    const int kv_head = static_cast<int>(index % s.kv_heads);
    const int r0 = s.q_first + static_cast<int>(index / s.kv_heads) * row_block;
    const ItemQueries item{kv_head, r0, std::min(row_block, s.q_first + s.q_rows - r0), group};
    if (lanes) {
      switch ((item.size() + 15) / 16) {
        case 1: attention_item_lanes<1>(s, item); break;
        case 2: attention_item_lanes<2>(s, item); break;
        case 3: attention_item_lanes<3>(s, item); break;
        default: attention_item_lanes<4>(s, item); break;
      }
    } else if (!wide) {
      attention_item(s, item, level >= 1);
    } else if (item.size() <= 16) {
      attention_item_avx512<1>(s, item);
    } else {
      attention_item_avx512<2>(s, item);
    }
  });
}

// Stride-1 f32 convolution of CHW planes (the corpus kernel's arguments):
// kernel 3 with a one-pixel zero border, any other kernel value as kernel 1
// (as the corpus kernel reads it).
void native_diff_conv2d(const LaunchGeometry*, void** args) {
  ConvShape s;
  s.input = launch_arg<const float*>(args, 0);
  s.weight = launch_arg<const float*>(args, 1);
  s.bias = launch_arg<const float*>(args, 2);
  s.output = launch_arg<float*>(args, 3);
  s.in_channels = launch_arg<int>(args, 4);
  s.out_channels = launch_arg<int>(args, 5);
  s.height = launch_arg<int>(args, 6);
  s.width = launch_arg<int>(args, 7);
  s.kernel = launch_arg<int>(args, 8);
  if (s.in_channels < 0 || s.out_channels <= 0 || s.height <= 0 || s.width <= 0) return;
  const int channel_blocks = (s.out_channels + kConvChannels - 1) / kConvChannels;
  const int segments = (s.width + kConvPixels - 1) / kConvPixels;
  const int radius = s.kernel == 3 ? 1 : 0;
  const int level = q8_dot_level();
  // Items with the channel block fastest: neighbouring items read the same
  // input rows.
  const std::int64_t items = static_cast<std::int64_t>(s.height) * segments * channel_blocks;
  const std::int64_t work = items * kConvPixels * kConvChannels * std::max(1, s.in_channels) * s.kernel * s.kernel;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t index = begin; index < end; ++index) {
      const int co0 = static_cast<int>(index % channel_blocks) * kConvChannels;
      const std::int64_t rest = index / channel_blocks;
      const int x0 = static_cast<int>(rest % segments) * kConvPixels;
      const int y = static_cast<int>(rest / segments);
      const bool interior = x0 - radius >= 0 && x0 + kConvPixels + radius <= s.width;
      if (level == 1) {
        s.kernel == 3 ? conv_item_avx2<9>(s, co0, y, x0) : conv_item_avx2<1>(s, co0, y, x0);
      } else if (level == 0) {
        conv_item_scalar(s, co0, y, x0);
      } else if (s.kernel == 3) {
        interior ? conv_item_avx512<9, false>(s, co0, y, x0) : conv_item_avx512<9, true>(s, co0, y, x0);
      } else {
        interior ? conv_item_avx512<1, false>(s, co0, y, x0) : conv_item_avx512<1, true>(s, co0, y, x0);
      }
    }
  }, worth_the_pool(work));
}

}  // namespace tembrisol::v2
