// Split-K decode attention over f16, bf16 and q8_0 caches (the shared body is
// kv_fused_tiles.cuh) and the plain merges, which also serve the
// grouped-query kernels' records.
//
// Blocks of 256 threads (8 warps, each taking every 8th position of the
// tile); grid (heads, ceil(tokens / 1024)). A block whose launch would read
// outside the cache or write outside its head's records writes nothing.

template <typename KT, typename VT, int W>
__device__ __forceinline__ void kv_attention_fused_tiles_impl(const float* query, const KT* keys, const VT* values,
                                                              float* partial, int heads, int kv_heads, int head_dim,
                                                              int tokens, int capacity, int first, float scale) {
  if (!kv_fused_tile_launch_valid<W>(heads, kv_heads, head_dim, tokens, capacity, first)) return;
  const KvFusedRows<KT, VT> rows = {keys, values, head_dim};
  kv_fused_tile_body<W>(query + (long long)blockIdx.x * head_dim, rows, partial, heads, kv_heads, head_dim, tokens,
                        capacity, first, scale);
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

// The merge: each dimension's value sums scaled by the tile factors and one
// reciprocal of the combined denominator. Nothing is written for a head_dim
// above the width or a tile count outside 1 .. 512.
template <int W>
__device__ __forceinline__ void kv_attention_fused_merge_impl(const float* partial, float* output, int heads,
                                                              int head_dim, int tile_count) {
  const int head = blockIdx.x;
  if (head >= heads || head_dim > W || tile_count <= 0 || tile_count > kAttentionMaxTiles) return;
  const float* records = partial + attention_record_offset(head, 0, tile_count, W);
  float inverse;
  const float* tile_scale = kv_fused_merge_factors<W>(records, tile_count, &inverse);
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    output[(long long)head * head_dim + d] = kv_fused_merge_sum<W>(records, tile_count, tile_scale, d) * inverse;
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
