// Pieces shared by the Bailing MoE v3 kernels: the sigmoid and SwiGLU forms,
// the adjacent-pair rotation, the latent-attention score of one warp and the
// block softmax of a score row.

#define BAILING_LOWEST -3.402823466e+38f
// Where the softmax maxima start.
#define BAILING_SOFTMAX_FLOOR -3.0e+38f

// The fast sigmoid of the gates (the hardware exponential on the GPU).
__device__ __forceinline__ float bailing_fast_sigmoid(float x) { return 1.0f / (1.0f + __expf(-x)); }

// SwiGLU of a routed expert: gate and up clamped to [-limit, limit] when the
// limit is positive, then the expert SiLU of the gate (its exponent held to
// +-80) times up.
__device__ __forceinline__ float bailing_expert_swiglu(float gate, float up, float limit) {
  if (limit > 0.0f) {
    gate = fminf(limit, fmaxf(-limit, gate));
    up = fminf(limit, fmaxf(-limit, up));
  }
  return expert_silu(gate) * up;
}

// Rotates the pair (even, odd) of a rope_dim-wide span by pair j's angle at
// `position`: position * theta^(-2j / rope_dim), accurate power, cosine, sine.
__device__ __forceinline__ void bailing_rotate_pair(float even, float odd, int pair, int rope_dim, int position,
                                                    float theta, float* even_out, float* odd_out) {
  const float frequency = powf(theta, -2.0f * (float)pair / (float)rope_dim);
  const float angle = (float)position * frequency;
  const float c = cosf(angle);
  const float s = sinf(angle);
  *even_out = even * c - odd * s;
  *odd_out = odd * c + even * s;
}

// Score scale of the latent attention, 1 / sqrt(qk_nope + qk_rope).
__device__ __forceinline__ float bailing_mla_scale(int qk_nope, int qk_rope) {
  return rsqrtf((float)(qk_nope + qk_rope));
}

// One lane's share of a latent-attention score: latent products for columns
// lane, lane + 32, ..., then rope products, in one running sum. Every score
// kernel sums a (query, position) pair in this order and reduces the lanes by
// shuffle-down 16 .. 1, so they all give the same bits.
__device__ __forceinline__ float bailing_mla_lane_score(const float* projected, const float* query_rope,
                                                        const float* latent, const float* rope_key, int kv_lora,
                                                        int qk_rope, int lane) {
  float sum = 0.0f;
  for (int c = lane; c < kv_lora; c += 32) sum += projected[c] * latent[c];
  for (int i = lane; i < qk_rope; i += 32) sum += query_rope[i] * rope_key[i];
  return sum;
}

// Latent attention: kv_b holds per head qk_nope key rows then v_head_dim value
// rows of kv_lora columns.
#define BAILING_MLA_MAX_LATENT 512

__device__ __forceinline__ const float* bailing_mla_head_kv_b(const float* kv_b, int head, int qk_nope, int v_head_dim,
                                                              int kv_lora) {
  return kv_b + (long long)head * (qk_nope + v_head_dim) * kv_lora;
}

// Column c of the query pulled through the key half: serial, i ascending.
__device__ __forceinline__ float bailing_mla_project_column(const float* query_nope, const float* head_kv_b,
                                                            int qk_nope, int kv_lora, int c) {
  float sum = 0.0f;
  for (int i = 0; i < qk_nope; ++i) sum += query_nope[i] * head_kv_b[(long long)i * kv_lora + c];
  return sum;
}

// Value row r of the head: the value half's row dotted with the weighted
// latent, serial, c ascending.
__device__ __forceinline__ float bailing_mla_value_row(const float* head_kv_b, const float* accumulated, int qk_nope,
                                                       int kv_lora, int r) {
  const float* row = head_kv_b + (long long)(qk_nope + r) * kv_lora;
  float sum = 0.0f;
  for (int c = 0; c < kv_lora; ++c) sum += row[c] * accumulated[c];
  return sum;
}

// Softmax in place over row[0 .. count) by a block of exactly 128 threads:
// the maximum from -3.0e38 and the sum of exponentials through one shared
// tree (strides 64 .. 1), every thread holding the maximum before any thread
// stores its partial sum; a sum that is not positive gives weights of 0.
__device__ __forceinline__ void bailing_softmax_128(float* row, int count) {
  TEMBRISOL_SHARED_ARRAY(float, reduce, 128);
  TEMBRISOL_SHARED(float, shared_max);
  TEMBRISOL_SHARED(float, shared_sum);
  const int t = threadIdx.x;
  float local = BAILING_SOFTMAX_FLOOR;
  for (int p = t; p < count; p += 128) local = fmaxf(local, row[p]);
  reduce[t] = local;
  __syncthreads();
  for (int stride = 64; stride > 0; stride >>= 1) {
    if (t < stride) reduce[t] = fmaxf(reduce[t], reduce[t + stride]);
    __syncthreads();
  }
  if (t == 0) shared_max = reduce[0];
  __syncthreads();
  const float maximum = shared_max;
  float sum = 0.0f;
  for (int p = t; p < count; p += 128) {
    const float e = __expf(row[p] - maximum);
    row[p] = e;
    sum += e;
  }
  reduce[t] = sum;
  __syncthreads();
  for (int stride = 64; stride > 0; stride >>= 1) {
    if (t < stride) reduce[t] += reduce[t + stride];
    __syncthreads();
  }
  if (t == 0) shared_sum = reduce[0] > 0.0f ? 1.0f / reduce[0] : 0.0f;
  __syncthreads();
  const float factor = shared_sum;
  for (int p = t; p < count; p += 128) row[p] *= factor;
  __syncthreads();
}

// --- routed experts ------------------------------------------------------------
// Routes are token * top_k + rank. An expert's route count may exceed
// max_routes (the router counts every arrival); only the first max_routes
// routes have a list entry, so the grouped kernels read no further.

#define BAILING_ROUTE_TILE 16

__device__ __forceinline__ const unsigned char* bailing_expert(const unsigned char* base, int expert,
                                                               unsigned long long expert_stride) {
  return base + (unsigned long long)expert * expert_stride;
}

// Routes of expert e that have a list entry.
__device__ __forceinline__ int bailing_listed_routes(const int* expert_counts, int e, int max_routes) {
  return min(expert_counts[e], max_routes);
}

// The warp sums of one 16-route tile: slot s's sum of warp w lands at
// reduced[s * 8 + w] (lane 0); slots past `live` are skipped.
__device__ __forceinline__ void bailing_tile_warp_sums(const float (&sums)[BAILING_ROUTE_TILE], int live,
                                                       float* reduced) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
#pragma unroll
  for (int s = 0; s < BAILING_ROUTE_TILE; ++s) {
    if (s >= live) break;
    const float sum = warp_reduce_sum(sums[s]);
    if (lane == 0) reduced[s * 8 + warp] = sum;
  }
}

// Slot s's block sum: its 8 warp sums in warp order.
__device__ __forceinline__ float bailing_tile_total(const float* reduced, int s) {
  float total = reduced[s * 8];
  for (int w = 1; w < 8; ++w) total += reduced[s * 8 + w];
  return total;
}
