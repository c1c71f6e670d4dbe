// Q4_0 matrices as small GEMMs on the AVX-512 VNNI byte dot product: the
// matrix is rewritten into groups of eight rows interleaved per 32 columns
// (one 64-byte load holds eight code bytes of each of eight rows), the
// activations are int8 codes with one f32 scale and one correction sum per
// 32 values, and the 4-bit codes (0 .. 15) enter the unsigned side of the
// dot product as they are: the Q4_0 offset of 8 leaves as 8 x (sum of the
// activation codes), stored with each block.
//
// Eight-row group of row group g and column block j, at byte
// (g * (n / 32) + j) * 144: bytes 0-15 the eight f16 scales (row 8g + k at
// 2k), bytes 16 + 8k .. 23 + 8k row 8g + k's qs[0..7], bytes 80 + 8k .. 87 + 8k
// its qs[8..15]. The repacked matrix has the byte size of the source.
//
// Plain functions on caller memory: no checks, no allocation. rows are used
// in whole groups of 8 and n in whole blocks of 32.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

inline constexpr int kQ40x8GroupBytes = 144;

void repack_q40_x8(const uint8_t* src, int rows, int n, uint8_t* dst);

// codes = nearest(x * 127 / amax) (ties to even), scale amax / 127 (0 for an
// all-zero block), sum 8 x the block's codes.
void quantize_q8_split(const float* x, int n, int8_t* codes, float* scales, int32_t* sums);

// outputs[t][r] = sum over blocks of (d_r * act_scales[t][j]) * (exact
// integer dot of the Q4_0 codes minus 8 with the token's codes), the same
// order of operations for every token grouping. Needs kCpuAvx512Vnni.
void q40x8_gemm_vnni(const uint8_t* packed, int rows, int n, const int8_t* const* codes,
                     const float* const* act_scales, const int32_t* const* act_sums, int tokens,
                     float* const* outputs);

}  // namespace tembrisol::v2
