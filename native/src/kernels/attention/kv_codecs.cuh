// Element codecs of the f32, f16, bf16 and q8_0 KV caches and the row loads
// of the decode attention kernels (layout in kv_layout.cuh). Element indices
// and row byte offsets are 64-bit.

// The running maximum before any score: the most negative finite float.
#define KV_LOWEST (-3.402823466e+38f)

__device__ __forceinline__ float kv_ld(const float* p, long long i) { return p[i]; }
__device__ __forceinline__ float kv_ld(const __half* p, long long i) { return __half2float(p[i]); }
__device__ __forceinline__ float kv_ld(const __nv_bfloat16* p, long long i) { return __bfloat162float(p[i]); }

__device__ __forceinline__ void kv_st(float* p, long long i, float v) { p[i] = v; }
__device__ __forceinline__ void kv_st(__half* p, long long i, float v) { p[i] = __float2half(v); }
__device__ __forceinline__ void kv_st(__nv_bfloat16* p, long long i, float v) { p[i] = __float2bfloat16(v); }

// Element e of a q8_0 row: the block's f16 scale times its signed byte.
__device__ __forceinline__ float kv_ld_q8(const unsigned char* row, int e) {
  const unsigned char* block = row + (e >> 5) * kKvQ8BlockBytes;
  return half_at(block) * (float)(signed char)block[2 + (e & 31)];
}

// First byte of the q8_0 row of (KV head, slot).
__device__ __forceinline__ const unsigned char* kv_q8_row(const unsigned char* cache, long long row, int head_dim) {
  return cache + row * (long long)(head_dim / kKvBlockValues) * kKvQ8BlockBytes;
}

// One q8_0 block from 32 floats: scale = max |x| / 127 stored as f16, codes
// x / scale (the f32 scale) rounded to nearest even within -127 .. 127. A NaN
// value gets code 0 on both backends.
__device__ __forceinline__ void kv_q8_encode_block(const float* x, unsigned char* dst) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = fmaxf(amax, fabsf(x[i]));
  const float scale = amax / 127.0f;
  const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
  *reinterpret_cast<unsigned short*>(dst) = __half_as_ushort(__float2half(scale));
  for (int i = 0; i < 32; ++i) {
    const float scaled = x[i] * inverse;
    int q = scaled == scaled ? __float2int_rn(scaled) : 0;
    q = q > 127 ? 127 : (q < -127 ? -127 : q);
    dst[2 + i] = (unsigned char)(signed char)q;
  }
}

// The 16-bit operands of the cuBLAS attention path (scores, probabilities,
// packed queries) in the cache's own element type, f16 or bf16.
__device__ __forceinline__ float kv_cublas_to_float(__half v) { return __half2float(v); }
__device__ __forceinline__ float kv_cublas_to_float(__nv_bfloat16 v) { return __bfloat162float(v); }
// Narrowing to the row's type; the pointer argument only picks the overload.
__device__ __forceinline__ __half kv_cublas_from_float(float v, const __half*) { return __float2half(v); }
__device__ __forceinline__ __nv_bfloat16 kv_cublas_from_float(float v, const __nv_bfloat16*) {
  return __float2bfloat16(v);
}

// Element d of row `row` of a cache, whatever its element type: the loads of
// the fused-tile and grouped-query kernels.
__device__ __forceinline__ float kv_fused_load(const float* cache, long long row, int d, int head_dim) {
  return kv_ld(cache, row * head_dim + d);
}
__device__ __forceinline__ float kv_fused_load(const __half* cache, long long row, int d, int head_dim) {
  return kv_ld(cache, row * head_dim + d);
}
__device__ __forceinline__ float kv_fused_load(const __nv_bfloat16* cache, long long row, int d, int head_dim) {
  return kv_ld(cache, row * head_dim + d);
}
__device__ __forceinline__ float kv_fused_load(const unsigned char* cache, long long row, int d, int head_dim) {
  return kv_ld_q8(kv_q8_row(cache, row, head_dim), d);
}

// A lane's PARTS elements (lane, lane + 32, ...) of a row; 0 past head_dim.
template <int PARTS, typename T>
__device__ __forceinline__ void kv_fused_load_row(const T* cache, long long row, int lane, int head_dim,
                                                  float (&out)[PARTS]) {
#pragma unroll
  for (int p = 0; p < PARTS; ++p) {
    const int d = lane + 32 * p;
    out[p] = d < head_dim ? kv_fused_load(cache, row, d, head_dim) : 0.0f;
  }
}

// Slot of attended position t in one of the three addressing modes.
template <int MODE>
__device__ __forceinline__ int kv_slot_of(int t, int first, int capacity, const int* slots) {
  if (MODE == kKvSlotRing) return (first + t) % capacity;
  if (MODE == kKvSlotIndexed) return slots[t];
  return t;
}

// Whether a launch's head counts and ring start keep every access inside the
// cache: query head h reads KV head h / (heads / kv_heads), which is only a
// KV head of the cache when heads is a positive multiple of kv_heads; a ring
// slot is only in range from a start of 0 up. Kernels given anything else
// write nothing.
__device__ __forceinline__ bool kv_heads_valid(int heads, int kv_heads) {
  return kv_heads > 0 && heads >= kv_heads && heads % kv_heads == 0;
}

// Softmax of one head's score row by the whole block (at most 256 threads:
// block_reduce_max folds eight warps): the maximum, then exp(score - maximum)
// summed. With PROBABILITIES the row ends holding the normalised weights;
// otherwise it keeps its scores. Returns 1 / sum to every thread, and the
// maximum through `maximum_out`.
template <bool PROBABILITIES>
__device__ __forceinline__ float kv_softmax_row(float* row, int tokens, float* maximum_out) {
  TEMBRISOL_SHARED(float, shared_maximum);
  TEMBRISOL_SHARED(float, shared_inverse);
  float maximum = KV_LOWEST;
  for (int t = threadIdx.x; t < tokens; t += blockDim.x) maximum = fmaxf(maximum, row[t]);
  maximum = block_reduce_max(maximum);
  if (threadIdx.x == 0) shared_maximum = maximum;
  __syncthreads();
  maximum = shared_maximum;

  float sum = 0.0f;
  for (int t = threadIdx.x; t < tokens; t += blockDim.x) {
    const float w = expf(row[t] - maximum);
    if (PROBABILITIES) row[t] = w;
    sum += w;
  }
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) shared_inverse = 1.0f / sum;
  __syncthreads();
  const float inverse = shared_inverse;
  if (PROBABILITIES) {
    for (int t = threadIdx.x; t < tokens; t += blockDim.x) row[t] *= inverse;
    __syncthreads();
  }
  *maximum_out = maximum;
  return inverse;
}
