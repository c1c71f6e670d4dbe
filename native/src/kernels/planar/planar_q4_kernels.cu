// PlanarQ4 kernels: the library's own 4-bit layout, nibbles and f16 scales in
// two arrays, blocks of 32 values running straight across row ends; byte k of
// a block holds value 2k in its low and value 2k + 1 in its high nibble, and a
// weight is (nibble - 8) * scale. One block per result element; every kernel
// stores its result. Element indices are 64-bit.

__device__ __forceinline__ float planar_q4_weight(const unsigned char* packed, const __half* scales,
                                                  long long i) {
  const int byte = packed[16 * (i >> 5) + ((i & 31) >> 1)];
  const int nibble = (i & 1) ? (byte >> 4) : (byte & 15);
  return (float)(nibble - 8) * __half2float(scales[i >> 5]);
}

// This thread's share of row `row` dotted with x.
__device__ __forceinline__ float planar_q4_row_partial(const unsigned char* packed, const __half* scales,
                                                       long long row, int columns, const float* x) {
  const long long start = row * columns;
  float sum = 0.0f;
  for (int c = threadIdx.x; c < columns; c += blockDim.x) sum += planar_q4_weight(packed, scales, start + c) * x[c];
  return sum;
}

__device__ __forceinline__ const unsigned char* planar_packed(const unsigned long long* table, long long entry) {
  return reinterpret_cast<const unsigned char*>(table[entry]);
}
__device__ __forceinline__ const __half* planar_scales(const unsigned long long* table, long long entry) {
  return reinterpret_cast<const __half*>(table[entry]);
}

extern "C" __global__ void q4_matvec(const unsigned char* __restrict__ packed, const __half* __restrict__ scales,
                                     const float* __restrict__ vector, float* __restrict__ output, int rows,
                                     int columns) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  const float sum = block_reduce_sum(planar_q4_row_partial(packed, scales, row, columns, vector));
  if (threadIdx.x == 0) output[row] = sum;
}

extern "C" __global__ void q4_matmul(const unsigned char* __restrict__ packed, const __half* __restrict__ scales,
                                     const float* __restrict__ vectors, float* __restrict__ output, int rows,
                                     int columns, int tokens) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= rows || token >= tokens) return;
  const float sum =
      block_reduce_sum(planar_q4_row_partial(packed, scales, row, columns, vectors + (long long)token * columns));
  if (threadIdx.x == 0) output[(long long)token * rows + row] = sum;
}

// Up to eight tokens, each weight decoded once for all of them; more than
// eight writes nothing (callers split larger batches).
extern "C" __global__ void q4_matmul_small(const unsigned char* __restrict__ packed,
                                           const __half* __restrict__ scales, const float* __restrict__ vectors,
                                           float* __restrict__ output, int rows, int columns, int tokens) {
  const int row = blockIdx.x;
  if (row >= rows || tokens > 8) return;
  const long long start = (long long)row * columns;
  float partial[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int c = threadIdx.x; c < columns; c += blockDim.x) {
    const float weight = planar_q4_weight(packed, scales, start + c);
#pragma unroll
    for (int t = 0; t < 8; ++t) {
      if (t < tokens) partial[t] += weight * vectors[(long long)t * columns + c];
    }
  }
  for (int t = 0; t < tokens; ++t) {
    const float total = block_reduce_sum(partial[t]);
    if (threadIdx.x == 0) output[(long long)t * rows + row] = total;
    __syncthreads();
  }
}

extern "C" __global__ void q4_batched_matvec(const unsigned long long* __restrict__ packed_addresses,
                                             const unsigned long long* __restrict__ scale_addresses,
                                             const float* __restrict__ vector, float* __restrict__ output, int rows,
                                             int columns, int expert_count) {
  const int row = blockIdx.x;
  const int expert = blockIdx.y;
  if (row >= rows || expert >= expert_count) return;
  const float sum = block_reduce_sum(planar_q4_row_partial(planar_packed(packed_addresses, expert),
                                                           planar_scales(scale_addresses, expert), row, columns,
                                                           vector));
  if (threadIdx.x == 0) output[(long long)expert * rows + row] = sum;
}

extern "C" __global__ void q4_selected_batched_matvec(const unsigned long long* __restrict__ packed_addresses,
                                                      const unsigned long long* __restrict__ scale_addresses,
                                                      const int* __restrict__ selected_ids,
                                                      const float* __restrict__ vector, float* __restrict__ output,
                                                      int rows, int columns, int selected_count) {
  const int row = blockIdx.x;
  const int selected = blockIdx.y;
  if (row >= rows || selected >= selected_count) return;
  const int expert = selected_ids[selected];
  const float sum = block_reduce_sum(planar_q4_row_partial(planar_packed(packed_addresses, expert),
                                                           planar_scales(scale_addresses, expert), row, columns,
                                                           vector));
  if (threadIdx.x == 0) output[(long long)selected * rows + row] = sum;
}

// Fused gate/up matrix of 2 * intermediate_size rows: gate row `intermediate`
// and up row intermediate_size + intermediate, one pass over the vector.
extern "C" __global__ void q4_silu_batched(const unsigned long long* __restrict__ packed_addresses,
                                           const unsigned long long* __restrict__ scale_addresses,
                                           const float* __restrict__ vector, float* __restrict__ output,
                                           int intermediate_size, int columns, int expert_count) {
  const int intermediate = blockIdx.x;
  const int expert = blockIdx.y;
  if (intermediate >= intermediate_size || expert >= expert_count) return;
  const unsigned char* packed = planar_packed(packed_addresses, expert);
  const __half* scales = planar_scales(scale_addresses, expert);
  const long long gate_start = (long long)intermediate * columns;
  const long long up_start = ((long long)intermediate_size + intermediate) * columns;
  float gate = 0.0f, up = 0.0f;
  for (int c = threadIdx.x; c < columns; c += blockDim.x) {
    const float x = vector[c];
    gate += planar_q4_weight(packed, scales, gate_start + c) * x;
    up += planar_q4_weight(packed, scales, up_start + c) * x;
  }
  gate = block_reduce_sum(gate);
  up = block_reduce_sum(up);
  if (threadIdx.x == 0) output[(long long)expert * intermediate_size + intermediate] = silu_times(gate, up);
}

// The route-weighted sum over experts of expert e's matrix times its own
// activations (vectors + e * columns), reduced once.
extern "C" __global__ void q4_batched_weighted_matvec(const unsigned long long* __restrict__ packed_addresses,
                                                      const unsigned long long* __restrict__ scale_addresses,
                                                      const float* __restrict__ vectors,
                                                      const float* __restrict__ routing_weights,
                                                      float* __restrict__ output, int rows, int columns,
                                                      int expert_count) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  float sum = 0.0f;
  for (int e = 0; e < expert_count; ++e) {
    sum += routing_weights[e] * planar_q4_row_partial(planar_packed(packed_addresses, e),
                                                      planar_scales(scale_addresses, e), row, columns,
                                                      vectors + (long long)e * columns);
  }
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] = sum;
}

extern "C" __global__ void q4_selected_weighted_matvec(const unsigned long long* __restrict__ packed_addresses,
                                                       const unsigned long long* __restrict__ scale_addresses,
                                                       const int* __restrict__ selected_ids,
                                                       const float* __restrict__ vectors,
                                                       const float* __restrict__ routing_weights,
                                                       float* __restrict__ output, int rows, int columns,
                                                       int selected_count) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  float sum = 0.0f;
  for (int s = 0; s < selected_count; ++s) {
    const int expert = selected_ids[s];
    sum += routing_weights[s] * planar_q4_row_partial(planar_packed(packed_addresses, expert),
                                                      planar_scales(scale_addresses, expert), row, columns,
                                                      vectors + (long long)s * columns);
  }
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] = sum;
}

// --- Q8 activations --------------------------------------------------------

// Four signed values, each cut to 8 bits, the first in the lowest byte.
__device__ __forceinline__ int pack_signed_chars(int a, int b, int c, int d) {
  return (int)(((unsigned int)a & 0xffu) | (((unsigned int)b & 0xffu) << 8) | (((unsigned int)c & 0xffu) << 16) |
               (((unsigned int)d & 0xffu) << 24));
}

// The exact integer dot of one 32-value weight block and one activation block.
__device__ __forceinline__ int q4_q8_dot_block(const unsigned char* block, const signed char* activations) {
  int dot = 0;
#pragma unroll
  for (int g = 0; g < 8; ++g) {
    const int b0 = block[2 * g];
    const int b1 = block[2 * g + 1];
    const int weights = pack_signed_chars((b0 & 15) - 8, (b0 >> 4) - 8, (b1 & 15) - 8, (b1 >> 4) - 8);
    const int x = load_word4(reinterpret_cast<const unsigned char*>(activations) + 4 * g);
    dot = __dp4a(weights, x, dot);
  }
  return dot;
}

// This thread's share of one row against one activation vector: per block the
// integer dot, then the weight scale, then the activation scale.
__device__ __forceinline__ float planar_q4_q8_row_partial(const unsigned char* packed, const __half* scales,
                                                          const signed char* vectors, const __half* vector_scales,
                                                          long long row, int columns, long long vector_index) {
  const int blocks_per_row = columns >> 5;
  float sum = 0.0f;
  for (int block = threadIdx.x; block < blocks_per_row; block += blockDim.x) {
    const long long weight_block = row * blocks_per_row + block;
    const long long vector_block = vector_index * blocks_per_row + block;
    const int dot = q4_q8_dot_block(packed + 16 * weight_block, vectors + 32 * vector_block);
    sum += (float)dot * __half2float(scales[weight_block]) * __half2float(vector_scales[vector_block]);
  }
  return sum;
}

// vector_count 1: every expert reads the one activation vector; otherwise
// expert e reads vector e.
extern "C" __global__ void q4_q8_batched_matvec(const unsigned long long* __restrict__ packed_addresses,
                                                const unsigned long long* __restrict__ scale_addresses,
                                                const signed char* __restrict__ vectors,
                                                const __half* __restrict__ vector_scales, float* __restrict__ output,
                                                int rows, int columns, int expert_count, int vector_count) {
  const int row = blockIdx.x;
  const int expert = blockIdx.y;
  if (row >= rows || expert >= expert_count) return;
  const float sum = block_reduce_sum(planar_q4_q8_row_partial(
      planar_packed(packed_addresses, expert), planar_scales(scale_addresses, expert), vectors, vector_scales, row,
      columns, vector_count == 1 ? 0 : expert));
  if (threadIdx.x == 0) output[(long long)expert * rows + row] = sum;
}

extern "C" __global__ void q4_q8_batched_weighted_matvec(const unsigned long long* __restrict__ packed_addresses,
                                                         const unsigned long long* __restrict__ scale_addresses,
                                                         const signed char* __restrict__ vectors,
                                                         const __half* __restrict__ vector_scales,
                                                         const float* __restrict__ routing_weights,
                                                         float* __restrict__ output, int rows, int columns,
                                                         int expert_count) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  float sum = 0.0f;
  for (int e = 0; e < expert_count; ++e) {
    sum += routing_weights[e] * planar_q4_q8_row_partial(planar_packed(packed_addresses, e),
                                                         planar_scales(scale_addresses, e), vectors, vector_scales,
                                                         row, columns, e);
  }
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] = sum;
}
