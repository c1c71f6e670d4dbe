// Staging and rotation kernels of the cuBLAS attention paths over q8_0 and
// turbo caches. The dequant kernels widen one layer's live window to f16
// rows [KV head][token][head_dim], unwrapping the ring on the way (staging
// token 0 is slot `first`); turbo rows stay in the rotated domain. The
// rotation kernels move f32 rows in place into the rotated domain (queries,
// stream 0) or back out of it (attention outputs, stream 1).
//
// Dequant: grid (kv_heads, ceil(tokens / 8)), 256 threads, one warp per
// token. Rotation: one block per row. A launch whose window would leave the
// cache (a ring start outside it, more tokens than slots, a row width that is
// not whole blocks), or whose rows the codec cannot transform, writes nothing.

// Row (g, slot) of the window of token t, or -1 when the launch or the token
// falls outside the cache.
__device__ __forceinline__ long long kv_dequant_row(int kv_heads, int head_dim, int tokens, int capacity, int first,
                                                    int* token_out) {
  const int g = blockIdx.x;
  const int t = (int)(blockIdx.y * 8 + (threadIdx.x >> 5));
  if (g >= kv_heads || t >= tokens || head_dim % kKvBlockValues != 0) return -1;
  if (first < 0 || first >= capacity || tokens > capacity) return -1;
  int slot = first + t;
  if (slot >= capacity) slot -= capacity;
  *token_out = t;
  return kv_row_index(g, capacity, slot);
}

extern "C" __global__ void kv_dequant_q8_f16(const unsigned char* __restrict__ cache, __half* __restrict__ out,
                                             const int kv_heads, const int head_dim, const int tokens,
                                             const int capacity, const int first) {
  int t = 0;
  const long long row = kv_dequant_row(kv_heads, head_dim, tokens, capacity, first, &t);
  if (row < 0) return;
  const unsigned char* source = kv_q8_row(cache, row, head_dim);
  __half* target = out + ((long long)blockIdx.x * tokens + t) * head_dim;
  for (int d = threadIdx.x & 31; d < head_dim; d += 32) target[d] = __float2half(kv_ld_q8(source, d));
}

template <int BITS>
__device__ __forceinline__ void kv_dequant_turbo_impl(const unsigned char* cache, __half* out, int kv_heads,
                                                      int head_dim, int tokens, int capacity, int first) {
  int t = 0;
  const long long row = kv_dequant_row(kv_heads, head_dim, tokens, capacity, first, &t);
  if (row < 0) return;
  const unsigned char* source = cache + row * (long long)(head_dim / kKvBlockValues) * turbo_block_bytes<BITS>();
  __half* target = out + ((long long)blockIdx.x * tokens + t) * head_dim;
  for (int d = threadIdx.x & 31; d < head_dim; d += 32) target[d] = __float2half(kv_ld_turbo<BITS>(source, d));
}

#define KV_DEQUANT_TURBO(name, BITS)                                                                     \
  extern "C" __global__ void name(const unsigned char* __restrict__ cache, __half* __restrict__ out,      \
                                  const int kv_heads, const int head_dim, const int tokens,              \
                                  const int capacity, const int first) {                                 \
    kv_dequant_turbo_impl<BITS>(cache, out, kv_heads, head_dim, tokens, capacity, first);                \
  }

KV_DEQUANT_TURBO(kv_dequant_turbo3_f16, 3)
KV_DEQUANT_TURBO(kv_dequant_turbo4_f16, 4)

// Row blockIdx.x of `data` through R = H S (rotate) or R^-1 = S H (unrotate)
// of sign stream `stream_id`.
template <bool ROTATE>
__device__ __forceinline__ void turbo_rotation_impl(float* data, int rows, int dim, int stream_id) {
  if ((int)blockIdx.x >= rows || !turbo_dim_valid(dim)) return;
  TEMBRISOL_SHARED_ARRAY(float, scratch, TURBO_MAX_DIM);
  float* row = data + (long long)blockIdx.x * dim;
  const unsigned int stream = (unsigned int)stream_id;
  for (int i = threadIdx.x; i < dim; i += blockDim.x) scratch[i] = ROTATE ? row[i] * turbo_sign_d(i, stream) : row[i];
  __syncthreads();
  turbo_fwht_shared(scratch, dim);
  for (int i = threadIdx.x; i < dim; i += blockDim.x) row[i] = ROTATE ? scratch[i] : scratch[i] * turbo_sign_d(i, stream);
}

extern "C" __global__ void turbo_rotate_rows(float* __restrict__ data, const int rows, const int dim,
                                             const int stream_id) {
  turbo_rotation_impl<true>(data, rows, dim, stream_id);
}

extern "C" __global__ void turbo_unrotate_rows(float* __restrict__ data, const int rows, const int dim,
                                               const int stream_id) {
  turbo_rotation_impl<false>(data, rows, dim, stream_id);
}
