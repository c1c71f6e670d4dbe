// The single-token CPU MoE on a given path, for callers that already hold the
// layer's expert tensors and for the tests that hold the paths against each
// other.
#pragma once

#include <cstdint>

#include "runtime/experts/cpu_moe_token.h"
#include "runtime/experts/expert_slices.h"

namespace tembrisol::v2 {

// The path rule of cpu_moe_token for a feature word and backend.
CpuMoeTokenPath choose_cpu_moe_token_path(const RoutedExpertTensors& x, uint32_t features, bool cpu_backend);

// cpu_moe_token on `path`; the path's preconditions (feature bits, widths,
// types) are the caller's to hold.
void run_cpu_moe_token(NativeRuntime& rt, const RoutedExpertTensors& tensors, const int32_t* ids, const float* weights,
                       int32_t count, const float* x, float* hidden, float* out, CpuMoeTokenPath path);

}  // namespace tembrisol::v2
