// The mixture-of-experts feed-forward over PlanarQ4 experts on the CPU, for
// one token or for many (token, expert) pairs: the bodies of the two MoE
// exports. They never throw: bad arguments, a failed allocation or a failure
// inside the parallel region give -1 and leave the output untouched.
#pragma once

#include <cstdint>

#include "quant/planar_q4.h"

namespace tembrisol::v2 {

// Team size of the MoE operations on the worker pool: omp_team_limit(), capped at
// the physical cores of the processor topology unless OMP_NUM_THREADS is set
// (at least 1); computed once.
int32_t q4_moe_worker_count();

int32_t q4_moe(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
               const uint8_t* const* down_packed, const uint16_t* const* down_scales, const float* routing_weights,
               const float* vector, float* output, int32_t expert_count, int32_t hidden_size,
               int32_t intermediate_size) noexcept;

int32_t q4_moe_grouped(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
                       const uint8_t* const* down_packed, const uint16_t* const* down_scales,
                       const int32_t* pair_experts, const int32_t* pair_tokens, const float* pair_weights,
                       const float* vectors, float* output, int32_t pair_count, int32_t token_count,
                       int32_t expert_count, int32_t hidden_size, int32_t intermediate_size) noexcept;

}  // namespace tembrisol::v2
