// 8-bit activation blocks and the integer row dots that read them: the f32
// activation vector is quantized once, then every weight row is dotted with
// it in integer arithmetic plus one float step per block or sub-block.
//
// Plain functions on caller memory: no state, no checks, no errors. Widths
// are multiples of 256 (BlockQ8K) or 32 (BlockQ8F32); a remainder is neither
// quantized nor read. Callers pick the kernels by the CPU feature word:
// row_dot_q8k_vnni with kCpuAvxVnni, else row_dot_q8k_avx2; the IQ1_S and
// BlockQ8F32 dots only with kCpuAvxVnni.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// 256 activations: value i ~ qs[i] * d, qs in -127..127 (d = amax / 127, 0
// for an all-zero block); bsums[k] = sum of qs[16k .. 16k + 15].
struct BlockQ8K {
  float d;
  int8_t qs[256];
  int16_t bsums[16];
};
static_assert(sizeof(BlockQ8K) == 292);

// 32 activations: value i ~ q[i] * d, q in -127..127.
struct BlockQ8F32 {
  float d;
  int8_t q[32];
};
static_assert(sizeof(BlockQ8F32) == 36);

// Fills out[0 .. n/256 - 1]: q = x * (1 / d) rounded to nearest even, clamped
// to -127..127. Needs AVX2.
void quantize_q8k_avx2(const float* x, int32_t n, BlockQ8K* out);

// Fills out[0 .. n/32 - 1]: q = lrintf(x * (127 / amax)).
void quantize_q8f32(const float* x, int32_t n, BlockQ8F32* out);

// Dot of weight row `row` (n columns, n a multiple of 256) with the
// activations. type 17 IQ2_XS, 18 IQ3_XXS, 13 Q5_K, 14 Q6_K; any other id is
// read as Q8_0. The two twins return the same float for the same arguments.
// row_dot_q8k_avx2 needs AVX2 and F16C; row_dot_q8k_vnni also AVX-VNNI.
float row_dot_q8k_avx2(const void* data, int32_t type, const BlockQ8K* a, int32_t n, uint64_t row);
float row_dot_q8k_vnni(const void* data, int32_t type, const BlockQ8K* a, int32_t n, uint64_t row);

// IQ1_S weights. Needs AVX2, F16C and AVX-VNNI.
float iq1s_row_dot_q8k_avx2(const void* data, const BlockQ8K* a, int32_t n, uint64_t row);

// Q4_0 weights against BlockQ8F32 activations (n a multiple of 32). Needs
// AVX2, FMA, F16C and AVX-VNNI.
float q40_row_dot_q8f32(const void* data, const BlockQ8F32* a, int32_t n, uint64_t row);

// out[t] = q40_row_dot_q8f32(data, a[t], n, row) bit for bit, for t < count,
// each weight block decoded once; count outside 1..8 writes nothing.
void q40_row_dot_q8f32_multi(const void* data, const BlockQ8F32* const* a, int32_t count, int32_t n, uint64_t row,
                             float* out);

}  // namespace tembrisol::v2
