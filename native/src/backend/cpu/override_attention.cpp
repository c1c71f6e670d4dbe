// Native CPU forms of the decode attention kernels over a ring of f32 (and
// for the values, f16) cache rows, and over the plain f32 or f16 cache whose attended
// positions are slots 0 .. tokens - 1 (the same arithmetic with no wrap and
// no ring start): the store of one token's rows, the scores
// of every query head against the cached keys, and per query head the
// softmax of the score row in place, then the weighted sum of the attended
// value rows. The cache is walked token by token; the query heads of one KV
// head take each slot's row together, so grouped-query attention reads the
// cache once per KV head. The weighted sums are taken over runs of 256
// positions (one work item each), which then add up in position order.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_vector.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Positions of one item of the value phase: query heads that share a KV
// head read each cached row once between them, and runs of positions keep
// every core busy when there are few KV heads.
constexpr int kValueRun = 256;

// kRing: the launch carries a ring start after the capacity and the walk
// wraps at the capacity; otherwise position t is slot t.
template <typename T, bool kRing>
void kv_values_walk(void** args) {
  auto* scores = launch_arg<float*>(args, 0);
  const auto* values = launch_arg<const T*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int heads = launch_arg<int>(args, 3);
  const int kv_heads = launch_arg<int>(args, 4);
  const int head_dim = launch_arg<int>(args, 5);
  const int tokens = launch_arg<int>(args, 6);
  const int capacity = launch_arg<int>(args, 7);
  const int first = kRing ? launch_arg<int>(args, 8) : 0;
  // Query head h reads KV head h / (heads / kv_heads): only a head of the
  // cache when heads is a positive multiple of kv_heads.
  if (heads <= 0 || kv_heads <= 0 || heads < kv_heads || heads % kv_heads != 0 || capacity <= 0) return;
  const int group = heads / kv_heads;
  const std::int64_t row_tokens = tokens > 0 ? tokens : 0;
  // The ring start reduced into [0, capacity) once, so a negative start
  // addresses slots inside the ring too.
  const std::int64_t start = kRing ? ((static_cast<std::int64_t>(first) % capacity) + capacity) % capacity : 0;

  // Softmax of every score row, in place.
  if (tokens > 0) {
    for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t h = begin; h < end; ++h) {
        float* s = scores + h * row_tokens;
        float maximum = -FLT_MAX;
        for (int j = 0; j < tokens; ++j) maximum = std::fmax(maximum, s[j]);
        float sum = 0.0f;
        for (int j = 0; j < tokens; ++j) {
          s[j] = std::exp(s[j] - maximum);
          sum += s[j];
        }
        const float inv = 1.0f / sum;
        for (int j = 0; j < tokens; ++j) s[j] = inv * s[j];
      }
    }, worth_the_pool(static_cast<std::int64_t>(heads) * tokens));
  }
  if (head_dim <= 0) return;

  // Weighted sums: items of a KV head and a run of positions read their rows
  // once, front to back, for every query head of the group, into the run's
  // partial sums; the runs then add up in position order. Each product and
  // sum is rounded on its own, so the level does not change the bits.
  const int runs = tokens > 0 ? (tokens + kValueRun - 1) / kValueRun : 0;
  const std::int64_t items = static_cast<std::int64_t>(kv_heads) * runs;
  std::vector<float> sums(static_cast<std::size_t>(heads) * runs * head_dim);
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t kv_head = item / runs;
      const int run = static_cast<int>(item % runs);
      const int j0 = run * kValueRun, j1 = std::min(tokens, j0 + kValueRun);
      const std::int64_t first_head = kv_head * group;
      for (int g = 0; g < group; ++g) {
        std::memset(sums.data() + ((first_head + g) * runs + run) * head_dim, 0,
                    sizeof(float) * static_cast<std::size_t>(head_dim));
      }
      std::int64_t slot = (start + j0) % capacity;
      for (int j = j0; j < j1; ++j) {
        const T* row = values + (kv_head * capacity + slot) * head_dim;
        for (int g = 0; g < group; ++g) {
          const std::int64_t h = first_head + g;
          float* out = sums.data() + (h * runs + run) * head_dim;
          const float w = scores[h * row_tokens + j];
          if constexpr (sizeof(T) == 2) {
            accumulate_scaled_f16(out, reinterpret_cast<const std::uint16_t*>(row), w, head_dim);
          } else {
            accumulate_scaled(out, row, w, head_dim);
          }
        }
        if (++slot == capacity && kRing) slot = 0;
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * row_tokens * head_dim));
  for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin; h < end; ++h) {
      float* out = output + h * head_dim;
      std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(head_dim));
      for (int run = 0; run < runs; ++run) {
        const float* part = sums.data() + (h * runs + run) * head_dim;
        for (int d = 0; d < head_dim; ++d) out[d] += part[d];
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * runs * head_dim));
}

// Query heads and cached key rows scored together.
constexpr int kScoreHeads = 4;
constexpr int kScoreRows = 4;

// scores[h][t] = scale x (query h . key at slot s(t) of KV head
// h / (heads / kv_heads)), s(t) = (first + t) mod capacity on a ring, t on
// the plain cache. Half keys are widened exactly, a row at a time, and take
// the f32 dot.
template <typename T, bool kRing>
void kv_scores_walk(void** args) {
  const auto* query = launch_arg<const float*>(args, 0);
  const auto* keys = launch_arg<const T*>(args, 1);
  auto* scores = launch_arg<float*>(args, 2);
  const int heads = launch_arg<int>(args, 3);
  const int kv_heads = launch_arg<int>(args, 4);
  const int head_dim = launch_arg<int>(args, 5);
  const int tokens = launch_arg<int>(args, 6);
  const int capacity = launch_arg<int>(args, 7);
  const int first = kRing ? launch_arg<int>(args, 8) : 0;
  const float scale = launch_arg<float>(args, kRing ? 9 : 8);
  if (heads <= 0 || kv_heads <= 0 || heads < kv_heads || heads % kv_heads != 0) return;
  if (first < 0 || capacity <= 0 || tokens <= 0 || head_dim <= 0) return;
  const int group = heads / kv_heads;
  // Items of four consecutive positions of one KV head: four key rows meet
  // the group's queries together (each pair's dot has the single dot's bits).
  const int quads = (tokens + kScoreRows - 1) / kScoreRows;
  const std::int64_t items = static_cast<std::int64_t>(kv_heads) * quads;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> widened(sizeof(T) == 2 ? static_cast<std::size_t>(kScoreRows) * head_dim : 0);
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t kv_head = item / quads;
      const int t0 = static_cast<int>(item % quads) * kScoreRows;
      const int count = std::min(kScoreRows, tokens - t0);
      const float* key[kScoreRows];
      for (int r = 0; r < count; ++r) {
        const int t = t0 + r;
        const std::int64_t slot = kRing ? (static_cast<std::int64_t>(first) + t) % capacity : t;
        const T* row = keys + (kv_head * capacity + slot) * head_dim;
        if constexpr (sizeof(T) == 2) {
          float* wide = widened.data() + static_cast<std::int64_t>(r) * head_dim;
          for (int d = 0; d < head_dim; ++d) wide[d] = qwen_half_value(row[d]);
          key[r] = wide;
        } else {
          key[r] = row;
        }
      }
      for (int g = 0; g < group; g += kScoreHeads) {
        const int heads_here = std::min(kScoreHeads, group - g);
        const float* queries[kScoreHeads];
        for (int k = 0; k < heads_here; ++k) queries[k] = query + (kv_head * group + g + k) * head_dim;
        float dots[kScoreRows * kScoreHeads];
        dot_f32_block(key, count, queries, heads_here, head_dim, dots);
        for (int r = 0; r < count; ++r) {
          for (int k = 0; k < heads_here; ++k) {
            scores[(kv_head * group + g + k) * tokens + t0 + r] = dots[r * heads_here + k] * scale;
          }
        }
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(kv_heads) * tokens * head_dim));
}

}  // namespace

// A slot outside the cache (capacity below 1, a negative position or one at
// or past the capacity) is not written.
void native_kv_store_f32(const LaunchGeometry* geometry, void** args) {
  const auto* current = launch_arg<const float*>(args, 0);
  auto* cache = launch_arg<float*>(args, 1);
  const int kv_heads = launch_arg<int>(args, 2);
  const int head_dim = launch_arg<int>(args, 3);
  const int slot = launch_arg<int>(args, 4);
  const int capacity = launch_arg<int>(args, 5);
  if (slot < 0 || slot >= capacity || head_dim <= 0) return;
  const int heads = geometry != nullptr ? std::min(kv_heads, geometry->grid_x) : kv_heads;
  for (int h = 0; h < heads; ++h) {
    std::memcpy(cache + (static_cast<std::int64_t>(h) * capacity + slot) * head_dim,
                current + static_cast<std::int64_t>(h) * head_dim, sizeof(float) * static_cast<std::size_t>(head_dim));
  }
}

void native_kv_attention_scores_ring(const LaunchGeometry*, void** args) { kv_scores_walk<float, true>(args); }

void native_kv_attention_values_ring(const LaunchGeometry*, void** args) { kv_values_walk<float, true>(args); }

void native_kv_attention_values_f16_ring(const LaunchGeometry*, void** args) {
  kv_values_walk<std::uint16_t, true>(args);
}

void native_kv_attention_scores(const LaunchGeometry*, void** args) { kv_scores_walk<float, false>(args); }

void native_kv_attention_scores_f16(const LaunchGeometry*, void** args) {
  kv_scores_walk<std::uint16_t, false>(args);
}

void native_kv_attention_values(const LaunchGeometry*, void** args) { kv_values_walk<float, false>(args); }

void native_kv_attention_values_f16(const LaunchGeometry*, void** args) {
  kv_values_walk<std::uint16_t, false>(args);
}

}  // namespace tembrisol::v2
