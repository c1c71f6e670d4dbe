// The Gemma 4 binder: every layer attends (sliding-window or global, each
// kind with its own head width, rotary width and base), carries a dense GeGLU
// branch beside a routed mixture of experts and four extra norms, may read
// its values through the key projection, and ends with a scalar that scales
// the residual stream. The token embedding is always the LM head; there is no
// draft block.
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

constexpr float kGemmaWindowRopeBase = 10000.0f;
constexpr float kGemmaGlobalRopeBase = 1000000.0f;

// Positions 4 .. 18 of a layer's tensor list (0 .. 3 are the input norm and
// the three projections).
const char* const kLayerTail[] = {
    "attn_output.weight",       "attn_q_norm.weight",     "attn_k_norm.weight",   "post_attention_norm.weight",
    "ffn_norm.weight",          "ffn_gate.weight",        "ffn_up.weight",        "ffn_down.weight",
    "post_ffw_norm_1.weight",   "ffn_gate_inp.scale",     "ffn_gate_inp.weight",  "pre_ffw_norm_2.weight",
    "post_ffw_norm_2.weight",   "post_ffw_norm.weight",   "layer_output_scale.weight",
};

const char* const kExpertTensors[] = {"ffn_gate_up_exps.weight", "ffn_down_exps.weight", "ffn_down_exps.scale"};

// Every tensor of a layer (beside the shared projection, head-norm and dense
// FFN rules); the head width, the head counts, the FFN widths and the
// experts all come from the configuration.
const ShapeRule kLayerShapes[] = {
    {"attn_norm.weight", {Size::Hidden}},
    {"post_attention_norm.weight", {Size::Hidden}},
    {"ffn_norm.weight", {Size::Hidden}},
    {"post_ffw_norm_1.weight", {Size::Hidden}},
    {"ffn_gate_inp.scale", {Size::Hidden}},
    {"ffn_gate_inp.weight", {Size::Hidden, Size::Experts}},
    {"pre_ffw_norm_2.weight", {Size::Hidden}},
    {"post_ffw_norm_2.weight", {Size::Hidden}},
    {"post_ffw_norm.weight", {Size::Hidden}},
    {"layer_output_scale.weight", {Size::One}},
    {"ffn_gate_up_exps.weight", {Size::Hidden, Dim(2, Size::ExpertFfn), Size::Experts}},
    {"ffn_down_exps.weight", {Size::ExpertFfn, Size::Hidden, Size::Experts}},
    {"ffn_down_exps.scale", {Size::Experts}},
};

// The sizes of layer n: its kind's head width (the key length, else the
// rotary width), its key/value heads (the per-layer list, else the scalar).
LayerSizes layer_sizes(const TembrisolV2Model& model, const LayerPlan& plan) {
  const ArchConfig& c = model.config;
  const bool windowed = plan.attention_window != 0;
  const uint32_t key = windowed ? c.key_length_swa : c.key_length;
  const ConfigKey head_key = key != 0 ? (windowed ? ConfigKey::KeyLengthSwa : ConfigKey::KeyLength)
                                      : (windowed ? ConfigKey::RopeDimensionCountSwa : ConfigKey::RopeDimensionCount);
  LayerSizes s;
  size_of(s, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", c.embedding_length);
  size_of(s, Size::Heads) = key_size(model, ConfigKey::HeadCount, "head_count", plan.head_count);
  size_of(s, Size::KvHeads) = key_size(model, ConfigKey::HeadCountKv, "head_count_kv", plan.kv_head_count);
  size_of(s, Size::HeadDim) = key_size(model, head_key, "head_dim", plan.head_dim);
  size_of(s, Size::Ffn) = key_size(model, ConfigKey::FeedForwardLength, "ffn_width", c.feed_forward_length);
  size_of(s, Size::ExpertFfn) =
      key_size(model, ConfigKey::ExpertFeedForwardLength, "expert_ffn_width", c.expert_feed_forward_length);
  size_of(s, Size::Experts) = key_size(model, ConfigKey::ExpertCount, "expert_count", c.expert_count);
  return s;
}

// The rotary frequency factors: one per pair of dimensions a full-attention
// layer turns.
void check_rope_factors(const NativeRuntime& rt) {
  if (rt.weights.rope_freqs < 0) return;
  const TembrisolV2Model& model = *rt.model;
  const TensorRecord& freqs = model.tensors[static_cast<size_t>(rt.weights.rope_freqs)];
  for (size_t n = 0; n < rt.layers.size(); ++n) {
    const LayerPlan& plan = rt.layers[n];
    if (plan.attention_window != 0) continue;
    if (freqs.dims.size() == 1 && freqs.dims[0] == plan.rope_dims / 2) continue;
    throw std::runtime_error("native Gemma 4 tensor " + freqs.name + " has shape " + shape_text(freqs) +
                             ", but full-attention layer " + std::to_string(n) + " turns " +
                             std::to_string(plan.rope_dims) + " dimensions (" +
                             config_key_name(model, ConfigKey::RopeDimensionCount) + "), which take [" +
                             std::to_string(plan.rope_dims / 2) + "] factors");
  }
}

void set_geometry(const ArchConfig& c, uint32_t layer, LayerPlan& plan) {
  plan.head_count = c.head_count;
  plan.kv_head_count = layer_kv_heads(c, layer);
  const bool windowed = plan.attention_window != 0;
  const uint32_t key = windowed ? c.key_length_swa : c.key_length;
  const uint32_t rope = windowed ? c.rope_dimension_count_swa : c.rope_dimension_count;
  plan.head_dim = key != 0 ? key : rope;
  plan.rope_dims = rope != 0 ? rope : plan.head_dim;  // past the head: refused with the layer's shapes
  const float base = windowed ? c.rope_freq_base_swa : c.rope_freq_base;
  plan.rope_base = base != 0.0f ? base : (windowed ? kGemmaWindowRopeBase : kGemmaGlobalRopeBase);
}

}  // namespace

void bind_gemma4_plan(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  StaticWeights& w = rt.weights;
  const auto& tensors = model.tensors;

  rt.family.is_gemma4 = 1;
  // Its windowed layers turn at a base of their own.
  check_rope_base(model, "Gemma 4", ConfigKey::RopeFreqBaseSwa, c.rope_freq_base_swa);
  w.token_embedding = static_cast<int64_t>(require_tensor_index(model, "token_embd.weight"));
  w.final_norm = static_cast<int64_t>(require_tensor_index(model, "output_norm.weight"));
  w.lm_head = w.token_embedding;
  w.static_bytes += tensors[static_cast<size_t>(w.token_embedding)].size;
  w.static_bytes += tensors[static_cast<size_t>(w.final_norm)].size;
  check_global_shapes(rt);
  const int64_t freqs = find_tensor_index(model, "rope_freqs.weight");
  if (freqs >= 0) {
    w.rope_freqs = freqs;
    w.static_bytes += tensors[static_cast<size_t>(freqs)].size;
  }

  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    LayerPlan plan;
    plan.is_attention = 1;
    plan.attention_window = layer_attention_window(model, n);
    set_geometry(c, n, plan);
    require_query_heads(model, plan.head_count, n);
    counted_bind(model, plan, layer_tensor_name(n, "attn_norm.weight"), w.static_bytes);
    counted_bind(model, plan, layer_tensor_name(n, "attn_q.weight"), w.static_bytes);
    const int64_t key = counted_bind(model, plan, layer_tensor_name(n, "attn_k.weight"), w.static_bytes);
    const std::string value = layer_tensor_name(n, "attn_v.weight");
    if (has_tensor(model, value)) {
      counted_bind(model, plan, value, w.static_bytes);
    } else {
      plan.tensors.push_back(key);  // values read through the key projection, counted once
    }
    for (const char* suffix : kLayerTail) counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
    for (int e = 0; e < 3; ++e) {
      const uint64_t index = require_tensor_index(model, layer_tensor_name(n, kExpertTensors[e]));
      plan.expert_tensors[static_cast<size_t>(e)] = static_cast<int64_t>(index);
      w.expert_bytes += tensors[index].size;
    }
    rt.layers.push_back(std::move(plan));
  }
  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, nullptr);
  w.ffn_width = c.expert_feed_forward_length;

  // Every bound tensor against the configuration, before anything is sized
  // from either.
  check_final_norm_shape(rt);
  for (size_t n = 0; n < rt.layers.size(); ++n) {
    const LayerPlan& plan = rt.layers[n];
    const LayerSizes sizes = layer_sizes(model, plan);
    check_tensor_shapes(model, "Gemma 4", static_cast<int64_t>(n), kAttentionProjectionShapes, sizes);
    check_tensor_shapes(model, "Gemma 4", static_cast<int64_t>(n), kHeadNormShapes, sizes);
    check_tensor_shapes(model, "Gemma 4", static_cast<int64_t>(n), kDenseFfnShapes, sizes);
    check_tensor_shapes(model, "Gemma 4", static_cast<int64_t>(n), kLayerShapes, sizes);
    const bool windowed = plan.attention_window != 0;
    check_rotary_width(model, "Gemma 4", static_cast<int64_t>(n),
                       windowed ? ConfigKey::RopeDimensionCountSwa : ConfigKey::RopeDimensionCount,
                       windowed ? c.rope_dimension_count_swa : c.rope_dimension_count, size_of(sizes, Size::HeadDim));
  }
  check_rope_factors(rt);
}

}  // namespace tembrisol::v2
