// Dense products of the Qwen forward passes for weights without a quantized
// activation path: f32, f16 and Q8_0 matrix-vector and matrix-row products,
// the fused Q8_0 SwiGLU rows, and the LM-head argmax over token rows.
//
// Matrices are row-major (row o starts at o x input_size); activation and
// output batches are row-major per token. Warp-per-row kernels give row
// blockIdx.x x 8 + warp to each warp of a 256-thread block and reduce by
// shuffle-down; block-per-row kernels give a row to the block. Weight offsets
// are formed in 64 bits, so large matrices address correctly.

// Block per output row (launched with 1,024 threads for short, wide matrices).
extern "C" __global__ void qwen_f32_matvec(const float* __restrict__ matrix, const float* __restrict__ input,
                                           float* __restrict__ output, int input_size, int output_size) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  const float* weights = matrix + (long long)row * input_size;
  float sum = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) sum += weights[i] * input[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] = sum;
}

extern "C" __global__ void __launch_bounds__(256)
qwen_f32_matvec_warp(const float* __restrict__ matrix, const float* __restrict__ input,
                     float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const float sum =
      warp_reduce_sum(qwen_f32_row_partial(matrix + (long long)row * input_size, input, input_size, lane));
  if (lane == 0) output[row] = sum;
}

// Block per (output row, token): blockIdx.y is the token.
extern "C" __global__ void qwen_f32_matmul_rows(const float* __restrict__ matrix, const float* __restrict__ input,
                                                float* __restrict__ output, int input_size, int output_size,
                                                int rows) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const float* weights = matrix + (long long)row * input_size;
  const float* x = input + (long long)token * input_size;
  float sum = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) sum += weights[i] * x[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[(long long)token * output_size + row] = sum;
}

extern "C" __global__ void __launch_bounds__(256)
qwen_f16_matvec_warp(const unsigned short* __restrict__ matrix, const float* __restrict__ input,
                     float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const unsigned short* weights = matrix + (long long)row * input_size;
  float partial = 0.0f;
  for (int i = lane; i < input_size; i += 32) partial += qwen_f16_bits_value(weights[i]) * input[i];
  const float sum = warp_reduce_sum(partial);
  if (lane == 0) output[row] = sum;
}

extern "C" __global__ void qwen_f16_matmul_rows(const unsigned short* __restrict__ matrix,
                                                const float* __restrict__ input, float* __restrict__ output,
                                                int input_size, int output_size, int rows) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const unsigned short* weights = matrix + (long long)row * input_size;
  const float* x = input + (long long)token * input_size;
  float sum = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) sum += qwen_f16_bits_value(weights[i]) * x[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[(long long)token * output_size + row] = sum;
}

// Warp per (output row, token) over Q8_0 blocks laid end to end over the
// whole matrix: code x scale x activation per element.
extern "C" __global__ void __launch_bounds__(256)
qwen_q8_matmul_rows(const unsigned char* __restrict__ packed, const float* __restrict__ input,
                    float* __restrict__ output, int input_size, int output_size, int rows) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const long long start = (long long)row * input_size;
  const float* x = input + (long long)token * input_size;
  float partial = 0.0f;
  for (int i = lane; i < input_size; i += 32) partial += q80_value(packed, start + i) * x[i];
  const float sum = warp_reduce_sum(partial);
  if (lane == 0) output[(long long)token * output_size + row] = sum;
}

// Gate and up dots of the same columns in one pass; lane 0 writes
// gate x sigmoid(gate) x up.
extern "C" __global__ void __launch_bounds__(256)
qwen_q8_swiglu_rows(const unsigned char* __restrict__ gate_packed, const unsigned char* __restrict__ up_packed,
                    const float* __restrict__ input, float* __restrict__ output, int input_size,
                    int output_size, int rows) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const long long start = (long long)row * input_size;
  const float* x = input + (long long)token * input_size;
  float gate = 0.0f;
  float up = 0.0f;
  for (int i = lane; i < input_size; i += 32) {
    gate += q80_value(gate_packed, start + i) * x[i];
    up += q80_value(up_packed, start + i) * x[i];
  }
  gate = warp_reduce_sum(gate);
  up = warp_reduce_sum(up);
  if (lane == 0) output[(long long)token * output_size + row] = silu_times(gate, up);
}

// Greedy LM heads over token rows: each warp folds its row's winner word into
// the token's caller-zeroed word with one atomic maximum.
extern "C" __global__ void __launch_bounds__(256)
qwen_q8_lm_head_argmax_rows(const unsigned char* __restrict__ packed, const float* __restrict__ vectors,
                            unsigned long long* __restrict__ winners, int input_size, int output_size, int rows) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const long long start = (long long)row * input_size;
  const float* x = vectors + (long long)token * input_size;
  float partial = 0.0f;
  for (int i = lane; i < input_size; i += 32) partial += q80_value(packed, start + i) * x[i];
  const float logit = warp_reduce_sum(partial);
  if (lane == 0) atomicMax(winners + token, argmax_winner(logit, row));
}

extern "C" __global__ void __launch_bounds__(256)
qwen_bf16_lm_head_argmax_rows(const unsigned short* __restrict__ weights, const float* __restrict__ vectors,
                              unsigned long long* __restrict__ winners, int input_size, int output_size,
                              int rows) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const float* x = vectors + (long long)token * input_size;
  const float logit =
      warp_reduce_sum(bf16_row_partial(weights + (long long)row * input_size, x, input_size, lane, 32));
  if (lane == 0) atomicMax(winners + token, argmax_winner(logit, row));
}
