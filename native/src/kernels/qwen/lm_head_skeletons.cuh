// The winner word of the greedy LM heads and their skeletons, instantiated
// per weight type (float activations with a per-element decoder, or Q8
// activations with a group dot).
//
// Winner word: the order-preserving bits of the logit in the high half (the
// unsigned order of those bits is the float order), and 0xffffffff - row in
// the low half, so that equal logits go to the lower row. The winning row is
// the complement of the low half.
//
// Every argmax of the library, on both backends, and the host sampler rank
// logits alike (quant/logit_order.h holds the host copy): -0 ranks as +0, as
// in the sampling top-k keys, and a NaN ranks below every number, -inf
// included (its high half is 0), so a NaN row wins only when all rows are NaN.

__device__ __forceinline__ unsigned int logit_order_bits(float logit) {
  if (isnan(logit)) return 0u;
  unsigned int bits = __float_as_uint(logit);
  if (bits == 0x80000000u) bits = 0u;
  return (bits & 0x80000000u) ? (bits ^ 0xffffffffu) : (bits ^ 0x80000000u);
}

__device__ __forceinline__ unsigned long long argmax_winner(float logit, int row) {
  return ((unsigned long long)logit_order_bits(logit) << 32) |
         (unsigned long long)(0xffffffffu - (unsigned int)row);
}

// Every slot is zeroed before any warp stores, also those of rows past the
// end, so the fold never reads an unset slot.
__device__ __forceinline__ void lm_head_begin(unsigned long long* warp_best) {
  if ((threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = 0ull;
  __syncthreads();
}

// Lane 0 holds the row's reduced dot when `live`; every thread of the block
// calls this (it holds the block's second barrier).
__device__ __forceinline__ void lm_head_finish(unsigned long long* warp_best, bool live, float dot, int row,
                                               unsigned long long* winners) {
  if (live && (threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = argmax_winner(dot, row);
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned long long best = warp_best[0];
    const int warps = (int)((blockDim.x + 31) >> 5);
    for (int w = 1; w < warps; ++w) best = warp_best[w] > best ? warp_best[w] : best;
    atomicMax(winners, best);
  }
}

// Float activations, per-element decoder.
#define TEMBRISOL_LM_HEAD_ARGMAX(name, decode)                                                      \
  extern "C" __global__ void __launch_bounds__(256) name(                                          \
      const unsigned char* __restrict__ packed, const float* __restrict__ vector,                  \
      unsigned long long* __restrict__ winners, int input_size, int output_size) {                 \
    TEMBRISOL_SHARED_ARRAY(unsigned long long, warp_best, TEMBRISOL_MAX_BLOCK_WARPS);               \
    const int lane = threadIdx.x & 31;                                                             \
    const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);                                 \
    lm_head_begin(warp_best);                                                                      \
    const bool live = row < output_size;                                                           \
    float dot = 0.0f;                                                                              \
    if (live) {                                                                                    \
      const long long start = (long long)row * input_size;                                         \
      for (int i = lane; i < input_size; i += 32) dot += decode(packed, start + i) * vector[i];    \
      dot = warp_reduce_sum(dot);                                                                  \
    }                                                                                              \
    lm_head_finish(warp_best, live, dot, row, winners);                                            \
  }

// Q8 activations: the row's 32-value groups through the type's group dot.
#define TEMBRISOL_Q8_LM_HEAD(name, group_fn, stride)                                                \
  extern "C" __global__ void __launch_bounds__(256) name(                                          \
      const unsigned char* __restrict__ packed, const signed char* __restrict__ vector,            \
      const __half* __restrict__ vector_scales, unsigned long long* __restrict__ winners,          \
      int input_size, int output_size) {                                                           \
    TEMBRISOL_SHARED_ARRAY(unsigned long long, warp_best, TEMBRISOL_MAX_BLOCK_WARPS);               \
    const int lane = threadIdx.x & 31;                                                             \
    const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);                                 \
    lm_head_begin(warp_best);                                                                      \
    const bool live = row < output_size;                                                           \
    float dot = 0.0f;                                                                              \
    if (live) {                                                                                    \
      const int groups_per_row = (input_size >> 8) << 3;                                           \
      const unsigned char* row_data = packed + (long long)row * (input_size >> 8) * (stride);      \
      for (int g = lane; g < groups_per_row; g += 32) dot += group_fn(row_data, vector, vector_scales, g); \
      dot = warp_reduce_sum(dot);                                                                  \
    }                                                                                              \
    lm_head_finish(warp_best, live, dot, row, winners);                                            \
  }
