// The dense part of one layer over a block of prompt or verify rows: input
// norm, token mixer (gated attention here, gated DeltaNet in
// prefill_deltanet_ffn.cpp), residual, FFN norm, and then the whole dense FFN
// or, on an expert layer, the router and the shared expert. Every launch goes
// through launch_rows_kernel on the main stream and every weight product
// through rows_dense_projection with the bound range's row count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/forward/rows_workspace.h"

namespace tembrisol::v2 {

// Runs layer `layer` on the range; true when routed experts remain to run for
// it. Throws "native Qwen runtime is cancelled" when the runtime's cancel
// flag is set at the start.
bool prefill_layer_core(RowsForwardContext& ctx, RowRange& range, size_t layer);

// The input and FFN norm of the model (model epsilon); resets the Q8 cache.
void rms_rows_norm(RowsForwardContext& ctx, const float* input, int64_t weight, float* output);
// The in-place norm of a block output (fixed epsilon 1e-8); resets the Q8 cache.
void rms_rows_norm_in_place(RowsForwardContext& ctx, float* data, int64_t weight);
// hidden_next += hidden over the bound rows (the mixer wrote its output
// into hidden_next).
void residual_add(RowsForwardContext& ctx);

// The gated attention mixer: projections, rotary embedding and head norms,
// the K and V stores, attention by the first path that applies (cuBLAS
// tiles, the fused prefill kernel, 16-bit copies, per-row ring), the output
// gate and projection into hidden_next, and the residual.
void prefill_attention_mixer(RowsForwardContext& ctx, size_t layer, void* route_event);

// The gated DeltaNet mixer (prefill_deltanet_ffn.cpp).
void prefill_deltanet_mixer(RowsForwardContext& ctx, size_t layer);
// FFN norm, then the dense FFN (false) or the router, the route download and
// the shared expert (true).
bool prefill_ffn_step(RowsForwardContext& ctx, RowRange& range, size_t layer);

// With TEMBRISOL_PREFILL_TRACE starting with "2": synchronises the main
// stream and prints "[phase] rows %d layer %2u %-10s %.1fms" with the time
// since the previous mark. Otherwise nothing.
void mark_prefill_phase(RowsForwardContext& ctx, size_t layer, const char* label);
// Starts the marks of a call.
void start_prefill_marks(RowsForwardContext& ctx);

// The choices of the attention mixer, exposed for their tests.
// TEMBRISOL_CUBLAS_PREFILL_ATTENTION (read on every call): "1" wishes, "0"
// refuses, otherwise wished from 512 end positions on.
bool cublas_prefill_wished(uint64_t end_position);
// Scratch bytes of a cuBLAS tile of t query rows: the f32, f16 and
// statistics pieces, each rounded up to 256.
uint64_t cublas_tile_need(int64_t tile_rows, int64_t heads, int64_t head_dim);
// TEMBRISOL_CUBLAS_TILE_ROWS when set within 16..256 (read once), else the
// first of 64 and 32 whose need fits the scratch, else 16.
int32_t cublas_tile_rows(uint64_t scratch_bytes, int64_t heads, int64_t head_dim);
// min(end position, C x rows / (heads x tile)); 0 when heads / kv_heads is 0.
int64_t cublas_block_positions(uint64_t end_position, int64_t stride, int64_t rows, int64_t heads, int64_t kv_heads,
                               int64_t tile_rows);

}  // namespace tembrisol::v2
