// Gemma 4 weight kernels of one token over Q4_0 matrices read in place (the
// published GGML blocks, no repacking): the matrix-vector product, the fused
// gate/up GeGLU, the routed experts from pointer tables or from whole layers
// resident in the expert cache, the scaled token embedding and the greedy LM
// head. Warp-row kernels give row blockIdx.x x 8 + warp to each warp of a
// 256-thread block; a warp past the last row returns at once. No kernel takes
// dynamic shared memory.

TEMBRISOL_LOWBIT_MATVEC_WARP(gemma_q4_0_matvec, ggml_q4_0_load)

// The greedy head ranks in the library's one logit order (-0 as +0, NaN
// lowest), ties to the lower token; the caller zeroes the winner word.
TEMBRISOL_LM_HEAD_ARGMAX(gemma_q4_0_lm_argmax, ggml_q4_0_load)

extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_geglu(const unsigned char* __restrict__ gate, const unsigned char* __restrict__ up,
                 const float* __restrict__ input, float* __restrict__ output, int input_size, int intermediate) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= intermediate) return;
  const float value = gemma_q4_0_geglu_row(gate, up, row, row, input, input_size, lane);
  if (lane == 0) output[row] = value;
}

// Expert blockIdx.y of the selection: gate rows 0 .. intermediate - 1 and up
// rows intermediate .. 2 x intermediate - 1 of its fused matrix.
extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_grouped_geglu(const unsigned long long* __restrict__ gate_up_tables, const float* __restrict__ input,
                         float* __restrict__ output, int input_size, int intermediate, int expert_count) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int expert = blockIdx.y;
  if (row >= intermediate || expert >= expert_count) return;
  const unsigned char* matrix = reinterpret_cast<const unsigned char*>(gate_up_tables[expert]);
  const float value = gemma_q4_0_geglu_row(matrix, matrix, row, (long long)row + intermediate, input,
                                           input_size, lane);
  if (lane == 0) output[(long long)expert * intermediate + row] = value;
}

// output[row] += the sum over the listed experts, in list order, of
// weight x (down row . the expert's activations). Each output row belongs to
// one warp, so no atomics; nothing else may write the output meanwhile.
extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_grouped_accumulate(const unsigned long long* __restrict__ down_tables,
                              const float* __restrict__ activated, float* __restrict__ output,
                              const float* __restrict__ routing_weights, int intermediate, int hidden,
                              int expert_count) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= hidden) return;
  float total = 0.0f;
  for (int expert = 0; expert < expert_count; ++expert) {
    const unsigned char* matrix = reinterpret_cast<const unsigned char*>(down_tables[expert]);
    const float sum = warp_reduce_sum(gemma_q4_0_row_partial(
        matrix, row, activated + (long long)expert * intermediate, intermediate, lane));
    if (lane == 0) total += routing_weights[expert] * sum;
  }
  if (lane == 0) output[row] += total;
}

// Whole layers resident in the expert cache: the expert of rank blockIdx.y is
// the bundle at layer_base + selected[rank] x slot_bytes (gate-up matrix at
// its start).
extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_pinned_geglu(unsigned long long layer_base, unsigned long long slot_bytes,
                        const int* __restrict__ selected, const float* __restrict__ input,
                        float* __restrict__ output, int input_size, int intermediate, int expert_count) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  const int rank = blockIdx.y;
  if (row >= intermediate || rank >= expert_count) return;
  const unsigned char* matrix =
      reinterpret_cast<const unsigned char*>(layer_base + (unsigned long long)selected[rank] * slot_bytes);
  const float value = gemma_q4_0_geglu_row(matrix, matrix, row, (long long)row + intermediate, input,
                                           input_size, lane);
  if (lane == 0) output[(long long)rank * intermediate + row] = value;
}

// As the grouped accumulate with the down matrix at down_offset and the
// expert's f32 scale at scale_offset of its bundle. The weight is
// (routing weight x scale), formed before it meets the dot, as the cache path
// forms its table weights, so both paths give the same bits.
extern "C" __global__ void __launch_bounds__(256)
gemma_q4_0_pinned_accumulate(unsigned long long layer_base, unsigned long long slot_bytes,
                             unsigned long long down_offset, unsigned long long scale_offset,
                             const int* __restrict__ selected, const float* __restrict__ activated,
                             float* __restrict__ output, const float* __restrict__ routing_weights,
                             int intermediate, int hidden, int expert_count) {
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  if (row >= hidden) return;
  float total = 0.0f;
  for (int rank = 0; rank < expert_count; ++rank) {
    const unsigned long long base = layer_base + (unsigned long long)selected[rank] * slot_bytes;
    const unsigned char* matrix = reinterpret_cast<const unsigned char*>(base + down_offset);
    const float scale = *reinterpret_cast<const float*>(base + scale_offset);
    const float sum = warp_reduce_sum(gemma_q4_0_row_partial(
        matrix, row, activated + (long long)rank * intermediate, intermediate, lane));
    if (lane == 0) total += (routing_weights[rank] * scale) * sum;
  }
  if (lane == 0) output[row] += total;
}

// Row `token` of a Q4_0 table (vocabulary rows of hidden values) times scale.
extern "C" __global__ void gemma_q4_0_embedding(const unsigned char* __restrict__ packed, float* __restrict__ output,
                                                int token, int hidden, float scale) {
  const long long start = (long long)token * hidden;
  for (int d = (int)(blockIdx.x * blockDim.x + threadIdx.x); d < hidden; d += (int)(blockDim.x * gridDim.x)) {
    output[d] = ggml_q4_0_load(packed, start + d) * scale;
  }
}
