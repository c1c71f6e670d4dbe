#include "runtime/binders/binders.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/binders/qwen4exp_binder.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

// lm_head and its type, and the global bytes (the head only when untied).
void finish_globals(NativeRuntime& rt) {
  StaticWeights& w = rt.weights;
  const auto& tensors = rt.model->tensors;
  w.lm_head_type = static_cast<uint32_t>(tensors[static_cast<size_t>(w.lm_head)].type);
  w.static_bytes += tensors[static_cast<size_t>(w.token_embedding)].size;
  w.static_bytes += tensors[static_cast<size_t>(w.final_norm)].size;
  if (w.lm_head != w.token_embedding) w.static_bytes += tensors[static_cast<size_t>(w.lm_head)].size;
}

}  // namespace

TensorBinder select_binder(const RuntimeFamily& f) {
  if (f.is_gemma4) return bind_gemma4_plan;
  if (f.is_qwen4exp) return bind_qwen4exp_plan;
  if (f.is_laguna) return bind_laguna_plan;
  if (f.is_muse_glimmer) return bind_muse_glimmer_plan;
  if (f.is_k2_horizon) return bind_k2_horizon_plan;
  return bind_qwen_plan;
}

void bind_exact_globals(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  StaticWeights& w = rt.weights;
  w.token_embedding = static_cast<int64_t>(require_tensor_index(model, "token_embd.weight"));
  w.final_norm = static_cast<int64_t>(require_tensor_index(model, "output_norm.weight"));
  w.lm_head = find_tensor_index(model, "output.weight");
  if (w.lm_head < 0) w.lm_head = w.token_embedding;
  finish_globals(rt);
}

void bind_candidate_globals(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  StaticWeights& w = rt.weights;
  w.token_embedding = require_model_tensor(
      model, {"token_embd.weight", "model.embed_tokens.weight", "embed_tokens.weight"});
  w.final_norm = require_model_tensor(model, {"output_norm.weight", "model.norm.weight", "norm.weight"});
  w.lm_head = find_tensor_index(model, "output.weight");
  if (w.lm_head < 0) w.lm_head = find_tensor_index(model, "lm_head.weight");
  if (w.lm_head < 0) w.lm_head = w.token_embedding;
  finish_globals(rt);
}

void require_gate_matrix(const TensorRecord& gate, const char* family) {
  if (gate.dims.size() < 2) {
    throw std::runtime_error(std::string("native ") + family + " attention gate " + gate.name +
                             " is not a matrix: it needs one row per gate value");
  }
}

void bind_routed_experts(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer,
                         const char* const (&names)[3], uint64_t& counter) {
  for (int e = 0; e < 3; ++e) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, names[e]));
    plan.expert_tensors[static_cast<size_t>(e)] = static_cast<int64_t>(index);
    counter += model.tensors[index].size;
  }
}

void raise_matrix_rows(StaticWeights& weights, std::initializer_list<uint64_t> widths) {
  uint64_t widest = 0;
  for (uint64_t w : widths) widest = std::max(widest, w);
  weights.max_matrix_rows = static_cast<uint32_t>(
      std::min<uint64_t>(std::max<uint64_t>(weights.max_matrix_rows, 2 * widest), UINT32_MAX));
}

void bind_draft_block(NativeRuntime& rt, int64_t layer, LayerPlan plan) {
  const TembrisolV2Model& model = *rt.model;
  const std::vector<TensorRecord>& tensors = model.tensors;
  StaticWeights& w = rt.weights;
  DraftBlock& d = rt.draft;
  const auto bind_required = [&](const char* suffix) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, suffix));
    w.draft_bytes += tensors[index].size;
    return static_cast<int64_t>(index);
  };
  d.eh_proj = bind_required("nextn.eh_proj.weight");
  d.enorm = bind_required("nextn.enorm.weight");
  d.hnorm = bind_required("nextn.hnorm.weight");
  d.output_norm = find_tensor_index(model, layer_tensor_name(layer, "nextn.shared_head_norm.weight"));
  if (d.output_norm < 0) d.output_norm = w.final_norm;
  if (d.output_norm != w.final_norm) w.draft_bytes += tensors[static_cast<size_t>(d.output_norm)].size;
  d.plan = std::move(plan);
  d.present = 1;
}

}  // namespace tembrisol::v2
