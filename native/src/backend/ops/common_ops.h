// Small operators over one common corpus kernel each: RMS norm, the
// softmax top-k router, an exact top-k over logits (a chain of block
// top-k passes) and an in-place scaled add. 0, -1 bad argument or kernel
// not bound, -2 a launch failed.
#pragma once

namespace tembrisol::v2 {

int rms_norm_op(const float* input, const float* weights, float* output, int elements, float epsilon,
                int one_centered);
int route_topk_op(const float* logits, int* selected, float* routing_weights, int experts, int top_k, void* stream);
int sampling_topk_op(const float* logits, int* out_indices, float* out_values, int* indices_a, float* values_a,
                     int* indices_b, float* values_b, int count, int top_k, void* stream);
int scaled_add_op(float* target, const float* source, float scale, int elements);

}  // namespace tembrisol::v2
