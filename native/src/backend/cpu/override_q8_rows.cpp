#include "backend/cpu/override_q8_rows.h"

#include <algorithm>
#include <atomic>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "quant/cpu_features.h"
#include "quant/logit_order.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

Q8Activation read_activation(const std::int8_t* codes, const std::uint16_t* scales, int n, bool sums) {
  Q8Activation a;
  a.codes = codes;
  const int groups = n / kQ8BlockValues;
  a.scale.resize(static_cast<std::size_t>(groups));
  for (int g = 0; g < groups; ++g) a.scale[static_cast<std::size_t>(g)] = qwen_half_value(scales[g]);
  if (sums) {
    a.scaled_sum.resize(static_cast<std::size_t>(groups));
    for (int g = 0; g < groups; ++g) {
      int total = 0;
      for (int k = 0; k < kQ8BlockValues; ++k) total += codes[g * kQ8BlockValues + k];
      a.scaled_sum[static_cast<std::size_t>(g)] = a.scale[static_cast<std::size_t>(g)] * static_cast<float>(total);
    }
  }
  return a;
}

Q8Activation read_activation_for(const TypeRows& type, const std::int8_t* codes, const std::uint16_t* scales,
                                 int n) {
  Q8Activation a = read_activation(codes, scales, n, type.sums);
  if (type.halves) {
    const std::size_t halves = static_cast<std::size_t>(n / 16);
    a.half_scale.resize(halves);
    a.half_scaled_sum.resize(halves);
    for (std::size_t h = 0; h < halves; ++h) {
      int total = 0;
      for (int k = 0; k < 16; ++k) total += codes[h * 16 + static_cast<std::size_t>(k)];
      a.half_scale[h] = a.scale[h / 2];
      a.half_scaled_sum[h] = a.scale[h / 2] * static_cast<float>(total);
    }
  }
  if (type.code_offset != 0) {
    const std::size_t quads = static_cast<std::size_t>(n / 4);
    a.quad_bias.resize(quads);
    for (std::size_t q = 0; q < quads; ++q) {
      const int total = codes[4 * q] + codes[4 * q + 1] + codes[4 * q + 2] + codes[4 * q + 3];
      a.quad_bias[q] = -type.code_offset * total;
    }
  }
  return a;
}

int q8_matvec_level() {
  static const int level = (cpu_features() & kCpuAvx512Vnni) != 0 ? 2 : 0;
  return level;
}

namespace {

// Rows [begin, end) into out[0 ..), kDotRows at a time.
void dot_rows(const TypeRows& type, const std::uint8_t* packed, std::int64_t row_bytes, const Q8Activation& a, int n,
              std::int64_t begin, std::int64_t end, float* out) {
  for (std::int64_t r = begin; r < end; r += kDotRows) {
    const int count = static_cast<int>(std::min<std::int64_t>(kDotRows, end - r));
    const std::uint8_t* rows[kDotRows];
    for (int k = 0; k < count; ++k) rows[k] = packed + (r + k) * row_bytes;
    type.dot(rows, count, kDotRows * row_bytes, a, n, out + (r - begin));
  }
}

}  // namespace

void q8_matvec_launch(const TypeRows& type, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* output = launch_arg<float*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  if (n <= 0 || n % kSuperValues != 0 || m <= 0) return;
  Q8Activation a = read_activation_for(type, codes, scales, n);
  const std::int64_t row_bytes = type.bytes_per_256 * (n / kSuperValues);
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    dot_rows(type, packed, row_bytes, a, n, begin, end, output + begin);
  });
}

void q8_lm_head_launch(const TypeRows& type, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* codes = launch_arg<const std::int8_t*>(args, 1);
  const auto* scales = static_cast<const std::uint16_t*>(launch_arg<const void*>(args, 2));
  auto* winners = launch_arg<unsigned long long*>(args, 3);
  const int n = launch_arg<int>(args, 4);
  const int m = launch_arg<int>(args, 5);
  if (n <= 0 || n % kSuperValues != 0 || m <= 0) return;
  Q8Activation a = read_activation_for(type, codes, scales, n);
  const std::int64_t row_bytes = type.bytes_per_256 * (n / kSuperValues);
  std::atomic<std::uint64_t> best{0};
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t local = 0;
    float logits[64];
    for (std::int64_t r = begin; r < end; r += 64) {
      const std::int64_t stop = std::min<std::int64_t>(r + 64, end);
      dot_rows(type, packed, row_bytes, a, n, r, stop, logits);
      for (std::int64_t k = r; k < stop; ++k) {
        local = std::max(local, argmax_winner(logits[k - r], static_cast<std::uint32_t>(k)));
      }
    }
    std::uint64_t seen = best.load(std::memory_order_relaxed);
    while (local > seen && !best.compare_exchange_weak(seen, local, std::memory_order_relaxed)) {
    }
  });
  const std::uint64_t found = best.load(std::memory_order_relaxed);
  if (found > *winners) *winners = found;
}

}  // namespace tembrisol::v2
