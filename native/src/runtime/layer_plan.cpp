/*
 * Implements the copying of a layer plan's state offsets out and back in, and the tensor-table
 * lookups the binders share. Lookups search the tensor table linearly by exact name.
 * require_model_tensor throws on a miss, while find_tensor_index and tensor_scalar_or_one answer
 * -1 and 1.0. plans_max_matrix_rows scans every bound tensor index of the plans.
 */
#include "runtime/layer_plan.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tembrisol::v2 {

// Copies the twelve layout-dependent members. state_offsets and set_state_offsets must list the
// same fields, or a layout switch would leave a stale offset behind.
LayerStateOffsets LayerPlan::state_offsets() const {
  LayerStateOffsets s;
  s.kv_capacity = kv_capacity;
  s.state_k = state_k;
  s.state_v = state_v;
  s.state_ple_conv = state_ple_conv;
  s.state_conv_copy = state_conv_copy;
  s.state_recurrent_copy = state_recurrent_copy;
  s.state_ple_conv_copy = state_ple_conv_copy;
  s.state_qsa_block_copy = state_qsa_block_copy;
  s.state_qsa_keys = state_qsa_keys;
  s.state_qsa_block = state_qsa_block;
  s.state_conv_rows = state_conv_rows;
  s.state_gate_rows = state_gate_rows;
  return s;
}

void LayerPlan::set_state_offsets(const LayerStateOffsets& s) {
  kv_capacity = s.kv_capacity;
  state_k = s.state_k;
  state_v = s.state_v;
  state_ple_conv = s.state_ple_conv;
  state_conv_copy = s.state_conv_copy;
  state_recurrent_copy = s.state_recurrent_copy;
  state_ple_conv_copy = s.state_ple_conv_copy;
  state_qsa_block_copy = s.state_qsa_block_copy;
  state_qsa_keys = s.state_qsa_keys;
  state_qsa_block = s.state_qsa_block;
  state_conv_rows = s.state_conv_rows;
  state_gate_rows = s.state_gate_rows;
}

std::string layer_tensor_name(int64_t layer, const char* suffix) {
  return "blk." + std::to_string(layer) + "." + suffix;
}

int64_t find_tensor_index(const TembrisolV2Model& model, const std::string& name) {
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    // The first match wins, so a duplicated name resolves to its earliest entry.
    if (model.tensors[i].name == name) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t require_model_tensor(const TembrisolV2Model& model,
                             std::initializer_list<const char*> candidates) {
  std::string names;
  // Candidates are tried in order, and the first one present is returned even when later ones also
  // exist.
  for (const char* name : candidates) {
    const int64_t index = find_tensor_index(model, name);
    if (index >= 0) return index;
    // Collects the missed names, comma-separated, for the error message.
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  throw std::runtime_error("required Qwen model tensor is missing: the model has none of " + names);
}

float tensor_scalar_or_one(const TembrisolV2Model& model, const std::string& name) {
  const int64_t index = find_tensor_index(model, name);
  if (index < 0) return 1.0f;
  const TensorRecord& t = model.tensors[static_cast<size_t>(index)];
  // The scalar is the first four bytes whatever type the table gives; a
  // record too small to hold them reads as the neutral scale.
  if (t.size < sizeof(float)) return 1.0f;
  float value = 1.0f;
  std::memcpy(&value, tensor_data(model, t), sizeof value);
  return value;
}

int64_t counted_bind(const TembrisolV2Model& model, LayerPlan& plan, const std::string& name,
                     uint64_t& counter) {
  const int64_t index = static_cast<int64_t>(require_tensor_index(model, name));
  plan.tensors.push_back(index);
  // counter is only ever added to, so it totals every tensor bound through it.
  counter += model.tensors[static_cast<size_t>(index)].size;
  return index;
}

uint32_t plans_max_matrix_rows(const TembrisolV2Model& model, const std::vector<LayerPlan>& layers,
                               const LayerPlan* draft) {
  uint64_t rows = 0;
  auto visit = [&](const LayerPlan& plan) {
    for (int64_t index : plan.tensors) {
      const TensorRecord& t = model.tensors[static_cast<size_t>(index)];
      // dims[1] is the second dimension; one-dimensional and higher-rank tensors are ignored.
      if (t.dims.size() == 2) rows = std::max(rows, t.dims[1]);
    }
  };
  for (const LayerPlan& plan : layers) visit(plan);
  if (draft != nullptr) visit(*draft);
  // The value is clamped rather than truncated, so a larger count reads as UINT32_MAX; plans with
  // no matrices give 0.
  return static_cast<uint32_t>(std::min<uint64_t>(rows, UINT32_MAX));
}

}  // namespace tembrisol::v2
