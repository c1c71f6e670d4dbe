// Weight matrices times f32 activations, each weight decoded to float on the
// fly: one block or one warp per output row for one token, four-token tiles
// and bf16 forms for several token rows. Every kernel stores its outputs.

TEMBRISOL_LOWBIT_MATVEC(q2k_matvec_transposed, q2k_value)
TEMBRISOL_LOWBIT_MATVEC(q3k_matvec_transposed, q3k_value)
TEMBRISOL_LOWBIT_MATVEC(q4k_matvec_transposed, q4k_value)
TEMBRISOL_LOWBIT_MATVEC(q5k_matvec_transposed, q5k_value)
TEMBRISOL_LOWBIT_MATVEC(q6k_matvec_transposed, q6k_value)

TEMBRISOL_LOWBIT_MATVEC_WARP(q2k_matvec_transposed_warp, q2k_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(q3k_matvec_transposed_warp, q3k_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(q4k_matvec_transposed_warp, q4k_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(q40_matvec_transposed_warp, ggml_q4_0_load)

TEMBRISOL_LOWBIT_MATMUL_ROWS(q2k_matmul_rows, q2k_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(q3k_matmul_rows, q3k_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(q4k_matmul_rows, q4k_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(q5k_matmul_rows, q5k_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(q6k_matmul_rows, q6k_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(q40_matmul_rows, ggml_q4_0_load)
TEMBRISOL_LOWBIT_MATMUL_ROWS(q20_matmul_rows, q20_value)

// Q5_K and Q6_K rows through the warp row dots (scales once per super-block,
// shared by shuffle). Q5_K rows must be whole super-blocks.
extern "C" __global__ void __launch_bounds__(256)
q5k_matvec_transposed_warp(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                           float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const float sum = warp_reduce_sum(q5k_row_dot_warp(packed, vector, row, input_size, lane));
  if (lane == 0) output[row] = sum;
}

extern "C" __global__ void __launch_bounds__(256)
q6k_matvec_transposed_warp(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                           float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const float sum = warp_reduce_sum(q6k_row_dot_warp(packed, vector, row, input_size, lane));
  if (lane == 0) output[row] = sum;
}

// --- bf16 (rows = output rows, columns = input length) ---------------------------

extern "C" __global__ void bf16_matvec(const unsigned short* __restrict__ weights,
                                       const float* __restrict__ vector, float* __restrict__ output,
                                       int rows, int columns) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  const unsigned short* row_weights = weights + (long long)row * columns;
  float sum = bf16_row_partial(row_weights, vector, columns, threadIdx.x, blockDim.x);
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] = sum;
}

extern "C" __global__ void __launch_bounds__(256)
bf16_matvec_warp(const unsigned short* __restrict__ weights, const float* __restrict__ vector,
                 float* __restrict__ output, int rows, int columns) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= rows) return;
  const unsigned short* row_weights = weights + (long long)row * columns;
  const float sum = warp_reduce_sum(bf16_row_partial(row_weights, vector, columns, lane, 32));
  if (lane == 0) output[row] = sum;
}

// One block per (output row, token).
__device__ __forceinline__ void bf16_row_token(const unsigned short* weights, const float* vectors,
                                               float* output, int output_size, int input_size, int tokens) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= output_size || token >= tokens) return;
  const unsigned short* row_weights = weights + (long long)row * input_size;
  const float* x = vectors + (long long)token * input_size;
  float sum = bf16_row_partial(row_weights, x, input_size, threadIdx.x, blockDim.x);
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[(long long)token * output_size + row] = sum;
}

extern "C" __global__ void bf16_matmul_rows(const unsigned short* __restrict__ matrix,
                                            const float* __restrict__ input, float* __restrict__ output,
                                            int input_size, int output_size, int rows) {
  bf16_row_token(matrix, input, output, output_size, input_size, rows);
}

extern "C" __global__ void bf16_matmul(const unsigned short* __restrict__ weights,
                                       const float* __restrict__ vectors, float* __restrict__ output,
                                       int rows, int columns, int tokens) {
  bf16_row_token(weights, vectors, output, rows, columns, tokens);
}

// Up to eight tokens per launch, each weight read once for all of them; more
// than eight tokens writes nothing (callers split larger batches).
extern "C" __global__ void bf16_matmul_small(const unsigned short* __restrict__ weights,
                                             const float* __restrict__ vectors, float* __restrict__ output,
                                             int rows, int columns, int tokens) {
  const int row = blockIdx.x;
  if (row >= rows || tokens > 8) return;
  const unsigned short* row_weights = weights + (long long)row * columns;
  float partial[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int column = threadIdx.x; column < columns; column += blockDim.x) {
    const float weight = bf16_bits_value(row_weights[column]);
#pragma unroll
    for (int t = 0; t < 8; ++t) {
      if (t < tokens) partial[t] += weight * vectors[(long long)t * columns + column];
    }
  }
  for (int t = 0; t < tokens; ++t) {
    const float total = block_reduce_sum(partial[t]);
    if (threadIdx.x == 0) output[(long long)t * rows + row] = total;
    __syncthreads();
  }
}
