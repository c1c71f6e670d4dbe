// KV caches of every element type for the attention-kernel tests: random
// contents written with the host encoders, element reads in double, guard
// bytes around each cache, corpus launches by name, and a double-precision
// reference attention.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "kernels/attention/kv_layout.h"
#include "quant/small_floats.h"

namespace kv_test {

namespace tv = tembrisol::v2;

inline const char* type_name(int type) {
  switch (type) {
    case tv::kKvTypeF32: return "f32";
    case tv::kKvTypeF16: return "f16";
    case tv::kKvTypeBf16: return "bf16";
    case tv::kKvTypeQ8: return "q8_0";
    default: return "?";
  }
}

// Kernel-name suffix of a cache type: none for f32.
inline std::string type_suffix(int type) {
  switch (type) {
    case tv::kKvTypeF16: return "_f16";
    case tv::kKvTypeBf16: return "_bf16";
    case tv::kKvTypeQ8: return "_q8";
    default: return "";
  }
}

constexpr std::size_t kGuardBytes = 512;
constexpr std::uint8_t kGuardByte = 0xA5;

// Bytes on a 64-byte boundary with a guard zone before and after.
struct Guarded {
  std::unique_ptr<std::uint8_t[], void (*)(void*)> base{nullptr, &std::free};
  std::size_t size = 0;
  explicit Guarded(std::size_t n) : size(n) {
    const std::size_t total = (n + 2 * kGuardBytes + 63) / 64 * 64;
    base.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, total)));
    std::memset(base.get(), kGuardByte, total);
  }
  std::uint8_t* data() const { return base.get() + kGuardBytes; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
      if (base[i] != kGuardByte || base[kGuardBytes + size + i] != kGuardByte) return false;
    }
    return true;
  }
};

struct KvCache {
  int type, kv_heads, capacity, head_dim;
  long long row_bytes;
  Guarded bytes;
  KvCache(int type_, int kv_heads_, int capacity_, int head_dim_)
      : type(type_), kv_heads(kv_heads_), capacity(capacity_), head_dim(head_dim_),
        row_bytes(tv::kv_row_bytes(type_, head_dim_)),
        bytes(static_cast<std::size_t>(tv::kv_row_bytes(type_, head_dim_)) * kv_heads_ * capacity_) {}
  std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* row(int g, int slot) const { return data() + tv::kv_row_index(g, capacity, slot) * row_bytes; }

  // Element d of (g, slot) as the kernels read it (exact in double).
  double element(int g, int slot, int d) const {
    const std::uint8_t* r = row(g, slot);
    std::uint16_t h;
    switch (type) {
      case tv::kKvTypeF32: {
        float f;
        std::memcpy(&f, r + 4 * d, 4);
        return f;
      }
      case tv::kKvTypeF16: std::memcpy(&h, r + 2 * d, 2); return tv::qwen_half_value(h);
      case tv::kKvTypeBf16: std::memcpy(&h, r + 2 * d, 2); return tv::bf16_to_f32(h);
      default: {
        const std::uint8_t* block = r + (d / 32) * tv::kKvQ8BlockBytes;
        std::memcpy(&h, block, 2);
        return static_cast<double>(tv::qwen_half_value(h)) * static_cast<std::int8_t>(block[2 + d % 32]);
      }
    }
  }

  // Every row random: normal values of deviation `sd`; q8_0 rows as random
  // codes with f16 scales giving about that deviation.
  void fill_random(unsigned seed, double sd = 1.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(sd));
    std::uniform_int_distribution<int> code(-127, 127);
    std::uniform_real_distribution<float> scale(0.5f * static_cast<float>(sd) / 73.0f,
                                                1.5f * static_cast<float>(sd) / 73.0f);
    for (int g = 0; g < kv_heads; ++g) {
      for (int s = 0; s < capacity; ++s) {
        std::uint8_t* r = row(g, s);
        for (int d = 0; d < head_dim; ++d) {
          if (type == tv::kKvTypeQ8) {
            std::uint8_t* block = r + (d / 32) * tv::kKvQ8BlockBytes;
            if (d % 32 == 0) {
              const std::uint16_t h = tv::f32_to_half_bits(scale(rng));
              std::memcpy(block, &h, 2);
            }
            block[2 + d % 32] = static_cast<std::uint8_t>(static_cast<std::int8_t>(code(rng)));
            continue;
          }
          const float v = normal(rng);
          if (type == tv::kKvTypeF32) {
            std::memcpy(r + 4 * d, &v, 4);
          } else {
            const std::uint16_t h = type == tv::kKvTypeF16 ? tv::f32_to_half_bits(v) : tv::f32_to_bf16_bits(v);
            std::memcpy(r + 2 * d, &h, 2);
          }
        }
      }
    }
  }
};

inline std::vector<float> random_vector(std::size_t n, unsigned seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Launches the corpus kernel itself (never a native override of the name).
inline int launch_corpus(const std::string& name, unsigned gx, unsigned gy, unsigned threads, void** args) {
  tv::KernelEntryFn entry = nullptr;
  std::uint64_t fibers = 1;
  if (!tv::find_emulated_kernel(name.c_str(), &entry, &fibers)) {
    ADD_FAILURE() << "no emulated kernel " << name;
    return -2;
  }
  return tv::launch_emulated_entry(entry, fibers != 0, gx, gy, threads, 0, args);
}

// Attention of one query head in double: softmax of scale * q . k over the
// given slots, then the weighted value rows. `magnitude` is the sum of
// weight * |v|, the scale of the float rounding a kernel may show.
struct RefHead {
  std::vector<double> output;
  std::vector<double> probabilities;
  std::vector<double> scores;
  std::vector<double> score_magnitudes;  // scale * sum of |q_d k_d| per position
  double magnitude = 0.0;
};

inline RefHead reference_head(const float* query, const KvCache& keys, const KvCache& values, int kv_head,
                              const std::vector<int>& slots, double scale) {
  const int head_dim = keys.head_dim;
  RefHead r;
  r.scores.resize(slots.size());
  r.score_magnitudes.resize(slots.size());
  double maximum = -INFINITY;
  for (std::size_t t = 0; t < slots.size(); ++t) {
    double dot = 0.0, size = 0.0;
    for (int d = 0; d < head_dim; ++d) {
      const double term = static_cast<double>(query[d]) * keys.element(kv_head, slots[t], d);
      dot += term;
      size += std::fabs(term);
    }
    r.scores[t] = dot * scale;
    r.score_magnitudes[t] = size * std::fabs(scale);
    maximum = std::max(maximum, r.scores[t]);
  }
  double sum = 0.0;
  r.probabilities.resize(slots.size());
  for (std::size_t t = 0; t < slots.size(); ++t) sum += r.probabilities[t] = std::exp(r.scores[t] - maximum);
  for (double& p : r.probabilities) p /= sum;
  r.output.assign(head_dim, 0.0);
  for (std::size_t t = 0; t < slots.size(); ++t) {
    for (int d = 0; d < head_dim; ++d) {
      const double v = values.element(kv_head, slots[t], d);
      r.output[d] += r.probabilities[t] * v;
      r.magnitude = std::max(r.magnitude, std::fabs(v));
    }
  }
  return r;
}

// Slots of `tokens` positions: linear, a ring from `first`, or a list.
inline std::vector<int> ring_slots(int tokens, int first, int capacity) {
  std::vector<int> s(tokens);
  for (int t = 0; t < tokens; ++t) s[t] = (first + t) % capacity;
  return s;
}

}  // namespace kv_test
