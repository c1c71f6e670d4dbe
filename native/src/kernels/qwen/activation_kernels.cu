// Activation quantization to Q8 (int8 codes, one f16 scale per 32 values),
// RMS norms, the SiLU-gated product and the scaled add.

// One vector: block b is group b, lane l is activation 32b + l (32 threads).
extern "C" __global__ void quantize_q8_blocks(const float* __restrict__ input,
                                              signed char* __restrict__ output,
                                              __half* __restrict__ scales, int elements) {
  const int lane = threadIdx.x & 31;
  const int index = (int)blockIdx.x * 32 + lane;
  const float value = index < elements ? input[index] : 0.0f;
  const float scale = q8_group_scale(value);
  if (lane == 0) scales[blockIdx.x] = __float2half(scale);
  if (index < elements) output[index] = q8_code(value, scale);
}

// Rows: blockIdx.y is the row; each warp of the block is one group. Warps
// past the row's last group write nothing: their scale slot may be the next
// row's first scales, or lie past the buffer for the last row.
extern "C" __global__ void quantize_q8_blocks_rows(const float* __restrict__ input,
                                                   signed char* __restrict__ output,
                                                   __half* __restrict__ scales, int elements,
                                                   int scale_stride) {
  const int lane = threadIdx.x & 31;
  const int group = (int)blockIdx.x * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (group >= (elements + 31) >> 5) return;
  const long long row = blockIdx.y;
  const int index = group * 32 + lane;
  const float* row_input = input + row * (long long)elements;
  const float value = index < elements ? row_input[index] : 0.0f;
  const float scale = q8_group_scale(value);
  if (lane == 0) scales[row * (long long)scale_stride + group] = __float2half(scale);
  if (index < elements) output[row * (long long)elements + index] = q8_code(value, scale);
}

// Normalizes one row with the whole block: out = x * rsqrt(mean(x^2) + eps) * w,
// w taken as 1 + weight when one_centered.
__device__ __forceinline__ void rms_norm_row(const float* __restrict__ input,
                                             const float* __restrict__ weights,
                                             float* __restrict__ output, int n, float epsilon,
                                             int one_centered) {
  TEMBRISOL_SHARED(float, inverse_rms);
  float sum = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) sum += input[i] * input[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) inverse_rms = rsqrtf(sum / (float)n + epsilon);
  __syncthreads();
  const float inverse = inverse_rms;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    const float w = one_centered ? 1.0f + weights[i] : weights[i];
    output[i] = input[i] * inverse * w;
  }
}

extern "C" __global__ void rms_norm(const float* __restrict__ input, const float* __restrict__ weights,
                                    float* __restrict__ output, int elements, float epsilon,
                                    int one_centered) {
  rms_norm_row(input, weights, output, elements, epsilon, one_centered);
}

extern "C" __global__ void rms_norm_rows(const float* __restrict__ input,
                                         const float* __restrict__ weights,
                                         float* __restrict__ output, int rows, int columns,
                                         float epsilon, int one_centered) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  const long long offset = (long long)row * columns;
  rms_norm_row(input + offset, weights, output + offset, columns, epsilon, one_centered);
}

extern "C" __global__ void silu_mul(const float* __restrict__ gate_up, float* __restrict__ output,
                                    int elements) {
  const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= elements) return;
  output[i] = silu_times(gate_up[i], gate_up[elements + i]);
}

extern "C" __global__ void silu_mul_batched(const float* __restrict__ gate_up,
                                            float* __restrict__ output, int intermediate_size,
                                            int elements) {
  const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= elements) return;
  const int expert = i / intermediate_size;
  const int j = i - expert * intermediate_size;
  const long long base = (long long)expert * 2 * intermediate_size;
  output[i] = silu_times(gate_up[base + j], gate_up[base + intermediate_size + j]);
}

extern "C" __global__ void scaled_add(float* __restrict__ target, const float* __restrict__ source,
                                      float scale, int elements) {
  const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < elements) target[i] += scale * source[i];
}
