// Int16 expert rows: activation rows quantized to int16 with one scale per
// 256 values, weight rows quantized with caller-chosen multipliers, and every
// dot product between a run of packed rows and a set of gathered rows by the
// AVX-512 VNNI word dot product. Each dot keeps 16 integer lanes per 256-value
// block, scales them once by the product of the two block scales and sums
// its 16 float lanes as a fixed tree, so a result never depends on the tile
// that computed it.
//
// Plain functions on caller memory: no checks, no allocation, no errors. n
// is used in whole blocks of 256; a tail is neither read nor written.
// Callers reach them only with kCpuAvx512Vnni.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// codes = round(x / s) (ties to even) clamped to +-16383, s = max|x| / 16383
// per block (0 and zero codes for an all-zero block).
void quantize_i16_blocks256(const float* x, int n, int16_t* out, float* scales);

// Row r, block b: codes = round(x * multipliers[r * (n / 256) + b]), ties to
// even, unclamped (the caller keeps them inside int16).
void quantize_rows_i16(const float* x, const float* multipliers, int rows, int n, int16_t* out);

// out[p * gathered_count + g] = sum over blocks of (packed_scales[p][b] *
// gathered_scales[g][b]) * (integer dot of the block's 256 code pairs).
void rows_i16_dot_vnni(const int16_t* packed, const float* packed_scales, int packed_count,
                       const int16_t* const* gathered, const float* const* gathered_scales, int gathered_count, int n,
                       float* out);

}  // namespace tembrisol::v2
