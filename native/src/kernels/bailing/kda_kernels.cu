// Bailing linear-attention (KDA) layers: the gated delta-rule recurrence over
// a run of tokens, the causal depthwise short convolution with SiLU, and the
// gated per-head RMS norm of the output.

#define BAILING_KDA_DIM 128

// The forget-gate forms of the recurrence, chosen per launch. The softplus
// gate decays key channel c by exp(-exp(a_log) * softplus(x)); the bounded
// gate by exp(lower_bound * sigmoid(exp(a_log) * x)), which never goes below
// exp(lower_bound). x = gate_raw + dt_bias.
#define BAILING_KDA_GATE_SOFTPLUS 0
#define BAILING_KDA_GATE_BOUNDED 1

__device__ __forceinline__ float bailing_kda_decay(float x, float rate, int gate_form, float lower_bound) {
  if (gate_form == BAILING_KDA_GATE_BOUNDED) {
    const float sigmoid = 1.0f / (1.0f + expf(-(rate * x)));
    return expf(lower_bound * sigmoid);
  }
  // softplus is linear past 20, where log1p(exp(x)) equals x in f32.
  const float softplus = x > 20.0f ? x : log1pf(expf(x));
  return expf(-rate * softplus);
}

// Block = head, exactly 128 threads (thread t owns value column t of the
// head's 128 x 128 state), head_dim exactly 128; any other shape leaves
// everything untouched. The state column lives in registers for the whole
// run and is written back once, so n tokens in one launch leave the state n
// one-token launches leave. `output` may be `queries`.
extern "C" __global__ void bailing_kda_recurrent_chunk(
    const float* queries, const float* __restrict__ keys, const float* __restrict__ values,
    const float* __restrict__ gate_raw, const float* __restrict__ beta_logits, const float* __restrict__ a_log,
    const float* __restrict__ dt_bias, float* __restrict__ state, float* output, int rows, int heads, int head_dim,
    float epsilon, int gate_form, float gate_lower_bound) {
  const int h = blockIdx.x;
  if (head_dim != BAILING_KDA_DIM || blockDim.x != BAILING_KDA_DIM || h >= heads) return;
  TEMBRISOL_SHARED_ARRAY(float, shared_key, BAILING_KDA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, shared_query, BAILING_KDA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, shared_decay, BAILING_KDA_DIM);
  TEMBRISOL_SHARED_ARRAY(float, query_sums, 4);
  TEMBRISOL_SHARED_ARRAY(float, key_sums, 4);
  TEMBRISOL_SHARED(float, beta);
  TEMBRISOL_SHARED(float, query_inverse_norm);
  TEMBRISOL_SHARED(float, key_inverse_norm);
  const int t = threadIdx.x;
  const int lane = t & 31, warp = t >> 5;
  float* head_state = state + (long long)h * BAILING_KDA_DIM * BAILING_KDA_DIM;
  float local_state[BAILING_KDA_DIM];
#pragma unroll
  for (int k = 0; k < BAILING_KDA_DIM; ++k) local_state[k] = head_state[k * BAILING_KDA_DIM + t];
  const float rate = expf(a_log[h]);
  const float gate_bias = dt_bias[h * BAILING_KDA_DIM + t];
  for (int i = 0; i < rows; ++i) {
    const long long base = ((long long)i * heads + h) * BAILING_KDA_DIM;
    const float q = queries[base + t];
    const float k = keys[base + t];
    const float q_squares = warp_reduce_sum(q * q);
    const float k_squares = warp_reduce_sum(k * k);
    if (lane == 0) {
      query_sums[warp] = q_squares;
      key_sums[warp] = k_squares;
    }
    __syncthreads();
    if (t == 0) {
      const float qq = query_sums[0] + query_sums[1] + query_sums[2] + query_sums[3];
      const float kk = key_sums[0] + key_sums[1] + key_sums[2] + key_sums[3];
      // The query also carries the attention scale 1 / sqrt(128).
      query_inverse_norm = rsqrtf(qq + epsilon) * rsqrtf((float)BAILING_KDA_DIM);
      key_inverse_norm = rsqrtf(kk + epsilon);
      beta = 1.0f / (1.0f + expf(-beta_logits[(long long)i * heads + h]));
    }
    __syncthreads();
    shared_query[t] = q * query_inverse_norm;
    shared_key[t] = k * key_inverse_norm;
    shared_decay[t] = bailing_kda_decay(gate_raw[base + t] + gate_bias, rate, gate_form, gate_lower_bound);
    __syncthreads();
    const float v = values[base + t];
    float memory = 0.0f;
#pragma unroll
    for (int c = 0; c < BAILING_KDA_DIM; ++c) {
      local_state[c] *= shared_decay[c];
      memory += local_state[c] * shared_key[c];
    }
    const float delta = (v - memory) * beta;
    float out = 0.0f;
#pragma unroll
    for (int c = 0; c < BAILING_KDA_DIM; ++c) {
      local_state[c] += shared_key[c] * delta;
      out += local_state[c] * shared_query[c];
    }
    output[base + t] = out;
    __syncthreads();
  }
#pragma unroll
  for (int k = 0; k < BAILING_KDA_DIM; ++k) head_state[k * BAILING_KDA_DIM + t] = local_state[k];
}

// --- short convolution ---------------------------------------------------------

// One token of one channel: the width - 1 past inputs (oldest first) and the
// input against the taps, SiLU, then the window moves on by the input.
__device__ __forceinline__ float bailing_conv_step(float input, const float* taps, float* past, int history) {
  float total = 0.0f;
  for (int j = 0; j < history; ++j) total += past[j] * taps[j];
  total += input * taps[history];
  if (history > 0) {
    for (int j = 0; j + 1 < history; ++j) past[j] = past[j + 1];
    past[history - 1] = input;
  }
  return total / (1.0f + __expf(-total));
}

// One token, in place; grid-stride over the channels.
extern "C" __global__ void bailing_short_conv(float* __restrict__ values, const float* __restrict__ weights,
                                              float* __restrict__ window, int channels, int width) {
  if (width < 1) return;
  const int history = width - 1;
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long c = (long long)blockIdx.x * blockDim.x + threadIdx.x; c < channels; c += step) {
    values[c] = bailing_conv_step(values[c], weights + c * width, window + c * history, history);
  }
}

// A tile of rows x channels, in place: each channel's thread carries its
// window through the rows in order.
extern "C" __global__ void bailing_short_conv_rows(float* __restrict__ values, const float* __restrict__ weights,
                                                   float* __restrict__ window, int rows, int channels, int width) {
  if (width < 1) return;
  const int history = width - 1;
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long c = (long long)blockIdx.x * blockDim.x + threadIdx.x; c < channels; c += step) {
    const float* taps = weights + c * width;
    float* past = window + c * history;
    for (int r = 0; r < rows; ++r) {
      float* x = values + r * (long long)channels + c;
      *x = bailing_conv_step(*x, taps, past, history);
    }
  }
}

// --- gated head norm ---------------------------------------------------------

// x * rsqrt(mean(x^2) + epsilon) * gain * sigmoid(gate) over one head of
// head_dim values, in place, by a block whose size is a power of two up to
// 128 (the tree of `reduce` starts at half the block).
__device__ __forceinline__ void bailing_gated_norm_head(float* x, const float* gain, const float* gate, int head_dim,
                                                        float epsilon) {
  TEMBRISOL_SHARED_ARRAY(float, reduce, 128);
  const int t = threadIdx.x;
  const int block = blockDim.x;
  float sum = 0.0f;
  for (int i = t; i < head_dim; i += block) sum += x[i] * x[i];
  reduce[t] = sum;
  __syncthreads();
  for (int stride = block >> 1; stride > 0; stride >>= 1) {
    if (t < stride) reduce[t] += reduce[t + stride];
    __syncthreads();
  }
  const float inverse = rsqrtf(reduce[0] / (float)head_dim + epsilon);
  __syncthreads();
  for (int i = t; i < head_dim; i += block) x[i] = x[i] * inverse * gain[i] / (1.0f + __expf(-gate[i]));
}

// Block = head; block a power of two up to 128.
extern "C" __global__ void bailing_gated_head_norm(float* __restrict__ rows, const float* __restrict__ gain,
                                                   const float* __restrict__ gate, int heads, int head_dim,
                                                   float epsilon) {
  const int h = blockIdx.x;
  const unsigned block = blockDim.x;
  if (h >= heads || block > 128 || (block & (block - 1)) != 0) return;
  const long long at = (long long)h * head_dim;
  bailing_gated_norm_head(rows + at, gain, gate + at, head_dim, epsilon);
}

// Block x = (row x / heads, head x mod heads), exactly 128 threads.
extern "C" __global__ void bailing_gated_head_norm_rows(float* __restrict__ values, const float* __restrict__ gain,
                                                        const float* __restrict__ gate, int rows, int heads,
                                                        int head_dim, float epsilon) {
  const int x = blockIdx.x;
  if (x >= rows * heads || blockDim.x != 128) return;
  const long long at = (long long)x * head_dim;
  bailing_gated_norm_head(values + at, gain, gate + at, head_dim, epsilon);
}
