/*
 * Runs the qwen4exp steps of the rows forward over the bound rows, each step queued through
 * rows_launch kernels and rows_dense_projection. The hyper-connection streams start as copies of
 * the embedded rows. Before each block they are normalised, mixed down to one normed row per
 * position and, when an inject tensor exists, given per-stream inject logits. After the block,
 * qwen4_inject_rows adds the block output back into the streams by those logits. The PLE step and
 * the sparse indexer reuse the same bound scratch regions (mix_out, inject, normed,
 * streams_normed, proj_a), so each step overwrites what the previous one left there.
 */
#include "runtime/forward/qwen4exp_rows.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/qsa_selection.h"
#include "runtime/forward/rows_launch.h"
#include "runtime/forward/rows_projection.h"
#include "runtime/ple_staging.h"

namespace tembrisol::v2 {

namespace {

const float* f32_weights(RowsForwardContext& ctx, int64_t tensor) {
  return static_cast<const float*>(ctx.weights(tensor));
}

// One hidden-wide group norm per stream of every bound row.
void stream_norm_rows(RowsForwardContext& ctx, const float* input, int64_t weights, float* output) {
  // The grid is ctx.streams by rows. Input and output may be the same region, as qwen4_ple_rows
  // does with mix_out.
  rows_launch(ctx, "qwen4_group_rms_rows", ctx.streams, static_cast<int32_t>(ctx.rows), 256, 0, input,
              f32_weights(ctx, weights), output, ctx.streams, ctx.hidden_width, ctx.epsilon);
}

}  // namespace

void qwen4_init_rows(RowsForwardContext& ctx, const uint32_t* tokens) {
  NativeRuntime& rt = *ctx.rt;
  const RowsDeviceRegions& d = ctx.device;
  const int64_t wide = static_cast<int64_t>(ctx.streams) * ctx.hidden_width;
  // The grid's x covers streams × hidden_width values and its y covers rows, so every row of
  // d.hidden is spread into all of its streams.
  rows_launch(ctx, "qwen4_hc_init_rows", blocks_of(wide, 256), static_cast<int32_t>(ctx.rows), 256, 0,
              static_cast<const float*>(d.hidden), d.streams, ctx.streams, ctx.hidden_width);
  // PLE rows are staged only when the family has a per-layer token embedding and the config lists
  // PLE layers. Otherwise d.ple_rows is left as it was.
  if (rt.family.ple_token_embedding >= 0 && !rt.model->config.ple_layers.empty()) {
    stage_ple_rows_batch(rt, tokens, ctx.rows, d.ple_rows);
  }
}

void qwen4_mix_rows(RowsForwardContext& ctx, const HcMixTensors& t) {
  RowsDeviceRegions& b = ctx.bound;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t wide = ctx.streams * ctx.hidden_width;
  const int32_t rank = ctx.mix_rank;
  // The normalised streams are rewritten here: no earlier quantisation of
  // them may be reused.
  ctx.clear_q8_cache();
  stream_norm_rows(ctx, b.streams, t.norm, b.streams_normed);
  // The streams are projected down from streams × H to mix_rank values per row. The silu-scale
  // kernel then covers all rows × rank coefficients in a single flat launch, with float(streams)
  // as its scale.
  rows_dense_projection(ctx, t.down, b.streams_normed, b.mix, wide, rank);
  const int64_t coefficients = static_cast<int64_t>(rows) * rank;
  rows_launch(ctx, "qwen4_silu_scale", blocks_of(coefficients, 256), 1, 256, 0, b.mix,
              static_cast<int32_t>(coefficients), static_cast<float>(ctx.streams));
  rows_dense_projection(ctx, t.up, b.mix, b.mix_out, rank, wide);
  // Gives one inject logit per stream, which qwen4_inject_rows reads later. Without an inject
  // tensor, b.inject keeps whatever it last held.
  if (t.inject >= 0) rows_dense_projection(ctx, t.inject, b.streams_normed, b.inject, wide, ctx.streams);
  rows_launch(ctx, "qwen4_hc_mix_rows", blocks_of(ctx.hidden_width, 256), rows, 256, 0,
              static_cast<const float*>(b.streams_normed), static_cast<const float*>(b.mix_out), b.normed,
              ctx.streams, ctx.hidden_width);
  // b.normed has just been rewritten, so any quantisation cached from before this point no longer
  // matches its rows.
  ctx.clear_q8_cache();
}

void qwen4_ple_rows(RowsForwardContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  RowsDeviceRegions& b = ctx.bound;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;
  const int32_t wide = ctx.streams * h;
  ctx.clear_q8_cache();
  // PleKey lifts each row's H-wide PLE row to streams × H in mix_out. That row is then
  // group-normed in place.
  rows_dense_projection(ctx, plan.role(LayerRole::PleKey), b.ple_rows, b.mix_out, h, wide);
  stream_norm_rows(ctx, b.mix_out, plan.role(LayerRole::PleNormKey), b.mix_out);
  stream_norm_rows(ctx, b.streams, plan.role(LayerRole::PleNormQuery), b.streams_normed);
  // Combines the normed PLE keys with the normed streams into b.inject. Any inject logits left by
  // an earlier qwen4_mix_rows are overwritten here.
  rows_launch(ctx, "qwen4_ple_gate_rows", ctx.streams, rows, 256, 0, static_cast<const float*>(b.mix_out),
              static_cast<const float*>(b.streams_normed), b.inject, ctx.streams, h);
  // The PLE value projection is H to H into b.normed, which replaces the mixed block input that
  // qwen4_mix_rows wrote.
  rows_dense_projection(ctx, plan.role(LayerRole::PleValue), b.ple_rows, b.normed, h, h);
  rows_launch(ctx, "qwen4_ple_gv_rows", blocks_of(wide, 256), rows, 256, 0, static_cast<const float*>(b.normed),
              static_cast<const float*>(b.inject), b.mix_out, ctx.streams, h);
  stream_norm_rows(ctx, b.mix_out, plan.role(LayerRole::PleNormConv), b.streams_normed);
  const TensorRecord& conv = rt.model->tensors.at(static_cast<size_t>(plan.role(LayerRole::PleConv)));
  const uint32_t ngram = rt.model->config.ple_ngram_size;
  // Launched as a single grid row so that the convolution walks the rows in order. It carries its
  // window across calls in the slot's PLE conv state. The kernel width comes from the conv
  // tensor's first dimension, and an ngram size of 0 is passed as 1.
  rows_launch(ctx, "qwen4_ple_conv_sequence", blocks_of(wide, 256), 1, 256, 0,
              static_cast<const float*>(b.streams_normed), f32_weights(ctx, plan.role(LayerRole::PleConv)),
              static_cast<float*>(slot_state_at(rt, plan.state_ple_conv)), b.streams_normed, rows, wide,
              static_cast<int32_t>(conv.dims.at(0)), ngram != 0 ? static_cast<int32_t>(ngram) : int32_t{1});
  const int64_t all = static_cast<int64_t>(rows) * wide;
  // One flat launch over rows × streams × H values that updates b.streams from the gated values in
  // mix_out and the convolved rows.
  rows_launch(ctx, "qwen4_ple_add", blocks_of(all, 256), 1, 256, 0, b.streams, static_cast<const float*>(b.mix_out),
              static_cast<const float*>(b.streams_normed), static_cast<int32_t>(all));
  ctx.clear_q8_cache();
}

void qwen4_inject_rows(RowsForwardContext& ctx, const float* block_output) {
  RowsDeviceRegions& b = ctx.bound;
  const int64_t wide = static_cast<int64_t>(ctx.streams) * ctx.hidden_width;
  // Each row adds its H-wide block output to every stream, weighted by that stream's inject logit
  // in b.inject.
  rows_launch(ctx, "qwen4_hc_inject_rows", blocks_of(wide, 256), static_cast<int32_t>(ctx.rows), 256, 0, b.streams,
              block_output, static_cast<const float*>(b.inject), ctx.streams, ctx.hidden_width);
}

bool qsa_rows_keys(RowsForwardContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  RowsDeviceRegions& b = ctx.bound;
  const int32_t key = ctx.indexer_key;
  // Key lengths such as 128 or 1024 pass; 100 (not a multiple of 32) or 1056 (above 1024) throw
  // before any work is queued.
  if (key > 1024 || key % 32 != 0) {
    throw std::runtime_error("native qwen4exp indexer key length " + std::to_string(key) +
                             " is not a multiple of 32 up to 1,024");
  }
  const int32_t ratio = static_cast<int32_t>(plan.qsa_compress_ratio);
  // Rotary dimensions are capped at the key length. For example, rope_dims 256 with key 128 ropes
  // all 128.
  const int32_t rotary = std::min(key, static_cast<int32_t>(plan.rope_dims));
  rows_dense_projection(ctx, plan.role(LayerRole::IndexerKProj), b.normed, b.qsa_keys, ctx.hidden_width, key);
  float* ring = static_cast<float*>(slot_state_at(rt, plan.state_qsa_block));
  float* block_keys = static_cast<float*>(slot_state_at(rt, plan.state_qsa_keys));
  const float* norm = f32_weights(ctx, plan.role(LayerRole::IndexerKNorm));
  const uint64_t first = ctx.position + ctx.first_row;
  // One store launch per row, at absolute position position + first_row + i. The thread count is
  // at least 256 and grows to the key length.
  for (uint32_t i = 0; i < ctx.rows; ++i) {
    const uint64_t p = first + i;
    // Rows at or past the KV capacity are not stored, and because the loop breaks, no later row is
    // stored either.
    if (p >= plan.kv_capacity) break;
    rows_launch(ctx, "qsa_key_store", 1, 1, std::max<int32_t>(key, 256), 0,
                static_cast<const float*>(b.qsa_keys + static_cast<int64_t>(i) * key), ring, block_keys, norm,
                static_cast<int32_t>(p), ratio, key, rotary, plan.rope_base, ctx.epsilon);
  }
  // Zero rows yield false without querying availability. Otherwise only the last row's position
  // decides, for example first 100 with 4 rows checks position 103.
  return ctx.rows != 0 && qsa_indexed_available(rt, layer, first + ctx.rows - 1);
}

void qsa_rows_attention(RowsForwardContext& ctx, size_t layer, const QsaRowsAttention& a) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  RowsDeviceRegions& b = ctx.bound;
  const ArchConfig& c = rt.model->config;
  const int32_t h = ctx.hidden_width;
  const int32_t heads = static_cast<int32_t>(c.indexer_head_count);
  const int32_t key = ctx.indexer_key;
  const uint64_t ratio = plan.qsa_compress_ratio;
  const int32_t rotary = std::min(key, static_cast<int32_t>(plan.rope_dims));
  const int32_t wq = a.heads * a.head_dim;
  // The KV capacity is truncated to 32 bits before being passed to the attention kernels.
  const int32_t capacity = static_cast<int32_t>(static_cast<uint32_t>(plan.kv_capacity));
  const float* block_keys = static_cast<const float*>(slot_state_at(rt, plan.state_qsa_keys));
  // One indexer query of heads × key values per row. Row i's query is read at offset i × heads ×
  // key.
  rows_dense_projection(ctx, plan.role(LayerRole::IndexerQProj), b.normed, b.qsa_queries, h, heads * key);
  const uint64_t first = ctx.position + ctx.first_row;
  for (uint32_t i = 0; i < ctx.rows; ++i) {
    const uint64_t p = first + i;
    const float* query = a.queries + static_cast<int64_t>(i) * wq;
    float* attended = b.proj_b + static_cast<int64_t>(i) * wq;
    // The score scratch and proj_a are shared by all rows, so each row's launches reuse them after
    // the previous row's.
    float* scores = b.attention_scratch;
    int32_t selected = 0;
    if (qsa_indexed_available(rt, layer, p)) {
      // Only complete blocks are scored. For example, p = 255 with ratio 64 gives 256 / 64 = 4
      // blocks, and p = 62 gives 0.
      const int32_t blocks = static_cast<int32_t>((p + 1) / ratio);
      rows_launch(ctx, "qwen_attention_key", heads, 1, 256, 0,
                  static_cast<const float*>(b.qsa_queries + static_cast<int64_t>(i) * heads * key),
                  f32_weights(ctx, plan.role(LayerRole::IndexerQNorm)), b.proj_a, heads, key, rotary,
                  static_cast<int32_t>(p), plan.rope_base, ctx.epsilon);
      rows_launch(ctx, "qsa_block_scores", blocks_of(blocks, 256), 1, 256, 0, static_cast<const float*>(b.proj_a),
                  block_keys, b.qsa_scores, blocks, heads, key);
      selected = select_qsa_blocks(rt, layer, b.qsa_scores, b.qsa_slots, p);
    }
    // When the index is unavailable, or selection returns no slots, the row falls back to dense
    // ring attention over all p + 1 positions.
    if (selected > 0) {
      rows_launch(ctx, indexed_scores_kernel_name(rt), a.heads, blocks_of(selected, 256), 256, 0, query, a.k_cache,
                  static_cast<const int32_t*>(b.qsa_slots), scores, a.heads, a.kv_heads, a.head_dim, selected, capacity,
                  a.scale);
      rows_launch(ctx, indexed_values_kernel_name(rt), a.heads, 1, 256, 0, static_cast<const float*>(scores),
                  a.v_cache, static_cast<const int32_t*>(b.qsa_slots), attended, a.heads, a.kv_heads, a.head_dim,
                  selected, capacity);
    } else {
      // The count is p + 1 because the current position has already been written to the cache.
      const int32_t count = static_cast<int32_t>(p + 1);
      rows_launch(ctx, ring_scores_kernel_name(rt), a.heads, blocks_of(count, 256), 256, 0, query, a.k_cache, scores,
                  a.heads, a.kv_heads, a.head_dim, count, capacity, int32_t{0}, a.scale);
      rows_launch(ctx, ring_values_kernel_name(rt), a.heads, 1, 256, 0, static_cast<const float*>(scores), a.v_cache,
                  attended, a.heads, a.kv_heads, a.head_dim, count, capacity, int32_t{0});
    }
    // Each row's attended output is multiplied by its gate row and written into that row of
    // proj_c, which is the function's only result.
    rows_launch(ctx, "qwen_attention_gate", blocks_of(wq, 256), 1, 256, 0, static_cast<const float*>(attended),
                a.gates + static_cast<int64_t>(i) * wq, b.proj_c + static_cast<int64_t>(i) * wq, wq);
  }
}

}  // namespace tembrisol::v2
