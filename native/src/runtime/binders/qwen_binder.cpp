// The Qwen3 / Qwen3.5 / Qwen3-VL binder.
#include <algorithm>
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

constexpr float kQwenRopeBase = 1000000.0f;

const char* const kAttentionTensors[] = {
    "attn_norm.weight", "attn_q.weight",      "attn_k.weight",      "attn_v.weight",
    "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight",
};
const char* const kDeltaTensors[] = {
    "attn_norm.weight", "attn_qkv.weight",  "attn_gate.weight", "ssm_out.weight",
    "ssm_alpha.weight", "ssm_beta.weight",  "ssm_conv1d.weight", "ssm_dt.bias",
    "ssm_a",            "ssm_norm.weight",
};
const char* const kDenseFfnTensors[] = {
    "post_attention_norm.weight", "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight",
};
const char* const kMoeFfnTensors[] = {
    "post_attention_norm.weight", "ffn_gate_inp.weight",  "ffn_gate_shexp.weight",
    "ffn_up_shexp.weight",        "ffn_down_shexp.weight", "ffn_gate_inp_shexp.weight",
};

// The shapes the configuration gives each layer kind's tensors; the tensors
// the runtime takes a size from come first, so that a key they contradict is
// named against them.
constexpr Dim kQueryAndGate(2, Size::Heads, Size::HeadDim);
constexpr Dim kQueryWidth(1, Size::Heads, Size::HeadDim);
constexpr Dim kKvWidth(1, Size::KvHeads, Size::HeadDim);
constexpr Dim kDeltaValues(1, Size::DeltaValueHeads, Size::DeltaHeadDim);
constexpr Dim kDeltaChannels(Product{2, Size::DeltaKeyHeads, Size::DeltaHeadDim},
                             Product{1, Size::DeltaValueHeads, Size::DeltaHeadDim});

const ShapeRule kAttentionShapes[] = {
    {"attn_k.weight", {Size::Hidden, kKvWidth}},
    {"attn_norm.weight", {Size::Hidden}},
    {"attn_q.weight", {Size::Hidden, kQueryAndGate}},
    {"attn_v.weight", {Size::Hidden, kKvWidth}},
    {"attn_output.weight", {kQueryWidth, Size::Hidden}},
    {"attn_q_norm.weight", {Size::HeadDim}},
    {"attn_k_norm.weight", {Size::HeadDim}},
};
const ShapeRule kDeltaShapes[] = {
    {"ssm_a", {Size::DeltaValueHeads}},
    {"ssm_norm.weight", {Size::DeltaHeadDim}},
    {"attn_qkv.weight", {Size::Hidden, kDeltaChannels}},
    {"ssm_conv1d.weight", {Size::DeltaKernel, kDeltaChannels}},
    {"attn_norm.weight", {Size::Hidden}},
    {"attn_gate.weight", {Size::Hidden, kDeltaValues}},
    {"ssm_out.weight", {kDeltaValues, Size::Hidden}},
    {"ssm_alpha.weight", {Size::Hidden, Size::DeltaValueHeads}},
    {"ssm_beta.weight", {Size::Hidden, Size::DeltaValueHeads}},
    {"ssm_dt.bias", {Size::DeltaValueHeads}},
};
const ShapeRule kDenseFfnShapes[] = {
    {"ffn_gate.weight", {Size::Hidden, Size::Ffn}},
    {"post_attention_norm.weight", {Size::Hidden}},
    {"ffn_up.weight", {Size::Hidden, Size::Ffn}},
    {"ffn_down.weight", {Size::Ffn, Size::Hidden}},
};
const ShapeRule kMoeFfnShapes[] = {
    {"ffn_gate_exps.weight", {Size::Hidden, Size::ExpertFfn, Size::Experts}},
    {"ffn_gate_shexp.weight", {Size::Hidden, Size::SharedFfn}},
    {"post_attention_norm.weight", {Size::Hidden}},
    {"ffn_gate_inp.weight", {Size::Hidden, Size::Experts}},
    {"ffn_up_exps.weight", {Size::Hidden, Size::ExpertFfn, Size::Experts}},
    {"ffn_down_exps.weight", {Size::ExpertFfn, Size::Hidden, Size::Experts}},
    {"ffn_up_shexp.weight", {Size::Hidden, Size::SharedFfn}},
    {"ffn_down_shexp.weight", {Size::SharedFfn, Size::Hidden}},
    {"ffn_gate_inp_shexp.weight", {Size::Hidden}},
};
const ShapeRule kDraftShapes[] = {
    {"nextn.eh_proj.weight", {Dim(2, Size::Hidden), Size::Hidden}},
    {"nextn.enorm.weight", {Size::Hidden}},
    {"nextn.hnorm.weight", {Size::Hidden}},
    {"nextn.shared_head_norm.weight", {Size::Hidden}},
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

const TensorRecord& layer_tensor(const TembrisolV2Model& model, int64_t layer, const char* suffix) {
  return model.tensors[require_tensor_index(model, layer_tensor_name(layer, suffix))];
}

// The FFN section of a layer (or of the draft block) at the plan's current
// end: dense, or a mixture of experts with a shared expert; expert bytes go
// to expert_counter.
void bind_ffn(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer,
              uint64_t& counter, uint64_t& expert_counter) {
  plan.dense_ffn = has_tensor(model, layer_tensor_name(layer, "ffn_gate.weight")) ? 1 : 0;
  if (plan.dense_ffn) {
    for (const char* suffix : kDenseFfnTensors) {
      counted_bind(model, plan, layer_tensor_name(layer, suffix), counter);
    }
    return;
  }
  for (const char* suffix : kMoeFfnTensors) {
    counted_bind(model, plan, layer_tensor_name(layer, suffix), counter);
  }
  const char* const experts[] = {"ffn_gate_exps.weight", "ffn_up_exps.weight",
                                 "ffn_down_exps.weight"};
  for (int e = 0; e < 3; ++e) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, experts[e]));
    plan.expert_tensors[e] = static_cast<int64_t>(index);
    expert_counter += model.tensors[index].size;
  }
  const struct {
    const char* suffix;
    LayerRole role;
  } scales[] = {{"ffn_gate_exps.scale", LayerRole::ExpertGateScale},
                {"ffn_up_exps.scale", LayerRole::ExpertUpScale},
                {"ffn_down_exps.scale", LayerRole::ExpertDownScale}};
  for (const auto& s : scales) {
    const int64_t index = find_tensor_index(model, layer_tensor_name(layer, s.suffix));
    if (index >= 0) plan.set_role(s.role, index);
  }
  plan.shared_gate_scale = tensor_scalar_or_one(model, layer_tensor_name(layer, "ffn_gate_shexp.scale"));
  plan.shared_up_scale = tensor_scalar_or_one(model, layer_tensor_name(layer, "ffn_up_shexp.scale"));
  plan.shared_down_scale = tensor_scalar_or_one(model, layer_tensor_name(layer, "ffn_down_shexp.scale"));
}

// What a gateless Qwen file is for instead.
std::string gateless_use(const std::string& arch) {
  std::string text = "; the text runtime runs Qwen3.5 (gated) models";
  if (arch == "qwen3") {
    text += ", and this plain Qwen3 file serves as the Z-Image tower's caption encoder (tembrisol_v2_diffusion_create)";
  } else if (arch == "qwen3vl") {
    text += ", and this Qwen3-VL file serves as the Qwen-Image 2.1 tower's caption encoder "
            "(tembrisol_v2_diffusion_create)";
  }
  return text;
}

// The attention of this runtime always projects the query as query rows
// followed by output-gate rows. A projection of exactly head_count x
// head_dim rows is an attention without the gate (Qwen3, Qwen3 MoE,
// Qwen3-VL); any other row count is left to the shape check, which names
// the keys that disagree.
void refuse_gateless_query(const TembrisolV2Model& model, int64_t attn_q, uint64_t head_count, uint64_t head_dim) {
  const TensorRecord& q = model.tensors[static_cast<size_t>(attn_q)];
  if (q.dims.size() < 2) {
    fail("native Qwen attention query " + q.name + " is not a matrix");
  }
  const uint64_t expected = 2 * head_count * head_dim;
  if (q.dims[1] == expected || q.dims[1] != head_count * head_dim) return;
  fail("native Qwen attention needs a gated query projection: " + q.name + " has " + std::to_string(q.dims[1]) +
       " rows, but query and gate take 2 x head_count x head_dim = " + std::to_string(expected) +
       " (a plain Qwen3 attention without the gate cannot run here)" + gateless_use(model.config.architecture));
}

// The sizes of layer `layer` (the draft block's number for the draft).
LayerSizes layer_sizes(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer, const std::string& ffn_source) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  LayerSizes s;
  size_of(s, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", c.embedding_length);
  size_of(s, Size::Heads) = key_size(model, ConfigKey::HeadCount, "head_count", c.head_count);
  size_of(s, Size::KvHeads) = key_size(model, ConfigKey::HeadCountKv, "head_count_kv", c.head_count_kv);
  size_of(s, Size::Experts) = key_size(model, ConfigKey::ExpertCount, "expert_count", c.expert_count);
  // One FFN width serves every layer: the first layer's.
  const uint32_t width = rt.weights.ffn_width;
  size_of(s, Size::Ffn) = tensor_size(model, ConfigKey::FeedForwardLength, "ffn_width", width, ffn_source);
  size_of(s, Size::SharedFfn) =
      tensor_size(model, ConfigKey::ExpertSharedFeedForwardLength, "shared_ffn_width", width, ffn_source);
  if (plan.is_attention) {
    const TensorRecord& k = layer_tensor(model, layer, "attn_k.weight");
    const uint64_t heads = c.head_count_kv != 0 ? dim(k, 1) / c.head_count_kv : 0;
    size_of(s, Size::HeadDim) = tensor_size(model, ConfigKey::KeyLength, "head_dim", heads, k.name);
  } else {
    const TensorRecord& a = layer_tensor(model, layer, "ssm_a");
    const TensorRecord& norm = layer_tensor(model, layer, "ssm_norm.weight");
    const TensorRecord& qkv = layer_tensor(model, layer, "attn_qkv.weight");
    const TensorRecord& conv = layer_tensor(model, layer, "ssm_conv1d.weight");
    const SizeValue values = tensor_size(model, ConfigKey::SsmTimeStepRank, "delta_value_heads", dim(a, 0), a.name);
    const SizeValue head_width = tensor_size(model, ConfigKey::SsmStateSize, "delta_head_dim", dim(norm, 0), norm.name);
    // The query and key rows, two per key head, lead the value rows.
    const uint64_t value_rows = values.value * head_width.value, rows = dim(qkv, 1);
    const uint64_t keys = head_width.value != 0 && rows >= value_rows ? (rows - value_rows) / (2 * head_width.value) : 0;
    size_of(s, Size::DeltaValueHeads) = values;
    size_of(s, Size::DeltaHeadDim) = head_width;
    size_of(s, Size::DeltaKeyHeads) = tensor_size(model, ConfigKey::SsmGroupCount, "delta_key_heads", keys, qkv.name);
    size_of(s, Size::DeltaKernel) = tensor_size(model, ConfigKey::SsmConvKernel, "conv_kernel", dim(conv, 0), conv.name);
  }
  if (!plan.dense_ffn) {
    const TensorRecord& gate = layer_tensor(model, layer, "ffn_gate_exps.weight");
    size_of(s, Size::ExpertFfn) =
        tensor_size(model, ConfigKey::ExpertFeedForwardLength, "expert_ffn_width", dim(gate, 1), gate.name);
  }
  return s;
}

// The tensors of one layer (or of the draft block) against the
// configuration.
void check_layer(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer, const std::string& ffn_source) {
  const TembrisolV2Model& model = *rt.model;
  const LayerSizes s = layer_sizes(rt, plan, layer, ffn_source);
  if (plan.is_attention) {
    check_tensor_shapes(model, "Qwen", layer, kAttentionShapes, s);
    check_rotary_width(model, "Qwen", layer, ConfigKey::RopeDimensionCount, model.config.rope_dimension_count,
                       size_of(s, Size::HeadDim));
  } else {
    check_tensor_shapes(model, "Qwen", layer, kDeltaShapes, s);
    const SizeValue& v = size_of(s, Size::DeltaValueHeads);
    const SizeValue& d = size_of(s, Size::DeltaHeadDim);
    const auto inner = config_key_count(model, ConfigKey::SsmInnerSize);
    if (inner && *inner != v.value * d.value) {
      fail("native Qwen gated DeltaNet layer " + std::to_string(layer) + " has " + std::to_string(v.value) +
           " value heads of " + std::to_string(d.value) + ", " + std::to_string(v.value * d.value) + " values (" +
           v.name + " from " + v.from + ", " + d.name + " from " + d.from + "), but " +
           config_key_name(model, ConfigKey::SsmInnerSize) + " is " + std::to_string(*inner));
    }
  }
  if (plan.dense_ffn) {
    check_tensor_shapes(model, "Qwen", layer, kDenseFfnShapes, s);
  } else {
    check_tensor_shapes(model, "Qwen", layer, kMoeFfnShapes, s);
  }
}

}  // namespace

void derive_attention_geometry(const NativeRuntime& rt, LayerPlan& plan, int64_t layer, int64_t attn_k,
                               float default_rope_base) {
  const ArchConfig& c = rt.model->config;
  const TensorRecord& k = rt.model->tensors[static_cast<size_t>(attn_k)];
  plan.head_count = c.head_count;
  plan.kv_head_count = c.head_count_kv;
  require_query_heads(*rt.model, plan.head_count, layer);
  const std::string lead =
      "GGUF attention geometry is incomplete: attention.head_count_kv is zero or attn_k is not a matrix: ";
  if (plan.kv_head_count == 0) {
    fail(lead + config_key_name(*rt.model, ConfigKey::HeadCountKv) + " is 0, so attention layer " +
         std::to_string(layer) + " has no key/value heads");
  }
  if (k.dims.size() < 2) {
    fail(lead + k.name + " has shape " + shape_text(k) + ", not a matrix of key rows");
  }
  plan.head_dim = static_cast<uint32_t>(k.dims[1] / plan.kv_head_count);
  const uint32_t rope = c.rope_dimension_count != 0 ? c.rope_dimension_count : plan.head_dim;
  plan.rope_dims = std::min(rope, plan.head_dim);
  plan.rope_base = c.rope_freq_base != 0.0f ? c.rope_freq_base : default_rope_base;
}

void bind_qwen_plan(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  StaticWeights& w = rt.weights;

  bind_candidate_globals(rt);
  const auto& tensors = model.tensors;
  check_layer_kinds(model, "Qwen");

  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    LayerPlan plan;
    plan.is_attention = has_tensor(model, layer_tensor_name(n, "attn_q.weight")) ? 1 : 0;
    if (plan.is_attention) {
      plan.attention_window = layer_attention_window(model, n);
      for (const char* suffix : kAttentionTensors) {
        counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
      }
      derive_attention_geometry(rt, plan, n, plan.tensors[2], kQwenRopeBase);
      refuse_gateless_query(model, plan.tensors[1], plan.head_count, plan.head_dim);
    } else {
      for (const char* suffix : kDeltaTensors) {
        counted_bind(model, plan, layer_tensor_name(n, suffix), w.static_bytes);
      }
    }
    bind_ffn(model, plan, n, w.static_bytes, w.expert_bytes);
    rt.layers.push_back(std::move(plan));
  }

  if (model.mtp_layer != -1) {
    const int64_t m = model.mtp_layer;
    LayerPlan plan;
    plan.is_attention = 1;
    for (const char* suffix : kAttentionTensors) {
      counted_bind(model, plan, layer_tensor_name(m, suffix), w.draft_bytes);
    }
    // The draft block keeps default geometry; its query must still carry the
    // gate the draft head's attention reads.
    const TensorRecord& k = tensors[static_cast<size_t>(plan.tensors[2])];
    require_query_heads(model, c.head_count, m);
    if (c.head_count_kv != 0 && k.dims.size() >= 2) {
      refuse_gateless_query(model, plan.tensors[1], c.head_count, k.dims[1] / c.head_count_kv);
    }
    bind_ffn(model, plan, m, w.draft_bytes, w.draft_bytes);
    bind_draft_block(rt, m, std::move(plan));
  }

  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, rt.draft.present ? &rt.draft.plan : nullptr);

  if (rt.layers.empty()) fail("GGUF block_count is zero: the checkpoint has no layers to plan");
  const LayerPlan& first = rt.layers[0];
  const size_t base = first.is_attention ? kFfnBaseQwenAttention : kFfnBaseQwenDelta;
  const TensorRecord& gate =
      tensors[static_cast<size_t>(first.tensors[base + (first.dense_ffn ? 1 : 2)])];
  if (gate.dims.size() < 2) {
    fail("native Qwen FFN gate " + gate.name + " is not a matrix, so the FFN width is unknown");
  }
  w.ffn_width = static_cast<uint32_t>(std::min<uint64_t>(gate.dims[1], UINT32_MAX));
  if (first.dense_ffn) {
    w.max_matrix_rows = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(w.max_matrix_rows, 2ull * w.ffn_width), UINT32_MAX));
  }

  // Every bound tensor against the configuration, before anything is sized
  // from either.
  for (size_t n = 0; n < rt.layers.size(); ++n) check_layer(rt, rt.layers[n], static_cast<int64_t>(n), gate.name);
  if (rt.draft.present) {
    check_layer(rt, rt.draft.plan, model.mtp_layer, gate.name);
    check_tensor_shapes(model, "Qwen", model.mtp_layer, kDraftShapes,
                        layer_sizes(rt, rt.draft.plan, model.mtp_layer, gate.name));
  }
}

}  // namespace tembrisol::v2
