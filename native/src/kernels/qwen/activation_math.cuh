// Activation functions shared by several kernel files.

// gate * sigmoid(gate) * up, the sigmoid taken from exp(-|gate|) so that it
// never overflows.
__device__ __forceinline__ float silu_times(float gate, float up) {
  const float e = expf(-fabsf(gate));
  const float sigmoid = gate >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
  return gate * sigmoid * up;
}

// Quantizes the 32-value group of the calling warp: the warp's largest |x|
// (fmaxf, so a NaN does not raise it) over 127 is the scale, 1.0 for an
// all-zero group. Returns the float scale to every lane.
__device__ __forceinline__ float q8_group_scale(float value) {
  float amax = fabsf(value);
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    amax = fmaxf(amax, __shfl_down_sync(0xffffffffu, amax, offset));
  }
  amax = __shfl_sync(0xffffffffu, amax, 0);
  return amax > 0.0f ? amax / 127.0f : 1.0f;
}

__device__ __forceinline__ signed char q8_code(float value, float scale) {
  const int q = __float2int_rn(value / scale);
  return (signed char)max(-127, min(127, q));
}
