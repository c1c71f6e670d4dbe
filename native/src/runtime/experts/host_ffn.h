// Dense feed-forward blocks computed on the host (layers whose FFN the memory
// plan kept in host memory), and the thread-count rule of every host expert
// and FFN job. Both FFN forms compute out = down . (silu(gate . x) * (up . x))
// with silu(g) = g / (1 + exp(-clamp(g, -80, 80))).
#pragma once

#include <cmath>
#include <cstdint>

#include "quant/ggml_types.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// SiLU as every host expert and FFN path computes it: the clamp bounds the
// exponent only.
inline float host_silu(float g) {
  const float c = g < -80.0f ? -80.0f : (g > 80.0f ? 80.0f : g);
  return g / (1.0f + std::exp(-c));
}

// Threads of one host expert or FFN job: every physical core when a routed
// layer holds IQ codebook experts (IQ2_XXS, IQ2_XS, IQ3_XXS, IQ1_S, IQ3_S,
// IQ2_S, IQ1_M), else the performance cores when there are at least four.
int32_t expert_job_threads(const NativeRuntime& rt);

// The bytes a host path reads for a tensor: the re-encoded host copy of a
// spilled FFN tensor when prepare made one (with the copies' type), else the
// mapped tensor with its own type.
const void* host_weight_source(const NativeRuntime& rt, int64_t tensor, GgmlType* type);

// out[j] = dot(row, vectors[j]) for `count` vectors of n values: the AVX-512
// or AVX2 form when the CPU has it and n is a whole number of its steps, else
// four running sums.
void host_dot_vectors(const float* row, const float* const* vectors, int32_t count, int32_t n, float* out);

// One token: x and out hold H values (the model's embedding length).
void host_ffn_token(NativeRuntime& rt, const LayerPlan& plan, const float* x, float* out);
// rows x H inputs and outputs, row-major; nothing for rows <= 0. Q8_0 and
// K-quant blocks decode each weight row once for all rows; other types run
// row by row through host_ffn_token.
void host_ffn_rows(NativeRuntime& rt, const LayerPlan& plan, const float* x, float* out, int32_t rows);

}  // namespace tembrisol::v2
