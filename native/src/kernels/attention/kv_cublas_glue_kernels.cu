// The small kernels around the strided-batched GEMMs of the cuBLAS attention
// path. The GEMMs read a 16-bit cache (f16 or bf16) in place, one batch item
// per KV head, so their other operands must be in the cache's element type
// and in per-KV-head column-major blocks:
//  - decode: the query narrowed to the cache type;
//  - prefill, per tile of query rows: the queries packed per KV head, then
//    per block of cache positions a softmax of the f32 scores on a running
//    maximum and sum, a rescale of the running f32 accumulator, and finally
//    the accumulator unpacked to row and head order (divided by the running
//    sum, optionally times the sigmoid output gate).
//
// Notation: group = heads / kv_heads; query head h belongs to KV head
// g = h / group as member j = h - g x group; tile row i and member j form the
// GEMM column c = i x group + j. With n = tile_rows:
//   packed queries, accumulator: (g x n x group + c) x head_dim + d
//   scores, probabilities:       g x R x n x group + c x R + t (R keys)
//   state:                       (i x heads + h) x 2: running maximum, sum
//   rescale:                     i x heads + h
//   queries, gates, output:      ((tile_start + i) x heads + h) x head_dim + d
// Element kernels are grid-stride loops; softmax kernels run one block of a
// power of two up to 256 threads per (head, tile row). Launches whose head
// counts are no multiple, or whose softmax block the 256-entry tree cannot
// hold, write nothing.

// --- element kernels ---------------------------------------------------------

__device__ __forceinline__ long long kv_glue_first_index() {
  return (long long)blockIdx.x * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ long long kv_glue_stride() { return (long long)blockDim.x * gridDim.x; }

template <typename T>
__device__ __forceinline__ void qwen_attention_query_impl(const float* input, T* output, int elements) {
  for (long long i = kv_glue_first_index(); i < elements; i += kv_glue_stride()) {
    output[i] = kv_cublas_from_float(input[i], output);
  }
}

extern "C" __global__ void qwen_attention_query_f16(const float* __restrict__ input, __half* __restrict__ output,
                                                    const int elements) {
  qwen_attention_query_impl(input, output, elements);
}

extern "C" __global__ void qwen_attention_query_bf16(const float* __restrict__ input,
                                                     __nv_bfloat16* __restrict__ output, const int elements) {
  qwen_attention_query_impl(input, output, elements);
}

// Position of element i (in row, head, dimension order) of a tile in the
// packed per-KV-head layout.
struct KvPrefillPlace {
  int row, head, d;
  long long packed;  // element of the packed queries and the accumulator
};

__device__ __forceinline__ KvPrefillPlace kv_prefill_place(long long i, int tile_rows, int heads, int group,
                                                           int head_dim) {
  KvPrefillPlace place;
  place.d = (int)(i % head_dim);
  const long long rest = i / head_dim;
  place.head = (int)(rest % heads);
  place.row = (int)(rest / heads);
  const int g = place.head / group;
  const long long column = (long long)place.row * group + (place.head - g * group);
  place.packed = ((long long)g * tile_rows * group + column) * head_dim + place.d;
  return place;
}

__device__ __forceinline__ bool kv_prefill_tile_valid(int tile_rows, int heads, int kv_heads, int head_dim) {
  return tile_rows > 0 && head_dim > 0 && kv_heads_valid(heads, kv_heads);
}

__device__ __forceinline__ long long kv_prefill_row_element(int tile_start, const KvPrefillPlace& place, int heads,
                                                            int head_dim) {
  return ((long long)(tile_start + place.row) * heads + place.head) * head_dim + place.d;
}

// Rescale walks the accumulator in its own order: element i is
// (g, column, d) of the packed layout.
extern "C" __global__ void qwen_attention_prefill_rescale(float* __restrict__ packed,
                                                          const float* __restrict__ rescale, const int tile_rows,
                                                          const int heads, const int kv_heads, const int head_dim) {
  if (!kv_prefill_tile_valid(tile_rows, heads, kv_heads, head_dim)) return;
  const int group = heads / kv_heads;
  const long long columns = (long long)tile_rows * group;
  const long long total = (long long)tile_rows * heads * head_dim;
  for (long long i = kv_glue_first_index(); i < total; i += kv_glue_stride()) {
    const long long column = (i / head_dim) % columns;
    const int g = (int)(i / (head_dim * columns));
    const int row = (int)(column / group);
    const int h = g * group + (int)(column - (long long)row * group);
    packed[i] *= rescale[(long long)row * heads + h];
  }
}

// Unpack of the accumulator to row and head order. NORM divides by the
// running sum of the blocked softmax; GATE multiplies by the sigmoid of the
// gate clamped to [-80, 80], where expf cannot overflow.
template <bool NORM, bool GATE>
__device__ __forceinline__ void qwen_attention_prefill_unpack_impl(const float* packed, const float* gates,
                                                                   const float* state, float* output, int tile_start,
                                                                   int tile_rows, int heads, int kv_heads,
                                                                   int head_dim) {
  if (!kv_prefill_tile_valid(tile_rows, heads, kv_heads, head_dim)) return;
  const int group = heads / kv_heads;
  const long long total = (long long)tile_rows * heads * head_dim;
  for (long long i = kv_glue_first_index(); i < total; i += kv_glue_stride()) {
    const KvPrefillPlace place = kv_prefill_place(i, tile_rows, heads, group, head_dim);
    float value = packed[place.packed];
    if (NORM) value = value / state[((long long)place.row * heads + place.head) * 2 + 1];
    const long long destination = kv_prefill_row_element(tile_start, place, heads, head_dim);
    if (GATE) {
      const float g = fminf(fmaxf(gates[destination], -80.0f), 80.0f);
      value = value / (1.0f + expf(-g));
    }
    output[destination] = value;
  }
}

template <bool GATE>
__device__ __forceinline__ void qwen_attention_prefill_unpack_norm_impl(const float* packed, const float* gates,
                                                                        const float* state, float* output,
                                                                        int tile_start, int tile_rows, int heads,
                                                                        int kv_heads, int head_dim) {
  qwen_attention_prefill_unpack_impl<true, GATE>(packed, gates, state, output, tile_start, tile_rows, heads,
                                                 kv_heads, head_dim);
}

extern "C" __global__ void qwen_attention_prefill_unpack(const float* __restrict__ packed,
                                                         const float* __restrict__ gates, float* __restrict__ output,
                                                         const int tile_start, const int tile_rows, const int heads,
                                                         const int kv_heads, const int head_dim) {
  qwen_attention_prefill_unpack_impl<false, false>(packed, gates, nullptr, output, tile_start, tile_rows, heads,
                                                   kv_heads, head_dim);
}

extern "C" __global__ void qwen_attention_prefill_unpack_gate(const float* __restrict__ packed,
                                                              const float* __restrict__ gates,
                                                              float* __restrict__ output, const int tile_start,
                                                              const int tile_rows, const int heads,
                                                              const int kv_heads, const int head_dim) {
  qwen_attention_prefill_unpack_impl<false, true>(packed, gates, nullptr, output, tile_start, tile_rows, heads,
                                                  kv_heads, head_dim);
}

extern "C" __global__ void qwen_attention_prefill_unpack_norm(const float* __restrict__ packed,
                                                              const float* __restrict__ gates,
                                                              const float* __restrict__ state,
                                                              float* __restrict__ output, const int tile_start,
                                                              const int tile_rows, const int heads,
                                                              const int kv_heads, const int head_dim) {
  qwen_attention_prefill_unpack_norm_impl<false>(packed, gates, state, output, tile_start, tile_rows, heads, kv_heads,
                                                 head_dim);
}

extern "C" __global__ void qwen_attention_prefill_unpack_gate_norm(const float* __restrict__ packed,
                                                                   const float* __restrict__ gates,
                                                                   const float* __restrict__ state,
                                                                   float* __restrict__ output, const int tile_start,
                                                                   const int tile_rows, const int heads,
                                                                   const int kv_heads, const int head_dim) {
  qwen_attention_prefill_unpack_norm_impl<true>(packed, gates, state, output, tile_start, tile_rows, heads, kv_heads,
                                                head_dim);
}

// --- softmax kernels -----------------------------------------------------------

// Halving trees over the block's 256-entry shared array; every thread gets
// the result, and the closing barrier lets the next tree reuse the array.
__device__ __forceinline__ float kv_prefill_tree_max(float* reduction, float value) {
  const int tid = threadIdx.x;
  reduction[tid] = value;
  __syncthreads();
  for (int stride = blockDim.x >> 1; stride > 0; stride >>= 1) {
    if (tid < stride) reduction[tid] = fmaxf(reduction[tid], reduction[tid + stride]);
    __syncthreads();
  }
  const float result = reduction[0];
  __syncthreads();
  return result;
}

__device__ __forceinline__ float kv_prefill_tree_sum(float* reduction, float value) {
  const int tid = threadIdx.x;
  reduction[tid] = value;
  __syncthreads();
  for (int stride = blockDim.x >> 1; stride > 0; stride >>= 1) {
    if (tid < stride) reduction[tid] += reduction[tid + stride];
    __syncthreads();
  }
  const float result = reduction[0];
  __syncthreads();
  return result;
}

// Block (h, i) of a softmax launch: its score column and state slot. False
// when the block has nothing to do or its launch is outside the contract.
struct KvPrefillColumn {
  long long offset;  // first score of the column, for `keys` scores per column
  int slot;          // i x heads + h
  long long last_position;  // the last position tile row i sees
};

// Keys of a column that a row sees: `seen` clamped to 0 .. limit.
__device__ __forceinline__ int kv_prefill_visible(long long seen, int limit) {
  return seen <= 0 ? 0 : (seen < limit ? (int)seen : limit);
}

__device__ __forceinline__ bool kv_prefill_softmax_column(int tile_start, int tile_rows, int heads, int kv_heads,
                                                          int keys, int base_position, KvPrefillColumn& column) {
  const int h = blockIdx.x;
  const int i = blockIdx.y;
  if (h >= heads || i >= tile_rows || keys <= 0 || !kv_heads_valid(heads, kv_heads)) return false;
  if (blockDim.x > 256 || (blockDim.x & (blockDim.x - 1)) != 0) return false;
  const int group = heads / kv_heads;
  const int g = h / group;
  const long long c = (long long)i * group + (h - g * group);
  column.offset = ((long long)g * tile_rows * group + c) * keys;
  column.slot = i * heads + h;
  column.last_position = (long long)base_position + tile_start + i;
  return true;
}

// Single pass over all `tokens` keys: probabilities of the visible keys,
// already divided by their sum (rounded to f16 before and after the
// division), zeros for the keys past the row's position.
extern "C" __global__ void kv_attention_prefill_softmax_f16(const float* __restrict__ scores,
                                                            __half* __restrict__ probabilities, const int tile_start,
                                                            const int tile_rows, const int heads, const int kv_heads,
                                                            const int tokens, const int base_position) {
  KvPrefillColumn column;
  if (!kv_prefill_softmax_column(tile_start, tile_rows, heads, kv_heads, tokens, base_position, column)) return;
  TEMBRISOL_SHARED_ARRAY(float, reduction, 256);
  const float* row = scores + column.offset;
  __half* out = probabilities + column.offset;
  const int visible = kv_prefill_visible(column.last_position + 1, tokens);
  float maximum = KV_LOWEST;
  for (int t = threadIdx.x; t < visible; t += blockDim.x) maximum = fmaxf(maximum, row[t]);
  maximum = kv_prefill_tree_max(reduction, maximum);
  float sum = 0.0f;
  for (int t = threadIdx.x; t < tokens; t += blockDim.x) {
    if (t < visible) {
      const float p = __expf(row[t] - maximum);
      out[t] = __float2half(p);
      sum += p;
    } else {
      out[t] = __float2half(0.0f);
    }
  }
  const float inverse = 1.0f / kv_prefill_tree_sum(reduction, sum);
  for (int t = threadIdx.x; t < visible; t += blockDim.x) out[t] = __float2half(__half2float(out[t]) * inverse);
}

// One block of `block_tokens` keys from position block_start on, against
// the running state of (tile row, head): new maximum M = max(old M, the
// block's visible scores); probabilities exp(score - M), unnormalised, in
// the element type; S = old S x exp(old M - M) + the block's sum; rescale =
// exp(old M - M) for the accumulator, or 0 on the first block, which ignores
// whatever the state held. A block wholly in the row's future writes zeros
// and keeps the state (rescale 1).
#define KV_PREFILL_BLOCK_SOFTMAX_BODY(ELEMENT, TO_ELEMENT)                                                    \
  KvPrefillColumn column;                                                                                     \
  if (!kv_prefill_softmax_column(tile_start, tile_rows, heads, kv_heads, block_tokens, base_position, column)) \
    return;                                                                                                   \
  TEMBRISOL_SHARED_ARRAY(float, reduction, 256);                                                              \
  const float* row = scores + column.offset;                                                                  \
  ELEMENT* out = probabilities + column.offset;                                                               \
  const long long seen = column.last_position + 1 - block_start;                                              \
  const int visible = kv_prefill_visible(seen, block_tokens);                                                 \
  const bool first = block_start == 0;                                                                        \
  const float previous_maximum = first ? KV_LOWEST : state[2LL * column.slot];                                \
  const float previous_sum = first ? 0.0f : state[2LL * column.slot + 1];                                     \
  float block_maximum = KV_LOWEST;                                                                            \
  for (int t = threadIdx.x; t < visible; t += blockDim.x) block_maximum = fmaxf(block_maximum, row[t]);      \
  block_maximum = kv_prefill_tree_max(reduction, block_maximum);                                              \
  const float maximum = fmaxf(previous_maximum, block_maximum);                                               \
  float sum = 0.0f;                                                                                           \
  for (int t = threadIdx.x; t < block_tokens; t += blockDim.x) {                                              \
    if (t < visible) {                                                                                        \
      const float p = __expf(row[t] - maximum);                                                               \
      out[t] = TO_ELEMENT(p);                                                                                 \
      sum += p;                                                                                               \
    } else {                                                                                                  \
      out[t] = TO_ELEMENT(0.0f);                                                                              \
    }                                                                                                         \
  }                                                                                                           \
  sum = kv_prefill_tree_sum(reduction, sum);                                                                  \
  if (threadIdx.x == 0) {                                                                                     \
    const float correction = first ? 0.0f : __expf(previous_maximum - maximum);                               \
    state[2LL * column.slot] = maximum;                                                                       \
    state[2LL * column.slot + 1] = previous_sum * correction + sum;                                           \
    rescale[column.slot] = correction;                                                                        \
  }

// The 16-bit kernels of the prefill that depend on the element type, from
// one text per element type: the operand type must be the cache's, since the
// GEMMs read the cache's own bits.
#define TEMBRISOL_PREFILL_TYPED(SUFFIX, ELEMENT, TO_ELEMENT)                                                      \
  extern "C" __global__ void qwen_attention_prefill_pack_##SUFFIX(                                                \
      const float* __restrict__ queries, ELEMENT* __restrict__ packed, const int tile_start, const int tile_rows, \
      const int heads, const int kv_heads, const int head_dim) {                                                  \
    if (!kv_prefill_tile_valid(tile_rows, heads, kv_heads, head_dim)) return;                                    \
    const int group = heads / kv_heads;                                                                           \
    const long long total = (long long)tile_rows * heads * head_dim;                                             \
    for (long long i = kv_glue_first_index(); i < total; i += kv_glue_stride()) {                                \
      const KvPrefillPlace place = kv_prefill_place(i, tile_rows, heads, group, head_dim);                       \
      packed[place.packed] = TO_ELEMENT(queries[kv_prefill_row_element(tile_start, place, heads, head_dim)]);    \
    }                                                                                                             \
  }                                                                                                               \
  extern "C" __global__ void kv_attention_prefill_block_softmax_##SUFFIX(                                         \
      const float* __restrict__ scores, ELEMENT* __restrict__ probabilities, float* __restrict__ state,           \
      float* __restrict__ rescale, const int tile_start, const int tile_rows, const int heads, const int kv_heads, \
      const int block_start, const int block_tokens, const int base_position) {                                   \
    KV_PREFILL_BLOCK_SOFTMAX_BODY(ELEMENT, TO_ELEMENT)                                                            \
  }

TEMBRISOL_PREFILL_TYPED(f16, __half, __float2half)
TEMBRISOL_PREFILL_TYPED(bf16, __nv_bfloat16, __float2bfloat16)
