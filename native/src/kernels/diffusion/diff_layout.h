// Host view of the diffusion kernels' bf16 rounding and fragment slot order:
// the same text the kernels compile (diff_layout.cuh).
#pragma once

#include <bit>
#include <cstdint>

namespace tembrisol::v2 {
#include "kernels/diffusion/diff_layout.cuh"

// The bf16 word the kernels store for v.
inline std::uint16_t diff_bf16_of(float v) { return diff_bf16_bits(std::bit_cast<std::uint32_t>(v)); }
}  // namespace tembrisol::v2
