// The drafter conditions on its target through its KV rings: the features
// the target captured at its target layers for a position are fused into
// one hidden-width row, and that row is projected into one KV row per
// drafter layer at the next position. Both run on the calling thread.
#pragma once

#include <cstdint>

#include "deepseek4/dspark_runtime.h"

namespace tembrisol::v2 {

// out (hidden floats) = the encoder norm of fc.weight x features (hidden x
// target-layer count floats, in capture order).
void dspark_encode(const TembrisolV2Model* model, const float* features, uint64_t count, float* out,
                   uint64_t capacity);

// Writes the fused row's KV row of every layer at position cached_tokens into
// the drafter's ring and the decoder's window caches, then advances.
void dspark_inject(DsparkRuntime* runtime, const float* row, int width);

}  // namespace tembrisol::v2
