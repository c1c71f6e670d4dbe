// Activation functions shared by several kernel files.

// gate * sigmoid(gate) * up, the sigmoid taken from exp(-|gate|) so that it
// never overflows.
__device__ __forceinline__ float silu_times(float gate, float up) {
  const float e = expf(-fabsf(gate));
  const float sigmoid = gate >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
  return gate * sigmoid * up;
}
