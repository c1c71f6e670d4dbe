// Weight decoders shared by the weight kernels: GGML block layouts (dimension
// 0 contiguous, one stream of blocks per matrix) turned into floats one
// element at a time, eight at a time, or into int8x4 words for __dp4a against
// Q8 activations.
//
// Element indices are 64-bit everywhere, so a matrix of 2^31 elements or more
// addresses correctly. Super-block rows start at row * (input_size / 256) *
// stride, also formed in 64 bits.

// --- loads -------------------------------------------------------------------

__device__ __forceinline__ float half_at(const unsigned char* p) {
  return __half2float(__ushort_as_half(*reinterpret_cast<const unsigned short*>(p)));
}

// A 32-bit word at a 4-byte aligned address.
__device__ __forceinline__ int load_word4(const unsigned char* p) {
  return *reinterpret_cast<const int*>(p);
}

// A 32-bit word at an address only known to be 2-byte aligned (18-byte Q4_0
// blocks, Q3_K and Q6_K super-blocks of 110 and 210 bytes): two 16-bit loads.
__device__ __forceinline__ int load_word2(const unsigned char* p) {
  const unsigned short* h = reinterpret_cast<const unsigned short*>(p);
  return (int)((unsigned int)h[0] | ((unsigned int)h[1] << 16));
}

// Eight words from 32 bytes at a 16-byte aligned address (two vector loads).
__device__ __forceinline__ void load_words16(const void* p, int (&words)[8]) {
  const int4 a = reinterpret_cast<const int4*>(p)[0];
  const int4 b = reinterpret_cast<const int4*>(p)[1];
  words[0] = a.x;
  words[1] = a.y;
  words[2] = a.z;
  words[3] = a.w;
  words[4] = b.x;
  words[5] = b.y;
  words[6] = b.z;
  words[7] = b.w;
}

// --- scale unpacking -------------------------------------------------------

// Q4_K and Q5_K: eight 6-bit scales and minima in 12 bytes.
__device__ __forceinline__ void q5k_scale_min(const unsigned char* scales, int index, int* scale,
                                              int* minimum) {
  if (index < 4) {
    *scale = scales[index] & 63;
    *minimum = scales[index + 4] & 63;
  } else {
    *scale = (scales[index + 4] & 15) | ((scales[index - 4] >> 6) << 4);
    *minimum = (scales[index + 4] >> 4) | ((scales[index] >> 6) << 4);
  }
}

// Q3_K: sixteen 6-bit scales in 12 bytes (unsigned, 0..63; callers subtract 32).
__device__ __forceinline__ int q3k_scale(const unsigned char* scales, int index) {
  const int k = index >> 2;
  const int t = index & 3;
  const int byte = scales[t + 4 * (k & 1)];
  const int low = k < 2 ? (byte & 15) : (byte >> 4);
  const int high = (scales[8 + t] >> (2 * k)) & 3;
  return low | (high << 4);
}

// --- per-element decoders ------------------------------------------------------

__device__ __forceinline__ float q2k_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 84;
  const int w = (int)(absolute & 255);
  const int h = w >> 7, r = w & 127, j = r >> 5, l = r & 31, s = l >> 4, e = l & 15;
  const int q = (block[16 + 32 * h + 16 * s + e] >> (2 * j)) & 3;
  const int sc = block[8 * h + 2 * j + s];
  return half_at(block + 80) * (float)(sc & 15) * (float)q - half_at(block + 82) * (float)(sc >> 4);
}

__device__ __forceinline__ float q3k_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 110;
  const int w = (int)(absolute & 255);
  const int h = w >> 7, r = w & 127, j = r >> 5, l = r & 31, s = l >> 4, e = l & 15;
  const int low = (block[32 + 32 * h + 16 * s + e] >> (2 * j)) & 3;
  const int high = (block[l] >> (4 * h + j)) & 1 ? 0 : 4;
  const int scale = q3k_scale(block + 96, 8 * h + 2 * j + s) - 32;
  return half_at(block + 108) * (float)scale * (float)(low - high);
}

__device__ __forceinline__ float q4k_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 144;
  const int w = (int)(absolute & 255);
  const int g = w >> 6, u = (w & 63) >> 5;
  const int byte = block[16 + 32 * g + (w & 31)];
  const int q = u == 0 ? (byte & 15) : (byte >> 4);
  int scale, minimum;
  q5k_scale_min(block + 4, 2 * g + u, &scale, &minimum);
  return half_at(block) * (float)scale * (float)q - half_at(block + 2) * (float)minimum;
}

__device__ __forceinline__ float q5k_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 176;
  const int w = (int)(absolute & 255);
  const int g = w >> 6, u = (w & 63) >> 5;
  const int byte = block[48 + 32 * g + (w & 31)];
  int q = u == 0 ? (byte & 15) : (byte >> 4);
  if ((block[16 + (w & 31)] >> (2 * g + u)) & 1) q += 16;
  int scale, minimum;
  q5k_scale_min(block + 4, 2 * g + u, &scale, &minimum);
  return half_at(block) * (float)scale * (float)q - half_at(block + 2) * (float)minimum;
}

__device__ __forceinline__ float q6k_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 210;
  const int w = (int)(absolute & 255);
  const int h = w >> 7, r = w & 127, l = r & 31, L = r >> 5;
  const int byte = block[64 * h + l + ((L & 1) ? 32 : 0)];
  const int nibble = L < 2 ? (byte & 15) : (byte >> 4);
  const int q = (nibble | (((block[128 + 32 * h + l] >> (2 * L)) & 3) << 4)) - 32;
  const int scale = (signed char)block[192 + 8 * h + (l >> 4) + 2 * L];
  return half_at(block + 208) * (float)scale * (float)q;
}

__device__ __forceinline__ float ggml_q4_0_load(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 5) * 18;
  const int within = (int)(absolute & 31);
  const int byte = block[2 + (within & 15)];
  const int q = within < 16 ? (byte & 15) : (byte >> 4);
  return (float)(q - 8) * half_at(block);
}

__device__ __forceinline__ float q20_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 6) * 18;
  const int within = (int)(absolute & 63);
  const int code = (block[2 + (within >> 2)] >> (2 * (within & 3))) & 3;
  return half_at(block) * (float)(code - 1);
}

// Q8_0 on float activations: code times d of a 34-byte block.
__device__ __forceinline__ float q80_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 5) * 34;
  return (float)(signed char)block[2 + (absolute & 31)] * half_at(block);
}

__device__ __forceinline__ float f32_head_value(const unsigned char* packed, long long absolute) {
  return reinterpret_cast<const float*>(packed)[absolute];
}

__device__ __forceinline__ float bf16_bits_value(unsigned short bits) {
  return __uint_as_float((unsigned int)bits << 16);
}

// --- bf16 rows ---------------------------------------------------------------

// Eight bf16 weights of one 16-byte load times eight activations, summed in
// element order. The low element of a word is word << 16, the high one the
// word with its low half cleared: no conversion instruction.
__device__ __forceinline__ float bf16_dot8(uint4 weights, const float* vector) {
  const unsigned int words[4] = {weights.x, weights.y, weights.z, weights.w};
  float sum = 0.0f;
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    sum += __uint_as_float(words[k] << 16) * vector[2 * k];
    sum += __uint_as_float(words[k] & 0xffff0000u) * vector[2 * k + 1];
  }
  return sum;
}

__device__ __forceinline__ bool bf16_vectorizable(const unsigned short* row, const float* vector,
                                                  int columns) {
  return (columns & 7) == 0 && ((unsigned long long)(const void*)row & 15ull) == 0 &&
         ((unsigned long long)(const void*)vector & 15ull) == 0;
}

// This thread's share of one bf16 row's dot: 16-byte steps first, step,
// first + step, ... when the row allows, else elements first, first + step, ...
__device__ __forceinline__ float bf16_row_partial(const unsigned short* row, const float* vector,
                                                  int columns, int first, int step) {
  float sum = 0.0f;
  if (bf16_vectorizable(row, vector, columns)) {
    const uint4* words = reinterpret_cast<const uint4*>(row);
    for (int s = first; s < (columns >> 3); s += step) sum += bf16_dot8(words[s], vector + 8 * s);
  } else {
    for (int i = first; i < columns; i += step) sum += bf16_bits_value(row[i]) * vector[i];
  }
  return sum;
}

// --- octet decoders ------------------------------------------------------------
// Elements 8 * octet .. 8 * octet + 7 of the 256-element unit `block`.

__device__ __forceinline__ void q2k_octet(const unsigned char* packed, int block, int octet,
                                          float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 84;
  const int w = 8 * octet;
  const int h = w >> 7, r = w & 127, j = r >> 5, l = r & 31, s = l >> 4, e = l & 15;
  const int sc = base[8 * h + 2 * j + s];
  const float scale = half_at(base + 80) * (float)(sc & 15);
  const float offset = half_at(base + 82) * (float)(sc >> 4);
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    out[k] = scale * (float)((base[16 + 32 * h + 16 * s + e + k] >> (2 * j)) & 3) - offset;
  }
}

__device__ __forceinline__ void q40_octet(const unsigned char* packed, int block, int octet,
                                          float (&out)[8]) {
  const long long absolute_octet = (long long)block * 32 + octet;
  const unsigned char* base = packed + (absolute_octet >> 2) * 18;
  const int p = (int)(absolute_octet & 3);
  const float d = half_at(base);
  const unsigned char* codes = base + 2 + 8 * (p & 1);
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const int q = p < 2 ? (codes[k] & 15) : (codes[k] >> 4);
    out[k] = d * (float)(q - 8);
  }
}

__device__ __forceinline__ void q20_octet(const unsigned char* packed, int block, int octet,
                                          float (&out)[8]) {
  const long long absolute_octet = (long long)block * 32 + octet;
  const unsigned char* base = packed + (absolute_octet >> 3) * 18;
  const float d = half_at(base);
  const unsigned char* codes = base + 2 + 2 * (absolute_octet & 7);
#pragma unroll
  for (int k = 0; k < 8; ++k) out[k] = d * (float)(((codes[k >> 2] >> (2 * (k & 3))) & 3) - 1);
}

// --- Q8 group decoders ---------------------------------------------------------
// Group g of a super-block-addressed row: words[k] holds elements 4k .. 4k + 3
// of the group as signed bytes, element 4k lowest. The real weight of element
// e is scale * code - offset, scale and offset taken from the low half
// (elements 0..15) or the high half (16..31).

__device__ __forceinline__ void q2k_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                              float* scale_low, float* scale_high, float* offset_low,
                                              float* offset_high) {
  const unsigned char* base = row_data + (long long)(group >> 3) * 84;
  const int t = group & 7, h = t >> 2, j = t & 3;
#pragma unroll
  for (int k = 0; k < 8; ++k) words[k] = (load_word4(base + 16 + 32 * h + 4 * k) >> (2 * j)) & 0x03030303;
  const int sc0 = base[8 * h + 2 * j];
  const int sc1 = base[8 * h + 2 * j + 1];
  const float d = half_at(base + 80);
  const float dmin = half_at(base + 82);
  *scale_low = d * (float)(sc0 & 15);
  *scale_high = d * (float)(sc1 & 15);
  *offset_low = dmin * (float)(sc0 >> 4);
  *offset_high = dmin * (float)(sc1 >> 4);
}

__device__ __forceinline__ void q3k_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                              float* scale_low, float* scale_high) {
  const unsigned char* base = row_data + (long long)(group >> 3) * 110;
  const int t = group & 7, h = t >> 2, j = t & 3;
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const unsigned int low = ((unsigned int)load_word2(base + 32 + 32 * h + 4 * k) >> (2 * j)) & 0x03030303u;
    const unsigned int high = (((unsigned int)load_word2(base + 4 * k) >> (4 * h + j)) & 0x01010101u) << 2;
    words[k] = (int)__vsub4(low | high, 0x04040404u);
  }
  const float d = half_at(base + 108);
  *scale_low = d * (float)(q3k_scale(base + 96, 8 * h + 2 * j) - 32);
  *scale_high = d * (float)(q3k_scale(base + 96, 8 * h + 2 * j + 1) - 32);
}

__device__ __forceinline__ void q4k_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                              float* scale_low, float* scale_high, float* offset_low,
                                              float* offset_high) {
  const unsigned char* base = row_data + (long long)(group >> 3) * 144;
  const int t = group & 7;
  load_words16(base + 16 + 32 * (t >> 1), words);
  const int shift = 4 * (t & 1);
#pragma unroll
  for (int k = 0; k < 8; ++k) words[k] = (int)(((unsigned int)words[k] >> shift) & 0x0f0f0f0fu);
  int scale, minimum;
  q5k_scale_min(base + 4, t, &scale, &minimum);
  *scale_low = *scale_high = half_at(base) * (float)scale;
  *offset_low = *offset_high = half_at(base + 2) * (float)minimum;
}

__device__ __forceinline__ void q5k_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                              float* scale_low, float* scale_high, float* offset_low,
                                              float* offset_high) {
  const unsigned char* base = row_data + (long long)(group >> 3) * 176;
  const int t = group & 7;
  int high_bits[8];
  load_words16(base + 16, high_bits);
  load_words16(base + 48 + 32 * (t >> 1), words);
  const int shift = 4 * (t & 1);
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    words[k] = (int)((((unsigned int)words[k] >> shift) & 0x0f0f0f0fu) |
                     ((((unsigned int)high_bits[k] >> t) & 0x01010101u) << 4));
  }
  int scale, minimum;
  q5k_scale_min(base + 4, t, &scale, &minimum);
  *scale_low = *scale_high = half_at(base) * (float)scale;
  *offset_low = *offset_high = half_at(base + 2) * (float)minimum;
}

__device__ __forceinline__ void q6k_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                              float* scale_low, float* scale_high) {
  const unsigned char* base = row_data + (long long)(group >> 3) * 210;
  const int t = group & 7, h = t >> 2, L = t & 3;
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const unsigned int low =
        ((unsigned int)load_word2(base + 64 * h + 32 * (L & 1) + 4 * k) >> (4 * (L >> 1))) & 0x0f0f0f0fu;
    const unsigned int high = (((unsigned int)load_word2(base + 128 + 32 * h + 4 * k) >> (2 * L)) & 0x03030303u)
                              << 4;
    words[k] = (int)__vsub4(low | high, 0x20202020u);
  }
  const float d = half_at(base + 208);
  *scale_low = d * (float)(signed char)base[192 + 8 * h + 2 * L];
  *scale_high = d * (float)(signed char)base[192 + 8 * h + 2 * L + 1];
}

// Q8_0 in units of eight 34-byte blocks, read on the aligned 32-bit word grid
// (the row start is 4-byte aligned): an even block starts on a word, so its
// codes straddle nine words; an odd block's codes start on a word, its d being
// the high half of the word before.
__device__ __forceinline__ void q80_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                              float* scale_low, float* scale_high) {
  const unsigned char* block = row_data + (long long)group * 34;
  unsigned short d_bits;
  if ((group & 1) == 0) {
    const unsigned int* w = reinterpret_cast<const unsigned int*>(block);
    unsigned int previous = w[0];
    d_bits = (unsigned short)(previous & 0xffffu);
#pragma unroll
    for (int k = 0; k < 8; ++k) {
      const unsigned int next = w[k + 1];
      words[k] = (int)((next << 16) | (previous >> 16));
      previous = next;
    }
  } else {
    const unsigned int* w = reinterpret_cast<const unsigned int*>(block + 2);
    d_bits = (unsigned short)(w[-1] >> 16);
#pragma unroll
    for (int k = 0; k < 8; ++k) words[k] = (int)w[k];
  }
  *scale_low = *scale_high = __half2float(__ushort_as_half(d_bits));
}

// --- Q8 group dots ---------------------------------------------------------------

// The 32 codes of activation group g as eight words (16-byte aligned).
__device__ __forceinline__ void q8_activation_words(const signed char* vector, int group, int (&x)[8]) {
  load_words16(vector + 32 * (long long)group, x);
}

// One group's real dot from its decoded words: the combination the multi-row
// kernels use too, so a token alone and in a batch sees the same group value.
__device__ __forceinline__ float q8_group_symmetric(const int (&words)[8], const int (&x)[8], float scale_low,
                                                    float scale_high, float activation_scale) {
  int dot_low = 0, dot_high = 0;
#pragma unroll
  for (int k = 0; k < 4; ++k) dot_low = __dp4a(words[k], x[k], dot_low);
#pragma unroll
  for (int k = 4; k < 8; ++k) dot_high = __dp4a(words[k], x[k], dot_high);
  return ((float)dot_low * scale_low + (float)dot_high * scale_high) * activation_scale;
}

__device__ __forceinline__ float q8_group_with_minimum(const int (&words)[8], const int (&x)[8], float scale_low,
                                                       float scale_high, float offset_low, float offset_high,
                                                       float activation_scale) {
  int dot_low = 0, dot_high = 0, sum_low = 0, sum_high = 0;
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    dot_low = __dp4a(words[k], x[k], dot_low);
    sum_low = __dp4a(0x01010101, x[k], sum_low);
  }
#pragma unroll
  for (int k = 4; k < 8; ++k) {
    dot_high = __dp4a(words[k], x[k], dot_high);
    sum_high = __dp4a(0x01010101, x[k], sum_high);
  }
  return ((float)dot_low * scale_low - (float)sum_low * offset_low + (float)dot_high * scale_high -
          (float)sum_high * offset_high) *
         activation_scale;
}

#define TEMBRISOL_Q8_GROUP_SYMMETRIC(name, decode_fn)                                                 \
  __device__ __forceinline__ float name(const unsigned char* row_data, const signed char* vector,     \
                                        const __half* vector_scales, int group) {                     \
    int words[8], x[8];                                                                               \
    float scale_low, scale_high;                                                                      \
    decode_fn(row_data, group, words, &scale_low, &scale_high);                                       \
    q8_activation_words(vector, group, x);                                                            \
    return q8_group_symmetric(words, x, scale_low, scale_high, __half2float(vector_scales[group]));   \
  }

#define TEMBRISOL_Q8_GROUP_WITH_MINIMUM(name, decode_fn)                                              \
  __device__ __forceinline__ float name(const unsigned char* row_data, const signed char* vector,     \
                                        const __half* vector_scales, int group) {                     \
    int words[8], x[8];                                                                               \
    float scale_low, scale_high, offset_low, offset_high;                                             \
    decode_fn(row_data, group, words, &scale_low, &scale_high, &offset_low, &offset_high);            \
    q8_activation_words(vector, group, x);                                                            \
    return q8_group_with_minimum(words, x, scale_low, scale_high, offset_low, offset_high,            \
                                 __half2float(vector_scales[group]));                                 \
  }

TEMBRISOL_Q8_GROUP_WITH_MINIMUM(q2k_q8_group, q2k_q8_decode)
TEMBRISOL_Q8_GROUP_SYMMETRIC(q3k_q8_group, q3k_q8_decode)
TEMBRISOL_Q8_GROUP_WITH_MINIMUM(q4k_q8_group, q4k_q8_decode)
TEMBRISOL_Q8_GROUP_WITH_MINIMUM(q5k_q8_group, q5k_q8_decode)
TEMBRISOL_Q8_GROUP_SYMMETRIC(q6k_q8_group, q6k_q8_decode)
TEMBRISOL_Q8_GROUP_SYMMETRIC(q80_q8_group, q80_q8_decode)

// --- warp row dots -------------------------------------------------------------
// This lane's partial of one row's dot; all 32 lanes of the warp call together
// (scales travel by shuffle).

// Whole super-blocks only: a row whose length is not a multiple of 256 loses
// its tail.
__device__ __forceinline__ float q5k_row_dot_warp(const unsigned char* packed, const float* vector, int row,
                                                  int input_size, int lane) {
  const int blocks = input_size >> 8;
  const unsigned char* row_data = packed + (long long)row * blocks * 176;
  float partial = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const unsigned char* base = row_data + (long long)b * 176;
    const float d = half_at(base);
    const float dmin = half_at(base + 2);
    int scale = 0, minimum = 0;
    if (lane < 8) q5k_scale_min(base + 4, lane, &scale, &minimum);
    const int high = base[16 + lane];
    const float* x = vector + 256 * b;
#pragma unroll
    for (int g = 0; g < 4; ++g) {
      const int byte = base[48 + 32 * g + lane];
#pragma unroll
      for (int u = 0; u < 2; ++u) {
        const int index = 2 * g + u;
        const int s = __shfl_sync(0xffffffffu, scale, index);
        const int m = __shfl_sync(0xffffffffu, minimum, index);
        const int q = (u == 0 ? (byte & 15) : (byte >> 4)) | (((high >> index) & 1) << 4);
        partial = fmaf(d * (float)(s * q) - dmin * (float)m, x[64 * g + 32 * u + lane], partial);
      }
    }
  }
  return partial;
}

__device__ __forceinline__ float q6k_row_dot_warp(const unsigned char* packed, const float* vector, int row,
                                                  int input_size, int lane) {
  float partial = 0.0f;
  if ((input_size & 255) != 0) {
    const long long start = (long long)row * input_size;
    for (int i = lane; i < input_size; i += 32) partial += q6k_value(packed, start + i) * vector[i];
    return partial;
  }
  const int blocks = input_size >> 8;
  const unsigned char* row_data = packed + (long long)row * blocks * 210;
  for (int b = 0; b < blocks; ++b) {
    const unsigned char* base = row_data + (long long)b * 210;
    const int scale = lane < 16 ? (int)(signed char)base[192 + lane] : 0;
    float d = lane == 0 ? half_at(base + 208) : 0.0f;
    d = __shfl_sync(0xffffffffu, d, 0);
    const int ql[4] = {base[lane], base[32 + lane], base[64 + lane], base[96 + lane]};
    const int qh[2] = {base[128 + lane], base[160 + lane]};
    const float* x = vector + 256 * b;
    float block_partial = 0.0f;
#pragma unroll
    for (int half = 0; half < 2; ++half) {
#pragma unroll
      for (int segment = 0; segment < 4; ++segment) {
        const int byte = ql[2 * half + (segment & 1)];
        const int nibble = segment < 2 ? (byte & 15) : (byte >> 4);
        const int q = (nibble | (((qh[half] >> (2 * segment)) & 3) << 4)) - 32;
        const int s = __shfl_sync(0xffffffffu, scale, 8 * half + (lane >> 4) + 2 * segment);
        block_partial = fmaf((float)(s * q), x[128 * half + 32 * segment + lane], block_partial);
      }
    }
    partial = fmaf(d, block_partial, partial);
  }
  return partial;
}
