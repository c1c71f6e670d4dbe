// Decode value kernels over f32, f16, bf16 and q8_0 V caches: one block of
// 256 threads per query head turns the head's score row into softmax weights
// (written back over the scores) and sums the attended value rows with them.
// Linear, ring and indexed forms share one body. kv_attention_values_q8
// keeps its own older order: it leaves the scores alone and divides the
// weighted sum by the denominator once at the end.
//
// Grid (heads, 1). Launches whose head counts or ring start would address
// rows outside the cache, or whose block is wider than the reductions' 256
// threads, write nothing.

// Value rows of the cache at one element type: element d of row `row`.
template <typename T>
__device__ __forceinline__ float kv_value_at(const T* values, long long row, int d, int head_dim) {
  return kv_ld(values, row * head_dim + d);
}
__device__ __forceinline__ float kv_value_at(const unsigned char* values, long long row, int d, int head_dim) {
  return kv_ld_q8(kv_q8_row(values, row, head_dim), d);
}

// PROBABILITIES: the row ends holding the normalised weights and the sum uses
// them; otherwise the row is left as it was and the sum of exp(score - max)
// times the rows is scaled by 1 / denominator at the end.
template <int MODE, bool PROBABILITIES, typename T>
__device__ __forceinline__ void kv_values_body(float* scores, const T* values, const int* slots, float* output,
                                               int heads, int kv_heads, int head_dim, int tokens, int capacity,
                                               int first) {
  const int h = blockIdx.x;
  if (h >= heads || blockDim.x > 256 || !kv_heads_valid(heads, kv_heads)) return;
  if (MODE == kKvSlotRing && (first < 0 || capacity <= 0)) return;
  const int kv_head = h / (heads / kv_heads);
  float* row = scores + (long long)h * tokens;
  float maximum;
  const float inverse = kv_softmax_row<PROBABILITIES>(row, tokens, &maximum);

  for (int d = threadIdx.x; d < head_dim; d += blockDim.x) {
    float result = 0.0f;
    for (int t = 0; t < tokens; ++t) {
      const long long cache_row = kv_row_index(kv_head, capacity, kv_slot_of<MODE>(t, first, capacity, slots));
      const float weight = PROBABILITIES ? row[t] : expf(row[t] - maximum);
      result += weight * kv_value_at(values, cache_row, d, head_dim);
    }
    output[(long long)h * head_dim + d] = PROBABILITIES ? result : result * inverse;
  }
}

template <typename T>
__device__ __forceinline__ void kv_values_impl(float* scores, const T* values, float* output, int heads,
                                               int kv_heads, int head_dim, int tokens, int capacity) {
  kv_values_body<kKvSlotLinear, true>(scores, values, (const int*)0, output, heads, kv_heads, head_dim, tokens,
                                      capacity, 0);
}

template <typename T>
__device__ __forceinline__ void kv_values_ring_impl(float* scores, const T* values, float* output, int heads,
                                                    int kv_heads, int head_dim, int tokens, int capacity, int first) {
  kv_values_body<kKvSlotRing, true>(scores, values, (const int*)0, output, heads, kv_heads, head_dim, tokens,
                                    capacity, first);
}

template <typename T>
__device__ __forceinline__ void kv_values_indexed_impl(float* scores, const T* values, const int* slots,
                                                       float* output, int heads, int kv_heads, int head_dim,
                                                       int tokens, int capacity) {
  kv_values_body<kKvSlotIndexed, true>(scores, values, slots, output, heads, kv_heads, head_dim, tokens, capacity, 0);
}

#define KV_VALUES(name, T)                                                                               \
  extern "C" __global__ void __launch_bounds__(256)                                                      \
  name(float* __restrict__ scores, const T* __restrict__ values, float* __restrict__ output,            \
       const int heads, const int kv_heads, const int head_dim, const int tokens, const int capacity) {  \
    kv_values_impl<T>(scores, values, output, heads, kv_heads, head_dim, tokens, capacity);              \
  }

#define KV_VALUES_RING(name, T)                                                                          \
  extern "C" __global__ void __launch_bounds__(256)                                                      \
  name(float* __restrict__ scores, const T* __restrict__ values, float* __restrict__ output,            \
       const int heads, const int kv_heads, const int head_dim, const int tokens, const int capacity,    \
       const int first) {                                                                                \
    kv_values_ring_impl<T>(scores, values, output, heads, kv_heads, head_dim, tokens, capacity, first);  \
  }

#define KV_VALUES_INDEXED(name, T)                                                                       \
  extern "C" __global__ void __launch_bounds__(256)                                                      \
  name(float* __restrict__ scores, const T* __restrict__ values, const int* __restrict__ slots,         \
       float* __restrict__ output, const int heads, const int kv_heads, const int head_dim,             \
       const int tokens, const int capacity) {                                                           \
    kv_values_indexed_impl<T>(scores, values, slots, output, heads, kv_heads, head_dim, tokens, capacity); \
  }

KV_VALUES(kv_attention_values, float)
KV_VALUES(kv_attention_values_f16, __half)
KV_VALUES(kv_attention_values_bf16, __nv_bfloat16)
KV_VALUES_RING(kv_attention_values_ring, float)
KV_VALUES_RING(kv_attention_values_f16_ring, __half)
KV_VALUES_RING(kv_attention_values_bf16_ring, __nv_bfloat16)
KV_VALUES_RING(kv_attention_values_q8_ring, unsigned char)
KV_VALUES_INDEXED(kv_attention_values_indexed, float)
KV_VALUES_INDEXED(kv_attention_values_f16_indexed, __half)
KV_VALUES_INDEXED(kv_attention_values_bf16_indexed, __nv_bfloat16)
KV_VALUES_INDEXED(kv_attention_values_q8_indexed, unsigned char)

extern "C" __global__ void __launch_bounds__(256)
kv_attention_values_q8(float* __restrict__ scores, const unsigned char* __restrict__ values,
                       float* __restrict__ output, const int heads, const int kv_heads, const int head_dim,
                       const int tokens, const int capacity) {
  kv_values_body<kKvSlotLinear, false>(scores, values, (const int*)0, output, heads, kv_heads, head_dim, tokens,
                                       capacity, 0);
}
