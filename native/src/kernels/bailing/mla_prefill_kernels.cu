// Bailing latent attention over a tile of prompt rows: row r of `rows` sits at
// position base_position + r and sees positions 0 .. base_position + r. Every
// (row, head) pair is one query q = row * heads + head. The arithmetic is the
// absorbed form of the decode kernels; the output applies the per-head
// sigmoid gate. Score rows have stride `capacity`; only a query's visible
// slots are ever written.

#define BAILING_GEMM_TILE 64
#define BAILING_GEMM_DEPTH 16

// Positions query q sees.
__device__ __forceinline__ int bailing_visible(int q, int heads, int base_position) {
  return base_position + q / heads + 1;
}

// Block = row, exactly 256 threads: normalise the row's latent into the cache,
// rotate its rope key into the cache, split the queries and rotate their rope
// channels, all at the row's position.
extern "C" __global__ void bailing_mla_prepare_rows(const float* __restrict__ compressed,
                                                    const float* __restrict__ query,
                                                    const float* __restrict__ latent_gain, float* __restrict__ latents,
                                                    float* __restrict__ rope_keys, float* __restrict__ query_nope,
                                                    float* __restrict__ query_rope, int rows, int base_position,
                                                    int heads, int qk_nope, int qk_rope, int kv_lora, float epsilon,
                                                    float theta) {
  const int r = blockIdx.x;
  if (r >= rows || blockDim.x != 256) return;
  TEMBRISOL_SHARED_ARRAY(float, reduce, 256);
  const int t = threadIdx.x;
  const int position = base_position + r;
  const float* source = compressed + (long long)r * (kv_lora + qk_rope);
  float sum = 0.0f;
  for (int i = t; i < kv_lora; i += 256) sum += source[i] * source[i];
  reduce[t] = sum;
  __syncthreads();
  for (int stride = 128; stride > 0; stride >>= 1) {
    if (t < stride) reduce[t] += reduce[t + stride];
    __syncthreads();
  }
  const float inverse = rsqrtf(reduce[0] / (float)kv_lora + epsilon);
  float* latent = latents + (long long)position * kv_lora;
  for (int i = t; i < kv_lora; i += 256) latent[i] = source[i] * inverse * latent_gain[i];
  const int pairs = qk_rope / 2;
  float* rope_key = rope_keys + (long long)position * qk_rope;
  for (int j = t; j < pairs; j += 256) {
    bailing_rotate_pair(source[kv_lora + 2 * j], source[kv_lora + 2 * j + 1], j, qk_rope, position, theta,
                        &rope_key[2 * j], &rope_key[2 * j + 1]);
  }
  const int width = qk_nope + qk_rope;
  const float* row_query = query + (long long)r * heads * width;
  for (int i = t; i < heads * qk_nope; i += 256) {
    const int h = i / qk_nope, c = i % qk_nope;
    query_nope[((long long)r * heads + h) * qk_nope + c] = row_query[(long long)h * width + c];
  }
  for (int i = t; i < heads * pairs; i += 256) {
    const int h = i / pairs, j = i % pairs;
    const float* head_query = row_query + (long long)h * width + qk_nope;
    float* out = query_rope + ((long long)r * heads + h) * qk_rope;
    bailing_rotate_pair(head_query[2 * j], head_query[2 * j + 1], j, qk_rope, position, theta, &out[2 * j],
                        &out[2 * j + 1]);
  }
}

// Block = query; threads stride over the columns.
extern "C" __global__ void bailing_mla_project_rows(const float* __restrict__ query_nope,
                                                    const float* __restrict__ kv_b, float* __restrict__ projected,
                                                    int rows, int heads, int qk_nope, int v_head_dim, int kv_lora) {
  const int q = blockIdx.x;
  if (q >= rows * heads) return;
  const float* head_kv_b = bailing_mla_head_kv_b(kv_b, q % heads, qk_nope, v_head_dim, kv_lora);
  const float* q_nope = query_nope + (long long)q * qk_nope;
  for (int c = threadIdx.x; c < kv_lora; c += blockDim.x) {
    projected[(long long)q * kv_lora + c] = bailing_mla_project_column(q_nope, head_kv_b, qk_nope, kv_lora, c);
  }
}

// Grid (rows * heads, ceil((base_position + rows) / 8)), exactly 256 threads:
// warp w of block row y scores position 8y + w when the query sees it.
extern "C" __global__ void bailing_mla_scores_rows(const float* __restrict__ projected,
                                                   const float* __restrict__ query_rope,
                                                   const float* __restrict__ latents,
                                                   const float* __restrict__ rope_keys, float* __restrict__ scores,
                                                   int rows, int base_position, int capacity, int heads, int qk_nope,
                                                   int qk_rope, int kv_lora) {
  const int q = blockIdx.x;
  const int lane = threadIdx.x & 31;
  const int p = (int)blockIdx.y * 8 + (int)(threadIdx.x >> 5);
  if (q >= rows * heads || blockDim.x != 256 || p >= bailing_visible(q, heads, base_position)) return;
  float sum = bailing_mla_lane_score(projected + (long long)q * kv_lora, query_rope + (long long)q * qk_rope,
                                     latents + (long long)p * kv_lora, rope_keys + (long long)p * qk_rope, kv_lora,
                                     qk_rope, lane);
  sum = warp_reduce_sum(sum);
  if (lane == 0) scores[(long long)q * capacity + p] = sum * bailing_mla_scale(qk_nope, qk_rope);
}

// The scores as a matrix product [queries, kv_lora + qk_rope] x [.., positions]
// in 64 x 64 tiles, 256 threads with 4 x 4 accumulators each (queries
// q0 + ty + 16i, positions p0 + tx + 16j); channels ascending, latent then
// rope; the causal mask applies at the store. Tiles wholly above the
// diagonal leave before loading anything.
extern "C" __global__ void bailing_mla_scores_rows_gemm(const float* __restrict__ projected,
                                                        const float* __restrict__ query_rope,
                                                        const float* __restrict__ latents,
                                                        const float* __restrict__ rope_keys, float* __restrict__ scores,
                                                        int rows, int base_position, int capacity, int heads,
                                                        int qk_nope, int qk_rope, int kv_lora) {
  const int queries = rows * heads;
  const int q0 = (int)blockIdx.x * BAILING_GEMM_TILE;
  const int p0 = (int)blockIdx.y * BAILING_GEMM_TILE;
  if (blockDim.x != 256 || q0 >= queries) return;
  const int last_row = min(rows - 1, (q0 + BAILING_GEMM_TILE - 1) / heads);
  if (p0 >= base_position + last_row + 1) return;
  TEMBRISOL_SHARED_ARRAY(float, a_tile, BAILING_GEMM_DEPTH* BAILING_GEMM_TILE);
  TEMBRISOL_SHARED_ARRAY(float, b_tile, BAILING_GEMM_DEPTH* BAILING_GEMM_TILE);
  const int t = threadIdx.x;
  const int tx = t & 15, ty = t >> 4;
  const int depth = kv_lora + qk_rope;
  const int stored = base_position + rows;
  float acc[4][4];
#pragma unroll
  for (int i = 0; i < 4; ++i)
#pragma unroll
    for (int j = 0; j < 4; ++j) acc[i][j] = 0.0f;
  for (int k0 = 0; k0 < depth; k0 += BAILING_GEMM_DEPTH) {
    __syncthreads();
    for (int n = t; n < BAILING_GEMM_DEPTH * BAILING_GEMM_TILE; n += 256) {
      const int k = n & 15, m = n >> 4;
      const int channel = k0 + k;
      const int qi = q0 + m, pi = p0 + m;
      float a = 0.0f, b = 0.0f;
      if (channel < depth) {
        if (qi < queries) {
          a = channel < kv_lora ? projected[(long long)qi * kv_lora + channel]
                                : query_rope[(long long)qi * qk_rope + channel - kv_lora];
        }
        if (pi < stored) {
          b = channel < kv_lora ? latents[(long long)pi * kv_lora + channel]
                                : rope_keys[(long long)pi * qk_rope + channel - kv_lora];
        }
      }
      a_tile[k * BAILING_GEMM_TILE + m] = a;
      b_tile[k * BAILING_GEMM_TILE + m] = b;
    }
    __syncthreads();
    for (int k = 0; k < BAILING_GEMM_DEPTH; ++k) {
#pragma unroll
      for (int i = 0; i < 4; ++i) {
        const float a = a_tile[k * BAILING_GEMM_TILE + ty + 16 * i];
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[i][j] += a * b_tile[k * BAILING_GEMM_TILE + tx + 16 * j];
      }
    }
  }
  const float scale = bailing_mla_scale(qk_nope, qk_rope);
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const int q = q0 + ty + 16 * i;
    if (q >= queries) continue;
    const int visible = bailing_visible(q, heads, base_position);
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      const int p = p0 + tx + 16 * j;
      if (p < visible) scores[(long long)q * capacity + p] = acc[i][j] * scale;
    }
  }
}

// Block = query, exactly 128 threads: softmax over the query's visible slots.
extern "C" __global__ void bailing_mla_softmax_rows(float* __restrict__ scores, int rows, int base_position,
                                                    int capacity, int heads) {
  const int q = blockIdx.x;
  if (q >= rows * heads || blockDim.x != 128) return;
  bailing_softmax_128(scores + (long long)q * capacity, bailing_visible(q, heads, base_position));
}

// Grid (rows * heads, ceil(kv_lora / block)): one column per thread, serial
// over the visible positions.
extern "C" __global__ void bailing_mla_accumulate_rows(const float* __restrict__ scores,
                                                       const float* __restrict__ latents,
                                                       float* __restrict__ accumulated, int rows, int base_position,
                                                       int capacity, int heads, int kv_lora) {
  const int q = blockIdx.x;
  const int c = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (q >= rows * heads || c >= kv_lora) return;
  const int visible = bailing_visible(q, heads, base_position);
  const float* weights = scores + (long long)q * capacity;
  float sum = 0.0f;
  for (int p = 0; p < visible; ++p) sum += weights[p] * latents[(long long)p * kv_lora + c];
  accumulated[(long long)q * kv_lora + c] = sum;
}

// The value phase as [queries, positions] x [positions, kv_lora] in 64 x 64
// tiles, positions ascending in steps of 16; slots a query does not see load
// as zero (the softmax never wrote them).
extern "C" __global__ void bailing_mla_accumulate_rows_gemm(const float* __restrict__ scores,
                                                            const float* __restrict__ latents,
                                                            float* __restrict__ accumulated, int rows,
                                                            int base_position, int capacity, int heads, int kv_lora) {
  const int queries = rows * heads;
  const int q0 = (int)blockIdx.x * BAILING_GEMM_TILE;
  const int c0 = (int)blockIdx.y * BAILING_GEMM_TILE;
  if (blockDim.x != 256 || q0 >= queries || c0 >= kv_lora) return;
  TEMBRISOL_SHARED_ARRAY(float, a_tile, BAILING_GEMM_DEPTH* BAILING_GEMM_TILE);
  TEMBRISOL_SHARED_ARRAY(float, b_tile, BAILING_GEMM_DEPTH* BAILING_GEMM_TILE);
  const int t = threadIdx.x;
  const int tx = t & 15, ty = t >> 4;
  const int reach = base_position + min(rows - 1, (q0 + BAILING_GEMM_TILE - 1) / heads) + 1;
  float acc[4][4];
#pragma unroll
  for (int i = 0; i < 4; ++i)
#pragma unroll
    for (int j = 0; j < 4; ++j) acc[i][j] = 0.0f;
  for (int k0 = 0; k0 < reach; k0 += BAILING_GEMM_DEPTH) {
    __syncthreads();
    for (int n = t; n < BAILING_GEMM_DEPTH * BAILING_GEMM_TILE; n += 256) {
      const int k = n & 15, m = n >> 4;
      const int p = k0 + k;
      const int qi = q0 + m, ci = c0 + m;
      float a = 0.0f, b = 0.0f;
      if (qi < queries && p < bailing_visible(qi, heads, base_position)) a = scores[(long long)qi * capacity + p];
      if (p < reach && ci < kv_lora) b = latents[(long long)p * kv_lora + ci];
      a_tile[k * BAILING_GEMM_TILE + m] = a;
      b_tile[k * BAILING_GEMM_TILE + m] = b;
    }
    __syncthreads();
    for (int k = 0; k < BAILING_GEMM_DEPTH; ++k) {
#pragma unroll
      for (int i = 0; i < 4; ++i) {
        const float a = a_tile[k * BAILING_GEMM_TILE + ty + 16 * i];
#pragma unroll
        for (int j = 0; j < 4; ++j) acc[i][j] += a * b_tile[k * BAILING_GEMM_TILE + tx + 16 * j];
      }
    }
  }
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const int q = q0 + ty + 16 * i;
    if (q >= queries) continue;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      const int c = c0 + tx + 16 * j;
      if (c < kv_lora) accumulated[(long long)q * kv_lora + c] = acc[i][j];
    }
  }
}

// Block = query, exactly 512 threads (16 warps), kv_lora at most 512: scores,
// an online softmax and the weighted latent in one pass over the visible
// positions, 16 per step (warp w scores position base + w; thread t carries
// latent column t).
extern "C" __global__ void bailing_mla_fused_rows(const float* __restrict__ projected,
                                                  const float* __restrict__ query_rope,
                                                  const float* __restrict__ latents,
                                                  const float* __restrict__ rope_keys, float* __restrict__ accumulated,
                                                  int rows, int base_position, int heads, int qk_nope, int qk_rope,
                                                  int kv_lora) {
  const int q = blockIdx.x;
  if (blockDim.x != 512 || kv_lora > 512 || q >= rows * heads) return;
  TEMBRISOL_SHARED(float, running_max);
  TEMBRISOL_SHARED(float, running_sum);
  TEMBRISOL_SHARED(float, old_factor);
  TEMBRISOL_SHARED_ARRAY(float, tile_weights, 16);
  const int t = threadIdx.x;
  const int lane = t & 31, warp = t >> 5;
  if (t == 0) {
    running_max = BAILING_LOWEST;
    running_sum = 0.0f;
  }
  __syncthreads();
  const int visible = bailing_visible(q, heads, base_position);
  const float scale = bailing_mla_scale(qk_nope, qk_rope);
  const float* q_latent = projected + (long long)q * kv_lora;
  const float* q_rope = query_rope + (long long)q * qk_rope;
  float value = 0.0f;
  for (int base = 0; base < visible; base += 16) {
    const int p = base + warp;
    if (p < visible) {
      float sum = bailing_mla_lane_score(q_latent, q_rope, latents + (long long)p * kv_lora,
                                         rope_keys + (long long)p * qk_rope, kv_lora, qk_rope, lane);
      sum = warp_reduce_sum(sum);
      if (lane == 0) tile_weights[warp] = sum * scale;
    } else if (lane == 0) {
      tile_weights[warp] = BAILING_LOWEST;
    }
    __syncthreads();
    const int n = min(16, visible - base);
    if (t == 0) {
      float peak = running_max;
      for (int i = 0; i < n; ++i) peak = fmaxf(peak, tile_weights[i]);
      old_factor = running_sum > 0.0f ? __expf(running_max - peak) : 0.0f;
      float tile_sum = 0.0f;
      for (int i = 0; i < n; ++i) {
        const float e = __expf(tile_weights[i] - peak);
        tile_weights[i] = e;
        tile_sum += e;
      }
      running_sum = running_sum * old_factor + tile_sum;
      running_max = peak;
    }
    __syncthreads();
    if (t < kv_lora) {
      float tile = 0.0f;
      for (int i = 0; i < n; ++i) tile += tile_weights[i] * latents[(long long)(base + i) * kv_lora + t];
      value = value * old_factor + tile;
    }
    __syncthreads();
  }
  if (t < kv_lora) {
    const float total = running_sum;
    accumulated[(long long)q * kv_lora + t] = total > 0.0f ? value / total : 0.0f;
  }
}

// Block = query; threads stride over the value rows; the head's sigmoid gate
// scales the output.
extern "C" __global__ void bailing_mla_output_rows(const float* __restrict__ accumulated,
                                                   const float* __restrict__ kv_b, const float* __restrict__ gates,
                                                   float* __restrict__ output, int rows, int heads, int qk_nope,
                                                   int v_head_dim, int kv_lora) {
  const int q = blockIdx.x;
  if (q >= rows * heads) return;
  const float* head_kv_b = bailing_mla_head_kv_b(kv_b, q % heads, qk_nope, v_head_dim, kv_lora);
  const float* weighted = accumulated + (long long)q * kv_lora;
  const float gate = bailing_fast_sigmoid(gates[q]);
  for (int r = threadIdx.x; r < v_head_dim; r += blockDim.x) {
    output[(long long)q * v_head_dim + r] = bailing_mla_value_row(head_kv_b, weighted, qk_nope, kv_lora, r) * gate;
  }
}
