// Norm, routing, sampling and scaled-add operator exports. Unguarded:
// GpuStatus codes, nothing escapes, the thread's text is left alone.
#include "backend/ops/common_ops.h"
#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

// Each export here wraps one op call in capi_status and returns its int code. Arguments pass
// through unchanged, so any checks on pointers, counts, epsilon or top_k belong to the ops
// themselves.
TEMBRISOL_API int tembrisol_gpu_rms_norm(const float* input, const float* weights, float* output, int elements,
                                         float epsilon, int one_centered) {
  return capi_status([&] { return rms_norm_op(input, weights, output, elements, epsilon, one_centered); });
}

TEMBRISOL_API int tembrisol_gpu_route_topk(const float* logits, int* selected, float* routing_weights, int experts,
                                           int top_k, void* stream) {
  return capi_status([&] { return route_topk_op(logits, selected, routing_weights, experts, top_k, stream); });
}

// Besides the output arrays, the caller supplies two more index and value buffer pairs
// (indices_a/values_a and indices_b/values_b). These go unchanged to sampling_topk_op along with
// count and top_k.
TEMBRISOL_API int tembrisol_gpu_sampling_topk(const float* logits, int* out_indices, float* out_values,
                                              int* indices_a, float* values_a, int* indices_b, float* values_b,
                                              int count, int top_k, void* stream) {
  return capi_status([&] {
    return sampling_topk_op(logits, out_indices, out_values, indices_a, values_a, indices_b, values_b, count, top_k,
                            stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_scaled_add(float* target, const float* source, float scale, int elements) {
  return capi_status([&] { return scaled_add_op(target, source, scale, elements); });
}
