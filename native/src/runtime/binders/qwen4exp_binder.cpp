// The qwen4exp binder: the Qwen hybrid of attention and gated-DeltaNet layers
// with hyper-connection tensors on every layer and an output
// hyper-connection head in place of the final norm, a mixture-of-experts FFN
// with a shared expert everywhere, indexer tensors on every attention layer
// (sparse block selection) and per-layer token embeddings on the layers the
// model lists.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/binders/qwen4exp_binder.h"

#include "errors/memory_need.h"
#include "model/config_keys.h"
#include "model/model.h"
#include "platform/environment.h"
#include "runtime/binders/binders.h"
#include "runtime/binders/configuration_checks.h"
#include "runtime/binders/qwen_shapes.h"
#include "runtime/layer_plan.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

// Fallback RoPE base handed to derive_attention_geometry, which uses it only when rope_freq_base
// is 0.
constexpr float kQwen4expRopeBase = 1000000.0f;

// Bound right after hc_attn_norm, so an attention layer holds attn_q at position 1 and attn_k at
// position 2; derive_attention_geometry reads position 2.
const char* const kAttentionTensors[] = {
    "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight",
};
// A DeltaNet layer binds these nine after hc_attn_norm, filling positions 1 to 9.
const char* const kDeltaTensors[] = {
    "attn_qkv.weight", "attn_gate.weight", "ssm_out.weight", "ssm_alpha.weight", "ssm_beta.weight",
    "ssm_conv1d.weight", "ssm_dt.bias", "ssm_a", "ssm_norm.weight",
};
// Bound after the mixer tensors, so ffn_gate_shexp lands at position 9 on attention layers (7 + 2)
// and 12 on DeltaNet layers (10 + 2); the FFN width lookup depends on this order.
const char* const kFfnTensors[] = {
    "hc_ffn_norm.weight",  "ffn_gate_inp.weight",   "ffn_gate_shexp.weight",
    "ffn_up_shexp.weight", "ffn_down_shexp.weight", "ffn_gate_inp_shexp.weight",
};
// Gate, up and down fill expert_tensors[0..2] in this order; their bytes go to the caller's expert
// or draft counter.
const char* const kExpertTensors[] = {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"};

// Pairs a suffix with a role slot, so later code finds these tensors by role rather than by
// position in plan.tensors.
struct RoleTensor {
  const char* suffix;
  LayerRole role;
};
// Bound on every layer and on the draft block, after the FFN tensors, so they shift no fixed
// position.
const RoleTensor kHyperConnectionTensors[] = {
    {"hc_attn_down.weight", LayerRole::HcAttnDown}, {"hc_attn_up.weight", LayerRole::HcAttnUp},
    {"hc_attn_inject.weight", LayerRole::HcAttnInject}, {"hc_ffn_down.weight", LayerRole::HcFfnDown},
    {"hc_ffn_up.weight", LayerRole::HcFfnUp}, {"hc_ffn_inject.weight", LayerRole::HcFfnInject},
};
// Bound only on attention layers of the main stack.
const RoleTensor kIndexerTensors[] = {
    {"indexer.q_proj.weight", LayerRole::IndexerQProj}, {"indexer.k_proj.weight", LayerRole::IndexerKProj},
    {"indexer.q_norm.weight", LayerRole::IndexerQNorm}, {"indexer.k_norm.weight", LayerRole::IndexerKNorm},
};
// Bound only on layers listed in ple_layers.
const RoleTensor kPleTensors[] = {
    {"ple_conv1d.weight", LayerRole::PleConv},         {"ple_key.weight", LayerRole::PleKey},
    {"ple_value.weight", LayerRole::PleValue},         {"ple_norm_conv.weight", LayerRole::PleNormConv},
    {"ple_norm_key.weight", LayerRole::PleNormKey},    {"ple_norm_query.weight", LayerRole::PleNormQuery},
};

// The hyper-connection streams (streams x hidden values) and their mixers,
// the indexer of an attention layer, the per-layer embedding tensors, the
// output mixer and the draft block's own tensors.
constexpr Dim kStreams(1, Size::Streams, Size::Hidden);
// Each stream term is streams x hidden; with 4 streams and hidden 2048, hc_attn_down must be 8192
// x mixer_rank.
const ShapeRule kMixerShapes[] = {
    {"hc_attn_norm.weight", {kStreams}},
    {"hc_attn_down.weight", {kStreams, Size::MixRank}},
    {"hc_attn_up.weight", {Size::MixRank, kStreams}},
    {"hc_attn_inject.weight", {kStreams, Size::Streams}},
    {"hc_ffn_norm.weight", {kStreams}},
    {"hc_ffn_down.weight", {kStreams, Size::MixRank}},
    {"hc_ffn_up.weight", {Size::MixRank, kStreams}},
    {"hc_ffn_inject.weight", {kStreams, Size::Streams}},
};
// The query projection emits every indexer head; 8 heads of key length 128 give 1024 outputs.
const ShapeRule kIndexerShapes[] = {
    {"indexer.q_proj.weight", {Size::Hidden, Dim(1, Size::IndexerHeads, Size::IndexerKey)}},
    {"indexer.k_proj.weight", {Size::Hidden, Size::IndexerKey}},
    {"indexer.q_norm.weight", {Size::IndexerKey}},
    {"indexer.k_norm.weight", {Size::IndexerKey}},
};
// The kernel size is read from ple_conv1d's first dimension in qwen4exp_sizes, so this rule only
// ties it to that key.
const ShapeRule kPleShapes[] = {
    {"ple_conv1d.weight", {Size::PleKernel, kStreams}},
    {"ple_key.weight", {Size::Hidden, kStreams}},
    {"ple_value.weight", {Size::Hidden, Size::Hidden}},
    {"ple_norm_conv.weight", {kStreams}},
    {"ple_norm_key.weight", {kStreams}},
    {"ple_norm_query.weight", {kStreams}},
};
// Checked once, with layer -1, because these tensors belong to no layer.
const ShapeRule kOutputShapes[] = {
    {"output_hc_norm.weight", {kStreams}},
    {"output_hc_down.weight", {kStreams, Size::MixRank}},
    {"output_hc_up.weight", {Size::MixRank, kStreams}},
};
// eh_proj takes two hidden vectors side by side; hnorm spans all streams, while enorm spans only
// hidden.
const ShapeRule kDraftShapes[] = {
    {"nextn.eh_proj.weight", {Dim(2, Size::Hidden), Size::Hidden}},
    {"nextn.enorm.weight", {Size::Hidden}},
    {"nextn.hnorm.weight", {kStreams}},
};

// Marked noreturn so callers may end a branch on it without a return.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The Qwen layer sizes and the hyper-connection, indexer and per-layer
// embedding ones.
LayerSizes qwen4exp_sizes(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer,
                          const std::string& ffn_source) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  // Starts from the shared Qwen sizes and adds only the keys this family brings.
  LayerSizes s = qwen_layer_sizes(rt, plan, layer, ffn_source);
  size_of(s, Size::Streams) =
      key_size(model, ConfigKey::HyperConnectionCount, "hyper_connection_count", c.hyper_connection_count);
  size_of(s, Size::MixRank) =
      key_size(model, ConfigKey::HyperConnectionLowRank, "mixer_rank", c.hyper_connection_low_rank);
  size_of(s, Size::IndexerHeads) =
      key_size(model, ConfigKey::IndexerHeadCount, "indexer_head_count", c.indexer_head_count);
  size_of(s, Size::IndexerKey) =
      key_size(model, ConfigKey::IndexerKeyLength, "indexer_key_length", c.indexer_key_length);
  // The PLE kernel is set only on layers that bound ple_conv1d; kPleShapes is checked on exactly
  // those layers, so no other layer needs it.
  const int64_t conv = plan.role(LayerRole::PleConv);
  if (conv >= 0) {
    const TensorRecord& t = model.tensors[static_cast<size_t>(conv)];
    size_of(s, Size::PleKernel) = tensor_size(model, ConfigKey::PleConvKernel, "ple_conv_kernel",
                                              t.dims.empty() ? 0 : t.dims[0], t.name);
  }
  return s;
}

void check_layer(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer, const std::string& ffn_source) {
  const TembrisolV2Model& model = *rt.model;
  const LayerSizes s = qwen4exp_sizes(rt, plan, layer, ffn_source);
  // Every layer, attention or DeltaNet, gets the shared Qwen rules and the mixer rules.
  check_qwen_layer_shapes(rt, "qwen4exp", plan, layer, s);
  check_tensor_shapes(model, "qwen4exp", layer, kMixerShapes, s);
  // The indexer is read only as the keys describe it.
  if (plan.role(LayerRole::IndexerQProj) >= 0 && config_key_given(model, ConfigKey::IndexerHeadCount) &&
      config_key_given(model, ConfigKey::IndexerKeyLength)) {
    check_tensor_shapes(model, "qwen4exp", layer, kIndexerShapes, s);
  }
  // Same condition under which qwen4exp_sizes filled PleKernel.
  if (plan.role(LayerRole::PleConv) >= 0) check_tensor_shapes(model, "qwen4exp", layer, kPleShapes, s);
}

// The per-layer embedding table: rows of embedding_length_per_layer_input
// values, as many as the hashed heads reach; the rows a token stages fill
// the hidden width the PLE projections read.
void check_ple_table(const NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  // No table, or no layer listed, leaves nothing to check.
  if (rt.family.ple_token_embedding < 0 || c.ple_layers.empty()) return;
  const TensorRecord& table = model.tensors[static_cast<size_t>(rt.family.ple_token_embedding)];
  const uint64_t width = c.embedding_length_per_layer_input;
  const std::string width_key = config_key_name(model, ConfigKey::PerLayerInputWidth);
  // The first dimension is the row width, which must equal embedding_length_per_layer_input.
  if (table.dims.empty() || table.dims[0] != width) {
    fail("native qwen4exp tensor " + table.name + " has shape " + shape_text(table) + ", but " + width_key +
         " gives it rows of " + std::to_string(width) + " values");
  }
  // Rows a token stages: with 4 heads per n-gram and n-gram size 3, 4 x 2 = 8 rows; at width 256
  // they must fill a hidden size of 2048.
  const uint64_t staged = static_cast<uint64_t>(c.ple_heads_per_ngram) * (c.ple_ngram_size - 1);
  if (bytes_product({staged, width}) != c.embedding_length) {
    fail("native qwen4exp per-layer embedding rows do not fill the hidden width: " +
         config_key_name(model, ConfigKey::PleHeadsPerNgram) + " " + std::to_string(c.ple_heads_per_ngram) + " x (" +
         config_key_name(model, ConfigKey::PleNgramSize) + " " + std::to_string(c.ple_ngram_size) + " - 1) rows of " +
         std::to_string(width) + " values (" + width_key + ") are not the " + std::to_string(c.embedding_length) +
         " of " + config_key_name(model, ConfigKey::HiddenSize));
  }
  // Highest row end that any staged head reaches.
  uint64_t reached = 0;
  // Bounded by both per-head arrays as well, so shorter arrays narrow the check instead of
  // indexing past them.
  for (uint64_t h = 0; h < staged && h < c.ple_head_offsets.size() && h < c.ple_head_vocab_sizes.size(); ++h) {
    const uint64_t offset = c.ple_head_offsets[h], size = c.ple_head_vocab_sizes[h];
    // Offset plus vocab size is one past the head's last row: offset 1000 with size 500 reaches
    // 1500, so the message names row 1499.
    reached = std::max(reached, bytes_sum({offset, size}));
  }
  // A one-dimensional table counts as a single row.
  const uint64_t rows = table.dims.size() > 1 ? table.dims[1] : 1;
  // With no staged head, reached stays 0 and any table passes.
  if (rows < reached) {
    fail("native qwen4exp tensor " + table.name + " has shape " + shape_text(table) + ", but " +
         config_key_name(model, ConfigKey::PleHeadOffsets) + " and " +
         config_key_name(model, ConfigKey::PleHeadVocabSizes) + " reach row " + std::to_string(reached - 1));
  }
}

// Binds and counts each tensor, then records its index under the tensor's role.
template <size_t N>
void bind_roles(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer, const RoleTensor (&tensors)[N],
                uint64_t& counter) {
  for (const RoleTensor& t : tensors) {
    plan.set_role(t.role, counted_bind(model, plan, layer_tensor_name(layer, t.suffix), counter));
  }
}

// Binds and counts in array order, which sets the plan positions later code indexes.
template <size_t N>
void bind_all(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer, const char* const (&names)[N],
              uint64_t& counter) {
  for (const char* suffix : names) counted_bind(model, plan, layer_tensor_name(layer, suffix), counter);
}

// Experts are recorded only in expert_tensors, not through counted_bind, so they leave
// plan.tensors positions unchanged.
void bind_experts(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer, uint64_t& counter) {
  for (int e = 0; e < 3; ++e) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, kExpertTensors[e]));
    plan.expert_tensors[static_cast<size_t>(e)] = static_cast<int64_t>(index);
    counter += model.tensors[index].size;
  }
}

// Global counterpart of counted_bind: the bytes are counted, but the index goes to the caller, not
// a plan.
int64_t require_global(const TembrisolV2Model& model, const char* name, uint64_t& counter) {
  const uint64_t index = require_tensor_index(model, name);
  counter += model.tensors[index].size;
  return static_cast<int64_t>(index);
}

}  // namespace

// Binds globals, then each layer, then the optional draft block, derives the widths and only
// afterwards checks every shape, so every tensor is bound before any check runs.
void bind_qwen4exp_plan(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  const auto& tensors = model.tensors;
  StaticWeights& w = rt.weights;
  RuntimeFamily& f = rt.family;

  w.token_embedding = require_global(model, "token_embd.weight", w.static_bytes);
  f.hc_output_norm = require_global(model, "output_hc_norm.weight", w.static_bytes);
  f.hc_output_down = require_global(model, "output_hc_down.weight", w.static_bytes);
  f.hc_output_up = require_global(model, "output_hc_up.weight", w.static_bytes);
  // The output mixer norm stands in as the final norm.
  w.final_norm = f.hc_output_norm;
  w.lm_head = find_tensor_index(model, "output.weight");
  // No output.weight means a tied head reusing the token embedding.
  if (w.lm_head < 0) w.lm_head = w.token_embedding;
  w.lm_head_type = static_cast<uint32_t>(tensors[static_cast<size_t>(w.lm_head)].type);
  // A tied head is already counted with the embedding, so only a separate head adds bytes.
  if (w.lm_head != w.token_embedding) w.static_bytes += tensors[static_cast<size_t>(w.lm_head)].size;
  check_global_shapes(rt);
  check_layer_kinds(model, "qwen4exp");

  // The table stays in the mapping: its bytes are not static weights.
  f.ple_token_embedding = find_tensor_index(model, "per_layer_token_embd.weight");
  // Listing PLE layers without the table is fatal; a table without listed layers is simply unused.
  if (f.ple_token_embedding < 0 && !c.ple_layers.empty()) {
    fail("qwen4exp GGUF names PLE layers but carries no per_layer_token_embd");
  }

  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    LayerPlan plan;
    // A layer with attn_q is attention; any other layer is bound as DeltaNet.
    plan.is_attention = has_tensor(model, layer_tensor_name(n, "attn_q.weight")) ? 1 : 0;
    // Bound first on every layer, putting it at position 0.
    counted_bind(model, plan, layer_tensor_name(n, "hc_attn_norm.weight"), w.static_bytes);
    if (plan.is_attention) {
      bind_all(model, plan, n, kAttentionTensors, w.static_bytes);
      // Position 2 is attn_k, given hc_attn_norm at 0 and attn_q at 1.
      derive_attention_geometry(rt, plan, n, plan.tensors[2], kQwen4expRopeBase);
    } else {
      bind_all(model, plan, n, kDeltaTensors, w.static_bytes);
    }
    bind_all(model, plan, n, kFfnTensors, w.static_bytes);
    bind_roles(model, plan, n, kHyperConnectionTensors, w.static_bytes);
    if (plan.is_attention) {
      bind_roles(model, plan, n, kIndexerTensors, w.static_bytes);
      // The QSA ratio is set only with TEMBRISOL_QSA starting with '1', a ratio listed for this
      // layer and nonzero indexer head count, key length and top-k.
      const bool qsa = env_starts_with("TEMBRISOL_QSA", '1');
      if (qsa && n < c.compress_ratios.size() && c.indexer_head_count != 0 && c.indexer_key_length != 0 &&
          c.indexer_top_k != 0) {
        plan.qsa_compress_ratio = c.compress_ratios[n];
      }
    }
    if (std::find(c.ple_layers.begin(), c.ple_layers.end(), n) != c.ple_layers.end()) {
      bind_roles(model, plan, n, kPleTensors, w.static_bytes);
    }
    // Expert bytes are kept apart from static_bytes.
    bind_experts(model, plan, n, w.expert_bytes);
    rt.layers.push_back(std::move(plan));
  }

  // The draft block uses the attention layout only, with no DeltaNet, indexer or PLE tensors, and
  // every byte goes to draft_bytes.
  if (model.mtp_layer != -1) {
    const int64_t m = model.mtp_layer;
    LayerPlan plan;
    plan.is_attention = 1;
    counted_bind(model, plan, layer_tensor_name(m, "hc_attn_norm.weight"), w.draft_bytes);
    bind_all(model, plan, m, kAttentionTensors, w.draft_bytes);
    bind_all(model, plan, m, kFfnTensors, w.draft_bytes);
    bind_roles(model, plan, m, kHyperConnectionTensors, w.draft_bytes);
    // Runs after binding, since it reads attn_k at position 2.
    derive_attention_geometry(rt, plan, m, plan.tensors[2], kQwen4expRopeBase);
    bind_experts(model, plan, m, w.draft_bytes);
    // The plan is moved into the runtime's draft slot.
    bind_draft_block(rt, m, std::move(plan));
  }

  // The largest matrix across the layers and, when present, the draft block.
  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, rt.draft.present ? &rt.draft.plan : nullptr);
  if (rt.layers.empty()) throw std::runtime_error("GGUF block_count is zero: the checkpoint has no layers to plan");
  // The shared expert's gate (position P + 2) gives the FFN width.
  const LayerPlan& first = rt.layers[0];
  // Position 9 on an attention layer, 12 on a DeltaNet layer, per the binding order above.
  const TensorRecord& gate = tensors[static_cast<size_t>(first.tensors[first.is_attention ? 9 : 12])];
  if (gate.dims.size() < 2) {
    throw std::runtime_error("native Qwen FFN gate " + gate.name + " is not a matrix, so the FFN width is unknown");
  }
  // Clamped so a huge dimension cannot wrap when narrowed to 32 bits.
  w.ffn_width = static_cast<uint32_t>(std::min<uint64_t>(gate.dims[1], UINT32_MAX));

  // Every bound tensor against the configuration, before anything is sized
  // from either.
  const LayerSizes sizes = qwen4exp_sizes(rt, first, 0, gate.name);
  // The output head is checked with layer 0's sizes, since streams and mixer rank come from global
  // keys.
  check_tensor_shapes(model, "qwen4exp", -1, kOutputShapes, sizes);
  check_ple_table(rt);
  // Every layer is checked against the FFN width taken from layer 0's shared gate.
  for (size_t n = 0; n < rt.layers.size(); ++n) check_layer(rt, rt.layers[n], static_cast<int64_t>(n), gate.name);
  if (rt.draft.present) {
    const int64_t m = model.mtp_layer;
    // The draft plan gets the layer rules first, then its own nextn rules.
    check_layer(rt, rt.draft.plan, m, gate.name);
    check_tensor_shapes(model, "qwen4exp", m, kDraftShapes, qwen4exp_sizes(rt, rt.draft.plan, m, gate.name));
  }
}

}  // namespace tembrisol::v2
