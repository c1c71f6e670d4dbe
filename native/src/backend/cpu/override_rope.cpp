// Native CPU forms of the rotary embeddings of the attention inputs: the
// rotate-half rotation alone, and the per-head RMS norm followed by the
// rotation for keys and for queries (whose projection carries the output
// gate beside each head), with one position or with a position per axis,
// for one token or for prompt rows. A pair's angle depends on the position
// and the pair only, so each launch forms the cosines and sines once, on the
// launching thread, and every head reads them; the values are those a
// per-channel computation gives.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"

namespace tembrisol::v2 {
namespace {

// Cosines then sines of pairs 0 .. pairs - 1 over a rotation of `dims`
// channels: angle = position / theta^(2 pair / dims).
struct RotaryTable {
  const float* cosines = nullptr;
  const float* sines = nullptr;
};

// The positions of a multi-axis rotation: pairs interleave the temporal,
// height and width positions while within three times their section, and
// take the temporal one past it (all of them with no sections).
struct RotaryPositions {
  int position = 0, height = 0, width = 0;
  int sections[4] = {0, 0, 0, 0};  // temporal, height, width, extra

  int of_pair(int pair) const {
    const int total = sections[0] + sections[1] + sections[2] + sections[3];
    const int sector = total > 0 ? pair % total : pair;
    const int which = sector % 3;
    if (which == 1 && sector < 3 * sections[1]) return height;
    if (which == 2 && sector < 3 * sections[2]) return width;
    return position;
  }
};

RotaryTable rotary_table(int pairs, int dims, const RotaryPositions& at, float theta) {
  float* t = thread_scratch(kScratchRopeTable, 2 * static_cast<std::size_t>(std::max(pairs, 1)));
  for (int p = 0; p < pairs; ++p) {
    const float angle = static_cast<float>(at.of_pair(p)) /
                        std::pow(theta, static_cast<float>(p) * 2.0f / static_cast<float>(dims));
    t[p] = std::cos(angle);
    t[pairs + p] = std::sin(angle);
  }
  return RotaryTable{t, t + pairs};
}

RotaryTable rotary_table(int pairs, int dims, int position, float theta) {
  RotaryPositions at;
  at.position = at.height = at.width = position;
  return rotary_table(pairs, dims, at, theta);
}

float head_inverse_rms(const float* x, int n, float epsilon) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i]);
    sum += v * v;
  }
  return 1.0f / std::sqrt(static_cast<float>(sum / static_cast<double>(n)) + epsilon);
}

// The first channels rotated of the norm-and-rotate kernels: min(rotary_dim,
// head_dim), never past the head.
inline int rotated_channels(int rotary_dim, int head_dim) { return std::max(0, std::min(rotary_dim, head_dim)); }

// Normalise one head into the thread's scratch, then rotate its first r
// channels into `destination` (pairs i and i + r / 2; for an odd r the last
// rotated channel pairs with channel r / 2).
void rms_rope_head(const float* source, const float* norm_weights, float* destination, int head_dim, int r,
                   const RotaryTable& table, float epsilon) {
  float* n = thread_scratch(kScratchRopeHead, static_cast<std::size_t>(head_dim));
  const float inv = head_inverse_rms(source, head_dim, epsilon);
  for (int i = 0; i < head_dim; ++i) n[i] = (inv * source[i]) * norm_weights[i];
  const int half = r / 2;
  for (int i = 0; i < head_dim; ++i) {
    if (i >= r) {
      destination[i] = n[i];
      continue;
    }
    const bool first = i < half;
    const int pair = first ? i : i - half;
    const int partner = first ? i + half : i - half;
    const float c = table.cosines[pair], s = table.sines[pair];
    destination[i] = first ? c * n[i] - s * n[partner] : c * n[i] + s * n[partner];
  }
}

}  // namespace

void native_k2_half_split_rope(const LaunchGeometry*, void** args) {
  const auto* projected = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int heads = launch_arg<int>(args, 2);
  const int head_dim = launch_arg<int>(args, 3);
  const int rotary_dim = launch_arg<int>(args, 4);
  const int position = launch_arg<int>(args, 5);
  const float theta = launch_arg<float>(args, 6);
  if (head_dim <= 0 || heads <= 0) return;
  // Pairs never reach past the head, whatever rotary_dim says.
  const int rotated = rotated_channels(rotary_dim, head_dim);
  const int half = rotated / 2;
  const RotaryTable table = rotary_table(half, rotated, position, theta);
  for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin; h < end; ++h) {
      const float* source = projected + h * head_dim;
      float* out = output + h * head_dim;
      for (int i = 0; i < half; ++i) {
        const float c = table.cosines[i], s = table.sines[i];
        const float a = source[i], b = source[i + half];
        out[i] = c * a - s * b;
        out[i + half] = c * b + s * a;
      }
      for (int i = 2 * half; i < head_dim; ++i) out[i] = source[i];
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * head_dim));
}

namespace {

// The positions of a launch: the plain kernels rotate every pair by
// `position`; the multi-axis ones read three positions and four sections
// from `first` on.
RotaryPositions launch_positions(void** args, int position_arg, bool multi_axis) {
  RotaryPositions at;
  at.position = at.height = at.width = launch_arg<int>(args, position_arg);
  if (multi_axis) {
    const int first = position_arg + 3;  // past theta and epsilon
    at.height = launch_arg<int>(args, first);
    at.width = launch_arg<int>(args, first + 1);
    for (int k = 0; k < 4; ++k) at.sections[k] = launch_arg<int>(args, first + 2 + k);
  }
  return at;
}

void attention_key(void** args, bool multi_axis) {
  const auto* projected = launch_arg<const float*>(args, 0);
  const auto* norm_weights = launch_arg<const float*>(args, 1);
  auto* keys = launch_arg<float*>(args, 2);
  const int heads = launch_arg<int>(args, 3);
  const int head_dim = launch_arg<int>(args, 4);
  const int rotary_dim = launch_arg<int>(args, 5);
  const float theta = launch_arg<float>(args, 7);
  const float epsilon = launch_arg<float>(args, 8);
  if (head_dim <= 0 || heads <= 0) return;
  const int r = rotated_channels(rotary_dim, head_dim);
  const RotaryTable table = rotary_table(r - r / 2, r, launch_positions(args, 6, multi_axis), theta);
  for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin; h < end; ++h) {
      rms_rope_head(projected + h * head_dim, norm_weights, keys + h * head_dim, head_dim, r, table, epsilon);
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * head_dim));
}

void attention_query(void** args, bool multi_axis) {
  const auto* projected = launch_arg<const float*>(args, 0);
  const auto* norm_weights = launch_arg<const float*>(args, 1);
  auto* queries = launch_arg<float*>(args, 2);
  auto* gates = launch_arg<float*>(args, 3);
  const int heads = launch_arg<int>(args, 4);
  const int head_dim = launch_arg<int>(args, 5);
  const int rotary_dim = launch_arg<int>(args, 6);
  const float theta = launch_arg<float>(args, 8);
  const float epsilon = launch_arg<float>(args, 9);
  if (head_dim <= 0 || heads <= 0) return;
  const int r = rotated_channels(rotary_dim, head_dim);
  const RotaryTable table = rotary_table(r - r / 2, r, launch_positions(args, 7, multi_axis), theta);
  for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin; h < end; ++h) {
      const float* source = projected + h * 2 * head_dim;
      rms_rope_head(source, norm_weights, queries + h * head_dim, head_dim, r, table, epsilon);
      for (int i = 0; i < head_dim; ++i) gates[h * head_dim + i] = source[head_dim + i];
    }
  }, worth_the_pool(3 * static_cast<std::int64_t>(heads) * head_dim));
}

}  // namespace

void native_qwen_attention_key(const LaunchGeometry*, void** args) { attention_key(args, false); }
void native_qwen_attention_query(const LaunchGeometry*, void** args) { attention_query(args, false); }
void native_qwen_attention_key_mrope(const LaunchGeometry*, void** args) { attention_key(args, true); }
void native_qwen_attention_query_mrope(const LaunchGeometry*, void** args) { attention_query(args, true); }

// Prompt rows of text tokens ("_mrope_rows" kernels): row r = grid y sits at
// position + r on every axis, which makes the multi-axis sections inert, so
// each row is the plain norm and rotation at its own position. Work items
// are (row, head) pairs; a chunk forms a row's table when it reaches it.
namespace {

template <typename Head>
void rope_rows(int rows, int heads, int head_dim, int rotary_dim, int position, float theta, Head&& head) {
  if (head_dim <= 0 || heads <= 0 || rows <= 0) return;
  const int r = rotated_channels(rotary_dim, head_dim);
  const std::int64_t items = static_cast<std::int64_t>(rows) * heads;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    std::int64_t table_row = -1;
    RotaryTable table;
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t row = i / heads;
      if (row != table_row) {
        table = rotary_table(r - r / 2, r, position + static_cast<int>(row), theta);
        table_row = row;
      }
      head(row, i % heads, r, table);
    }
  }, worth_the_pool(2 * items * head_dim));
}

}  // namespace

void native_qwen_attention_query_mrope_rows(const LaunchGeometry* geometry, void** args) {
  const auto* projected = launch_arg<const float*>(args, 0);
  const auto* norm_weights = launch_arg<const float*>(args, 1);
  auto* queries = launch_arg<float*>(args, 2);
  auto* gates = launch_arg<float*>(args, 3);
  const int heads = launch_arg<int>(args, 4);
  const int head_dim = launch_arg<int>(args, 5);
  const int rotary_dim = launch_arg<int>(args, 6);
  const int position = launch_arg<int>(args, 7);
  const float theta = launch_arg<float>(args, 8);
  const float epsilon = launch_arg<float>(args, 9);
  const std::int64_t projected_stride = launch_arg<int>(args, 16);
  const std::int64_t query_stride = launch_arg<int>(args, 17);
  const std::int64_t gate_stride = launch_arg<int>(args, 18);
  rope_rows(geometry->grid_y, heads, head_dim, rotary_dim, position, theta,
            [&](std::int64_t row, std::int64_t h, int r, const RotaryTable& table) {
              const float* source = projected + row * projected_stride + h * 2 * head_dim;
              rms_rope_head(source, norm_weights, queries + row * query_stride + h * head_dim, head_dim, r, table,
                            epsilon);
              float* gate = gates + row * gate_stride + h * head_dim;
              for (int i = 0; i < head_dim; ++i) gate[i] = source[head_dim + i];
            });
}

void native_qwen_attention_key_mrope_rows(const LaunchGeometry* geometry, void** args) {
  const auto* projected = launch_arg<const float*>(args, 0);
  const auto* norm_weights = launch_arg<const float*>(args, 1);
  auto* keys = launch_arg<float*>(args, 2);
  const int heads = launch_arg<int>(args, 3);
  const int head_dim = launch_arg<int>(args, 4);
  const int rotary_dim = launch_arg<int>(args, 5);
  const int position = launch_arg<int>(args, 6);
  const float theta = launch_arg<float>(args, 7);
  const float epsilon = launch_arg<float>(args, 8);
  const std::int64_t projected_stride = launch_arg<int>(args, 15);
  const std::int64_t key_stride = launch_arg<int>(args, 16);
  rope_rows(geometry->grid_y, heads, head_dim, rotary_dim, position, theta,
            [&](std::int64_t row, std::int64_t h, int r, const RotaryTable& table) {
              rms_rope_head(projected + row * projected_stride + h * head_dim, norm_weights,
                            keys + row * key_stride + h * head_dim, head_dim, r, table, epsilon);
            });
}

}  // namespace tembrisol::v2
