// Device helpers shared by the diffusion kernels.

// bf16 word of v, round to nearest even (diff_layout.cuh).
__device__ __forceinline__ unsigned short diff_f32_to_bf16(float v) { return diff_bf16_bits(__float_as_uint(v)); }

// First index and step of a thread in a 64-bit grid-stride loop.
__device__ __forceinline__ long long diff_grid_first() { return (long long)blockIdx.x * blockDim.x + threadIdx.x; }
__device__ __forceinline__ long long diff_grid_step() { return (long long)blockDim.x * gridDim.x; }

// Sum over the calling warp by a butterfly: every lane gets it.
__device__ __forceinline__ float diff_warp_sum_all(float value) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) value += __shfl_xor_sync(0xffffffffu, value, offset);
  return value;
}
