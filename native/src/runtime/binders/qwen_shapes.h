// The shapes of the Qwen hybrids' layers (the Qwen binder's and qwen4exp's):
// gated attention or gated DeltaNet mixers, and dense or mixture-of-experts
// FFNs with a shared expert. The families add their own norms and extras.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/binders/tensor_shapes.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The sizes of layer `layer` (the draft block's number for the draft
// block): hidden, heads, the head width of an attention layer, the widths
// of a DeltaNet layer, the FFN widths and the experts. The runtime's one FFN
// width is the first layer's, read from `ffn_source`.
LayerSizes qwen_layer_sizes(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer,
                            const std::string& ffn_source);

// The mixer and FFN tensors of the layer (its norms aside) against `sizes`,
// and the rotary width of an attention layer.
void check_qwen_layer_shapes(const NativeRuntime& rt, const char* family, const LayerPlan& plan, int64_t layer,
                             const LayerSizes& sizes);

}  // namespace tembrisol::v2
