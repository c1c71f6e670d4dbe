/*
 * Builds the RoutedExpertTensors view of one layer's gate, up and down expert stacks from the
 * model's tensor records. It checks shapes, slice sizes and block alignment, throwing on any
 * mismatch, so later readers can index slices freely.
 */
#include "runtime/experts/expert_slices.h"

#include <stdexcept>

#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void inconsistent() {
  throw std::runtime_error("native Qwen mixture-of-experts layer has inconsistent expert tensors");
}

}  // namespace

RoutedExpertTensors routed_expert_tensors(const NativeRuntime& rt, const LayerPlan& plan) {
  RoutedExpertTensors x;
  const TembrisolV2Model& model = *rt.model;
  x.experts = model.config.expert_count;
  x.hidden = static_cast<int32_t>(model.config.embedding_length);
  if (plan.dense_ffn || x.experts == 0 || x.hidden <= 0) inconsistent();
  const TensorRecord* t[3] = {};
  for (int role = 0; role < 3; ++role) {
    const int64_t index = plan.expert_tensors[static_cast<size_t>(role)];
    if (index < 0 || static_cast<uint64_t>(index) >= model.tensors.size()) inconsistent();
    t[role] = &model.tensors[static_cast<size_t>(index)];
  }
  // F, the number of gate rows, is taken from the gate's dims[1].
  if (t[0]->dims.size() < 2) inconsistent();
  const uint64_t F = t[0]->dims[1];
  if (F == 0 || F > INT32_MAX) inconsistent();
  x.width = static_cast<int32_t>(F);
  const uint64_t H = static_cast<uint64_t>(x.hidden);
  // dims[0] is the row width, dims[1] the row count and dims[2] the expert count. With H = 2048
  // and F = 768, gate and up are {2048, 768, E} and down is {768, 2048, E}.
  const uint64_t cols[3] = {H, H, F};
  const uint64_t rows[3] = {F, F, H};
  for (int role = 0; role < 3; ++role) {
    const TensorRecord& r = *t[role];
    if (r.dims.size() < 3 || r.dims[0] != cols[role] || r.dims[1] != rows[role] || r.dims[2] != x.experts) {
      inconsistent();
    }
    x.type[role] = r.type;
    x.slice_bytes[role] = expert_slice_bytes(r, x.experts);
    x.data[role] = tensor_data(model, r);
    uint32_t block_values = 0;
    const uint64_t row_bytes = tensor_row_bytes(r.type, cols[role], &block_values);
    // For block types, each row must hold whole blocks and all rows must fit in one expert's
    // slice.
    if (block_values != 0 && (cols[role] % block_values != 0 || row_bytes * rows[role] > x.slice_bytes[role])) {
      inconsistent();
    }
  }
  x.scale[0] = plan.role(LayerRole::ExpertGateScale);
  x.scale[1] = plan.role(LayerRole::ExpertUpScale);
  x.scale[2] = plan.role(LayerRole::ExpertDownScale);
  return x;
}

}  // namespace tembrisol::v2
