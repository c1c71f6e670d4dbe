// KV store kernels: one token's f32 K or V rows (one per KV head) written into
// a cache of one element type, and the _rows twins that store a batch of
// rows at consecutive ring slots in one launch. Block x = KV head, block y =
// batch row; the threads of a block stride over the row. Turbo stores rotate
// the row (keys under sign stream 0, values under 1) before coding it, so
// they come in _k and _v forms. Also the combined f32 K and V append of the
// portable operations.
//
// A store writes nothing when its slot would fall outside the cache: a
// capacity below 1, a negative position, or (single token) a position at or
// past the capacity; nor does a turbo store given a row width the codec
// cannot hold.

template <typename T>
__device__ __forceinline__ void kv_store_impl(const float* current, T* cache, int kv_heads, int head_dim,
                                              int slot, int capacity) {
  const int h = blockIdx.x;
  if (h >= kv_heads || slot < 0 || slot >= capacity) return;
  const long long row = kv_row_index(h, capacity, slot);
  const float* source = current + (long long)h * head_dim;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) kv_st(cache, row * head_dim + d, source[d]);
}

// One thread per 32-value block of the row.
__device__ __forceinline__ void kv_store_q8_impl(const float* current, unsigned char* cache, int kv_heads,
                                                 int head_dim, int slot, int capacity) {
  const int h = blockIdx.x;
  if (h >= kv_heads || slot < 0 || slot >= capacity) return;
  const int blocks = head_dim / kKvBlockValues;
  unsigned char* row = cache + kv_row_index(h, capacity, slot) * blocks * kKvQ8BlockBytes;
  const float* source = current + (long long)h * head_dim;
  for (int b = threadIdx.x; b < blocks; b += blockDim.x) {
    kv_q8_encode_block(source + kKvBlockValues * b, row + (long long)kKvQ8BlockBytes * b);
  }
}

// Batch row r = blockIdx.y: source rows row_stride floats apart, slot
// (position + r) mod capacity, so a batch wraps around a ring by itself.
__device__ __forceinline__ int kv_store_rows_slot(int position, int capacity) {
  if (capacity <= 0 || position < 0) return -1;
  return (int)(((long long)position + blockIdx.y) % capacity);
}

#define KV_STORE(name, T)                                                                        \
  extern "C" __global__ void name(const float* __restrict__ current, T* __restrict__ cache,      \
                                  const int kv_heads, const int head_dim, const int position,    \
                                  const int capacity) {                                          \
    kv_store_impl<T>(current, cache, kv_heads, head_dim, position, capacity);                    \
  }

#define KV_STORE_ROWS(name, T)                                                                   \
  extern "C" __global__ void name(const float* __restrict__ current, T* __restrict__ cache,      \
                                  const int kv_heads, const int head_dim, const int position,    \
                                  const int capacity, const int row_stride) {                    \
    kv_store_impl<T>(current + (long long)blockIdx.y * row_stride, cache, kv_heads, head_dim,    \
                     kv_store_rows_slot(position, capacity), capacity);                          \
  }

KV_STORE(kv_store_f32, float)
KV_STORE(kv_store_f16, __half)
KV_STORE(kv_store_bf16, __nv_bfloat16)
KV_STORE_ROWS(kv_store_f32_rows, float)
KV_STORE_ROWS(kv_store_f16_rows, __half)
KV_STORE_ROWS(kv_store_bf16_rows, __nv_bfloat16)

extern "C" __global__ void kv_store_q8(const float* __restrict__ current, unsigned char* __restrict__ cache,
                                       const int kv_heads, const int head_dim, const int position,
                                       const int capacity) {
  kv_store_q8_impl(current, cache, kv_heads, head_dim, position, capacity);
}

extern "C" __global__ void kv_store_q8_rows(const float* __restrict__ current, unsigned char* __restrict__ cache,
                                            const int kv_heads, const int head_dim, const int position,
                                            const int capacity, const int row_stride) {
  kv_store_q8_impl(current + (long long)blockIdx.y * row_stride, cache, kv_heads, head_dim,
                   kv_store_rows_slot(position, capacity), capacity);
}

// The row of KV head blockIdx.x rotated in shared memory by the whole block
// (sign flip of `stream`, then the transform), then coded one thread per
// 32-value block.
template <int BITS>
__device__ __forceinline__ void kv_store_turbo_impl(const float* current, unsigned char* cache, int kv_heads,
                                                    int head_dim, int slot, int capacity, unsigned int stream) {
  const int h = blockIdx.x;
  if (h >= kv_heads || slot < 0 || slot >= capacity || !turbo_dim_valid(head_dim)) return;
  TEMBRISOL_SHARED_ARRAY(float, rotated, TURBO_MAX_DIM);
  const float* source = current + (long long)h * head_dim;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) rotated[d] = source[d] * turbo_sign_d(d, stream);
  __syncthreads();
  turbo_fwht_shared(rotated, head_dim);
  const int blocks = head_dim / kKvBlockValues;
  const int bytes = turbo_block_bytes<BITS>();
  unsigned char* row = cache + kv_row_index(h, capacity, slot) * blocks * bytes;
  for (int b = threadIdx.x; b < blocks; b += blockDim.x) {
    turbo_encode_block_d<BITS>(rotated + kKvBlockValues * b, row + (long long)bytes * b);
  }
}

#define KV_STORE_TURBO(name, BITS, stream)                                                           \
  extern "C" __global__ void name(const float* __restrict__ current, unsigned char* __restrict__ cache, \
                                  const int kv_heads, const int head_dim, const int position,        \
                                  const int capacity) {                                              \
    kv_store_turbo_impl<BITS>(current, cache, kv_heads, head_dim, position, capacity, stream);       \
  }

#define KV_STORE_TURBO_ROWS(name, BITS, stream)                                                      \
  extern "C" __global__ void name(const float* __restrict__ current, unsigned char* __restrict__ cache, \
                                  const int kv_heads, const int head_dim, const int position,        \
                                  const int capacity, const int row_stride) {                        \
    kv_store_turbo_impl<BITS>(current + (long long)blockIdx.y * row_stride, cache, kv_heads, head_dim, \
                              kv_store_rows_slot(position, capacity), capacity, stream);             \
  }

KV_STORE_TURBO(kv_store_turbo3_k, 3, 0u)
KV_STORE_TURBO(kv_store_turbo3_v, 3, 1u)
KV_STORE_TURBO(kv_store_turbo4_k, 4, 0u)
KV_STORE_TURBO(kv_store_turbo4_v, 4, 1u)
KV_STORE_TURBO_ROWS(kv_store_turbo3_k_rows, 3, 0u)
KV_STORE_TURBO_ROWS(kv_store_turbo3_v_rows, 3, 1u)
KV_STORE_TURBO_ROWS(kv_store_turbo4_k_rows, 4, 0u)
KV_STORE_TURBO_ROWS(kv_store_turbo4_v_rows, 4, 1u)

// Both rows of every KV head at `position` of a K and a V cache.
template <typename KT, typename VT>
__device__ __forceinline__ void kv_append_impl(const float* current_keys, const float* current_values,
                                               KT* cache_keys, VT* cache_values, int kv_heads, int head_dim,
                                               int position, int capacity) {
  const int g = blockIdx.x;
  if (g >= kv_heads || position < 0 || position >= capacity) return;
  const long long row = kv_row_index(g, capacity, position);
  const long long source = (long long)g * head_dim;
  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    kv_st(cache_keys, row * head_dim + d, current_keys[source + d]);
    kv_st(cache_values, row * head_dim + d, current_values[source + d]);
  }
}

#define KV_APPEND(name, KT, VT)                                                                    \
  extern "C" __global__ void name(const float* __restrict__ current_keys,                         \
                                  const float* __restrict__ current_values, KT* __restrict__ cache_keys, \
                                  VT* __restrict__ cache_values, const int kv_heads, const int head_dim, \
                                  const int position, const int capacity) {                        \
    kv_append_impl<KT, VT>(current_keys, current_values, cache_keys, cache_values, kv_heads, head_dim, \
                           position, capacity);                                                    \
  }

KV_APPEND(kv_append, float, float)
