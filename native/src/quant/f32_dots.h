// Dots of f32 rows with several f32 vectors at once (AVX2 and AVX-512).
// Callers check the feature word and the width: n a multiple of 16 (AVX2) or
// 32 (AVX-512). And dots summed in double, at any width, dispatched here.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

void f32_dot_vectors_avx2(const float* x, const float* const* v, int32_t count, int32_t n, float* out);
void f32_dot_vectors_avx512(const float* x, const float* const* v, int32_t count, int32_t n, float* out);
void f32_rows_dot_vectors_avx2(const float* rows, int32_t row_count, const float* const* v, int32_t count,
                               int32_t n, float* out);
void f32_rows_dot_vectors_avx512(const float* rows, int32_t row_count, const float* const* v, int32_t count,
                                 int32_t n, float* out);

// Sum over i < n of a[i] x b[i] in double (b given as IEEE halves: each
// widened exactly). Every product of two floats is exact in double, so the
// result differs from a plain double loop only in the order of its additions
// (vector lanes, then the values past the last whole step, in order). The
// widest level the CPU feature word allows.
double f32_dot_double(const float* a, const float* b, int64_t n);
double f32_half_dot_double(const float* a, const uint16_t* b, int64_t n);

// out[c] = f32_dot_double(a[c], b, n) to the bit for c < count (1 to 4; more
// run one at a time), the rows read side by side.
void f32_rows_dot_double(const float* const* a, int32_t count, const float* b, int64_t n, double* out);

// sums[r] += rows[r][i] x x[i] for i = 0 .. n - 1 in order, product and sum
// rounded apart at every step: the bits of the plain loop, for r < count.
// Eight rows' chains run side by side, so that their additions overlap
// instead of each waiting for the last.
void f32_ordered_dots(const float* const* rows, int32_t count, const float* x, int64_t n, float* sums);

}  // namespace tembrisol::v2
