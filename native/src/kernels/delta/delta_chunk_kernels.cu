// Gated delta rule over a run of tokens with the state in registers: head
// width 128, one block of 128 threads per value head, thread j holding state
// column j for the whole run and writing it back once. Norms are reduced per
// warp by shuffle-down, then the four warp sums are added in order by thread
// 0. The scan prologue hoists the per-token scalars out of the sequential
// loop; with it the recurrence gives the same bits as without.

// The head-128 kernels' limits: head width and block both 128.
__device__ __forceinline__ bool qwen_delta_chunk_fits(int key_heads, int head_dim) {
  return key_heads >= 1 && head_dim == DELTA_DIM && blockDim.x == DELTA_DIM;
}

// One token of thread j's column, given the normalized query (with its
// attention scale) and key staged in shared memory: decay, correct, read,
// then RMS-normalize over the head and gate. Every thread of the block calls
// it; writes output_j.
__device__ __forceinline__ void qwen_delta_chunk_token(
    float* column, const float* shared_query, const float* shared_key, float* core_sums,
    float* inverse_rms, float beta, float decay, float value, float gate, float norm_weight,
    float* output, float epsilon, int gate_sigmoid) {
  float memory = 0.0f;
#pragma unroll
  for (int k = 0; k < DELTA_DIM; ++k) {
    column[k] = column[k] * decay;
    memory += column[k] * shared_key[k];
  }
  const float delta = (value - memory) * beta;
  float core = 0.0f;
#pragma unroll
  for (int k = 0; k < DELTA_DIM; ++k) {
    column[k] = column[k] + shared_key[k] * delta;
    core += column[k] * shared_query[k];
  }
  const float squares = warp_reduce_sum(core * core);
  if ((threadIdx.x & 31) == 0) core_sums[threadIdx.x >> 5] = squares;
  __syncthreads();
  if (threadIdx.x == 0) *inverse_rms = rsqrtf(delta_four_sums(core_sums) / (float)DELTA_DIM + epsilon);
  __syncthreads();
  *output = core * *inverse_rms * norm_weight * delta_gate(gate, gate_sigmoid);
}

// Inverse norms of one token's query (with the 1/sqrt(128) attention scale)
// and key of one key head, thread j holding channel j. Valid in thread 0.
__device__ __forceinline__ void qwen_delta_chunk_norms(float q, float k, float* query_sums,
                                                      float* key_sums, float* query_inverse,
                                                      float* key_inverse) {
  const float query_squares = warp_reduce_sum(q * q);
  const float key_squares = warp_reduce_sum(k * k);
  if ((threadIdx.x & 31) == 0) {
    query_sums[threadIdx.x >> 5] = query_squares;
    key_sums[threadIdx.x >> 5] = key_squares;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    *query_inverse = rsqrtf(delta_four_sums(query_sums) + DELTA_NORM_EPSILON) * rsqrtf((float)DELTA_DIM);
    *key_inverse = rsqrtf(delta_four_sums(key_sums) + DELTA_NORM_EPSILON);
  }
}

extern "C" __global__ void __launch_bounds__(128) qwen_delta_recurrent_chunk(
    const float* __restrict__ convolved, const float* __restrict__ gates,
    const float* __restrict__ beta_logits, const float* __restrict__ decay_logits,
    const float* __restrict__ decay_coefficients, const float* __restrict__ dt_bias,
    const float* __restrict__ norm_weights, float* __restrict__ state, float* __restrict__ output,
    int rows, int key_heads, int value_heads, int head_dim, float epsilon, int gate_sigmoid) {
  TEMBRISOL_SHARED_ARRAY(float, shared_key, DELTA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, shared_query, DELTA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, query_sums, 4);
  TEMBRISOL_SHARED_ARRAY(float, key_sums, 4);
  TEMBRISOL_SHARED_ARRAY(float, core_sums, 4);
  TEMBRISOL_SHARED(float, query_inverse_norm);
  TEMBRISOL_SHARED(float, key_inverse_norm);
  TEMBRISOL_SHARED(float, beta);
  TEMBRISOL_SHARED(float, decay);
  TEMBRISOL_SHARED(float, inverse_rms);
  const int head = (int)blockIdx.x;
  if (head >= value_heads || !qwen_delta_chunk_fits(key_heads, head_dim)) return;
  const int j = (int)threadIdx.x;
  const int key_head = head % key_heads;
  const long long row_width = (2LL * key_heads + value_heads) * DELTA_DIM;
  const long long out_width = (long long)value_heads * DELTA_DIM;
  float* head_state = state + (long long)head * DELTA_DIM * DELTA_DIM;
  float column[DELTA_DIM];
#pragma unroll
  for (int k = 0; k < DELTA_DIM; ++k) column[k] = head_state[k * DELTA_DIM + j];
  const float coefficient = decay_coefficients[head];
  const float bias = dt_bias[head];
  for (int t = 0; t < rows; ++t) {
    const float* row = convolved + t * row_width;
    const float q = row[key_head * DELTA_DIM + j];
    const float k = row[(key_heads + key_head) * DELTA_DIM + j];
    qwen_delta_chunk_norms(q, k, query_sums, key_sums, &query_inverse_norm, &key_inverse_norm);
    if (j == 0) {
      const long long scalar = (long long)t * value_heads + head;
      beta = delta_beta(beta_logits[scalar]);
      decay = expf(coefficient * delta_softplus(decay_logits[scalar], bias));
    }
    __syncthreads();
    shared_query[j] = q * query_inverse_norm;
    shared_key[j] = k * key_inverse_norm;
    __syncthreads();
    const long long out = t * out_width + (long long)head * DELTA_DIM + j;
    qwen_delta_chunk_token(column, shared_query, shared_key, core_sums, &inverse_rms, beta, decay,
                           row[2LL * key_heads * DELTA_DIM + (long long)head * DELTA_DIM + j], gates[out],
                           norm_weights[j], output + out, epsilon, gate_sigmoid);
  }
#pragma unroll
  for (int k = 0; k < DELTA_DIM; ++k) head_state[k * DELTA_DIM + j] = column[k];
}

// The normalized query and key of one token and key head (grid (rows,
// key_heads)), and from the key-head-0 blocks the beta and decay of every
// value head of the token: what qwen_delta_recurrent_chunk_pre reads.
extern "C" __global__ void __launch_bounds__(128) qwen_delta_scan_prologue(
    const float* __restrict__ convolved, const float* __restrict__ beta_logits,
    const float* __restrict__ decay_logits, const float* __restrict__ decay_coefficients,
    const float* __restrict__ dt_bias, float* __restrict__ norm_query, float* __restrict__ norm_key,
    float* __restrict__ beta_out, float* __restrict__ decay_out, int rows, int key_heads,
    int value_heads) {
  TEMBRISOL_SHARED_ARRAY(float, query_sums, 4);
  TEMBRISOL_SHARED_ARRAY(float, key_sums, 4);
  TEMBRISOL_SHARED(float, query_inverse_norm);
  TEMBRISOL_SHARED(float, key_inverse_norm);
  const int t = (int)blockIdx.x;
  const int key_head = (int)blockIdx.y;
  if (t >= rows || key_head >= key_heads || blockDim.x != DELTA_DIM) return;
  const int d = (int)threadIdx.x;
  const float* row = convolved + (long long)t * (2LL * key_heads + value_heads) * DELTA_DIM;
  const float q = row[key_head * DELTA_DIM + d];
  const float k = row[(key_heads + key_head) * DELTA_DIM + d];
  qwen_delta_chunk_norms(q, k, query_sums, key_sums, &query_inverse_norm, &key_inverse_norm);
  __syncthreads();
  const long long at = ((long long)t * key_heads + key_head) * DELTA_DIM + d;
  norm_query[at] = q * query_inverse_norm;
  norm_key[at] = k * key_inverse_norm;
  if (key_head == 0) {
    for (int h = d; h < value_heads; h += DELTA_DIM) {
      const long long scalar = (long long)t * value_heads + h;
      beta_out[scalar] = delta_beta(beta_logits[scalar]);
      decay_out[scalar] = expf(decay_coefficients[h] * delta_softplus(decay_logits[scalar], dt_bias[h]));
    }
  }
}

// qwen_delta_recurrent_chunk reading the prologue's outputs.
extern "C" __global__ void __launch_bounds__(128) qwen_delta_recurrent_chunk_pre(
    const float* __restrict__ convolved, const float* __restrict__ gates,
    const float* __restrict__ beta_pre, const float* __restrict__ decay_pre,
    const float* __restrict__ norm_query, const float* __restrict__ norm_key,
    const float* __restrict__ norm_weights, float* __restrict__ state, float* __restrict__ output,
    int rows, int key_heads, int value_heads, int head_dim, float epsilon, int gate_sigmoid) {
  TEMBRISOL_SHARED_ARRAY(float, shared_key, DELTA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, shared_query, DELTA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, core_sums, 4);
  TEMBRISOL_SHARED(float, inverse_rms);
  const int head = (int)blockIdx.x;
  if (head >= value_heads || !qwen_delta_chunk_fits(key_heads, head_dim)) return;
  const int j = (int)threadIdx.x;
  const int key_head = head % key_heads;
  const long long row_width = (2LL * key_heads + value_heads) * DELTA_DIM;
  const long long out_width = (long long)value_heads * DELTA_DIM;
  float* head_state = state + (long long)head * DELTA_DIM * DELTA_DIM;
  float column[DELTA_DIM];
#pragma unroll
  for (int k = 0; k < DELTA_DIM; ++k) column[k] = head_state[k * DELTA_DIM + j];
  for (int t = 0; t < rows; ++t) {
    const long long at = ((long long)t * key_heads + key_head) * DELTA_DIM + j;
    shared_query[j] = norm_query[at];
    shared_key[j] = norm_key[at];
    __syncthreads();
    const long long scalar = (long long)t * value_heads + head;
    const long long out = t * out_width + (long long)head * DELTA_DIM + j;
    qwen_delta_chunk_token(column, shared_query, shared_key, core_sums, &inverse_rms, beta_pre[scalar],
                           decay_pre[scalar],
                           convolved[t * row_width + 2LL * key_heads * DELTA_DIM + (long long)head * DELTA_DIM + j],
                           gates[out], norm_weights[j], output + out, epsilon, gate_sigmoid);
  }
#pragma unroll
  for (int k = 0; k < DELTA_DIM; ++k) head_state[k * DELTA_DIM + j] = column[k];
}
