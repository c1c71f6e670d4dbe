// The IQ4_NL down-projection companion of the IQ1_S int8 row path, on
// 64-value pairs: activations as biased bytes (q + 128) with one scale per 32
// values stored eight times over, IQ4_NL rows expanded into their int8 table
// levels with, per 64 values, sixteen scales and sixteen bias corrections
// lined up with the sixteen 32-bit lanes of one byte dot product (lanes 0-7
// the first 32-value block, lanes 8-15 the second), so the dot needs no
// horizontal work until its end.
//
// Plain functions on caller memory: no checks, no allocation. The quantizer
// uses n in whole blocks of 32, the expansion and the dot in whole pairs of
// 64. Callers reach them only with kCpuAvx512Vnni.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// Per 32 values: biased codes, and the scale max|x| / 127 (0 for an all-zero
// block) in eight consecutive entries; a row has n / 4 scale entries.
void quantize_u8_blocks32(const float* x, int n, uint8_t* codes, float* scales);

// Rows first .. first + count - 1 of an IQ4_NL matrix of width n. Per row and
// pair h: the 64 levels of blocks 2h and 2h + 1; scales 0-7 the first
// block's d, 8-15 the second's; corrections -128 x (sum of the first block's
// levels) at entry 0 and the second's at entry 8, zero elsewhere.
void expand_iq4nl_rows_i8(const uint8_t* matrix, int n, uint64_t first, int count, int8_t* rows_i8,
                          float* row_scales, int32_t* corrections);

// out[r * tokens + t] = sum over pairs and lanes of row_scales[r][h][L] x
// act_scales[t][16h + L] x (the lane's integer sum), the same order of
// operations for every tile of activated rows.
void rows_q8_dot_b64_vnni(const int8_t* rows_i8, const float* row_scales, const int32_t* corrections,
                          int packed_count, const uint8_t* const* codes, const float* const* act_scales, int tokens,
                          int n, float* out);

}  // namespace tembrisol::v2
