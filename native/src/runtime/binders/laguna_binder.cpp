// The Laguna binder: attention layers with their own query head counts, a
// per-head softplus output gate, YaRN rotary scaling on the full-attention
// layers, and dense or mixture-of-experts FFN blocks whose router always
// carries a selection bias.
#include <stdexcept>
#include <string>

#include "model/config_keys.h"
#include "runtime/binders/binders.h"
#include "runtime/binders/configuration_checks.h"
#include "runtime/binders/tensor_shapes.h"
#include "runtime/layer_window.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

constexpr float kLagunaWindowRopeBase = 10000.0f;
constexpr float kLagunaFullRopeBase = 500000.0f;

const char* const kAttentionTensors[] = {
    "attn_norm.weight",   "attn_q.weight",      "attn_k.weight",      "attn_v.weight",  "attn_output.weight",
    "attn_q_norm.weight", "attn_k_norm.weight", "attn_gate.weight",   "ffn_norm.weight",
};
const char* const kDenseFfnTensors[] = {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};
const char* const kMoeFfnTensors[] = {"ffn_gate_inp.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                                      "ffn_down_shexp.weight", "exp_probs_b.bias"};
const char* const kExpertTensors[] = {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"};

// Beside the shared projection and head-norm rules: a per-head gate.
const ShapeRule kAttentionShapes[] = {
    {"attn_norm.weight", {Size::Hidden}},
    {"attn_gate.weight", {Size::Hidden, Size::Heads}},
    {"ffn_norm.weight", {Size::Hidden}},
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The layer's tensors against the configuration: its own query heads, the
// one head width, a dense layer's width from its gate (the runtime reads it
// there), and the expert width the runtime reads routed and shared experts
// at.
void check_layer(const NativeRuntime& rt, const LayerPlan& plan, uint32_t layer) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  LayerSizes s;
  size_of(s, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", c.embedding_length);
  size_of(s, Size::Heads) = key_size(model, ConfigKey::HeadCount, "head_count", plan.head_count);
  size_of(s, Size::KvHeads) = key_size(model, ConfigKey::HeadCountKv, "head_count_kv", plan.kv_head_count);
  size_of(s, Size::HeadDim) = key_size_or(model, ConfigKey::KeyLength, "head_dim", c.key_length, plan.head_dim);
  size_of(s, Size::Experts) = key_size(model, ConfigKey::ExpertCount, "expert_count", c.expert_count);
  size_of(s, Size::ExpertFfn) =
      key_size(model, ConfigKey::ExpertFeedForwardLength, "expert_ffn_width", c.expert_feed_forward_length);
  size_of(s, Size::SharedFfn) =
      key_size(model, ConfigKey::ExpertFeedForwardLength, "shared_ffn_width", c.expert_feed_forward_length);
  check_tensor_shapes(model, "Laguna", layer, kAttentionProjectionShapes, s);
  check_tensor_shapes(model, "Laguna", layer, kHeadNormShapes, s);
  check_tensor_shapes(model, "Laguna", layer, kAttentionShapes, s);
  check_biased_moe_ffn_shapes(model, "Laguna", layer, plan.dense_ffn != 0, s);
  const bool windowed = plan.attention_window != 0;
  check_rotary_width(model, "Laguna", layer,
                     windowed ? ConfigKey::RopeDimensionCountSwa : ConfigKey::RopeDimensionCount,
                     windowed ? c.rope_dimension_count_swa : c.rope_dimension_count, size_of(s, Size::HeadDim));
}

uint32_t layer_heads(const ArchConfig& c, uint32_t layer) {
  if (c.head_count_per_layer.empty()) return c.head_count;
  if (layer >= c.head_count_per_layer.size()) {
    fail("native Laguna per-layer attention.head_count holds " + std::to_string(c.head_count_per_layer.size()) +
         " entries for " + std::to_string(c.block_count) + " layers");
  }
  return c.head_count_per_layer[layer];
}

// Window, heads, rotary width and base of the layer's kind, and YaRN on a
// full-attention layer of a model that declares it.
void set_geometry(const NativeRuntime& rt, LayerPlan& plan, uint32_t layer, uint32_t head_dim) {
  const ArchConfig& c = rt.model->config;
  plan.is_attention = 1;
  plan.attention_window = layer_attention_window(*rt.model, layer);
  const bool windowed = plan.attention_window != 0;
  plan.head_count = layer_heads(c, layer);
  require_query_heads(*rt.model, plan.head_count, layer);
  plan.kv_head_count = c.head_count_kv;
  plan.head_dim = head_dim;
  const uint32_t width = windowed ? c.rope_dimension_count_swa : c.rope_dimension_count;
  plan.rope_dims = width != 0 ? width : head_dim;  // past the head: refused with the layer's shapes
  const float base = windowed ? c.rope_freq_base_swa : c.rope_freq_base;
  plan.rope_base = base != 0.0f ? base : (windowed ? kLagunaWindowRopeBase : kLagunaFullRopeBase);
  if (!windowed && c.rope_scaling_yarn && c.rope_scaling_factor > 1.0f) {
    plan.rope_freq_scale = 1.0f / c.rope_scaling_factor;
    plan.yarn_ext_factor = 1.0f;
    plan.yarn_attn_factor = c.rope_yarn_attn_factor;
    plan.yarn_beta_fast = c.rope_yarn_beta_fast;
    plan.yarn_beta_slow = c.rope_yarn_beta_slow;
    plan.yarn_orig_context =
        c.rope_scaling_original_context_length != 0 ? c.rope_scaling_original_context_length : c.context_length;
  }
}

}  // namespace

void bind_laguna_plan(NativeRuntime& rt) {
  rt.family.is_laguna = 1;
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  StaticWeights& w = rt.weights;
  // Its windowed layers turn at a base of their own.
  check_rope_base(model, "Laguna", ConfigKey::RopeFreqBaseSwa, c.rope_freq_base_swa);
  bind_exact_globals(rt);

  const uint32_t head_dim = c.key_length != 0 ? c.key_length : 128;
  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    LayerPlan plan;
    set_geometry(rt, plan, n, head_dim);
    for (const char* suffix : kAttentionTensors) {
      counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
    }
    const TensorRecord& gate = model.tensors[static_cast<size_t>(plan.tensors[7])];
    require_gate_matrix(gate, "Laguna");
    if (gate.dims[1] != plan.head_count) {
      fail("native Laguna supports only the per-head attention gate: " + gate.name + " has shape " +
           shape_text(gate) + ", but layer " + std::to_string(n) + " has " + std::to_string(plan.head_count) +
           " query heads (" + config_key_name(model, ConfigKey::HeadCount) + ")");
    }
    plan.dense_ffn = has_tensor(model, layer_tensor_name(n, "ffn_gate.weight")) ? 1 : 0;
    if (plan.dense_ffn) {
      for (const char* suffix : kDenseFfnTensors) {
        counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
      }
    } else {
      for (const char* suffix : kMoeFfnTensors) {
        counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
      }
      plan.set_role(LayerRole::RouterBias, plan.tensors[13]);
      bind_routed_experts(model, plan, n, kExpertTensors, w.expert_bytes);
    }
    rt.layers.push_back(std::move(plan));
  }

  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, nullptr);
  w.ffn_width = c.expert_feed_forward_length;
  const uint32_t shared = c.expert_shared_feed_forward_length != 0 ? c.expert_shared_feed_forward_length
                                                                   : c.expert_feed_forward_length;
  raise_matrix_rows(w, {c.expert_feed_forward_length, shared, c.feed_forward_length});

  // Every bound tensor against the configuration, before anything is sized
  // from either.
  for (uint32_t n = 0; n < rt.layers.size(); ++n) check_layer(rt, rt.layers[n], n);
}

}  // namespace tembrisol::v2
