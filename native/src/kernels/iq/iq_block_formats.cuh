// The IQ codebook weight types: their codebooks and per-value decoders.
//
// Block layouts are GGML's (little-endian fields, f16 scales); the decoders
// reproduce GGML's dequantization with the same float operations in the same
// order as the host's element readers (quant/block_formats.cpp), so the two
// agree to the bit. A decoder takes the tensor's first byte and the flat
// element index (64-bit, so matrices of 2^31 elements or more address
// correctly), redoes the block lookup, scale and grid lookup per call, and
// checks nothing.
//
// Blocks of 66, 74, 82, 98, 110 and 50 bytes are only 2-byte aligned, so
// their multi-byte fields are read as 16-bit loads.

// Codebooks, from the one generated table list. On the GPU they are global
// memory, not constant memory: the lanes of a warp look up different entries,
// which constant memory would serialise. The CPU build reads the library's
// own definitions (quant/iq_tables.h, through the prelude).
#ifndef TEMBRISOL_CPU_BUILD
#define TEMBRISOL_IQ_TABLE(ctype, name, count, ...) __device__ const ctype name[count] = {__VA_ARGS__};
#include "kernels/iq/iq_codebooks.inc"
#endif

// A little-endian 16-bit field at a 2-byte aligned address.
__device__ __forceinline__ unsigned int iq_u16(const unsigned char* p) {
  return *reinterpret_cast<const unsigned short*>(p);
}

// Byte k of a 64-bit grid entry (value k of its octet), or byte j of a 32-bit one.
__device__ __forceinline__ int iq_grid_byte(unsigned long long entry, int k) { return (int)((entry >> (8 * k)) & 255); }
__device__ __forceinline__ int iq_grid_byte32(unsigned int entry, int j) { return (int)((entry >> (8 * j)) & 255); }

// IQ1_M keeps no scale field: the f16 super-block scale is the top nibbles of
// its four scale words, word 0 giving the lowest nibble.
__device__ __forceinline__ float iq1m_scale(const unsigned char* block) {
  const unsigned int bits = (iq_u16(block + 48) >> 12) | ((iq_u16(block + 50) >> 8) & 0x00f0u) |
                            ((iq_u16(block + 52) >> 4) & 0x0f00u) | (iq_u16(block + 54) & 0xf000u);
  return __half2float(__ushort_as_half((unsigned short)bits));
}

// IQ2_XXS, 66 bytes: d, then per group four grid indices and a word of four
// 7-bit sign selectors and a 4-bit scale.
__device__ __forceinline__ float iq2xxs_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 66;
  const int within = (int)(absolute & 255);
  const unsigned char* group = block + 2 + 8 * (within >> 5);
  const unsigned int high = iq_u16(group + 4) | (iq_u16(group + 6) << 16);
  const int part = (within >> 3) & 3;
  const float scale = half_at(block) * (0.5f + (float)(high >> 28)) * 0.25f;
  const float value = scale * (float)iq_grid_byte(kIq2xxsGrid[group[part]], within & 7);
  return (kIq2xxsSigns[(high >> (7 * part)) & 127] >> (within & 7)) & 1 ? -value : value;
}

// IQ2_XS, 74 bytes: d, a 16-bit word per octet (9-bit grid index, 7-bit sign
// selector), a byte of two 4-bit scales per group.
__device__ __forceinline__ float iq2xs_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 74;
  const int within = (int)(absolute & 255);
  const unsigned int word = iq_u16(block + 2 + 2 * (within >> 3));
  const int scales = block[66 + (within >> 5)];
  const int s = (within & 16) ? (scales >> 4) : (scales & 15);
  const float scale = half_at(block) * (0.5f + (float)s) * 0.25f;
  const float value = scale * (float)iq_grid_byte(kIq2xsGrid[word & 511], within & 7);
  return (kIq2xxsSigns[word >> 9] >> (within & 7)) & 1 ? -value : value;
}

// IQ2_S, 82 bytes: d, low index bytes, literal sign bytes, two index bits per
// octet, a byte of two 4-bit scales per group.
__device__ __forceinline__ float iq2s_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 82;
  const int within = (int)(absolute & 255);
  const int octet = within >> 3;
  const int index = block[2 + octet] | (((block[66 + (within >> 5)] >> (2 * (octet & 3))) & 3) << 8);
  const int scales = block[74 + (within >> 5)];
  const int s = (within & 16) ? (scales >> 4) : (scales & 15);
  const float scale = half_at(block) * (0.5f + (float)s) * 0.25f;
  const float value = scale * (float)iq_grid_byte(kIq2sGrid[index], within & 7);
  return (block[34 + octet] >> (within & 7)) & 1 ? -value : value;
}

// IQ3_XXS, 98 bytes: d, a grid index per four values, then per group a word
// of four sign selectors and a 4-bit scale.
__device__ __forceinline__ float iq3xxs_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 98;
  const int within = (int)(absolute & 255);
  const unsigned char* word_at = block + 66 + 4 * (within >> 5);
  const unsigned int word = iq_u16(word_at) | (iq_u16(word_at + 2) << 16);
  const float scale = half_at(block) * (0.5f + (float)(word >> 28)) * 0.5f;
  const float value = scale * (float)iq_grid_byte32(kIq3xxsGrid[block[2 + (within >> 2)]], within & 3);
  return (kIq2xxsSigns[(word >> (7 * ((within >> 3) & 3))) & 127] >> (within & 7)) & 1 ? -value : value;
}

// IQ3_S, 110 bytes: d, low index bytes, one index bit per entry, literal sign
// bytes, a 4-bit scale per group (odd multipliers 1 + 2s).
__device__ __forceinline__ float iq3s_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 110;
  const int within = (int)(absolute & 255);
  const int entry = within >> 2;
  const int group = within >> 5;
  const int index = block[2 + entry] | (((block[66 + group] >> (entry & 7)) & 1) << 8);
  const int scales = block[106 + (group >> 1)];
  const int s = (group & 1) ? (scales >> 4) : (scales & 15);
  const float scale = half_at(block) * (float)(1 + 2 * s);
  const float value = scale * (float)iq_grid_byte32(kIq3sGrid[index], within & 3);
  return (block[74 + (within >> 3)] >> (within & 7)) & 1 ? -value : value;
}

// IQ4_NL, 18 bytes per 32 values: d and 16 bytes of two 4-bit level codes
// (value j in the low nibble of byte j, value j + 16 in its high nibble).
__device__ __forceinline__ float iq4nl_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 5) * 18;
  const int x = (int)(absolute & 31);
  const int code = x < 16 ? (block[2 + x] & 15) : (block[2 + x - 16] >> 4);
  return half_at(block) * (float)kIq4nlValues[code];
}

// IQ4_XS, 136 bytes: d, the high two bits and the low four bits of a signed
// 6-bit scale per group, then 16 code bytes per group as in IQ4_NL.
__device__ __forceinline__ int iq4xs_group_scale(const unsigned char* block, int group) {
  const int low = (block[4 + (group >> 1)] >> (4 * (group & 1))) & 15;
  const int high = (int)((iq_u16(block + 2) >> (2 * group)) & 3);
  return (low | (high << 4)) - 32;
}

__device__ __forceinline__ float iq4xs_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 136;
  const int within = (int)(absolute & 255);
  const int group = within >> 5;
  const int byte = block[8 + 16 * group + (within & 15)];
  const int code = (within & 16) ? (byte >> 4) : (byte & 15);
  return half_at(block) * (float)iq4xs_group_scale(block, group) * (float)kIq4nlValues[code];
}

// IQ1_S, 50 bytes: d, low index bytes, then per group a 16-bit word of three
// index bits per octet, a 3-bit scale and the sign of the group's delta.
__device__ __forceinline__ float iq1s_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 50;
  const int within = (int)(absolute & 255);
  const unsigned int qh = iq_u16(block + 34 + 2 * (within >> 5));
  const int octet = within >> 3;
  const int index = block[2 + octet] | (int)(((qh >> (3 * (octet & 3))) & 7) << 8);
  const float delta = (qh & 0x8000u) ? -0.125f : 0.125f;
  const float scale = half_at(block) * (float)(2 * (int)((qh >> 12) & 7) + 1);
  const int w = (signed char)iq_grid_byte(kIq1sGrid[index], within & 7);
  return scale * ((float)w + delta);
}

// IQ1_M, 56 bytes: low index bytes, a byte per octet pair (three index bits
// and a delta sign per octet), four scale words of 3-bit scales per 16 values.
__device__ __forceinline__ float iq1m_value(const unsigned char* packed, long long absolute) {
  const unsigned char* block = packed + (absolute >> 8) * 56;
  const int within = (int)(absolute & 255);
  const int octet = within >> 3;
  const int qh = block[32 + (within >> 4)];
  const int bits = (octet & 1) ? (qh >> 4) : qh;
  const int index = block[octet] | ((bits & 7) << 8);
  const float delta = (bits & 8) ? -0.125f : 0.125f;
  const int s = (int)((iq_u16(block + 48 + 2 * (within >> 6)) >> (3 * ((within >> 4) & 3))) & 7);
  const int w = (signed char)iq_grid_byte(kIq1sGrid[index], within & 7);
  return iq1m_scale(block) * (float)(2 * s + 1) * ((float)w + delta);
}
