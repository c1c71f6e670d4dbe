// The Muse Glimmer binder: a dense transformer of attention layers only,
// sliding-window and full-attention layers mixed, query and key head norms, a
// per-channel output gate and sandwich norms around attention and FFN. The
// head width comes from the configuration, and only the sliding-window
// layers are rotated.
#include <stdexcept>
#include <string>

#include "model/config_keys.h"
#include "runtime/binders/binders.h"
#include "runtime/binders/tensor_shapes.h"
#include "runtime/layer_window.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

constexpr float kMuseRopeBase = 500000.0f;

const char* const kLayerTensors[] = {
    "attn_norm.weight",   "attn_q.weight",      "attn_k.weight",      "attn_v.weight",
    "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight", "attn_gate.weight",
    "post_attention_norm.weight", "ffn_norm.weight", "ffn_gate.weight", "ffn_up.weight",
    "ffn_down.weight",    "post_ffw_norm.weight",
};

// Every size comes from the configuration: the head width from the key
// length (128 when it is 0), the FFN width from feed_forward_length. Beside
// the shared projection, head-norm and dense FFN rules: a per-channel gate
// and the sandwich norms.
const ShapeRule kLayerShapes[] = {
    {"attn_norm.weight", {Size::Hidden}},
    {"attn_gate.weight", {Size::Hidden, kQueryWidth}},
    {"post_attention_norm.weight", {Size::Hidden}},
    {"ffn_norm.weight", {Size::Hidden}},
    {"post_ffw_norm.weight", {Size::Hidden}},
};

}  // namespace

void bind_muse_glimmer_plan(NativeRuntime& rt) {
  rt.family.is_muse_glimmer = 1;
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  StaticWeights& w = rt.weights;
  bind_exact_globals(rt);

  const uint32_t head_dim = c.key_length != 0 ? c.key_length : 128;
  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    LayerPlan plan;
    plan.is_attention = 1;
    // Full-attention layers run without positional rotation.
    plan.attention_window = layer_attention_window(model, n);
    if (plan.attention_window != 0) {
      // A width past the head is refused with the layer's shapes.
      plan.rope_dims = c.rope_dimension_count != 0 ? c.rope_dimension_count : head_dim;
    }
    plan.head_count = c.head_count;
    require_query_heads(model, plan.head_count, n);
    plan.kv_head_count = c.head_count_kv;
    plan.head_dim = head_dim;
    plan.rope_base = c.rope_freq_base != 0.0f ? c.rope_freq_base : kMuseRopeBase;
    for (const char* suffix : kLayerTensors) {
      counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
    }
    const TensorRecord& gate = model.tensors[static_cast<size_t>(plan.tensors[7])];
    require_gate_matrix(gate, "Muse Glimmer");
    if (gate.dims[1] != static_cast<uint64_t>(plan.head_count) * head_dim) {
      throw std::runtime_error("native Muse Glimmer expects a per-channel attention gate: " + gate.name +
                               " has shape " + shape_text(gate) + ", but head_count x head_dim = " +
                               std::to_string(plan.head_count) + " x " + std::to_string(head_dim) + " (" +
                               config_key_name(model, ConfigKey::HeadCount) + ", " +
                               config_key_name(model, ConfigKey::KeyLength) + ")");
    }
    plan.dense_ffn = 1;
    rt.layers.push_back(std::move(plan));
  }

  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, nullptr);
  w.ffn_width = c.feed_forward_length;
  raise_matrix_rows(w, {w.ffn_width});

  // Every bound tensor against the configuration, before anything is sized
  // from either; only the sliding-window layers turn.
  LayerSizes s;
  size_of(s, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", c.embedding_length);
  size_of(s, Size::Heads) = key_size(model, ConfigKey::HeadCount, "head_count", c.head_count);
  size_of(s, Size::KvHeads) = key_size(model, ConfigKey::HeadCountKv, "head_count_kv", c.head_count_kv);
  size_of(s, Size::HeadDim) = key_size_or(model, ConfigKey::KeyLength, "head_dim", c.key_length, head_dim);
  size_of(s, Size::Ffn) = key_size(model, ConfigKey::FeedForwardLength, "ffn_width", c.feed_forward_length);
  for (uint32_t n = 0; n < rt.layers.size(); ++n) {
    check_tensor_shapes(model, "Muse Glimmer", n, kAttentionProjectionShapes, s);
    check_tensor_shapes(model, "Muse Glimmer", n, kHeadNormShapes, s);
    check_tensor_shapes(model, "Muse Glimmer", n, kLayerShapes, s);
    check_tensor_shapes(model, "Muse Glimmer", n, kDenseFfnShapes, s);
    if (rt.layers[n].attention_window != 0) {
      check_rotary_width(model, "Muse Glimmer", n, ConfigKey::RopeDimensionCount, c.rope_dimension_count,
                         size_of(s, Size::HeadDim));
    }
  }
}

}  // namespace tembrisol::v2
