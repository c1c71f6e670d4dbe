// DeepSeek4 expert routing and the top-k mask: square-root-softplus router
// scores with bias-steered selection, the clamped SwiGLU of the experts, and
// the selection of the best-scored compressed blocks.
#pragma once

#include <cmath>
#include <cstdint>

namespace tembrisol::v2 {

// Scores sqrt(softplus(logit)). With `select`, ids[0..k) receive the k
// experts of highest score + bias (bias may be null), best first, ties to the
// lower index; otherwise ids are the caller's. weights[j] = score[ids[j]] /
// max(min_denominator, sum of the k scores) x route_scale.
void deepseek4_router_host(const float* logits, const float* bias, uint64_t experts, uint64_t k,
                           float route_scale, float min_denominator, bool select, int32_t* ids,
                           float* weights);

// output = silu(clamp(gate)) x clamp(up), both clamped to [-limit, limit].
void deepseek4_swiglu_host(const float* gate, const float* up, uint64_t count, float limit,
                           float* output);
inline float deepseek4_swiglu_value(float gate, float up, float limit) {
  float a = gate;
  if (a < -limit) a = -limit;
  if (a > limit) a = limit;
  float u = up;
  if (u < -limit) u = -limit;
  if (u > limit) u = limit;
  return (a / (std::exp(-a) + 1.0f)) * u;
}

// mask[i] = 1 for the k highest scores (ties to the lower index), 0 for the
// rest; all ones when k >= n. NaN scores rank below every number.
void mark_top_k(const float* scores, uint64_t n, uint64_t k, uint8_t* mask);

}  // namespace tembrisol::v2
