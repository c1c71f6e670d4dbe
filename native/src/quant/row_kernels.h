// Host weight-row operations: decode a row to f32, dot a row with one to eight
// f32 vectors, several rows with one vector, a gate/up row pair, and f32 rows
// with several vectors. Each dispatcher picks an AVX-512, AVX2 or scalar
// kernel from the CPU feature word, the type and the width. Pointers and
// bounds are the caller's to guarantee.
#pragma once

#include <atomic>
#include <cstdint>

#include "quant/ggml_types.h"

namespace tembrisol::v2 {

// Bit t is set once decode_row_f32 took its scalar path for type t (< 64).
extern std::atomic<uint64_t> scalar_decode_type_mask;

// False when TEMBRISOL_IQ_AVX512 starts with "0" (read once).
bool iq_avx512_enabled() noexcept;

// Row r of a matrix of type t, n values per row, starts here.
const uint8_t* weight_row_address(const void* matrix, GgmlType t, int32_t n, uint64_t r) noexcept;

// Dispatchers. Unsupported types throw "unsupported native CPU expert
// quantization: <id>".
void decode_row_f32(const void* matrix, GgmlType t, int32_t n, uint64_t r, float* out);
float weight_row_dot(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r);
void weight_row_dot_x2(const void* matrix, GgmlType t, const float* x0, const float* x1, int32_t n, uint64_t r,
                       float* out0, float* out1);
void weight_row_dot_x4(const void* matrix, GgmlType t, const float* const* x, int32_t n, uint64_t r, float* out);
void weight_row_dot_x8(const void* matrix, GgmlType t, const float* const* x, int32_t n, uint64_t r, float* out);
// One row against inputs[first .. first + count - 1], results in
// outputs[0 .. count - 1]: exactly eight vectors take the eight-vector dot,
// otherwise fours, then a pair, then a single.
void weight_row_dot_multi(const void* matrix, GgmlType t, const float* const* inputs, int32_t first, int32_t count,
                          int32_t n, uint64_t r, float* outputs);
// Consecutive rows r .. r + count - 1 against one vector, each row's bits its
// own weight_row_dot's (Q8_0 and the K-quants Q4_K to Q6_K at widths of
// whole 256 values read 1 to 4 rows in one pass).
void weight_rows_dot(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r, int32_t count,
                     float* out);
// The same for rows given by their addresses (of one type and width, from
// one matrix or several), each row's bits its own weight_row_dot's. Rows
// far apart let a core stream several regions of memory at once, which a
// single row's stream does not keep busy.
void weight_rows_dot_at(const uint8_t* const* rows, GgmlType t, const float* x, int32_t n, int32_t count,
                        float* out);
void weight_row_pair_dot(const void* gate, const void* up, GgmlType t, const float* x, int32_t n, uint64_t r,
                         float* out_gate, float* out_up);
// out[i * k + j] = dot(row i, vector j) for m f32 rows of n values.
void f32_rows_dot_vectors(const float* rows, int32_t m, const float* const* vectors, int32_t k, int32_t n,
                          float* out);

// The scalar paths of the dispatchers (the reference every SIMD kernel is
// checked against).
void decode_row_scalar(const void* matrix, GgmlType t, int32_t n, uint64_t r, float* out);
float weight_row_dot_scalar(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r);

// Scalar row kernels: (matrix, x, n, r) with n a multiple of 256 (IQ4_NL: 32).
float q2k_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float q3k_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq2xxs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq2xs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq3xxs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq1s_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq4nl_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq3s_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq2s_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq4xs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);
float iq1m_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r);

// Double-accumulating dots of the Bailing host path: (first block of the row,
// x, n). A partial last block contributes its values below n only.
float q4k_row_dot_double(const void* row, const float* x, uint64_t n);
float q5k_row_dot_double(const void* row, const float* x, uint64_t n);
float q6k_row_dot_double(const void* row, const float* x, uint64_t n);
float q80_row_dot_double(const void* row, const float* x, uint64_t n);

}  // namespace tembrisol::v2
