// IQ decoders that work on a run of weights sharing one grid lookup and one
// scale:
//  - octet decoders (`<type>_octet`): the eight float weights of an octet,
//    equal to eight per-value decodes;
//  - group decoders (`<type>_q8_decode`): a 32-value group as eight int8x4
//    words (word k holds values 4k .. 4k + 3, lowest byte first) and the
//    scales of its low and high 16 values, which already carry d and every
//    constant factor, so a weight is its byte times its half's scale;
//  - group dots (`<type>_q8_group`): a group's whole contribution against its
//    block of Q8 activations;
//  - table-staged group decoders (`<type>_q8_decode_t`) reading the codebook
//    from a block's shared copy made by `<type>_q8_tables`.
//
// Every grid magnitude fits a signed byte, so a group is eight __dp4a. IQ1
// types fold their delta into the integers: scale * (w +- 1/8) is exactly
// (scale / 8) * (8w +- 1), so IQ1 behaves as a symmetric format downstream.
// Groups are addressed from a row's start: super-block `group >> 3`, group
// `group & 7` inside it (IQ4_NL: one 18-byte block per group).

// A 32-bit word at an address known to be 2-byte aligned only.
__device__ __forceinline__ unsigned int load_u32_2aligned(const unsigned char* p) {
  return (unsigned int)load_word2(p);
}

// A 7-bit sign selector with bit 7 set to its parity (the sign table's entry,
// computed), in all four bytes.
__device__ __forceinline__ unsigned int iq2xxs_unpack_signs(unsigned int selector) {
  return (selector | ((unsigned int)(__popc(selector) & 1) << 7)) * 0x01010101u;
}

// A four-value pattern with the bytes negated whose sign bit is set. `signs`
// holds the octet's sign byte in every byte; `lanes` picks the bits of values
// 0-3 (0x08040201) or 4-7 (0x80402010) of the octet.
__device__ __forceinline__ int iq_signed_word(unsigned int pattern, unsigned int signs, unsigned int lanes) {
  const unsigned int mask = __vcmpne4(signs & lanes, 0u);
  return (int)__vsub4(pattern ^ mask, mask);
}

// An octet's two words from a 64-bit grid entry and its sign byte.
__device__ __forceinline__ void iq_signed_octet(unsigned long long entry, unsigned int signs, int* low, int* high) {
  *low = iq_signed_word((unsigned int)entry, signs, 0x08040201u);
  *high = iq_signed_word((unsigned int)(entry >> 32), signs, 0x80402010u);
}

// IQ1 octet: each grid byte w (-1, 0, 1) becomes 8w, then the delta's sign
// word (0x01010101 or 0xffffffff) is added per byte; nothing crosses a byte.
__device__ __forceinline__ void iq1s_q8_words(unsigned long long entry, unsigned int sign_word, int* low, int* high) {
  *low = (int)__vadd4(((unsigned int)entry << 3) & 0xf8f8f8f8u, sign_word);
  *high = (int)__vadd4(((unsigned int)(entry >> 32) << 3) & 0xf8f8f8f8u, sign_word);
}

// IQ4 levels of four code nibbles (one per byte), as their signed bytes.
__device__ __forceinline__ int iq4_level_word(unsigned int nibbles) {
  unsigned int word = 0;
#pragma unroll
  for (int b = 0; b < 4; ++b) word |= (unsigned int)(unsigned char)kIq4nlValues[(nibbles >> (8 * b)) & 15] << (8 * b);
  return (int)word;
}

// Integer dots of a decoded group with an activation group: the low half
// (words 0-3) and the high half (words 4-7).
__device__ __forceinline__ void iq_dot_halves(const int (&words)[8], const int (&x)[8], int* low, int* high) {
  int dot_low = 0, dot_high = 0;
#pragma unroll
  for (int k = 0; k < 4; ++k) dot_low = __dp4a(words[k], x[k], dot_low);
#pragma unroll
  for (int k = 4; k < 8; ++k) dot_high = __dp4a(words[k], x[k], dot_high);
  *low = dot_low;
  *high = dot_high;
}

__device__ __forceinline__ const unsigned char* iq_group_block(const unsigned char* row_data, int group, int bytes) {
  return row_data + (long long)(group >> 3) * bytes;
}

// --- group words per type ------------------------------------------------------
// `t` is the group inside its super-block; each returns what the scales need.

// IQ2_XXS: returns the group's high word (selectors, scale in bits 28-31).
__device__ __forceinline__ unsigned int iq2xxs_words(const unsigned char* block, int t,
                                                     const unsigned long long* grid, int (&words)[8]) {
  const unsigned int indices = load_u32_2aligned(block + 2 + 8 * t);
  const unsigned int high = load_u32_2aligned(block + 6 + 8 * t);
#pragma unroll
  for (int q = 0; q < 4; ++q) {
    iq_signed_octet(grid[(indices >> (8 * q)) & 255], iq2xxs_unpack_signs((high >> (7 * q)) & 127),
                    &words[2 * q], &words[2 * q + 1]);
  }
  return high;
}

__device__ __forceinline__ void iq2xs_words(const unsigned char* block, int t, int (&words)[8]) {
#pragma unroll
  for (int q = 0; q < 4; ++q) {
    const unsigned int word = iq_u16(block + 2 + 2 * (4 * t + q));
    iq_signed_octet(kIq2xsGrid[word & 511], (unsigned int)kIq2xxsSigns[word >> 9] * 0x01010101u, &words[2 * q],
                    &words[2 * q + 1]);
  }
}

__device__ __forceinline__ void iq2s_words(const unsigned char* block, int t, int (&words)[8]) {
  const int qh = block[66 + t];
#pragma unroll
  for (int q = 0; q < 4; ++q) {
    const int octet = 4 * t + q;
    const int index = block[2 + octet] | (((qh >> (2 * q)) & 3) << 8);
    iq_signed_octet(kIq2sGrid[index], (unsigned int)block[34 + octet] * 0x01010101u, &words[2 * q],
                    &words[2 * q + 1]);
  }
}

// IQ3_XXS: returns the group's scales word (selectors, scale in bits 28-31).
__device__ __forceinline__ unsigned int iq3xxs_words(const unsigned char* block, int t, const unsigned int* grid,
                                                     const unsigned char* signs, int (&words)[8]) {
  const unsigned int indices[2] = {load_u32_2aligned(block + 2 + 8 * t), load_u32_2aligned(block + 6 + 8 * t)};
  const unsigned int scales = load_u32_2aligned(block + 66 + 4 * t);
#pragma unroll
  for (int q = 0; q < 4; ++q) {
    const unsigned int pair = indices[q >> 1] >> (16 * (q & 1));
    const unsigned int sign_word = (unsigned int)signs[(scales >> (7 * q)) & 127] * 0x01010101u;
    words[2 * q] = iq_signed_word(grid[pair & 255], sign_word, 0x08040201u);
    words[2 * q + 1] = iq_signed_word(grid[(pair >> 8) & 255], sign_word, 0x80402010u);
  }
  return scales;
}

__device__ __forceinline__ void iq3s_words(const unsigned char* block, int t, int (&words)[8]) {
  const int qh = block[66 + t];
#pragma unroll
  for (int step = 0; step < 8; ++step) {
    const int index = block[2 + 8 * t + step] | (((qh >> step) & 1) << 8);
    const unsigned int sign_word = (unsigned int)block[74 + 4 * t + (step >> 1)] * 0x01010101u;
    words[step] = iq_signed_word(kIq3sGrid[index], sign_word, (step & 1) ? 0x80402010u : 0x08040201u);
  }
}

// 16 code bytes: words 0-3 take the low nibbles (values 0-15), words 4-7 the
// high nibbles (values 16-31).
__device__ __forceinline__ void iq4_words(const unsigned int (&codes)[4], int (&words)[8]) {
#pragma unroll
  for (int step = 0; step < 4; ++step) {
    words[step] = iq4_level_word(codes[step] & 0x0f0f0f0fu);
    words[step + 4] = iq4_level_word((codes[step] >> 4) & 0x0f0f0f0fu);
  }
}

// IQ1_S: returns the group's qh word (index bits, scale, delta sign).
__device__ __forceinline__ unsigned int iq1s_words(const unsigned char* block, int t, int (&words)[8]) {
  const unsigned int qh = iq_u16(block + 34 + 2 * t);
  const unsigned int indices = load_u32_2aligned(block + 2 + 4 * t);
  const unsigned int sign_word = (qh & 0x8000u) ? 0xffffffffu : 0x01010101u;
#pragma unroll
  for (int q = 0; q < 4; ++q) {
    const unsigned int index = ((indices >> (8 * q)) & 255) | (((qh >> (3 * q)) & 7) << 8);
    iq1s_q8_words(kIq1sGrid[index], sign_word, &words[2 * q], &words[2 * q + 1]);
  }
  return qh;
}

// --- group decoders --------------------------------------------------------------

__device__ __forceinline__ void iq2xxs_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                                 float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 66);
  const unsigned int high = iq2xxs_words(block, group & 7, kIq2xxsGrid, words);
  *scale_low = *scale_high = (float)((high >> 27) | 1u) * 0.125f * half_at(block);
}

// Two 16-value halves with their own 4-bit scales: (0.5 + s) * d / 4.
__device__ __forceinline__ void iq2_half_scales(const unsigned char* block, int scale_byte, float* scale_low,
                                                float* scale_high) {
  const float base = half_at(block) * 0.25f;
  *scale_low = (0.5f + (float)(scale_byte & 15)) * base;
  *scale_high = (0.5f + (float)(scale_byte >> 4)) * base;
}

__device__ __forceinline__ void iq2xs_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                                float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 74);
  iq2xs_words(block, group & 7, words);
  iq2_half_scales(block, block[66 + (group & 7)], scale_low, scale_high);
}

__device__ __forceinline__ void iq2s_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                               float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 82);
  iq2s_words(block, group & 7, words);
  iq2_half_scales(block, block[74 + (group & 7)], scale_low, scale_high);
}

__device__ __forceinline__ float iq3xxs_scale(const unsigned char* block, unsigned int scales) {
  return half_at(block) * (0.5f + (float)(scales >> 28)) * 0.5f;
}

__device__ __forceinline__ void iq3xxs_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                                 float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 98);
  const unsigned int scales = iq3xxs_words(block, group & 7, kIq3xxsGrid, kIq2xxsSigns, words);
  *scale_low = *scale_high = iq3xxs_scale(block, scales);
}

__device__ __forceinline__ float iq3s_scale(const unsigned char* block, int t) {
  const int byte = block[106 + (t >> 1)];
  return half_at(block) * (float)(1 + 2 * ((t & 1) ? (byte >> 4) : (byte & 15)));
}

__device__ __forceinline__ void iq3s_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                               float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 110);
  iq3s_words(block, group & 7, words);
  *scale_low = *scale_high = iq3s_scale(block, group & 7);
}

// IQ4_XS super-blocks are 136 bytes, so a group's codes (at 8 + 16t) are
// 8-byte aligned and load as words.
__device__ __forceinline__ void iq4xs_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                                float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 136);
  const unsigned char* codes = block + 8 + 16 * (group & 7);
  const unsigned int c[4] = {(unsigned int)load_word4(codes), (unsigned int)load_word4(codes + 4),
                             (unsigned int)load_word4(codes + 8), (unsigned int)load_word4(codes + 12)};
  iq4_words(c, words);
  *scale_low = *scale_high = half_at(block) * (float)iq4xs_group_scale(block, group & 7);
}

// IQ4_NL: the group is one 18-byte block (2-byte aligned).
__device__ __forceinline__ void iq4nl_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                                float* scale_low, float* scale_high) {
  const unsigned char* block = row_data + (long long)group * 18;
  const unsigned int c[4] = {load_u32_2aligned(block + 2), load_u32_2aligned(block + 6),
                             load_u32_2aligned(block + 10), load_u32_2aligned(block + 14)};
  iq4_words(c, words);
  *scale_low = *scale_high = half_at(block);
}

__device__ __forceinline__ float iq1s_scale(const unsigned char* block, unsigned int qh) {
  return half_at(block) * (float)(2 * (int)((qh >> 12) & 7) + 1) * 0.125f;
}

__device__ __forceinline__ void iq1s_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                               float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 50);
  const unsigned int qh = iq1s_words(block, group & 7, words);
  *scale_low = *scale_high = iq1s_scale(block, qh);
}

// IQ1_M: a delta sign per octet; a 3-bit scale per 16 values of the group's
// scale word, 6 bits per group.
__device__ __forceinline__ void iq1m_q8_decode(const unsigned char* row_data, int group, int (&words)[8],
                                               float* scale_low, float* scale_high) {
  const unsigned char* block = iq_group_block(row_data, group, 56);
  const int t = group & 7;
  const unsigned int indices = (unsigned int)load_word4(block + 4 * t);
#pragma unroll
  for (int q = 0; q < 4; ++q) {
    const int qh = block[32 + 2 * t + (q >> 1)];
    const int bits = (q & 1) ? (qh >> 4) : qh;
    const unsigned int index = ((indices >> (8 * q)) & 255) | ((unsigned int)(bits & 7) << 8);
    iq1s_q8_words(kIq1sGrid[index], (bits & 8) ? 0xffffffffu : 0x01010101u, &words[2 * q], &words[2 * q + 1]);
  }
  const float eighth = iq1m_scale(block) * 0.125f;
  const unsigned int word = iq_u16(block + 48 + 2 * (t >> 1));
  const int shift = 6 * (t & 1);
  *scale_low = eighth * (float)(2 * (int)((word >> shift) & 7) + 1);
  *scale_high = eighth * (float)(2 * (int)((word >> (shift + 3)) & 7) + 1);
}

// --- table-staged group decoders ---------------------------------------------------
// The copier runs on every thread of the block (each copies its share); the
// caller puts a block barrier between the copy and the first decode. IQ1_S
// stages nothing: its 16 KiB grid stays in global memory.

__device__ __forceinline__ void iq2xxs_q8_tables(unsigned char* tables) {
  unsigned long long* grid = reinterpret_cast<unsigned long long*>(tables);
  for (int i = threadIdx.x; i < 256; i += blockDim.x) grid[i] = kIq2xxsGrid[i];
}

__device__ __forceinline__ void iq3xxs_q8_tables(unsigned char* tables) {
  unsigned int* grid = reinterpret_cast<unsigned int*>(tables);
  for (int i = threadIdx.x; i < 256; i += blockDim.x) grid[i] = kIq3xxsGrid[i];
  for (int i = threadIdx.x; i < 128; i += blockDim.x) tables[1024 + i] = kIq2xxsSigns[i];
}

__device__ __forceinline__ void iq1s_q8_tables(unsigned char* tables) { (void)tables; }

__device__ __forceinline__ void iq2xxs_q8_decode_t(const unsigned char* row_data, int group, int (&words)[8],
                                                   float* scale_low, float* scale_high, const unsigned char* tables) {
  const unsigned char* block = iq_group_block(row_data, group, 66);
  const unsigned int high =
      iq2xxs_words(block, group & 7, reinterpret_cast<const unsigned long long*>(tables), words);
  *scale_low = *scale_high = (float)((high >> 27) | 1u) * 0.125f * half_at(block);
}

__device__ __forceinline__ void iq3xxs_q8_decode_t(const unsigned char* row_data, int group, int (&words)[8],
                                                   float* scale_low, float* scale_high, const unsigned char* tables) {
  const unsigned char* block = iq_group_block(row_data, group, 98);
  const unsigned int scales =
      iq3xxs_words(block, group & 7, reinterpret_cast<const unsigned int*>(tables), tables + 1024, words);
  *scale_low = *scale_high = iq3xxs_scale(block, scales);
}

__device__ __forceinline__ void iq1s_q8_decode_t(const unsigned char* row_data, int group, int (&words)[8],
                                                 float* scale_low, float* scale_high, const unsigned char* tables) {
  (void)tables;
  iq1s_q8_decode(row_data, group, words, scale_low, scale_high);
}

// --- group dots --------------------------------------------------------------------
// A group against activation block `group` (16-byte aligned codes, f16 scale).

__device__ __forceinline__ float iq2xxs_q8_group(const unsigned char* row_data, const signed char* vector,
                                                 const __half* vector_scales, int group) {
  const unsigned char* block = iq_group_block(row_data, group, 66);
  int words[8], x[8], low, high_dot;
  const unsigned int high = iq2xxs_words(block, group & 7, kIq2xxsGrid, words);
  q8_activation_words(vector, group, x);
  iq_dot_halves(words, x, &low, &high_dot);
  return (float)((low + high_dot) * (int)((high >> 27) | 1u)) * 0.125f * half_at(block) *
         __half2float(vector_scales[group]);
}

// IQ2_XS and IQ2_S: each 16-value half with its own scale; one dot over all
// 32 values would give one half the other's scale.
__device__ __forceinline__ float iq2_halves_group(const unsigned char* block, int scale_byte, const int (&words)[8],
                                                  const signed char* vector, const __half* vector_scales, int group) {
  int x[8], low, high;
  q8_activation_words(vector, group, x);
  iq_dot_halves(words, x, &low, &high);
  return ((float)low * (0.5f + (float)(scale_byte & 15)) + (float)high * (0.5f + (float)(scale_byte >> 4))) * 0.25f *
         half_at(block) * __half2float(vector_scales[group]);
}

__device__ __forceinline__ float iq2xs_q8_group(const unsigned char* row_data, const signed char* vector,
                                                const __half* vector_scales, int group) {
  const unsigned char* block = iq_group_block(row_data, group, 74);
  int words[8];
  iq2xs_words(block, group & 7, words);
  return iq2_halves_group(block, block[66 + (group & 7)], words, vector, vector_scales, group);
}

__device__ __forceinline__ float iq2s_q8_group(const unsigned char* row_data, const signed char* vector,
                                               const __half* vector_scales, int group) {
  const unsigned char* block = iq_group_block(row_data, group, 82);
  int words[8];
  iq2s_words(block, group & 7, words);
  return iq2_halves_group(block, block[74 + (group & 7)], words, vector, vector_scales, group);
}

// The one-scale groups: float(dot) times the group's scale times the
// activation scale.
__device__ __forceinline__ int iq_group_dot(const int (&words)[8], const signed char* vector, int group) {
  int x[8], low, high;
  q8_activation_words(vector, group, x);
  iq_dot_halves(words, x, &low, &high);
  return low + high;
}

__device__ __forceinline__ float iq3xxs_q8_group(const unsigned char* row_data, const signed char* vector,
                                                 const __half* vector_scales, int group) {
  const unsigned char* block = iq_group_block(row_data, group, 98);
  int words[8];
  const unsigned int scales = iq3xxs_words(block, group & 7, kIq3xxsGrid, kIq2xxsSigns, words);
  return (float)iq_group_dot(words, vector, group) * iq3xxs_scale(block, scales) * __half2float(vector_scales[group]);
}

__device__ __forceinline__ float iq3s_q8_group(const unsigned char* row_data, const signed char* vector,
                                               const __half* vector_scales, int group) {
  const unsigned char* block = iq_group_block(row_data, group, 110);
  int words[8];
  iq3s_words(block, group & 7, words);
  return (float)iq_group_dot(words, vector, group) * iq3s_scale(block, group & 7) * __half2float(vector_scales[group]);
}

__device__ __forceinline__ float iq4xs_q8_group(const unsigned char* row_data, const signed char* vector,
                                                const __half* vector_scales, int group) {
  int words[8];
  float scale_low, scale_high;
  iq4xs_q8_decode(row_data, group, words, &scale_low, &scale_high);
  const unsigned char* block = iq_group_block(row_data, group, 136);
  return __half2float(vector_scales[group]) * half_at(block) * (float)iq4xs_group_scale(block, group & 7) *
         (float)iq_group_dot(words, vector, group);
}

__device__ __forceinline__ float iq1s_q8_group(const unsigned char* row_data, const signed char* vector,
                                               const __half* vector_scales, int group) {
  const unsigned char* block = iq_group_block(row_data, group, 50);
  int words[8];
  const unsigned int qh = iq1s_words(block, group & 7, words);
  return iq1s_scale(block, qh) * (float)iq_group_dot(words, vector, group) * __half2float(vector_scales[group]);
}

// IQ1_M: the multi-row kernels' combination of a decoded group.
__device__ __forceinline__ float iq1m_q8_group(const unsigned char* row_data, const signed char* vector,
                                               const __half* vector_scales, int group) {
  int words[8], x[8];
  float scale_low, scale_high;
  iq1m_q8_decode(row_data, group, words, &scale_low, &scale_high);
  q8_activation_words(vector, group, x);
  return q8_group_symmetric(words, x, scale_low, scale_high, __half2float(vector_scales[group]));
}

// --- octet decoders ----------------------------------------------------------------
// Values 8 * octet .. 8 * octet + 7 of 256-value super-block `block`, each the
// float the per-value decoder gives.

__device__ __forceinline__ void iq2xxs_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 66;
  const unsigned char* group = base + 2 + 8 * (octet >> 2);
  const unsigned int high = iq_u16(group + 4) | (iq_u16(group + 6) << 16);
  const int part = octet & 3;
  const float scale = half_at(base) * (0.5f + (float)(high >> 28)) * 0.25f;
  const unsigned long long entry = kIq2xxsGrid[group[part]];
  const int signs = kIq2xxsSigns[(high >> (7 * part)) & 127];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const float value = scale * (float)iq_grid_byte(entry, k);
    out[k] = (signs >> k) & 1 ? -value : value;
  }
}

__device__ __forceinline__ void iq2xs_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 74;
  const unsigned int word = iq_u16(base + 2 + 2 * octet);
  const int scales = base[66 + (octet >> 2)];
  const float scale = half_at(base) * (0.5f + (float)((octet & 2) ? (scales >> 4) : (scales & 15))) * 0.25f;
  const unsigned long long entry = kIq2xsGrid[word & 511];
  const int signs = kIq2xxsSigns[word >> 9];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const float value = scale * (float)iq_grid_byte(entry, k);
    out[k] = (signs >> k) & 1 ? -value : value;
  }
}

__device__ __forceinline__ void iq2s_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 82;
  const int index = base[2 + octet] | (((base[66 + (octet >> 2)] >> (2 * (octet & 3))) & 3) << 8);
  const int scales = base[74 + (octet >> 2)];
  const float scale = half_at(base) * (0.5f + (float)((octet & 2) ? (scales >> 4) : (scales & 15))) * 0.25f;
  const unsigned long long entry = kIq2sGrid[index];
  const int signs = base[34 + octet];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const float value = scale * (float)iq_grid_byte(entry, k);
    out[k] = (signs >> k) & 1 ? -value : value;
  }
}

__device__ __forceinline__ void iq3xxs_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 98;
  const unsigned char* word_at = base + 66 + 4 * (octet >> 2);
  const unsigned int word = iq_u16(word_at) | (iq_u16(word_at + 2) << 16);
  const float scale = half_at(base) * (0.5f + (float)(word >> 28)) * 0.5f;
  const unsigned long long pattern =
      (unsigned long long)kIq3xxsGrid[base[2 + 2 * octet]] | ((unsigned long long)kIq3xxsGrid[base[3 + 2 * octet]] << 32);
  const int signs = kIq2xxsSigns[(word >> (7 * (octet & 3))) & 127];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const float value = scale * (float)iq_grid_byte(pattern, k);
    out[k] = (signs >> k) & 1 ? -value : value;
  }
}

__device__ __forceinline__ void iq3s_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 110;
  const int qh = base[66 + (octet >> 2)];
  const int first = 2 * octet;
  const unsigned long long pattern =
      (unsigned long long)kIq3sGrid[base[2 + first] | (((qh >> (first & 7)) & 1) << 8)] |
      ((unsigned long long)kIq3sGrid[base[3 + first] | (((qh >> ((first + 1) & 7)) & 1) << 8)] << 32);
  const float scale = iq3s_scale(base, octet >> 2);
  const int signs = base[74 + octet];
#pragma unroll
  for (int k = 0; k < 8; ++k) {
    const float value = scale * (float)iq_grid_byte(pattern, k);
    out[k] = (signs >> k) & 1 ? -value : value;
  }
}

// The eight code bytes of part p of an IQ4 group: bytes 8 * (p & 1) onwards,
// low nibbles for parts 0 and 1, high nibbles for parts 2 and 3.
__device__ __forceinline__ void iq4_octet_levels(const unsigned char* codes, int part, float scale, float (&out)[8]) {
  const unsigned char* bytes = codes + 8 * (part & 1);
  const int shift = part < 2 ? 0 : 4;
#pragma unroll
  for (int k = 0; k < 8; ++k) out[k] = scale * (float)kIq4nlValues[(bytes[k] >> shift) & 15];
}

__device__ __forceinline__ void iq4xs_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 136;
  const int group = octet >> 2;
  iq4_octet_levels(base + 8 + 16 * group, octet & 3, half_at(base) * (float)iq4xs_group_scale(base, group), out);
}

// The block argument counts 256 values, as every caller passes it; the 18-byte
// block is re-derived, so IQ4_NL rows need only be whole 32-value blocks.
__device__ __forceinline__ void iq4nl_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const long long absolute_octet = (long long)block * 32 + octet;
  const unsigned char* base = packed + (absolute_octet >> 2) * 18;
  iq4_octet_levels(base + 2, (int)(absolute_octet & 3), half_at(base), out);
}

__device__ __forceinline__ void iq1s_octet(const unsigned char* packed, int block, int octet, float (&out)[8]) {
  const unsigned char* base = packed + (long long)block * 50;
  const unsigned int qh = iq_u16(base + 34 + 2 * (octet >> 2));
  const int index = base[2 + octet] | (int)(((qh >> (3 * (octet & 3))) & 7) << 8);
  const float delta = (qh & 0x8000u) ? -0.125f : 0.125f;
  const float scale = half_at(base) * (float)(2 * (int)((qh >> 12) & 7) + 1);
  const unsigned long long entry = kIq1sGrid[index];
#pragma unroll
  for (int k = 0; k < 8; ++k) out[k] = scale * ((float)(signed char)iq_grid_byte(entry, k) + delta);
}
