// Native CPU forms of the decode attention value kernels over a ring of f32
// or f16 value rows: per query head, softmax of the score row in place, then
// the weighted sum of the attended value rows. The cache is walked token by
// token, each slot's row streamed once per query head.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_vector.h"

namespace tembrisol::v2 {
namespace {

template <typename T>
void kv_values_ring(void** args) {
  auto* scores = launch_arg<float*>(args, 0);
  const auto* values = launch_arg<const T*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int heads = launch_arg<int>(args, 3);
  const int kv_heads = launch_arg<int>(args, 4);
  const int head_dim = launch_arg<int>(args, 5);
  const int tokens = launch_arg<int>(args, 6);
  const int capacity = launch_arg<int>(args, 7);
  const int first = launch_arg<int>(args, 8);
  // Query head h reads KV head h / (heads / kv_heads): only a head of the
  // cache when heads is a positive multiple of kv_heads.
  if (heads <= 0 || kv_heads <= 0 || heads < kv_heads || heads % kv_heads != 0 || capacity <= 0) return;
  const int group = heads / kv_heads;
  // The ring start reduced into [0, capacity) once, so a negative start
  // addresses slots inside the ring too.
  const std::int64_t start = ((static_cast<std::int64_t>(first) % capacity) + capacity) % capacity;
  for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin; h < end; ++h) {
      float* s = scores + h * static_cast<std::int64_t>(tokens > 0 ? tokens : 0);
      float* out = output + h * static_cast<std::int64_t>(head_dim > 0 ? head_dim : 0);
      float sum = 0.0f;
      if (tokens > 0) {
        float maximum = -FLT_MAX;
        for (int j = 0; j < tokens; ++j) maximum = std::fmax(maximum, s[j]);
        for (int j = 0; j < tokens; ++j) {
          s[j] = std::exp(s[j] - maximum);
          sum += s[j];
        }
        const float inv = 1.0f / sum;
        for (int j = 0; j < tokens; ++j) s[j] = inv * s[j];
      }
      if (head_dim <= 0) continue;
      std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(head_dim));
      const std::int64_t kv_head = h / group;
      std::int64_t slot = start;
      for (int j = 0; j < tokens; ++j) {
        const T* row = values + (kv_head * capacity + slot) * head_dim;
        if constexpr (sizeof(T) == 2) {
          accumulate_scaled_f16(out, reinterpret_cast<const std::uint16_t*>(row), s[j], head_dim);
        } else {
          accumulate_scaled(out, row, s[j], head_dim);
        }
        if (++slot == capacity) slot = 0;
      }
    }
  });
}

}  // namespace

void native_kv_attention_values_ring(const LaunchGeometry*, void** args) { kv_values_ring<float>(args); }

void native_kv_attention_values_f16_ring(const LaunchGeometry*, void** args) {
  kv_values_ring<std::uint16_t>(args);
}

}  // namespace tembrisol::v2
