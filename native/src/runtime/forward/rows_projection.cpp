/*
 * Computes a dense projection of every row of a block, from rows × n input to rows × m output,
 * choosing the kernel by weight type, row count and backend. rows_dense_projection first adds the
 * input to the importance matrix when the tensor is tracked. It then tries the Q8-activation road,
 * which quantizes the input rows once into the context's Q8 buffers and feeds them to an MMQ
 * kernel, tiled Q8 kernels or per-row matvecs. When that road does not apply, generic_projection
 * uses the Q8 pair and triple kernels, cuBLAS for NVFP4 on large blocks, the type's float rows
 * kernel or per-row decode matvecs. Kernel availability, trace lines and environment switches are
 * cached in process-wide statics.
 */
#include "runtime/forward/rows_projection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/grid_blocks.h"
#include "platform/environment.h"
#include "quant/weight_type_kernels.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/rows_launch.h"
#include "runtime/kernel_program.h"
#include "runtime/numeric_settings.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr int32_t kQ8Type = static_cast<int32_t>(GgmlType::Q8_0);
constexpr int32_t kNvfp4Type = static_cast<int32_t>(GgmlType::NVFP4);
// Row tiles: the rows matvec takes up to 8 rows per launch, and the tiled Q8 matmul up to 32.
constexpr int32_t kQ8MatvecRowsTile = 8;
constexpr int32_t kQ8TiledTile = 32;

bool dense_trace_enabled() {
  static const bool on = env_switch_set("TEMBRISOL_DENSE_TRACE");
  return on;
}

// Whether the program holds a kernel, asked once per name; one cache per
// decision that asks.
bool kernel_available_cached(std::map<std::string, bool>& cache, const std::string& name) {
  const auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  // A miss is cached too, so a kernel found absent on the first query stays treated as absent for
  // the rest of the process.
  const bool available = tembrisol_gpu_kernel_available(name.c_str()) != 0;
  cache.emplace(name, available);
  return available;
}

// Two separate caches back the few-rows MMQ check and the MMQ remainder tail, both keyed by the
// "_n" kernel name.
std::map<std::string, bool>& few_rows_tail_cache() {
  static std::map<std::string, bool> cache;
  return cache;
}

std::map<std::string, bool>& remainder_tail_cache() {
  static std::map<std::string, bool> cache;
  return cache;
}

// The importance matrix of a tracked tensor gathers the squares of its
// input columns over the rows.
void accumulate_imatrix(RowsForwardContext& ctx, int64_t tensor, const float* input, int32_t n) {
  ImatrixState& im = ctx.rt->imatrix;
  // Untracked tensors return silently: when there is no arena, the index lies beyond the offsets
  // table, or the slot is negative.
  if (im.arena == nullptr || tensor < 0 || static_cast<size_t>(tensor) >= im.offsets.size()) return;
  const int64_t slot = im.offsets[static_cast<size_t>(tensor)];
  if (slot < 0) return;
  float* sums = static_cast<float*>(im.arena) + slot;
  // One launch over the n columns, with the row count passed in, adds into this tensor's slice of
  // the arena.
  rows_launch(ctx, "qwen_imatrix_accumulate", blocks_of(n, 256), 1, 256, 0, input, sums, n,
              static_cast<int32_t>(ctx.rows));
  // calls counts rows rather than projections: a 64-row block adds 64.
  if (static_cast<size_t>(tensor) < im.calls.size()) im.calls[static_cast<size_t>(tensor)] += ctx.rows;
}

// Q8 activations of the input rows, unless the buffers already hold them.
void quantize_rows(RowsForwardContext& ctx, const float* input, int32_t n) {
  // The record is keyed by input address and width only, so a second projection of the same input
  // at the same width skips quantizing again.
  if (ctx.q8.input == input && ctx.q8.width == n) return;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  int8_t* values = ctx.bound.q8_values;
  void* scales = ctx.bound.q8_scales;
  // Several rows go in one launch, with the row count as the grid's second dimension. A single row
  // uses 32-thread blocks, one per 32 values.
  if (rows >= 2) {
    rows_launch(ctx, "quantize_q8_blocks_rows", blocks_of(n, 256), rows, 256, 0, input, values, scales, n,
                (n / 32) * 2);
  } else {
    rows_launch(ctx, "quantize_q8_blocks", blocks_of(n, 32), 1, 32, 0, input, values, scales, n);
  }
  ctx.q8.input = input;
  ctx.q8.width = n;
}

// Row t of the Q8 activation rows of width n.
const int8_t* q8_values_row(const RowsForwardContext& ctx, int32_t t, int32_t n) {
  // Values take n bytes per row and scales (n / 32) × 4 bytes: for n = 4096, row 3 starts at byte
  // 12288 of the values and byte 1536 of the scales.
  return ctx.bound.q8_values + static_cast<int64_t>(t) * n;
}
const void* q8_scales_row(const RowsForwardContext& ctx, int32_t t, int32_t n) {
  return ctx.bound.q8_scales + static_cast<int64_t>(t) * (n / 32) * 4;
}

void mmq_step(RowsForwardContext& ctx, const WeightTypeKernels& row, int64_t tensor, int32_t type,
              const void* weights, float* output, int32_t n, int32_t m) {
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  // A nonzero mmq_min_shape marks a fixed-shape kernel, which never uses the "_n" tail.
  const bool fixed = row.mmq_min_shape != 0;
  const std::string tail_name = std::string(row.q8_mmq) + "_n";
  const bool tail_available = !fixed && kernel_available_cached(remainder_tail_cache(), tail_name);
  const MmqLaunchPlan plan = plan_mmq_launch(rows, fixed, row.mmq_single_scale != 0, tail_available);
  const int32_t stride = (n / 32) * 2;
  if (mmq_trace_enabled()) {
    std::fprintf(stderr, "[mmq] %s tensor=%zu %dx%d rows=%d tiles=%u pos=%llu\n", row.q8_mmq,
                 static_cast<size_t>(tensor), n, m, rows,
                 static_cast<unsigned>(blocks_of(plan.main_rows, plan.token_tile)),
                 static_cast<unsigned long long>(ctx.position + ctx.first_row));
  }
  const int32_t grid_x = blocks_of(m, plan.row_tile);
  // The main launch covers the first main_rows rows: grid x tiles the m outputs by row_tile, and
  // grid y tiles the rows by token_tile.
  if (plan.main_rows > 0) {
    rows_launch(ctx, row.q8_mmq, grid_x, blocks_of(plan.main_rows, plan.token_tile), plan.block, plan.main_shared,
                weights, static_cast<const int8_t*>(ctx.bound.q8_values),
                static_cast<const void*>(ctx.bound.q8_scales), output, n, m, plan.main_rows, stride);
  }
  if (plan.tail_rows > 0) {
    const int32_t at = plan.main_rows;
    // The tail kernel starts at row main_rows of both the Q8 inputs and the output, and takes only
    // tail_rows rows.
    rows_launch(ctx, tail_name.c_str(), grid_x, 1, plan.block, plan.tail_shared, weights, q8_values_row(ctx, at, n),
                q8_scales_row(ctx, at, n), output + static_cast<int64_t>(at) * m, n, m, plan.tail_rows, stride);
  }
  dense_trace(type, n, m, rows, row.q8_mmq);
}

// The Q8-activation road; false when its conditions do not hold.
bool q8_activation_projection(RowsForwardContext& ctx, const WeightTypeKernels* row, int64_t tensor, int32_t type,
                              const void* weights, const float* input, float* output, int32_t n, int32_t m) {
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  // MMQ needs the type's q8_mmq kernel and either tensor cores or a native CPU form of that
  // kernel.
  const bool mmq_usable =
      row != nullptr && row->q8_mmq != nullptr && (ctx.rt->device.tensor_cores != 0 || cpu_native_mmq(row));
  // On the CPU backend every Q8-activation rows form is native, while the
  // float rows kernels of the K-quants are not: take the Q8 road there at
  // any row count.
  const bool any_rows = ctx.experts < 1 || rows <= 8 || mmq_usable || (row != nullptr && row->q8_matmul_tiled) ||
                        backend_is_cpu();
  // Dense models and blocks of up to 8 rows always qualify; larger blocks of an expert model need
  // MMQ, a tiled kernel or the CPU. The road also needs n to be a multiple of 256, a Q8 decode
  // entry for the type, Q8 decode enabled and a warp matvec.
  if (!any_rows || n % 256 != 0 || row == nullptr || row->q8_decode == 0 || !iq2_q8_decode_enabled() ||
      row->q8_matvec_warp == nullptr) {
    return false;
  }
  quantize_rows(ctx, input, n);
  const int32_t stride = (n / 32) * 2;

  // Blocks of 2 to 8 rows go to MMQ only on a tensor-core GPU, with a non-fixed kernel whose "_n"
  // tail exists.
  if (rows >= 2 && rows <= 8 && row->q8_mmq != nullptr && row->mmq_min_shape == 0 &&
      ctx.rt->device.tensor_cores != 0 && !backend_is_cpu() &&
      kernel_available_cached(few_rows_tail_cache(), std::string(row->q8_mmq) + "_n")) {
    mmq_step(ctx, *row, tensor, type, weights, output, n, m);
    return true;
  }
  // Up to 8 rows go into each q8_matvec_rows launch: 20 rows launch at rows 0, 8 and 16 with
  // counts 8, 8 and 4. Without that kernel, or for a single row, each row gets its own warp
  // matvec.
  const auto eight_row_tiles = [&] {
    if (rows >= 2 && row->q8_matvec_rows != nullptr) {
      for (int32_t t = 0; t < rows; t += kQ8MatvecRowsTile) {
        const int32_t count = std::min(kQ8MatvecRowsTile, rows - t);
        rows_launch(ctx, row->q8_matvec_rows, m, 1, 128, 0, weights, q8_values_row(ctx, t, n), q8_scales_row(ctx, t, n),
                    output + static_cast<int64_t>(t) * m, n, m, count, stride);
      }
      return;
    }
    for (int32_t t = 0; t < rows; ++t) {
      rows_launch(ctx, row->q8_matvec_warp, m, 1, q8_matvec_block_size(n), 0, weights, q8_values_row(ctx, t, n),
                  q8_scales_row(ctx, t, n), output + static_cast<int64_t>(t) * m, n, m);
    }
  };
  // Blocks of up to 8 rows never reach MMQ past this point.
  if (rows <= 8) {
    eight_row_tiles();
    return true;
  }
  if (!mmq_usable) {
    // Without MMQ, the tiled kernel takes 32 rows per launch: 70 rows go as 32, 32 and 6.
    if (row->q8_matmul_tiled != nullptr) {
      for (int32_t t = 0; t < rows; t += kQ8TiledTile) {
        const int32_t count = std::min(kQ8TiledTile, rows - t);
        rows_launch(ctx, row->q8_matmul_tiled, blocks_of(m, 16), 1, 256, 0, weights, q8_values_row(ctx, t, n),
                    q8_scales_row(ctx, t, n), output + static_cast<int64_t>(t) * m, n, m, count, stride);
      }
      dense_trace(type, n, m, rows, row->q8_matmul_tiled);
    } else {
      eight_row_tiles();
    }
    return true;
  }
  // What reaches this line is a block of more than 8 rows with MMQ usable.
  mmq_step(ctx, *row, tensor, type, weights, output, n, m);
  return true;
}

[[noreturn]] void projection_failed(int32_t type, int32_t n, int32_t m, int32_t rows, const void* weights) {
  std::string text = "native Qwen rows dense projection failed for type " + ggml_type_id_text(type) + " (" +
                     std::to_string(n) + "x" + std::to_string(m) + ", " + std::to_string(rows) + " rows";
  // The message notes when the weights pointer was null.
  if (weights == nullptr) text += ", weights are not device-resident";
  throw std::runtime_error(text + ")");
}

void generic_projection(RowsForwardContext& ctx, const WeightTypeKernels* row, int32_t type, const void* weights,
                        bool overridden, const float* input, float* output, int32_t n, int32_t m) {
  NativeRuntime& rt = *ctx.rt;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  void* stream = rt.streams.main_stream;
  // For Q8_0 blocks of up to 8 rows, 2 and 3 rows have joined kernels that read the float input
  // directly; any other count runs one transposed matvec per row.
  if (type == kQ8Type && rows <= 8) {
    if (rows == 2 || rows == 3) {
      rows_launch(ctx, rows == 2 ? "q8_matvec_transposed_pair" : "q8_matvec_transposed_triple", blocks_of(m, 8), 1,
                  256, 0, weights, input, output, n, m);
      return;
    }
    for (int32_t t = 0; t < rows; ++t) {
      if (tembrisol_gpu_q8_matvec_transposed(weights, input + static_cast<int64_t>(t) * n,
                                             output + static_cast<int64_t>(t) * m, n, m, stream) != 0) {
        throw std::runtime_error("native Qwen rows Q8 projection failed");
      }
    }
    return;
  }
  // Weights passed in explicitly keep NVFP4 off the cuBLAS path. A failing cuBLAS call falls
  // through to the kernels below rather than failing the projection.
  if (type == kNvfp4Type && !overridden) {
    const int32_t threshold = nvfp4_prefill_tc_rows(rt);
    if (threshold > 0 && rows >= threshold &&
        tembrisol_gpu_nvfp4_matmul_cublas_cached(weights, input, output, stream, n, m, rows, 1.0f) == 0) {
      dense_trace(type, n, m, rows, "nvfp4_matmul_cublas");
      return;
    }
  }
  if (row != nullptr && row->matmul != nullptr) {
    // Kind 2 tiles outputs and rows in 32s and kind 3 groups rows in 4s; any other kind gives one
    // block per output and row, for example 4096 × 100 blocks for m = 4096 and 100 rows.
    int32_t grid_x = m, grid_y = rows;
    if (row->matmul_kind == 2) {
      grid_x = blocks_of(m, 32);
      grid_y = blocks_of(rows, 32);
    } else if (row->matmul_kind == 3) {
      grid_y = blocks_of(rows, 4);
    }
    rows_launch(ctx, row->matmul, grid_x, grid_y, 256, 0, weights, input, output, n, m, rows);
    return;
  }
  // The last resort is one decode matvec per row; null weights or a failing launch throws with the
  // shape.
  for (int32_t t = 0; t < rows; ++t) {
    if (weights == nullptr ||
        launch_decode_matvec(type, weights, input + static_cast<int64_t>(t) * n, output + static_cast<int64_t>(t) * m,
                             n, m, stream) != 0) {
      projection_failed(type, n, m, rows, weights);
    }
  }
}

}  // namespace

bool mmq_trace_enabled() {
  static const bool on = env_switch_set("TEMBRISOL_MMQ_TRACE");
  return on;
}

bool cpu_native_mmq(const WeightTypeKernels* row) {
  // True only on the CPU backend, and only when the type's MMQ kernel resolves to a native CPU
  // function.
  return backend_is_cpu() && row != nullptr && row->q8_mmq != nullptr &&
         resolve_cpu_kernel(row->q8_mmq).native != nullptr;
}

MmqLaunchPlan plan_mmq_launch(int32_t rows, bool fixed_shape, bool shared_tables, bool tail_available) {
  MmqLaunchPlan p;
  const MmqShape s = qwen_mmq_shape();
  // Fixed-shape kernels use 512 threads and the kQ8MmqMin tiles. Others build their tiles from
  // qwen_mmq_shape: 32 threads per warp, 16 outputs per row fragment and 8 rows per token
  // fragment.
  if (fixed_shape) {
    p.block = 512;
    p.row_tile = kQ8MmqMinRows;
    p.token_tile = kQ8MmqMinTokens;
  } else {
    p.block = s.token_warps * s.row_warps * 32;
    p.row_tile = s.row_fragments * s.row_warps * 16;
    p.token_tile = s.token_fragments * s.token_warps * 8;
  }
  // For example, 130 rows with a token tile of 64 leave a remainder of 2. If the tail is admitted,
  // main_rows is 128 and tail_rows is 2; otherwise main_rows stays 130 and the main kernel covers
  // every row.
  const int32_t remainder = rows % p.token_tile;
  const bool tail = remainder >= 1 && remainder <= kQ8TailRows && !fixed_shape && tail_available;
  p.tail_rows = tail ? remainder : 0;
  p.main_rows = rows - p.tail_rows;
  // Shared-memory sizes are set only for kernels with shared tables and a non-fixed shape.
  if (shared_tables && !fixed_shape) {
    p.main_shared = (s.token_warps * s.token_fragments + 2 * s.row_warps * s.row_fragments) * 2560;
    p.tail_shared = s.row_warps * s.row_fragments * 5120 + 10240;
  }
  return p;
}

void dense_trace(int32_t type, int32_t n, int32_t m, int32_t rows, const char* kernel) {
  if (!dense_trace_enabled()) return;
  // Each distinct trace line prints once per process; the static set grows with every new shape
  // and kernel.
  static std::set<std::string> printed;
  char line[256];
  std::snprintf(line, sizeof line, "type=%u %dx%d rows=%d -> %s", static_cast<unsigned>(type), n, m, rows, kernel);
  if (printed.insert(line).second) std::fprintf(stderr, "[dense] %s\n", line);
}

int32_t nvfp4_prefill_tc_rows(const NativeRuntime& rt) {
  static const int32_t forced = nvfp4_prefill_tc_setting();
  // A non-negative forced setting wins, including 0, which keeps NVFP4 off cuBLAS. Otherwise
  // devices with cc10 set start at 16 rows, and all others never take that path.
  if (forced >= 0) return forced;
  return rt.device.cc10 != 0 ? 16 : 0;
}

void rows_dense_projection(RowsForwardContext& ctx, int64_t tensor, const float* input, float* output, int32_t n,
                           int32_t m, const void* weights) {
  NativeRuntime& rt = *ctx.rt;
  // The resident weights are fetched even when weights are passed in. Passed weights take
  // precedence and mark the projection as overridden.
  void* resident = projection_weights(rt, tensor, n, m);
  // The importance matrix sees the float input before any quantization, whichever road then runs.
  accumulate_imatrix(ctx, tensor, input, n);
  const void* w = weights != nullptr ? weights : resident;
  const int32_t type = effective_tensor_type(rt, tensor);
  const WeightTypeKernels* row = find_weight_type_row(type);
  if (q8_activation_projection(ctx, row, tensor, type, w, input, output, n, m)) return;
  generic_projection(ctx, row, type, w, weights != nullptr, input, output, n, m);
}

}  // namespace tembrisol::v2
