// One token through a routed SwiGLU expert layer with NVFP4 weights as two
// block-scaled FP4 GEMMs through cuBLASLt (all gate and up rows stacked, the
// down matrices concatenated along the inner dimension, route weights folded
// into the quantized activations), over plain expert matrices or over
// experts prepared once into a persistent device layout. GPU only.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// Adds the routed expert sum of one token to output (hidden floats).
int nvfp4_moe_cublas(const unsigned long long* gate, const unsigned long long* up, const unsigned long long* down,
                     const float* vector, float* activated, float* output, const float* routing_weights,
                     const float* gate_scales, const float* up_scales, const float* down_scales, void* stream,
                     int hidden, int intermediate, int experts);

// Bytes of one prepared expert: gate-up values and tiles, down values and
// tiles.
uint64_t nvfp4_prepared_expert_bytes(int hidden, int intermediate);
int nvfp4_prepare_expert(const void* gate, const void* up, const void* down, void* destination, void* stream,
                         int hidden, int intermediate);
int nvfp4_moe_persistent(const unsigned long long* experts_table, const float* routing_weights,
                         const float* gate_scales, const float* up_scales, const float* down_scales,
                         const float* vector, float* activated, float* output, void* stream, int hidden,
                         int intermediate, int experts);

// Releases the profile events and forgets them, the totals and the validation
// flag (tests only).
void reset_nvfp4_moe_state_for_testing();

}  // namespace tembrisol::v2
