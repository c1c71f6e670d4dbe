// The qwen4exp steps of the rows forward: the hyper-connection streams of
// every row (set from the embedding, mixed into each block input, injected
// with each block output), the per-layer embedding of the rows' tokens, and
// the sparse-attention indexer with its per-row block selection. Launches go
// through launch_rows_kernel and projections through rows_dense_projection
// over the bound range, like every other step of the pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/forward/qwen4exp_blocks.h"
#include "runtime/forward/rows_workspace.h"

namespace tembrisol::v2 {

// Every embedded row copied into its streams, and the rows' PLE table rows
// staged when the model has per-layer embeddings (whole block, row 0 on).
void qwen4_init_rows(RowsForwardContext& ctx, const uint32_t* tokens);

// The stream mix of every bound row into normed (and the inject logits when
// the mixer has them); resets the Q8 cache.
void qwen4_mix_rows(RowsForwardContext& ctx, const HcMixTensors& t);
// The per-layer embedding of the bound rows added to their streams, the
// convolution running over the rows in order; resets the Q8 cache.
void qwen4_ple_rows(RowsForwardContext& ctx, size_t layer);
// The streams of every bound row gain the row of `block_output` (H per
// row), each stream by its inject logit.
void qwen4_inject_rows(RowsForwardContext& ctx, const float* block_output);

// The indexer keys of the bound rows into the layer's key ring and block
// keys. True when the last row's position needs a block selection that the
// cache types can run (the sparse path then attends every row).
bool qsa_rows_keys(RowsForwardContext& ctx, size_t layer);

// The operands of the sparse path: the roped query rows (Wq apart), their
// gate rows, the caches, and the attention shape.
struct QsaRowsAttention {
  const float* queries = nullptr;
  const float* gates = nullptr;
  const void* k_cache = nullptr;
  const void* v_cache = nullptr;
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  float scale = 1.0f;
};

// Row by row: the rows whose complete blocks still fit the budget attend
// their whole past over the ring, the others only the selected cache rows;
// each row's gated output lands in its row of proj_c.
void qsa_rows_attention(RowsForwardContext& ctx, size_t layer, const QsaRowsAttention& a);

}  // namespace tembrisol::v2
