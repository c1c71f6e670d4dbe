// Arithmetic shared by the Gemma 4 kernels: the tanh GELU of the GeGLU
// feed-forward, the warp-row dot of a Q4_0 matrix row, and the block's
// inverse RMS that every Gemma norm starts from.

// 0.5 x (1 + tanh(sqrt(2 / pi) x (x + 0.044715 x^3))), the cube formed left to
// right from 0.044715 x.
__device__ __forceinline__ float gemma_gelu(float x) {
  return 0.5f * x * (1.0f + tanhf(0.7978845608028654f * (x + 0.044715f * x * x * x)));
}

// Lane `lane` of a warp: the products weight(row, i) x vector[i] for
// i = lane, lane + 32, ... below input_size, summed in that order; the weight
// is formed first. Folding the 32 partials (warp_reduce_sum) gives the row's
// dot in lane 0.
__device__ __forceinline__ float gemma_q4_0_row_partial(const unsigned char* __restrict__ packed, long long row,
                                                        const float* __restrict__ vector, int input_size,
                                                        int lane) {
  const long long start = row * (long long)input_size;
  float sum = 0.0f;
  for (int i = lane; i < input_size; i += 32) sum += ggml_q4_0_load(packed, start + i) * vector[i];
  return sum;
}

// The gate and up rows of a GeGLU side by side: both read the same input
// element per step. Returns gelu(gate . x) x (up . x) in lane 0.
__device__ __forceinline__ float gemma_q4_0_geglu_row(const unsigned char* __restrict__ gate,
                                                      const unsigned char* __restrict__ up, long long gate_row,
                                                      long long up_row, const float* __restrict__ input,
                                                      int input_size, int lane) {
  const long long gate_start = gate_row * (long long)input_size;
  const long long up_start = up_row * (long long)input_size;
  float g = 0.0f;
  float u = 0.0f;
  for (int i = lane; i < input_size; i += 32) {
    const float x = input[i];
    g += ggml_q4_0_load(gate, gate_start + i) * x;
    u += ggml_q4_0_load(up, up_start + i) * x;
  }
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    g += __shfl_down_sync(0xffffffffu, g, offset);
    u += __shfl_down_sync(0xffffffffu, u, offset);
  }
  return gemma_gelu(g) * u;
}

// rsqrtf(mean of squares + epsilon) of n values, every thread of the block
// taking part; the value reaches every thread through the block's shared
// float. Blocks of whole warps up to 1024 threads.
__device__ __forceinline__ float gemma_inverse_rms(const float* __restrict__ x, int n, float epsilon) {
  TEMBRISOL_SHARED(float, gemma_inverse);
  float sum = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) sum += x[i] * x[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) gemma_inverse = rsqrtf(sum / (float)n + epsilon);
  __syncthreads();
  return gemma_inverse;
}
