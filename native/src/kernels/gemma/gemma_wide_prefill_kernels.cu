// Causal prefill attention for head widths the general chunk kernels cannot
// hold in registers (257 .. 512, Gemma 4's global layers): the same online
// softmax over an f16 linear cache, with two query rows per warp instead of
// four so that the queries and accumulators (2 x 16 + 2 x 16 floats per lane)
// stay in registers. Lane l holds dimensions l + 32 j, j < head_dim / 32.
//
// Grid (heads, ceil(rows / 16)), 256 threads: warp w of block y owns rows
// (y x warps + w) x 2 and the next one. Row r sits at position
// base_position + r and attends positions 0 .. base_position + r, which must
// all be stored. No shared memory and no barrier: warps are independent. A
// launch that could read outside the cache or whose width the registers
// cannot hold writes nothing.

#define GEMMA_WIDE_ROWS 2
#define GEMMA_WIDE_PARTS 16

extern "C" __global__ void __launch_bounds__(256)
gemma_kv_prefill_wide_f16(const float* __restrict__ queries, const __half* __restrict__ keys,
                          const __half* __restrict__ values, float* __restrict__ output, int heads, int kv_heads,
                          int head_dim, int base_position, int rows, int capacity, float scale) {
  const int h = blockIdx.x;
  if (h >= heads || (blockDim.x & 31) != 0) return;
  if (!kv_heads_valid(heads, kv_heads) || head_dim <= 0 || head_dim % 32 != 0 ||
      head_dim > 32 * GEMMA_WIDE_PARTS || base_position < 0 || rows <= 0 ||
      (long long)base_position + rows > (long long)capacity) {
    return;
  }
  const int lane = threadIdx.x & 31;
  const int warps = (int)(blockDim.x >> 5);
  const long long tile = ((long long)blockIdx.y * warps + (threadIdx.x >> 5)) * GEMMA_WIDE_ROWS;
  if (tile >= rows) return;
  const int first_row = (int)tile;
  const int count = min(GEMMA_WIDE_ROWS, rows - first_row);
  const int dims = head_dim >> 5;
  const int kv_head = h / (heads / kv_heads);

  float q[GEMMA_WIDE_ROWS][GEMMA_WIDE_PARTS];
  float acc[GEMMA_WIDE_ROWS][GEMMA_WIDE_PARTS];
  float m[GEMMA_WIDE_ROWS];
  float l[GEMMA_WIDE_ROWS];
#pragma unroll
  for (int i = 0; i < GEMMA_WIDE_ROWS; ++i) {
    const float* row = i < count ? queries + ((long long)(first_row + i) * heads + h) * head_dim : nullptr;
#pragma unroll
    for (int j = 0; j < GEMMA_WIDE_PARTS; ++j) {
      q[i][j] = row != nullptr && j < dims ? row[lane + 32 * j] : 0.0f;
      acc[i][j] = 0.0f;
    }
    m[i] = KV_LOWEST;
    l[i] = 0.0f;
  }

  const int first_seen = base_position + first_row;
  const int last = first_seen + count - 1;
  for (int position = 0; position <= last; ++position) {
    const long long cache_row = kv_row_index(kv_head, capacity, position) * head_dim;
    float k[GEMMA_WIDE_PARTS];
    float v[GEMMA_WIDE_PARTS];
#pragma unroll
    for (int j = 0; j < GEMMA_WIDE_PARTS; ++j) {
      const bool live = j < dims;
      k[j] = live ? __half2float(keys[cache_row + lane + 32 * j]) : 0.0f;
      v[j] = live ? __half2float(values[cache_row + lane + 32 * j]) : 0.0f;
    }
#pragma unroll
    for (int i = 0; i < GEMMA_WIDE_ROWS; ++i) {
      // The same for every lane of the warp, so the shuffles below stay whole.
      if (i >= count || position > first_seen + i) continue;
      float dot = 0.0f;
#pragma unroll
      for (int j = 0; j < GEMMA_WIDE_PARTS; ++j) dot += q[i][j] * k[j];
#pragma unroll
      for (int offset = 16; offset > 0; offset >>= 1) dot += __shfl_xor_sync(0xffffffffu, dot, offset);
      const float score = dot * scale;
      const float peak = fmaxf(m[i], score);
      const float rescale = expf(m[i] - peak);
      const float weight = expf(score - peak);
      l[i] = l[i] * rescale + weight;
#pragma unroll
      for (int j = 0; j < GEMMA_WIDE_PARTS; ++j) acc[i][j] = acc[i][j] * rescale + weight * v[j];
      m[i] = peak;
    }
  }

#pragma unroll
  for (int i = 0; i < GEMMA_WIDE_ROWS; ++i) {
    if (i >= count) continue;
    const float inverse = 1.0f / l[i];
    float* row = output + ((long long)(first_row + i) * heads + h) * head_dim;
#pragma unroll
    for (int j = 0; j < GEMMA_WIDE_PARTS; ++j) {
      if (j < dims) row[lane + 32 * j] = acc[i][j] * inverse;
    }
  }
}
