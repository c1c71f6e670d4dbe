// The Qwen3 / Qwen3.5 / Qwen3-VL binder.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "model/config_keys.h"
#include "runtime/binders/binders.h"
#include "runtime/binders/configuration_checks.h"
#include "runtime/binders/qwen_shapes.h"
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

// The norms around a Qwen layer's mixer and FFN, and the draft block's own
// tensors.
const ShapeRule kNormShapes[] = {
    {"attn_norm.weight", {Size::Hidden}},
    {"post_attention_norm.weight", {Size::Hidden}},
};
// The optional per-expert scales of the routed stacks (one value per
// expert) and the shared expert's (one value).
const ShapeRule kExpertScaleShapes[] = {
    {"ffn_gate_exps.scale", {Size::Experts}},
    {"ffn_up_exps.scale", {Size::Experts}},
    {"ffn_down_exps.scale", {Size::Experts}},
    {"ffn_gate_shexp.scale", {Size::One}},
    {"ffn_up_shexp.scale", {Size::One}},
    {"ffn_down_shexp.scale", {Size::One}},
};
const ShapeRule kDraftShapes[] = {
    {"nextn.eh_proj.weight", {Dim(2, Size::Hidden), Size::Hidden}},
    {"nextn.enorm.weight", {Size::Hidden}},
    {"nextn.hnorm.weight", {Size::Hidden}},
    {"nextn.shared_head_norm.weight", {Size::Hidden}},
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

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
// followed by output-gate rows, twice the values attn_output takes in. A
// projection of exactly the rows attn_output takes in is an attention
// without the gate (Qwen3, Qwen3 MoE, Qwen3-VL); any other row count is left
// to the shape check, which names the keys that disagree.
void refuse_gateless_query(const TembrisolV2Model& model, const LayerPlan& plan) {
  const TensorRecord& q = model.tensors[static_cast<size_t>(plan.tensors[1])];
  const TensorRecord& out = model.tensors[static_cast<size_t>(plan.tensors[4])];
  if (q.dims.size() < 2) {
    fail("native Qwen attention query " + q.name + " is not a matrix");
  }
  if (out.dims.empty() || q.dims[1] != out.dims[0]) return;
  fail("native Qwen attention needs a gated query projection: " + q.name + " has " + std::to_string(q.dims[1]) +
       " rows, but query and gate take 2 x head_count x head_dim = " + std::to_string(2 * out.dims[0]) +
       " (a plain Qwen3 attention without the gate cannot run here)" + gateless_use(model.config.architecture));
}

}  // namespace

void derive_attention_geometry(const NativeRuntime& rt, LayerPlan& plan, int64_t layer, int64_t attn_k,
                               float default_rope_base) {
  const ArchConfig& c = rt.model->config;
  const TensorRecord& k = rt.model->tensors[static_cast<size_t>(attn_k)];
  plan.head_count = c.head_count;
  plan.kv_head_count = layer_kv_heads(c, static_cast<uint64_t>(layer));
  require_query_heads(*rt.model, plan.head_count, layer);
  const std::string lead =
      "GGUF attention geometry is incomplete: attention.head_count_kv is zero or attn_k is not a matrix: ";
  if (plan.kv_head_count == 0) {
    fail(lead + layer_kv_heads_key(*rt.model, static_cast<uint64_t>(layer)) + " is 0, so attention layer " +
         std::to_string(layer) + " has no key/value heads");
  }
  if (k.dims.size() < 2) {
    fail(lead + k.name + " has shape " + shape_text(k) + ", not a matrix of key rows");
  }
  plan.head_dim = static_cast<uint32_t>(k.dims[1] / plan.kv_head_count);
  // A width past the head is refused with the layer's shapes, before the
  // runtime is handed out.
  plan.rope_dims = c.rope_dimension_count != 0 ? c.rope_dimension_count : plan.head_dim;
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
      refuse_gateless_query(model, plan);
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
    require_query_heads(model, c.head_count, m);
    refuse_gateless_query(model, plan);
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
  for (size_t n = 0; n < rt.layers.size(); ++n) {
    const LayerSizes sizes = qwen_layer_sizes(rt, rt.layers[n], static_cast<int64_t>(n), gate.name);
    check_qwen_layer_shapes(rt, "Qwen", rt.layers[n], static_cast<int64_t>(n), sizes);
    check_tensor_shapes(model, "Qwen", static_cast<int64_t>(n), kNormShapes, sizes);
    if (!rt.layers[n].dense_ffn) check_tensor_shapes(model, "Qwen", static_cast<int64_t>(n), kExpertScaleShapes, sizes);
  }
  if (rt.draft.present) {
    const int64_t m = model.mtp_layer;
    const LayerSizes sizes = qwen_layer_sizes(rt, rt.draft.plan, m, gate.name);
    check_qwen_layer_shapes(rt, "Qwen", rt.draft.plan, m, sizes);
    check_tensor_shapes(model, "Qwen", m, kNormShapes, sizes);
    check_tensor_shapes(model, "Qwen", m, kDraftShapes, sizes);
    if (!rt.draft.plan.dense_ffn) check_tensor_shapes(model, "Qwen", m, kExpertScaleShapes, sizes);
  }
}

}  // namespace tembrisol::v2
