// Weight rows of the Bailing host path: the byte size of a row of any
// accepted type, decoding a row, the portable row dot, the choice of a SIMD
// row kernel, matrix-vector and block products on teams of the worker pool,
// decoding a whole matrix, and the RMS norm of one row. Rows are read in
// place; the decoders and SIMD kernels are the library's own (quant/).
#pragma once

#include <cstdint>
#include <vector>

#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"
#include "bailing/records.h"

namespace tembrisol::v2 {

// body(i) for i < count on the library's worker pool, in a team of at most
// physical_core_thread_count threads; each item runs on one thread, so the
// results do not depend on the team. Called from inside another team's item
// it runs on the calling thread.
template <typename Body>
void bailing_parallel(int64_t count, Body&& body) {
  parallel_items(count, body, 0, physical_core_thread_count());
}

// kind: 0 portable (bailing_row_dot), 1 AVX2 (row_dot_avx2), 2 AVX-512
// (row_dot_avx512).
struct BailingRowKernel {
  int32_t kind = 0;
  GgmlType type = GgmlType::F32;
  uint64_t row_bytes = 0;
};

// Bytes of one row of `width` values; throws "bailing: unsupported weight
// type <id>" for a type outside the accepted table.
uint64_t bailing_row_bytes(GgmlType type, uint64_t width);

void bailing_dequantize_row(const uint8_t* row, GgmlType type, uint64_t width, float* out);
float bailing_row_dot(const uint8_t* row, GgmlType type, const float* x, uint64_t width);

// The kernel for rows of this type and width on a CPU with `features` (the
// CPU feature word; the first form reads tembrisol_cpu_features()).
BailingRowKernel bailing_row_kernel(GgmlType type, uint64_t width);
BailingRowKernel bailing_row_kernel(GgmlType type, uint64_t width, uint32_t features);

// Row r of `data` dotted with x by the chosen kernel.
float bailing_kernel_row_dot(const BailingRowKernel& kernel, const uint8_t* data, const float* x, uint64_t width,
                             uint64_t r);

// Rows given by their addresses dotted with x by the chosen kernel, each
// row's bits its bailing_kernel_row_dot's: Q8_0 and the K-quants Q4_K to Q6_K
// take up to four rows in one pass, so a core streams several regions of
// memory at once.
void bailing_kernel_rows_dot(const BailingRowKernel& kernel, const uint8_t* const* rows, const float* x,
                             uint64_t width, int count, float* out);

// Quarter items of a matrix of `rows` rows: item g (g < bailing_quarter_items)
// dots rows g, g + q, g + 2q and g + 3q (those below rows; q the item count)
// in one pass and writes out[r] for each.
uint64_t bailing_quarter_items(uint64_t rows);
void bailing_quarter_dot(const BailingRowKernel& kernel, const uint8_t* data, const float* x, uint64_t width,
                         uint64_t rows, uint64_t item, float* out);

// out[r] = row r . x for r < rows.
void bailing_matvec_host(const BailingWeightView& view, const float* x, uint64_t width, uint64_t rows, float* out);
void bailing_matvec_kernel(const BailingRowKernel& kernel, const uint8_t* data, const float* x, uint64_t width,
                           uint64_t rows, float* out);

// One product of a batch: `rows` rows of a weight matrix (read through its
// kernel) against its own input of `width` values, into out.
struct BailingProduct {
  const uint8_t* data = nullptr;
  BailingRowKernel kernel;
  const float* x = nullptr;
  uint64_t width = 0;
  uint64_t rows = 0;
  float* out = nullptr;
};
BailingProduct bailing_product(const BailingWeightView& view, const float* x, uint64_t width, uint64_t rows,
                               float* out);

// Several products in one team, quarter items of each: one fork for all of
// them, every row the same dot as bailing_matvec_host's. Work under
// kBailingParallelWeights in all stays on the calling thread.
void bailing_products_host(const BailingProduct* products, size_t count);

// out[j][r] = row r . X[j] for j < count, r < rows.
void bailing_matmul_rows_host(const BailingWeightView& view, const float* x, uint64_t count, uint64_t width,
                              uint64_t rows, float* out);
void bailing_matmul_rows_kernel(const BailingRowKernel& kernel, const uint8_t* data, const float* x,
                                uint64_t count, uint64_t width, uint64_t rows, float* out);

// How a block product takes its input rows for one weight row: group sizes
// in order (8 for the eight-vector kernel, 4 for the four-vector kernel, 1
// for a single-row dot).
std::vector<int> bailing_block_groups(const BailingRowKernel& kernel, uint64_t count);

// Decodes the first `count` rows into a dense count x width matrix.
void bailing_dequantize_rows(const BailingWeightView& view, uint64_t width, uint64_t count, float* out);

// RMS norm of one row (sum of squares in double); gain may be null; out may
// be x. n = 0 writes nothing.
void bailing_rms_norm_host(const float* x, const float* gain, uint64_t n, float epsilon, float* out);

// Products at or above this many weights run on a team of the pool.
constexpr uint64_t kBailingParallelWeights = 65536;

}  // namespace tembrisol::v2
