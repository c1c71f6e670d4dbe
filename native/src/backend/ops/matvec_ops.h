// Quantized matrix-vector and grouped-expert operators: one weight matrix
// times one f32 vector, or one token through a routed mixture-of-experts
// step, each as one launch of a corpus kernel (two for the PlanarQ4 MoE) on
// the backend its kernel handle names. Results are GpuStatus codes: 0, -1
// bad argument or kernel not bound, -2 launch failed, -3 (PlanarQ4 MoE only)
// second launch failed.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// Weights of `output_size` rows of `input_size` values, row r at absolute
// element r * input_size. The warp kernel (eight rows per block) when the
// kernel map holds it, else the block-per-row kernel.
int matvec_transposed_dispatch(const char* warp_name, const char* plain_name, const void* packed,
                               const float* vector, float* output, int input_size, int output_size,
                               void* stream);
int q8_matvec_transposed(const void* packed, const float* vector, float* output, int input_size,
                         int output_size, void* stream);
int bf16_matvec_transposed(const void* weights, const float* vector, float* output, int input_size,
                           int output_size, void* stream);
int q4k_matvec_subblock(const void* packed, const float* vector, float* output, int input_size,
                        int output_size, void* stream);

// Grouped experts: per-expert device addresses of the matrices.
enum class GroupedAccumulateType { Q4K, Q5K, Q6K, Q8 };
int grouped_accumulate(GroupedAccumulateType type, const unsigned long long* down, const float* activated,
                       float* output, const float* routing_weights, int input_size, int output_size,
                       int experts, void* stream);
int nvfp4_grouped_accumulate(const unsigned long long* down, const float* activated, float* output,
                             const float* routing_weights, int input_size, int output_size, int experts,
                             void* stream);
int q5_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up, const float* vector,
                      float* activated, int input_size, int output_size, int experts, void* stream);
int nvfp4_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up, const float* vector,
                         float* activated, int input_size, int output_size, int experts, void* stream);

// PlanarQ4: nibbles and f16 scales of one matrix; the MoE takes device
// tables of per-expert addresses.
int planar_q4_matvec(const void* nibbles, const uint16_t* scales, const float* vector, float* output,
                     void* stream, int rows, int columns);
int planar_q4_moe(const unsigned long long* gate_up_nibbles, const unsigned long long* gate_up_scales,
                  const unsigned long long* down_nibbles, const unsigned long long* down_scales,
                  const float* routing_weights, const float* vector, const void* reserved,
                  float* intermediate, float* output, void* stream, int experts, int hidden,
                  int intermediate_size);

}  // namespace tembrisol::v2
