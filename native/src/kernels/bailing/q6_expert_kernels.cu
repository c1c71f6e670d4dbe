// Bailing routed experts and dense matrices in Q6_K with f32 activations: per
// route, grouped by expert over a prompt tile (each weight decoded once for up
// to 16 of the expert's routes), and a warp per row for one decode token; the
// 16-token dense product; and the sub-block Q4_K matrix-vector product.
//
// Routes are token * top_k + rank. Expert e's matrix starts expert_stride
// bytes after expert e - 1's.

// Grid (output_size, rows * top_k), block a multiple of 32: block (r, q) is
// output row r of route q.
extern "C" __global__ void bailing_q6_expert_swiglu_rows(const unsigned char* __restrict__ gate_base,
                                                         const unsigned char* __restrict__ up_base,
                                                         const int* __restrict__ selected,
                                                         const float* __restrict__ input, float* __restrict__ activated,
                                                         unsigned long long expert_stride, int rows, int top_k,
                                                         int input_size, int output_size, float limit) {
  const int r = blockIdx.x;
  const int q = blockIdx.y;
  if (r >= output_size || q >= rows * top_k) return;
  const int e = selected[q];
  const float* x = input + (long long)(q / top_k) * input_size;
  const unsigned char* gate = bailing_expert(gate_base, e, expert_stride);
  const unsigned char* up = bailing_expert(up_base, e, expert_stride);
  const long long start = (long long)r * input_size;
  float g = 0.0f, u = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) {
    g += q6k_value(gate, start + i) * x[i];
    u += q6k_value(up, start + i) * x[i];
  }
  g = block_reduce_sum(g);
  u = block_reduce_sum(u);
  if (threadIdx.x == 0) activated[(long long)q * output_size + r] = bailing_expert_swiglu(g, u, limit);
}

// Grid (output_size, rows): block (r, t) writes output row r of token t, the
// routing-weighted sum over the token's ranks (ranks ascending per input).
extern "C" __global__ void bailing_q6_expert_accumulate_rows(
    const unsigned char* __restrict__ down_base, const int* __restrict__ selected, const float* __restrict__ activated,
    const float* __restrict__ weights, float* __restrict__ output, unsigned long long expert_stride, int rows,
    int top_k, int input_size, int output_size) {
  const int r = blockIdx.x;
  const int token = blockIdx.y;
  if (r >= output_size || token >= rows) return;
  const long long start = (long long)r * input_size;
  float partial = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) {
    float combined = 0.0f;
    for (int rank = 0; rank < top_k; ++rank) {
      const long long route = (long long)token * top_k + rank;
      combined += weights[route] * q6k_value(bailing_expert(down_base, selected[route], expert_stride), start + i) *
                  activated[route * input_size + i];
    }
    partial += combined;
  }
  partial = block_reduce_sum(partial);
  if (threadIdx.x == 0) output[(long long)token * output_size + r] = partial;
}

// Grid (output_size, experts), exactly 256 threads: block (r, e) computes gate
// and up row r of expert e for the expert's routes, 16 at a time.
extern "C" __global__ void bailing_q6_expert_swiglu_grouped_rows(
    const unsigned char* __restrict__ gate_base, const unsigned char* __restrict__ up_base,
    const int* __restrict__ expert_counts, const int* __restrict__ expert_routes, const float* __restrict__ input,
    float* __restrict__ activated, unsigned long long expert_stride, int max_routes, int top_k, int input_size,
    int output_size, float limit) {
  const int r = blockIdx.x;
  const int e = blockIdx.y;
  if (r >= output_size || blockDim.x != 256) return;
  const int count = bailing_listed_routes(expert_counts, e, max_routes);
  if (count <= 0) return;
  TEMBRISOL_SHARED_ARRAY(float, reduced_gate, BAILING_ROUTE_TILE * 8);
  TEMBRISOL_SHARED_ARRAY(float, reduced_up, BAILING_ROUTE_TILE * 8);
  const unsigned char* gate = bailing_expert(gate_base, e, expert_stride);
  const unsigned char* up = bailing_expert(up_base, e, expert_stride);
  const int* routes = expert_routes + (long long)e * max_routes;
  const long long start = (long long)r * input_size;
  for (int a0 = 0; a0 < count; a0 += BAILING_ROUTE_TILE) {
    const int live = min(BAILING_ROUTE_TILE, count - a0);
    const float* x[BAILING_ROUTE_TILE];
    float g[BAILING_ROUTE_TILE], u[BAILING_ROUTE_TILE];
    for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
      x[s] = s < live ? input + (long long)(routes[a0 + s] / top_k) * input_size : nullptr;
      g[s] = 0.0f;
      u[s] = 0.0f;
    }
    for (int i = threadIdx.x; i < input_size; i += 256) {
      const float gw = q6k_value(gate, start + i);
      const float uw = q6k_value(up, start + i);
#pragma unroll
      for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
        if (s >= live) break;
        const float v = x[s][i];
        g[s] += gw * v;
        u[s] += uw * v;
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

// Grid (output_size, experts), exactly 256 threads: block (r, e) adds each of
// the expert's routes' weighted down row r into its token's output row with
// an atomic add (the caller zeroes the output; the order of the experts'
// additions, and so the last bits, depend on scheduling).
extern "C" __global__ void bailing_q6_expert_accumulate_grouped_rows(
    const unsigned char* __restrict__ down_base, const int* __restrict__ expert_counts,
    const int* __restrict__ expert_routes, const float* __restrict__ activated, const float* __restrict__ weights,
    float* __restrict__ output, unsigned long long expert_stride, int max_routes, int top_k, int input_size,
    int output_size) {
  const int r = blockIdx.x;
  const int e = blockIdx.y;
  if (r >= output_size || blockDim.x != 256) return;
  const int count = bailing_listed_routes(expert_counts, e, max_routes);
  if (count <= 0) return;
  TEMBRISOL_SHARED_ARRAY(float, reduced, BAILING_ROUTE_TILE * 8);
  const unsigned char* down = bailing_expert(down_base, e, expert_stride);
  const int* routes = expert_routes + (long long)e * max_routes;
  const long long start = (long long)r * input_size;
  for (int a0 = 0; a0 < count; a0 += BAILING_ROUTE_TILE) {
    const int live = min(BAILING_ROUTE_TILE, count - a0);
    const float* x[BAILING_ROUTE_TILE];
    float sums[BAILING_ROUTE_TILE];
    for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
      x[s] = s < live ? activated + (long long)routes[a0 + s] * input_size : nullptr;
      sums[s] = 0.0f;
    }
    for (int i = threadIdx.x; i < input_size; i += 256) {
      const float w = q6k_value(down, start + i);
#pragma unroll
      for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
        if (s >= live) break;
        sums[s] += w * x[s][i];
      }
    }
    bailing_tile_warp_sums(sums, live, reduced);
    __syncthreads();
    const int s = threadIdx.x;
    if (s < live) {
      const int route = routes[a0 + s];
      atomicAdd(&output[(long long)(route / top_k) * output_size + r], weights[route] * bailing_tile_total(reduced, s));
    }
    __syncthreads();
  }
}

// Grid (ceil(output_size / 8), experts), exactly 256 threads: warp w of block
// (x, k) computes row 8x + w of slot k's gate and up from the address tables.
// No SwiGLU limit applies here.
extern "C" __global__ void bailing_q6_grouped_swiglu_warp(const unsigned long long* __restrict__ gate_ptrs,
                                                          const unsigned long long* __restrict__ up_ptrs,
                                                          const float* __restrict__ vector,
                                                          float* __restrict__ activated, int input_size,
                                                          int output_size, int experts) {
  const int k = blockIdx.y;
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (blockDim.x != 256 || k >= experts || row >= output_size) return;
  const float g = warp_reduce_sum(q6k_row_dot_warp(expert_matrix(gate_ptrs, k), vector, row, input_size, lane));
  const float u = warp_reduce_sum(q6k_row_dot_warp(expert_matrix(up_ptrs, k), vector, row, input_size, lane));
  if (lane == 0) activated[(long long)k * output_size + row] = bailing_expert_swiglu(g, u, 0.0f);
}

// Grid ceil(output_size / 8), exactly 256 threads: warp w of block x adds the
// routing-weighted down rows 8x + w of every slot, in slot order, to output.
extern "C" __global__ void bailing_q6_grouped_accumulate_warp(const unsigned long long* __restrict__ down_ptrs,
                                                              const float* __restrict__ activated,
                                                              float* __restrict__ output,
                                                              const float* __restrict__ weights, int input_size,
                                                              int output_size, int experts) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (blockDim.x != 256 || row >= output_size) return;
  float total = 0.0f;
  for (int k = 0; k < experts; ++k) {
    const float sum = warp_reduce_sum(
        q6k_row_dot_warp(expert_matrix(down_ptrs, k), activated + (long long)k * input_size, row, input_size, lane));
    total += weights[k] * sum;
  }
  if (lane == 0) output[row] += total;
}

// Grid (output_size, ceil(rows / 16)), block a multiple of 32: each weight of
// row r decoded once for the tile's 16 tokens.
extern "C" __global__ void bailing_q6_matmul_rows_16(const unsigned char* __restrict__ packed,
                                                     const float* __restrict__ vectors, float* __restrict__ output,
                                                     int input_size, int output_size, int rows) {
  const int r = blockIdx.x;
  const int first = (int)blockIdx.y * 16;
  if (r >= output_size || first >= rows) return;
  const int live = min(16, rows - first);
  const long long start = (long long)r * input_size;
  float sums[16];
  for (int s = 0; s < 16; ++s) sums[s] = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) {
    const float w = q6k_value(packed, start + i);
#pragma unroll
    for (int s = 0; s < 16; ++s) {
      if (s >= live) break;
      sums[s] += w * vectors[(long long)(first + s) * input_size + i];
    }
  }
#pragma unroll
  for (int s = 0; s < 16; ++s) {
    if (s >= live) break;
    const float total = block_reduce_sum(sums[s]);
    if (threadIdx.x == 0) output[(long long)(first + s) * output_size + r] = total;
  }
}

// Block = output row, a multiple of 32 threads: warp w takes the 32-value
// sub-blocks w, w + warps, ..., lane l element l, so each sub-block's scale
// and minimum are unpacked once per warp. input_size a multiple of 32.
extern "C" __global__ void bailing_q4k_matvec(const unsigned char* __restrict__ packed,
                                              const float* __restrict__ vector, float* __restrict__ output,
                                              int input_size, int output_size) {
  const int r = blockIdx.x;
  if (r >= output_size) return;
  const int lane = threadIdx.x & 31;
  const int warps = (int)(blockDim.x >> 5);
  float partial = 0.0f;
  for (int sb = (int)(threadIdx.x >> 5); sb < (input_size >> 5); sb += warps) {
    const long long absolute = (long long)r * input_size + 32 * (long long)sb;
    const unsigned char* block = packed + (absolute >> 8) * 144;
    const int within = (int)(absolute & 255);
    const int group = within >> 6;
    const int half = (within >> 5) & 1;
    int scale, minimum;
    q5k_scale_min(block + 4, 2 * group + half, &scale, &minimum);
    const int byte = block[16 + 32 * group + lane];
    const int quant = half == 0 ? (byte & 15) : (byte >> 4);
    partial +=
        (half_at(block) * (float)scale * (float)quant - half_at(block + 2) * (float)minimum) * vector[32 * sb + lane];
  }
  partial = block_reduce_sum(partial);
  if (threadIdx.x == 0) output[r] = partial;
}
