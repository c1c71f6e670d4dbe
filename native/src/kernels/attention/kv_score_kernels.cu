// Decode attention scores over f32, f16, bf16 and q8_0 K caches: one thread
// per (query head, attended position) writes scale * (query . key row) into
// a heads x tokens array. Linear, ring and indexed forms share one body, so
// an identity slot list or a ring from slot 0 gives the linear bits.
//
// Grid (heads, ceil(tokens / blockDim.x)); no shared memory, no barriers.
// Launches whose head counts or ring start would address rows outside the
// cache write nothing.

template <typename T>
__device__ __forceinline__ float kv_key_dot(const float* q, const T* keys, long long row, int head_dim) {
  const long long base = row * head_dim;
  float sum = 0.0f;
  for (int d = 0; d < head_dim; ++d) sum += q[d] * kv_ld(keys, base + d);
  return sum;
}

__device__ __forceinline__ float kv_key_dot(const float* q, const unsigned char* keys, long long row, int head_dim) {
  const unsigned char* k = kv_q8_row(keys, row, head_dim);
  float sum = 0.0f;
  for (int d = 0; d < head_dim; ++d) sum += q[d] * kv_ld_q8(k, d);
  return sum;
}

template <int MODE, typename T>
__device__ __forceinline__ void kv_scores_body(const float* query, const T* keys, const int* slots, float* scores,
                                               int heads, int kv_heads, int head_dim, int tokens, int capacity,
                                               int first, float scale) {
  const int h = blockIdx.x;
  const int t = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (h >= heads || t >= tokens || !kv_heads_valid(heads, kv_heads)) return;
  if (MODE == kKvSlotRing && (first < 0 || capacity <= 0)) return;
  const int kv_head = h / (heads / kv_heads);
  const int slot = kv_slot_of<MODE>(t, first, capacity, slots);
  const float sum = kv_key_dot(query + (long long)h * head_dim, keys, kv_row_index(kv_head, capacity, slot), head_dim);
  scores[(long long)h * tokens + t] = sum * scale;
}

template <typename T>
__device__ __forceinline__ void kv_scores_impl(const float* query, const T* keys, float* scores, int heads,
                                               int kv_heads, int head_dim, int tokens, int capacity, float scale) {
  kv_scores_body<kKvSlotLinear>(query, keys, (const int*)0, scores, heads, kv_heads, head_dim, tokens, capacity, 0,
                                scale);
}

template <typename T>
__device__ __forceinline__ void kv_scores_ring_impl(const float* query, const T* keys, float* scores, int heads,
                                                    int kv_heads, int head_dim, int tokens, int capacity, int first,
                                                    float scale) {
  kv_scores_body<kKvSlotRing>(query, keys, (const int*)0, scores, heads, kv_heads, head_dim, tokens, capacity, first,
                              scale);
}

template <typename T>
__device__ __forceinline__ void kv_scores_indexed_impl(const float* query, const T* keys, const int* slots,
                                                       float* scores, int heads, int kv_heads, int head_dim,
                                                       int tokens, int capacity, float scale) {
  kv_scores_body<kKvSlotIndexed>(query, keys, slots, scores, heads, kv_heads, head_dim, tokens, capacity, 0, scale);
}

#define KV_SCORES(name, T)                                                                                 \
  extern "C" __global__ void name(const float* __restrict__ query, const T* __restrict__ keys,             \
                                  float* __restrict__ scores, const int heads, const int kv_heads,         \
                                  const int head_dim, const int tokens, const int capacity,                \
                                  const float scale) {                                                     \
    kv_scores_impl<T>(query, keys, scores, heads, kv_heads, head_dim, tokens, capacity, scale);            \
  }

#define KV_SCORES_RING(name, T)                                                                            \
  extern "C" __global__ void name(const float* __restrict__ query, const T* __restrict__ keys,             \
                                  float* __restrict__ scores, const int heads, const int kv_heads,         \
                                  const int head_dim, const int tokens, const int capacity,                \
                                  const int first, const float scale) {                                    \
    kv_scores_ring_impl<T>(query, keys, scores, heads, kv_heads, head_dim, tokens, capacity, first, scale); \
  }

#define KV_SCORES_INDEXED(name, T)                                                                         \
  extern "C" __global__ void name(const float* __restrict__ query, const T* __restrict__ keys,             \
                                  const int* __restrict__ slots, float* __restrict__ scores,               \
                                  const int heads, const int kv_heads, const int head_dim,                 \
                                  const int tokens, const int capacity, const float scale) {               \
    kv_scores_indexed_impl<T>(query, keys, slots, scores, heads, kv_heads, head_dim, tokens, capacity,     \
                              scale);                                                                      \
  }

KV_SCORES(kv_attention_scores, float)
KV_SCORES(kv_attention_scores_f16, __half)
KV_SCORES(kv_attention_scores_bf16, __nv_bfloat16)
KV_SCORES(kv_attention_scores_q8, unsigned char)
KV_SCORES_RING(kv_attention_scores_ring, float)
KV_SCORES_RING(kv_attention_scores_f16_ring, __half)
KV_SCORES_RING(kv_attention_scores_bf16_ring, __nv_bfloat16)
KV_SCORES_RING(kv_attention_scores_q8_ring, unsigned char)
KV_SCORES_INDEXED(kv_attention_scores_indexed, float)
KV_SCORES_INDEXED(kv_attention_scores_f16_indexed, __half)
KV_SCORES_INDEXED(kv_attention_scores_bf16_indexed, __nv_bfloat16)
KV_SCORES_INDEXED(kv_attention_scores_q8_indexed, unsigned char)
