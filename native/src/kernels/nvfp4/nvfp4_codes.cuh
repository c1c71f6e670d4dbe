// NVFP4 weights: 36-byte blocks of 64 values, four E4M3 scale bytes (one per
// 16 values) then 32 bytes of E2M1 codes; in sub-block i, byte k holds value
// 16i + k in its low and value 16i + k + 8 in its high nibble. The decoders
// build the f32 bit pattern directly (no table: a local table would live in
// per-thread memory and be rebuilt on every call).

// E4M3 scale byte (finite kind: exponent 15 is a number; only 0x7F and 0xFF
// are NaN, since checkpoints use the top binade).
__device__ __forceinline__ float ue4m3_to_float(unsigned int bits) {
  const unsigned int sign = (bits & 0x80u) << 24;
  const unsigned int e = (bits >> 3) & 15u;
  const unsigned int m = bits & 7u;
  if (e == 0) {
    const float v = (float)m * (1.0f / 512.0f);
    return sign ? -v : v;
  }
  if (e == 15 && m == 7) return __uint_as_float(sign | 0x7FC00000u);
  return __uint_as_float(sign | ((e + 120u) << 23) | (m << 20));
}

// E2M1 code: bit 3 the sign, magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6.
__device__ __forceinline__ float fp4_e2m1_to_float(int val) {
  const unsigned int magnitude = (unsigned int)val & 7u;
  const unsigned int exponent = magnitude >> 1;
  unsigned int bits;
  if (exponent != 0) {
    bits = ((exponent + 126u) << 23) | ((magnitude & 1u) << 22);
  } else {
    bits = magnitude == 1u ? 0x3F000000u : 0u;
  }
  return __uint_as_float(bits | (((unsigned int)val & 8u) << 28));
}

// The nearest E2M1 code, ties to the even code, saturating at 6; NaN gives 7.
// Written out so that the program also compiles with toolkits whose headers
// lack an fp4 type.
__device__ __forceinline__ unsigned int fp4_e2m1_encode(float v) {
  if (v != v) return 7u;
  const float a = fabsf(v);
  unsigned int code;
  if (a <= 0.25f) code = 0u;
  else if (a < 0.75f) code = 1u;
  else if (a <= 1.25f) code = 2u;
  else if (a < 1.75f) code = 3u;
  else if (a <= 2.5f) code = 4u;
  else if (a < 3.5f) code = 5u;
  else if (a <= 5.0f) code = 6u;
  else code = 7u;
  return code | ((__float_as_uint(v) >> 28) & 8u);
}

__device__ __forceinline__ unsigned char fp4x2_e2m1_encode(float x, float y) {
  return (unsigned char)(fp4_e2m1_encode(x) | (fp4_e2m1_encode(y) << 4));
}

// One element decoded straight from its block, for callers whose threads do
// not walk a row lane by lane.
__device__ __forceinline__ float nvfp4_weight_at(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + 36 * (absolute >> 6);
  const int sub = (int)((absolute & 63) >> 4);
  const int within = (int)(absolute & 15);
  const int byte = block[4 + 8 * sub + (within & 7)];
  return ue4m3_to_float(block[sub]) * fp4_e2m1_to_float(within < 8 ? (byte & 15) : (byte >> 4));
}

// One element, loaded cooperatively: all 32 lanes call together, lane L on
// element base + L with base a multiple of 32. Lanes 0 and 16 load their
// half-warp's scale byte and lanes with bit 3 clear the code byte they share
// with lane L + 8; the others take them by shuffle.
__device__ __forceinline__ float nvfp4_value(const unsigned char* packed, long long absolute) {
  const int lane = threadIdx.x & 31;
  const unsigned char* block = packed + 36 * (absolute >> 6);
  const int sub = (int)((absolute & 63) >> 4);
  const int within = (int)(absolute & 15);
  int scale_byte = 0;
  if ((lane & 15) == 0) scale_byte = block[sub];
  scale_byte = __shfl_sync(0xffffffffu, scale_byte, lane & 16);
  int data = 0;
  if ((lane & 8) == 0) data = block[4 + 8 * sub + (within & 7)];
  data = __shfl_sync(0xffffffffu, data, lane & ~8);
  return ue4m3_to_float((unsigned int)scale_byte) * fp4_e2m1_to_float(within < 8 ? (data & 15) : (data >> 4));
}

// The byte of the scale of row `outer`, 16-value group `inner`, in the 128x4
// tiled scale layout of the block-scaled FP4 GEMM: tiles of 128 rows by 4
// groups (512 bytes), numbered across a 128-row band first.
__device__ __forceinline__ long long nvfp4_scale_offset(long long outer, long long inner, long long inner_scales) {
  const long long tile = (outer >> 7) * ((inner_scales + 3) >> 2) + (inner >> 2);
  return 512 * tile + 16 * (outer & 31) + 4 * ((outer & 127) >> 5) + (inner & 3);
}

// This thread's share of row `row` dotted with x (block stride), or this
// lane's share (warp stride) when `lane_walk` is set.
__device__ __forceinline__ float nvfp4_row_partial(const unsigned char* packed, long long row, int input_size,
                                                   const float* x, bool lane_walk) {
  const long long start = row * input_size;
  const int first = lane_walk ? (int)(threadIdx.x & 31) : (int)threadIdx.x;
  const int step = lane_walk ? 32 : (int)blockDim.x;
  float sum = 0.0f;
  for (int i = first; i < input_size; i += step) sum += nvfp4_value(packed, start + i) * x[i];
  return sum;
}
