// Q8_0 weights (34-byte blocks, element addressing) on f32 activations: one
// block or one warp per output row, two or three token rows sharing each
// weight load, and the gate/up pair with the SwiGLU product fused.

extern "C" __global__ void q8_matvec_transposed(const unsigned char* __restrict__ packed,
                                                const float* __restrict__ vector,
                                                float* __restrict__ output, int input_size,
                                                int output_size) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  const long long start = (long long)row * input_size;
  float sum = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) sum += q80_value(packed, start + i) * vector[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] = sum;
}

extern "C" __global__ void __launch_bounds__(256)
q8_matvec_transposed_warp(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                          float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const long long start = (long long)row * input_size;
  float sum = 0.0f;
  for (int i = lane; i < input_size; i += 32) sum += q80_value(packed, start + i) * vector[i];
  sum = warp_reduce_sum(sum);
  if (lane == 0) output[row] = sum;
}

// `count` token rows (two or three) at vectors + k * input_size, outputs at
// k * output_size.
template <int count>
__device__ __forceinline__ void q8_matvec_tokens(const unsigned char* packed, const float* vectors,
                                                 float* outputs, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const long long start = (long long)row * input_size;
  float sums[count];
#pragma unroll
  for (int k = 0; k < count; ++k) sums[k] = 0.0f;
  for (int i = lane; i < input_size; i += 32) {
    const float weight = q80_value(packed, start + i);
#pragma unroll
    for (int k = 0; k < count; ++k) sums[k] += weight * vectors[(long long)k * input_size + i];
  }
#pragma unroll
  for (int k = 0; k < count; ++k) {
    const float total = warp_reduce_sum(sums[k]);
    if (lane == 0) outputs[(long long)k * output_size + row] = total;
  }
}

extern "C" __global__ void __launch_bounds__(256)
q8_matvec_transposed_pair(const unsigned char* __restrict__ packed, const float* __restrict__ vectors,
                          float* __restrict__ outputs, int input_size, int output_size) {
  q8_matvec_tokens<2>(packed, vectors, outputs, input_size, output_size);
}

extern "C" __global__ void __launch_bounds__(256)
q8_matvec_transposed_triple(const unsigned char* __restrict__ packed, const float* __restrict__ vectors,
                            float* __restrict__ outputs, int input_size, int output_size) {
  q8_matvec_tokens<3>(packed, vectors, outputs, input_size, output_size);
}

extern "C" __global__ void __launch_bounds__(256)
q8_swiglu_transposed_warp(const unsigned char* __restrict__ gate_packed,
                          const unsigned char* __restrict__ up_packed, const float* __restrict__ vector,
                          float* __restrict__ output, int input_size, int output_size) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const long long start = (long long)row * input_size;
  float gate = 0.0f, up = 0.0f;
  for (int i = lane; i < input_size; i += 32) {
    const float x = vector[i];
    gate += q80_value(gate_packed, start + i) * x;
    up += q80_value(up_packed, start + i) * x;
  }
  gate = warp_reduce_sum(gate);
  up = warp_reduce_sum(up);
  if (lane == 0) output[row] = silu_times(gate, up);
}
