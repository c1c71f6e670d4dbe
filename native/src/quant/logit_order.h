// The one order of logits behind every greedy choice and every top-k list of
// the library: the LM-head argmax kernels and qwen_argmax (both backends),
// the sampling top-k kernels, and the host sampler all rank alike.
//  - A larger logit ranks higher; -0 ranks as +0.
//  - A NaN ranks below every number, -inf included: a greedy choice takes a
//    NaN row only when every row is NaN, and a top-k list puts NaN entries
//    after every real candidate.
//  - Equal logits go to the lower row (token).
// The corpus holds the device copy of these words (logit_order_bits,
// argmax_winner, sampling_sort_key); a test keeps the two in step.
#pragma once

#include <bit>
#include <cstdint>

namespace tembrisol::v2 {

// Unsigned bits whose order is the logit order above; 0 for NaN.
constexpr std::uint32_t logit_order_bits(float logit) noexcept {
  if (logit != logit) return 0u;
  std::uint32_t bits = std::bit_cast<std::uint32_t>(logit);
  if (bits == 0x80000000u) bits = 0u;
  return (bits & 0x80000000u) ? ~bits : (bits ^ 0x80000000u);
}

// The 64-bit winner word of the greedy LM heads: the largest word is the
// highest logit, ties to the lower row. A zero word (the value callers reset
// it to) is below every candidate.
constexpr std::uint64_t argmax_winner(float logit, std::uint32_t row) noexcept {
  return (static_cast<std::uint64_t>(logit_order_bits(logit)) << 32) | (0xFFFFFFFFu - row);
}

constexpr std::uint32_t argmax_winner_row(std::uint64_t word) noexcept {
  return 0xFFFFFFFFu - static_cast<std::uint32_t>(word);
}

// The 64-bit key of a (logit, token) pair of the sampling top-k lists: the
// logit order in the high half, the inverted token in the low half (equal
// logits put the lower token first); 0, below every real candidate, for a
// NaN logit or a missing token (negative).
constexpr std::uint64_t sampling_sort_key(float logit, std::int32_t token) noexcept {
  if (logit != logit || token < 0) return 0u;
  return (static_cast<std::uint64_t>(logit_order_bits(logit)) << 32) |
         static_cast<std::uint32_t>(0x7fffffff - token);
}

// The logit a key stands for (-0 comes back as +0); key 0 gives the NaN with
// bits 0xFFFFFFFF.
constexpr float sampling_key_value(std::uint64_t key) noexcept {
  const std::uint32_t ordered = static_cast<std::uint32_t>(key >> 32);
  return std::bit_cast<float>((ordered & 0x80000000u) ? (ordered ^ 0x80000000u) : ~ordered);
}

// Whether (a, row_a) ranks above (b, row_b): for host-side greedy choices.
constexpr bool logit_ranks_above(float a, std::uint32_t row_a, float b, std::uint32_t row_b) noexcept {
  return argmax_winner(a, row_a) > argmax_winner(b, row_b);
}

// An entry of a device top-k list (sampling_block_topk_logits / _pairs) that
// names a real candidate. Lists carry index -1 for positions past the input
// and the NaN value for NaN logits; both sort after every real candidate, so
// a list's real candidates are its leading entries.
constexpr bool topk_candidate_is_real(std::int32_t index, float value) noexcept {
  return index >= 0 && value == value;
}

// The number of leading real candidates of a top-k list of `count` entries:
// the entries a sampler may draw from.
constexpr int real_topk_candidates(const std::int32_t* indices, const float* values, int count) noexcept {
  int n = 0;
  while (n < count && topk_candidate_is_real(indices[n], values[n])) ++n;
  return n;
}

}  // namespace tembrisol::v2
