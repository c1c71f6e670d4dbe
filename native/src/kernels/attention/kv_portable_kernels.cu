// The portable single-kernel decode attention over an f32 cache (behind the
// attention operator exports), and the in-place softmax of the 16-bit score
// rows of the cuBLAS decode path.

// One block per query head; thread 0 alone walks the linear cache twice:
// once for the largest scaled score, once for the weights and the weighted
// value rows. Offsets are 64-bit.
__device__ __forceinline__ void kv_attention_impl(const float* query, const float* keys, const float* values,
                                                  float* output, int heads, int kv_heads, int head_dim,
                                                  int tokens, int capacity, float scale) {
  const int h = blockIdx.x;
  if (threadIdx.x != 0 || h >= heads || !kv_heads_valid(heads, kv_heads)) return;
  const int kv_head = h / (heads / kv_heads);
  const float* q = query + (long long)h * head_dim;
  float* out = output + (long long)h * head_dim;
  float maximum = KV_LOWEST;
  for (int t = 0; t < tokens; ++t) {
    const float* k = keys + kv_row_index(kv_head, capacity, t) * head_dim;
    float score = 0.0f;
    for (int d = 0; d < head_dim; ++d) score += q[d] * k[d];
    maximum = fmaxf(maximum, score * scale);
  }
  for (int d = 0; d < head_dim; ++d) out[d] = 0.0f;
  float denominator = 0.0f;
  for (int t = 0; t < tokens; ++t) {
    const long long row = kv_row_index(kv_head, capacity, t) * head_dim;
    const float* k = keys + row;
    const float* v = values + row;
    float score = 0.0f;
    for (int d = 0; d < head_dim; ++d) score += q[d] * k[d];
    const float w = expf(score * scale - maximum);
    denominator += w;
    for (int d = 0; d < head_dim; ++d) out[d] += w * v[d];
  }
  for (int d = 0; d < head_dim; ++d) out[d] /= denominator;
}

extern "C" __global__ void kv_attention(const float* __restrict__ query, const float* __restrict__ keys,
                                        const float* __restrict__ values, float* __restrict__ output,
                                        const int heads, const int kv_heads, const int head_dim,
                                        const int tokens, const int capacity, const float scale) {
  kv_attention_impl(query, keys, values, output, heads, kv_heads, head_dim, tokens, capacity, scale);
}

// Softmax of one head's row of 16-bit scores in place. Blocks are a power of
// two of at most 256 threads (halving tree over a shared array of 256). The
// denominator sums the f32 exponentials, the normalisation multiplies the
// already-rounded 16-bit values.
template <typename T>
__device__ __forceinline__ void kv_attention_softmax_impl(T* scores, int heads, int tokens) {
  const int h = blockIdx.x;
  if (h >= heads || tokens <= 0 || blockDim.x > 256) return;
  TEMBRISOL_SHARED_ARRAY(float, reduction, 256);
  T* row = scores + (long long)h * tokens;
  const int tid = threadIdx.x;
  float maximum = KV_LOWEST;
  for (int t = tid; t < tokens; t += blockDim.x) maximum = fmaxf(maximum, kv_cublas_to_float(row[t]));
  reduction[tid] = maximum;
  __syncthreads();
  for (int stride = blockDim.x >> 1; stride > 0; stride >>= 1) {
    if (tid < stride) reduction[tid] = fmaxf(reduction[tid], reduction[tid + stride]);
    __syncthreads();
  }
  maximum = reduction[0];
  float sum = 0.0f;
  for (int t = tid; t < tokens; t += blockDim.x) {
    const float p = __expf(kv_cublas_to_float(row[t]) - maximum);
    row[t] = kv_cublas_from_float(p, row);
    sum += p;
  }
  // Everyone has read the maximum before the sums take its place.
  __syncthreads();
  reduction[tid] = sum;
  __syncthreads();
  for (int stride = blockDim.x >> 1; stride > 0; stride >>= 1) {
    if (tid < stride) reduction[tid] += reduction[tid + stride];
    __syncthreads();
  }
  const float inverse = 1.0f / reduction[0];
  for (int t = tid; t < tokens; t += blockDim.x) {
    row[t] = kv_cublas_from_float(kv_cublas_to_float(row[t]) * inverse, row);
  }
}

extern "C" __global__ void kv_attention_softmax_f16(__half* __restrict__ scores, const int heads, const int tokens) {
  kv_attention_softmax_impl<__half>(scores, heads, tokens);
}

extern "C" __global__ void kv_attention_softmax_bf16(__nv_bfloat16* __restrict__ scores, const int heads,
                                                     const int tokens) {
  kv_attention_softmax_impl<__nv_bfloat16>(scores, heads, tokens);
}
