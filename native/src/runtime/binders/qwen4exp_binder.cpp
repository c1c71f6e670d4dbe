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

#include "model/model.h"
#include "platform/environment.h"
#include "runtime/binders/binders.h"
#include "runtime/layer_plan.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

constexpr float kQwen4expRopeBase = 1000000.0f;

const char* const kAttentionTensors[] = {
    "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight",
};
const char* const kDeltaTensors[] = {
    "attn_qkv.weight", "attn_gate.weight", "ssm_out.weight", "ssm_alpha.weight", "ssm_beta.weight",
    "ssm_conv1d.weight", "ssm_dt.bias", "ssm_a", "ssm_norm.weight",
};
const char* const kFfnTensors[] = {
    "hc_ffn_norm.weight",  "ffn_gate_inp.weight",   "ffn_gate_shexp.weight",
    "ffn_up_shexp.weight", "ffn_down_shexp.weight", "ffn_gate_inp_shexp.weight",
};
const char* const kExpertTensors[] = {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"};

struct RoleTensor {
  const char* suffix;
  LayerRole role;
};
const RoleTensor kHyperConnectionTensors[] = {
    {"hc_attn_down.weight", LayerRole::HcAttnDown}, {"hc_attn_up.weight", LayerRole::HcAttnUp},
    {"hc_attn_inject.weight", LayerRole::HcAttnInject}, {"hc_ffn_down.weight", LayerRole::HcFfnDown},
    {"hc_ffn_up.weight", LayerRole::HcFfnUp}, {"hc_ffn_inject.weight", LayerRole::HcFfnInject},
};
const RoleTensor kIndexerTensors[] = {
    {"indexer.q_proj.weight", LayerRole::IndexerQProj}, {"indexer.k_proj.weight", LayerRole::IndexerKProj},
    {"indexer.q_norm.weight", LayerRole::IndexerQNorm}, {"indexer.k_norm.weight", LayerRole::IndexerKNorm},
};
const RoleTensor kPleTensors[] = {
    {"ple_conv1d.weight", LayerRole::PleConv},         {"ple_key.weight", LayerRole::PleKey},
    {"ple_value.weight", LayerRole::PleValue},         {"ple_norm_conv.weight", LayerRole::PleNormConv},
    {"ple_norm_key.weight", LayerRole::PleNormKey},    {"ple_norm_query.weight", LayerRole::PleNormQuery},
};

template <size_t N>
void bind_roles(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer, const RoleTensor (&tensors)[N],
                uint64_t& counter) {
  for (const RoleTensor& t : tensors) {
    plan.set_role(t.role, counted_bind(model, plan, layer_tensor_name(layer, t.suffix), counter));
  }
}

template <size_t N>
void bind_all(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer, const char* const (&names)[N],
              uint64_t& counter) {
  for (const char* suffix : names) counted_bind(model, plan, layer_tensor_name(layer, suffix), counter);
}

void bind_experts(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer, uint64_t& counter) {
  for (int e = 0; e < 3; ++e) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, kExpertTensors[e]));
    plan.expert_tensors[static_cast<size_t>(e)] = static_cast<int64_t>(index);
    counter += model.tensors[index].size;
  }
}

int64_t require_global(const TembrisolV2Model& model, const char* name, uint64_t& counter) {
  const uint64_t index = require_tensor_index(model, name);
  counter += model.tensors[index].size;
  return static_cast<int64_t>(index);
}

}  // namespace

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
  w.final_norm = f.hc_output_norm;
  w.lm_head = find_tensor_index(model, "output.weight");
  if (w.lm_head < 0) w.lm_head = w.token_embedding;
  w.lm_head_type = static_cast<uint32_t>(tensors[static_cast<size_t>(w.lm_head)].type);
  if (w.lm_head != w.token_embedding) w.static_bytes += tensors[static_cast<size_t>(w.lm_head)].size;
  check_global_shapes(rt);

  // The table stays in the mapping: its bytes are not static weights.
  f.ple_token_embedding = find_tensor_index(model, "per_layer_token_embd.weight");
  if (f.ple_token_embedding < 0 && !c.ple_layers.empty()) {
    throw std::runtime_error("qwen4exp GGUF names PLE layers but carries no per_layer_token_embd");
  }

  rt.layers.reserve(c.block_count);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    LayerPlan plan;
    plan.is_attention = has_tensor(model, layer_tensor_name(n, "attn_q.weight")) ? 1 : 0;
    counted_bind(model, plan, layer_tensor_name(n, "hc_attn_norm.weight"), w.static_bytes);
    if (plan.is_attention) {
      bind_all(model, plan, n, kAttentionTensors, w.static_bytes);
      derive_attention_geometry(rt, plan, n, plan.tensors[2], kQwen4expRopeBase);
    } else {
      bind_all(model, plan, n, kDeltaTensors, w.static_bytes);
    }
    bind_all(model, plan, n, kFfnTensors, w.static_bytes);
    bind_roles(model, plan, n, kHyperConnectionTensors, w.static_bytes);
    if (plan.is_attention) {
      bind_roles(model, plan, n, kIndexerTensors, w.static_bytes);
      const bool qsa = env_starts_with("TEMBRISOL_QSA", '1');
      if (qsa && n < c.compress_ratios.size() && c.indexer_head_count != 0 && c.indexer_key_length != 0 &&
          c.indexer_top_k != 0) {
        plan.qsa_compress_ratio = c.compress_ratios[n];
      }
    }
    if (std::find(c.ple_layers.begin(), c.ple_layers.end(), n) != c.ple_layers.end()) {
      bind_roles(model, plan, n, kPleTensors, w.static_bytes);
    }
    bind_experts(model, plan, n, w.expert_bytes);
    rt.layers.push_back(std::move(plan));
  }

  if (model.mtp_layer != -1) {
    const int64_t m = model.mtp_layer;
    LayerPlan plan;
    plan.is_attention = 1;
    counted_bind(model, plan, layer_tensor_name(m, "hc_attn_norm.weight"), w.draft_bytes);
    bind_all(model, plan, m, kAttentionTensors, w.draft_bytes);
    bind_all(model, plan, m, kFfnTensors, w.draft_bytes);
    bind_roles(model, plan, m, kHyperConnectionTensors, w.draft_bytes);
    derive_attention_geometry(rt, plan, m, plan.tensors[2], kQwen4expRopeBase);
    bind_experts(model, plan, m, w.draft_bytes);
    bind_draft_block(rt, m, std::move(plan));
  }

  w.max_matrix_rows = plans_max_matrix_rows(model, rt.layers, rt.draft.present ? &rt.draft.plan : nullptr);
  if (rt.layers.empty()) throw std::runtime_error("GGUF block_count is zero: the checkpoint has no layers to plan");
  // The shared expert's gate (position P + 2) gives the FFN width.
  const LayerPlan& first = rt.layers[0];
  const TensorRecord& gate = tensors[static_cast<size_t>(first.tensors[first.is_attention ? 9 : 12])];
  if (gate.dims.size() < 2) {
    throw std::runtime_error("native Qwen FFN gate " + gate.name + " is not a matrix, so the FFN width is unknown");
  }
  w.ffn_width = static_cast<uint32_t>(std::min<uint64_t>(gate.dims[1], UINT32_MAX));
}

}  // namespace tembrisol::v2
