// Block-major routed-expert kernels: routes arrive grouped by expert in route
// blocks of TEMBRISOL_MOE_BLOCK slots (negative entries are padding), and one
// thread block computes one output row for the up to eight routes of one
// route block, so the weight row is decoded once for all of them. A layer is
// one launch of (output rows, route blocks).
//
// The down kernel writes a weighted row per slot instead of adding into the
// tokens: several route blocks feed one token, and no kernel of the text adds
// atomically. Padding slots get 0.0 there, so the fold may add every slot.

// Slots per route block; the host's route alignment pads to the same size.
#define TEMBRISOL_MOE_BLOCK 8

typedef void (*IqOctetDecode)(const unsigned char*, int, int, float (&)[8]);

// Octet o of weight row `row`: its super-block and octet in the flat element
// stream of the matrix (64-bit), as the grouped kernels address it.
__device__ __forceinline__ void iq_block_octet_at(long long row, int input_size, int octet, int* unit,
                                                  int* within) {
  const long long absolute = row * input_size + 8 * (long long)octet;
  *unit = (int)(absolute >> 8);
  *within = (int)((absolute & 255) >> 3);
}

// Eight weights times eight inputs, summed from 0 in order.
__device__ __forceinline__ float iq_block_octet_dot(const float (&w)[8], const float* x) {
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < 8; ++k) sum += w[k] * x[k];
  return sum;
}

// Gate/up with SwiGLU of one (output row, route block). Padding slots are
// not written. A block leaves whole, before any reduction, when its row or
// route block is out of range, or when top_k is not positive (no route can
// name a token then).
template <IqOctetDecode octet_decode>
__device__ __forceinline__ void iq_block_swiglu_body(const unsigned long long* gate_ptrs,
                                                     const unsigned long long* up_ptrs, const int* block_experts,
                                                     const int* sorted_routes, const float* vectors,
                                                     float* activated, int input_size, int output_size, int top_k,
                                                     int blocks) {
  const int row = blockIdx.x;
  const int block = blockIdx.y;
  if (row >= output_size || block >= blocks || top_k <= 0) return;
  const long long slot_base = (long long)block * TEMBRISOL_MOE_BLOCK;
  const int expert = block_experts[block];
  const unsigned char* gate_matrix = expert_matrix(gate_ptrs, expert);
  const unsigned char* up_matrix = expert_matrix(up_ptrs, expert);
  int routes[TEMBRISOL_MOE_BLOCK];
  float gate[TEMBRISOL_MOE_BLOCK], up[TEMBRISOL_MOE_BLOCK];
#pragma unroll
  for (int s = 0; s < TEMBRISOL_MOE_BLOCK; ++s) {
    routes[s] = sorted_routes[slot_base + s];
    gate[s] = 0.0f;
    up[s] = 0.0f;
  }
  for (int octet = threadIdx.x; octet < (input_size >> 3); octet += blockDim.x) {
    int unit, within;
    iq_block_octet_at(row, input_size, octet, &unit, &within);
    float g[8], u[8];
    octet_decode(gate_matrix, unit, within, g);
    octet_decode(up_matrix, unit, within, u);
#pragma unroll
    for (int s = 0; s < TEMBRISOL_MOE_BLOCK; ++s) {
      if (routes[s] < 0) continue;
      const float* x = vectors + (long long)(routes[s] / top_k) * input_size + 8 * (long long)octet;
      gate[s] += iq_block_octet_dot(g, x);
      up[s] += iq_block_octet_dot(u, x);
    }
  }
  // Every slot's reductions run, padding included: they are collective.
  for (int s = 0; s < TEMBRISOL_MOE_BLOCK; ++s) {
    const float gs = block_reduce_sum(gate[s]);
    const float us = block_reduce_sum(up[s]);
    if (threadIdx.x == 0 && routes[s] >= 0) {
      activated[(slot_base + s) * output_size + row] = expert_silu(gs) * us;
    }
  }
}

// Down projection of one (output row, route block): each slot's reduced dot
// times its route weight, 0.0 for padding slots.
template <IqOctetDecode octet_decode>
__device__ __forceinline__ void iq_block_accumulate_body(const unsigned long long* down_ptrs,
                                                         const int* block_experts, const int* sorted_routes,
                                                         const float* activated, float* down_out,
                                                         const float* weights, int input_size, int output_size,
                                                         int blocks) {
  const int row = blockIdx.x;
  const int block = blockIdx.y;
  if (row >= output_size || block >= blocks) return;
  const long long slot_base = (long long)block * TEMBRISOL_MOE_BLOCK;
  const unsigned char* down_matrix = expert_matrix(down_ptrs, block_experts[block]);
  int routes[TEMBRISOL_MOE_BLOCK];
  float partial[TEMBRISOL_MOE_BLOCK];
#pragma unroll
  for (int s = 0; s < TEMBRISOL_MOE_BLOCK; ++s) {
    routes[s] = sorted_routes[slot_base + s];
    partial[s] = 0.0f;
  }
  for (int octet = threadIdx.x; octet < (input_size >> 3); octet += blockDim.x) {
    int unit, within;
    iq_block_octet_at(row, input_size, octet, &unit, &within);
    float w[8];
    octet_decode(down_matrix, unit, within, w);
#pragma unroll
    for (int s = 0; s < TEMBRISOL_MOE_BLOCK; ++s) {
      if (routes[s] < 0) continue;
      partial[s] += iq_block_octet_dot(w, activated + (slot_base + s) * input_size + 8 * (long long)octet);
    }
  }
  for (int s = 0; s < TEMBRISOL_MOE_BLOCK; ++s) {
    const float total = block_reduce_sum(partial[s]);
    if (threadIdx.x == 0) {
      down_out[(slot_base + s) * output_size + row] = routes[s] >= 0 ? total * weights[routes[s]] : 0.0f;
    }
  }
}

// Grid (output_size, route blocks); any multiple of 32 threads up to 1024.
#define TEMBRISOL_IQ_BLOCK_SWIGLU(prefix, octet_at)                                                            \
  extern "C" __global__ void prefix##_block_swiglu(                                                           \
      const unsigned long long* __restrict__ gate_ptrs, const unsigned long long* __restrict__ up_ptrs,       \
      const int* __restrict__ block_experts, const int* __restrict__ sorted_routes,                          \
      const float* __restrict__ vectors, float* __restrict__ activated, int input_size, int output_size,     \
      int top_k, int blocks) {                                                                                \
    iq_block_swiglu_body<octet_at>(gate_ptrs, up_ptrs, block_experts, sorted_routes, vectors, activated,     \
                                   input_size, output_size, top_k, blocks);                                  \
  }

#define TEMBRISOL_IQ_BLOCK_ACCUMULATE(prefix, octet_at)                                                        \
  extern "C" __global__ void prefix##_block_accumulate(                                                       \
      const unsigned long long* __restrict__ down_ptrs, const int* __restrict__ block_experts,                \
      const int* __restrict__ sorted_routes, const float* __restrict__ activated,                            \
      float* __restrict__ down_out, const float* __restrict__ weights, int input_size, int output_size,      \
      int blocks) {                                                                                           \
    iq_block_accumulate_body<octet_at>(down_ptrs, block_experts, sorted_routes, activated, down_out, weights, \
                                       input_size, output_size, blocks);                                     \
  }
