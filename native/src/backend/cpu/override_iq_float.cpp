// Native CPU forms of the IQ types' products on one f32 activation vector:
// the warp matrix-vector kernels (a decode's projections when the Q8
// activations are switched off) and the greedy LM heads (the head of a type
// without a Q8 head, such as IQ2_XS, IQ2_S and IQ4_XS, always takes these).
//
// Rows of whole 256-value super-blocks go through the host's row dots, which
// decode each weight to the float the corpus's per-value decoder gives and
// sum in their own order. A width that is not whole super-blocks is kept as
// the corpus reads it, one flat run of elements (row r from element r x n),
// and decoded value by value.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_float_rows.h"
#include "backend/cpu/override_kernels.h"
#include "quant/block_formats.h"
#include "quant/logit_order.h"
#include "quant/row_kernels.h"

namespace tembrisol::v2 {
namespace {

float row_dot(const FloatType& t, const std::uint8_t* packed, const float* x, int n, std::int64_t row) {
  if (n % 256 == 0) return weight_row_dot(packed, t.type, x, n, static_cast<std::uint64_t>(row));
  const std::uint64_t start = static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(n);
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += t.value(packed, start + static_cast<std::uint64_t>(i)) * x[i];
  return sum;
}

}  // namespace

void float_matvec(const FloatType& t, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* x = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int n = launch_arg<int>(args, 3);
  const int m = launch_arg<int>(args, 4);
  if (m <= 0) return;
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) output[r] = n > 0 ? row_dot(t, packed, x, n, r) : 0.0f;
  });
}

void float_lm_head(const FloatType& t, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* x = launch_arg<const float*>(args, 1);
  auto* winners = launch_arg<unsigned long long*>(args, 2);
  const int n = launch_arg<int>(args, 3);
  const int m = launch_arg<int>(args, 4);
  if (m <= 0) return;
  std::atomic<std::uint64_t> best{0};
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t local = 0;
    for (std::int64_t r = begin; r < end; ++r) {
      const float logit = n > 0 ? row_dot(t, packed, x, n, r) : 0.0f;
      local = std::max(local, argmax_winner(logit, static_cast<std::uint32_t>(r)));
    }
    raise_winner(best, local);
  });
  const std::uint64_t found = best.load(std::memory_order_relaxed);
  if (found > *winners) *winners = found;
}

namespace {

constexpr FloatType kIq2xxs{GgmlType::IQ2_XXS, &qwen_iq2xxs_value};
constexpr FloatType kIq2xs{GgmlType::IQ2_XS, &qwen_iq2xs_value};
constexpr FloatType kIq2s{GgmlType::IQ2_S, &qwen_iq2s_value};
constexpr FloatType kIq3xxs{GgmlType::IQ3_XXS, &qwen_iq3xxs_value};
constexpr FloatType kIq3s{GgmlType::IQ3_S, &qwen_iq3s_value};
constexpr FloatType kIq4xs{GgmlType::IQ4_XS, &qwen_iq4xs_value};
constexpr FloatType kIq1s{GgmlType::IQ1_S, &qwen_iq1s_value};
constexpr FloatType kIq1m{GgmlType::IQ1_M, &qwen_iq1m_value};

}  // namespace

void native_iq2xxs_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq2xxs, args); }
void native_iq2xs_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq2xs, args); }
void native_iq2s_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq2s, args); }
void native_iq3xxs_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq3xxs, args); }
void native_iq3s_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq3s, args); }
void native_iq4xs_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq4xs, args); }
void native_iq1s_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq1s, args); }
void native_iq1m_matvec_transposed_warp(const LaunchGeometry*, void** args) { float_matvec(kIq1m, args); }
void native_iq2xxs_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kIq2xxs, args); }
void native_iq2xs_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kIq2xs, args); }
void native_iq2s_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kIq2s, args); }
void native_iq3xxs_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kIq3xxs, args); }
void native_iq3s_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kIq3s, args); }
void native_iq4xs_lm_head_argmax_warp(const LaunchGeometry*, void** args) { float_lm_head(kIq4xs, args); }

}  // namespace tembrisol::v2
