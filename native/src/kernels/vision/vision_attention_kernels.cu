// Full (non-causal) attention of the vision tower: every patch attends to
// every patch, per head, from the fused query-key-value rows.
//
// One 256-thread block per (32 query rows, head); eight threads share a query
// and each takes one key in eight, keeping its own online-softmax state
// (the rescale happens only when a dot passes the running maximum). Keys and
// values are staged TEMBRISOL_VISION_KEY_CHUNK at a time, so the three padded
// tiles stay at 41,280 bytes of static shared memory, within the 48 KB every
// driver accepts. At the end the eight states of a query merge by
// shuffle-xor and each thread writes the dimensions d with d mod 8 equal to
// its place in the query.

#define TEMBRISOL_VISION_KEY_CHUNK 24
#define TEMBRISOL_VISION_QUERY_TILE 32
#define TEMBRISOL_VISION_MAX_HEAD 128
#define TEMBRISOL_VISION_TILE_PITCH 129

extern "C" __global__ void __launch_bounds__(256)
    vision_attention_rows(const float* __restrict__ qkv, float* __restrict__ output, int heads, int head_dim,
                          int rows, float scale) {
  TEMBRISOL_SHARED_ARRAY(float, vision_q_tile, TEMBRISOL_VISION_QUERY_TILE * TEMBRISOL_VISION_TILE_PITCH);
  TEMBRISOL_SHARED_ARRAY(float, vision_k_tile, TEMBRISOL_VISION_KEY_CHUNK * TEMBRISOL_VISION_TILE_PITCH);
  TEMBRISOL_SHARED_ARRAY(float, vision_v_tile, TEMBRISOL_VISION_KEY_CHUNK * TEMBRISOL_VISION_TILE_PITCH);
  const int head = blockIdx.y;
  if (head >= heads || head_dim > TEMBRISOL_VISION_MAX_HEAD) return;
  const int query_base = (int)blockIdx.x * TEMBRISOL_VISION_QUERY_TILE;
  const int local_query = threadIdx.x / 8;
  const int lane_in_query = threadIdx.x % 8;
  const int query = query_base + local_query;
  const bool live = query < rows;
  const long long row_stride = 3LL * heads * head_dim;
  const long long key_offset = (long long)heads * head_dim + (long long)head * head_dim;
  const long long value_offset = 2LL * heads * head_dim + (long long)head * head_dim;

  for (int i = threadIdx.x; i < TEMBRISOL_VISION_QUERY_TILE * head_dim; i += blockDim.x) {
    const int q = i / head_dim;
    const int d = i % head_dim;
    const int r = query_base + q;
    vision_q_tile[q * TEMBRISOL_VISION_TILE_PITCH + d] =
        r < rows ? qkv[(long long)r * row_stride + (long long)head * head_dim + d] * scale : 0.0f;
  }

  float running_max = -3.0e38f;
  float running_sum = 0.0f;
  float acc[TEMBRISOL_VISION_MAX_HEAD];
  for (int d = 0; d < TEMBRISOL_VISION_MAX_HEAD; ++d) acc[d] = 0.0f;
  const float* q = vision_q_tile + local_query * TEMBRISOL_VISION_TILE_PITCH;

  for (int chunk = 0; chunk < rows; chunk += TEMBRISOL_VISION_KEY_CHUNK) {
    const int keys = min(TEMBRISOL_VISION_KEY_CHUNK, rows - chunk);
    for (int i = threadIdx.x; i < keys * head_dim; i += blockDim.x) {
      const int k = i / head_dim;
      const int d = i % head_dim;
      const long long row = (long long)(chunk + k) * row_stride;
      vision_k_tile[k * TEMBRISOL_VISION_TILE_PITCH + d] = qkv[row + key_offset + d];
      vision_v_tile[k * TEMBRISOL_VISION_TILE_PITCH + d] = qkv[row + value_offset + d];
    }
    __syncthreads();
    if (live) {
      for (int k = lane_in_query; k < keys; k += 8) {
        const float* key = vision_k_tile + k * TEMBRISOL_VISION_TILE_PITCH;
        float dot = 0.0f;
        for (int d = 0; d < head_dim; ++d) dot += q[d] * key[d];
        if (dot > running_max) {
          const float rescale = expf(running_max - dot);
          running_sum *= rescale;
          for (int d = 0; d < head_dim; ++d) acc[d] *= rescale;
          running_max = dot;
        }
        const float p = expf(dot - running_max);
        running_sum += p;
        const float* value = vision_v_tile + k * TEMBRISOL_VISION_TILE_PITCH;
        for (int d = 0; d < head_dim; ++d) acc[d] += p * value[d];
      }
    }
    __syncthreads();
  }

  // Every thread takes part in the shuffles, dead queries too.
  for (int offset = 4; offset > 0; offset >>= 1) {
    const float other_max = __shfl_xor_sync(0xffffffffu, running_max, offset);
    const float other_sum = __shfl_xor_sync(0xffffffffu, running_sum, offset);
    const float merged = fmaxf(running_max, other_max);
    const float mine = expf(running_max - merged);
    const float theirs = expf(other_max - merged);
    running_sum = running_sum * mine + other_sum * theirs;
    for (int d = 0; d < head_dim; ++d) {
      const float other = __shfl_xor_sync(0xffffffffu, acc[d], offset);
      acc[d] = acc[d] * mine + other * theirs;
    }
    running_max = merged;
  }
  if (!live) return;
  float* out = output + (long long)query * heads * head_dim + (long long)head * head_dim;
  for (int d = lane_in_query; d < head_dim; d += 8) out[d] = acc[d] / running_sum;
}
