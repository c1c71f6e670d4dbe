// Hyper-connections of qwen4exp: the residual travels as hc parallel streams
// of hidden_size floats (stream s at s x hidden_size, wide = hc x
// hidden_size). The streams start as copies of the token embedding, a
// low-rank gated mixer forms each block's input from them, and the block's
// output is injected back into every stream with its own weight. The
// projections between these steps are ordinary matrix-vector kernels; the
// rows forms take the row from blockIdx.y.

__device__ __forceinline__ float qwen4_sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

__device__ __forceinline__ void qwen4_hc_init_row(const float* __restrict__ hidden, float* __restrict__ streams,
                                                  int hc, int hidden_size) {
  const long long wide = (long long)hc * hidden_size;
  const long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i < wide) streams[i] = hidden[i % hidden_size];
}

extern "C" __global__ void qwen4_hc_init(const float* __restrict__ hidden, float* __restrict__ streams, int hc,
                                         int hidden_size) {
  qwen4_hc_init_row(hidden, streams, hc, hidden_size);
}

extern "C" __global__ void qwen4_hc_init_rows(const float* __restrict__ hidden, float* __restrict__ streams, int hc,
                                              int hidden_size) {
  const long long row = blockIdx.y;
  qwen4_hc_init_row(hidden + row * hidden_size, streams + row * hc * hidden_size, hc, hidden_size);
}

// The mixer's activation, in place: SiLU of values / divisor.
extern "C" __global__ void qwen4_silu_scale(float* __restrict__ values, int count, float divisor) {
  const long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const float x = values[i] / divisor;
  values[i] = x / (1.0f + expf(-x));
}

// Block input = mean over the streams of sigmoid(up) x normed.
__device__ __forceinline__ void qwen4_hc_mix_row(const float* __restrict__ normed, const float* __restrict__ up_out,
                                                 float* __restrict__ block_input, int hc, int hidden_size) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= hidden_size) return;
  float sum = 0.0f;
  for (int s = 0; s < hc; ++s) {
    const long long at = (long long)s * hidden_size + i;
    sum += qwen4_sigmoid(up_out[at]) * normed[at];
  }
  block_input[i] = sum / (float)hc;
}

extern "C" __global__ void qwen4_hc_mix(const float* __restrict__ normed, const float* __restrict__ up_out,
                                        float* __restrict__ block_input, int hc, int hidden_size) {
  qwen4_hc_mix_row(normed, up_out, block_input, hc, hidden_size);
}

extern "C" __global__ void qwen4_hc_mix_rows(const float* __restrict__ normed, const float* __restrict__ up_out,
                                             float* __restrict__ block_input, int hc, int hidden_size) {
  const long long row = blockIdx.y;
  const long long wide = (long long)hc * hidden_size;
  qwen4_hc_mix_row(normed + row * wide, up_out + row * wide, block_input + row * hidden_size, hc, hidden_size);
}

// streams[s, i] += 2 sigmoid(inject_raw[s] / hc) x block_output[i]: a raw
// value of 0 injects the output once into every stream.
__device__ __forceinline__ void qwen4_hc_inject_row(float* __restrict__ streams,
                                                    const float* __restrict__ block_output,
                                                    const float* __restrict__ inject_raw, int hc, int hidden_size) {
  const long long wide = (long long)hc * hidden_size;
  const long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= wide) return;
  const int s = (int)(i / hidden_size);
  const float w = 2.0f * qwen4_sigmoid(inject_raw[s] / (float)hc);
  streams[i] += w * block_output[i % hidden_size];
}

extern "C" __global__ void qwen4_hc_inject(float* __restrict__ streams, const float* __restrict__ block_output,
                                           const float* __restrict__ inject_raw, int hc, int hidden_size) {
  qwen4_hc_inject_row(streams, block_output, inject_raw, hc, hidden_size);
}

extern "C" __global__ void qwen4_hc_inject_rows(float* __restrict__ streams, const float* __restrict__ block_output,
                                                const float* __restrict__ inject_raw, int hc, int hidden_size) {
  const long long row = blockIdx.y;
  qwen4_hc_inject_row(streams + row * hc * hidden_size, block_output + row * hidden_size, inject_raw + row * hc, hc,
                      hidden_size);
}
