// Native CPU forms of the decode attention kernels over a ring of f32 (and
// for the values, f16) cache rows, and over the plain f32 or f16 cache whose attended
// positions are slots 0 .. tokens - 1 (the same arithmetic with no wrap and
// no ring start): the store of one token's rows, the scores
// of every query head against the cached keys, and per query head the
// softmax of the score row in place, then the weighted sum of the attended
// value rows. The cache is walked token by token; the query heads of one KV
// head take each slot's row together, so grouped-query attention reads the
// cache once per KV head.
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

// Output channels one chunk of the value phase covers: query heads that
// share a KV head read each cached row once between them, and slices of the
// channels keep every core busy when there are few KV heads.
constexpr int kChannelSlice = 32;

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

  // Weighted sums: each output channel adds its tokens in logical order.
  const int slices = (head_dim + kChannelSlice - 1) / kChannelSlice;
  const std::int64_t items = static_cast<std::int64_t>(kv_heads) * slices;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t kv_head = item / slices;
      const int d0 = static_cast<int>(item % slices) * kChannelSlice;
      const int width = std::min(kChannelSlice, head_dim - d0);
      const std::int64_t first_head = kv_head * group;
      for (int g = 0; g < group; ++g) {
        std::memset(output + (first_head + g) * head_dim + d0, 0, sizeof(float) * static_cast<std::size_t>(width));
      }
      std::int64_t slot = start;
      for (int j = 0; j < tokens; ++j) {
        const T* row = values + (kv_head * capacity + slot) * head_dim + d0;
        for (int g = 0; g < group; ++g) {
          const std::int64_t h = first_head + g;
          float* out = output + h * head_dim + d0;
          const float w = scores[h * row_tokens + j];
          if constexpr (sizeof(T) == 2) {
            accumulate_scaled_f16(out, reinterpret_cast<const std::uint16_t*>(row), w, width);
          } else {
            accumulate_scaled(out, row, w, width);
          }
        }
        if (++slot == capacity && kRing) slot = 0;
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * row_tokens * head_dim));
}

// Query heads scored against one cached key row at a time.
constexpr int kScoreHeads = 4;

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
  const std::int64_t items = static_cast<std::int64_t>(kv_heads) * tokens;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> widened(sizeof(T) == 2 ? static_cast<std::size_t>(head_dim) : 0);
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t kv_head = item / tokens;
      const int t = static_cast<int>(item % tokens);
      const std::int64_t slot = kRing ? (static_cast<std::int64_t>(first) + t) % capacity : t;
      const T* row = keys + (kv_head * capacity + slot) * head_dim;
      const float* key;
      if constexpr (sizeof(T) == 2) {
        for (int d = 0; d < head_dim; ++d) widened[d] = qwen_half_value(row[d]);
        key = widened.data();
      } else {
        key = row;
      }
      for (int g = 0; g < group; g += kScoreHeads) {
        const int count = std::min(kScoreHeads, group - g);
        const float* queries[kScoreHeads];
        for (int k = 0; k < count; ++k) queries[k] = query + (kv_head * group + g + k) * head_dim;
        float dots[kScoreHeads];
        dot_f32_block(&key, 1, queries, count, head_dim, dots);
        for (int k = 0; k < count; ++k) scores[(kv_head * group + g + k) * tokens + t] = dots[k] * scale;
      }
    }
  }, worth_the_pool(items * head_dim));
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
