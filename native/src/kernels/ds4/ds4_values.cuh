// Values of the DeepSeek4 kernels' weight blocks (GGML layouts): IQ1_S
// decoded one value at a time, and one lane's share of a Q6_K block's dot.

// The IQ1_S grid, eight signed bytes (-1, 0, 1) per word. The runtime
// defines it in constant memory ahead of this text when it compiles the
// program; the CPU build reads the library's own copy.
#ifdef TEMBRISOL_CPU_BUILD
#define ds4_iq1s_grid kIq1sGrid
#else
extern "C" __device__ __constant__ unsigned long long ds4_iq1s_grid[2048];
#endif

// One group's scale and shift: d x (2 x the 3-bit scale + 1), and -0.125
// when the header's top bit is set, else +0.125.
__device__ __forceinline__ float ds4_iq1s_scale(float d, unsigned int header) {
  return d * (float)(2 * (int)((header >> 12) & 7) + 1);
}
__device__ __forceinline__ float ds4_iq1s_delta(unsigned int header) {
  return (header & 0x8000u) ? -0.125f : 0.125f;
}

// The signed grid value `lane` of the grid word a group's `part` selects.
__device__ __forceinline__ int ds4_iq1s_quant(const unsigned char* block, int group, int part, int lane,
                                              unsigned int header) {
  const int index = (int)block[2 + 4 * group + part] | (int)(((header >> (3 * part)) & 7u) << 8);
  return (int)(signed char)(unsigned char)(ds4_iq1s_grid[index] >> (8 * lane));
}

// Value number `absolute` of an IQ1_S stream (50-byte blocks of 256 values:
// f16 d, 32 index bytes, eight 16-bit group headers).
__device__ __forceinline__ float ds4_iq1s_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 50;
  const int within = (int)(absolute & 255);
  const int group = within >> 5;
  const unsigned int header = iq_u16(block + 34 + 2 * group);
  const int quant = ds4_iq1s_quant(block, group, (within >> 3) & 3, within & 7, header);
  return ds4_iq1s_scale(half_at(block), header) * ((float)quant + ds4_iq1s_delta(header));
}

// Lane l's part (l < 32) of one Q6_K block's dot with the block's 256 vector
// entries: values l + 32 s of each 128-value half, s = 0..3 (210-byte
// blocks: 128 bytes of low nibbles, 64 of high bit pairs, 16 signed group
// scales, f16 d at byte 208).
__device__ __forceinline__ float ds4_q6k_block(const unsigned char* block, const float* vector, int lane) {
  const signed char* scales = reinterpret_cast<const signed char*>(block + 192);
  const int scale_group = lane >> 4;
  float partial = 0.0f;
#pragma unroll
  for (int half = 0; half < 2; ++half) {
    const int low_a = block[64 * half + lane];
    const int low_b = block[64 * half + 32 + lane];
    const int high = block[128 + 32 * half + lane];
#pragma unroll
    for (int s = 0; s < 4; ++s) {
      const int low = (s & 1) ? low_b : low_a;
      const int nibble = s < 2 ? (low & 15) : (low >> 4);
      const int quant = (nibble | (((high >> (2 * s)) & 3) << 4)) - 32;
      partial = fmaf((float)(scales[8 * half + scale_group + 2 * s] * quant), vector[128 * half + 32 * s + lane],
                     partial);
    }
  }
  return partial * half_at(block + 208);
}
