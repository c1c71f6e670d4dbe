// Native CPU forms of the chunked-prefill attention ("kv_attention_prefill"
// over f32 caches and its f16, bf16 and q8_0 twins): row r of the chunk sits
// at base + r and attends cache positions 0 .. base + r of its KV head. A
// work item is one KV head and a block of query rows with every query head
// of that KV head's group, so each cached row is decoded once per item and
// met by all of the item's queries; positions go by in tiles, each tile
// folded into every query's running maximum, denominator and weighted sum
// (the online softmax of the corpus kernel, a tile at a time). Items are
// spread over the worker pool; an output depends only on its item, so the
// bits do not depend on the thread count. A launch the corpus kernel would
// refuse (head counts, widths, rows past the capacity) writes nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_attention_tiles.h"
#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

using namespace attention_tiles;

constexpr int kRowBlock = 16;    // query rows of one work item
constexpr int kTile = 64;        // cache positions decoded at a time
constexpr int kMaxHeadDim = 256;

enum class CacheKind { F32, F16, BF16, Q8 };

struct PrefillShape {
  const float* queries = nullptr;
  const void* keys = nullptr;
  const void* values = nullptr;
  float* output = nullptr;
  int heads = 0, kv_heads = 0, head_dim = 0, base = 0, rows = 0, capacity = 0;
  float scale = 1.0f;
};

// Row `row` (KV head x capacity + position) of a cache, as floats.
void decode_row(CacheKind kind, const void* cache, std::int64_t row, int head_dim, float* out) {
  switch (kind) {
    case CacheKind::F32:
      std::memcpy(out, static_cast<const float*>(cache) + row * head_dim, sizeof(float) * head_dim);
      return;
    case CacheKind::F16: {
      const auto* h = static_cast<const std::uint16_t*>(cache) + row * head_dim;
      for (int d = 0; d < head_dim; ++d) out[d] = qwen_half_value(h[d]);
      return;
    }
    case CacheKind::BF16: {
      const auto* h = static_cast<const std::uint16_t*>(cache) + row * head_dim;
      for (int d = 0; d < head_dim; ++d) out[d] = bf16_to_f32(h[d]);
      return;
    }
    case CacheKind::Q8: {
      const auto* bytes = static_cast<const std::uint8_t*>(cache) + row * (head_dim / 32) * 34;
      for (int b = 0; b < head_dim / 32; ++b) {
        const std::uint8_t* block = bytes + b * 34;
        std::uint16_t bits;
        std::memcpy(&bits, block, 2);
        const float d = qwen_half_value(bits);
        for (int k = 0; k < 32; ++k) out[b * 32 + k] = d * static_cast<float>(static_cast<std::int8_t>(block[2 + k]));
      }
      return;
    }
  }
}

struct Scratch {
  std::vector<float> keys, values, acc, scores;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// One KV head and query rows [r0, r0 + count) with every head of its group.
void prefill_item(CacheKind kind, const PrefillShape& s, int kv_head, int r0, int count, bool avx2) {
  const int group = s.heads / s.kv_heads;
  const int d = s.head_dim;
  const int queries = count * group;  // query j: row r0 + j / group, head kv_head x group + j % group
  Scratch& w = scratch();
  w.keys.resize(static_cast<std::size_t>(kTile) * d);
  w.values.resize(static_cast<std::size_t>(kTile) * d);
  w.acc.assign(static_cast<std::size_t>(queries) * d, 0.0f);
  w.scores.resize(static_cast<std::size_t>(queries) * (kTile + 2));
  float* maxima = w.scores.data() + static_cast<std::size_t>(queries) * kTile;
  float* sums = maxima + queries;
  for (int j = 0; j < queries; ++j) {
    maxima[j] = -INFINITY;
    sums[j] = 0.0f;
  }
  const auto query_of = [&](int j) {
    const int row = r0 + j / group, head = kv_head * group + j % group;
    return s.queries + (static_cast<std::int64_t>(row) * s.heads + head) * d;
  };
  const int last = s.base + r0 + count - 1;
  for (int t0 = 0; t0 <= last; t0 += kTile) {
    const int tile = std::min(kTile, last + 1 - t0);
    for (int p = 0; p < tile; ++p) {
      const std::int64_t row = static_cast<std::int64_t>(kv_head) * s.capacity + t0 + p;
      decode_row(kind, s.keys, row, d, w.keys.data() + static_cast<std::size_t>(p) * d);
      decode_row(kind, s.values, row, d, w.values.data() + static_cast<std::size_t>(p) * d);
    }
    for (int j = 0; j < queries; ++j) {
      const int visible = std::min(tile, s.base + r0 + j / group - t0 + 1);
      if (visible <= 0) continue;
      const float* q = query_of(j);
      float* score = w.scores.data() + static_cast<std::size_t>(j) * kTile;
      float peak = maxima[j];
      for (int p = 0; p < visible; ++p) {
        const float* k = w.keys.data() + static_cast<std::size_t>(p) * d;
        score[p] = (avx2 ? dot_avx2(q, k, d) : dot_scalar(q, k, d)) * s.scale;
        peak = std::max(peak, score[p]);
      }
      float* acc = w.acc.data() + static_cast<std::size_t>(j) * d;
      const float rescale = std::exp(maxima[j] - peak);
      if (avx2) {
        scale_avx2(rescale, acc, d);
      } else {
        for (int i = 0; i < d; ++i) acc[i] *= rescale;
      }
      float total = sums[j] * rescale;
      for (int p = 0; p < visible; ++p) {
        const float weight = std::exp(score[p] - peak);
        total += weight;
        const float* v = w.values.data() + static_cast<std::size_t>(p) * d;
        if (avx2) {
          axpy_avx2(weight, v, acc, d);
        } else {
          axpy_scalar(weight, v, acc, d);
        }
      }
      sums[j] = total;
      maxima[j] = peak;
    }
  }
  for (int j = 0; j < queries; ++j) {
    const int row = r0 + j / group, head = kv_head * group + j % group;
    float* out = s.output + (static_cast<std::int64_t>(row) * s.heads + head) * d;
    const float inverse = 1.0f / sums[j];
    const float* acc = w.acc.data() + static_cast<std::size_t>(j) * d;
    for (int i = 0; i < d; ++i) out[i] = acc[i] * inverse;
  }
}

// ---- AVX-512: the item's queries transposed, so that one FMA adds a term
// of 16 queries' scores against one key, and the softmax runs over queries
// in lanes. Scores of a tile sit key-major (tile x query lanes); the
// weighted sum keeps four queries' rows in registers while the tile's
// values stream by.

constexpr int kLaneQueries = 2 * 16;  // an item's queries: 16 rows x a group of 2, or fewer rows of wider groups

struct WideScratch {
  std::vector<float> transposed, keys, values, scores, acc;
};

WideScratch& wide_scratch() {
  thread_local WideScratch s;
  return s;
}

template <int QB>
TEMBRISOL_AVX512 void prefill_item_avx512(CacheKind kind, const PrefillShape& s, int kv_head, int r0, int count) {
  const int group = s.heads / s.kv_heads;
  const int d = s.head_dim;
  const int queries = count * group;
  constexpr int width = 16 * QB;
  WideScratch& w = wide_scratch();
  w.transposed.assign(static_cast<std::size_t>(d) * width, 0.0f);
  w.keys.resize(static_cast<std::size_t>(kTile) * d);
  w.values.resize(static_cast<std::size_t>(kTile) * d);
  w.scores.resize(static_cast<std::size_t>(kTile) * width);
  w.acc.assign(static_cast<std::size_t>(width) * d, 0.0f);
  // Lane j: query j (row r0 + j / group, head kv_head x group + j % group)
  // and the last position it sees; spare lanes copy query 0's limit.
  alignas(64) int limit[width];
  alignas(64) float rescale[width];
  for (int j = 0; j < width; ++j) {
    limit[j] = s.base + r0 + (j < queries ? j / group : 0);
    if (j >= queries) continue;
    const int row = r0 + j / group, head = kv_head * group + j % group;
    const float* q = s.queries + (static_cast<std::int64_t>(row) * s.heads + head) * d;
    for (int i = 0; i < d; ++i) w.transposed[static_cast<std::size_t>(i) * width + j] = q[i];
  }
  __m512 maxima[QB], sums[QB];
  for (int b = 0; b < QB; ++b) {
    maxima[b] = _mm512_set1_ps(-INFINITY);
    sums[b] = _mm512_setzero_ps();
  }
  const int last = s.base + r0 + count - 1;
  for (int t0 = 0; t0 <= last; t0 += kTile) {
    const int tile = std::min(kTile, last + 1 - t0);
    for (int p = 0; p < tile; ++p) {
      const std::int64_t row = static_cast<std::int64_t>(kv_head) * s.capacity + t0 + p;
      decode_row(kind, s.keys, row, d, w.keys.data() + static_cast<std::size_t>(p) * d);
      decode_row(kind, s.values, row, d, w.values.data() + static_cast<std::size_t>(p) * d);
    }
    int p = 0;
    for (; p + 4 <= tile; p += 4) tile_scores<4, QB>(w.transposed.data(), width, w.keys.data(), d, p, s.scale, w.scores.data());
    for (; p < tile; ++p) tile_scores<1, QB>(w.transposed.data(), width, w.keys.data(), d, p, s.scale, w.scores.data());
    tile_softmax_values<QB>(t0, tile, limit, maxima, sums, rescale, w.scores.data(), w.values.data(), w.acc.data(), d,
                            queries);
  }
  alignas(64) float totals[width];
  for (int b = 0; b < QB; ++b) _mm512_store_ps(totals + 16 * b, sums[b]);
  for (int j = 0; j < queries; ++j) {
    const int row = r0 + j / group, head = kv_head * group + j % group;
    float* out = s.output + (static_cast<std::int64_t>(row) * s.heads + head) * d;
    const float inverse = 1.0f / totals[j];
    const float* acc = w.acc.data() + static_cast<std::size_t>(j) * d;
    for (int i = 0; i < d; ++i) out[i] = acc[i] * inverse;
  }
}

void prefill(CacheKind kind, void** args) {
  PrefillShape s;
  s.queries = launch_arg<const float*>(args, 0);
  s.keys = launch_arg<const void*>(args, 1);
  s.values = launch_arg<const void*>(args, 2);
  s.output = launch_arg<float*>(args, 3);
  s.heads = launch_arg<int>(args, 4);
  s.kv_heads = launch_arg<int>(args, 5);
  s.head_dim = launch_arg<int>(args, 6);
  s.base = launch_arg<int>(args, 7);
  s.rows = launch_arg<int>(args, 8);
  s.capacity = launch_arg<int>(args, 9);
  s.scale = launch_arg<float>(args, 10);
  const bool valid = s.kv_heads > 0 && s.heads >= s.kv_heads && s.heads % s.kv_heads == 0 && s.head_dim > 0 &&
                     s.head_dim % 32 == 0 && s.head_dim <= kMaxHeadDim && s.base >= 0 && s.rows > 0 &&
                     static_cast<std::int64_t>(s.base) + s.rows <= s.capacity;
  if (!valid) return;
  const int level = q8_dot_level();
  const int group = s.heads / s.kv_heads;
  // With AVX-512 an item's queries fill at most two blocks of 16 lanes.
  const int row_block = level == 2 ? std::max(1, std::min(kRowBlock, kLaneQueries / group)) : kRowBlock;
  const bool wide = level == 2 && group <= kLaneQueries;
  const int blocks = (s.rows + row_block - 1) / row_block;
  const std::int64_t items = static_cast<std::int64_t>(s.kv_heads) * blocks;
  parallel_for_each(items, [&](std::int64_t item) {
    const int kv_head = static_cast<int>(item / blocks);
    const int r0 = static_cast<int>(item % blocks) * row_block;
    const int count = std::min(row_block, s.rows - r0);
    if (!wide) {
      prefill_item(kind, s, kv_head, r0, count, level >= 1);
    } else if (count * group <= 16) {
      prefill_item_avx512<1>(kind, s, kv_head, r0, count);
    } else {
      prefill_item_avx512<2>(kind, s, kv_head, r0, count);
    }
  });
}

}  // namespace

// A chunk's f32 key or value rows into the cache: batch row y (grid y, source
// rows row_stride floats apart) at slot (position + y) mod capacity, one
// row per KV head (grid x); nothing with a capacity below 1 or a negative
// position.
void native_kv_store_f32_rows(const LaunchGeometry* geometry, void** args) {
  const auto* current = launch_arg<const float*>(args, 0);
  auto* cache = launch_arg<float*>(args, 1);
  const int kv_heads = launch_arg<int>(args, 2);
  const int head_dim = launch_arg<int>(args, 3);
  const int position = launch_arg<int>(args, 4);
  const int capacity = launch_arg<int>(args, 5);
  const std::int64_t row_stride = launch_arg<int>(args, 6);
  if (capacity <= 0 || position < 0 || head_dim <= 0) return;
  const int heads = std::min(kv_heads, static_cast<int>(geometry->grid_x));
  const std::int64_t rows = geometry->grid_y;
  if (heads <= 0 || rows <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const std::int64_t slot = (static_cast<std::int64_t>(position) + y) % capacity;
      for (int h = 0; h < heads; ++h) {
        std::memcpy(cache + (static_cast<std::int64_t>(h) * capacity + slot) * head_dim,
                    current + y * row_stride + static_cast<std::int64_t>(h) * head_dim,
                    sizeof(float) * static_cast<std::size_t>(head_dim));
      }
    }
  }, worth_the_pool(rows * heads * head_dim));
}

void native_kv_attention_prefill(const LaunchGeometry*, void** args) { prefill(CacheKind::F32, args); }
void native_kv_attention_prefill_f16(const LaunchGeometry*, void** args) { prefill(CacheKind::F16, args); }
void native_kv_attention_prefill_bf16(const LaunchGeometry*, void** args) { prefill(CacheKind::BF16, args); }
void native_kv_attention_prefill_q8(const LaunchGeometry*, void** args) { prefill(CacheKind::Q8, args); }

}  // namespace tembrisol::v2
