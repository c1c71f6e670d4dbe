// SIMD row kernels behind the weight-row dispatchers. Every function here
// must only be entered when the CPU feature word has its family's bit
// (kCpuAvx2, kCpuAvx512, or kCpuAvx512Vnni where noted); they check nothing
// but the type, read n / B whole blocks and ignore any remainder.
#pragma once

#include <cstdint>

#include "quant/ggml_types.h"

namespace tembrisol::v2 {

// Row decode. Types outside the family's table give n zeros.
void dequantize_row_avx2(const void* data, GgmlType type, int n, uint64_t row, float* out);
void dequantize_row_avx512(const void* data, GgmlType type, int n, uint64_t row, float* out);
// IQ1_S and IQ3_S rows with AVX-512 (entered with kCpuAvx512Vnni).
void iq1s_dequantize_row_avx512(const void* matrix, int n, uint64_t row, float* out);
void iq3s_dequantize_row_avx512(const void* matrix, int n, uint64_t row, float* out);

// Row dot with one vector. Types outside the family's table give +0.0.
float row_dot_avx2(const void* data, GgmlType type, const float* x, int n, uint64_t row);
float row_dot_avx512(const void* data, GgmlType type, const float* x, int n, uint64_t row);

// One row against several vectors. Types outside the table give zeros;
// iq_row_dot_multi_avx2 instead returns false and writes nothing.
bool iq_row_dot_multi_avx2(const void* data, GgmlType type, const float* const* x, int k, int n, uint64_t r,
                           float* out);
void row_dot_x4_avx2(const void* data, GgmlType type, const float* const* x, int n, uint64_t r, float* out);
void row_dot_x2_avx512(const void* data, GgmlType type, const float* x0, const float* x1, int n, uint64_t r,
                       float* out0, float* out1);
void row_dot_x4_avx512(const void* data, GgmlType type, const float* const* x, int n, uint64_t r, float* out);
void row_dot_x8_avx512(const void* data, GgmlType type, const float* const* x, int n, uint64_t r, float* out);

// Rows given by their addresses (of one type and width, anywhere) against
// one vector: Q8_0, Q4_K, Q5_K and Q6_K take 1 to 4 rows in one pass, each
// row's bits those of its single-row dot; other types and counts go one row
// at a time.
void rows_at_dot_avx2(const uint8_t* const* rows, GgmlType type, const float* x, int n, int count, float* out);
void rows_at_dot_avx512(const uint8_t* const* rows, GgmlType type, const float* x, int n, int count, float* out);
// The same row of a gate and an up matrix against one vector.
void row_pair_dot_avx512(const void* gate_row, const void* up_row, GgmlType type, const float* x, int n,
                         float* out_gate, float* out_up);

// Copies bytes rounded down to 64 with streaming stores (dst 64-byte
// aligned, kCpuAvx512); returns the bytes copied.
uint64_t copy_nontemporal(void* dst, const void* src, uint64_t bytes);

}  // namespace tembrisol::v2
