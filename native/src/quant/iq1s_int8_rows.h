// The IQ1_S int8 row path of the batched CPU experts on the AVX-512 VNNI
// byte dot product (unsigned by signed bytes). Activations become biased
// bytes: a signed code q in -127 .. 127 stored as q + 128, so that they can be
// the unsigned operand; the sum of (q + 128) x w is the sum of q x w plus
// 128 x (sum of w), and the weight side stores that second term to remove
// it. IQ1_S weight rows are expanded once per job into plain signed bytes
// (grid value x 32-value group scale, at most 15 in magnitude) with one f32
// scale, one bias correction and eight delta terms per 256 values.
//
// Plain functions on caller memory: no checks, no allocation. n is used in
// whole blocks of 256. Callers reach them only with kCpuAvx512Vnni.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// Per 256 values: biased codes (128 + round(x / s), s = max|x| / 127,
// clamped to +-127), the scale s (0 for an all-zero block) and eight sums of
// the signed codes of each 32 values, as f32.
void quantize_u8_blocks256(const float* x, int n, uint8_t* codes, float* scales, float* sums);

// Rows first .. first + count - 1 of an IQ1_S matrix of width n. Per row and
// block: 256 bytes v[k] = grid value x ls[k / 32]; the block's d; 128 x the
// sum of the 256 bytes; deltas[g] = ls[g] x (+0.125, or -0.125 when bit 15 of
// qh[g] is set). The IQ1_S value of k is d x (v[k] + delta[k / 32]).
void expand_iq1s_rows_i8(const uint8_t* matrix, int n, uint64_t first, int count, int8_t* rows_i8,
                         float* row_scales, int32_t* corrections, float* deltas);

// out[r * tokens + t] = sum over blocks of (row_scales[r][b] x
// act_scales[t][b]) x (integer dot of the weight bytes with the signed codes
// + sum over g of act_sums[t][b][g] x deltas[r][b][g]), the same order of
// operations for every tile of tokens.
void rows_q8_dot_b256_vnni(const int8_t* rows_i8, const float* row_scales, const int32_t* corrections,
                           const float* deltas, int packed_count, const uint8_t* const* codes,
                           const float* const* act_scales, const float* const* act_sums, int tokens, int n,
                           float* out);

}  // namespace tembrisol::v2
