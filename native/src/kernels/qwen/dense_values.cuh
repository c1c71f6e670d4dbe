// Element values of the plain weight types of the Qwen dense, glue and
// embedding kernels (the block types decode in weight_decoders.cuh).

// IEEE binary16 bits to float, decoded bit by bit so that both builds give the
// same value (subnormals normalised, signed zeros, infinities and NaN kept).
__device__ __forceinline__ float qwen_f16_bits_value(unsigned short bits) {
  const unsigned int sign = ((unsigned int)bits & 0x8000u) << 16;
  int exponent = (int)((bits >> 10) & 0x1Fu);
  unsigned int fraction = (unsigned int)bits & 0x3FFu;
  if (exponent == 0) {
    if (fraction == 0) return __uint_as_float(sign);
    exponent = 1;
    while ((fraction & 0x400u) == 0) {
      fraction <<= 1;
      --exponent;
    }
    fraction &= 0x3FFu;
    return __uint_as_float(sign | ((unsigned int)(exponent + 112) << 23) | (fraction << 13));
  }
  if (exponent == 31) return __uint_as_float(sign | 0x7F800000u | (fraction << 13));
  return __uint_as_float(sign | ((unsigned int)(exponent + 112) << 23) | (fraction << 13));
}

__device__ __forceinline__ float qwen_f16_table_value(const unsigned char* packed, long long element) {
  return qwen_f16_bits_value(reinterpret_cast<const unsigned short*>(packed)[element]);
}

__device__ __forceinline__ float bf16_table_value(const unsigned char* packed, long long element) {
  return bf16_bits_value(reinterpret_cast<const unsigned short*>(packed)[element]);
}

// One f32 row against the input, lane-strided; 16-byte loads when the width
// is a multiple of four and both rows are 16-byte aligned.
__device__ __forceinline__ float qwen_f32_row_partial(const float* __restrict__ row,
                                                      const float* __restrict__ input, int input_size,
                                                      int lane) {
  float partial = 0.0f;
  const bool vectorized = (input_size & 3) == 0 &&
                          (((unsigned long long)row | (unsigned long long)input) & 15ull) == 0;
  if (vectorized) {
    const uint4* w4 = reinterpret_cast<const uint4*>(row);
    const uint4* v4 = reinterpret_cast<const uint4*>(input);
    for (int j = lane; j < (input_size >> 2); j += 32) {
      const uint4 w = w4[j];
      const uint4 v = v4[j];
      partial += __uint_as_float(w.x) * __uint_as_float(v.x) + __uint_as_float(w.y) * __uint_as_float(v.y) +
                 __uint_as_float(w.z) * __uint_as_float(v.z) + __uint_as_float(w.w) * __uint_as_float(v.w);
    }
  } else {
    for (int i = lane; i < input_size; i += 32) partial += row[i] * input[i];
  }
  return partial;
}
