// NVFP4 weights on f32 activations: matrix-vector (block and warp per row),
// the fused gate/up SwiGLU of one expert, prompt products per (row, token) and
// in shared-memory tiles, and the NVFP4 grouped routed-expert kernels. The
// per-element walks use nvfp4_value, so every lane of a warp walks a row
// together (rows are whole 64-value blocks, strides multiples of 32).

// The per-expert or per-route second-level scales of the grouped SwiGLU (null
// means 1), applied to the reduced sums before SiLU, which is not linear.
__device__ __forceinline__ float nvfp4_expert_swiglu(float gate, float up, const float* gate_scales,
                                                     const float* up_scales, long long entry) {
  if (gate_scales) gate *= gate_scales[entry];
  if (up_scales) up *= up_scales[entry];
  return expert_silu(gate) * up;
}

extern "C" __global__ void nvfp4_matvec_transposed(const unsigned char* __restrict__ packed,
                                                   const float* __restrict__ vector, float* __restrict__ output,
                                                   int input_size, int output_size, float scale) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  const float sum = block_reduce_sum(nvfp4_row_partial(packed, row, input_size, vector, false));
  if (threadIdx.x == 0) output[row] = sum * scale;
}

// Eight rows per 256-thread block, one warp each. A lane takes whole 16-value
// sub-blocks: one scale decode per 16 values, the eight code bytes as two
// aligned words (a 36-byte block keeps them 4-aligned), the activations as four
// 16-byte loads, and no lane exchange until the final reduction.
extern "C" __global__ void __launch_bounds__(256)
nvfp4_matvec_transposed_warp(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                             float* __restrict__ output, int input_size, int output_size, float scale) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const int subblocks = input_size >> 4;
  const long long row_blocks = (long long)row * (input_size >> 6);
  float sum = 0.0f;
  for (int sb = lane; sb < subblocks; sb += 32) {
    const unsigned char* block = packed + 36 * (row_blocks + (sb >> 2));
    const int sub = sb & 3;
    const float block_scale = ue4m3_to_float(block[sub]);
    const unsigned int lo = (unsigned int)load_word4(block + 4 + 8 * sub);
    const unsigned int hi = (unsigned int)load_word4(block + 8 + 8 * sub);
    const uint4* x4 = reinterpret_cast<const uint4*>(vector + 16 * sb);
    const uint4 xs[4] = {x4[0], x4[1], x4[2], x4[3]};
    const unsigned int x[16] = {xs[0].x, xs[0].y, xs[0].z, xs[0].w, xs[1].x, xs[1].y, xs[1].z, xs[1].w,
                                xs[2].x, xs[2].y, xs[2].z, xs[2].w, xs[3].x, xs[3].y, xs[3].z, xs[3].w};
    float partial = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      partial += fp4_e2m1_to_float((lo >> (8 * k)) & 15u) * __uint_as_float(x[k]);
      partial += fp4_e2m1_to_float((hi >> (8 * k)) & 15u) * __uint_as_float(x[4 + k]);
      partial += fp4_e2m1_to_float((lo >> (8 * k + 4)) & 15u) * __uint_as_float(x[8 + k]);
      partial += fp4_e2m1_to_float((hi >> (8 * k + 4)) & 15u) * __uint_as_float(x[12 + k]);
    }
    sum += partial * block_scale;
  }
  sum = warp_reduce_sum(sum);
  if (lane == 0) output[row] = sum * scale;
}

extern "C" __global__ void nvfp4_swiglu_transposed(const unsigned char* __restrict__ gate_packed,
                                                   const unsigned char* __restrict__ up_packed,
                                                   const float* __restrict__ vector, float* __restrict__ activated,
                                                   int input_size, int output_size, float gate_scale,
                                                   float up_scale) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  float gate = block_reduce_sum(nvfp4_row_partial(gate_packed, row, input_size, vector, false));
  float up = block_reduce_sum(nvfp4_row_partial(up_packed, row, input_size, vector, false));
  if (threadIdx.x == 0) activated[row] = expert_silu(gate * gate_scale) * (up * up_scale);
}

extern "C" __global__ void nvfp4_matmul_rows(const unsigned char* __restrict__ packed,
                                             const float* __restrict__ input, float* __restrict__ output,
                                             int input_size, int output_size, int rows, float scale) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const float sum =
      block_reduce_sum(nvfp4_row_partial(packed, row, input_size, input + (long long)token * input_size, false));
  if (threadIdx.x == 0) output[(long long)token * output_size + row] = sum * scale;
}

// 32 output rows by 32 tokens per block of exactly 256 threads: each weight
// tile is decoded once into shared memory and reused by the 32 tokens. Tiles
// past the matrix or the batch are zero-filled; input_size is a multiple of 32.
extern "C" __global__ void __launch_bounds__(256)
nvfp4_matmul_tiled(const unsigned char* __restrict__ packed, const float* __restrict__ input,
                   float* __restrict__ output, int input_size, int output_size, int rows) {
  // One padding column against bank conflicts.
  TEMBRISOL_SHARED_ARRAY(float, weight_tile, 32 * 33);
  TEMBRISOL_SHARED_ARRAY(float, input_tile, 32 * 33);
  const int row_base = 32 * (int)blockIdx.x;
  const int token_base = 32 * (int)blockIdx.y;
  const int lane_token = threadIdx.x & 31;
  const int row_group = threadIdx.x >> 5;
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k0 = 0; k0 < input_size; k0 += 32) {
    for (int index = threadIdx.x; index < 1024; index += 256) {
      const int local = index >> 5;
      const int k = index & 31;
      const int token = token_base + local;
      input_tile[local * 33 + k] = token < rows ? input[(long long)token * input_size + k0 + k] : 0.0f;
      const int row = row_base + local;
      weight_tile[local * 33 + k] =
          row < output_size ? nvfp4_weight_at(packed, (long long)row * input_size + k0 + k) : 0.0f;
    }
    __syncthreads();
#pragma unroll 4
    for (int k = 0; k < 32; ++k) {
      const float x = input_tile[lane_token * 33 + k];
#pragma unroll
      for (int r = 0; r < 4; ++r) acc[r] += weight_tile[(4 * row_group + r) * 33 + k] * x;
    }
    __syncthreads();
  }
  const int token = token_base + lane_token;
  if (token >= rows) return;
#pragma unroll
  for (int r = 0; r < 4; ++r) {
    const int row = row_base + 4 * row_group + r;
    if (row < output_size) output[(long long)token * output_size + row] = acc[r];
  }
}

// --- grouped routed experts --------------------------------------------------
// Routing arrays and result semantics as the other grouped kernels.

extern "C" __global__ void nvfp4_grouped_swiglu(const unsigned long long* __restrict__ gate_ptrs,
                                                const unsigned long long* __restrict__ up_ptrs,
                                                const float* __restrict__ vector, float* __restrict__ activated,
                                                int input_size, int output_size, int experts,
                                                const float* __restrict__ gate_scales,
                                                const float* __restrict__ up_scales) {
  const int row = blockIdx.x;
  const int expert = blockIdx.y;
  if (row >= output_size || expert >= experts) return;
  const float gate =
      block_reduce_sum(nvfp4_row_partial(expert_matrix(gate_ptrs, expert), row, input_size, vector, false));
  const float up = block_reduce_sum(nvfp4_row_partial(expert_matrix(up_ptrs, expert), row, input_size, vector, false));
  if (threadIdx.x == 0) {
    activated[(long long)expert * output_size + row] = nvfp4_expert_swiglu(gate, up, gate_scales, up_scales, expert);
  }
}

extern "C" __global__ void nvfp4_grouped_swiglu_rows(const unsigned long long* __restrict__ gate_ptrs,
                                                     const unsigned long long* __restrict__ up_ptrs,
                                                     const int* __restrict__ counts, const float* __restrict__ vectors,
                                                     float* __restrict__ activated, int input_size, int output_size,
                                                     int top_k, int rows, const float* __restrict__ gate_scales,
                                                     const float* __restrict__ up_scales) {
  const int row = blockIdx.x;
  const int route = blockIdx.y;
  if (row >= output_size || top_k <= 0) return;
  const int token = route / top_k;
  const int rank = route - token * top_k;
  if (token >= rows || rank >= route_count(counts, token, top_k)) return;
  const float* x = vectors + (long long)token * input_size;
  const float gate = block_reduce_sum(nvfp4_row_partial(expert_matrix(gate_ptrs, route), row, input_size, x, false));
  const float up = block_reduce_sum(nvfp4_row_partial(expert_matrix(up_ptrs, route), row, input_size, x, false));
  if (threadIdx.x == 0) {
    activated[(long long)route * output_size + row] = nvfp4_expert_swiglu(gate, up, gate_scales, up_scales, route);
  }
}

// Warp per row, eight rows per 256-thread block.
extern "C" __global__ void __launch_bounds__(256)
nvfp4_grouped_swiglu_tiled(const unsigned long long* __restrict__ gate_ptrs,
                           const unsigned long long* __restrict__ up_ptrs, const float* __restrict__ vector,
                           float* __restrict__ activated, int input_size, int output_size, int experts,
                           const float* __restrict__ gate_scales, const float* __restrict__ up_scales) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int expert = blockIdx.y;
  if (row >= output_size || expert >= experts) return;
  const float gate =
      warp_reduce_sum(nvfp4_row_partial(expert_matrix(gate_ptrs, expert), row, input_size, vector, true));
  const float up = warp_reduce_sum(nvfp4_row_partial(expert_matrix(up_ptrs, expert), row, input_size, vector, true));
  if (lane == 0) {
    activated[(long long)expert * output_size + row] = nvfp4_expert_swiglu(gate, up, gate_scales, up_scales, expert);
  }
}

// The routing-weighted down partials of `count` entries from `first`.
__device__ __forceinline__ float nvfp4_down_partial(const unsigned long long* down_ptrs, const float* activated,
                                                    const float* weights, long long first, int count, int row,
                                                    int input_size, bool lane_walk) {
  float sum = 0.0f;
  for (int k = 0; k < count; ++k) {
    const long long entry = first + k;
    sum += weights[entry] * nvfp4_row_partial(expert_matrix(down_ptrs, entry), row, input_size,
                                              activated + entry * input_size, lane_walk);
  }
  return sum;
}

extern "C" __global__ void nvfp4_grouped_accumulate(const unsigned long long* __restrict__ down_ptrs,
                                                    const float* __restrict__ activated, float* __restrict__ output,
                                                    const float* __restrict__ weights, int input_size,
                                                    int output_size, int experts) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  const float sum =
      block_reduce_sum(nvfp4_down_partial(down_ptrs, activated, weights, 0, experts, row, input_size, false));
  if (threadIdx.x == 0) output[row] += sum;
}

extern "C" __global__ void nvfp4_grouped_accumulate_rows(const unsigned long long* __restrict__ down_ptrs,
                                                         const float* __restrict__ activated,
                                                         float* __restrict__ output, const float* __restrict__ weights,
                                                         const int* __restrict__ counts, int input_size,
                                                         int output_size, int top_k, int rows) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const int count = top_k > 0 ? route_count(counts, token, top_k) : 0;
  const float sum = block_reduce_sum(
      nvfp4_down_partial(down_ptrs, activated, weights, (long long)token * top_k, count, row, input_size, false));
  if (threadIdx.x == 0) output[(long long)token * output_size + row] += sum;
}

extern "C" __global__ void __launch_bounds__(256)
nvfp4_grouped_accumulate_tiled(const unsigned long long* __restrict__ down_ptrs, const float* __restrict__ activated,
                               float* __restrict__ output, const float* __restrict__ weights, int input_size,
                               int output_size, int experts) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= output_size) return;
  const float sum =
      warp_reduce_sum(nvfp4_down_partial(down_ptrs, activated, weights, 0, experts, row, input_size, true));
  if (lane == 0) output[row] += sum;
}
