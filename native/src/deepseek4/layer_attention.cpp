/*
 * Runs the attention half of one DeepSeek4 layer for one token and prepares its feed-forward half.
 * Hyper-connection mixing feeds one batched projection. The query, the KV row and the compressor
 * state rows then feed the window ring, the compressed blocks and, when there are enough blocks,
 * the indexer's block selection. Attention over the gathered keys is unrotated per head and
 * projected back through the grouped output. Finally the result is expanded into streams_next,
 * which is mixed again and routed. The rotation table in act is filled once per token at its
 * position. The YaRN path in rotate_tail serves block pooling, which turns rows at other
 * positions.
 */
#include "deepseek4/layer_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "deepseek4/attention_ops.h"
#include "deepseek4/hyper_connection.h"
#include "deepseek4/routing_ops.h"
#include "deepseek4/weight_products.h"
#include "platform/elapsed_time.h"
#include "quant/row_kernels.h"

namespace tembrisol::v2 {

namespace {

// Rotates the last rope_dims floats of a row, computing its angles for `position`. Block pooling
// needs this because it turns a block at its first token's position, not at the token in hand.
void rotate_tail(float* row, uint32_t width, uint32_t rope_dims, uint32_t position, const Deepseek4Rotation& r,
                 bool inverse) {
  if (rope_dims == 0) return;
  rope_yarn_host(row + (width - rope_dims), rope_dims, static_cast<int>(position), r.base, r.freq_scale, inverse,
                 &r.yarn);
}

// The layer's rotation at the token's position, once for every row it turns
// (query heads, the KV row, indexer heads, and back for the attended heads).
void fill_rotation(const Deepseek4Runtime& rt, uint32_t position, const Deepseek4Rotation& r,
                   Deepseek4Activations& act) {
  if (rt.rope_dims == 0) return;
  rope_yarn_table(rt.rope_dims, static_cast<int>(position), r.base, r.freq_scale, false, &r.yarn, act.rope_cos.data(),
                  act.rope_sin.data());
  // Negated sines with the same cosines give the inverse rotation. There is one angle per pair of
  // dimensions, hence rope_dims / 2 entries.
  for (uint32_t i = 0; i < rt.rope_dims / 2; ++i) act.rope_sin_back[i] = -act.rope_sin[i];
}

// Uses the tables in act, so fill_rotation must already have run for this token's position.
void rotate_tail(float* row, uint32_t width, uint32_t rope_dims, const Deepseek4Activations& act, bool inverse) {
  if (rope_dims == 0) return;
  rope_apply(row + (width - rope_dims), rope_dims, act.rope_cos.data(),
             inverse ? act.rope_sin_back.data() : act.rope_sin.data());
}

// Hyper-connection weights of `streams` with one sublayer's fn, scale and
// base, their collapse into act.mixed, and its RMS norm times `norm` into
// act.normed.
void mix_for_sublayer(Deepseek4Runtime& rt, const float* streams, int64_t fn, int64_t scale, int64_t base,
                      int64_t norm, Deepseek4Activations& act) {
  const uint64_t start = steady_now_ns();
  // rt.eps serves both as the RMS-norm eps and as the Sinkhorn eps. The raw mixes are not kept.
  deepseek4_hc_weights_host(streams, deepseek4_floats(rt, fn), deepseek4_floats(rt, scale), deepseek4_floats(rt, base),
                            rt.hidden, rt.copies, rt.sinkhorn_iterations, rt.eps, rt.eps, act.pre.data(),
                            act.post.data(), act.comb.data(), nullptr);
  deepseek4_hc_collapse_host(streams, act.pre.data(), rt.hidden, rt.copies, act.mixed.data());
  rms_norm_host(act.mixed.data(), rt.hidden, rt.eps, act.normed.data());
  const float* weight = deepseek4_floats(rt, norm);
  for (uint32_t j = 0; j < rt.hidden; ++j) act.normed[j] *= weight[j];
  rt.hyper_connection_ns += steady_now_ns() - start;
}

// Adds row table_row of a width-wide table into row. The forward uses this to add row P % ratio of
// a compressor's ape table to the current score state row.
void add_row(float* row, const float* table, uint32_t table_row, uint32_t width) {
  const float* add = table + static_cast<uint64_t>(table_row) * width;
  for (uint32_t j = 0; j < width; ++j) row[j] += add[j];
}

}  // namespace

Deepseek4Rotation deepseek4_layer_rotation(const Deepseek4Runtime& rt, const Deepseek4Layer& layer) {
  Deepseek4Rotation r;
  // Layers without compression rotate with rope_base, frequency scale 1 and fixed YaRN settings.
  // Compressed layers take compress_rope_base and the runtime's YaRN values.
  if (layer.ratio == 0) {
    r.base = rt.rope_base;
    r.freq_scale = 1.0f;
    r.yarn = RopeYarnParams{0.0f, 1.0f, 32.0f, 1.0f, 0};
  } else {
    r.base = rt.compress_rope_base;
    r.freq_scale = rt.freq_scale;
    r.yarn = RopeYarnParams{1.0f, rt.yarn_attn_factor, rt.beta_fast, rt.beta_slow, rt.trained_context};
  }
  return r;
}

void deepseek4_compress_block(const Deepseek4Runtime& rt, const Deepseek4Layer& layer, uint32_t block,
                              uint32_t width, uint32_t state_width, const float* kv_state, const float* score_state,
                              int64_t norm, uint16_t* output) {
  const uint32_t rows = layer.state_rows, ratio = layer.ratio;
  // Scratch of the calling thread, kept between blocks.
  thread_local std::vector<float> kv, score, pooled;
  const uint64_t cells = static_cast<uint64_t>(rows) * width;
  kv.assign(cells, 0.0f);
  // Rows that are never filled keep kv 0 and score -infinity, so the per-column softmax gives them
  // no weight. This is what happens to the previous-block half of block 0 when ratio is 4.
  score.assign(cells, -std::numeric_limits<float>::infinity());
  pooled.resize(width);
  auto take = [&](uint32_t to, uint32_t state_row, uint32_t column) {
    std::memcpy(kv.data() + static_cast<uint64_t>(to) * width,
                kv_state + static_cast<uint64_t>(state_row) * state_width + column, width * sizeof(float));
    std::memcpy(score.data() + static_cast<uint64_t>(to) * width,
                score_state + static_cast<uint64_t>(state_row) * state_width + column, width * sizeof(float));
  };
  // With ratio 4, pooled rows 0 to 3 take the previous block's state rows, columns from 0, and
  // rows 4 to 7 take this block's, columns from width. For example, block 2 and k = 1 take ring
  // row 5 (token 5) and ring row 1 (token 9). This case assumes a ring of 8 rows.
  for (uint32_t k = 0; k < ratio; ++k) {
    if (ratio == 4) {
      // Overlapping blocks: the previous block's tokens through the first
      // half of their state rows, this block's through the second half.
      if (block > 0) take(k, (k + 4 * (block - 1)) % 8, 0);
      take(k + 4, (k + 4 * block) % 8, width);
    } else {
      // Other ratios take one ring row per token. For example, ratio 2 with 2 rows, block 3 and k
      // = 1 reads row (1 + 6) % 2 = 1.
      take(k, static_cast<uint32_t>((k + static_cast<uint64_t>(block) * ratio) % rows), 0);
    }
  }
  deepseek4_compress_host(kv.data(), score.data(), rows, width, pooled.data());
  rms_norm_host(pooled.data(), width, rt.eps, pooled.data());
  const float* weight = deepseek4_floats(rt, norm);
  for (uint32_t j = 0; j < width; ++j) pooled[j] *= weight[j];
  // The block is turned at the position of its first token (block x ratio),
  // as the checkpoints were trained.
  const Deepseek4Rotation rotation = deepseek4_layer_rotation(rt, layer);
  rotate_tail(pooled.data(), width, rt.rope_dims, block * ratio, rotation, false);
  uint16_t* out = output + static_cast<uint64_t>(block) * width;
  // Blocks are stored as half-precision bits, one width-wide row per block.
  for (uint32_t j = 0; j < width; ++j) out[j] = f32_to_f16_bits(pooled[j]);
}

void deepseek4_layer_forward(Deepseek4Runtime& rt, uint32_t index, uint32_t position, uint32_t token,
                             const float* streams, float* streams_next, Deepseek4Activations& act) {
  const uint64_t start = steady_now_ns();
  Deepseek4Layer& layer = rt.layers[index];
  const uint32_t C = rt.hidden, P = position, head_dim = rt.head_dim;
  const uint32_t q_width = rt.heads * head_dim;
  const Deepseek4Rotation rotation = deepseek4_layer_rotation(rt, layer);
  // Filled once here for position P, then reused by the query heads, the KV row, the indexer heads
  // and the inverse turn in step 12.
  fill_rotation(rt, P, rotation, act);

  // 1. Mixing in front of attention.
  mix_for_sublayer(rt, streams, layer.hc_attn_fn, layer.hc_attn_scale, layer.hc_attn_base, layer.attn_norm, act);

  // 2. Every projection of the normed input, as one batch. With the
  // resident query chain q_low stays on the device for step 3.
  const uint32_t state_row = layer.ratio != 0 ? P % layer.state_rows : 0;
  const bool chain = deepseek4_query_chain_ready(rt, layer);
  Deepseek4BatchItem items[6];
  uint64_t count = 0;
  // A download of 0 leaves q_low in the device batch output for the resident chain, instead of
  // copying it to act.q_low.
  items[count++] = {layer.attn_q_a, act.q_low.data(), rt.q_rank, static_cast<uint8_t>(chain ? 0 : 1)};
  items[count++] = {layer.attn_kv, act.kv.data(), head_dim, 1};
  if (layer.ratio != 0) {
    const uint64_t at = static_cast<uint64_t>(state_row) * layer.state_width;
    // The compressor products land straight in this position's ring row, overwriting what the
    // token one ring length earlier left there.
    items[count++] = {layer.compressor_kv, layer.kv_state.data() + at, layer.state_width, 1};
    items[count++] = {layer.compressor_gate, layer.score_state.data() + at, layer.state_width, 1};
  }
  if (layer.indexer_dim != 0) {
    const uint64_t at = static_cast<uint64_t>(state_row) * layer.indexer_width;
    items[count++] = {layer.indexer_compressor_kv, layer.indexer_kv_state.data() + at, layer.indexer_width, 1};
    items[count++] = {layer.indexer_compressor_gate, layer.indexer_score_state.data() + at, layer.indexer_width, 1};
  }
  const bool on_device = deepseek4_batched_device_matvec(rt, items, count, act.normed.data(), C);

  // 3. Query: q_low normed (kept on the host for the indexer), then its
  // up-projection.
  if (on_device && chain) {
    deepseek4_device_query_chain(rt, layer, act.query.data(), act.q_low.data());
  } else {
    // q_low is normed in place and kept, because step 9 projects the indexer query from it.
    rms_norm_host(act.q_low.data(), rt.q_rank, rt.eps, act.q_low.data());
    const float* q_norm = deepseek4_floats(rt, layer.attn_q_a_norm);
    for (uint32_t j = 0; j < rt.q_rank; ++j) act.q_low[j] *= q_norm[j];
    deepseek4_device_matvec(rt, layer.attn_q_b, act.q_low.data(), rt.q_rank, act.query.data(),
                            static_cast<int>(q_width));
  }
  // 4. Per-head norm and rotation.
  for (uint32_t h = 0; h < rt.heads; ++h) {
    float* q = act.query.data() + static_cast<uint64_t>(h) * head_dim;
    rms_norm_host(q, head_dim, rt.eps, q);
    rotate_tail(q, head_dim, rt.rope_dims, act, false);
  }

  // 5. This token's KV row into the window ring.
  rms_norm_host(act.kv.data(), head_dim, rt.eps, act.kv.data());
  const float* kv_norm = deepseek4_floats(rt, layer.attn_kv_a_norm);
  for (uint32_t j = 0; j < head_dim; ++j) act.kv[j] *= kv_norm[j];
  rotate_tail(act.kv.data(), head_dim, rt.rope_dims, act, false);
  // The window is a ring of window_rows rows. For example, window_rows 128 and P 130 write row 2,
  // replacing token 2.
  uint16_t* window_row = layer.window_cache.data() + static_cast<uint64_t>(P % layer.window_rows) * head_dim;
  for (uint32_t j = 0; j < head_dim; ++j) window_row[j] = f32_to_f16_bits(act.kv[j]);

  // 6, 7. The compressors; a block completes at every ratio-th token.
  if (layer.ratio != 0) {
    // A block completes when P + 1 is a multiple of ratio, until max_blocks is reached. For
    // example, ratio 4 and P 7 complete block `blocks`.
    const bool complete = (P + 1) % layer.ratio == 0 && layer.blocks < layer.max_blocks;
    if (layer.indexer_dim != 0) {
      // The ape row is added after the batch wrote this score row and before pooling, so the
      // completing token's row is pooled with it.
      add_row(layer.indexer_score_state.data() + static_cast<uint64_t>(state_row) * layer.indexer_width,
              deepseek4_floats(rt, layer.indexer_compressor_ape), P % layer.ratio, layer.indexer_width);
      if (complete) {
        layer.indexer_keys.resize(static_cast<uint64_t>(layer.blocks + 1) * layer.indexer_dim);
        // The indexer block uses layer.blocks before the increment below, so both compressors
        // write the same block index.
        deepseek4_compress_block(rt, layer, layer.blocks, layer.indexer_dim, layer.indexer_width,
                                 layer.indexer_kv_state.data(), layer.indexer_score_state.data(),
                                 layer.indexer_compressor_norm, layer.indexer_keys.data());
      }
    }
    add_row(layer.score_state.data() + static_cast<uint64_t>(state_row) * layer.state_width,
            deepseek4_floats(rt, layer.compressor_ape), P % layer.ratio, layer.state_width);
    if (complete) {
      layer.compressed.resize(static_cast<uint64_t>(layer.blocks + 1) * head_dim);
      deepseek4_compress_block(rt, layer, layer.blocks, head_dim, layer.state_width, layer.kv_state.data(),
                               layer.score_state.data(), layer.compressor_norm, layer.compressed.data());
      layer.blocks += 1;
    }
  }

  // 8. Blocks complete at this position.
  uint32_t visible = 0;
  if (layer.ratio != 0) {
    // Block v counts as visible once P + 1 >= (v + 1) x ratio, that is, once its last token is at
    // or before P. For example, ratio 4, P 10 and 3 stored blocks give visible 2.
    while (visible < layer.blocks &&
           static_cast<uint64_t>(P) + 1 >= static_cast<uint64_t>(visible + 1) * layer.ratio) {
      ++visible;
    }
  }

  // 9. The indexer keeps the best indexer_top_k blocks once more are visible.
  const bool select = layer.indexer_dim != 0 && rt.indexer_top_k != 0 && visible > rt.indexer_top_k;
  if (select) {
    const uint32_t idim = layer.indexer_dim;
    deepseek4_device_matvec(rt, layer.indexer_q_b, act.q_low.data(), rt.q_rank, act.indexer_query.data(),
                            static_cast<int>(idim * rt.indexer_heads));
    for (uint32_t h = 0; h < rt.indexer_heads; ++h) {
      rotate_tail(act.indexer_query.data() + static_cast<uint64_t>(h) * idim, idim, rt.rope_dims, act, false);
    }
    deepseek4_device_matvec(rt, layer.indexer_proj, act.normed.data(), C, act.indexer_weights.data(),
                            static_cast<int>(rt.indexer_heads));
    // For example, 4 indexer heads of width 16 give 1 / sqrt(64) = 0.125.
    const float weight_scale = 1.0f / std::sqrt(static_cast<float>(rt.indexer_heads * idim));
    for (uint32_t h = 0; h < rt.indexer_heads; ++h) act.indexer_weights[h] *= weight_scale;
    deepseek4_indexer_scores_halves(act.indexer_query.data(), layer.indexer_keys.data(), act.indexer_weights.data(),
                                    rt.indexer_heads, idim, visible, act.block_scores.data());
    // block_mask flags the indexer_top_k highest-scoring blocks, and step 11 skips the others.
    mark_top_k(act.block_scores.data(), visible, rt.indexer_top_k, act.block_mask.data());
    rt.indexer_selected += rt.indexer_top_k;
    rt.indexer_considered += visible;
  }

  // 10, 11. Keys (window rows, then the visible or selected blocks), each
  // serving as its own value.
  const uint64_t core_start = steady_now_ns();
  uint64_t keys = 0;
  // The window spans the last window_rows positions up to P. For example, window 128 and P 200
  // gather positions 73 to 200, which is 128 keys.
  const uint32_t first = P + 1 > layer.window_rows ? P + 1 - layer.window_rows : 0;
  auto gather = [&](const uint16_t* row) {
    widen_halves(act.keys.data() + keys * head_dim, row, static_cast<int>(head_dim));
    ++keys;
  };
  for (uint32_t p = first; p <= P; ++p) {
    gather(layer.window_cache.data() + static_cast<uint64_t>(p % layer.window_rows) * head_dim);
  }
  for (uint32_t b = 0; b < visible; ++b) {
    if (select && act.block_mask[b] == 0) continue;
    gather(layer.compressed.data() + static_cast<uint64_t>(b) * head_dim);
  }
  deepseek4_attention_host(act.query.data(), act.keys.data(), deepseek4_floats(rt, layer.attn_sinks), nullptr,
                           rt.heads, head_dim, keys, 1.0f / std::sqrt(static_cast<float>(head_dim)),
                           act.attended.data());
  rt.attention_core_ns += steady_now_ns() - core_start;

  // 12. The rotation of the result is undone per head.
  act.unrotated = act.attended;
  for (uint32_t h = 0; h < rt.heads; ++h) {
    rotate_tail(act.unrotated.data() + static_cast<uint64_t>(h) * head_dim, head_dim, rt.rope_dims, act, true);
  }

  // 13, 14. Grouped output projection, then back to the hidden width.
  const uint32_t group_width = q_width / rt.out_groups;
  const uint32_t out_rows = rt.out_groups * rt.out_rank;
  if (!deepseek4_try_device_grouped_output(rt, layer, act.unrotated.data(), act.out_low.data())) {
    const TensorRecord& t = deepseek4_tensor(rt, layer.attn_output_a);
    const uint8_t* data = tensor_data(*rt.model, t);
    const uint32_t out_rank = rt.out_rank;
    // Quarter items of each group's rows (one input slice per group).
    const uint64_t per = deepseek4_quarter_items(out_rank);
    deepseek4_parallel_rows(static_cast<int64_t>(per * rt.out_groups), 4ull * group_width, [&](int64_t i) {
      const uint64_t group = static_cast<uint64_t>(i) / per;
      deepseek4_quarter_dot(data, t.type, act.unrotated.data() + group * group_width, group_width, group * out_rank,
                            out_rank, static_cast<uint64_t>(i) % per, act.out_low.data() + group * out_rank);
    });
  }
  // out_low, which is out_groups x out_rank floats, is projected back to the hidden width C.
  deepseek4_device_matvec(rt, layer.attn_output_b, act.out_low.data(), out_rows, act.attn_out.data(),
                          static_cast<int>(C));

  // 15. Expansion into the copies.
  deepseek4_hc_expand_host(act.attn_out.data(), streams, act.post.data(), act.comb.data(), C, rt.copies,
                           streams_next);
  rt.attention_half_ns += steady_now_ns() - start;

  // 16. Mixing in front of the feed-forward half.
  mix_for_sublayer(rt, streams_next, layer.hc_ffn_fn, layer.hc_ffn_scale, layer.hc_ffn_base, layer.ffn_norm, act);

  // 17. Routing: a table of experts per token on the hash layers, scores and
  // bias after them.
  std::fill(act.router_logits.begin(), act.router_logits.end(), 0.0f);
  deepseek4_device_matvec(rt, layer.ffn_gate_inp, act.normed.data(), C, act.router_logits.data(),
                          static_cast<int>(rt.experts));
  // The first hash_layers layers take their expert ids from row `token` of the routing table. An
  // id outside [0, experts) throws.
  const bool hashed = index < rt.hash_layers;
  if (hashed) {
    const auto* table = reinterpret_cast<const int32_t*>(deepseek4_tensor_data(rt, layer.routing_table)) +
                        static_cast<uint64_t>(token) * rt.top_k;
    for (uint32_t k = 0; k < rt.top_k; ++k) {
      if (table[k] < 0 || static_cast<uint32_t>(table[k]) >= rt.experts) {
        throw std::runtime_error("routed expert id is out of range");
      }
      act.expert_ids[k] = table[k];
    }
  }
  // On hash layers the router gets no bias and false as its flag, with expert_ids already filled.
  // Other layers pass router_bias and true.
  deepseek4_router_host(act.router_logits.data(), hashed ? nullptr : deepseek4_floats(rt, layer.router_bias),
                        rt.experts, rt.top_k, rt.route_scale, 1e-20f, !hashed, act.expert_ids.data(),
                        act.expert_weights.data());
}

}  // namespace tembrisol::v2
