// Greedy LM heads: one warp per vocabulary row, eight rows per 256-thread
// block; the block folds its eight candidates in shared memory and raises the
// caller-zeroed 64-bit winner word once with an atomic maximum.

TEMBRISOL_LM_HEAD_ARGMAX(f32_lm_head_argmax_warp, f32_head_value)
TEMBRISOL_LM_HEAD_ARGMAX(q8_lm_head_argmax_warp, q80_value)
TEMBRISOL_LM_HEAD_ARGMAX(q2k_lm_head_argmax_warp, q2k_value)
TEMBRISOL_LM_HEAD_ARGMAX(q3k_lm_head_argmax_warp, q3k_value)
TEMBRISOL_LM_HEAD_ARGMAX(q4k_lm_head_argmax_warp, q4k_value)
TEMBRISOL_LM_HEAD_ARGMAX(q5k_lm_head_argmax_warp, q5k_value)

TEMBRISOL_Q8_LM_HEAD(q80_q8_lm_head_argmax_warp, q80_q8_group, 272)
TEMBRISOL_Q8_LM_HEAD(q2k_q8_lm_head_argmax_warp, q2k_q8_group, 84)
TEMBRISOL_Q8_LM_HEAD(q3k_q8_lm_head_argmax_warp, q3k_q8_group, 110)
TEMBRISOL_Q8_LM_HEAD(q4k_q8_lm_head_argmax_warp, q4k_q8_group, 144)
TEMBRISOL_Q8_LM_HEAD(q5k_q8_lm_head_argmax_warp, q5k_q8_group, 176)
TEMBRISOL_Q8_LM_HEAD(q6k_q8_lm_head_argmax_warp, q6k_q8_group, 210)

// Q6_K through the warp row dot (element by element when the row is not
// whole super-blocks).
extern "C" __global__ void __launch_bounds__(256)
q6k_lm_head_argmax_warp(const unsigned char* __restrict__ packed, const float* __restrict__ vector,
                        unsigned long long* __restrict__ winners, int input_size, int output_size) {
  TEMBRISOL_SHARED_ARRAY(unsigned long long, warp_best, TEMBRISOL_MAX_BLOCK_WARPS);
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  lm_head_begin(warp_best);
  const bool live = row < output_size;
  float dot = 0.0f;
  if (live) dot = warp_reduce_sum(q6k_row_dot_warp(packed, vector, row, input_size, lane));
  lm_head_finish(warp_best, live, dot, row, winners);
}

extern "C" __global__ void __launch_bounds__(256)
bf16_lm_head_argmax_warp(const unsigned short* __restrict__ weights, const float* __restrict__ vector,
                         unsigned long long* __restrict__ winners, int input_size, int output_size) {
  TEMBRISOL_SHARED_ARRAY(unsigned long long, warp_best, TEMBRISOL_MAX_BLOCK_WARPS);
  const int lane = threadIdx.x & 31;
  const int row = (int)blockIdx.x * 8 + (int)(threadIdx.x >> 5);
  lm_head_begin(warp_best);
  const bool live = row < output_size;
  float dot = 0.0f;
  if (live) {
    const unsigned short* row_weights = weights + (long long)row * input_size;
    dot = warp_reduce_sum(bf16_row_partial(row_weights, vector, input_size, lane, 32));
  }
  lm_head_finish(warp_best, live, dot, row, winners);
}

// Folds an array of winner words (at least one) into the winning row.
extern "C" __global__ void q8_lm_head_argmax_reduce(const unsigned long long* __restrict__ block_winners,
                                                    unsigned int* __restrict__ output, int block_count) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  unsigned long long best = block_winners[0];
  for (int i = 1; i < block_count; ++i) best = block_winners[i] > best ? block_winners[i] : best;
  *output = 0xffffffffu - (unsigned int)(best & 0xffffffffull);
}
