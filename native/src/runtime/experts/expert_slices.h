// The routed-expert tensors of one layer as the host and staging paths read
// them: three stacks (gate, up, down) of E equal slices each, expert e's
// slice at the stack's bytes plus e x (byte size / E), with the widths the
// row kernels are given, checked once against the tensor records so that no
// row read can leave a slice.
#pragma once

#include <cstdint>

#include "quant/ggml_types.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

inline constexpr int kExpertGate = 0;
inline constexpr int kExpertUp = 1;
inline constexpr int kExpertDown = 2;

struct RoutedExpertTensors {
  const uint8_t* data[3] = {};   // expert 0's slice of gate, up, down
  uint64_t slice_bytes[3] = {};  // bytes of one expert's slice
  GgmlType type[3] = {GgmlType::F32, GgmlType::F32, GgmlType::F32};
  int64_t scale[3] = {-1, -1, -1};  // per-expert scale tensors, -1 absent
  int32_t hidden = 0;               // H: gate and up row width, down rows
  int32_t width = 0;                // F: gate and up rows, down row width
  uint32_t experts = 0;             // E

  const uint8_t* slice(int role, uint32_t expert) const { return data[role] + expert * slice_bytes[role]; }
  uint64_t bundle_bytes() const { return slice_bytes[0] + slice_bytes[1] + slice_bytes[2]; }
};

// Throws "native Qwen mixture-of-experts layer has inconsistent expert
// tensors" when the stacks do not hold E slices of F x H (gate, up) and
// H x F (down) values of their types.
RoutedExpertTensors routed_expert_tensors(const NativeRuntime& rt, const LayerPlan& plan);

}  // namespace tembrisol::v2
