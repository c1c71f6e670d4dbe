// The feed-forward half of a drafter layer over a block, and the whole block
// decode: the block's rows spread over the residual copies, every layer's
// attention and feed-forward stages in order, then the output head and the
// final norm of each position.
#pragma once

#include <cstdint>

#include "deepseek4/dspark_runtime.h"

namespace tembrisol::v2 {

// input and output: b x copies x hidden streams.
void dspark_ffn_stage(DsparkRuntime* runtime, int layer, const float* input, int b, float* output, uint64_t capacity);

// hidden, collapsed and normed: b x hidden each; capacity is each output's.
void dspark_decode_hidden(DsparkRuntime* runtime, const float* hidden, int b, float* collapsed, float* normed,
                          uint64_t capacity);

}  // namespace tembrisol::v2
