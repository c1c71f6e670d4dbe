// The DeepSeek4 runtime's own kernels: matrix-vector products of IQ1_S, Q8_0
// and Q6_K rows (one warp per row, eight rows per 256-thread block), the
// grouped Q8_0 product of the attention output projection, the grouped
// IQ1_S gate/up product with clamped SwiGLU of cached experts, and an
// element-wise clamped SwiGLU.

__device__ __forceinline__ float ds4_clamped_silu_product(float g, float u, float limit) {
  g = fminf(fmaxf(g, -limit), limit);
  u = fminf(fmaxf(u, -limit), limit);
  return (g / (1.0f + expf(-g))) * u;
}

// Row r of a Q8_0 matrix (blocks of 34 bytes: f16 scale, 32 signed bytes)
// against `vector`: lane l takes value l of every block, four blocks a step.
__device__ __forceinline__ float ds4_q8_row(const unsigned char* row, const float* vector, int blocks, int lane) {
  float partial = 0.0f;
  int b = 0;
  for (; b + 4 <= blocks; b += 4) {
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned char* block = row + (long long)(b + k) * 34;
      const float value = (float)(signed char)block[2 + lane];
      partial += (value * half_at(block)) * vector[(b + k) * 32 + lane];
    }
  }
  for (; b < blocks; ++b) {
    const unsigned char* block = row + (long long)b * 34;
    const float value = (float)(signed char)block[2 + lane];
    partial += (value * half_at(block)) * vector[b * 32 + lane];
  }
  return partial;
}

extern "C" __global__ void ds4_iq1s_matvec(const unsigned char* __restrict__ packed,
                                           const float* __restrict__ vector, float* __restrict__ output,
                                           int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const int blocks = input_size >> 8;
  const unsigned char* base = packed + (long long)row * blocks * 50;
  const int part = lane >> 3;
  const int within = lane & 7;
  float result = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const unsigned char* block = base + (long long)b * 50;
    const float d = half_at(block);
#pragma unroll
    for (int g = 0; g < 8; ++g) {
      const unsigned int header = iq_u16(block + 34 + 2 * g);
      const int quant = ds4_iq1s_quant(block, g, part, within, header);
      result = fmaf(ds4_iq1s_scale(d, header) * ((float)quant + ds4_iq1s_delta(header)),
                    vector[b * 256 + g * 32 + lane], result);
    }
  }
  result = warp_reduce_sum(result);
  if (lane == 0) output[row] = result;
}

// Grid (output_size, experts): one block per (row, expert) over the rows of
// the expert's gate and up matrices, whose device addresses the two tables
// hold; activated[expert x output_size + row] = clamped SwiGLU of the dots.
extern "C" __global__ void ds4_iq1s_grouped_swiglu(const unsigned long long* __restrict__ gate_ptrs,
                                                   const unsigned long long* __restrict__ up_ptrs,
                                                   const float* __restrict__ vector, float* __restrict__ activated,
                                                   int input_size, int output_size, int experts, float limit) {
  const int row = blockIdx.x;
  const int expert = blockIdx.y;
  if (row >= output_size || expert >= experts) return;
  const unsigned char* gate = reinterpret_cast<const unsigned char*>(gate_ptrs[expert]);
  const unsigned char* up = reinterpret_cast<const unsigned char*>(up_ptrs[expert]);
  const long long first = (long long)row * input_size;
  float g = 0.0f;
  float u = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) {
    g += ds4_iq1s_value(gate, first + i) * vector[i];
    u += ds4_iq1s_value(up, first + i) * vector[i];
  }
  g = block_reduce_sum(g);
  u = block_reduce_sum(u);
  if (threadIdx.x == 0) activated[(long long)expert * output_size + row] = ds4_clamped_silu_product(g, u, limit);
}

extern "C" __global__ void ds4_clamped_swiglu(const float* __restrict__ gate, const float* __restrict__ up,
                                              float* __restrict__ output, int size, float limit) {
  const int index = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (index >= size) return;
  output[index] = ds4_clamped_silu_product(gate[index], up[index], limit);
}

extern "C" __global__ void ds4_q8_matvec(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                                         float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const int blocks = input_size >> 5;
  const float partial = ds4_q8_row(packed + (long long)row * blocks * 34, vector, blocks, lane);
  const float sum = warp_reduce_sum(partial);
  if (lane == 0) output[row] = sum;
}

// Row r multiplies the input slice of its group, r / group_rows: the rows of
// the matrix come group_rows at a time, each group over its own input_size
// values.
extern "C" __global__ void ds4_q8_grouped_matvec(const unsigned char* __restrict__ packed,
                                                 const float* __restrict__ vector, float* __restrict__ output,
                                                 int input_size, int output_size, int group_rows) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const int blocks = input_size >> 5;
  const float* source = vector + (long long)(row / group_rows) * input_size;
  const float partial = ds4_q8_row(packed + (long long)row * blocks * 34, source, blocks, lane);
  const float sum = warp_reduce_sum(partial);
  if (lane == 0) output[row] = sum;
}

extern "C" __global__ void ds4_q6k_matvec(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                                          float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  if ((input_size & 255) != 0) {
    if (lane == 0) output[row] = 0.0f;
    return;
  }
  const int blocks = input_size >> 8;
  const unsigned char* base = packed + (long long)row * blocks * 210;
  float partial = 0.0f;
  int b = 0;
  for (; b + 2 <= blocks; b += 2) {
    partial += ds4_q6k_block(base + (long long)b * 210, vector + b * 256, lane);
    partial += ds4_q6k_block(base + (long long)(b + 1) * 210, vector + (b + 1) * 256, lane);
  }
  if (b < blocks) partial += ds4_q6k_block(base + (long long)b * 210, vector + b * 256, lane);
  const float sum = warp_reduce_sum(partial);
  if (lane == 0) output[row] = sum;
}
