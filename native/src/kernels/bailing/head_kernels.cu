// Small Bailing steps around the attention and feed-forward blocks: the rope
// of a cached key and of the query heads, the query split, the per-head
// output gate, the clamped SwiGLU and a plain copy.

// Block = head: the trailing rope_dim channels of the head's head_dim-wide
// span rotate in adjacent pairs; threads stride over the pairs. A rope wider
// than the head rotates nothing.
extern "C" __global__ void bailing_partial_rope(float* __restrict__ rows, int heads, int head_dim, int rope_dim,
                                                int position, float theta) {
  const int h = blockIdx.x;
  if (h >= heads || rope_dim < 0 || rope_dim > head_dim) return;
  float* span = rows + (long long)h * head_dim + (head_dim - rope_dim);
  for (int j = threadIdx.x; j < rope_dim / 2; j += blockDim.x) {
    bailing_rotate_pair(span[2 * j], span[2 * j + 1], j, rope_dim, position, theta, &span[2 * j], &span[2 * j + 1]);
  }
}

// Block = head: the head's qk_nope + qk_rope query values into the two parts.
extern "C" __global__ void bailing_split_query(const float* __restrict__ query, float* __restrict__ nope,
                                               float* __restrict__ rope, int heads, int qk_nope, int qk_rope) {
  const int h = blockIdx.x;
  if (h >= heads) return;
  const float* head_query = query + (long long)h * (qk_nope + qk_rope);
  for (int i = threadIdx.x; i < qk_nope + qk_rope; i += blockDim.x) {
    if (i < qk_nope) {
      nope[(long long)h * qk_nope + i] = head_query[i];
    } else {
      rope[(long long)h * qk_rope + i - qk_nope] = head_query[i];
    }
  }
}

// Block = head: the head's value_dim attention values times sigmoid(logit).
extern "C" __global__ void bailing_head_gate(const float* __restrict__ logits, int heads, int value_dim,
                                             float* __restrict__ attention) {
  const int h = blockIdx.x;
  if (h >= heads) return;
  const float gate = bailing_fast_sigmoid(logits[h]);
  float* head = attention + (long long)h * value_dim;
  for (int i = threadIdx.x; i < value_dim; i += blockDim.x) head[i] *= gate;
}

// gate * sigmoid(gate) * up, gate and up first clamped to [-limit, limit]
// when the limit is positive; grid-stride.
extern "C" __global__ void bailing_swiglu(const float* __restrict__ gate, const float* __restrict__ up, int size,
                                          float limit, float* __restrict__ output) {
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < size; i += step) {
    float g = gate[i], u = up[i];
    if (limit > 0.0f) {
      g = fminf(limit, fmaxf(-limit, g));
      u = fminf(limit, fmaxf(-limit, u));
    }
    output[i] = g / (1.0f + __expf(-g)) * u;
  }
}

extern "C" __global__ void bailing_copy(float* __restrict__ destination, const float* __restrict__ source, int count) {
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < count; i += step) destination[i] = source[i];
}
