// Bailing latent attention (MLA) of one new token against a layer's latent
// cache, in absorbed form: the key half of the head's kv_b is folded into the
// query once (project), scores run against the raw latent rows and rope keys,
// and the value half is applied once to the weighted latent (output). kv_b
// holds per head qk_nope key rows then v_head_dim value rows of kv_lora
// columns. `positions` counts the cached rows including the token's own.
//
// One kernel does it all (bailing_mla_attention); the split pipeline spreads
// the same steps over many blocks. The project pair, the three score kernels
// and, with one split, the accumulate pair agree bit for bit: each sums a
// value in the same order.

#define BAILING_MLA_HEAD_GROUP 16

// Block = head, exactly 128 threads; kv_lora up to 512 (the shared rows).
extern "C" __global__ void bailing_mla_attention(const float* __restrict__ query_nope,
                                                 const float* __restrict__ query_rope, const float* __restrict__ kv_b,
                                                 const float* __restrict__ latents, const float* __restrict__ rope_keys,
                                                 float* __restrict__ scores, float* __restrict__ output, int positions,
                                                 int heads, int qk_nope, int qk_rope, int v_head_dim, int kv_lora) {
  const int head = blockIdx.x;
  if (head >= heads || kv_lora > BAILING_MLA_MAX_LATENT || blockDim.x != 128) return;
  TEMBRISOL_SHARED_ARRAY(float, projected, BAILING_MLA_MAX_LATENT);
  TEMBRISOL_SHARED_ARRAY(float, accumulated, BAILING_MLA_MAX_LATENT);
  const int t = threadIdx.x;
  const float* head_kv_b = bailing_mla_head_kv_b(kv_b, head, qk_nope, v_head_dim, kv_lora);
  const float* q_nope = query_nope + (long long)head * qk_nope;
  const float* q_rope = query_rope + (long long)head * qk_rope;
  for (int c = t; c < kv_lora; c += 128)
    projected[c] = bailing_mla_project_column(q_nope, head_kv_b, qk_nope, kv_lora, c);
  __syncthreads();
  const float scale = bailing_mla_scale(qk_nope, qk_rope);
  float* row = scores + (long long)head * positions;
  for (int p = t; p < positions; p += 128) {
    const float* latent = latents + (long long)p * kv_lora;
    const float* rope_key = rope_keys + (long long)p * qk_rope;
    float sum = 0.0f;
    for (int c = 0; c < kv_lora; ++c) sum += projected[c] * latent[c];
    for (int i = 0; i < qk_rope; ++i) sum += q_rope[i] * rope_key[i];
    row[p] = sum * scale;
  }
  __syncthreads();
  bailing_softmax_128(row, positions);
  for (int c = t; c < kv_lora; c += 128) {
    float sum = 0.0f;
    for (int p = 0; p < positions; ++p) sum += row[p] * latents[(long long)p * kv_lora + c];
    accumulated[c] = sum;
  }
  __syncthreads();
  for (int r = t; r < v_head_dim; r += 128) {
    output[(long long)head * v_head_dim + r] = bailing_mla_value_row(head_kv_b, accumulated, qk_nope, kv_lora, r);
  }
}

// --- project -------------------------------------------------------------------

// Block = head; threads stride over the columns.
extern "C" __global__ void bailing_mla_project(const float* __restrict__ query_nope, const float* __restrict__ kv_b,
                                               float* __restrict__ projected, int heads, int qk_nope, int v_head_dim,
                                               int kv_lora) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const float* head_kv_b = bailing_mla_head_kv_b(kv_b, head, qk_nope, v_head_dim, kv_lora);
  const float* q_nope = query_nope + (long long)head * qk_nope;
  for (int c = threadIdx.x; c < kv_lora; c += blockDim.x) {
    projected[(long long)head * kv_lora + c] = bailing_mla_project_column(q_nope, head_kv_b, qk_nope, kv_lora, c);
  }
}

// Grid (heads, ceil(kv_lora / block)): one column per thread.
extern "C" __global__ void bailing_mla_project_fused(const float* __restrict__ query_nope,
                                                     const float* __restrict__ kv_b, float* __restrict__ projected,
                                                     int heads, int qk_nope, int v_head_dim, int kv_lora) {
  const int head = blockIdx.x;
  const int c = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (head >= heads || c >= kv_lora) return;
  const float* head_kv_b = bailing_mla_head_kv_b(kv_b, head, qk_nope, v_head_dim, kv_lora);
  projected[(long long)head * kv_lora + c] =
      bailing_mla_project_column(query_nope + (long long)head * qk_nope, head_kv_b, qk_nope, kv_lora, c);
}

// --- scores ----------------------------------------------------------------------

// Grid (heads, ceil(positions / 8)), exactly 256 threads: warp w of block row
// y scores position 8y + w.
extern "C" __global__ void bailing_mla_scores(const float* __restrict__ projected, const float* __restrict__ query_rope,
                                              const float* __restrict__ latents, const float* __restrict__ rope_keys,
                                              float* __restrict__ scores, int positions, int heads, int qk_nope,
                                              int qk_rope, int kv_lora) {
  const int head = blockIdx.x;
  const int lane = threadIdx.x & 31;
  const int p = (int)blockIdx.y * 8 + (int)(threadIdx.x >> 5);
  if (head >= heads || p >= positions || blockDim.x != 256) return;
  float sum = bailing_mla_lane_score(projected + (long long)head * kv_lora, query_rope + (long long)head * qk_rope,
                                     latents + (long long)p * kv_lora, rope_keys + (long long)p * qk_rope, kv_lora,
                                     qk_rope, lane);
  sum = warp_reduce_sum(sum);
  if (lane == 0) scores[(long long)head * positions + p] = sum * bailing_mla_scale(qk_nope, qk_rope);
}

// Grid (ceil(heads / 2), ceil(positions / 8)), exactly 256 threads: block x
// scores heads 2x and 2x + 1, each latent and rope value loaded once for both.
extern "C" __global__ void bailing_mla_scores_pair(const float* __restrict__ projected,
                                                   const float* __restrict__ query_rope,
                                                   const float* __restrict__ latents,
                                                   const float* __restrict__ rope_keys, float* __restrict__ scores,
                                                   int positions, int heads, int qk_nope, int qk_rope, int kv_lora) {
  const int first = 2 * (int)blockIdx.x;
  const int lane = threadIdx.x & 31;
  const int p = (int)blockIdx.y * 8 + (int)(threadIdx.x >> 5);
  if (first >= heads || p >= positions || blockDim.x != 256) return;
  const bool two = first + 1 < heads;
  const float* p0 = projected + (long long)first * kv_lora;
  const float* p1 = p0 + kv_lora;
  const float* r0 = query_rope + (long long)first * qk_rope;
  const float* r1 = r0 + qk_rope;
  const float* latent = latents + (long long)p * kv_lora;
  const float* rope_key = rope_keys + (long long)p * qk_rope;
  float s0 = 0.0f, s1 = 0.0f;
  for (int c = lane; c < kv_lora; c += 32) {
    const float v = latent[c];
    s0 += p0[c] * v;
    if (two) s1 += p1[c] * v;
  }
  for (int i = lane; i < qk_rope; i += 32) {
    const float v = rope_key[i];
    s0 += r0[i] * v;
    if (two) s1 += r1[i] * v;
  }
  const float scale = bailing_mla_scale(qk_nope, qk_rope);
  s0 = warp_reduce_sum(s0);
  if (lane == 0) scores[(long long)first * positions + p] = s0 * scale;
  if (two) {
    s1 = warp_reduce_sum(s1);
    if (lane == 0) scores[(long long)(first + 1) * positions + p] = s1 * scale;
  }
}

// Grid ceil(positions / warps), block a multiple of 32: warp w of block x
// scores position x * warps + w for every head, in groups of 16 heads, each
// latent and rope value loaded once per group.
extern "C" __global__ void bailing_mla_scores_fused(const float* __restrict__ projected,
                                                    const float* __restrict__ query_rope,
                                                    const float* __restrict__ latents,
                                                    const float* __restrict__ rope_keys, float* __restrict__ scores,
                                                    int positions, int heads, int qk_nope, int qk_rope, int kv_lora) {
  const int lane = threadIdx.x & 31;
  const int p = (int)blockIdx.x * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (p >= positions || (blockDim.x & 31) != 0) return;
  const float* latent = latents + (long long)p * kv_lora;
  const float* rope_key = rope_keys + (long long)p * qk_rope;
  const float scale = bailing_mla_scale(qk_nope, qk_rope);
  for (int h0 = 0; h0 < heads; h0 += BAILING_MLA_HEAD_GROUP) {
    const int group = min(BAILING_MLA_HEAD_GROUP, heads - h0);
    float sums[BAILING_MLA_HEAD_GROUP];
#pragma unroll
    for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) sums[j] = 0.0f;
    for (int c = lane; c < kv_lora; c += 32) {
      const float v = latent[c];
#pragma unroll
      for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) {
        if (j >= group) break;
        sums[j] += projected[(long long)(h0 + j) * kv_lora + c] * v;
      }
    }
    for (int i = lane; i < qk_rope; i += 32) {
      const float v = rope_key[i];
#pragma unroll
      for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) {
        if (j >= group) break;
        sums[j] += query_rope[(long long)(h0 + j) * qk_rope + i] * v;
      }
    }
#pragma unroll
    for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) {
      if (j >= group) break;
      const float sum = warp_reduce_sum(sums[j]);
      if (lane == 0) scores[(long long)(h0 + j) * positions + p] = sum * scale;
    }
  }
}

// --- softmax ---------------------------------------------------------------------

// Block = head, exactly 128 threads: the head's score row in place.
extern "C" __global__ void bailing_mla_softmax(float* __restrict__ scores, int positions, int heads) {
  const int head = blockIdx.x;
  if (head >= heads || blockDim.x != 128) return;
  bailing_softmax_128(scores + (long long)head * positions, positions);
}

// --- value phase -----------------------------------------------------------------

// Grid (heads, ceil(kv_lora / block)): one column per thread, positions ascending.
extern "C" __global__ void bailing_mla_accumulate(const float* __restrict__ scores, const float* __restrict__ latents,
                                                  float* __restrict__ accumulated, int positions, int heads,
                                                  int kv_lora) {
  const int head = blockIdx.x;
  const int c = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (head >= heads || c >= kv_lora) return;
  const float* weights = scores + (long long)head * positions;
  float sum = 0.0f;
  for (int p = 0; p < positions; ++p) sum += weights[p] * latents[(long long)p * kv_lora + c];
  accumulated[(long long)head * kv_lora + c] = sum;
}

// The positions of split s of `splits`: [positions * s / splits, positions * (s + 1) / splits).
__device__ __forceinline__ void bailing_mla_split_range(int positions, int split, int splits, int* begin, int* end) {
  *begin = (int)((long long)positions * split / splits);
  *end = (int)((long long)positions * (split + 1) / splits);
}

// Grid (heads * splits, ceil(kv_lora / block)): block x is head x / splits,
// split x mod splits; partials[(split * heads + head) * kv_lora + column].
extern "C" __global__ void bailing_mla_accumulate_split(const float* __restrict__ scores,
                                                        const float* __restrict__ latents, float* __restrict__ partials,
                                                        int positions, int heads, int kv_lora, int splits) {
  if (splits <= 0) return;
  const int head = (int)blockIdx.x / splits;
  const int split = (int)blockIdx.x % splits;
  const int c = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (head >= heads || c >= kv_lora) return;
  int begin, end;
  bailing_mla_split_range(positions, split, splits, &begin, &end);
  const float* weights = scores + (long long)head * positions;
  float sum = 0.0f;
  for (int p = begin; p < end; ++p) sum += weights[p] * latents[(long long)p * kv_lora + c];
  partials[((long long)split * heads + head) * kv_lora + c] = sum;
}

// Grid (splits, ceil(kv_lora / block)): block x is split x for every head, in
// groups of 16 heads, each latent value loaded once per group. With one split
// `partials` may be the accumulated buffer itself.
extern "C" __global__ void bailing_mla_accumulate_fused(const float* __restrict__ scores,
                                                        const float* __restrict__ latents, float* __restrict__ partials,
                                                        int positions, int heads, int kv_lora, int splits) {
  const int split = blockIdx.x;
  const int c = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (split >= splits || c >= kv_lora) return;
  int begin, end;
  bailing_mla_split_range(positions, split, splits, &begin, &end);
  for (int h0 = 0; h0 < heads; h0 += BAILING_MLA_HEAD_GROUP) {
    const int group = min(BAILING_MLA_HEAD_GROUP, heads - h0);
    float sums[BAILING_MLA_HEAD_GROUP];
#pragma unroll
    for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) sums[j] = 0.0f;
    for (int p = begin; p < end; ++p) {
      const float v = latents[(long long)p * kv_lora + c];
#pragma unroll
      for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) {
        if (j >= group) break;
        sums[j] += scores[(long long)(h0 + j) * positions + p] * v;
      }
    }
#pragma unroll
    for (int j = 0; j < BAILING_MLA_HEAD_GROUP; ++j) {
      if (j >= group) break;
      partials[((long long)split * heads + h0 + j) * kv_lora + c] = sums[j];
    }
  }
}

// Grid (heads, ceil(kv_lora / block)): split 0's partial, then + split 1, 2, ...
extern "C" __global__ void bailing_mla_accumulate_reduce(const float* __restrict__ partials,
                                                         float* __restrict__ accumulated, int heads, int kv_lora,
                                                         int splits) {
  const int head = blockIdx.x;
  const int c = (int)(blockIdx.y * blockDim.x + threadIdx.x);
  if (head >= heads || c >= kv_lora || splits <= 0) return;
  const long long stride = (long long)heads * kv_lora;
  const long long at = (long long)head * kv_lora + c;
  float sum = partials[at];
  for (int s = 1; s < splits; ++s) sum += partials[s * stride + at];
  accumulated[at] = sum;
}

// --- output ------------------------------------------------------------------------

// Block = head; threads stride over the value rows.
extern "C" __global__ void bailing_mla_output(const float* __restrict__ accumulated, const float* __restrict__ kv_b,
                                              float* __restrict__ output, int heads, int qk_nope, int v_head_dim,
                                              int kv_lora) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const float* head_kv_b = bailing_mla_head_kv_b(kv_b, head, qk_nope, v_head_dim, kv_lora);
  const float* weighted = accumulated + (long long)head * kv_lora;
  for (int r = threadIdx.x; r < v_head_dim; r += blockDim.x) {
    output[(long long)head * v_head_dim + r] = bailing_mla_value_row(head_kv_b, weighted, qk_nope, kv_lora, r);
  }
}

// Grid (heads, ceil(v_head_dim / warps)), block a multiple of 32: a warp per
// value row, lane-strided then reduced by shuffle-down.
extern "C" __global__ void bailing_mla_output_fused(const float* __restrict__ accumulated,
                                                    const float* __restrict__ kv_b, float* __restrict__ output,
                                                    int heads, int qk_nope, int v_head_dim, int kv_lora) {
  const int head = blockIdx.x;
  const int lane = threadIdx.x & 31;
  const int r = (int)blockIdx.y * (int)(blockDim.x >> 5) + (int)(threadIdx.x >> 5);
  if (head >= heads || r >= v_head_dim || (blockDim.x & 31) != 0) return;
  const float* row =
      bailing_mla_head_kv_b(kv_b, head, qk_nope, v_head_dim, kv_lora) + (long long)(qk_nope + r) * kv_lora;
  const float* weighted = accumulated + (long long)head * kv_lora;
  float sum = 0.0f;
  for (int c = lane; c < kv_lora; c += 32) sum += row[c] * weighted[c];
  sum = warp_reduce_sum(sum);
  if (lane == 0) output[(long long)head * v_head_dim + r] = sum;
}
