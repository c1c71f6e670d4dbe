// The one entry of every weight product of the rows forward: a block of
// activation rows times a weight tensor, y[r] = W x[r] for each bound row.
// The kernel is chosen by the tensor's effective type, the row count and the
// device: int8 tensor-core MMQ (with a 32-token tail kernel), tiled and
// eight-row Q8-activation kernels, per-row Q8 matrix-vector kernels, NVFP4
// through cuBLASLt, float or quantised rows kernels, and per-row fallbacks.
// Activations are quantised to Q8 once per distinct input and reused by the
// following products of the same input.
#pragma once

#include <cstdint>
#include <string>

#include "quant/weight_type_kernels.h"
#include "runtime/forward/rows_workspace.h"

namespace tembrisol::v2 {

// Host constants of the MMQ launches: the row and token tiles of the
// minimum-correcting K-quant kernels, and the largest token remainder past
// the last full token tile that the "_n" tail kernel takes.
inline constexpr int32_t kQ8MmqMinRows = 32;
inline constexpr int32_t kQ8MmqMinTokens = 64;
inline constexpr int32_t kQ8TailRows = 32;

// output row r = W input row r for the ctx.rows bound rows; input and output
// are packed f32 rows of n and m values. `weights` replaces the tensor's
// device pointer when given (staged host-FFN weights). Throws on a launch
// failure, a product no kernel serves, or a tensor whose shape is not n x m.
void rows_dense_projection(RowsForwardContext& ctx, int64_t tensor, const float* input, float* output, int32_t n,
                           int32_t m, const void* weights = nullptr);

// TEMBRISOL_MMQ_TRACE present, read once: one "[mmq]" line on standard
// error before each MMQ launch of the rows forward and the streamed experts.
bool mmq_trace_enabled();

// The kernel a projection would use, as "type=%u %dx%d rows=%d -> %s"; with
// TEMBRISOL_DENSE_TRACE set, prints "[dense] <line>" the first time a line
// occurs in the process.
void dense_trace(int32_t type, int32_t n, int32_t m, int32_t rows, const char* kernel);

// Rows from which NVFP4 products use tensor cores (0: never):
// TEMBRISOL_NVFP4_PREFILL_TC when it parses to 0 or more, else 16 on a
// device with NVFP4 tensor cores and 0 elsewhere. Read once.
int32_t nvfp4_prefill_tc_rows(const NativeRuntime& rt);

// The MMQ launch of `rows` token rows for a shape: block threads, row and
// token tiles, the rows of the main launch and of the tail launch, and the
// dynamic shared bytes of each.
struct MmqLaunchPlan {
  int32_t block = 0;
  int32_t row_tile = 0;
  int32_t token_tile = 0;
  int32_t main_rows = 0;
  int32_t tail_rows = 0;
  int32_t main_shared = 0;
  int32_t tail_shared = 0;
};
MmqLaunchPlan plan_mmq_launch(int32_t rows, bool fixed_shape, bool shared_tables, bool tail_available);

// On the CPU backend a type's whole-prompt (MMQ) kernel serves prompt rows
// where it has a native form: one launch per projection takes every row, so
// the weights are read and repacked once per chunk. False off the CPU
// backend.
bool cpu_native_mmq(const WeightTypeKernels* row);

}  // namespace tembrisol::v2
