// Split-K decode attention over f16, bf16 and q8_0 caches: one block per
// (query head, tile of 1024 attended positions) runs an online softmax over
// its tile and publishes one record {maximum, denominator, unnormalised
// value sums}; the merge of the same width turns a head's records into its
// output. The width W (128, 256, 512) bounds head_dim and fixes the record
// stride W + 2. The cache is addressed as a ring: position i sits at slot
// first + i, less capacity once.
//
// Blocks of 256 threads (8 warps, each taking every 8th position of the
// tile); grid (heads, ceil(tokens / 1024)). A block whose launch would read
// outside the cache or write outside its head's records writes nothing.

template <typename KT, typename VT, int W>
__device__ __forceinline__ void kv_attention_fused_tiles_impl(const float* query, const KT* keys, const VT* values,
                                                              float* partial, int heads, int kv_heads, int head_dim,
                                                              int tokens, int capacity, int first, float scale) {
  constexpr int PARTS = W / 32;
  const int head = blockIdx.x;
  const int tile = blockIdx.y;
  if (head >= heads || head_dim > W || head_dim % 32 != 0) return;
  const int tile_count = attention_tile_count(tokens, kAttentionFusedTileTokens);
  if (!kv_heads_valid(heads, kv_heads) || first < 0 || first >= capacity || tokens > capacity ||
      tile >= tile_count || blockDim.x != 256) {
    return;
  }
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  const int tile_begin = tile * kAttentionFusedTileTokens;
  const int tile_end = min(tokens, tile_begin + kAttentionFusedTileTokens);
  const int kv_head = head / (heads / kv_heads);
  const float* q = query + (long long)head * head_dim;

  float accumulator[PARTS];
#pragma unroll
  for (int part = 0; part < PARTS; ++part) accumulator[part] = 0.0f;
  float maximum = KV_LOWEST;
  float denominator = 0.0f;
  for (int position = tile_begin + warp; position < tile_end; position += 8) {
    int slot = first + position;
    if (slot >= capacity) slot -= capacity;
    const long long row = kv_row_index(kv_head, capacity, slot);
    float dot = 0.0f;
#pragma unroll
    for (int part = 0; part < PARTS; ++part) {
      const int d = lane + 32 * part;
      if (d < head_dim) dot += q[d] * kv_fused_load(keys, row, d, head_dim);
    }
    dot = warp_reduce_sum(dot);
    const float score = __shfl_sync(0xffffffffu, dot, 0) * scale;
    const float next_maximum = fmaxf(maximum, score);
    const float old_scale = maximum == KV_LOWEST ? 0.0f : __expf(maximum - next_maximum);
    const float token_scale = __expf(score - next_maximum);
    denominator = denominator * old_scale + token_scale;
#pragma unroll
    for (int part = 0; part < PARTS; ++part) {
      const int d = lane + 32 * part;
      if (d < head_dim) {
        accumulator[part] = accumulator[part] * old_scale + token_scale * kv_fused_load(values, row, d, head_dim);
      }
    }
    maximum = next_maximum;
  }

  TEMBRISOL_SHARED_ARRAY(float, warp_maximum, 8);
  TEMBRISOL_SHARED_ARRAY(float, warp_denominator, 8);
  TEMBRISOL_SHARED_ARRAY(float, warp_scale, 8);
  TEMBRISOL_SHARED(float, merged_maximum);
  TEMBRISOL_SHARED(float, merged_denominator);
  TEMBRISOL_SHARED_ARRAY(float, partial_output, 8 * W);
  if (lane == 0) {
    warp_maximum[warp] = maximum;
    warp_denominator[warp] = denominator;
  }
#pragma unroll
  for (int part = 0; part < PARTS; ++part) {
    const int d = lane + 32 * part;
    if (d < head_dim) partial_output[warp * W + d] = accumulator[part];
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    float tile_maximum = warp_maximum[0];
    for (int w = 1; w < 8; ++w) tile_maximum = fmaxf(tile_maximum, warp_maximum[w]);
    float tile_denominator = 0.0f;
    for (int w = 0; w < 8; ++w) {
      // A warp without positions contributes nothing.
      const float factor = warp_denominator[w] == 0.0f ? 0.0f : __expf(warp_maximum[w] - tile_maximum);
      warp_scale[w] = factor;
      tile_denominator += warp_denominator[w] * factor;
    }
    merged_maximum = tile_maximum;
    merged_denominator = tile_denominator;
  }
  __syncthreads();
  float* record = partial + attention_record_offset(head, tile, tile_count, W);
  if (threadIdx.x == 0) {
    record[0] = merged_maximum;
    record[1] = merged_denominator;
  }
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    float sum = 0.0f;
    for (int w = 0; w < 8; ++w) sum += partial_output[w * W + d] * warp_scale[w];
    record[2 + d] = sum;
  }
}

#define KV_ATTENTION_FUSED_TILES_W(name, KT, VT, WIDTH)                                                   \
  extern "C" __global__ void __launch_bounds__(256)                                                       \
  name(const float* __restrict__ query, const KT* __restrict__ keys, const VT* __restrict__ values,      \
       float* __restrict__ partial, const int heads, const int kv_heads, const int head_dim,             \
       const int tokens, const int capacity, const int first, const float scale) {                       \
    kv_attention_fused_tiles_impl<KT, VT, WIDTH>(query, keys, values, partial, heads, kv_heads, head_dim, \
                                                 tokens, capacity, first, scale);                         \
  }

#define KV_ATTENTION_FUSED_TILES(name, KT, VT)     \
  KV_ATTENTION_FUSED_TILES_W(name, KT, VT, 128)    \
  KV_ATTENTION_FUSED_TILES_W(name##256, KT, VT, 256) \
  KV_ATTENTION_FUSED_TILES_W(name##512, KT, VT, 512)

KV_ATTENTION_FUSED_TILES(kv_attention_fused_f16_tiles, __half, __half)
KV_ATTENTION_FUSED_TILES(kv_attention_fused_bf16_tiles, __nv_bfloat16, __nv_bfloat16)
KV_ATTENTION_FUSED_TILES(kv_attention_fused_q8_tiles, unsigned char, unsigned char)

// The merge: per head, the records' maxima and denominators on thread 0
// (one factor exp(m(t) - M) per tile), then each dimension's value sums
// scaled by the factors and one reciprocal of the combined denominator.
// Nothing is written for a head_dim above the width or a tile count outside
// 1 .. 512.
template <int W>
__device__ __forceinline__ void kv_attention_fused_merge_impl(const float* partial, float* output, int heads,
                                                              int head_dim, int tile_count) {
  const int head = blockIdx.x;
  if (head >= heads || head_dim > W || tile_count <= 0 || tile_count > kAttentionMaxTiles) return;
  TEMBRISOL_SHARED_ARRAY(float, tile_scale, kAttentionMaxTiles);
  TEMBRISOL_SHARED(float, inverse_denominator);
  const float* records = partial + attention_record_offset(head, 0, tile_count, W);
  if (threadIdx.x == 0) {
    float maximum = records[0];
    for (int t = 1; t < tile_count; ++t) maximum = fmaxf(maximum, records[(long long)t * (W + 2)]);
    float denominator = 0.0f;
    for (int t = 0; t < tile_count; ++t) {
      const float factor = __expf(records[(long long)t * (W + 2)] - maximum);
      tile_scale[t] = factor;
      denominator += records[(long long)t * (W + 2) + 1] * factor;
    }
    inverse_denominator = 1.0f / denominator;
  }
  __syncthreads();
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    float sum = 0.0f;
    for (int t = 0; t < tile_count; ++t) sum += records[(long long)t * (W + 2) + 2 + d] * tile_scale[t];
    output[(long long)head * head_dim + d] = sum * inverse_denominator;
  }
}

#define KV_ATTENTION_FUSED_MERGE(name, WIDTH)                                                              \
  extern "C" __global__ void __launch_bounds__(256)                                                        \
  name(const float* __restrict__ partial, float* __restrict__ output, const int heads, const int head_dim, \
       const int tile_count) {                                                                             \
    kv_attention_fused_merge_impl<WIDTH>(partial, output, heads, head_dim, tile_count);                    \
  }

KV_ATTENTION_FUSED_MERGE(kv_attention_fused_merge, 128)
KV_ATTENTION_FUSED_MERGE(kv_attention_fused_merge256, 256)
KV_ATTENTION_FUSED_MERGE(kv_attention_fused_merge512, 512)
