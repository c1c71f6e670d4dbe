/*
 * Holds the steps the family binders share. select_binder and family_name dispatch on the family
 * flags. The two globals binders resolve the embedding, final norm and LM head, then end in
 * finish_globals, which records the head type, adds the global bytes and only then runs the shape
 * checks, so the checks always see bound indices. The remaining helpers bind a layer's routed
 * experts and the draft block, and raise the matrix-row bound. Refusals are std::runtime_error
 * texts that name the tensor or layer at fault.
 */
#include "runtime/binders/binders.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/config_keys.h"
#include "runtime/binders/qwen4exp_binder.h"
#include "runtime/binders/tensor_shapes.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

// [[noreturn]] lets each check call fail inside a plain if and carry on, since later comparisons
// rely on earlier ones having passed.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Singular only for exactly one: "1 dimension", but "0 dimensions" or "3 dimensions".
std::string dimension_count_text(const TensorRecord& t) {
  return std::to_string(t.dims.size()) + (t.dims.size() == 1 ? " dimension" : " dimensions");
}

// "<lead>: <what is wrong>", for the table and the head alike: a matrix of
// hidden-wide rows, at least one per vocabulary entry.
void check_table_shape(const TembrisolV2Model& model, const TensorRecord& t, const std::string& lead) {
  // The dimension count is checked first so that dims[0] and dims[1] can be read. The width must
  // equal the hidden size exactly, but extra rows are allowed: a 1000-row table passes a 900-entry
  // vocabulary.
  const ArchConfig& c = model.config;
  if (t.dims.size() < 2) fail(lead + ": it has " + dimension_count_text(t) + ", not a row per vocabulary entry");
  if (t.dims[0] != c.embedding_length) {
    fail(lead + ": its rows are " + std::to_string(t.dims[0]) + " wide, but the hidden size is " +
         std::to_string(c.embedding_length) + " (" + config_key_name(model, ConfigKey::HiddenSize) + ")");
  }
  if (t.dims[1] < c.vocab_size) {
    fail(lead + ": it has " + std::to_string(t.dims[1]) + " rows, but the vocabulary has " +
         std::to_string(c.vocab_size) + " entries (" + config_key_name(model, ConfigKey::VocabSize) + ")");
  }
}

// lm_head and its type, and the global bytes (the head only when untied).
void finish_globals(NativeRuntime& rt) {
  // static_bytes is added to, not reset. A tied head is counted once, through the embedding.
  StaticWeights& w = rt.weights;
  const auto& tensors = rt.model->tensors;
  w.lm_head_type = static_cast<uint32_t>(tensors[static_cast<size_t>(w.lm_head)].type);
  w.static_bytes += tensors[static_cast<size_t>(w.token_embedding)].size;
  w.static_bytes += tensors[static_cast<size_t>(w.final_norm)].size;
  if (w.lm_head != w.token_embedding) w.static_bytes += tensors[static_cast<size_t>(w.lm_head)].size;
  check_global_shapes(rt);
  check_final_norm_shape(rt);
}

}  // namespace

// The full pass condition is tested first, so the common path builds no strings. On failure,
// check_table_shape throws for a dimension, width or row-count fault.
void check_lm_head_shape(const NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const TensorRecord& head = model.tensors.at(static_cast<size_t>(rt.weights.lm_head));
  const ArchConfig& c = model.config;
  // Every decode step asks: the texts are made only for a refusal.
  if (head.dims.size() >= 2 && head.dims[0] == c.embedding_length && head.dims[1] >= c.vocab_size &&
      c.vocab_size <= INT32_MAX) {
    return;
  }
  const std::string lead = "native Qwen LM head " + head.name + " does not hold one hidden-wide row per vocabulary entry";
  check_table_shape(model, head, lead);
  // Reached only when the shape itself is right, so the vocabulary past INT32_MAX is the only
  // cause left.
  if (model.config.vocab_size > INT32_MAX) {
    fail(lead + ": a vocabulary of " + std::to_string(model.config.vocab_size) + " entries (" +
         config_key_name(model, ConfigKey::VocabSize) + ") is past the " + std::to_string(INT32_MAX) +
         " the kernels index");
  }
}

// A tied embedding is the head tensor, which is already checked, hence the early return.
void check_global_shapes(const NativeRuntime& rt) {
  check_lm_head_shape(rt);
  const StaticWeights& w = rt.weights;
  if (w.token_embedding == w.lm_head) return;
  const TensorRecord& table = rt.model->tensors.at(static_cast<size_t>(w.token_embedding));
  check_table_shape(*rt.model, table,
                    "native Qwen token embedding " + table.name + " does not hold one hidden-wide row per vocabulary entry");
}

// Only the hidden size is filled in; the rule asks the final norm, by its own name, for a single
// dimension of that size.
void check_final_norm_shape(const NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  LayerSizes sizes;
  size_of(sizes, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", model.config.embedding_length);
  const std::string& name = model.tensors.at(static_cast<size_t>(rt.weights.final_norm)).name;
  const ShapeRule norm[] = {{name.c_str(), {Size::Hidden}}};
  check_tensor_shapes(model, family_name(rt.family), -1, norm, sizes);
}

void require_query_heads(const TembrisolV2Model& model, uint32_t heads, int64_t layer) {
  if (heads != 0) return;
  fail("native Qwen attention geometry is incomplete: attention layer " + std::to_string(layer) +
       " has no query heads (" + config_key_name(model, ConfigKey::HeadCount) + " gives it 0)");
}

// Flags are tested in a fixed order, so if several were set the first would win. family_name uses
// the same order, so refusals name the binder actually chosen.
TensorBinder select_binder(const RuntimeFamily& f) {
  if (f.is_gemma4) return bind_gemma4_plan;
  if (f.is_qwen4exp) return bind_qwen4exp_plan;
  if (f.is_laguna) return bind_laguna_plan;
  if (f.is_muse_glimmer) return bind_muse_glimmer_plan;
  if (f.is_k2_horizon) return bind_k2_horizon_plan;
  return bind_qwen_plan;
}

const char* family_name(const RuntimeFamily& f) {
  if (f.is_gemma4) return "Gemma 4";
  if (f.is_qwen4exp) return "qwen4exp";
  if (f.is_laguna) return "Laguna";
  if (f.is_muse_glimmer) return "Muse Glimmer";
  if (f.is_k2_horizon) return "V2-Avoziri";
  return "Qwen";
}

// No fallback names: a negative index from find_tensor_index for output.weight ties the head to
// the embedding.
void bind_exact_globals(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  StaticWeights& w = rt.weights;
  w.token_embedding = static_cast<int64_t>(require_tensor_index(model, "token_embd.weight"));
  w.final_norm = static_cast<int64_t>(require_tensor_index(model, "output_norm.weight"));
  w.lm_head = find_tensor_index(model, "output.weight");
  if (w.lm_head < 0) w.lm_head = w.token_embedding;
  finish_globals(rt);
}

// Each candidate list is tried in its given order; the head tries output.weight, then
// lm_head.weight, and otherwise ties to the embedding.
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

// names[e] goes into expert_tensors[e], so the caller's name order is the slot order.
void bind_routed_experts(const TembrisolV2Model& model, LayerPlan& plan, int64_t layer,
                         const char* const (&names)[3], uint64_t& counter) {
  for (int e = 0; e < 3; ++e) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, names[e]));
    plan.expert_tensors[static_cast<size_t>(e)] = static_cast<int64_t>(index);
    counter += model.tensors[index].size;
  }
}

// Never lowers max_matrix_rows and clamps it at UINT32_MAX. With widths {4096, 12288} and a
// current value of 8192, the result is max(8192, 24576) = 24576.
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
  // Each required tensor's bytes are added to draft_bytes as it is bound.
  const auto bind_required = [&](const char* suffix) {
    const uint64_t index = require_tensor_index(model, layer_tensor_name(layer, suffix));
    w.draft_bytes += tensors[index].size;
    return static_cast<int64_t>(index);
  };
  d.eh_proj = bind_required("nextn.eh_proj.weight");
  d.enorm = bind_required("nextn.enorm.weight");
  d.hnorm = bind_required("nextn.hnorm.weight");
  // Falls back to w.final_norm, so the globals must already be bound. Its bytes are counted only
  // for a separate tensor, because the final norm is already in static_bytes.
  d.output_norm = find_tensor_index(model, layer_tensor_name(layer, "nextn.shared_head_norm.weight"));
  if (d.output_norm < 0) d.output_norm = w.final_norm;
  if (d.output_norm != w.final_norm) w.draft_bytes += tensors[static_cast<size_t>(d.output_norm)].size;
  d.plan = std::move(plan);
  d.present = 1;
}

}  // namespace tembrisol::v2
