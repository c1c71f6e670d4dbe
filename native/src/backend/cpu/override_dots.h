// Dot products of the native matrix kernels: the float dot with four running
// sums, and the Q8_0 block dots at three SIMD levels straight from the
// 34-byte blocks. Each level has one fixed order of arithmetic; the forms
// that take several rows or vectors at once give every (row, vector) pair
// exactly the bits of the single dot of that level, so callers may group
// rows and tokens however suits the memory traffic.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

inline constexpr int kQ8BlockValues = 32;
inline constexpr int kQ8BlockBytes = 34;

// Four partial sums over steps of four (s_k takes elements 4i + k), a tail
// sum of the rest in order, result ((s3 + s2) + (s1 + s0)) + tail. Products
// and sums are rounded one by one.
float dot_f32(const float* a, const float* b, int n);
// rows[0 .. R - 1] against vectors[0 .. T - 1] (R, T in 1 .. 4): out[r * T + t]
// is dot_f32(rows[r], vectors[t], n).
void dot_f32_block(const float* const* rows, int row_count, const float* const* vectors, int vector_count,
                   int n, float* out);

// Q8_0 dots of `blocks` consecutive blocks with x (32 floats per block).
float q8_dot_scalar(const std::uint8_t* blocks, const float* x, int block_count);
float q8_dot_avx2(const std::uint8_t* blocks, const float* x, int block_count);
float q8_dot_avx512(const std::uint8_t* blocks, const float* x, int block_count);
void q8_dot_pair_avx2(const std::uint8_t* gate, const std::uint8_t* up, const float* x, int block_count,
                      float* out_gate, float* out_up);
void q8_dot_pair_avx512(const std::uint8_t* gate, const std::uint8_t* up, const float* x, int block_count,
                        float* out_gate, float* out_up);

// Row r of a Q8_0 matrix (input_size / 32 blocks per row) dotted with x at the
// current level.
float q8_row_dot(const std::uint8_t* matrix, std::int64_t row, const float* x, int input_size);

// Several rows against several vectors at the current level (R, T in 1 .. 4):
// out[r * T + t] equals q8_row_dot of rows[r] with vectors[t].
void q8_dot_block(const std::uint8_t* const* rows, int row_count, const float* const* vectors, int vector_count,
                  int block_count, float* out);
// Up to eight rows against one vector: out[r] equals q8_row_dot of rows[r].
void q8_dot_rows(const std::uint8_t* const* rows, int row_count, const float* x, int block_count, float* out);
// How many rows q8_dot_rows should be given at a time at the current level
// to stream its rows fastest.
int q8_dot_rows_preferred();

}  // namespace tembrisol::v2
