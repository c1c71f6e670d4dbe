// DeepSeek4 building blocks over caller buffers: RMS normalisation of a row,
// rotary position embedding with YaRN scaling, and IEEE half rounding of the
// cached rows. Pure functions on the calling thread; nothing is allocated.
#pragma once

#include <cstdint>

#include "quant/small_floats.h"

namespace tembrisol::v2 {

struct RopeYarnParams {
  float ext_factor = 0.0f;   // 0 switches YaRN off
  float attn_factor = 1.0f;  // magnitude of every rotated pair
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  uint32_t trained_context = 0;  // 0 switches YaRN off
};

// output = source / sqrt(mean(source^2) + eps), no weight. The sum of squares
// is taken in double (in vector lanes, so its additions run in another order
// than one by one); source and output may be the same buffer.
void rms_norm_host(const float* source, uint64_t count, float eps, float* output);

// Rotates the adjacent pairs of values[0, rotated) in place at `position`
// (an odd count leaves the last value alone). `inverse` rotates backwards.
void rope_yarn_host(float* values, uint64_t rotated, int position, float base, float freq_scale,
                    bool inverse, const RopeYarnParams* params);

// The rotation of rope_yarn_host at one position as a table: the scaled
// cosine and sine of each of the rotated / 2 pairs (the sine negated when
// `inverse`). Rows of one layer and position share it; rope_apply then gives
// rope_yarn_host's bits.
void rope_yarn_table(uint64_t rotated, int position, float base, float freq_scale, bool inverse,
                     const RopeYarnParams* params, float* cosines, float* sines);
void rope_apply(float* values, uint64_t rotated, const float* cosines, const float* sines);

// The cached rows are stored as IEEE halves, rounded to nearest even.
inline uint16_t f32_to_f16_bits(float f) noexcept { return f32_to_half_bits(f); }
inline float f16_bits_to_f32(uint16_t h) noexcept { return qwen_half_value(h); }

}  // namespace tembrisol::v2
