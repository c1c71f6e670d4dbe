// Grouped-query decode attention: one block per (KV head, tile of 256 or 512
// attended positions). A warp decodes a position's K and V rows into
// registers once and runs all `share` query heads of the group against them,
// so the cache is read once per KV head. Each block writes one record per
// query head of its group (stride 258, merged by kv_attention_fused_merge256).
// All arithmetic is f32.
//
// Blocks of 256 threads; grid (kv_heads, ceil(tokens / tokens_per_tile)).
// Positions sit at slot first + i, less capacity once. A block whose launch
// would read outside the cache or write outside its records writes nothing.

template <typename KT, typename VT, int maximum_head_dim, int share, int tokens_per_tile>
__device__ __forceinline__ void kv_attention_gqa_rows_impl(const float* query, const KT* keys, const VT* values,
                                                           float* partial, int heads, int kv_heads, int head_dim,
                                                           int tokens, int capacity, int first, float scale) {
  constexpr int parts = maximum_head_dim / 32;
  const int g = blockIdx.x;
  const int tile = blockIdx.y;
  if (g >= kv_heads || head_dim > maximum_head_dim || head_dim % 32 != 0 || heads != kv_heads * share) return;
  const int tile_count = attention_tile_count(tokens, tokens_per_tile);
  if (first < 0 || first >= capacity || tokens > capacity || tile >= tile_count || blockDim.x != 256) return;
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  const int tile_begin = tile * tokens_per_tile;
  const int tile_end = min(tokens, tile_begin + tokens_per_tile);
  const int head_base = g * share;

  float query_registers[share][parts];
  float accumulator[share][parts];
  float maximum[share];
  float denominator[share];
#pragma unroll
  for (int i = 0; i < share; ++i) {
    const float* q = query + (long long)(head_base + i) * head_dim;
#pragma unroll
    for (int p = 0; p < parts; ++p) {
      const int d = lane + 32 * p;
      query_registers[i][p] = d < head_dim ? q[d] : 0.0f;
      accumulator[i][p] = 0.0f;
    }
    maximum[i] = KV_LOWEST;
    denominator[i] = 0.0f;
  }

  for (int position = tile_begin + warp; position < tile_end; position += 8) {
    int slot = first + position;
    if (slot >= capacity) slot -= capacity;
    const long long row = kv_row_index(g, capacity, slot);
    float key_row[parts];
    float value_row[parts];
    kv_fused_load_row<parts>(keys, row, lane, head_dim, key_row);
    kv_fused_load_row<parts>(values, row, lane, head_dim, value_row);
#pragma unroll
    for (int i = 0; i < share; ++i) {
      float dot = 0.0f;
#pragma unroll
      for (int p = 0; p < parts; ++p) dot += query_registers[i][p] * key_row[p];
      dot = warp_reduce_sum(dot);
      const float score = __shfl_sync(0xffffffffu, dot, 0) * scale;
      // Rescale only when the maximum rises; the first position starts the sums.
      if (score > maximum[i]) {
        const float shrink = maximum[i] == KV_LOWEST ? 0.0f : __expf(maximum[i] - score);
        denominator[i] *= shrink;
#pragma unroll
        for (int p = 0; p < parts; ++p) accumulator[i][p] *= shrink;
        maximum[i] = score;
      }
      const float token_scale = __expf(score - maximum[i]);
      denominator[i] += token_scale;
#pragma unroll
      for (int p = 0; p < parts; ++p) accumulator[i][p] += token_scale * value_row[p];
    }
  }

  TEMBRISOL_SHARED_ARRAY(float, warp_maximum, 8);
  TEMBRISOL_SHARED_ARRAY(float, warp_denominator, 8);
  TEMBRISOL_SHARED_ARRAY(float, warp_scale, 8);
  TEMBRISOL_SHARED(float, merged_maximum);
  TEMBRISOL_SHARED(float, merged_denominator);
  TEMBRISOL_SHARED_ARRAY(float, partial_output, 8 * maximum_head_dim);
  // One query head at a time through the staging array. The head's state is
  // picked out of the register arrays by compile-time indices, so the loop
  // body exists once instead of once per head.
  for (int i = 0; i < share; ++i) {
    float head_maximum = 0.0f;
    float head_denominator = 0.0f;
    float head_accumulator[parts];
#pragma unroll
    for (int j = 0; j < share; ++j) {
      if (j == i) {
        head_maximum = maximum[j];
        head_denominator = denominator[j];
#pragma unroll
        for (int p = 0; p < parts; ++p) head_accumulator[p] = accumulator[j][p];
      }
    }
    __syncthreads();
    if (lane == 0) {
      warp_maximum[warp] = head_maximum;
      warp_denominator[warp] = head_denominator;
    }
#pragma unroll
    for (int p = 0; p < parts; ++p) {
      const int d = lane + 32 * p;
      if (d < head_dim) partial_output[warp * maximum_head_dim + d] = head_accumulator[p];
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      kv_merge_warp_states(warp_maximum, warp_denominator, warp_scale, merged_maximum, merged_denominator);
    }
    __syncthreads();
    float* record = partial + attention_record_offset(head_base + i, tile, tile_count, maximum_head_dim);
    if (threadIdx.x == 0) {
      record[0] = merged_maximum;
      record[1] = merged_denominator;
    }
    for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
      float sum = 0.0f;
      for (int w = 0; w < 8; ++w) sum += partial_output[w * maximum_head_dim + d] * warp_scale[w];
      record[2 + d] = sum;
    }
  }
}

#define KV_ATTENTION_GQA_ROWS(name, KT, VT, DIM, SHARE, TILE)                                                \
  extern "C" __global__ void __launch_bounds__(256, 1)                                                       \
  name(const float* __restrict__ query, const KT* __restrict__ keys, const VT* __restrict__ values,         \
       float* __restrict__ partial, const int heads, const int kv_heads, const int head_dim,                \
       const int tokens, const int capacity, const int first, const float scale) {                          \
    kv_attention_gqa_rows_impl<KT, VT, DIM, SHARE, TILE>(query, keys, values, partial, heads, kv_heads,      \
                                                         head_dim, tokens, capacity, first, scale);          \
  }

#define KV_ATTENTION_GQA_ROWS_TYPE(suffix, KT, VT)                                          \
  KV_ATTENTION_GQA_ROWS(kv_attention_gqa_rows_##suffix##_256_s8_t256, KT, VT, 256, 8, 256) \
  KV_ATTENTION_GQA_ROWS(kv_attention_gqa_rows_##suffix##_256_s8_t512, KT, VT, 256, 8, 512) \
  KV_ATTENTION_GQA_ROWS(kv_attention_gqa_rows_##suffix##_256_s4_t256, KT, VT, 256, 4, 256) \
  KV_ATTENTION_GQA_ROWS(kv_attention_gqa_rows_##suffix##_256_s4_t512, KT, VT, 256, 4, 512)

KV_ATTENTION_GQA_ROWS_TYPE(f16, __half, __half)
KV_ATTENTION_GQA_ROWS_TYPE(bf16, __nv_bfloat16, __nv_bfloat16)
KV_ATTENTION_GQA_ROWS_TYPE(q8, unsigned char, unsigned char)
