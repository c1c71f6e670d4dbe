// A drafted block of b positions goes through each drafter layer at once.
// Its attention sees the injected target positions of the drafter's ring
// inside the sliding window, and the block's own rows in both directions
// (later rows always, earlier ones inside the window). The stage is the whole
// attention half of a layer around it. Host floats on the calling thread;
// the weight products go through the decoder plan's products.
#pragma once

#include <cstdint>

#include "deepseek4/dspark_runtime.h"

namespace tembrisol::v2 {

// queries: b x heads x kv_width (row l x heads + h); block_kv: b x kv_width;
// out: b x heads x kv_width.
void dspark_attention(DsparkRuntime* runtime, uint32_t layer, const float* queries, const float* block_kv,
                      uint32_t b, float* out, uint64_t capacity);

// input and output: b x copies x hidden streams.
void dspark_attention_stage(DsparkRuntime* runtime, int layer, const float* input, int b, float* output,
                            uint64_t capacity);

}  // namespace tembrisol::v2
