// Split-K decode attention over turbo3 and turbo4 caches (K and V of one
// type) and the turbo merges. Each tile block rotates its query once into
// shared memory (sign stream 0, then the transform) and runs the shared tile
// body against the stored codes; its records hold sums of rotated value
// rows. Only the turbo merge of the same width turns them into attention
// output: it normalises, transforms and flips the signs of stream 1, the
// inverse of the value rotation.
//
// Blocks of 256 threads; tiles: grid (heads, ceil(tokens / 1024)); merges:
// grid (heads, 1). Besides the plain kernels' guards, a head_dim that is not
// a power of two from 32 up makes a block write nothing.

template <int BITS, int W>
__device__ __forceinline__ void kv_attention_fused_turbo_tiles_impl(const float* query, const unsigned char* keys,
                                                                    const unsigned char* values, float* partial,
                                                                    int heads, int kv_heads, int head_dim,
                                                                    int tokens, int capacity, int first,
                                                                    float scale) {
  if (!turbo_dim_valid(head_dim) || !kv_fused_tile_launch_valid<W>(heads, kv_heads, head_dim, tokens, capacity, first)) {
    return;
  }
  TEMBRISOL_SHARED_ARRAY(float, rotated_query, W);
  const float* q = query + (long long)blockIdx.x * head_dim;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) rotated_query[d] = q[d] * turbo_sign_d(d, 0u);
  __syncthreads();
  turbo_fwht_shared(rotated_query, head_dim);
  const KvFusedTurboRows<BITS> rows = {keys, values,
                                       (long long)(head_dim / kKvBlockValues) * turbo_block_bytes<BITS>()};
  kv_fused_tile_body<W>(rotated_query, rows, partial, heads, kv_heads, head_dim, tokens, capacity, first, scale);
}

template <int W>
__device__ __forceinline__ void kv_attention_fused_turbo_merge_impl(const float* partial, float* output, int heads,
                                                                    int head_dim, int tile_count) {
  const int head = blockIdx.x;
  if (head >= heads || head_dim > W || !turbo_dim_valid(head_dim) || tile_count <= 0 ||
      tile_count > kAttentionMaxTiles) {
    return;
  }
  const float* records = partial + attention_record_offset(head, 0, tile_count, W);
  float inverse;
  const float* tile_scale = kv_fused_merge_factors<W>(records, tile_count, &inverse);
  TEMBRISOL_SHARED_ARRAY(float, accumulated, W);
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    accumulated[d] = kv_fused_merge_sum<W>(records, tile_count, tile_scale, d) * inverse;
  }
  __syncthreads();
  turbo_fwht_shared(accumulated, head_dim);
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    output[(long long)head * head_dim + d] = accumulated[d] * turbo_sign_d(d, 1u);
  }
}

#define KV_ATTENTION_FUSED_TURBO_TILES_W(name, BITS, WIDTH)                                                  \
  extern "C" __global__ void __launch_bounds__(256)                                                          \
  name(const float* __restrict__ query, const unsigned char* __restrict__ keys,                              \
       const unsigned char* __restrict__ values, float* __restrict__ partial, const int heads,               \
       const int kv_heads, const int head_dim, const int tokens, const int capacity, const int first,        \
       const float scale) {                                                                                  \
    kv_attention_fused_turbo_tiles_impl<BITS, WIDTH>(query, keys, values, partial, heads, kv_heads, head_dim, \
                                                     tokens, capacity, first, scale);                        \
  }

#define KV_ATTENTION_FUSED_TURBO_TILES(name, BITS)      \
  KV_ATTENTION_FUSED_TURBO_TILES_W(name, BITS, 128)     \
  KV_ATTENTION_FUSED_TURBO_TILES_W(name##256, BITS, 256) \
  KV_ATTENTION_FUSED_TURBO_TILES_W(name##512, BITS, 512)

#define KV_ATTENTION_FUSED_TURBO_MERGE(name, WIDTH)                                                        \
  extern "C" __global__ void __launch_bounds__(256)                                                        \
  name(const float* __restrict__ partial, float* __restrict__ output, const int heads, const int head_dim, \
       const int tile_count) {                                                                             \
    kv_attention_fused_turbo_merge_impl<WIDTH>(partial, output, heads, head_dim, tile_count);              \
  }

KV_ATTENTION_FUSED_TURBO_TILES(kv_attention_fused_turbo3_tiles, 3)
KV_ATTENTION_FUSED_TURBO_TILES(kv_attention_fused_turbo4_tiles, 4)
KV_ATTENTION_FUSED_TURBO_MERGE(kv_attention_fused_turbo_merge, 128)
KV_ATTENTION_FUSED_TURBO_MERGE(kv_attention_fused_turbo_merge256, 256)
KV_ATTENTION_FUSED_TURBO_MERGE(kv_attention_fused_turbo_merge512, 512)
