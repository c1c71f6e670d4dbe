// Full (non-causal or causal) attention of the diffusion towers over strided
// f32 rows, and the packer that turns such rows into the head-major bf16
// planes of the tensor-core flash attention (diff_tensor_core.cuh). Query and
// key ranges are separate, so a block-causal sequence takes two calls: the
// text prefix against itself with the causal mask, then the image rows
// against every key. The result of query row r goes to output row r, head h
// at columns h x head_dim ..; grouped query heads share KV head
// head / (heads / kv_heads).

#define TEMBRISOL_DIFF_KEY_CHUNK 24
#define TEMBRISOL_DIFF_MAX_HEAD_DIM 128
#define TEMBRISOL_DIFF_TILE_PITCH 129  // one float of padding per staged row

// Portable f32 attention: one block per (32 queries, head), 8 threads per
// query, each taking one key in eight with an online softmax that rescales
// only when a score passes its running maximum; the eight states merge by
// shuffles at the end. Keys and values stream through shared memory 24 at a
// time (the three padded tiles stay below the 48 KB of static shared
// memory). Grid (ceil(q_rows / 32), heads), 256 threads; head_dim <= 128.
extern "C" __global__ void __launch_bounds__(256)
    diff_attention_rows(const float* __restrict__ q, const float* __restrict__ k, const float* __restrict__ v,
                        float* __restrict__ output, int heads, int kv_heads, int head_dim, int q_first, int q_rows,
                        int kv_rows, int q_stride, int kv_stride, float scale, int causal) {
  TEMBRISOL_SHARED_ARRAY(float, k_tile, TEMBRISOL_DIFF_KEY_CHUNK * TEMBRISOL_DIFF_TILE_PITCH);
  TEMBRISOL_SHARED_ARRAY(float, v_tile, TEMBRISOL_DIFF_KEY_CHUNK * TEMBRISOL_DIFF_TILE_PITCH);
  TEMBRISOL_SHARED_ARRAY(float, q_tile, 32 * TEMBRISOL_DIFF_TILE_PITCH);
  const int head = blockIdx.y;
  const int tile = blockIdx.x * 32;
  if (head >= heads || tile >= q_rows) return;
  const int kv_head = head / (heads / kv_heads);
  const int query_index = threadIdx.x >> 3;
  const int lane_in_query = threadIdx.x & 7;
  const int row = q_first + tile + query_index;
  const bool live = tile + query_index < q_rows;
  float* my_query = q_tile + query_index * TEMBRISOL_DIFF_TILE_PITCH;
  if (live) {
    const float* source = q + (long long)row * q_stride + (long long)head * head_dim;
    for (int d = lane_in_query; d < head_dim; d += 8) my_query[d] = source[d] * scale;
  }
  __syncthreads();

  float running_max = -3.0e38f;
  float running_sum = 0.0f;
  float acc[TEMBRISOL_DIFF_MAX_HEAD_DIM];
#pragma unroll
  for (int d = 0; d < TEMBRISOL_DIFF_MAX_HEAD_DIM; ++d) acc[d] = 0.0f;

  // No query of the tile sees past the tile's last row under the mask.
  const int key_limit = causal ? min(kv_rows, q_first + tile + 32) : kv_rows;
  const long long kv_offset = (long long)kv_head * head_dim;
  for (int chunk = 0; chunk < key_limit; chunk += TEMBRISOL_DIFF_KEY_CHUNK) {
    const int count = min(TEMBRISOL_DIFF_KEY_CHUNK, key_limit - chunk);
    for (int index = threadIdx.x; index < TEMBRISOL_DIFF_KEY_CHUNK * head_dim; index += blockDim.x) {
      const int key = index / head_dim;
      const int d = index % head_dim;
      if (key < count) {
        const long long at = (long long)(chunk + key) * kv_stride + kv_offset + d;
        k_tile[key * TEMBRISOL_DIFF_TILE_PITCH + d] = k[at];
        v_tile[key * TEMBRISOL_DIFF_TILE_PITCH + d] = v[at];
      }
    }
    __syncthreads();
    if (live) {
      for (int key = lane_in_query; key < count; key += 8) {
        if (causal && chunk + key > row) continue;
        const float* key_row = k_tile + key * TEMBRISOL_DIFF_TILE_PITCH;
        float dot = 0.0f;
        for (int d = 0; d < head_dim; ++d) dot += my_query[d] * key_row[d];
        if (dot > running_max) {
          const float rescale = expf(running_max - dot);
          running_sum *= rescale;
#pragma unroll
          for (int d = 0; d < TEMBRISOL_DIFF_MAX_HEAD_DIM; ++d) acc[d] *= rescale;
          running_max = dot;
        }
        const float weight = expf(dot - running_max);
        running_sum += weight;
        const float* value_row = v_tile + key * TEMBRISOL_DIFF_TILE_PITCH;
#pragma unroll
        for (int d = 0; d < TEMBRISOL_DIFF_MAX_HEAD_DIM; ++d) {
          if (d < head_dim) acc[d] += weight * value_row[d];
        }
      }
    }
    __syncthreads();
  }

  // Merge the eight partial states of the query (lanes 8i .. 8i + 7); a lane
  // that saw no key has sum 0 and a zero rescale.
  float shared_max = running_max;
#pragma unroll
  for (int offset = 4; offset > 0; offset >>= 1) {
    shared_max = fmaxf(shared_max, __shfl_xor_sync(0xffffffffu, shared_max, offset));
  }
  const float rescale = expf(running_max - shared_max);
  float total = running_sum * rescale;
#pragma unroll
  for (int offset = 4; offset > 0; offset >>= 1) total += __shfl_xor_sync(0xffffffffu, total, offset);
  // A query without any key (kv_rows 0) writes zeros, as the flash form does.
  const float inverse = total > 0.0f ? 1.0f / total : 0.0f;
  float* out = output + (long long)row * heads * head_dim + (long long)head * head_dim;
#pragma unroll
  for (int d = 0; d < TEMBRISOL_DIFF_MAX_HEAD_DIM; ++d) {
    if (d >= head_dim) break;
    float value = acc[d] * rescale;
#pragma unroll
    for (int offset = 4; offset > 0; offset >>= 1) value += __shfl_xor_sync(0xffffffffu, value, offset);
    if (live && (d & 7) == lane_in_query) out[d] = value * inverse;
  }
}

// f32 rows to the flash attention's head-major bf16 planes (head_dim 128):
// q_out [heads][rows][128] scaled by q_scale (which carries log2 e for the
// base-2 softmax), k_out and v_out [kv_heads][rows][128]. Grid-stride over
// every output word.
extern "C" __global__ void diff_pack_attention_bf16(const float* __restrict__ q, const float* __restrict__ k,
                                                    const float* __restrict__ v, unsigned short* __restrict__ q_out,
                                                    unsigned short* __restrict__ k_out,
                                                    unsigned short* __restrict__ v_out, int heads, int kv_heads,
                                                    int rows, int q_stride, int kv_stride, float q_scale) {
  const long long q_elements = (long long)heads * rows * 128;
  const long long kv_elements = (long long)kv_heads * rows * 128;
  const long long total = q_elements + 2 * kv_elements;
  for (long long index = diff_grid_first(); index < total; index += diff_grid_step()) {
    if (index < q_elements) {
      const int d = (int)(index & 127);
      const long long rest = index >> 7;
      const long long row = rest % rows;
      const long long head = rest / rows;
      q_out[index] = diff_f32_to_bf16(q[row * q_stride + head * 128 + d] * q_scale);
    } else {
      const long long past = index - q_elements;
      const bool value_plane = past >= kv_elements;
      const long long local = past % kv_elements;
      const int d = (int)(local & 127);
      const long long rest = local >> 7;
      const long long row = rest % rows;
      const long long head = rest / rows;
      const float* source = value_plane ? v : k;
      unsigned short* out = value_plane ? v_out : k_out;
      out[local] = diff_f32_to_bf16(source[row * kv_stride + head * 128 + d]);
    }
  }
}
