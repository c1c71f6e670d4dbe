// The engine's entry into the multi-sequence decode: several decoding tasks
// whose slots share a layout advance by one token in one forward pass.
// The pass itself is the multi-sequence decode of the forward passes.
#pragma once

#include <cstdint>

struct NativeRuntime;

namespace tembrisol::v2 {

using ::NativeRuntime;

bool batch_decode_available();

// One token for each of `count` slots; outputs receive the greedy tokens.
// Throws on failure.
void multi_decode_forward(NativeRuntime& rt, uint32_t count, const uint64_t* slots, const uint32_t* tokens,
                          uint32_t* outputs);

// Points the sampler's input and logits rows at row `row` of the last batch.
void point_sampling_at_batch_row(NativeRuntime& rt, uint32_t row);

}  // namespace tembrisol::v2
