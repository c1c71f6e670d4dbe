// NVFP4 cuBLASLt operator exports (matmul and mixture of experts).
// Unguarded: GpuStatus codes, nothing escapes, the thread's text is left
// alone.
#include "backend/ops/nvfp4_lt.h"
#include "backend/ops/nvfp4_moe_ops.h"
#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

TEMBRISOL_API int tembrisol_gpu_nvfp4_matmul_cublas(const void* weights, const float* activations, float* output,
                                                    void* stream, int input_size, int output_size, int tokens,
                                                    float alpha) {
  // Forwards to nvfp4_matmul_cublas. capi_status returns its status, or -1 if any exception other
  // than a thread cancellation escapes.
  return capi_status([&] {
    return nvfp4_matmul_cublas(weights, activations, output, stream, input_size, output_size, tokens, alpha);
  });
}

TEMBRISOL_API int tembrisol_gpu_nvfp4_matmul_cublas_cached(const void* weights, const float* activations,
                                                           float* output, void* stream, int input_size,
                                                           int output_size, int tokens, float alpha) {
  // Takes the same arguments as the uncached matmul and passes them to nvfp4_matmul_cublas_cached;
  // any difference between the two lies inside that function.
  return capi_status([&] {
    return nvfp4_matmul_cublas_cached(weights, activations, output, stream, input_size, output_size, tokens, alpha);
  });
}

TEMBRISOL_API int tembrisol_gpu_nvfp4_moe_cublas(const unsigned long long* gate, const unsigned long long* up,
                                                 const unsigned long long* down, const float* vector,
                                                 float* activated, float* output, const float* routing_weights,
                                                 const float* gate_scales, const float* up_scales,
                                                 const float* down_scales, void* stream, int hidden,
                                                 int intermediate, int experts) {
  // gate, up and down are tables of 64-bit words, each with its own float scale array. activated
  // and output are both caller buffers, passed through with the stream and the shape.
  return capi_status([&] {
    return nvfp4_moe_cublas(gate, up, down, vector, activated, output, routing_weights, gate_scales, up_scales,
                            down_scales, stream, hidden, intermediate, experts);
  });
}

TEMBRISOL_API int tembrisol_gpu_nvfp4_prepare_expert(const void* gate, const void* up, const void* down,
                                                     void* destination, void* stream, int hidden,
                                                     int intermediate) {
  // The three weight pointers and destination are handed over untouched. hidden and intermediate
  // give the expert's shape.
  return capi_status(
      [&] { return nvfp4_prepare_expert(gate, up, down, destination, stream, hidden, intermediate); });
}

TEMBRISOL_API int tembrisol_gpu_nvfp4_moe_persistent(const unsigned long long* experts_table,
                                                     const float* routing_weights, const float* gate_scales,
                                                     const float* up_scales, const float* down_scales,
                                                     const float* vector, float* activated, float* output,
                                                     void* stream, int hidden, int intermediate, int experts) {
  // Takes a single experts_table instead of separate gate, up and down tables, alongside the same
  // three scale arrays and routing weights.
  return capi_status([&] {
    return nvfp4_moe_persistent(experts_table, routing_weights, gate_scales, up_scales, down_scales, vector,
                                activated, output, stream, hidden, intermediate, experts);
  });
}
