// Short depthwise causal convolution of the gated DeltaNet mixer, with SiLU.
// Per channel the state holds the last kernel_size inputs, oldest first, and
// tap i multiplies state entry i. The three mappings run the same arithmetic
// in the same order, so they agree bit for bit.

// Shifts the window left by one, appends the input and returns the SiLU of
// the taps' sum taken in ascending order.
__device__ __forceinline__ float delta_conv_advance(float* window, const float* taps, float input,
                                                    int kernel_size) {
  for (int i = 0; i + 1 < kernel_size; ++i) window[i] = window[i + 1];
  window[kernel_size - 1] = input;
  float value = 0.0f;
  for (int i = 0; i < kernel_size; ++i) value += window[i] * taps[i];
  return value / (1.0f + expf(-value));
}

// One token: one thread per channel.
extern "C" __global__ void delta_conv_step(const float* __restrict__ mixed_qkv,
                                           const float* __restrict__ weights,
                                           float* __restrict__ state, float* __restrict__ output,
                                           int channels, int kernel_size) {
  const int channel = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (channel >= channels || kernel_size < 1) return;
  const long long base = (long long)channel * kernel_size;
  output[channel] = delta_conv_advance(state + base, weights + base, mixed_qkv[channel], kernel_size);
}

// A run of tokens: one block per channel, its thread 0 walks the tokens with
// the window in global memory (any kernel width).
extern "C" __global__ void delta_conv_sequence(const float* __restrict__ mixed_qkv,
                                               const float* __restrict__ weights,
                                               float* __restrict__ state, float* __restrict__ output,
                                               int tokens, int channels, int kernel_size) {
  const int channel = (int)blockIdx.x;
  if (threadIdx.x != 0 || channel >= channels || kernel_size < 1) return;
  const long long base = (long long)channel * kernel_size;
  for (int t = 0; t < tokens; ++t) {
    const long long at = (long long)t * channels + channel;
    output[at] = delta_conv_advance(state + base, weights + base, mixed_qkv[at], kernel_size);
  }
}

// A run of tokens: one thread per channel with window and taps in registers
// (kernels up to 8 wide; wider ones are left alone for delta_conv_sequence).
extern "C" __global__ void delta_conv_chunk(const float* __restrict__ mixed_qkv,
                                            const float* __restrict__ weights,
                                            float* __restrict__ state, float* __restrict__ output,
                                            int tokens, int channels, int kernel_size) {
  const int channel = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (channel >= channels || kernel_size < 1 || kernel_size > 8) return;
  const long long base = (long long)channel * kernel_size;
  float window[8];
  float taps[8];
#pragma unroll
  for (int i = 0; i < 8; ++i) {
    window[i] = i < kernel_size ? state[base + i] : 0.0f;
    taps[i] = i < kernel_size ? weights[base + i] : 0.0f;
  }
  for (int t = 0; t < tokens; ++t) {
    const long long at = (long long)t * channels + channel;
    const float input = mixed_qkv[at];
    // Fixed indices only, so the window stays in registers.
#pragma unroll
    for (int i = 0; i < 7; ++i) {
      if (i + 1 < kernel_size) window[i] = window[i + 1];
      else if (i + 1 == kernel_size) window[i] = input;
    }
    if (kernel_size == 8) window[7] = input;
    float value = 0.0f;
#pragma unroll
    for (int i = 0; i < 8; ++i) {
      if (i < kernel_size) value += window[i] * taps[i];
    }
    output[at] = value / (1.0f + expf(-value));
  }
#pragma unroll
  for (int i = 0; i < 8; ++i) {
    if (i < kernel_size) state[base + i] = window[i];
  }
}
