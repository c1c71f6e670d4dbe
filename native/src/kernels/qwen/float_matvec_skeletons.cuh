// Skeletons of the weight kernels on f32 activations, one text each for every
// weight type: a type's kernel is an instance with its per-element decoder.
// Kept in a header so that kernel files of other families instantiate them.

// One block per output row; any block of whole warps up to 1024 threads.
#define TEMBRISOL_LOWBIT_MATVEC(name, decode)                                                       \
  extern "C" __global__ void name(const unsigned char* __restrict__ packed,                        \
                                  const float* __restrict__ vector, float* __restrict__ output,    \
                                  int input_size, int output_size) {                               \
    const int row = blockIdx.x;                                                                    \
    if (row >= output_size) return;                                                                \
    const long long start = (long long)row * input_size;                                           \
    float sum = 0.0f;                                                                              \
    for (int i = threadIdx.x; i < input_size; i += blockDim.x) sum += decode(packed, start + i) * vector[i]; \
    sum = block_reduce_sum(sum);                                                                   \
    if (threadIdx.x == 0) output[row] = sum;                                                       \
  }

// One warp per output row, eight rows per 256-thread block.
#define TEMBRISOL_LOWBIT_MATVEC_WARP(name, decode)                                                  \
  extern "C" __global__ void __launch_bounds__(256) name(                                          \
      const unsigned char* __restrict__ packed, const float* __restrict__ vector,                  \
      float* __restrict__ output, int input_size, int output_size) {                               \
    const int lane = threadIdx.x & 31;                                                             \
    const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);                                 \
    if (row >= output_size) return;                                                                \
    const long long start = (long long)row * input_size;                                           \
    float sum = 0.0f;                                                                              \
    for (int i = lane; i < input_size; i += 32) sum += decode(packed, start + i) * vector[i];      \
    sum = warp_reduce_sum(sum);                                                                    \
    if (lane == 0) output[row] = sum;                                                              \
  }

// One block per output row and four tokens: each weight is decoded once and
// used for the tile's live tokens. The four reductions run for every slot so
// that all threads meet the same barriers.
#define TEMBRISOL_LOWBIT_MATMUL_ROWS(name, decode)                                                  \
  extern "C" __global__ void name(const unsigned char* __restrict__ packed,                        \
                                  const float* __restrict__ vectors, float* __restrict__ output,   \
                                  int input_size, int output_size, int rows) {                     \
    const int output_row = blockIdx.x;                                                             \
    const int token_base = (int)blockIdx.y * 4;                                                    \
    if (output_row >= output_size || token_base >= rows) return;                                   \
    const long long start = (long long)output_row * input_size;                                    \
    const int live = min(4, rows - token_base);                                                    \
    const float* x = vectors + (long long)token_base * input_size;                                 \
    float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};                                                   \
    for (int i = threadIdx.x; i < input_size; i += blockDim.x) {                                   \
      const float weight = decode(packed, start + i);                                              \
      _Pragma("unroll") for (int k = 0; k < 4; ++k) {                                              \
        if (k < live) partial[k] += weight * x[(long long)k * input_size + i];                     \
      }                                                                                            \
    }                                                                                              \
    _Pragma("unroll") for (int k = 0; k < 4; ++k) {                                                \
      const float total = block_reduce_sum(partial[k]);                                            \
      if (threadIdx.x == 0 && k < live) output[(long long)(token_base + k) * output_size + output_row] = total; \
    }                                                                                              \
  }
