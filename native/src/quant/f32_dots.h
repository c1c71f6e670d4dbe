// Dots of f32 rows with several f32 vectors at once (AVX2 and AVX-512).
// Callers check the feature word and the width: n a multiple of 16 (AVX2) or
// 32 (AVX-512).
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

void f32_dot_vectors_avx2(const float* x, const float* const* v, int32_t count, int32_t n, float* out);
void f32_dot_vectors_avx512(const float* x, const float* const* v, int32_t count, int32_t n, float* out);
void f32_rows_dot_vectors_avx2(const float* rows, int32_t row_count, const float* const* v, int32_t count,
                               int32_t n, float* out);
void f32_rows_dot_vectors_avx512(const float* rows, int32_t row_count, const float* const* v, int32_t count,
                                 int32_t n, float* out);

}  // namespace tembrisol::v2
