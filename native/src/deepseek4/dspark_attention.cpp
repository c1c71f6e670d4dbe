/*
 * Host path of the DSpark drafter's attention over a drafted block of b positions.
 * dspark_attention builds, for each block position, one key-value list: cached ring rows inside
 * the sliding window, then the block's own rows that pass the window rule. It then runs
 * deepseek4_attention_host over every head with per-head sinks read from the layer.
 * dspark_attention_stage runs the whole attention half of a decoder layer for all positions
 * together: hyper-connection collapse, norms, low-rank projections, RoPE, the block attention
 * through the public export, the inverse rotation, the grouped output projection and the
 * hyper-connection expand. Its weight products use the device product per position when the
 * decoder's GPU is enabled; otherwise they read each weight row once for the whole block.
 */
#include "deepseek4/dspark_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek4/attention_ops.h"
#include "deepseek4/hyper_connection.h"
#include "deepseek4/norm_rope.h"
#include "deepseek4/parallel_rows.h"
#include "deepseek4/weight_products.h"
#include "errors/arguments.h"
#include "errors/last_error.h"
#include "quant/row_kernels.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

void scale_by(float* values, const float* weight, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j) values[j] *= weight[j];
}

// One buffer of every block position.
using BlockColumn = std::vector<float*>;

// outputs[i][r] = row r . inputs[i] for every position i, up to eight
// positions per pass over the row (the multi-vector dots give the single
// dot's values).
void dot_block_row(const uint8_t* data, GgmlType type, const BlockColumn& inputs, uint32_t columns, uint64_t r,
                   const BlockColumn& outputs) {
  // Positions are processed in passes of at most eight, the size of results. For example, 11
  // positions take one pass of 8 and one of 3, starting at offsets 0 and 8.
  const auto count = static_cast<int32_t>(inputs.size());
  float results[8];
  for (int32_t first = 0; first < count; first += 8) {
    const int32_t n = std::min<int32_t>(8, count - first);
    weight_row_dot_multi(data, type, inputs.data(), first, n, static_cast<int32_t>(columns), r, results);
    for (int32_t j = 0; j < n; ++j) outputs[static_cast<size_t>(first + j)][r] = results[j];
  }
}

// The same product for every block position: with a device workspace each
// through the decoder's product (the device when the tensor is resident);
// on the host every weight row is read once for the whole block.
void block_matvec(Deepseek4Runtime& D, int64_t tensor, const BlockColumn& inputs, uint32_t columns,
                  const BlockColumn& outputs, uint32_t rows) {
  // With the device enabled, each position is a separate product through the decoder's device
  // path, with no sharing of row reads.
  if (D.gpu.enabled != 0) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      deepseek4_device_matvec(D, tensor, inputs[i], columns, outputs[i], static_cast<int>(rows));
    }
    return;
  }
  const TensorRecord& t = deepseek4_tensor(D, tensor);
  const uint8_t* data = tensor_data(*D.model, t);
  // Threads split the weight rows; each one writes row r of every output, so no two threads write
  // the same float.
  deepseek4_parallel_rows(rows, static_cast<uint64_t>(columns) * inputs.size(),
                          [&](int64_t r) { dot_block_row(data, t.type, inputs, columns, static_cast<uint64_t>(r), outputs); });
}

}  // namespace

void dspark_attention(DsparkRuntime* runtime, uint32_t layer, const float* queries, const float* block_kv,
                      uint32_t b, float* out, uint64_t capacity) {
  check_arguments("invalid DSpark attention block", {{runtime == nullptr, "the runtime is null"},
                                                      {queries == nullptr, "queries is null"},
                                                      {block_kv == nullptr, "block_kv is null"},
                                                      {out == nullptr, "output is null"}});
  const long long layers = runtime->model->config.block_count, block = dspark_block_size(*runtime);
  check_arguments("invalid DSpark attention block",
                  {{layer >= layers, range_text("layer", layer, 0, layers - 1).c_str()},
                   {b == 0 || b > block, range_text("block_length", b, 1, block).c_str()}});
  const TembrisolV2Model& model = *runtime->model;
  const uint64_t hd = runtime->kv_width;
  const uint64_t heads = model.config.head_count;
  // Each position needs heads x kv_width floats. For example, b = 3, 4 heads and kv_width 64 need
  // 768.
  if (capacity < b * hd * heads) {
    fail("DSpark attention output is too small: capacity " + std::to_string(capacity) + ", needed " +
         std::to_string(b * hd * heads));
  }
  const std::string sinks_name = "blk." + std::to_string(layer) + ".attn_sinks.weight";
  const TensorRecord* sinks_tensor = find_tensor(model, sinks_name);
  if (sinks_tensor == nullptr) fail("DSpark attention sinks are missing");
  std::vector<float> sinks(heads);
  // One sink logit per head, read from the layer's attn_sinks tensor.
  for (uint64_t h = 0; h < heads; ++h) sinks[h] = dspark_tensor_value(model, *sinks_tensor, h);

  // The usual 1 / sqrt(head width). A kv_width of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const uint32_t p0 = runtime->cached_tokens, window = runtime->window;
  // Each layer's ring holds `window` rows of kv_width halves, and absolute position i sits in slot
  // i % window.
  const uint16_t* ring = runtime->kv_cache.data() + static_cast<uint64_t>(layer) * window * hd;
  // Sized for the most keys one position can see: at most `window` cached rows plus the b block
  // rows.
  std::vector<float> keys((static_cast<uint64_t>(window) + b) * hd);
  for (uint32_t q = 0; q < b; ++q) {
    // Cached positions inside the window of absolute position p0 + q, then
    // the block rows: later ones always, earlier ones inside the window.
    const uint64_t v = static_cast<uint64_t>(p0) + q;
    // Example: with p0 10, window 4 and q 1, v is 11 and first is 8, so cached positions 8 and 9
    // are read, followed by block rows 0 and 1 (positions 10 and 11) and every later row.
    const uint64_t first = v + 1 > window ? v + 1 - window : 0;
    uint64_t count = 0;
    for (uint64_t i = first; i < p0; ++i, ++count) {
      const uint16_t* row = ring + (i % window) * hd;
      float* key = keys.data() + count * hd;
      // Ring entries are stored as halves and are widened to floats for the host attention.
      for (uint64_t j = 0; j < hd; ++j) key[j] = f16_bits_to_f32(row[j]);
    }
    for (uint32_t k = 0; k < b; ++k) {
      if (k > q || q - k < window) {
        std::memcpy(keys.data() + count * hd, block_kv + k * hd, hd * sizeof(float));
        ++count;
      }
    }
    // Each of the heads query rows of position q is one attention row with its own sink. All heads
    // share the same key list, which also serves as the values, and no mask is used because the
    // list holds only visible keys.
    deepseek4_attention_host(queries + q * heads * hd, keys.data(), sinks.data(), nullptr, heads, hd, count, scale,
                             out + q * heads * hd);
  }
}

void dspark_attention_stage(DsparkRuntime* runtime, int layer, const float* input, int b, float* output,
                            uint64_t capacity) {
  check_arguments("invalid DSpark attention stage", {{runtime == nullptr, "the runtime is null"},
                                                      {input == nullptr, "input is null"},
                                                      {output == nullptr, "output is null"}});
  // Here the layer range comes from the decoder's layer list, and the block size from
  // dspark_block_size.
  const long long layers = static_cast<long long>(runtime->decoder->layers.size());
  const long long block = dspark_block_size(*runtime);
  check_arguments("invalid DSpark attention stage",
                  {{layer < 0 || layer >= layers, range_text("layer", layer, 0, layers - 1).c_str()},
                   {b <= 0 || b > block, range_text("block_length", b, 1, block).c_str()}});
  Deepseek4Runtime& D = *runtime->decoder;
  const Deepseek4Layer& l = D.layers[static_cast<size_t>(layer)];
  const uint32_t C = D.hidden, B = D.copies, hd = D.head_dim, rd = D.rope_dims, heads = D.heads;
  const uint64_t stream = static_cast<uint64_t>(B) * C;
  const auto positions = static_cast<uint32_t>(b);
  // Input and output each hold b streams of copies x hidden floats.
  if (capacity < positions * stream) {
    fail("DSpark stage output is too small: capacity " + std::to_string(capacity) + ", needed " +
         std::to_string(positions * stream));
  }
  const uint32_t q_width = heads * hd;
  const uint32_t p0 = runtime->cached_tokens;

  // Each position gets its own copy of the decoder's activation buffers, so they have the
  // decoder's sizes and the decoder's own buffers are left untouched.
  std::vector<Deepseek4Activations> acts(positions, D.activations);
  // Collects the data pointer of one member buffer across all positions. The pointers stay valid
  // because acts is not resized after this.
  auto column = [&](std::vector<float> Deepseek4Activations::*buffer) {
    BlockColumn c;
    for (Deepseek4Activations& a : acts) c.push_back((a.*buffer).data());
    return c;
  };
  const BlockColumn normed = column(&Deepseek4Activations::normed);
  const BlockColumn q_low = column(&Deepseek4Activations::q_low);
  const BlockColumn query = column(&Deepseek4Activations::query);
  const BlockColumn kv = column(&Deepseek4Activations::kv);
  const BlockColumn out_low = column(&Deepseek4Activations::out_low);
  const BlockColumn attn_out = column(&Deepseek4Activations::attn_out);

  for (uint32_t pos = 0; pos < positions; ++pos) {
    Deepseek4Activations& a = acts[pos];
    const float* S = input + pos * stream;
    // Computes the pre, post and comb mixing weights for this position. pre collapses the B copies
    // into one hidden row here; post and comb are used by the expand at the end.
    deepseek4_hc_weights_host(S, deepseek4_floats(D, l.hc_attn_fn), deepseek4_floats(D, l.hc_attn_scale),
                              deepseek4_floats(D, l.hc_attn_base), C, B, D.sinkhorn_iterations, D.eps, D.eps,
                              a.pre.data(), a.post.data(), a.comb.data(), nullptr);
    deepseek4_hc_collapse_host(S, a.pre.data(), C, B, a.mixed.data());
    rms_norm_host(a.mixed.data(), C, D.eps, a.normed.data());
    scale_by(a.normed.data(), deepseek4_floats(D, l.attn_norm), C);
  }
  // The query low-rank input and the kv row are both projected from the same normed rows.
  block_matvec(D, l.attn_q_a, normed, C, q_low, D.q_rank);
  block_matvec(D, l.attn_kv, normed, C, kv, hd);
  for (Deepseek4Activations& a : acts) {
    // The norm runs in place on q_low, and then the per-layer norm weight is applied before the
    // second query projection.
    rms_norm_host(a.q_low.data(), D.q_rank, D.eps, a.q_low.data());
    scale_by(a.q_low.data(), deepseek4_floats(D, l.attn_q_a_norm), D.q_rank);
  }
  block_matvec(D, l.attn_q_b, q_low, D.q_rank, query, q_width);

  std::vector<float> block_queries(static_cast<uint64_t>(positions) * q_width);
  std::vector<float> block_kv(static_cast<uint64_t>(positions) * hd);
  for (uint32_t pos = 0; pos < positions; ++pos) {
    Deepseek4Activations& a = acts[pos];
    const uint32_t position = p0 + pos;
    for (uint32_t h = 0; h < heads; ++h) {
      float* q = a.query.data() + static_cast<uint64_t>(h) * hd;
      rms_norm_host(q, hd, D.eps, q);
      // Each head gets a weightless RMS norm, then RoPE at its absolute position on its last
      // rope_dims values only.
      dspark_rotate(q + (hd - rd), rd, position, D.rope_base, false);
    }
    rms_norm_host(a.kv.data(), hd, D.eps, a.kv.data());
    scale_by(a.kv.data(), deepseek4_floats(D, l.attn_kv_a_norm), hd);
    // The kv row is normed, weighted and rotated at the same position as its queries, so query and
    // key rotations match.
    dspark_rotate(a.kv.data() + (hd - rd), rd, position, D.rope_base, false);
    std::memcpy(block_queries.data() + static_cast<uint64_t>(pos) * q_width, a.query.data(), q_width * sizeof(float));
    std::memcpy(block_kv.data() + static_cast<uint64_t>(pos) * hd, a.kv.data(), hd * sizeof(float));
  }

  std::vector<float> attended(block_queries.size());
  // The attention goes through the exported entry point, so failures come back as a nonzero
  // status, and the recorded last error is re-raised here.
  if (tembrisol_v2_dspark_attention(runtime, static_cast<uint32_t>(layer), block_queries.data(), block_kv.data(),
                                    positions, attended.data(), attended.size()) != 0) {
    rethrow_last_error("DSpark block attention failed");
  }

  for (uint32_t pos = 0; pos < positions; ++pos) {
    Deepseek4Activations& a = acts[pos];
    std::memcpy(a.unrotated.data(), attended.data() + static_cast<uint64_t>(pos) * q_width, q_width * sizeof(float));
    for (uint32_t h = 0; h < heads; ++h) {
      // Applies dspark_rotate with its last flag set to each head's rope tail at the same
      // position, giving the heads the output projection reads.
      dspark_rotate(a.unrotated.data() + static_cast<uint64_t>(h) * hd + (hd - rd), rd, p0 + pos, D.rope_base, true);
    }
  }
  // Grouped output projection on the host: row r of attn_output_a takes the
  // group r / out_rank of every position's unrotated heads.
  const TensorRecord& output_a = deepseek4_tensor(D, l.attn_output_a);
  const uint8_t* output_a_data = tensor_data(*D.model, output_a);
  // Example: with q_width 8, out_groups 2 and out_rank 3, group_width is 4 and out_rows is 6. Rows
  // 0..2 read head values 0..3, and rows 3..5 read values 4..7.
  const uint32_t group_width = q_width / D.out_groups;
  const uint32_t out_rows = D.out_groups * D.out_rank;
  const uint32_t out_rank = D.out_rank;
  // This runs on the host even when the device is enabled; each row is computed once for every
  // position.
  deepseek4_parallel_rows(out_rows, static_cast<uint64_t>(group_width) * positions, [&](int64_t r) {
    BlockColumn slices;
    for (Deepseek4Activations& a : acts) {
      slices.push_back(a.unrotated.data() + static_cast<uint64_t>(r / out_rank) * group_width);
    }
    dot_block_row(output_a_data, output_a.type, slices, group_width, static_cast<uint64_t>(r), out_low);
  });
  // Projects the out_rows grouped values of each position back to hidden width.
  block_matvec(D, l.attn_output_b, out_low, out_rows, attn_out, C);
  for (uint32_t pos = 0; pos < positions; ++pos) {
    Deepseek4Activations& a = acts[pos];
    // Writes each position's B output streams from its attention output, its original input stream
    // and the post and comb weights computed at the start.
    deepseek4_hc_expand_host(a.attn_out.data(), input + pos * stream, a.post.data(), a.comb.data(), C, B,
                             output + pos * stream);
  }
}

}  // namespace tembrisol::v2
