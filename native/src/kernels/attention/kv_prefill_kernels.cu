// Chunked-prefill attention over a linear cache whose K and V rows of the
// chunk are already stored: each warp owns four consecutive query rows of one
// head and streams the cache once for all four, with an online softmax per
// row, so a chunk of R rows reads the cache R / 4 times instead of R times.
// Row r sits at position base_position + r and attends positions 0 ..
// base_position + r. No shared memory and no block barrier: warps are
// independent.
//
// Grid (heads, ceil(rows / (4 x warps per block))), blocks of whole warps
// (the runtime launches 256 threads). K and V share one element type; lanes
// hold dimensions lane + 32 p, so head_dim is a multiple of 32 up to 256.
// A launch that could read outside the cache (head counts that are no
// multiple, rows past the capacity, a negative base) or whose head_dim the
// registers cannot hold writes nothing.

#define KV_PREFILL_ROWS 4
#define KV_PREFILL_PARTS 8

// The four rows' dot products from each lane's partials. Reduced together
// as a transposed butterfly: at offset 16 half of the lanes keep rows 0-1 and
// the other half rows 2-3, at offset 8 each quarter keeps one row, then
// offsets 4, 2, 1 finish that row. Every lane pairs with the same partners and
// adds in the same order as four separate exclusive-or reductions would, so
// the sums are bit for bit theirs, at 10 exchanges instead of 20. Lanes 8 i ..
// 8 i + 7 end with row i's total, which the last four exchanges broadcast.
__device__ __forceinline__ void kv_prefill_warp_dots(const float (&partial)[KV_PREFILL_ROWS], int lane,
                                                     float (&dot)[KV_PREFILL_ROWS]) {
  const bool upper_half = (lane & 16) != 0;
  float keep_a = upper_half ? partial[2] : partial[0];
  float keep_b = upper_half ? partial[3] : partial[1];
  const float send_a = upper_half ? partial[0] : partial[2];
  const float send_b = upper_half ? partial[1] : partial[3];
  keep_a += __shfl_xor_sync(0xffffffffu, send_a, 16);
  keep_b += __shfl_xor_sync(0xffffffffu, send_b, 16);
  const bool upper_quarter = (lane & 8) != 0;
  float mine = upper_quarter ? keep_b : keep_a;
  mine += __shfl_xor_sync(0xffffffffu, upper_quarter ? keep_a : keep_b, 8);
  mine += __shfl_xor_sync(0xffffffffu, mine, 4);
  mine += __shfl_xor_sync(0xffffffffu, mine, 2);
  mine += __shfl_xor_sync(0xffffffffu, mine, 1);
#pragma unroll
  for (int i = 0; i < KV_PREFILL_ROWS; ++i) dot[i] = __shfl_sync(0xffffffffu, mine, 8 * i);
}

// Whether a launch keeps every read inside the cache and every row in the
// registers.
__device__ __forceinline__ bool kv_prefill_shape_valid(int heads, int kv_heads, int head_dim, int base_position,
                                                       int rows, int capacity) {
  return kv_heads_valid(heads, kv_heads) && head_dim > 0 && head_dim % 32 == 0 &&
         head_dim <= 32 * KV_PREFILL_PARTS && base_position >= 0 && rows > 0 &&
         (long long)base_position + rows <= (long long)capacity;
}

template <typename KT, typename VT>
__device__ __forceinline__ void kv_prefill_impl(const float* queries, const KT* keys, const VT* values, float* output,
                                                int heads, int kv_heads, int head_dim, int base_position, int rows,
                                                int capacity, float scale) {
  const int h = blockIdx.x;
  if (h >= heads || (blockDim.x & 31) != 0) return;
  if (!kv_prefill_shape_valid(heads, kv_heads, head_dim, base_position, rows, capacity)) return;
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  const long long tile = ((long long)blockIdx.y * (blockDim.x >> 5) + warp) * KV_PREFILL_ROWS;
  if (tile >= rows) return;
  const int first_row = (int)tile;
  const int count = min(KV_PREFILL_ROWS, rows - first_row);
  const int dims = head_dim >> 5;
  const int kv_head = h / (heads / kv_heads);

  float q[KV_PREFILL_ROWS][KV_PREFILL_PARTS];
  float acc[KV_PREFILL_ROWS][KV_PREFILL_PARTS];
  float m[KV_PREFILL_ROWS];
  float l[KV_PREFILL_ROWS];
#pragma unroll
  for (int i = 0; i < KV_PREFILL_ROWS; ++i) {
    // Rows past the chunk's end get zero queries and are never updated.
    const float* row = i < count ? queries + ((long long)(first_row + i) * heads + h) * head_dim : nullptr;
#pragma unroll
    for (int p = 0; p < KV_PREFILL_PARTS; ++p) {
      q[i][p] = row && p < dims ? row[lane + 32 * p] : 0.0f;
      acc[i][p] = 0.0f;
    }
    m[i] = KV_LOWEST;
    l[i] = 0.0f;
  }

  // Position p is visible to row i of the tile while p <= first_seen + i.
  const int first_seen = base_position + first_row;
  const int last = first_seen + count - 1;
  for (int position = 0; position <= last; ++position) {
    const long long cache_row = kv_row_index(kv_head, capacity, position);
    float k[KV_PREFILL_PARTS];
    float v[KV_PREFILL_PARTS];
    kv_fused_load_row<KV_PREFILL_PARTS>(keys, cache_row, lane, head_dim, k);
    kv_fused_load_row<KV_PREFILL_PARTS>(values, cache_row, lane, head_dim, v);
    float partial[KV_PREFILL_ROWS];
#pragma unroll
    for (int i = 0; i < KV_PREFILL_ROWS; ++i) {
      float sum = 0.0f;
#pragma unroll
      for (int p = 0; p < KV_PREFILL_PARTS; ++p) sum += q[i][p] * k[p];
      partial[i] = sum;
    }
    float dot[KV_PREFILL_ROWS];
    kv_prefill_warp_dots(partial, lane, dot);
#pragma unroll
    for (int i = 0; i < KV_PREFILL_ROWS; ++i) {
      if (i >= count || position > first_seen + i) continue;
      const float score = dot[i] * scale;
      const float peak = fmaxf(m[i], score);
      const float rescale = expf(m[i] - peak);
      const float weight = expf(score - peak);
      l[i] = l[i] * rescale + weight;
#pragma unroll
      for (int p = 0; p < KV_PREFILL_PARTS; ++p) acc[i][p] = acc[i][p] * rescale + weight * v[p];
      m[i] = peak;
    }
  }

#pragma unroll
  for (int i = 0; i < KV_PREFILL_ROWS; ++i) {
    if (i >= count) continue;
    const float inverse = 1.0f / l[i];
    float* row = output + ((long long)(first_row + i) * heads + h) * head_dim;
#pragma unroll
    for (int p = 0; p < KV_PREFILL_PARTS; ++p) {
      if (p < dims) row[lane + 32 * p] = acc[i][p] * inverse;
    }
  }
}

#define KV_PREFILL(name, KT, VT)                                                                               \
  extern "C" __global__ void name(const float* __restrict__ queries, const KT* __restrict__ keys,             \
                                  const VT* __restrict__ values, float* __restrict__ output, const int heads,  \
                                  const int kv_heads, const int head_dim, const int base_position,             \
                                  const int rows, const int capacity, const float scale) {                     \
    kv_prefill_impl<KT, VT>(queries, keys, values, output, heads, kv_heads, head_dim, base_position, rows,     \
                            capacity, scale);                                                                   \
  }

KV_PREFILL(kv_attention_prefill, float, float)
KV_PREFILL(kv_attention_prefill_f16, __half, __half)
KV_PREFILL(kv_attention_prefill_bf16, __nv_bfloat16, __nv_bfloat16)
// q8_0 rows of head_dim / 32 blocks of 34 bytes, read through kv_ld_q8.
KV_PREFILL(kv_attention_prefill_q8, unsigned char, unsigned char)
