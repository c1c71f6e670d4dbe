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
