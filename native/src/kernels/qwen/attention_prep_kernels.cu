// Attention input preparation of the Qwen attention layers: each head's query
// and key channels are RMS-normalised with learned per-channel weights and
// rotated by rotary position embedding (half-split pairs over the leading
// rotary_dim channels); the query projection's second half per head is the
// output gate, which qwen_attention_gate applies after attention.
//
// M-RoPE (Qwen3-VL, Qwen3.5) gives each rotary pair the temporal, height or
// width position by the pair's place in the sections; with no sections, or a
// text token (t = h = w), it is exactly the plain rotation, so the plain
// kernels run the M-RoPE body with no sections.

// The position that rotates pair p: pairs interleave t, h, w, t, h, w, ...
// while the pair lies within three times its section, and fall back to the
// temporal position past it.
__device__ __forceinline__ int qwen_mrope_position(int pair, int position, int position_h, int position_w,
                                                   int sections_t, int sections_h, int sections_w,
                                                   int sections_e) {
  const int total = sections_t + sections_h + sections_w + sections_e;
  const int sector = total > 0 ? pair % total : pair;
  const int which = sector % 3;
  if (which == 1 && sector < 3 * sections_h) return position_h;
  if (which == 2 && sector < 3 * sections_w) return position_w;
  return position;
}

// One head with the whole block: normalise, rotate the leading rotary_dim
// channels, store head_dim values. `source` is the head's channels; `output`
// never aliases it (threads read partner channels while others write).
__device__ __forceinline__ void qwen_attention_head(const float* __restrict__ source,
                                                    const float* __restrict__ norm_weights,
                                                    float* __restrict__ output, int head_dim,
                                                    int rotary_dim, int position, float theta,
                                                    float epsilon, int position_h, int position_w,
                                                    int sections_t, int sections_h, int sections_w,
                                                    int sections_e) {
  TEMBRISOL_SHARED(float, head_inverse_rms);
  float sum = 0.0f;
  for (int i = threadIdx.x; i < head_dim; i += blockDim.x) sum += source[i] * source[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) head_inverse_rms = rsqrtf(sum / (float)head_dim + epsilon);
  __syncthreads();
  const float inverse = head_inverse_rms;
  const int half = rotary_dim / 2;
  for (int i = threadIdx.x; i < head_dim; i += blockDim.x) {
    float value = source[i] * inverse * norm_weights[i];
    if (i < rotary_dim) {
      const bool first = i < half;
      const int partner = first ? i + half : i - half;
      const int pair = first ? i : i - half;
      const float other = source[partner] * inverse * norm_weights[partner];
      const int rotation = qwen_mrope_position(pair, position, position_h, position_w, sections_t,
                                               sections_h, sections_w, sections_e);
      // A division by the power, as the checkpoints' reference rotation does.
      const float angle = (float)rotation / powf(theta, 2.0f * (float)pair / (float)rotary_dim);
      const float c = cosf(angle);
      const float s = sinf(angle);
      value = first ? value * c - other * s : value * c + other * s;
    }
    output[i] = value;
  }
}

// Per token, head h of `projected` holds 2 x head_dim floats: the query, then
// the gate. Queries and gates are stored dense, head_dim per head; the gate
// is copied as it is.
__device__ __forceinline__ void qwen_attention_query_mrope_body(
    const float* __restrict__ projected, const float* __restrict__ norm_weights,
    float* __restrict__ queries, float* __restrict__ gates, int heads, int head_dim, int rotary_dim,
    int position, float theta, float epsilon, int position_h, int position_w, int sections_t,
    int sections_h, int sections_w, int sections_e) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const float* source = projected + (long long)head * 2 * head_dim;
  const long long out = (long long)head * head_dim;
  qwen_attention_head(source, norm_weights, queries + out, head_dim, rotary_dim, position, theta, epsilon,
                      position_h, position_w, sections_t, sections_h, sections_w, sections_e);
  for (int i = threadIdx.x; i < head_dim; i += blockDim.x) gates[out + i] = source[head_dim + i];
}

__device__ __forceinline__ void qwen_attention_key_mrope_body(
    const float* __restrict__ projected, const float* __restrict__ norm_weights, float* __restrict__ keys,
    int heads, int head_dim, int rotary_dim, int position, float theta, float epsilon, int position_h,
    int position_w, int sections_t, int sections_h, int sections_w, int sections_e) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const long long at = (long long)head * head_dim;
  qwen_attention_head(projected + at, norm_weights, keys + at, head_dim, rotary_dim, position, theta, epsilon,
                      position_h, position_w, sections_t, sections_h, sections_w, sections_e);
}

extern "C" __global__ void qwen_attention_query(const float* __restrict__ projected,
                                                const float* __restrict__ norm_weights,
                                                float* __restrict__ queries, float* __restrict__ gates,
                                                int heads, int head_dim, int rotary_dim, int position,
                                                float theta, float epsilon) {
  qwen_attention_query_mrope_body(projected, norm_weights, queries, gates, heads, head_dim, rotary_dim,
                                  position, theta, epsilon, position, position, 0, 0, 0, 0);
}

extern "C" __global__ void qwen_attention_key(const float* __restrict__ projected,
                                              const float* __restrict__ norm_weights,
                                              float* __restrict__ keys, int heads, int head_dim,
                                              int rotary_dim, int position, float theta, float epsilon) {
  qwen_attention_key_mrope_body(projected, norm_weights, keys, heads, head_dim, rotary_dim, position, theta,
                                epsilon, position, position, 0, 0, 0, 0);
}

extern "C" __global__ void qwen_attention_query_mrope(
    const float* __restrict__ projected, const float* __restrict__ norm_weights, float* __restrict__ queries,
    float* __restrict__ gates, int heads, int head_dim, int rotary_dim, int position, float theta,
    float epsilon, int position_h, int position_w, int sections_t, int sections_h, int sections_w,
    int sections_e) {
  qwen_attention_query_mrope_body(projected, norm_weights, queries, gates, heads, head_dim, rotary_dim,
                                  position, theta, epsilon, position_h, position_w, sections_t, sections_h,
                                  sections_w, sections_e);
}

extern "C" __global__ void qwen_attention_key_mrope(
    const float* __restrict__ projected, const float* __restrict__ norm_weights, float* __restrict__ keys,
    int heads, int head_dim, int rotary_dim, int position, float theta, float epsilon, int position_h,
    int position_w, int sections_t, int sections_h, int sections_w, int sections_e) {
  qwen_attention_key_mrope_body(projected, norm_weights, keys, heads, head_dim, rotary_dim, position, theta,
                                epsilon, position_h, position_w, sections_t, sections_h, sections_w,
                                sections_e);
}

// Text-only prompt rows: row r = blockIdx.y sits at position + r on all three
// axes (position_h and position_w are accepted and not read). Prompts with
// image spans keep the per-token kernels.
extern "C" __global__ void qwen_attention_query_mrope_rows(
    const float* __restrict__ projected, const float* __restrict__ norm_weights, float* __restrict__ queries,
    float* __restrict__ gates, int heads, int head_dim, int rotary_dim, int position, float theta,
    float epsilon, int position_h, int position_w, int sections_t, int sections_h, int sections_w,
    int sections_e, int projected_stride, int query_stride, int gate_stride) {
  const long long row = blockIdx.y;
  const int at = position + (int)row;
  qwen_attention_query_mrope_body(projected + row * projected_stride, norm_weights, queries + row * query_stride,
                                  gates + row * gate_stride, heads, head_dim, rotary_dim, at, theta, epsilon, at,
                                  at, sections_t, sections_h, sections_w, sections_e);
}

extern "C" __global__ void qwen_attention_key_mrope_rows(
    const float* __restrict__ projected, const float* __restrict__ norm_weights, float* __restrict__ keys,
    int heads, int head_dim, int rotary_dim, int position, float theta, float epsilon, int position_h,
    int position_w, int sections_t, int sections_h, int sections_w, int sections_e, int projected_stride,
    int key_stride) {
  const long long row = blockIdx.y;
  const int at = position + (int)row;
  qwen_attention_key_mrope_body(projected + row * projected_stride, norm_weights, keys + row * key_stride, heads,
                                head_dim, rotary_dim, at, theta, epsilon, at, at, sections_t, sections_h,
                                sections_w, sections_e);
}

// output = attended x sigmoid(gate), the gate clamped to [-80, 80] so that the
// exponential stays finite. `output` may be `attended`.
extern "C" __global__ void qwen_attention_gate(const float* attended, const float* __restrict__ gates,
                                               float* output, int elements) {
  for (int i = (int)(blockIdx.x * blockDim.x + threadIdx.x); i < elements; i += (int)(blockDim.x * gridDim.x)) {
    const float gate = fminf(fmaxf(gates[i], -80.0f), 80.0f);
    output[i] = attended[i] / (1.0f + expf(-gate));
  }
}
