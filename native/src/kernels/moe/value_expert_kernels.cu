// Value-expert (MoVA) kernels: each selected expert is a whole matrix whose
// reduced dot goes through SiLU; one block per output channel (and token) walks
// the experts, weights each SiLU by its route and adds the sum into the output,
// so a host partial for the experts missing from the device can join it.

template <float (*decode)(const unsigned char*, long long)>
__device__ __forceinline__ float value_experts_sum(const unsigned long long* ptrs, const float* weights,
                                                   const float* vector, long long first, int count, int row,
                                                   int input_size) {
  float accumulated = 0.0f;
  for (int k = 0; k < count; ++k) {
    const long long entry = first + k;
    float partial, unused;
    value_row_partials<decode>(expert_matrix(ptrs, entry), nullptr, row, input_size, vector, &partial, &unused);
    partial = block_reduce_sum(partial);
    if (threadIdx.x == 0) accumulated += weights[entry] * expert_silu(partial);
    // The next expert's reduction reuses the shared sums.
    __syncthreads();
  }
  return accumulated;
}

#define TEMBRISOL_VALUE_EXPERTS(prefix, decode)                                                                \
  extern "C" __global__ void prefix##_value_experts(                                                          \
      const unsigned long long* __restrict__ ptrs, const float* __restrict__ weights,                         \
      const float* __restrict__ vector, float* __restrict__ output, int input_size, int output_size,          \
      int experts) {                                                                                          \
    const int row = blockIdx.x;                                                                               \
    if (row >= output_size) return;                                                                           \
    const float sum = value_experts_sum<decode>(ptrs, weights, vector, 0, experts, row, input_size);          \
    if (threadIdx.x == 0) output[row] += sum;                                                                 \
  }                                                                                                           \
  extern "C" __global__ void prefix##_value_experts_rows(                                                     \
      const unsigned long long* __restrict__ ptrs, const float* __restrict__ weights,                         \
      const int* __restrict__ counts, const float* __restrict__ vectors, float* __restrict__ output,          \
      int input_size, int output_size, int top_k, int rows) {                                                 \
    const int row = blockIdx.x;                                                                               \
    const int token = blockIdx.y;                                                                             \
    if (row >= output_size || token >= rows) return;                                                          \
    const int count = top_k > 0 ? route_count(counts, token, top_k) : 0;                                      \
    const float sum = value_experts_sum<decode>(ptrs, weights, vectors + (long long)token * input_size,       \
                                                (long long)token * top_k, count, row, input_size);            \
    if (threadIdx.x == 0) output[(long long)token * output_size + row] += sum;                                \
  }

TEMBRISOL_VALUE_EXPERTS(q4k, q4k_value)
TEMBRISOL_VALUE_EXPERTS(q5k, q5k_value)
TEMBRISOL_VALUE_EXPERTS(q6k, q6k_value)
TEMBRISOL_VALUE_EXPERTS(q8, q8_0_value_at)
