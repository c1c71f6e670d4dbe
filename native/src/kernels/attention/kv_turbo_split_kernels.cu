// Split decode attention over turbo3 and turbo4 caches. The score kernels
// rotate the query once per block (sign stream 0, then the transform) and dot
// it against the stored rotated keys; the value kernels take the softmax of
// each score row, sum the stored rotated value rows with the weights and
// rotate the sum back once per head (transform, then the signs of stream 1).
// Linear, ring and indexed forms share one body each, with the parameter
// lists of the other cache types' score and value kernels.
//
// Scores: grid (heads, ceil(tokens / blockDim.x)). Values: grid (heads, 1),
// at most 256 threads. A launch whose head counts, ring start or row width
// would take it outside the cache or the shared rows writes nothing.

template <int BITS, int MODE>
__device__ __forceinline__ void kv_scores_turbo_impl(const float* query, const unsigned char* keys,
                                                     const int* slots, float* scores, int heads, int kv_heads,
                                                     int head_dim, int tokens, int capacity, int first,
                                                     float scale) {
  const int h = blockIdx.x;
  if (h >= heads || !kv_heads_valid(heads, kv_heads) || !turbo_dim_valid(head_dim)) return;
  if (MODE == TURBO_SLOT_RING && (first < 0 || capacity <= 0)) return;
  TEMBRISOL_SHARED_ARRAY(float, rq, TURBO_MAX_DIM);
  const float* q = query + (long long)h * head_dim;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) rq[d] = q[d] * turbo_sign_d(d, 0u);
  __syncthreads();
  turbo_fwht_shared(rq, head_dim);
  // Only after the transform's last barrier may a thread without a token leave.
  const int t = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (t >= tokens) return;
  const int kv_head = h / (heads / kv_heads);
  const int slot = kv_slot_of<MODE>(t, first, capacity, slots);
  const long long row_bytes = (long long)(head_dim / kKvBlockValues) * turbo_block_bytes<BITS>();
  const unsigned char* row = keys + kv_row_index(kv_head, capacity, slot) * row_bytes;
  float sum = 0.0f;
  for (int d = 0; d < head_dim; ++d) sum += rq[d] * kv_ld_turbo<BITS>(row, d);
  scores[(long long)h * tokens + t] = sum * scale;
}

// Where a thread's dimension sits in every row of a turbo cache: its block's
// scale, the first byte of its code and the shift; `spill` is 1 when the code
// runs into the next byte. Reading two bytes always (the same byte again when
// there is no spill) keeps the read branch-free and inside the block.
struct TurboCodeSite {
  int block_offset;
  int byte_offset;
  int shift;
  int spill;
};

template <int BITS>
__device__ __forceinline__ TurboCodeSite turbo_code_site(int d) {
  TurboCodeSite s;
  s.block_offset = (d >> 5) * turbo_block_bytes<BITS>();
  const int bit = (d & 31) * BITS;
  s.byte_offset = s.block_offset + 2 + (bit >> 3);
  s.shift = bit & 7;
  s.spill = s.shift + BITS > 8 ? 1 : 0;
  return s;
}

template <int BITS>
__device__ __forceinline__ float turbo_weighted_value(const unsigned char* row, float p, const TurboCodeSite& s,
                                                      const float* codebook) {
  const float scale = half_at(row + s.block_offset);
  const int low = row[s.byte_offset];
  const int high = row[s.byte_offset + s.spill];
  const int code = ((low | (high << 8)) >> s.shift) & ((1 << BITS) - 1);
  return (p * scale) * codebook[code];
}

template <int BITS, int MODE>
__device__ __forceinline__ void kv_values_turbo_impl(float* scores, const unsigned char* values, const int* slots,
                                                     float* output, int heads, int kv_heads, int head_dim,
                                                     int tokens, int capacity, int first) {
  const int h = blockIdx.x;
  if (h >= heads || blockDim.x > 256 || !kv_heads_valid(heads, kv_heads) || !turbo_dim_valid(head_dim)) return;
  // The runs below walk from `first` to the end of the ring, so it must be a slot.
  if (MODE == TURBO_SLOT_RING && (first < 0 || first >= capacity)) return;
  const int kv_head = h / (heads / kv_heads);
  float* probabilities = scores + (long long)h * tokens;
  float maximum;
  kv_softmax_row<true>(probabilities, tokens, &maximum);

  TEMBRISOL_SHARED_ARRAY(float, codebook, 1 << BITS);
  TEMBRISOL_SHARED_ARRAY(float, accumulated, TURBO_MAX_DIM);
  for (int i = threadIdx.x; i < (1 << BITS); i += blockDim.x) codebook[i] = turbo_cb<BITS>(i);
  __syncthreads();

  const long long row_bytes = (long long)(head_dim / kKvBlockValues) * turbo_block_bytes<BITS>();
  const unsigned char* cache_base = values + (long long)kv_head * capacity * row_bytes;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    const TurboCodeSite site = turbo_code_site<BITS>(d);
    float result = 0.0f;
    if (MODE == TURBO_SLOT_INDEXED) {
      for (int t = 0; t < tokens; ++t) {
        result += turbo_weighted_value<BITS>(cache_base + (long long)slots[t] * row_bytes, probabilities[t], site,
                                             codebook);
      }
    } else {
      // Contiguous runs of rows: a ring wraps to slot 0 once per pass, with
      // no remainder per token.
      int token = 0;
      int slot = MODE == TURBO_SLOT_RING ? first : 0;
      while (token < tokens) {
        const int run = MODE == TURBO_SLOT_RING ? min(tokens - token, capacity - slot) : tokens - token;
        const unsigned char* row = cache_base + (long long)slot * row_bytes;
        for (int i = 0; i < run; ++i, row += row_bytes) {
          result += turbo_weighted_value<BITS>(row, probabilities[token + i], site, codebook);
        }
        token += run;
        slot = 0;
      }
    }
    accumulated[d] = result;
  }
  __syncthreads();
  turbo_fwht_shared(accumulated, head_dim);
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    output[(long long)h * head_dim + d] = accumulated[d] * turbo_sign_d(d, 1u);
  }
}

#define KV_SCORES_TURBO(name, BITS)                                                                          \
  extern "C" __global__ void name(const float* __restrict__ query, const unsigned char* __restrict__ keys,    \
                                  float* __restrict__ scores, const int heads, const int kv_heads,           \
                                  const int head_dim, const int tokens, const int capacity,                  \
                                  const float scale) {                                                       \
    kv_scores_turbo_impl<BITS, TURBO_SLOT_LINEAR>(query, keys, (const int*)0, scores, heads, kv_heads,        \
                                                  head_dim, tokens, capacity, 0, scale);                     \
  }

#define KV_SCORES_TURBO_RING(name, BITS)                                                                     \
  extern "C" __global__ void name(const float* __restrict__ query, const unsigned char* __restrict__ keys,    \
                                  float* __restrict__ scores, const int heads, const int kv_heads,           \
                                  const int head_dim, const int tokens, const int capacity, const int first, \
                                  const float scale) {                                                       \
    kv_scores_turbo_impl<BITS, TURBO_SLOT_RING>(query, keys, (const int*)0, scores, heads, kv_heads,          \
                                                head_dim, tokens, capacity, first, scale);                   \
  }

#define KV_SCORES_TURBO_INDEXED(name, BITS)                                                                  \
  extern "C" __global__ void name(const float* __restrict__ query, const unsigned char* __restrict__ keys,    \
                                  const int* __restrict__ slots, float* __restrict__ scores,                 \
                                  const int heads, const int kv_heads, const int head_dim,                   \
                                  const int tokens, const int capacity, const float scale) {                 \
    kv_scores_turbo_impl<BITS, TURBO_SLOT_INDEXED>(query, keys, slots, scores, heads, kv_heads, head_dim,     \
                                                   tokens, capacity, 0, scale);                              \
  }

#define KV_VALUES_TURBO(name, BITS)                                                                          \
  extern "C" __global__ void __launch_bounds__(256)                                                          \
  name(float* __restrict__ scores, const unsigned char* __restrict__ values, float* __restrict__ output,    \
       const int heads, const int kv_heads, const int head_dim, const int tokens, const int capacity) {      \
    kv_values_turbo_impl<BITS, TURBO_SLOT_LINEAR>(scores, values, (const int*)0, output, heads, kv_heads,    \
                                                  head_dim, tokens, capacity, 0);                            \
  }

#define KV_VALUES_TURBO_RING(name, BITS)                                                                     \
  extern "C" __global__ void __launch_bounds__(256)                                                          \
  name(float* __restrict__ scores, const unsigned char* __restrict__ values, float* __restrict__ output,    \
       const int heads, const int kv_heads, const int head_dim, const int tokens, const int capacity,        \
       const int first) {                                                                                    \
    kv_values_turbo_impl<BITS, TURBO_SLOT_RING>(scores, values, (const int*)0, output, heads, kv_heads,      \
                                                head_dim, tokens, capacity, first);                          \
  }

#define KV_VALUES_TURBO_INDEXED(name, BITS)                                                                  \
  extern "C" __global__ void __launch_bounds__(256)                                                          \
  name(float* __restrict__ scores, const unsigned char* __restrict__ values, const int* __restrict__ slots, \
       float* __restrict__ output, const int heads, const int kv_heads, const int head_dim,                 \
       const int tokens, const int capacity) {                                                               \
    kv_values_turbo_impl<BITS, TURBO_SLOT_INDEXED>(scores, values, slots, output, heads, kv_heads, head_dim, \
                                                   tokens, capacity, 0);                                     \
  }

KV_SCORES_TURBO(kv_attention_scores_turbo3, 3)
KV_SCORES_TURBO(kv_attention_scores_turbo4, 4)
KV_SCORES_TURBO_RING(kv_attention_scores_turbo3_ring, 3)
KV_SCORES_TURBO_RING(kv_attention_scores_turbo4_ring, 4)
KV_SCORES_TURBO_INDEXED(kv_attention_scores_turbo3_indexed, 3)
KV_SCORES_TURBO_INDEXED(kv_attention_scores_turbo4_indexed, 4)
KV_VALUES_TURBO(kv_attention_values_turbo3, 3)
KV_VALUES_TURBO(kv_attention_values_turbo4, 4)
KV_VALUES_TURBO_RING(kv_attention_values_turbo3_ring, 3)
KV_VALUES_TURBO_RING(kv_attention_values_turbo4_ring, 4)
KV_VALUES_TURBO_INDEXED(kv_attention_values_turbo3_indexed, 3)
KV_VALUES_TURBO_INDEXED(kv_attention_values_turbo4_indexed, 4)
