// Skeletons of the weight kernels on Q8 activations (one token, or up to
// TEMBRISOL_Q8_ROWS token rows), instantiated per weight type with its group
// dot or group decoder and its bytes per 256 values.

#define TEMBRISOL_Q8_ROWS 8

// One block of one to four warps per output row; each thread walks groups.
#define TEMBRISOL_Q8_MATVEC(name, group_fn, stride)                                                 \
  extern "C" __global__ void __launch_bounds__(128) name(                                          \
      const unsigned char* __restrict__ packed, const signed char* __restrict__ vector,            \
      const __half* __restrict__ vector_scales, float* __restrict__ output, int input_size,        \
      int output_size) {                                                                           \
    TEMBRISOL_SHARED_ARRAY(float, warp_sums, TEMBRISOL_MAX_BLOCK_WARPS);                            \
    const int row = blockIdx.x;                                                                    \
    if (row >= output_size) return;                                                                \
    const int groups_per_row = (input_size >> 8) << 3;                                             \
    const unsigned char* row_data = packed + (long long)row * (input_size >> 8) * (stride);        \
    float sum = 0.0f;                                                                              \
    for (int g = threadIdx.x; g < groups_per_row; g += blockDim.x) {                               \
      sum += group_fn(row_data, vector, vector_scales, g);                                         \
    }                                                                                              \
    const int lane = threadIdx.x & 31;                                                             \
    const int warp = threadIdx.x >> 5;                                                             \
    sum = warp_reduce_sum(sum);                                                                    \
    if (lane == 0) warp_sums[warp] = sum;                                                          \
    __syncthreads();                                                                               \
    if (warp != 0) return;                                                                         \
    sum = lane < (int)(blockDim.x >> 5) ? warp_sums[lane] : 0.0f;                                  \
    sum = warp_reduce_sum(sum);                                                                    \
    if (lane == 0) output[row] = sum;                                                              \
  }

// The end of the multi-row kernels: each warp's per-row sums meet in shared
// memory and warp 0 stores the live rows.
__device__ __forceinline__ void q8_rows_store(float (&partial)[TEMBRISOL_Q8_ROWS],
                                              float (*warp_sums)[TEMBRISOL_Q8_ROWS], float* outputs,
                                              int rows, int row, int output_size) {
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
#pragma unroll
  for (int r = 0; r < TEMBRISOL_Q8_ROWS; ++r) {
    const float sum = warp_reduce_sum(partial[r]);
    if (lane == 0) warp_sums[warp][r] = sum;
  }
  __syncthreads();
  if (warp != 0) return;
  const int warps = (int)(blockDim.x >> 5);
#pragma unroll
  for (int r = 0; r < TEMBRISOL_Q8_ROWS; ++r) {
    float sum = lane < warps ? warp_sums[lane][r] : 0.0f;
    sum = warp_reduce_sum(sum);
    if (lane == 0 && r < rows) outputs[(long long)r * output_size + row] = sum;
  }
}

// Up to eight token rows (more are neither computed nor stored); each weight
// group is decoded once (`group_step` names the decoder and the combination)
// and dotted against every live row.
#define TEMBRISOL_Q8_ROWS_KERNEL(name, decode_fn, stride, group_step)                               \
  extern "C" __global__ void __launch_bounds__(128) name(                                          \
      const unsigned char* __restrict__ packed, const signed char* __restrict__ vectors,           \
      const __half* __restrict__ vector_scales, float* __restrict__ outputs, int input_size,       \
      int output_size, int rows, int scale_stride) {                                               \
    TEMBRISOL_SHARED_ARRAY(float, warp_sums, TEMBRISOL_MAX_BLOCK_WARPS * TEMBRISOL_Q8_ROWS);        \
    const int row = blockIdx.x;                                                                    \
    if (row >= output_size) return;                                                                \
    const int groups_per_row = (input_size >> 8) << 3;                                             \
    const unsigned char* row_data = packed + (long long)row * (input_size >> 8) * (stride);        \
    float partial[TEMBRISOL_Q8_ROWS];                                                              \
    _Pragma("unroll") for (int r = 0; r < TEMBRISOL_Q8_ROWS; ++r) partial[r] = 0.0f;               \
    for (int g = threadIdx.x; g < groups_per_row; g += blockDim.x) {                               \
      group_step(decode_fn)                                                                        \
    }                                                                                              \
    q8_rows_store(partial, reinterpret_cast<float(*)[TEMBRISOL_Q8_ROWS]>(warp_sums), outputs, rows, \
                  row, output_size);                                                               \
  }

// Activation group g of row r and its scale, inside the group loop.
#define TEMBRISOL_Q8_ROWS_ACTIVATION                                                                \
  int x[8];                                                                                        \
  q8_activation_words(vectors + (long long)r * input_size, g, x);                                  \
  const float activation_scale = __half2float(vector_scales[(long long)r * scale_stride + g]);

#define TEMBRISOL_Q8_ROWS_STEP_SYMMETRIC(decode_fn)                                                 \
  int words[8];                                                                                    \
  float scale_low, scale_high;                                                                     \
  decode_fn(row_data, g, words, &scale_low, &scale_high);                                          \
  _Pragma("unroll") for (int r = 0; r < TEMBRISOL_Q8_ROWS; ++r) {                                  \
    if (r < rows) {                                                                                \
      TEMBRISOL_Q8_ROWS_ACTIVATION                                                                 \
      partial[r] += q8_group_symmetric(words, x, scale_low, scale_high, activation_scale);         \
    }                                                                                              \
  }

// The formats with a minimum (Q2_K, Q4_K, Q5_K): the offsets multiply each
// half's activation sum, which the symmetric formats do not pay for.
#define TEMBRISOL_Q8_ROWS_STEP_MINIMUM(decode_fn)                                                   \
  int words[8];                                                                                    \
  float scale_low, scale_high, offset_low, offset_high;                                            \
  decode_fn(row_data, g, words, &scale_low, &scale_high, &offset_low, &offset_high);               \
  _Pragma("unroll") for (int r = 0; r < TEMBRISOL_Q8_ROWS; ++r) {                                  \
    if (r < rows) {                                                                                \
      TEMBRISOL_Q8_ROWS_ACTIVATION                                                                 \
      partial[r] += q8_group_with_minimum(words, x, scale_low, scale_high, offset_low, offset_high, \
                                          activation_scale);                                       \
    }                                                                                              \
  }

#define TEMBRISOL_Q8_MATVEC_ROWS(name, decode_fn, stride) \
  TEMBRISOL_Q8_ROWS_KERNEL(name, decode_fn, stride, TEMBRISOL_Q8_ROWS_STEP_SYMMETRIC)
#define TEMBRISOL_Q8_MATVEC_ROWS_MIN(name, decode_fn, stride) \
  TEMBRISOL_Q8_ROWS_KERNEL(name, decode_fn, stride, TEMBRISOL_Q8_ROWS_STEP_MINIMUM)
