// Gated delta rule, token by token, with the state in global memory. One
// block per value head; thread j owns value column j of the head's state
// (key_dim x value_dim floats, element (k, j) at k * value_dim + j), which no
// other thread touches. Per token: decay the state, correct it towards the
// value along the normalized key, read it with the normalized query, then
// RMS-normalize the read-out and gate it.
//
// A row of `convolved` holds the queries of all key heads, then their keys,
// then the values of all value heads.

// One token of the qwen_delta_ mapping (key head = value head mod key_heads,
// key and value width head_dim <= 256, one thread per value column). Reads
// and writes the head's state; the block's scalars go through shared memory.
__device__ __forceinline__ void qwen_delta_token(
    const float* __restrict__ row, const float* __restrict__ gates, float beta_logit,
    float decay_logit, float decay_coefficient, float bias, const float* __restrict__ norm_weights,
    float* __restrict__ head_state, float* __restrict__ output, int key_heads, int head, int head_dim,
    float epsilon, int gate_sigmoid) {
  TEMBRISOL_SHARED(float, query_inverse_norm);
  TEMBRISOL_SHARED(float, key_inverse_norm);
  TEMBRISOL_SHARED(float, decay);
  TEMBRISOL_SHARED(float, beta);
  TEMBRISOL_SHARED_ARRAY(float, core_values, 256);
  TEMBRISOL_SHARED(float, inverse_rms);
  const int key_head = head % key_heads;
  const float* query = row + (long long)key_head * head_dim;
  const float* key = row + (long long)(key_heads + key_head) * head_dim;
  const float* value = row + 2LL * key_heads * head_dim + (long long)head * head_dim;
  const int j = (int)threadIdx.x;
  if (j == 0) {
    float query_squares = 0.0f;
    float key_squares = 0.0f;
    for (int k = 0; k < head_dim; ++k) {
      query_squares += query[k] * query[k];
      key_squares += key[k] * key[k];
    }
    // The query also carries the 1/sqrt(dim) attention scale.
    query_inverse_norm = rsqrtf(query_squares + DELTA_NORM_EPSILON) * rsqrtf((float)head_dim);
    key_inverse_norm = rsqrtf(key_squares + DELTA_NORM_EPSILON);
    beta = delta_beta(beta_logit);
    decay = expf(decay_coefficient * delta_softplus(decay_logit, bias));
  }
  __syncthreads();
  if (j < head_dim) {
    const float q_scale = query_inverse_norm;
    const float k_scale = key_inverse_norm;
    const float d = decay;
    float memory = 0.0f;
    for (int k = 0; k < head_dim; ++k) {
      float* s = head_state + (long long)k * head_dim + j;
      *s = *s * d;
      memory += *s * (key[k] * k_scale);
    }
    const float delta = (value[j] - memory) * beta;
    float core = 0.0f;
    for (int k = 0; k < head_dim; ++k) {
      float* s = head_state + (long long)k * head_dim + j;
      *s = *s + (key[k] * k_scale) * delta;
      core += *s * query[k] * q_scale;
    }
    core_values[j] = core;
  }
  __syncthreads();
  if (j == 0) {
    float squares = 0.0f;
    for (int i = 0; i < head_dim; ++i) squares += core_values[i] * core_values[i];
    inverse_rms = rsqrtf(squares / (float)head_dim + epsilon);
  }
  __syncthreads();
  if (j < head_dim) {
    output[j] = core_values[j] * inverse_rms * norm_weights[j] * delta_gate(gates[j], gate_sigmoid);
  }
}

// Launch limits of the qwen_delta_ kernels with core_values[256]: the block
// covers the head and the head fits the shared read-out.
__device__ __forceinline__ bool qwen_delta_serial_fits(int key_heads, int head_dim) {
  return key_heads >= 1 && head_dim >= 1 && head_dim <= 256 && head_dim <= (int)blockDim.x;
}

// One token, 256 threads per value head.
extern "C" __global__ void qwen_delta_recurrent(
    const float* __restrict__ convolved, const float* __restrict__ gates,
    const float* __restrict__ beta_logits, const float* __restrict__ decay_logits,
    const float* __restrict__ decay_coefficients, const float* __restrict__ dt_bias,
    const float* __restrict__ norm_weights, float* __restrict__ state, float* __restrict__ output,
    int key_heads, int value_heads, int head_dim, float epsilon, int gate_sigmoid) {
  const int head = (int)blockIdx.x;
  if (head >= value_heads || !qwen_delta_serial_fits(key_heads, head_dim)) return;
  qwen_delta_token(convolved, gates + head * (long long)head_dim, beta_logits[head], decay_logits[head],
                   decay_coefficients[head], dt_bias[head], norm_weights,
                   state + (long long)head * head_dim * head_dim, output + head * (long long)head_dim,
                   key_heads, head, head_dim, epsilon, gate_sigmoid);
}

// `rows` tokens in order, each exactly the one-token step, the scalars of
// token t at t * value_heads + head.
extern "C" __global__ void qwen_delta_recurrent_rows(
    const float* __restrict__ convolved, const float* __restrict__ gates,
    const float* __restrict__ beta_logits, const float* __restrict__ decay_logits,
    const float* __restrict__ decay_coefficients, const float* __restrict__ dt_bias,
    const float* __restrict__ norm_weights, float* __restrict__ state, float* __restrict__ output,
    int rows, int key_heads, int value_heads, int head_dim, float epsilon, int gate_sigmoid) {
  const int head = (int)blockIdx.x;
  if (head >= value_heads || !qwen_delta_serial_fits(key_heads, head_dim)) return;
  const long long row_width = 2LL * key_heads * head_dim + (long long)value_heads * head_dim;
  const long long out_width = (long long)value_heads * head_dim;
  float* head_state = state + (long long)head * head_dim * head_dim;
  for (int t = 0; t < rows; ++t) {
    const long long scalar = (long long)t * value_heads + head;
    const long long out = t * out_width + (long long)head * head_dim;
    qwen_delta_token(convolved + t * row_width, gates + out, beta_logits[scalar], decay_logits[scalar],
                     decay_coefficients[head], dt_bias[head], norm_weights, head_state, output + out,
                     key_heads, head, head_dim, epsilon, gate_sigmoid);
    // The next token's scalars overwrite what this one's output still reads.
    __syncthreads();
  }
}

// One token with the key loop split over slices: thread t is value column
// t mod head_dim of slice t / head_dim, slice s walking keys s, s + slices,
// ... Dynamic shared memory: query, key, delta and core arrays of head_dim
// floats, then one partial per thread.
extern "C" __global__ void qwen_delta_recurrent_split(
    const float* __restrict__ convolved, const float* __restrict__ gates,
    const float* __restrict__ beta_logits, const float* __restrict__ decay_logits,
    const float* __restrict__ decay_coefficients, const float* __restrict__ dt_bias,
    const float* __restrict__ norm_weights, float* __restrict__ state, float* __restrict__ output,
    int key_heads, int value_heads, int head_dim, float epsilon, int gate_sigmoid) {
  TEMBRISOL_SHARED(float, query_inverse_norm);
  TEMBRISOL_SHARED(float, key_inverse_norm);
  TEMBRISOL_SHARED(float, decay);
  TEMBRISOL_SHARED(float, beta);
  TEMBRISOL_SHARED(float, inverse_rms);
  TEMBRISOL_DYNAMIC_SHARED(float, area);
  const int head = (int)blockIdx.x;
  const int slices = head_dim >= 1 ? (int)blockDim.x / head_dim : 0;
  // The block is whole slices of the head (the partials fill the shared
  // area the launch sized from them), so the block sum's count fits it.
  if (head >= value_heads || key_heads < 1 || slices < 1 || (int)blockDim.x != slices * head_dim) return;
  float* shared_query = area;
  float* shared_key = area + head_dim;
  float* shared_delta = area + 2 * head_dim;
  float* shared_core = area + 3 * head_dim;
  float* partials = area + 4 * head_dim;
  const int t = (int)threadIdx.x;
  const int j = t % head_dim;
  const int slice = t / head_dim;
  const int key_head = head % key_heads;
  const float* query = convolved + (long long)key_head * head_dim;
  const float* key = convolved + (long long)(key_heads + key_head) * head_dim;
  const float* value = convolved + 2LL * key_heads * head_dim + (long long)head * head_dim;
  float* head_state = state + (long long)head * head_dim * head_dim;

  float q = 0.0f, k = 0.0f;
  if (t < head_dim) {
    q = query[t];
    k = key[t];
    shared_query[t] = q;
    partials[t] = q * q;
  }
  const float query_squares = delta_block_sum(partials, head_dim);
  if (t < head_dim) partials[t] = k * k;
  const float key_squares = delta_block_sum(partials, head_dim);
  if (t == 0) {
    query_inverse_norm = rsqrtf(query_squares + DELTA_NORM_EPSILON) * rsqrtf((float)head_dim);
    key_inverse_norm = rsqrtf(key_squares + DELTA_NORM_EPSILON);
    beta = delta_beta(beta_logits[head]);
    decay = expf(decay_coefficients[head] * delta_softplus(decay_logits[head], dt_bias[head]));
  }
  __syncthreads();
  // The key is normalized once, for every slice.
  if (t < head_dim) shared_key[t] = k * key_inverse_norm;
  __syncthreads();

  const float d = decay;
  float memory = 0.0f;
  for (int i = slice; i < head_dim; i += slices) {
    float* s = head_state + (long long)i * head_dim + j;
    *s = *s * d;
    memory += *s * shared_key[i];
  }
  partials[t] = memory;
  __syncthreads();
  if (slice == 0) {
    float total = partials[j];
    for (int other = 1; other < slices; ++other) total += partials[other * head_dim + j];
    shared_delta[j] = (value[j] - total) * beta;
  }
  __syncthreads();
  float core = 0.0f;
  const float delta = shared_delta[j];
  const float q_scale = query_inverse_norm;
  for (int i = slice; i < head_dim; i += slices) {
    float* s = head_state + (long long)i * head_dim + j;
    *s = *s + shared_key[i] * delta;
    core += *s * shared_query[i] * q_scale;
  }
  partials[t] = core;
  __syncthreads();
  float total_core = 0.0f;
  if (slice == 0) {
    total_core = partials[j];
    for (int other = 1; other < slices; ++other) total_core += partials[other * head_dim + j];
  }
  // Every thread has read its partials before they are refilled.
  __syncthreads();
  if (slice == 0) shared_core[j] = total_core;
  partials[t] = slice == 0 ? total_core * total_core : 0.0f;
  const float core_squares = delta_block_sum(partials, head_dim);
  if (t == 0) inverse_rms = rsqrtf(core_squares / (float)head_dim + epsilon);
  __syncthreads();
  if (slice == 0) {
    output[(long long)head * head_dim + j] =
        shared_core[j] * inverse_rms * norm_weights[j] *
        delta_gate(gates[(long long)head * head_dim + j], gate_sigmoid);
  }
}

// The Qwen3-Next layout with tokens in one launch: separate key and value
// widths, value head h reading key head h / (value_heads / key_heads), decay
// exp(-exp(a_log) * softplus), and the SiLU gate without clamp.
extern "C" __global__ void delta_recurrent_sequence(
    const float* __restrict__ convolved, const float* __restrict__ gates,
    const float* __restrict__ beta_logits, const float* __restrict__ decay_logits,
    const float* __restrict__ a_log, const float* __restrict__ dt_bias,
    const float* __restrict__ norm_weights, float* __restrict__ state, float* __restrict__ output,
    int tokens, int key_heads, int value_heads, int key_dim, int value_dim, float epsilon) {
  TEMBRISOL_SHARED(float, query_inverse_norm);
  TEMBRISOL_SHARED(float, key_inverse_norm);
  TEMBRISOL_SHARED(float, decay);
  TEMBRISOL_SHARED(float, beta);
  TEMBRISOL_SHARED_ARRAY(float, core_values, 256);
  TEMBRISOL_SHARED(float, inverse_rms);
  const int head = (int)blockIdx.x;
  if (head >= value_heads || key_heads < 1 || value_heads < key_heads || key_dim < 1 ||
      value_dim < 1 || value_dim > 256 || value_dim > (int)blockDim.x) {
    return;
  }
  const int key_head = head / (value_heads / key_heads);
  const long long row_width = 2LL * key_heads * key_dim + (long long)value_heads * value_dim;
  const long long out_width = (long long)value_heads * value_dim;
  float* head_state = state + (long long)head * key_dim * value_dim;
  const int j = (int)threadIdx.x;
  for (int t = 0; t < tokens; ++t) {
    const float* row = convolved + t * row_width;
    const float* query = row + (long long)key_head * key_dim;
    const float* key = row + (long long)(key_heads + key_head) * key_dim;
    const float* value = row + 2LL * key_heads * key_dim + (long long)head * value_dim;
    const long long scalar = (long long)t * value_heads + head;
    if (j == 0) {
      float query_squares = 0.0f;
      float key_squares = 0.0f;
      for (int k = 0; k < key_dim; ++k) {
        query_squares += query[k] * query[k];
        key_squares += key[k] * key[k];
      }
      query_inverse_norm = rsqrtf(query_squares + DELTA_NORM_EPSILON) * rsqrtf((float)key_dim);
      key_inverse_norm = rsqrtf(key_squares + DELTA_NORM_EPSILON);
      beta = delta_beta(beta_logits[scalar]);
      decay = expf(-expf(a_log[head]) * delta_softplus(decay_logits[scalar], dt_bias[head]));
    }
    __syncthreads();
    if (j < value_dim) {
      const float k_scale = key_inverse_norm;
      const float d = decay;
      float memory = 0.0f;
      for (int k = 0; k < key_dim; ++k) {
        float* s = head_state + (long long)k * value_dim + j;
        *s = *s * d;
        memory += *s * (key[k] * k_scale);
      }
      const float delta = (value[j] - memory) * beta;
      for (int k = 0; k < key_dim; ++k) {
        float* s = head_state + (long long)k * value_dim + j;
        *s = *s + (key[k] * k_scale) * delta;
      }
    }
    __syncthreads();
    if (j < value_dim) {
      const float q_scale = query_inverse_norm;
      float core = 0.0f;
      for (int k = 0; k < key_dim; ++k) core += head_state[(long long)k * value_dim + j] * (query[k] * q_scale);
      core_values[j] = core;
    }
    __syncthreads();
    if (j == 0) {
      float squares = 0.0f;
      for (int i = 0; i < value_dim; ++i) squares += core_values[i] * core_values[i];
      inverse_rms = rsqrtf(squares / (float)value_dim + epsilon);
    }
    __syncthreads();
    if (j < value_dim) {
      const float z = gates[t * out_width + (long long)head * value_dim + j];
      output[t * out_width + (long long)head * value_dim + j] =
          core_values[j] * inverse_rms * norm_weights[j] * (z / (1.0f + expf(-z)));
    }
    __syncthreads();
  }
}
