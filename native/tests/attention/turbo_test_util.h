// TurboQuant caches for the attention tests: random code bytes with f16
// scales, rows decoded by the host decoder (the model's own domain), and
// the relative error of a decoded row.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kv_test_util.h"
#include "runtime/kv_dump.h"

namespace kv_test {

inline int turbo_type(int bits) { return bits == 3 ? tv::kKvTypeTurbo3 : tv::kKvTypeTurbo4; }

inline tv::KvCacheType kv_type(int type) { return static_cast<tv::KvCacheType>(type); }

// Every block of every row: an f16 scale in 0.5 .. 1.5 (either sign) and
// random code bytes, so every code value sits at every code position.
inline void fill_turbo_random(KvCache& cache, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> scale(0.5f, 1.5f);
  const int bytes = cache.type == tv::kKvTypeTurbo3 ? tv::kKvTurbo3BlockBytes : tv::kKvTurbo4BlockBytes;
  for (int g = 0; g < cache.kv_heads; ++g) {
    for (int s = 0; s < cache.capacity; ++s) {
      std::uint8_t* row = cache.row(g, s);
      for (int b = 0; b < cache.head_dim / 32; ++b) {
        std::uint8_t* block = row + b * bytes;
        const float value = (rng() & 1 ? -1.0f : 1.0f) * scale(rng);
        const std::uint16_t h = tv::f32_to_half_bits(value);
        std::memcpy(block, &h, 2);
        for (int i = 2; i < bytes; ++i) block[i] = static_cast<std::uint8_t>(rng());
      }
    }
  }
}

// Row (g, slot) decoded and rotated back with sign stream `stream`.
inline std::vector<float> decode_row(const KvCache& cache, int g, int slot, std::uint32_t stream) {
  std::vector<float> out(cache.head_dim);
  tv::decode_kv_row(cache.data(), kv_type(cache.type), tv::kv_row_index(g, cache.capacity, slot),
                    static_cast<std::uint32_t>(cache.head_dim), out.data(), stream);
  return out;
}

// Every row of a cache decoded: [kv_head x capacity + slot][head_dim].
inline std::vector<std::vector<float>> decode_all(const KvCache& cache, std::uint32_t stream) {
  std::vector<std::vector<float>> rows;
  for (int g = 0; g < cache.kv_heads; ++g) {
    for (int s = 0; s < cache.capacity; ++s) rows.push_back(decode_row(cache, g, s, stream));
  }
  return rows;
}

// |a - b|^2 / |b|^2.
inline double relative_error(const float* a, const float* b, int n) {
  double error = 0.0, energy = 0.0;
  for (int i = 0; i < n; ++i) {
    error += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    energy += static_cast<double>(b[i]) * b[i];
  }
  return error / energy;
}

}  // namespace kv_test
