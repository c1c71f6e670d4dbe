// The V2-Avoziri binder: attention layers with an optional per-channel output
// gate; after a run of leading dense layers, mixture-of-experts FFN blocks
// with a shared expert and an optional router bias; and, on those layers,
// value experts (MoVA) in place of the V projection when the model has them.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/config_keys.h"
#include "runtime/binders/binders.h"
#include "runtime/binders/tensor_shapes.h"
#include "runtime/layer_window.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

// The family rotary base that derive_attention_geometry receives for every layer.
constexpr float kK2RopeBase = 10000000.0f;

// An MoE layer binds its router and the shared expert's three matrices in this order. The routed
// experts go through bind_routed_experts and count toward expert_bytes instead.
const char* const kMoeFfnTensors[] = {"ffn_gate_inp.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                                      "ffn_down_shexp.weight"};
const char* const kDenseFfnTensors[] = {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};
const char* const kExpertTensors[] = {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"};

// Beside the shared projection rules (attn_k first: the runtime takes the
// head width from it): a per-channel gate and the value experts' gate.
const ShapeRule kAttentionShapes[] = {
    {"attn_norm.weight", {Size::Hidden}},
    {"attn_gate.weight", {Size::Hidden, kQueryWidth}},
    {"post_attention_norm.weight", {Size::Hidden}},
    {"ffn_norm.weight", {Size::Hidden}},
    {"attn_v_gate.weight", {Size::Hidden, Size::ValueExperts}},
    {"attn_v_gate.bias", {Size::ValueExperts}},
};

// Unlike the check helpers, this adds no prefix, so every caller writes the whole message.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The layer's tensors against the configuration: the head width from
// attn_k, a dense layer's width from its gate (the runtime reads both
// there), the expert width the runtime reads routed and shared experts at.
void check_layer(const NativeRuntime& rt, const LayerPlan& plan, uint32_t layer) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  // plan.tensors[2] is attn_k, because binding always starts attn_norm, attn_q, attn_k. The head
  // width is reported as derived from this tensor and from the layer's key/value heads.
  const TensorRecord& k = model.tensors[static_cast<size_t>(plan.tensors[2])];
  LayerSizes s;
  size_of(s, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", c.embedding_length);
  size_of(s, Size::Heads) = key_size(model, ConfigKey::HeadCount, "head_count", c.head_count);
  // The layer's own key/value head count is used, named by the key it came from, not the scalar
  // head_count_kv.
  size_of(s, Size::KvHeads) = {"head_count_kv", plan.kv_head_count, layer_kv_heads_key(model, layer)};
  size_of(s, Size::HeadDim) = tensor_size(model, ConfigKey::KeyLength, "head_dim", plan.head_dim,
                                          k.name + " and " + size_of(s, Size::KvHeads).from);
  size_of(s, Size::Experts) = key_size(model, ConfigKey::ExpertCount, "expert_count", c.expert_count);
  size_of(s, Size::ExpertFfn) =
      key_size(model, ConfigKey::ExpertFeedForwardLength, "expert_ffn_width", c.expert_feed_forward_length);
  // The shared expert width is checked against the same expert_feed_forward_length as the routed
  // experts.
  size_of(s, Size::SharedFfn) =
      key_size(model, ConfigKey::ExpertFeedForwardLength, "shared_ffn_width", c.expert_feed_forward_length);
  size_of(s, Size::ValueExperts) =
      key_size(model, ConfigKey::ValueExpertCount, "value_expert_count", c.value_expert_count);
  check_tensor_shapes(model, "V2-Avoziri", layer, kAttentionProjectionShapes, s);
  check_tensor_shapes(model, "V2-Avoziri", layer, kAttentionShapes, s);
  check_biased_moe_ffn_shapes(model, "V2-Avoziri", layer, plan.dense_ffn != 0, s);
  check_rotary_width(model, "V2-Avoziri", layer, ConfigKey::RopeDimensionCount, c.rope_dimension_count,
                     size_of(s, Size::HeadDim));
}

// Throws through require_tensor_index when the tensor is absent, and otherwise returns the index
// in the signed form that roles store.
int64_t required_index(const TembrisolV2Model& model, uint32_t layer, const char* suffix) {
  return static_cast<int64_t>(require_tensor_index(model, layer_tensor_name(layer, suffix)));
}

}  // namespace

// Binds every layer, then checks every layer's shapes, and only then sets max_matrix_rows and
// ffn_width.
void bind_k2_horizon_plan(NativeRuntime& rt) {
  rt.family.is_k2_horizon = 1;
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  StaticWeights& w = rt.weights;
  bind_candidate_globals(rt);

  const auto& tensors = model.tensors;
  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    // For example, leading_dense_block_count 1 with 8 experts makes layer 0 dense and every later
    // layer MoE. With expert_count 0, every layer is dense.
    const bool moe = c.expert_count != 0 && n >= c.leading_dense_block_count;
    const bool mova = moe && c.value_expert_count != 0;
    LayerPlan plan;
    plan.is_attention = 1;
    plan.attention_window = layer_attention_window(model, n);
    for (const char* suffix : {"attn_norm.weight", "attn_q.weight", "attn_k.weight"}) {
      counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
    }
    if (mova) {
      // The V position holds a placeholder: the values come from the experts.
      plan.tensors.push_back(plan.tensors[0]);
      // The value gate is only given its role here. It and its bias enter the tensor list further
      // down, after the FFN and the attention gate.
      plan.set_role(LayerRole::ValueGate, required_index(model, n, "attn_v_gate.weight"));
      // The bias is optional: a negative role here is tested again before binding it.
      plan.set_role(LayerRole::ValueGateBias, find_tensor_index(model, layer_tensor_name(n, "attn_v_gate.bias")));
      plan.set_role(LayerRole::ValueExperts, required_index(model, n, "attn_v_exps.weight"));
      rt.value_experts.layers += 1;
    } else {
      counted_bind(model, plan, layer_tensor_name(n, "attn_v.weight"), w.static_bytes);
    }
    counted_bind(model, plan, layer_tensor_name(n, "attn_output.weight"), w.static_bytes);
    // Must follow the attention binds, since the geometry is read from plan.tensors[2], the key
    // projection.
    derive_attention_geometry(rt, plan, n, plan.tensors[2], kK2RopeBase);

    // Exactly one norm is bound: post_attention_norm.weight when the model has it, else
    // ffn_norm.weight.
    const char* ffn_norm = has_tensor(model, layer_tensor_name(n, "post_attention_norm.weight"))
                               ? "post_attention_norm.weight"
                               : "ffn_norm.weight";
    counted_bind(model, plan, layer_tensor_name(n, ffn_norm), w.static_bytes);
    if (moe) {
      for (const char* suffix : kMoeFfnTensors) {
        counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
      }
      // The router bias is optional, and its role records the index that counted_bind returns.
      if (has_tensor(model, layer_tensor_name(n, "exp_probs_b.bias"))) {
        plan.set_role(LayerRole::RouterBias,
                      counted_bind(model, plan, layer_tensor_name(n, "exp_probs_b.bias"), w.static_bytes));
      }
      bind_routed_experts(model, plan, n, kExpertTensors, w.expert_bytes);
    } else {
      plan.dense_ffn = 1;
      for (const char* suffix : kDenseFfnTensors) {
        counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
      }
    }

    if (has_tensor(model, layer_tensor_name(n, "attn_gate.weight"))) {
      const int64_t gate = counted_bind(model, plan, layer_tensor_name(n, "attn_gate.weight"), w.static_bytes);
      plan.set_role(LayerRole::AttnGate, gate);
      const TensorRecord& g = tensors[static_cast<size_t>(gate)];
      require_gate_matrix(g, "V2-Avoziri");
      // The gate must be per-channel: with 32 heads of width 128, dims[1] must be 4096, and a
      // per-head gate of 32 columns is refused.
      if (g.dims[1] != static_cast<uint64_t>(plan.head_count) * plan.head_dim) {
        fail("native V2-Avoziri expects a per-channel attention gate: " + g.name + " has shape " + shape_text(g) +
             ", but head_count x head_dim = " + std::to_string(plan.head_count) + " x " +
             std::to_string(plan.head_dim) + " (head_count from " + config_key_name(model, ConfigKey::HeadCount) +
             ", head_dim from " + tensors[static_cast<size_t>(plan.tensors[2])].name + ")");
      }
    }
    if (mova) {
      counted_bind(model, plan, layer_tensor_name(n, "attn_v_gate.weight"), w.static_bytes);
      if (plan.role(LayerRole::ValueGateBias) >= 0) {
        counted_bind(model, plan, layer_tensor_name(n, "attn_v_gate.bias"), w.static_bytes);
      }
      const TensorRecord& experts = tensors[static_cast<size_t>(plan.role(LayerRole::ValueExperts))];
      // For example, head_dim 128 and 8 key/value heads give 1024, so attn_v_exps must be [hidden,
      // 1024, value_expert_count].
      const uint64_t values = static_cast<uint64_t>(plan.head_dim) * plan.kv_head_count;
      if (experts.dims.size() != 3 || experts.dims[0] != c.embedding_length || experts.dims[1] != values ||
          experts.dims[2] != c.value_expert_count) {
        fail("V2-Avoziri attn_v_exps geometry does not match hidden x kv x value_expert_count: " + experts.name +
             " has shape " + shape_text(experts) + ", but the configuration gives it [" +
             std::to_string(c.embedding_length) + ", " + std::to_string(values) + ", " +
             std::to_string(c.value_expert_count) + "] (" + config_key_name(model, ConfigKey::HiddenSize) +
             ", head_count_kv x head_dim = " + std::to_string(plan.kv_head_count) + " x " +
             std::to_string(plan.head_dim) + ", " + config_key_name(model, ConfigKey::ValueExpertCount) + ")");
      }
    }
    rt.layers.push_back(std::move(plan));
  }

  // Every bound tensor against the configuration, before anything is sized
  // from either.
  for (uint32_t n = 0; n < rt.layers.size(); ++n) check_layer(rt, rt.layers[n], n);

  // Computed only after every layer passed check_layer.
  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, nullptr);
  // When key_length is 0, a head width of 128 is assumed: 64 heads then give a query width of
  // 8192.
  const uint64_t query = static_cast<uint64_t>(c.key_length != 0 ? c.key_length : 128) * c.head_count;
  if (c.expert_count != 0) {
    w.ffn_width = c.expert_feed_forward_length;
    // An unset shared width falls back to the routed expert width.
    const uint32_t shared = c.expert_shared_feed_forward_length != 0 ? c.expert_shared_feed_forward_length
                                                                     : c.expert_feed_forward_length;
    // The dense FFN width is listed too, because layers before leading_dense_block_count stay
    // dense.
    raise_matrix_rows(w, {c.expert_feed_forward_length, shared, c.feed_forward_length, query});
  } else {
    // A model without experts takes feed_forward_length, or feed_forward_width when that is 0.
    w.ffn_width = c.feed_forward_length != 0 ? c.feed_forward_length : c.feed_forward_width;
    raise_matrix_rows(w, {w.ffn_width, query});
  }
}

}  // namespace tembrisol::v2
