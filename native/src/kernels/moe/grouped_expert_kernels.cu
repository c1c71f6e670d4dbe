// Grouped routed-expert kernels: the gate/up SwiGLU of every selected expert
// (one block per output row and expert or route slot) and the routing-weighted
// down projections added into the output (one block per output row and token).
// Q2_K, Q4_0 and Q2_0 decode by octets; Q4_K, Q5_K and Q6_K rows forms and Q8_0
// weight by weight; the Q5_K and Q6_K decode kernels by quads.

TEMBRISOL_GROUPED_EXPERTS(q2k, q2k_octet)
TEMBRISOL_GROUPED_EXPERTS(q40, q40_octet)
TEMBRISOL_GROUPED_EXPERTS(q20, q20_octet)

// The four kernels of a type with one row walk for the decode forms and one
// for the rows forms.
#define TEMBRISOL_GROUPED_EXPERTS_WALKS(prefix, decode_walk, rows_walk)                                        \
  extern "C" __global__ void prefix##_grouped_swiglu(                                                         \
      const unsigned long long* __restrict__ gate_ptrs, const unsigned long long* __restrict__ up_ptrs,       \
      const float* __restrict__ vector, float* __restrict__ activated, int input_size, int output_size,       \
      int experts) {                                                                                          \
    grouped_swiglu_body<decode_walk>(gate_ptrs, up_ptrs, vector, activated, input_size, output_size, experts); \
  }                                                                                                           \
  extern "C" __global__ void prefix##_grouped_swiglu_rows(                                                    \
      const unsigned long long* __restrict__ gate_ptrs, const unsigned long long* __restrict__ up_ptrs,       \
      const int* __restrict__ counts, const float* __restrict__ vectors, float* __restrict__ activated,        \
      int input_size, int output_size, int top_k, int rows) {                                                 \
    grouped_swiglu_rows_body<rows_walk>(gate_ptrs, up_ptrs, counts, vectors, activated, input_size,           \
                                        output_size, top_k, rows);                                            \
  }                                                                                                           \
  extern "C" __global__ void prefix##_grouped_accumulate(                                                     \
      const unsigned long long* __restrict__ down_ptrs, const float* __restrict__ activated,                  \
      float* __restrict__ output, const float* __restrict__ weights, int input_size, int output_size,         \
      int experts) {                                                                                          \
    grouped_accumulate_body<decode_walk>(down_ptrs, activated, output, weights, input_size, output_size,      \
                                         experts);                                                            \
  }                                                                                                           \
  extern "C" __global__ void prefix##_grouped_accumulate_rows(                                                \
      const unsigned long long* __restrict__ down_ptrs, const float* __restrict__ activated,                  \
      float* __restrict__ output, const float* __restrict__ weights, const int* __restrict__ counts,           \
      int input_size, int output_size, int top_k, int rows) {                                                 \
    grouped_accumulate_rows_body<rows_walk>(down_ptrs, activated, output, weights, counts, input_size,        \
                                            output_size, top_k, rows);                                        \
  }

TEMBRISOL_GROUPED_EXPERTS_WALKS(q4k, value_row_partials<q4k_value>, value_row_partials<q4k_value>)
TEMBRISOL_GROUPED_EXPERTS_WALKS(q5k, q5k_quad_row_partials, value_row_partials<q5k_value>)
TEMBRISOL_GROUPED_EXPERTS_WALKS(q6k, q6k_quad_row_partials, value_row_partials<q6k_value>)
TEMBRISOL_GROUPED_EXPERTS_WALKS(q8, value_row_partials<q80_value>, value_row_partials<q80_value>)

// The SwiGLU of one Q5_K gate/up pair and the down projection of one Q6_K
// expert, its routing weight read from the device by index so that the launch
// arguments stay fixed.
extern "C" __global__ void q5k_swiglu_transposed(const unsigned char* __restrict__ gate_packed,
                                                 const unsigned char* __restrict__ up_packed,
                                                 const float* __restrict__ vector, float* __restrict__ activated,
                                                 int input_size, int output_size) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  float gate, up;
  value_row_partials<q5k_value>(gate_packed, up_packed, row, input_size, vector, &gate, &up);
  gate = block_reduce_sum(gate);
  up = block_reduce_sum(up);
  if (threadIdx.x == 0) activated[row] = expert_silu(gate) * up;
}

extern "C" __global__ void q6k_accumulate_transposed(const unsigned char* __restrict__ packed,
                                                     const float* __restrict__ vector, float* __restrict__ output,
                                                     const float* __restrict__ weights, int weight_index,
                                                     int input_size, int output_size) {
  const int row = blockIdx.x;
  if (row >= output_size) return;
  float sum, unused;
  value_row_partials<q6k_value>(packed, nullptr, row, input_size, vector, &sum, &unused);
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) output[row] += weights[weight_index] * sum;
}
