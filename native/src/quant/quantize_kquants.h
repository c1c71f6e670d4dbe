// f32 runs to GGML Q8_0 and K-quant blocks (Q2_K, Q3_K, Q4_K, Q5_K, Q6_K).
// Every entry point takes a count that is a whole number of blocks (32 values
// for Q8_0, 256 for the K-quants), writes exactly count / B blocks, keeps no
// state and may run on many threads at once.
#pragma once

#include <cstdint>
#include <cstring>

namespace tembrisol::v2 {

void quantize_to_q80(const float* source, uint64_t count, uint8_t* destination);
void quantize_to_q2k(const float* source, uint64_t count, uint8_t* destination);
void quantize_to_q3k(const float* source, uint64_t count, uint8_t* destination);
void quantize_to_q4k(const float* source, uint64_t count, uint8_t* destination);
void quantize_to_q5k(const float* source, uint64_t count, uint8_t* destination);
void quantize_to_q6k(const float* source, uint64_t count, uint8_t* destination);

// IEEE f32 to half bits, to nearest with ties to even; NaN becomes 0x7E00
// with the sign.
uint16_t half_from_float(float value);

// Stores half_from_float(value) little-endian at out and returns the value
// the decoders will see, with which the quantizers continue.
float store_half_scale(uint8_t* out, float value);

// A rounded code held inside its range, so that codes never leave their bits.
inline int clamp_code(long v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : int(v)); }

// v rounded to the nearest integer, ties to even, for |v| < 2^22: the low
// mantissa bits of v + 1.5 * 2^23 in single precision.
inline int nearest_even_int(float v) {
  const float shifted = v + 12582912.0f;
  int32_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  return (bits & 0x007fffff) - 0x00400000;
}

// Weighted search of one sub-block's scale and minimum. Writes n codes
// (0 .. nmax) and the negated minimum; returns the scale.
float search_scale_min(int n, int nmax, const float* x, const float* weights, uint8_t* codes,
                       float* negated_min, float rmin, float rdelta, int nstep, bool absolute_error);

// Scale and negated minimum of each of the 8 sub-blocks of 32 values of one
// 256-value super-block (Q4_K and Q5_K).
using KquantScaleSearchFn = void (*)(const float* x, int nmax, float rmin, int nstep,
                                     float* scales, float* negated_mins);
void kquant_scale_search_scalar(const float* x, int nmax, float rmin, int nstep, float* scales,
                                float* negated_mins);
// Same results as the scalar form, 8 sub-blocks per vector; needs AVX2.
void kquant_scale_search_avx2(const float* x, int nmax, float rmin, int nstep, float* scales,
                              float* negated_mins);
// The form chosen once at library load: AVX2 unless TEMBRISOL_CPU_BACKEND
// says exactly "scalar" or the processor and system lack AVX2 state.
KquantScaleSearchFn kquant_scale_search();

// Scale and negated minimum of each of the 16 sub-blocks of 16 values of one
// Q2_K super-block (weights |x|, absolute error). The AVX2 form gives the
// same bits and is chosen with the K-quant search above.
using Q2kScaleSearchFn = void (*)(const float* x, float* scales, float* negated_mins);
void q2k_scale_search_scalar(const float* x, float* scales, float* negated_mins);
void q2k_scale_search_avx2(const float* x, float* scales, float* negated_mins);
Q2kScaleSearchFn q2k_scale_search();

// Signed-scale searches of one 16-value sub-block (Q3_K nmax 4, Q6_K nmax 32).
float search_q3k_scale(const float* x, uint8_t* codes);
float search_q6k_scale(const float* x, uint8_t* codes);

// The 16 sub-block scales of one Q3_K or Q6_K super-block (search_q3k_scale
// or search_q6k_scale on each; their codes are remade later). The AVX2 forms
// give the same bits and are chosen with the K-quant search above.
using SubBlockScalesFn = void (*)(const float* x, float* scales);
void q3k_scale_search_scalar(const float* x, float* scales);
void q3k_scale_search_avx2(const float* x, float* scales);
SubBlockScalesFn q3k_scale_search();
void q6k_scale_search_scalar(const float* x, float* scales);
void q6k_scale_search_avx2(const float* x, float* scales);
SubBlockScalesFn q6k_scale_search();

// 256 two-bit codes into 64 bytes, as Q2_K and Q3_K store them.
void pack_2bit_levels(const uint8_t* codes, uint8_t* out);

}  // namespace tembrisol::v2
