// Preparation of NVFP4 weights and activations for the block-scaled FP4 GEMM
// (E2M1 values paired by neighbours in one array, E4M3 scales in 128x4 tiles
// in another), the mixture-of-experts glue around the two GEMMs, and two
// validation kernels that recompute a GEMM result with the plain decode.
// Byte and element indices are 64-bit throughout.

// Re-pairs the 32 code bytes of one NVFP4 block (values eight apart share a
// byte) into 32 bytes of neighbouring pairs: destination byte 8s + p holds
// values 2p and 2p + 1 of sub-block s.
__device__ __forceinline__ void nvfp4_copy_gguf_values_cublaslt(const unsigned char* source,
                                                                unsigned char* destination) {
#pragma unroll
  for (int s = 0; s < 4; ++s) {
    const unsigned char* codes = source + 4 + 8 * s;
#pragma unroll
    for (int p = 0; p < 8; ++p) {
      const int first = 2 * p;
      const int second = 2 * p + 1;
      const int low = first < 8 ? (codes[first & 7] & 15) : (codes[first & 7] >> 4);
      const int high = second < 8 ? (codes[second & 7] & 15) : (codes[second & 7] >> 4);
      destination[8 * s + p] = (unsigned char)(low | (high << 4));
    }
  }
}

// One NVFP4 block into the values and tiled scales of a matrix with
// inner_scales scale groups per row.
__device__ __forceinline__ void nvfp4_repack_block(const unsigned char* source, unsigned char* values,
                                                   unsigned char* scales, long long row, long long column_block,
                                                   long long row_value_bytes, long long inner_scales) {
  nvfp4_copy_gguf_values_cublaslt(source, values + row * row_value_bytes + 32 * column_block);
#pragma unroll
  for (int sub = 0; sub < 4; ++sub) scales[nvfp4_scale_offset(row, 4 * column_block + sub, inner_scales)] = source[sub];
}

__device__ __forceinline__ long long grid_stride_first() {
  return (long long)blockIdx.x * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ long long grid_stride_step() { return (long long)blockDim.x * gridDim.x; }

extern "C" __global__ void nvfp4_repack_cublaslt(const unsigned char* __restrict__ gguf,
                                                 unsigned char* __restrict__ values, unsigned char* __restrict__ scales,
                                                 int rows, int columns) {
  const long long blocks_per_row = columns >> 6;
  const long long block_count = (long long)rows * blocks_per_row;
  for (long long block = grid_stride_first(); block < block_count; block += grid_stride_step()) {
    const long long row = block / blocks_per_row;
    nvfp4_repack_block(gguf + 36 * block, values, scales, row, block - row * blocks_per_row, columns / 2,
                       columns >> 4);
  }
}

// All experts' gate matrices, then all their up matrices, as one tall matrix.
extern "C" __global__ void nvfp4_repack_stacked_moe_cublaslt(const unsigned long long* __restrict__ gate_ptrs,
                                                             const unsigned long long* __restrict__ up_ptrs,
                                                             unsigned char* __restrict__ values,
                                                             unsigned char* __restrict__ scales, int input_size,
                                                             int output_size, int experts) {
  const long long blocks_per_row = input_size >> 6;
  const long long block_count = 2LL * experts * output_size * blocks_per_row;
  for (long long block = grid_stride_first(); block < block_count; block += grid_stride_step()) {
    const long long stacked_row = block / blocks_per_row;
    const long long column_block = block - stacked_row * blocks_per_row;
    const long long matrix = stacked_row / output_size;
    const long long row = stacked_row - matrix * output_size;
    const unsigned char* source = matrix < experts
                                      ? reinterpret_cast<const unsigned char*>(gate_ptrs[matrix])
                                      : reinterpret_cast<const unsigned char*>(up_ptrs[matrix - experts]);
    nvfp4_repack_block(source + 36 * (row * blocks_per_row + column_block), values, scales, stacked_row,
                       column_block, input_size / 2, input_size >> 4);
  }
}

// The experts' down matrices side by side along the inner dimension: row r is
// row r of expert 0, then of expert 1, ...
extern "C" __global__ void nvfp4_repack_concat_down_cublaslt(const unsigned long long* __restrict__ down_ptrs,
                                                             unsigned char* __restrict__ values,
                                                             unsigned char* __restrict__ scales, int input_size,
                                                             int output_size, int experts) {
  const long long source_blocks_per_row = input_size >> 6;
  const long long blocks_per_row = experts * source_blocks_per_row;
  const long long combined_input = (long long)experts * input_size;
  const long long block_count = (long long)output_size * blocks_per_row;
  for (long long block = grid_stride_first(); block < block_count; block += grid_stride_step()) {
    const long long row = block / blocks_per_row;
    const long long combined_block = block - row * blocks_per_row;
    const long long expert = combined_block / source_blocks_per_row;
    const long long column_block = combined_block - expert * source_blocks_per_row;
    const unsigned char* source = reinterpret_cast<const unsigned char*>(down_ptrs[expert]) +
                                  36 * (row * source_blocks_per_row + column_block);
    nvfp4_repack_block(source, values, scales, row, combined_block, combined_input / 2, combined_input >> 4);
  }
}

// Prepared experts laid end to end: each gate/up matrix has a multiple of 128
// rows, so the tile arrays joined are the stacked matrix's tile array.
extern "C" __global__ void nvfp4_concat_native_gate_up_cublaslt(const unsigned long long* __restrict__ native_ptrs,
                                                                unsigned char* __restrict__ values,
                                                                unsigned char* __restrict__ scales,
                                                                unsigned long long value_bytes,
                                                                unsigned long long scale_bytes, int experts) {
  const long long total_values = (long long)experts * (long long)value_bytes;
  const long long total_scales = (long long)experts * (long long)scale_bytes;
  const long long count = total_values > total_scales ? total_values : total_scales;
  for (long long index = grid_stride_first(); index < count; index += grid_stride_step()) {
    if (index < total_values) {
      const long long expert = index / (long long)value_bytes;
      values[index] = reinterpret_cast<const unsigned char*>(native_ptrs[expert])[index - expert * (long long)value_bytes];
    }
    if (index < total_scales) {
      const long long expert = index / (long long)scale_bytes;
      scales[index] = reinterpret_cast<const unsigned char*>(native_ptrs[expert])[value_bytes + (index - expert * (long long)scale_bytes)];
    }
  }
}

// Prepared experts' down matrices side by side, scales re-tiled for the wider
// matrix.
extern "C" __global__ void nvfp4_concat_native_down_cublaslt(const unsigned long long* __restrict__ native_ptrs,
                                                             unsigned char* __restrict__ values,
                                                             unsigned char* __restrict__ scales, int input_size,
                                                             int output_size, int experts,
                                                             unsigned long long down_offset,
                                                             unsigned long long down_scale_offset) {
  const long long source_value_bytes = input_size >> 1;
  const long long combined_value_bytes = experts * source_value_bytes;
  const long long value_count = (long long)output_size * combined_value_bytes;
  for (long long index = grid_stride_first(); index < value_count; index += grid_stride_step()) {
    const long long row = index / combined_value_bytes;
    const long long combined = index - row * combined_value_bytes;
    const long long expert = combined / source_value_bytes;
    const long long offset = combined - expert * source_value_bytes;
    values[index] = reinterpret_cast<const unsigned char*>(native_ptrs[expert])[down_offset + row * source_value_bytes + offset];
  }
  const long long source_inner_scales = input_size >> 4;
  const long long combined_inner_scales = experts * source_inner_scales;
  const long long scale_count = (long long)output_size * combined_inner_scales;
  for (long long index = grid_stride_first(); index < scale_count; index += grid_stride_step()) {
    const long long row = index / combined_inner_scales;
    const long long combined = index - row * combined_inner_scales;
    const long long expert = combined / source_inner_scales;
    const long long inner = combined - expert * source_inner_scales;
    scales[nvfp4_scale_offset(row, combined, combined_inner_scales)] =
        reinterpret_cast<const unsigned char*>(native_ptrs[expert])[down_scale_offset + nvfp4_scale_offset(row, inner, source_inner_scales)];
  }
}

// --- activation quantizers (one 32-thread block per 16-value group) ----------

// Quantizes the group held by lanes 0..15 (other lanes hold 0): the warp's
// largest magnitude over 6 (the top E2M1 magnitude) becomes the E4M3 scale,
// never the code 0 for a non-zero group (an underflow takes the smallest
// subnormal instead). Lane 0 stores the scale byte at scale_index, lanes 0..7
// the code pairs at values[value_index + lane].
__device__ __forceinline__ void nvfp4_quantize_group(float value, unsigned char* values, long long value_index,
                                                     unsigned char* scales, long long scale_index) {
  const int lane = threadIdx.x & 31;
  float amax = fabsf(value);
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) amax = fmaxf(amax, __shfl_down_sync(0xffffffffu, amax, offset));
  amax = __shfl_sync(0xffffffffu, amax, 0);
  int scale_code = 0;
  float quant_scale = 1.0f;
  if (lane == 0 && amax > 0.0f) {
    scale_code = __nv_fp8_e4m3(amax * (1.0f / 6.0f)).__x;
    quant_scale = ue4m3_to_float((unsigned int)scale_code);
    if (quant_scale == 0.0f) {
      scale_code = 1;
      quant_scale = ue4m3_to_float(1u);
    }
  }
  scale_code = __shfl_sync(0xffffffffu, scale_code, 0);
  quant_scale = __shfl_sync(0xffffffffu, quant_scale, 0);
  if (lane == 0) scales[scale_index] = (unsigned char)scale_code;
  const float first = __shfl_sync(0xffffffffu, value, (2 * lane) & 31);
  const float second = __shfl_sync(0xffffffffu, value, (2 * lane + 1) & 31);
  if (lane < 8) {
    const float inverse = scale_code != 0 ? 1.0f / quant_scale : 0.0f;
    values[value_index + lane] = fp4x2_e2m1_encode(first * inverse, second * inverse);
  }
}

extern "C" __global__ void nvfp4_quantize_cublaslt(const float* __restrict__ input, unsigned char* __restrict__ values,
                                                   unsigned char* __restrict__ scales, int rows, int columns) {
  const int lane = threadIdx.x & 31;
  const int blocks_per_row = columns >> 4;
  const int row = (int)blockIdx.x / blocks_per_row;
  const int inner = (int)blockIdx.x - row * blocks_per_row;
  if (row >= rows) return;
  const float value = lane < 16 ? input[(long long)row * columns + 16 * inner + lane] : 0.0f;
  nvfp4_quantize_group(value, values, (long long)row * (columns / 2) + 8 * inner, scales,
                       nvfp4_scale_offset(row, inner, blocks_per_row));
}

// One token as row 0 of a 16-row matrix, rows 1..15 zero: the FP4 GEMM wants
// an N aligned to 16.
extern "C" __global__ void nvfp4_quantize_broadcast16_cublaslt(const float* __restrict__ input,
                                                               unsigned char* __restrict__ values,
                                                               unsigned char* __restrict__ scales, int columns) {
  const int lane = threadIdx.x & 31;
  const int blocks_per_row = columns >> 4;
  const int row = (int)blockIdx.x / blocks_per_row;
  const int inner = (int)blockIdx.x - row * blocks_per_row;
  if (row >= 16) return;
  const float value = (row == 0 && lane < 16) ? input[16 * (long long)inner + lane] : 0.0f;
  nvfp4_quantize_group(value, values, (long long)row * (columns / 2) + 8 * inner, scales,
                       nvfp4_scale_offset(row, inner, blocks_per_row));
}

// The route-weighted activations of all experts as row 0 of a 16-row matrix of
// experts * input_size columns. The factor 32768 lifts per-expert down scales
// (around 3e-5) above the smallest E4M3 subnormal; the down GEMM's alpha of
// 2^-15 takes it out again exactly.
extern "C" __global__ void nvfp4_quantize_weighted_moe_cublaslt(const float* __restrict__ activated,
                                                                const float* __restrict__ weights,
                                                                const float* __restrict__ down_scales,
                                                                unsigned char* __restrict__ values,
                                                                unsigned char* __restrict__ scales, int input_size,
                                                                int experts) {
  const float down_scale_compensation = 32768.0f;
  const int lane = threadIdx.x & 31;
  const int blocks_per_expert = input_size >> 4;
  const int blocks_per_row = experts * blocks_per_expert;
  const int row = (int)blockIdx.x / blocks_per_row;
  const int row_block = (int)blockIdx.x - row * blocks_per_row;
  const int expert = row_block / blocks_per_expert;
  const int expert_block = row_block - expert * blocks_per_expert;
  if (row >= 16 || expert >= experts) return;
  const float route_weight = weights[expert] * (down_scales ? down_scales[expert] : 1.0f) * down_scale_compensation;
  const float value = (row == 0 && lane < 16)
                          ? activated[(long long)expert * input_size + 16 * expert_block + lane] * route_weight
                          : 0.0f;
  nvfp4_quantize_group(value, values,
                       (long long)row * ((long long)experts * input_size / 2) + (long long)expert * (input_size / 2) +
                           8 * expert_block,
                       scales, nvfp4_scale_offset(row, row_block, blocks_per_row));
}

// --- SwiGLU over the gate/up GEMM result and the final add ----------------------

// Per-expert second-level scales: gate times its scale; up times its scale
// over the down scale, which the weighted quantizer multiplies back in.
__device__ __forceinline__ float nvfp4_moe_swiglu_value(float gate, float up, long long expert,
                                                        const float* gate_scales, const float* up_scales,
                                                        const float* down_scales) {
  if (gate_scales) gate *= gate_scales[expert];
  if (up_scales) {
    const float d = down_scales ? down_scales[expert] : 1.0f;
    up *= d != 0.0f ? up_scales[expert] / d : up_scales[expert];
  }
  return expert_silu(gate) * up;
}

// Column 0 of the stacked result: all gates, then all ups.
extern "C" __global__ void nvfp4_stacked_moe_swiglu(const float* __restrict__ projected, float* __restrict__ activated,
                                                    int output_size, int experts,
                                                    const float* __restrict__ gate_scales,
                                                    const float* __restrict__ up_scales,
                                                    const float* __restrict__ down_scales) {
  const long long index = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  const long long elements = (long long)experts * output_size;
  if (index >= elements) return;
  const long long expert = index / output_size;
  activated[index] = nvfp4_moe_swiglu_value(projected[index], projected[elements + index], expert, gate_scales,
                                            up_scales, down_scales);
}

// Prepared experts: expert e's gate rows then up rows, one grouped GEMM
// (grouped_layout 1) or one [2 * output_size, 16] result per expert (0).
extern "C" __global__ void nvfp4_persistent_moe_swiglu(const float* __restrict__ projected,
                                                       float* __restrict__ activated, int output_size, int experts,
                                                       const float* __restrict__ gate_scales,
                                                       const float* __restrict__ up_scales,
                                                       const float* __restrict__ down_scales, int grouped_layout) {
  const long long index = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (index >= (long long)experts * output_size) return;
  const long long expert = index / output_size;
  const long long row = index - expert * output_size;
  const long long base = expert * 2 * output_size * (grouped_layout ? 1 : 16);
  activated[index] = nvfp4_moe_swiglu_value(projected[base + row], projected[base + output_size + row], expert,
                                            gate_scales, up_scales, down_scales);
}

// Column 0 of the column-major result added into the output.
extern "C" __global__ void nvfp4_moe_add_first_column(const float* __restrict__ matrix, float* __restrict__ output,
                                                      int elements) {
  const long long index = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (index < elements) output[index] += matrix[index];
}

// --- validation -------------------------------------------------------------------

// Raises the three maxima (as bit patterns: all are non-negative, and a NaN
// beats every number) and keeps the first element's pair.
__device__ __forceinline__ void nvfp4_validation_stats(float reference, float tensor_core, float* stats,
                                                       bool first_element) {
  unsigned int* bits = reinterpret_cast<unsigned int*>(stats);
  atomicMax(bits + 0, __float_as_uint(fabsf(reference)));
  atomicMax(bits + 1, __float_as_uint(fabsf(tensor_core)));
  atomicMax(bits + 2, __float_as_uint(fabsf(reference - tensor_core)));
  if (first_element) {
    stats[3] = reference;
    stats[4] = tensor_core;
  }
}

extern "C" __global__ void nvfp4_validate_stacked_projection(const unsigned long long* __restrict__ gate_ptrs,
                                                             const unsigned long long* __restrict__ up_ptrs,
                                                             const float* __restrict__ input,
                                                             const float* __restrict__ projected,
                                                             float* __restrict__ stats, int input_size,
                                                             int output_size, int experts) {
  const long long index = blockIdx.x;
  const long long elements = (long long)experts * output_size;
  if (index >= 2 * elements) return;
  const long long expert = (index < elements ? index : index - elements) / output_size;
  const long long row = index % output_size;
  const unsigned char* matrix = index < elements ? expert_matrix(gate_ptrs, expert) : expert_matrix(up_ptrs, expert);
  const float reference = block_reduce_sum(nvfp4_row_partial(matrix, row, input_size, input, false));
  if (threadIdx.x == 0) nvfp4_validation_stats(reference, projected[index], stats, index == 0);
}

extern "C" __global__ void nvfp4_validate_down_projection(const unsigned long long* __restrict__ down_ptrs,
                                                          const float* __restrict__ activated,
                                                          const float* __restrict__ weights,
                                                          const float* __restrict__ down_scales,
                                                          const float* __restrict__ projected,
                                                          float* __restrict__ stats, int input_size, int output_size,
                                                          int experts) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  float sum = 0.0f;
  for (int e = 0; e < experts; ++e) {
    const float factor = weights[e] * (down_scales ? down_scales[e] : 1.0f);
    sum += factor * nvfp4_row_partial(expert_matrix(down_ptrs, e), row, input_size,
                                      activated + (long long)e * input_size, false);
  }
  const float reference = block_reduce_sum(sum);
  if (threadIdx.x == 0) nvfp4_validation_stats(reference, projected[row], stats, row == 0);
}
