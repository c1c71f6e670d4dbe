// The sparse-attention (QSA) block indexer: the per-token key store that
// keeps a ring of raw index keys and, when a token completes a block of
// `ratio` positions, writes that block's pooled key (mean, RMS norm with the
// key-norm weights, half-split rotary embedding at the block's first
// position); and the block scores, each block's rectified dot products with
// every indexer head summed and scaled by 1 / sqrt(key_len).

// One block of at least key_len threads (a multiple of 32, at most 1024);
// thread d handles element d. A negative position, a ratio below 1 or a
// rotary width past the key (whose pairs would read outside the row) make a
// launch write nothing.
extern "C" __global__ void qsa_key_store(const float* __restrict__ raw_key, float* __restrict__ ring,
                                         float* __restrict__ block_keys, const float* __restrict__ norm_weights,
                                         const int position, const int ratio, const int key_len,
                                         const int rotary_dim, const float theta, const float epsilon) {
  if (position < 0 || ratio <= 0 || rotary_dim > key_len) return;
  TEMBRISOL_SHARED(float, inverse_rms);
  const int lane = threadIdx.x;
  const int row = position % ratio;
  if (lane < key_len) ring[(long long)row * key_len + lane] = raw_key[lane];
  __syncthreads();
  if (row != ratio - 1) return;

  float pooled = 0.0f;
  if (lane < key_len) {
    for (int r = 0; r < ratio; ++r) pooled += ring[(long long)r * key_len + lane];
    pooled /= (float)ratio;
  }
  const float square = block_reduce_sum(pooled * pooled);
  if (lane == 0) inverse_rms = rsqrtf(square / (float)key_len + epsilon);
  __syncthreads();
  float* out = block_keys + (long long)(position / ratio) * key_len;
  const float normed = lane < key_len ? pooled * inverse_rms * norm_weights[lane] : 0.0f;
  // Staged in the output row so that partner lanes can read each other.
  if (lane < key_len) out[lane] = normed;
  __syncthreads();
  float value = normed;
  if (lane < rotary_dim) {
    const int half = rotary_dim / 2;
    const int pair = lane < half ? lane : lane - half;
    const float other = lane < half ? out[lane + half] : out[lane - half];
    const float angle = (float)(position - (ratio - 1)) / powf(theta, 2.0f * (float)pair / (float)rotary_dim);
    const float c = cosf(angle);
    const float s = sinf(angle);
    value = lane < half ? normed * c - other * s : normed * c + other * s;
  }
  __syncthreads();
  if (lane < key_len) out[lane] = value;
}

// One thread per complete block b; grid ceil(blocks / blockDim.x).
extern "C" __global__ void qsa_block_scores(const float* __restrict__ query, const float* __restrict__ block_keys,
                                            float* __restrict__ scores, const int blocks, const int heads,
                                            const int key_len) {
  const int b = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (b >= blocks) return;
  const float* k = block_keys + (long long)b * key_len;
  float total = 0.0f;
  for (int h = 0; h < heads; ++h) {
    const float* q = query + (long long)h * key_len;
    float dot = 0.0f;
    for (int d = 0; d < key_len; ++d) dot += q[d] * k[d];
    total += fmaxf(dot, 0.0f);
  }
  scores[b] = total * rsqrtf((float)key_len);
}
