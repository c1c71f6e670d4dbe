/*
 * Wraps four corpus kernels as operators. Each one looks up its bound kernel and refuses a missing
 * handle, a null pointer or a bad size with -1. It then packs the addresses of its arguments in
 * the kernel's parameter order and hands them to launch_operator. The exact top-k chains a first
 * pass over the logits with pair passes that shrink the candidate set block by block until one
 * block remains. RMS norm and the scaled add launch on the null stream; routing and top-k use the
 * caller's stream.
 */
#include "backend/ops/common_ops.h"

#include <cstdint>

#include "backend/gpu/kernel_map.h"
#include "backend/ops/op_launch.h"

namespace tembrisol::v2 {
namespace {

// Each block keeps top_k ≤ 256 of its 1,024 inputs, so every pair pass leaves fewer candidates
// than it read and the loop below ends.
constexpr int kTopkBlockItems = 1024;  // 256 threads x 4 candidates
constexpr int kMaxSamplingTopk = 256;
// 256 first-pass blocks of 1,024 items cap count at 262,144 logits.
constexpr int kMaxFirstPassBlocks = 256;

}  // namespace

int rms_norm_op(const float* input, const float* weights, float* output, int elements, float epsilon,
                int one_centered) {
  const KernelHandle handle = required_kernel(RequiredKernel::RmsNorm);
  if (handle == 0) return -1;
  // The kernel would read through null pointers or normalise nothing.
  if (!input || !weights || !output || elements <= 0) return -1;
  // The grid is a single block, so one block normalises the whole vector.
  void* args[] = {&input, &weights, &output, &elements, &epsilon, &one_centered};
  return launch_operator(handle, 1, 1, nullptr, args);
}

int route_topk_op(const float* logits, int* selected, float* routing_weights, int experts, int top_k, void* stream) {
  const KernelHandle handle = required_kernel(RequiredKernel::RouteTopk);
  if (handle == 0) return -1;
  if (!logits || !selected || !routing_weights || experts <= 0 || top_k < 1 || top_k > experts) return -1;
  // The probabilities live in dynamic shared memory, one float per expert.
  const uint64_t shared_bytes = static_cast<uint64_t>(experts) * sizeof(float);
  // The launcher takes the dynamic shared size as 32 bits; for example, 128 experts need 512
  // bytes.
  if (shared_bytes > UINT32_MAX) return -1;
  void* args[] = {&logits, &selected, &routing_weights, &experts, &top_k};
  return launch_operator(handle, 1, 1, stream, args, kOperatorBlock, static_cast<uint32_t>(shared_bytes));
}

int sampling_topk_op(const float* logits, int* out_indices, float* out_values, int* indices_a, float* values_a,
                     int* indices_b, float* values_b, int count, int top_k, void* stream) {
  const KernelHandle first = required_kernel(RequiredKernel::SamplingBlockTopkLogits);
  const KernelHandle pairs = required_kernel(RequiredKernel::SamplingBlockTopkPairs);
  if (first == 0 || pairs == 0) return -1;
  if (!logits || !out_indices || !out_values || !indices_a || !values_a || !indices_b || !values_b) return -1;
  if (count <= 0 || top_k < 1 || top_k > kMaxSamplingTopk || top_k > count) return -1;
  // Example: count 151,936 gives 149 first-pass blocks; with top_k 50 that leaves 7,450
  // candidates, then 8 pair blocks leave 400, and the final single-block pass reduces those.
  const int64_t first_blocks = (static_cast<int64_t>(count) + kTopkBlockItems - 1) / kTopkBlockItems;
  if (first_blocks > kMaxFirstPassBlocks) return -1;
  {
    void* args[] = {&logits, &indices_a, &values_a, &count, &top_k};
    // The first pass writes each block's top_k into pair a. Any launch failure before the last one
    // is reported as -2.
    if (launch_operator(first, static_cast<uint64_t>(first_blocks), 1, stream, args) != 0) return -2;
  }
  // Each pass keeps top_k of every 1,024 candidates, ping-ponging between
  // the two scratch pairs, until one block holds them all.
  int candidates = static_cast<int>(first_blocks) * top_k;
  int* indices[2] = {indices_a, indices_b};
  float* values[2] = {values_a, values_b};
  int current = 0;  // the pair holding the candidates
  while (candidates > kTopkBlockItems) {
    const int blocks = (candidates + kTopkBlockItems - 1) / kTopkBlockItems;
    const int* in_indices = indices[current];
    const float* in_values = values[current];
    int* next_indices = indices[1 - current];
    float* next_values = values[1 - current];
    void* args[] = {&in_indices, &in_values, &next_indices, &next_values, &candidates, &top_k};
    if (launch_operator(pairs, static_cast<uint64_t>(blocks), 1, stream, args) != 0) return -2;
    // Swapping the pair makes this pass's output the next pass's input without any copying.
    current = 1 - current;
    candidates = blocks * top_k;
  }
  const int* in_indices = indices[current];
  const float* in_values = values[current];
  // At most 1,024 candidates remain here, so one block reduces them straight into the caller's
  // outputs, and the launcher's code is returned as is.
  void* args[] = {&in_indices, &in_values, &out_indices, &out_values, &candidates, &top_k};
  return launch_operator(pairs, 1, 1, stream, args);
}

int scaled_add_op(float* target, const float* source, float scale, int elements) {
  const KernelHandle handle = required_kernel(RequiredKernel::ScaledAdd);
  if (handle == 0) return -1;
  if (!target || !source || elements <= 0) return -1;
  void* args[] = {&target, &source, &scale, &elements};
  // One thread per element in blocks of 256; for example, 1,000 elements launch 4 blocks.
  return launch_operator(handle, ceil_div(static_cast<uint64_t>(elements), 256), 1, nullptr, args);
}

}  // namespace tembrisol::v2
