// Routed-expert helpers shared by the grouped SwiGLU/accumulate kernels and the
// value-expert kernels: the expert SiLU, the ways a thread walks one weight row
// (value, octet and quad forms), the route-slot bounds of the rows forms, and
// the macro that writes the four grouped kernels of an octet-decoded type.
//
// Element indices inside an expert matrix are 64-bit, so an expert of 2^31
// values or more addresses correctly; token and route offsets are too.

// The SiLU of the expert kernels. Clamping only the exponent keeps a large
// negative sum from giving -x / inf (or NaN on overflow of the quotient) while
// the numerator stays the unclamped sum.
__device__ __forceinline__ float expert_silu(float x) {
  return x / (1.0f + expf(-fminf(80.0f, fmaxf(-80.0f, x))));
}

// Q8_0 weight of the value-expert kernels: code times the block's d.
__device__ __forceinline__ float q8_0_value_at(const unsigned char* packed, long long absolute) {
  return q80_value(packed, absolute);
}

__device__ __forceinline__ const unsigned char* expert_matrix(const unsigned long long* table, long long entry) {
  return reinterpret_cast<const unsigned char*>(table[entry]);
}

// The live ranks of a token in the rows forms. A count above top_k is cut to
// top_k: it would otherwise reach into the next token's route slots.
__device__ __forceinline__ int route_count(const int* counts, int token, int top_k) {
  return min(counts[token], top_k);
}

// --- row walks ---------------------------------------------------------------
// This thread's partial dots of row `row` of one matrix (or of two matrices
// sharing the activations, when `second` is not null) with x. Threads stride
// by blockDim.x.

// Value form: one weight per step.
template <float (*decode)(const unsigned char*, long long)>
__device__ __forceinline__ void value_row_partials(const unsigned char* first, const unsigned char* second,
                                                   long long row, int input_size, const float* x,
                                                   float* first_sum, float* second_sum) {
  const long long start = row * input_size;
  float a = 0.0f, b = 0.0f;
  for (int i = threadIdx.x; i < input_size; i += blockDim.x) {
    const float v = x[i];
    a += decode(first, start + i) * v;
    if (second) b += decode(second, start + i) * v;
  }
  *first_sum = a;
  *second_sum = b;
}

// Octet form: eight consecutive weights per decoder call; values past the last
// whole octet of a row are not read.
template <void (*octet_decode)(const unsigned char*, int, int, float (&)[8])>
__device__ __forceinline__ void octet_row_partials(const unsigned char* first, const unsigned char* second,
                                                   long long row, int input_size, const float* x,
                                                   float* first_sum, float* second_sum) {
  const long long start = row * input_size;
  float a = 0.0f, b = 0.0f;
  for (int octet = threadIdx.x; octet < (input_size >> 3); octet += blockDim.x) {
    const long long absolute = start + 8 * (long long)octet;
    const int unit = (int)(absolute >> 8);
    const int within = (int)((absolute & 255) >> 3);
    const float* v = x + 8 * octet;
    float w[8];
    octet_decode(first, unit, within, w);
#pragma unroll
    for (int k = 0; k < 8; ++k) a += w[k] * v[k];
    if (second) {
      octet_decode(second, unit, within, w);
#pragma unroll
      for (int k = 0; k < 8; ++k) b += w[k] * v[k];
    }
  }
  *first_sum = a;
  *second_sum = b;
}

// Four Q5_K weights from `within` (a multiple of 4) of the super-block at
// `base`, sub-block si, dotted with vec[0..3]. The nibble and fifth-bit planes
// are read as aligned words (176-byte super-blocks keep them 4-aligned).
__device__ __forceinline__ float q5k_quad(const unsigned char* base, int within, int si, const float* vec) {
  const float d = half_at(base);
  const float dmin = half_at(base + 2);
  int scale, minimum;
  q5k_scale_min(base + 4, si, &scale, &minimum);
  const float ds = d * (float)scale;
  const float dm = dmin * (float)minimum;
  const int group = within >> 6;
  const int sub = (within >> 5) & 1;
  const int j = within & 31;
  const unsigned int nibbles = (unsigned int)load_word4(base + 48 + 32 * group + j);
  const unsigned int high = (unsigned int)load_word4(base + 16 + j);
  float sum = 0.0f;
#pragma unroll
  for (int b = 0; b < 4; ++b) {
    const unsigned int byte = (nibbles >> (8 * b)) & 0xffu;
    const unsigned int nibble = sub ? (byte >> 4) : (byte & 15u);
    const unsigned int quant = nibble + 16u * (((high >> (8 * b)) >> si) & 1u);
    sum += (ds * (float)quant - dm) * vec[b];
  }
  return sum;
}

// Four Q6_K weights from `within` (a multiple of 4) of the 210-byte super-block
// at `base`; byte loads only, since odd super-blocks are 2-aligned.
__device__ __forceinline__ float q6k_quad(const unsigned char* base, int within, const float* vec) {
  const int half = within >> 7;
  const int offset = within & 127;
  const int lane = offset >> 5;
  const int l = offset & 31;
  const int qindex = (lane == 0 || lane == 2) ? l : l + 32;
  const float ds = half_at(base + 208) * (float)(signed char)base[192 + 8 * half + (l >> 4) + 2 * lane];
  float sum = 0.0f;
#pragma unroll
  for (int b = 0; b < 4; ++b) {
    const int qbyte = base[64 * half + qindex + b];
    const int high = base[128 + 32 * half + l + b];
    const int nibble = lane < 2 ? (qbyte & 15) : (qbyte >> 4);
    const int quant = (nibble | (((high >> (2 * lane)) & 3) << 4)) - 32;
    sum += ds * (float)quant * vec[b];
  }
  return sum;
}

// Quad form of Q5_K and Q6_K: four consecutive weights per step; input_size
// is a multiple of 4, so a quad never leaves a 16-value sub-block.
__device__ __forceinline__ void q5k_quad_row_partials(const unsigned char* first, const unsigned char* second,
                                                      long long row, int input_size, const float* x,
                                                      float* first_sum, float* second_sum) {
  const long long start = row * input_size;
  float a = 0.0f, b = 0.0f;
  for (int position = 4 * threadIdx.x; position < input_size; position += 4 * blockDim.x) {
    const long long absolute = start + position;
    const long long block_offset = (absolute >> 8) * 176;
    const int within = (int)(absolute & 255);
    const int si = 2 * (within >> 6) + ((within >> 5) & 1);
    a += q5k_quad(first + block_offset, within, si, x + position);
    if (second) b += q5k_quad(second + block_offset, within, si, x + position);
  }
  *first_sum = a;
  *second_sum = b;
}

__device__ __forceinline__ void q6k_quad_row_partials(const unsigned char* first, const unsigned char* second,
                                                      long long row, int input_size, const float* x,
                                                      float* first_sum, float* second_sum) {
  const long long start = row * input_size;
  float a = 0.0f, b = 0.0f;
  for (int position = 4 * threadIdx.x; position < input_size; position += 4 * blockDim.x) {
    const long long absolute = start + position;
    const long long block_offset = (absolute >> 8) * 210;
    const int within = (int)(absolute & 255);
    a += q6k_quad(first + block_offset, within, x + position);
    if (second) b += q6k_quad(second + block_offset, within, x + position);
  }
  *first_sum = a;
  *second_sum = b;
}

// --- kernel bodies -------------------------------------------------------------
// `walk` is one of the row walks above. Every thread of a block reaches the
// same reductions: blocks leave only as a whole.

typedef void (*ExpertRowWalk)(const unsigned char*, const unsigned char*, long long, int, const float*, float*,
                              float*);

// One (output row, expert) of the decode SwiGLU.
template <ExpertRowWalk walk>
__device__ __forceinline__ void grouped_swiglu_body(const unsigned long long* gate_ptrs,
                                                    const unsigned long long* up_ptrs, const float* vector,
                                                    float* activated, int input_size, int output_size,
                                                    int experts) {
  const int row = blockIdx.x;
  const int expert = blockIdx.y;
  if (row >= output_size || expert >= experts) return;
  float gate, up;
  walk(expert_matrix(gate_ptrs, expert), expert_matrix(up_ptrs, expert), row, input_size, vector, &gate, &up);
  gate = block_reduce_sum(gate);
  up = block_reduce_sum(up);
  if (threadIdx.x == 0) activated[(long long)expert * output_size + row] = expert_silu(gate) * up;
}

// One (output row, route slot) of the rows SwiGLU; empty slots are untouched.
template <ExpertRowWalk walk>
__device__ __forceinline__ void grouped_swiglu_rows_body(const unsigned long long* gate_ptrs,
                                                         const unsigned long long* up_ptrs, const int* counts,
                                                         const float* vectors, float* activated, int input_size,
                                                         int output_size, int top_k, int rows) {
  const int row = blockIdx.x;
  const int route = blockIdx.y;
  if (row >= output_size || top_k <= 0) return;
  const int token = route / top_k;
  const int rank = route - token * top_k;
  if (token >= rows || rank >= route_count(counts, token, top_k)) return;
  float gate, up;
  walk(expert_matrix(gate_ptrs, route), expert_matrix(up_ptrs, route), row, input_size,
       vectors + (long long)token * input_size, &gate, &up);
  gate = block_reduce_sum(gate);
  up = block_reduce_sum(up);
  if (threadIdx.x == 0) activated[(long long)route * output_size + row] = expert_silu(gate) * up;
}

// The routing-weighted down projections of `count` entries from `first`,
// this thread's share; the weight multiplies each expert's partial once.
template <ExpertRowWalk walk>
__device__ __forceinline__ float grouped_down_partial(const unsigned long long* down_ptrs, const float* activated,
                                                      const float* weights, long long first, int count, int row,
                                                      int input_size) {
  float sum = 0.0f;
  for (int k = 0; k < count; ++k) {
    const long long entry = first + k;
    float partial, unused;
    walk(expert_matrix(down_ptrs, entry), nullptr, row, input_size, activated + entry * input_size, &partial,
         &unused);
    sum += weights[entry] * partial;
  }
  return sum;
}

template <ExpertRowWalk walk>
__device__ __forceinline__ void grouped_accumulate_body(const unsigned long long* down_ptrs, const float* activated,
                                                        float* output, const float* weights, int input_size,
                                                        int output_size, int experts) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  float sum = grouped_down_partial<walk>(down_ptrs, activated, weights, 0, experts, row, input_size);
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] += sum;
}

template <ExpertRowWalk walk>
__device__ __forceinline__ void grouped_accumulate_rows_body(const unsigned long long* down_ptrs,
                                                             const float* activated, float* output,
                                                             const float* weights, const int* counts,
                                                             int input_size, int output_size, int top_k, int rows) {
  const int row = blockIdx.x;
  const int token = blockIdx.y;
  if (row >= output_size || token >= rows) return;
  const int count = top_k > 0 ? route_count(counts, token, top_k) : 0;
  float sum = grouped_down_partial<walk>(down_ptrs, activated, weights, (long long)token * top_k, count, row,
                                         input_size);
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[(long long)token * output_size + row] += sum;
}

// The four grouped kernels of a type decoded by octets.
#define TEMBRISOL_GROUPED_EXPERTS(prefix, octet_decode)                                                        \
  extern "C" __global__ void prefix##_grouped_swiglu(                                                         \
      const unsigned long long* __restrict__ gate_ptrs, const unsigned long long* __restrict__ up_ptrs,       \
      const float* __restrict__ vector, float* __restrict__ activated, int input_size, int output_size,       \
      int experts) {                                                                                          \
    grouped_swiglu_body<octet_row_partials<octet_decode>>(gate_ptrs, up_ptrs, vector, activated, input_size,  \
                                                          output_size, experts);                              \
  }                                                                                                           \
  extern "C" __global__ void prefix##_grouped_swiglu_rows(                                                    \
      const unsigned long long* __restrict__ gate_ptrs, const unsigned long long* __restrict__ up_ptrs,       \
      const int* __restrict__ counts, const float* __restrict__ vectors, float* __restrict__ activated,        \
      int input_size, int output_size, int top_k, int rows) {                                                 \
    grouped_swiglu_rows_body<octet_row_partials<octet_decode>>(gate_ptrs, up_ptrs, counts, vectors,           \
                                                               activated, input_size, output_size, top_k,     \
                                                               rows);                                         \
  }                                                                                                           \
  extern "C" __global__ void prefix##_grouped_accumulate(                                                     \
      const unsigned long long* __restrict__ down_ptrs, const float* __restrict__ activated,                  \
      float* __restrict__ output, const float* __restrict__ weights, int input_size, int output_size,         \
      int experts) {                                                                                          \
    grouped_accumulate_body<octet_row_partials<octet_decode>>(down_ptrs, activated, output, weights,          \
                                                              input_size, output_size, experts);              \
  }                                                                                                           \
  extern "C" __global__ void prefix##_grouped_accumulate_rows(                                                \
      const unsigned long long* __restrict__ down_ptrs, const float* __restrict__ activated,                  \
      float* __restrict__ output, const float* __restrict__ weights, const int* __restrict__ counts,           \
      int input_size, int output_size, int top_k, int rows) {                                                 \
    grouped_accumulate_rows_body<octet_row_partials<octet_decode>>(down_ptrs, activated, output, weights,     \
                                                                   counts, input_size, output_size, top_k,    \
                                                                   rows);                                     \
  }
