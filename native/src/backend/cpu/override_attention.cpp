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
#include "backend/cpu/override_kv_rows.h"
#include "backend/cpu/override_vector.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Positions of one item of the value phase: query heads that share a KV
// head read each cached row once between them, and runs of positions keep
// every core busy when there are few KV heads.
constexpr int kValueRun = 256;
// Query heads and cached key rows scored together.
constexpr int kScoreHeads = 4;
constexpr int kScoreRows = 4;

// How a walk finds the slot of attended position t: t itself (the plain
// cache), (first + t) mod capacity (the ring) or slots[t] (indexed).
enum class Slots { Linear, Ring, Indexed };

// The launch of a score or value kernel of one cache type and slot mode.
struct Walk {
  KvKind kind = KvKind::F32;
  Slots mode = Slots::Linear;
  const std::uint8_t* cache = nullptr;
  const int* slots = nullptr;
  int heads = 0, kv_heads = 0, head_dim = 0, tokens = 0, capacity = 0, first = 0;

  std::int64_t slot(int t) const {
    switch (mode) {
      case Slots::Ring: return (static_cast<std::int64_t>(first) + t) % capacity;
      case Slots::Indexed: return slots[t];
      default: return t;
    }
  }
  // Row of (KV head, position t) as floats: the cache itself for f32 rows,
  // else decoded into `buffer`.
  const float* row(std::int64_t kv_head, int t, float* buffer) const {
    const std::uint8_t* at = cache + (kv_head * capacity + slot(t)) * kv_row_bytes(kind, head_dim);
    if (kind == KvKind::F32) return reinterpret_cast<const float*>(at);
    kv_decode_row(kind, at, head_dim, buffer);
    return buffer;
  }
  // The checks every cache type shares; the blocked types need whole
  // 32-value blocks, the turbo ones a width the codec holds.
  bool valid() const {
    if (heads <= 0 || kv_heads <= 0 || heads < kv_heads || heads % kv_heads != 0 || capacity <= 0) return false;
    if (kv_turbo(kind)) return kv_turbo_dim(head_dim);
    if (kind == KvKind::Q8) return head_dim > 0 && head_dim % kKvBlockValues == 0;
    return true;
  }
};

// The corpus's parameter lists: (.., tokens, capacity[, first]) for the
// plain and ring forms, slots after the cache and a count for the indexed.
Walk read_walk(KvKind kind, Slots mode, void** args, bool scores) {
  Walk w;
  w.kind = kind;
  w.mode = mode;
  w.cache = static_cast<const std::uint8_t*>(launch_arg<const void*>(args, 1));
  const int at = mode == Slots::Indexed ? 1 : 0;
  if (mode == Slots::Indexed) w.slots = launch_arg<const int*>(args, 2);
  w.heads = launch_arg<int>(args, 3 + at);
  w.kv_heads = launch_arg<int>(args, 4 + at);
  w.head_dim = launch_arg<int>(args, 5 + at);
  w.tokens = launch_arg<int>(args, 6 + at);
  w.capacity = launch_arg<int>(args, 7 + at);
  if (mode == Slots::Ring) w.first = launch_arg<int>(args, 8);
  (void)scores;
  return w;
}

void kv_values_walk(KvKind kind, Slots mode, void** args) {
  Walk w = read_walk(kind, mode, args, false);
  auto* scores = launch_arg<float*>(args, 0);
  auto* output = launch_arg<float*>(args, mode == Slots::Indexed ? 3 : 2);
  // Query head h reads KV head h / (heads / kv_heads): only a head of the
  // cache when heads is a positive multiple of kv_heads.
  if (!w.valid()) return;
  const bool widened_f32 = kind == KvKind::F32 || kind == KvKind::F16;
  if (mode == Slots::Ring) {
    if (widened_f32) {
      // The ring start reduced into [0, capacity) once, so a negative start
      // addresses slots inside the ring too.
      w.first = static_cast<int>(((static_cast<std::int64_t>(w.first) % w.capacity) + w.capacity) % w.capacity);
    } else if (w.first < 0 || w.first >= w.capacity) {
      return;
    }
  }
  const int heads = w.heads, head_dim = w.head_dim, tokens = w.tokens;
  const int group = heads / w.kv_heads;
  const std::int64_t row_tokens = tokens > 0 ? tokens : 0;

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
  const std::int64_t items = static_cast<std::int64_t>(w.kv_heads) * runs;
  std::vector<float> sums(static_cast<std::size_t>(heads) * runs * head_dim);
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> buffer(static_cast<std::size_t>(head_dim));
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t kv_head = item / runs;
      const int run = static_cast<int>(item % runs);
      const int j0 = run * kValueRun, j1 = std::min(tokens, j0 + kValueRun);
      const std::int64_t first_head = kv_head * group;
      for (int g = 0; g < group; ++g) {
        std::memset(sums.data() + ((first_head + g) * runs + run) * head_dim, 0,
                    sizeof(float) * static_cast<std::size_t>(head_dim));
      }
      for (int j = j0; j < j1; ++j) {
        const float* row = w.row(kv_head, j, buffer.data());
        for (int g = 0; g < group; ++g) {
          const std::int64_t h = first_head + g;
          accumulate_scaled(sums.data() + (h * runs + run) * head_dim, row, scores[h * row_tokens + j], head_dim);
        }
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
      // Turbo value rows sum in the rotated domain: one rotation back per head.
      if (kv_turbo(kind)) {
        kv_fwht(out, head_dim);
        for (int d = 0; d < head_dim; ++d) out[d] *= kv_turbo_sign(d, 1u);
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * runs * head_dim));
}

// scores[h][t] = scale x (query h . key at slot s(t) of KV head
// h / (heads / kv_heads)). Rows of other types than f32 are widened exactly
// (each value the product the corpus forms) and take the f32 dot; turbo keys
// meet the query rotated once (sign stream 0, then the transform).
void kv_scores_walk(KvKind kind, Slots mode, void** args) {
  Walk w = read_walk(kind, mode, args, true);
  const auto* query = launch_arg<const float*>(args, 0);
  auto* scores = launch_arg<float*>(args, mode == Slots::Indexed ? 3 : 2);
  const float scale = launch_arg<float>(args, mode == Slots::Linear ? 8 : 9);
  if (!w.valid()) return;
  if (w.first < 0 || w.tokens <= 0 || w.head_dim <= 0) return;
  const int heads = w.heads, head_dim = w.head_dim, tokens = w.tokens;
  const int group = heads / w.kv_heads;
  std::vector<float> rotated;
  if (kv_turbo(kind)) {
    rotated.assign(query, query + static_cast<std::int64_t>(heads) * head_dim);
    for (int h = 0; h < heads; ++h) {
      float* q = rotated.data() + static_cast<std::int64_t>(h) * head_dim;
      for (int d = 0; d < head_dim; ++d) q[d] *= kv_turbo_sign(d, 0u);
      kv_fwht(q, head_dim);
    }
    query = rotated.data();
  }
  // Items of four consecutive positions of one KV head: four key rows meet
  // the group's queries together (each pair's dot has the single dot's bits).
  const int quads = (tokens + kScoreRows - 1) / kScoreRows;
  const std::int64_t items = static_cast<std::int64_t>(w.kv_heads) * quads;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> widened(static_cast<std::size_t>(kScoreRows) * head_dim);
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t kv_head = item / quads;
      const int t0 = static_cast<int>(item % quads) * kScoreRows;
      const int count = std::min(kScoreRows, tokens - t0);
      const float* key[kScoreRows];
      for (int r = 0; r < count; ++r) key[r] = w.row(kv_head, t0 + r, widened.data() + static_cast<std::int64_t>(r) * head_dim);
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
  }, worth_the_pool(static_cast<std::int64_t>(w.kv_heads) * tokens * head_dim));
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

void native_kv_attention_scores(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::F32, Slots::Linear, a); }
void native_kv_attention_values(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::F32, Slots::Linear, a); }
void native_kv_attention_scores_ring(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::F32, Slots::Ring, a); }
void native_kv_attention_values_ring(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::F32, Slots::Ring, a); }
void native_kv_attention_scores_indexed(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::F32, Slots::Indexed, a); }
void native_kv_attention_values_indexed(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::F32, Slots::Indexed, a); }
void native_kv_attention_scores_f16(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::F16, Slots::Linear, a); }
void native_kv_attention_values_f16(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::F16, Slots::Linear, a); }
void native_kv_attention_scores_f16_ring(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::F16, Slots::Ring, a); }
void native_kv_attention_values_f16_ring(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::F16, Slots::Ring, a); }
void native_kv_attention_scores_f16_indexed(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::F16, Slots::Indexed, a); }
void native_kv_attention_values_f16_indexed(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::F16, Slots::Indexed, a); }
void native_kv_attention_scores_bf16(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::BF16, Slots::Linear, a); }
void native_kv_attention_values_bf16(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::BF16, Slots::Linear, a); }
void native_kv_attention_scores_bf16_ring(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::BF16, Slots::Ring, a); }
void native_kv_attention_values_bf16_ring(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::BF16, Slots::Ring, a); }
void native_kv_attention_scores_bf16_indexed(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::BF16, Slots::Indexed, a); }
void native_kv_attention_values_bf16_indexed(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::BF16, Slots::Indexed, a); }
void native_kv_attention_scores_q8(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Q8, Slots::Linear, a); }
void native_kv_attention_scores_q8_ring(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Q8, Slots::Ring, a); }
void native_kv_attention_values_q8_ring(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Q8, Slots::Ring, a); }
void native_kv_attention_scores_q8_indexed(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Q8, Slots::Indexed, a); }
void native_kv_attention_values_q8_indexed(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Q8, Slots::Indexed, a); }
void native_kv_attention_scores_turbo3(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Turbo3, Slots::Linear, a); }
void native_kv_attention_values_turbo3(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Turbo3, Slots::Linear, a); }
void native_kv_attention_scores_turbo3_ring(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Turbo3, Slots::Ring, a); }
void native_kv_attention_values_turbo3_ring(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Turbo3, Slots::Ring, a); }
void native_kv_attention_scores_turbo3_indexed(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Turbo3, Slots::Indexed, a); }
void native_kv_attention_values_turbo3_indexed(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Turbo3, Slots::Indexed, a); }
void native_kv_attention_scores_turbo4(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Turbo4, Slots::Linear, a); }
void native_kv_attention_values_turbo4(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Turbo4, Slots::Linear, a); }
void native_kv_attention_scores_turbo4_ring(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Turbo4, Slots::Ring, a); }
void native_kv_attention_values_turbo4_ring(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Turbo4, Slots::Ring, a); }
void native_kv_attention_scores_turbo4_indexed(const LaunchGeometry*, void** a) { kv_scores_walk(KvKind::Turbo4, Slots::Indexed, a); }
void native_kv_attention_values_turbo4_indexed(const LaunchGeometry*, void** a) { kv_values_walk(KvKind::Turbo4, Slots::Indexed, a); }

}  // namespace tembrisol::v2
