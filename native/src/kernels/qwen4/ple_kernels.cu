// Per-layer embeddings of qwen4exp: each layer adds to its streams a
// sigmoid-gated value (the gate being a signed square root of the scaled dot
// of the normed PLE key and the normed stream) plus a dilated causal
// convolution of the gated value. The key and value projections are ordinary
// matrix-vector kernels; the rows forms take the row from blockIdx.y.

// One block per stream: the raw gate of stream s (qwen4_ple_gv applies the
// sigmoid). The square root keeps large dots from saturating the gate; the
// floor keeps a zero dot at +0.001 instead of a zero with no sign.
__device__ __forceinline__ void qwen4_ple_gate_stream(const float* __restrict__ key_normed,
                                                      const float* __restrict__ query_normed, float* gate,
                                                      int hidden_size) {
  float dot = 0.0f;
  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) dot += key_normed[i] * query_normed[i];
  dot = block_reduce_sum(dot);
  if (threadIdx.x == 0) {
    const float g = dot / sqrtf((float)hidden_size);
    const float magnitude = sqrtf(fmaxf(fabsf(g), 1e-6f));
    *gate = g < 0.0f ? -magnitude : magnitude;
  }
}

extern "C" __global__ void qwen4_ple_gate(const float* __restrict__ key_normed, const float* __restrict__ query_normed,
                                          float* __restrict__ gates, int hidden_size) {
  const long long at = (long long)blockIdx.x * hidden_size;
  qwen4_ple_gate_stream(key_normed + at, query_normed + at, gates + blockIdx.x, hidden_size);
}

extern "C" __global__ void qwen4_ple_gate_rows(const float* __restrict__ key_normed,
                                               const float* __restrict__ query_normed, float* __restrict__ gates,
                                               int hc, int hidden_size) {
  const int s = blockIdx.x;
  if (s >= hc) return;
  const long long slot = (long long)blockIdx.y * hc + s;
  qwen4_ple_gate_stream(key_normed + slot * hidden_size, query_normed + slot * hidden_size, gates + slot, hidden_size);
}

// out[s, i] = sigmoid(gates[s]) x value[i].
__device__ __forceinline__ void qwen4_ple_gv_row(const float* __restrict__ value, const float* __restrict__ gates,
                                                 float* __restrict__ out, int hc, int hidden_size) {
  const long long wide = (long long)hc * hidden_size;
  const long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= wide) return;
  const float g = gates[i / hidden_size];
  out[i] = value[i % hidden_size] / (1.0f + expf(-g));
}

extern "C" __global__ void qwen4_ple_gv(const float* __restrict__ value, const float* __restrict__ gates,
                                        float* __restrict__ out, int hc, int hidden_size) {
  qwen4_ple_gv_row(value, gates, out, hc, hidden_size);
}

extern "C" __global__ void qwen4_ple_gv_rows(const float* __restrict__ value, const float* __restrict__ gates,
                                             float* __restrict__ out, int hc, int hidden_size) {
  const long long row = blockIdx.y;
  qwen4_ple_gv_row(value + row * hidden_size, gates + row * hc, out + row * hc * hidden_size, hc, hidden_size);
}

// One token of one channel. The state holds (kernel_size - 1) x dilation past
// inputs, oldest first, so the previous token sits at the end; tap t reads
// (kernel_size - 1 - t) x dilation steps back and the last tap takes the
// current input. The output is SiLU of the sum.
__device__ __forceinline__ float qwen4_ple_conv_one(float input, const float* __restrict__ weights,
                                                    float* __restrict__ state, int kernel_size, int dilation) {
  const int length = (kernel_size - 1) * dilation;
  float value = weights[kernel_size - 1] * input;
  for (int tap = 0; tap + 1 < kernel_size; ++tap) {
    value += weights[tap] * state[length - (kernel_size - 1 - tap) * dilation];
  }
  if (length > 0) {
    for (int i = 0; i + 1 < length; ++i) state[i] = state[i + 1];
    state[length - 1] = input;
  }
  return value / (1.0f + expf(-value));
}

extern "C" __global__ void qwen4_ple_conv_step(const float* input, const float* __restrict__ weights,
                                               float* __restrict__ state, float* output, int channels,
                                               int kernel_size, int dilation) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= channels) return;
  const long long length = (long long)(kernel_size - 1) * dilation;
  // input and output may be one buffer: each thread reads its channel first.
  output[c] = qwen4_ple_conv_one(input[c], weights + (long long)c * kernel_size, state + c * length, kernel_size,
                                 dilation);
}

// One thread per channel walks the tokens in order; the state carries over
// to the next chunk.
extern "C" __global__ void qwen4_ple_conv_sequence(const float* input, const float* __restrict__ weights,
                                                   float* __restrict__ state, float* output, int tokens, int channels,
                                                   int kernel_size, int dilation) {
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= channels) return;
  const long long length = (long long)(kernel_size - 1) * dilation;
  const float* w = weights + (long long)c * kernel_size;
  float* own = state + c * length;
  for (int t = 0; t < tokens; ++t) {
    const long long at = (long long)t * channels + c;
    output[at] = qwen4_ple_conv_one(input[at], w, own, kernel_size, dilation);
  }
}

// streams[i] += gv[i] + conv_out[i]; the rows path passes rows x wide.
extern "C" __global__ void qwen4_ple_add(float* __restrict__ streams, const float* __restrict__ gv,
                                         const float* __restrict__ conv_out, int wide) {
  const long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i < wide) streams[i] += gv[i] + conv_out[i];
}
