// The routed experts of one token on the host. For each routed expert e with
// weight w: h_e[r] = silu(sg_e (gate_e row r . x)) x (su_e (up_e row r . x)),
// and out[i] = sum over the experts in routed order of w x (down_e row i .
// h_e). The weights are read straight from the model's mapped expert stacks.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Which kernels a call takes (chosen once per call from the CPU feature
// word, the three weight types, the widths and the switches).
enum class CpuMoeTokenPath { Q8, Q4kTiles, Iq1sQ8, Plain, Q8Rows };

// hidden: caller scratch of count x F values; out: H values, overwritten.
// Throws before any work: "native CPU MoE routed count is unsupported"
// (count outside 0..256), "unsupported native CPU expert quantization: <id>",
// "native CPU MoE selected an invalid expert: rank j of n is id (0x........)".
void cpu_moe_token(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights, int32_t count,
                   const float* x, float* hidden, float* out);

// One token of cpu_moe_tokens: its routes (ids, weights, count), input,
// hidden scratch (count x F) and output (H).
struct CpuMoeToken {
  const int32_t* ids = nullptr;
  const float* weights = nullptr;
  int32_t count = 0;
  const float* x = nullptr;
  float* hidden = nullptr;
  float* out = nullptr;
};

// The routed experts of several tokens of one layer (the multi-sequence
// decode's sequences): on the Q8Rows path one job over the distinct experts
// they picked, each expert read once for every token routed to it; on the
// other paths one token after another. Each token's output is exactly
// cpu_moe_token's, and the refusals are its.
void cpu_moe_tokens(NativeRuntime& rt, const LayerPlan& plan, const CpuMoeToken* tokens, int32_t n);

// The path cpu_moe_token takes for the layer on this machine.
CpuMoeTokenPath cpu_moe_token_path(const NativeRuntime& rt, const LayerPlan& plan);

// Multiplies each routing weight by its expert's down scale when the layer
// has a down-scale tensor, so that the single-token roads weigh experts as
// the batched and device roads do. Ids outside the layer keep their weight
// (the expert call refuses them).
void fold_down_scales(const NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, float* weights,
                      int32_t count);

}  // namespace tembrisol::v2
