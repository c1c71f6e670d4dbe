// The split-K decode attention body shared by the per-head fused tile kernels
// of every cache type (plain and turbo) and by their merges. One block per
// (query head, tile of 1024 attended positions) runs an online softmax over
// its tile and publishes one record {maximum, denominator, unnormalised value
// sums}; the merge of the same width turns a head's records into its output.
// The width W (128, 256, 512) bounds head_dim and fixes the record stride
// W + 2. The cache is addressed as a ring: position i sits at slot first + i,
// less capacity once.

// The K and V rows a tile reads: a plain pair of one element type, or a turbo
// pair read in the rotated domain (row r starts at byte r x row_bytes).
// Thread 0's merge of the eight warps' online-softmax states of one tile: the
// tile's maximum and denominator, and each warp's rescale factor (0 for a
// warp that saw no positions, so it contributes nothing).
__device__ __forceinline__ void kv_merge_warp_states(const float* warp_maximum, const float* warp_denominator,
                                                     float* warp_scale, float& merged_maximum,
                                                     float& merged_denominator) {
  float tile_maximum = warp_maximum[0];
  for (int w = 1; w < 8; ++w) tile_maximum = fmaxf(tile_maximum, warp_maximum[w]);
  float tile_denominator = 0.0f;
  for (int w = 0; w < 8; ++w) {
    const float factor = warp_denominator[w] == 0.0f ? 0.0f : __expf(warp_maximum[w] - tile_maximum);
    warp_scale[w] = factor;
    tile_denominator += warp_denominator[w] * factor;
  }
  merged_maximum = tile_maximum;
  merged_denominator = tile_denominator;
}

template <typename KT, typename VT>
struct KvFusedRows {
  const KT* keys;
  const VT* values;
  int head_dim;
};

template <int BITS>
struct KvFusedTurboRows {
  const unsigned char* keys;
  const unsigned char* values;
  long long row_bytes;
};

template <typename KT, typename VT>
__device__ __forceinline__ float kv_fused_key(const KvFusedRows<KT, VT>& rows, long long row, int d) {
  return kv_fused_load(rows.keys, row, d, rows.head_dim);
}
template <typename KT, typename VT>
__device__ __forceinline__ float kv_fused_value(const KvFusedRows<KT, VT>& rows, long long row, int d) {
  return kv_fused_load(rows.values, row, d, rows.head_dim);
}
template <int BITS>
__device__ __forceinline__ float kv_fused_key(const KvFusedTurboRows<BITS>& rows, long long row, int d) {
  return kv_ld_turbo<BITS>(rows.keys + row * rows.row_bytes, d);
}
template <int BITS>
__device__ __forceinline__ float kv_fused_value(const KvFusedTurboRows<BITS>& rows, long long row, int d) {
  return kv_ld_turbo<BITS>(rows.values + row * rows.row_bytes, d);
}

// Whether block (head, tile) of a launch stays inside the cache and its
// head's records: the tests every fused tile kernel makes before its first
// barrier (they depend on block-uniform values only).
template <int W>
__device__ __forceinline__ bool kv_fused_tile_launch_valid(int heads, int kv_heads, int head_dim, int tokens,
                                                           int capacity, int first) {
  if ((int)blockIdx.x >= heads || head_dim > W || head_dim % 32 != 0) return false;
  const int tile_count = attention_tile_count(tokens, kAttentionFusedTileTokens);
  return kv_heads_valid(heads, kv_heads) && first >= 0 && first < capacity && tokens <= capacity &&
         (int)blockIdx.y < tile_count && blockDim.x == 256;
}

// The tile of block (blockIdx.x = head, blockIdx.y = tile) against query row
// q (global or shared memory), after kv_fused_tile_launch_valid. Blocks of
// 256 threads: 8 warps, each taking every 8th position of the tile.
template <int W, typename Rows>
__device__ __forceinline__ void kv_fused_tile_body(const float* q, const Rows& rows, float* partial, int heads,
                                                   int kv_heads, int head_dim, int tokens, int capacity, int first,
                                                   float scale) {
  constexpr int PARTS = W / 32;
  const int head = blockIdx.x;
  const int tile = blockIdx.y;
  const int tile_count = attention_tile_count(tokens, kAttentionFusedTileTokens);
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  const int tile_begin = tile * kAttentionFusedTileTokens;
  const int tile_end = min(tokens, tile_begin + kAttentionFusedTileTokens);
  const int kv_head = head / (heads / kv_heads);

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
      if (d < head_dim) dot += q[d] * kv_fused_key(rows, row, d);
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
        accumulator[part] = accumulator[part] * old_scale + token_scale * kv_fused_value(rows, row, d);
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
    kv_merge_warp_states(warp_maximum, warp_denominator, warp_scale, merged_maximum, merged_denominator);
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

// The first half of a merge: thread 0 folds the head's records' maxima and
// denominators (one factor exp(m(t) - M) per tile, kept in shared memory);
// after the barrier every thread gets the factors and 1 / the combined
// denominator. The caller has checked 1 <= tile_count <= 512.
template <int W>
__device__ __forceinline__ const float* kv_fused_merge_factors(const float* records, int tile_count,
                                                               float* inverse_out) {
  TEMBRISOL_SHARED_ARRAY(float, tile_scale, kAttentionMaxTiles);
  TEMBRISOL_SHARED(float, inverse_denominator);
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
  *inverse_out = inverse_denominator;
  return tile_scale;
}

// Dimension d of the head's merged value sums, not yet normalised.
template <int W>
__device__ __forceinline__ float kv_fused_merge_sum(const float* records, int tile_count, const float* tile_scale,
                                                    int d) {
  float sum = 0.0f;
  for (int t = 0; t < tile_count; ++t) sum += records[(long long)t * (W + 2) + 2 + d] * tile_scale[t];
  return sum;
}
