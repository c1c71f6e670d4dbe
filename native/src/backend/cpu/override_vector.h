// Elementwise loops of the attention-value and delta-rule overrides. Every
// lane rounds each product and sum on its own (no fused multiply-add), so the
// scalar, AVX2 and AVX-512 forms give identical bits; the level only sets the
// speed.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// out[d] = v[d] * w + out[d].
void accumulate_scaled(float* out, const float* v, float w, int n);
// The same with IEEE half values, each converted exactly.
void accumulate_scaled_f16(float* out, const std::uint16_t* v, float w, int n);
// out[d] = the IEEE half v[d], converted exactly.
void widen_halves(float* out, const std::uint16_t* v, int n);

// One key row of a delta-rule state: s = decay * state[j], stored back, and
// memory[j] = s * key + memory[j].
void delta_decay_read(float* state, float decay, float key, float* memory, int n);
// s = key * delta[j] + state[j], stored back, and
// core[j] = (s * query) * scale + core[j].
void delta_correct_read_scaled(float* state, float key, const float* delta, float query, float scale, float* core,
                               int n);
// s = key * delta[j] + state[j], stored back, and core[j] = s * query + core[j].
void delta_correct_read(float* state, float key, const float* delta, float query, float* core, int n);

// The row forms above over a whole state of `rows` rows of n: row i with
// keys[i] (and queries[i]), each element's steps and their order over the
// rows the same, so the same bits. scale null: the unscaled correction.
void delta_decay_read_rows(float* state, float decay, const float* keys, float* memory, int rows, int n);
void delta_correct_read_rows(float* state, const float* keys, const float* delta, const float* queries,
                             const float* scale, float* core, int rows, int n);

}  // namespace tembrisol::v2
