// Multi-sequence decode: one token for each of several sequence slots that
// share the runtime's current slot layout, in one pass over the layers. Each
// sequence has its own copy of every decode buffer (the decode workspace
// repeated at a per-sequence stride) and of the host expert buffers. A
// layer's weight products take every sequence's vector in one call (on the
// CPU backend each weight row is read once for the batch); the
// per-sequence work (embedding, norms, mixer cores, routing) runs for each
// sequence on its own state; each mixture-of-experts layer's routed experts
// run for all sequences together once every router has run. Each sequence
// computes with the kernels of its single-token decode, so its tokens are
// the ones it gets alone.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The caller keeps the active slot's live copy stored in its record for the
// call (swap_active_slot_state). On success outputs[i] is the greedy next
// token of slots[i] and each slot is one position on (its last token, greedy
// flag and token list updated). Throws; a failure leaves every slot's
// position where it was (cache rows of earlier layers may be written).
// count = 0 launches nothing but still synchronises and counts a step.
void multi_decode_forward(NativeRuntime& rt, uint32_t count, const uint64_t* slots, const uint32_t* tokens,
                          uint32_t* outputs);

// Points the sampler's input and logits rows at row `row` of the last batch.
void point_sampling_at_batch_row(NativeRuntime& rt, uint32_t row);

}  // namespace tembrisol::v2
