// The initial latents of a generation: standard normal values drawn from a
// seed, the same on every platform (SplitMix64 draws, Box-Muller pairs).
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// Fills all n values. The stream starts at seed ^ 0x9E3779B97F4A7C15; each
// pair of draws (u1, u2) gives r cos(2 pi u2) at an even position and r
// sin(2 pi u2) after it, r = sqrt(-2 ln u1), in double and stored as f32.
// With n odd the last sine is dropped.
void fill_gaussian_noise(uint64_t seed, float* values, uint64_t n);

}  // namespace tembrisol::v2
