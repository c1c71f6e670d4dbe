// Bailing Q6_K products over activations quantized to 8 bits, with 4-way byte
// dot products: the quantizer of a tile of rows, the MMQ kernels (a 32-row
// weight tile staged in shared memory per super-block and shared by four
// tokens or routes) and the dp4a kernels (each thread decodes whole 32-value
// groups). Row widths are whole super-blocks: input_size / 256 of them are
// read. Q8 rows are dense: row t's codes at t * input_size, the f16 scale of
// its group g at t * (input_size / 32) + g.
//
// Both forms form the same integer dots per 16 values; their f32 results
// differ only in the order of the scaled additions.

#define BAILING_MMQ_ROWS 32
#define BAILING_MMQ_ROW_STRIDE 65                           // words; offsets consecutive tile rows in shared memory
#define BAILING_MMQ_SCALE_WORDS (BAILING_MMQ_ROWS * 4 + 4)  // a spare word after every 8 rows

// Block b of 32 values, lane l, row t: quantizes one group per warp. Threads
// at or past `elements` return first, so elements is a multiple of 32.
extern "C" __global__ void bailing_quantize_q8_rows(const float* __restrict__ input, signed char* __restrict__ output,
                                                    __half* __restrict__ scales, int rows, int elements) {
  const int group = blockIdx.x;
  const long long row = blockIdx.y;
  const int index = 32 * group + (int)threadIdx.x;
  if (blockDim.x != 32 || row >= rows || index >= elements) return;
  const float value = input[row * elements + index];
  const float scale = q8_group_scale(value);
  if (threadIdx.x == 0) scales[row * (elements / 32) + group] = __float2half(scale);
  output[row * elements + index] = q8_code(value, scale);
}

// A 32-bit word from any byte address.
__device__ __forceinline__ int bailing_mmq_load_i32(const unsigned char* p) {
  return (int)((unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) |
               ((unsigned int)p[3] << 24));
}

__device__ __forceinline__ int bailing_signed_byte(int word, int k) {
  return (int)(signed char)((unsigned int)word >> (8 * k));
}

// The dot of 64 values: two 32-value groups, each of two 16-value halves with
// an int8 scale each; scales holds the four halves' scales as bytes.
__device__ __forceinline__ float bailing_mmq_q6_q8_dot(const int* weights, const int* activations, int scales,
                                                       float weight_scale, const float* activation_scales) {
  float total = 0.0f;
#pragma unroll
  for (int g = 0; g < 2; ++g) {
    int first = 0, second = 0;
#pragma unroll
    for (int k = 0; k < 4; ++k) first = __dp4a(weights[8 * g + k], activations[8 * g + k], first);
#pragma unroll
    for (int k = 4; k < 8; ++k) second = __dp4a(weights[8 * g + k], activations[8 * g + k], second);
    total += activation_scales[g] * ((float)bailing_signed_byte(scales, 2 * g) * (float)first +
                                     (float)bailing_signed_byte(scales, 2 * g + 1) * (float)second);
  }
  return weight_scale * total;
}

// Stages super-block `block_index` of tile rows output_base .. + 31 (rows
// past the matrix repeat its last row): the 256 weights of each row as q - 32
// bytes in value order at words 0 .. 63 of its 65-word row, its d, and its 16
// scales at words 4r + r / 8 .. + 3. Blocks of 4 warps; no barrier here.
__device__ __forceinline__ void bailing_mmq_stage_q6(const unsigned char* packed, int input_size, int output_size,
                                                     int output_base, int block_index, int* weight_values,
                                                     float* weight_d, int* weight_scales) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int last = output_size - output_base - 1;
  const long long row_bytes = (long long)(input_size >> 8) * 210;
  const unsigned char* first = packed + (long long)output_base * row_bytes + (long long)block_index * 210;
  const int f = lane < 16 ? lane : lane + 16;
  for (int group = 0; group < BAILING_MMQ_ROWS; group += 4) {
    const int slot = group + warp;
    const unsigned char* block = first + (long long)min(slot, last) * row_bytes;
    const unsigned int x = (unsigned int)bailing_mmq_load_i32(block + 4 * lane);
    const unsigned int y = (unsigned int)bailing_mmq_load_i32(block + 128 + 4 * (8 * (lane >> 4) + (lane & 7))) >>
                           (2 * ((lane & 15) >> 3));
    const unsigned int low = (x & 0x0f0f0f0fu) | ((y << 4) & 0x30303030u);
    const unsigned int high = ((x >> 4) & 0x0f0f0f0fu) | (y & 0x30303030u);
    weight_values[slot * BAILING_MMQ_ROW_STRIDE + f] = (int)__vsub4(low, 0x20202020u);
    weight_values[slot * BAILING_MMQ_ROW_STRIDE + f + 16] = (int)__vsub4(high, 0x20202020u);
  }
  if (warp == 0) weight_d[lane] = half_at(first + (long long)min(lane, last) * row_bytes + 208);
  const int r = 8 * warp + (lane >> 2);
  weight_scales[4 * r + (r >> 3) + (lane & 3)] =
      bailing_mmq_load_i32(first + (long long)min(r, last) * row_bytes + 192 + 4 * (lane & 3));
}

// One MMQ pass over the row width for tile rows output_base .. + 31 and the
// four token rows vector_rows[0 .. 3] (block of 4 warps): returns the sum for
// row output_base + lane and token vector_rows[warp].
__device__ __forceinline__ float bailing_q6_q8_mmq_tile(const unsigned char* packed, const signed char* vectors,
                                                        const __half* vector_scales, const int* vector_rows,
                                                        int input_size, int output_size, int output_base,
                                                        int* weight_values, float* weight_d, int* weight_scales,
                                                        int* activation_values, float* activation_d) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int blocks = input_size >> 8;
  const long long scale_stride = input_size / 32;
  const signed char* row = vectors + (long long)vector_rows[warp] * input_size;
  float total = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    bailing_mmq_stage_q6(packed, input_size, output_size, output_base, b, weight_values, weight_d, weight_scales);
    for (int h = 0; h < 2; ++h) {
      const int group_base = 8 * b + 4 * h;
      activation_values[32 * warp + lane] = bailing_mmq_load_i32(
          reinterpret_cast<const unsigned char*>(row + 32 * (group_base + (lane >> 3)) + 4 * (lane & 7)));
      if (warp == 0 && lane < 16) {
        activation_d[lane] =
            __half2float(vector_scales[(long long)vector_rows[lane >> 2] * scale_stride + group_base + (lane & 3)]);
      }
      __syncthreads();
#pragma unroll
      for (int p = 0; p < 2; ++p) {
        total += bailing_mmq_q6_q8_dot(
            weight_values + lane * BAILING_MMQ_ROW_STRIDE + 32 * h + 16 * p, activation_values + 32 * warp + 16 * p,
            weight_scales[4 * lane + (lane >> 3) + 2 * h + p], weight_d[lane], activation_d + 4 * warp + 2 * p);
      }
      __syncthreads();
    }
  }
  return total;
}

// The staged tile of the Q8 MMQ kernels, declared by each kernel.
#define BAILING_MMQ_WEIGHT_TILE                                                         \
  TEMBRISOL_SHARED_ARRAY(int, weight_values, BAILING_MMQ_ROWS* BAILING_MMQ_ROW_STRIDE); \
  TEMBRISOL_SHARED_ARRAY(float, weight_d, BAILING_MMQ_ROWS);                            \
  TEMBRISOL_SHARED_ARRAY(int, weight_scales, BAILING_MMQ_SCALE_WORDS)
#define BAILING_MMQ_ACTIVATION_TILE                       \
  TEMBRISOL_SHARED_ARRAY(int, activation_values, 4 * 32); \
  TEMBRISOL_SHARED_ARRAY(float, activation_d, 4 * 4)

// Grid (ceil(output_size / 32), ceil(rows / 4)), exactly 128 threads: the
// dense product; tokens past `rows` repeat the last one and store nothing.
extern "C" __global__ void bailing_q6_q8_mmq_rows(const unsigned char* __restrict__ packed,
                                                  const signed char* __restrict__ vectors,
                                                  const __half* __restrict__ vector_scales, float* __restrict__ output,
                                                  int input_size, int output_size, int rows) {
  const int output_base = (int)blockIdx.x * BAILING_MMQ_ROWS;
  const int token_base = (int)blockIdx.y * 4;
  if (blockDim.x != 128 || output_base >= output_size || token_base >= rows) return;
  BAILING_MMQ_WEIGHT_TILE;
  BAILING_MMQ_ACTIVATION_TILE;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  int vector_rows[4];
  for (int j = 0; j < 4; ++j) vector_rows[j] = min(token_base + j, rows - 1);
  const float total =
      bailing_q6_q8_mmq_tile(packed, vectors, vector_scales, vector_rows, input_size, output_size, output_base,
                             weight_values, weight_d, weight_scales, activation_values, activation_d);
  if (token_base + warp < rows && output_base + lane < output_size) {
    output[(long long)(token_base + warp) * output_size + output_base + lane] = total;
  }
}

// Grid (ceil(output_size / 32), experts), exactly 128 threads: gate and up
// tiles of expert e over its routes, four at a time (a short last tile
// repeats its last route and stores only the real ones).
extern "C" __global__ void bailing_q6_q8_expert_swiglu_mmq_rows(
    const unsigned char* __restrict__ gate_base, const unsigned char* __restrict__ up_base,
    const int* __restrict__ expert_counts, const int* __restrict__ expert_routes, const signed char* __restrict__ input,
    const __half* __restrict__ input_scales, float* __restrict__ activated, unsigned long long expert_stride,
    int max_routes, int top_k, int input_size, int output_size, float limit) {
  const int output_base = (int)blockIdx.x * BAILING_MMQ_ROWS;
  const int e = blockIdx.y;
  if (blockDim.x != 128 || output_base >= output_size) return;
  const int count = bailing_listed_routes(expert_counts, e, max_routes);
  if (count <= 0) return;
  TEMBRISOL_SHARED_ARRAY(int, routes, 4);
  TEMBRISOL_SHARED_ARRAY(int, vector_rows, 4);
  TEMBRISOL_SHARED_ARRAY(int, valid, 4);
  BAILING_MMQ_WEIGHT_TILE;
  BAILING_MMQ_ACTIVATION_TILE;
  const int t = threadIdx.x;
  const int lane = t & 31, warp = t >> 5;
  const unsigned char* gate = bailing_expert(gate_base, e, expert_stride);
  const unsigned char* up = bailing_expert(up_base, e, expert_stride);
  const int* list = expert_routes + (long long)e * max_routes;
  for (int a0 = 0; a0 < count; a0 += 4) {
    if (t < 4) {
      valid[t] = a0 + t < count;
      routes[t] = list[min(a0 + t, count - 1)];
      vector_rows[t] = routes[t] / top_k;
    }
    __syncthreads();
    const float g = bailing_q6_q8_mmq_tile(gate, input, input_scales, vector_rows, input_size, output_size, output_base,
                                           weight_values, weight_d, weight_scales, activation_values, activation_d);
    const float u = bailing_q6_q8_mmq_tile(up, input, input_scales, vector_rows, input_size, output_size, output_base,
                                           weight_values, weight_d, weight_scales, activation_values, activation_d);
    if (valid[warp] && output_base + lane < output_size) {
      activated[(long long)routes[warp] * output_size + output_base + lane] = bailing_expert_swiglu(g, u, limit);
    }
    __syncthreads();
  }
}

// Grid (ceil(output_size / 32), experts), exactly 128 threads: the down
// product of expert e over f32 activations, the staged Q6_K tile shared by
// four routes; each route's weighted row is added to its token's output with
// an atomic add (the caller zeroes the output).
extern "C" __global__ void bailing_q6_f32_expert_accumulate_mmq_rows(
    const unsigned char* __restrict__ down_base, const int* __restrict__ expert_counts,
    const int* __restrict__ expert_routes, const float* __restrict__ activated, const float* __restrict__ weights,
    float* __restrict__ output, unsigned long long expert_stride, int max_routes, int top_k, int input_size,
    int output_size) {
  const int output_base = (int)blockIdx.x * BAILING_MMQ_ROWS;
  const int e = blockIdx.y;
  if (blockDim.x != 128 || output_base >= output_size) return;
  const int count = bailing_listed_routes(expert_counts, e, max_routes);
  if (count <= 0) return;
  TEMBRISOL_SHARED_ARRAY(int, routes, 4);
  TEMBRISOL_SHARED_ARRAY(int, valid, 4);
  BAILING_MMQ_WEIGHT_TILE;
  const int t = threadIdx.x;
  const int lane = t & 31, warp = t >> 5;
  const unsigned char* down = bailing_expert(down_base, e, expert_stride);
  const int* list = expert_routes + (long long)e * max_routes;
  const int blocks = input_size >> 8;
  for (int a0 = 0; a0 < count; a0 += 4) {
    if (t < 4) {
      valid[t] = a0 + t < count;
      routes[t] = list[min(a0 + t, count - 1)];
    }
    __syncthreads();
    const float* x = activated + (long long)routes[warp] * input_size;
    const int* row_values = weight_values + lane * BAILING_MMQ_ROW_STRIDE;
    const int* row_scales = weight_scales + 4 * lane + (lane >> 3);
    float total = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      bailing_mmq_stage_q6(down, input_size, output_size, output_base, b, weight_values, weight_d, weight_scales);
      __syncthreads();
      const float* xb = x + 256 * b;
      float block_total = 0.0f;
      for (int k = 0; k < 64; ++k) {
        const int word = row_values[k];
        float inner = 0.0f;
#pragma unroll
        for (int j = 0; j < 4; ++j) inner += (float)bailing_signed_byte(word, j) * xb[4 * k + j];
        block_total += (float)bailing_signed_byte(row_scales[k >> 4], (k >> 2) & 3) * inner;
      }
      total += weight_d[lane] * block_total;
      __syncthreads();
    }
    if (valid[warp] && output_base + lane < output_size) {
      const int route = routes[warp];
      atomicAdd(&output[(long long)(route / top_k) * output_size + output_base + lane], weights[route] * total);
    }
    __syncthreads();
  }
}

// Group `group` of a Q6_K row as eight words of q - 32 bytes (values 0..15,
// then 16..31), its super-block d and the two int8 scales of its halves.
__device__ __forceinline__ void bailing_q6_dp4a_group(const unsigned char* row_data, int group, int (&words)[8],
                                                      float* d, int* first_scale, int* second_scale) {
  float scale_low, scale_high;
  q6k_q8_decode(row_data, group, words, &scale_low, &scale_high);
  const unsigned char* base = row_data + (long long)(group >> 3) * 210;
  const int s = group & 7;
  const unsigned char* scales = base + 192 + 8 * (s >> 2) + 2 * (s & 3);
  *d = half_at(base + 208);
  *first_scale = (signed char)scales[0];
  *second_scale = (signed char)scales[1];
}

// One group's value against a token's group of codes.
__device__ __forceinline__ float bailing_q6_q8_group(const int (&words)[8], const int (&x)[8], float d, int first_scale,
                                                     int second_scale, float activation_scale) {
  int first = 0, second = 0;
#pragma unroll
  for (int k = 0; k < 4; ++k) first = __dp4a(words[k], x[k], first);
#pragma unroll
  for (int k = 4; k < 8; ++k) second = __dp4a(words[k], x[k], second);
  return activation_scale * d * ((float)first_scale * (float)first + (float)second_scale * (float)second);
}

// Grid (output_size, experts), exactly 256 threads: as the f32 grouped SwiGLU,
// each thread walking whole 32-value groups decoded once for the tile's routes.
extern "C" __global__ void bailing_q6_q8_expert_swiglu_grouped_rows(
    const unsigned char* __restrict__ gate_base, const unsigned char* __restrict__ up_base,
    const int* __restrict__ expert_counts, const int* __restrict__ expert_routes, const signed char* __restrict__ input,
    const __half* __restrict__ input_scales, float* __restrict__ activated, unsigned long long expert_stride,
    int max_routes, int top_k, int input_size, int output_size, float limit) {
  const int r = blockIdx.x;
  const int e = blockIdx.y;
  if (r >= output_size || blockDim.x != 256) return;
  const int count = bailing_listed_routes(expert_counts, e, max_routes);
  if (count <= 0) return;
  TEMBRISOL_SHARED_ARRAY(float, reduced_gate, BAILING_ROUTE_TILE * 8);
  TEMBRISOL_SHARED_ARRAY(float, reduced_up, BAILING_ROUTE_TILE * 8);
  const int groups = (input_size >> 8) * 8;
  const long long scale_stride = input_size / 32;
  const long long row_bytes = (long long)(input_size >> 8) * 210;
  const unsigned char* gate_row = bailing_expert(gate_base, e, expert_stride) + (long long)r * row_bytes;
  const unsigned char* up_row = bailing_expert(up_base, e, expert_stride) + (long long)r * row_bytes;
  const int* routes = expert_routes + (long long)e * max_routes;
  for (int a0 = 0; a0 < count; a0 += BAILING_ROUTE_TILE) {
    const int live = min(BAILING_ROUTE_TILE, count - a0);
    int tokens[BAILING_ROUTE_TILE];
    float g[BAILING_ROUTE_TILE], u[BAILING_ROUTE_TILE];
    for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
      tokens[s] = s < live ? routes[a0 + s] / top_k : 0;
      g[s] = 0.0f;
      u[s] = 0.0f;
    }
    for (int group = threadIdx.x; group < groups; group += 256) {
      int gate_words[8], up_words[8];
      float gate_d, up_d;
      int gate_first, gate_second, up_first, up_second;
      bailing_q6_dp4a_group(gate_row, group, gate_words, &gate_d, &gate_first, &gate_second);
      bailing_q6_dp4a_group(up_row, group, up_words, &up_d, &up_first, &up_second);
#pragma unroll
      for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
        if (s >= live) break;
        int x[8];
        q8_activation_words(input + (long long)tokens[s] * input_size, group, x);
        const float activation_scale = __half2float(input_scales[tokens[s] * scale_stride + group]);
        g[s] += bailing_q6_q8_group(gate_words, x, gate_d, gate_first, gate_second, activation_scale);
        u[s] += bailing_q6_q8_group(up_words, x, up_d, up_first, up_second, activation_scale);
      }
    }
    bailing_tile_warp_sums(g, live, reduced_gate);
    bailing_tile_warp_sums(u, live, reduced_up);
    __syncthreads();
    const int s = threadIdx.x;
    if (s < live) {
      activated[(long long)routes[a0 + s] * output_size + r] =
          bailing_expert_swiglu(bailing_tile_total(reduced_gate, s), bailing_tile_total(reduced_up, s), limit);
    }
    __syncthreads();
  }
}

// Grid (output_size, ceil(rows / 4)), block a multiple of 32: block (r, y)
// writes row r for tokens 4y .. 4y + 3, each group decoded once for all four.
extern "C" __global__ void bailing_q6_q8_matmul_rows(const unsigned char* __restrict__ packed,
                                                     const signed char* __restrict__ vectors,
                                                     const __half* __restrict__ vector_scales,
                                                     float* __restrict__ output, int input_size, int output_size,
                                                     int rows) {
  const int r = blockIdx.x;
  const int first_token = (int)blockIdx.y * 4;
  if (r >= output_size || first_token >= rows) return;
  const int live = min(4, rows - first_token);
  const int groups = (input_size >> 8) * 8;
  const long long scale_stride = input_size / 32;
  const unsigned char* row = packed + (long long)r * (input_size >> 8) * 210;
  float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int group = threadIdx.x; group < groups; group += blockDim.x) {
    int words[8];
    float d;
    int first_scale, second_scale;
    bailing_q6_dp4a_group(row, group, words, &d, &first_scale, &second_scale);
#pragma unroll
    for (int s = 0; s < 4; ++s) {
      if (s >= live) break;
      const long long token = first_token + s;
      int x[8];
      q8_activation_words(vectors + token * input_size, group, x);
      sums[s] += bailing_q6_q8_group(words, x, d, first_scale, second_scale,
                                     __half2float(vector_scales[token * scale_stride + group]));
    }
  }
#pragma unroll
  for (int s = 0; s < 4; ++s) {
    if (s >= live) break;
    const float total = block_reduce_sum(sums[s]);
    if (threadIdx.x == 0) output[(long long)(first_token + s) * output_size + r] = total;
  }
}
