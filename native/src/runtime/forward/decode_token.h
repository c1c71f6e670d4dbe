// Single-token decode: one input token of the active sequence through every
// layer of a prepared runtime, its keys, values and recurrent state appended
// to the active slot, and the greedy next token back. All device work goes to
// the runtime's main stream; the host waits once, for the 8-byte argmax word.
#pragma once

#include <cstdint>

#include "runtime/forward/decode_blocks.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// 0 with *out the greedy next token and the active slot one position on.
// Every failure throws. A failure before any device work (arguments, state,
// context limit, token range) leaves the sequence as it was; a later failure
// leaves the position unchanged and, on a model with recurrent (non-KV)
// state, empties the live sequence and zeroes its state, so that no later
// step continues from state this token already advanced.
int decode_token(NativeRuntime* runtime, uint32_t token, int32_t* out);

// Queues the greedy LM head over each sequence's buf.normed into its
// buf.argmax: the Q8-activation head where the weight type has one and the
// width allows, else the float-activation head. A batch of the
// multi-sequence decode reads the head once for all its sequences on the
// CPU backend, where the head has a native batch form.
void launch_lm_head(DecodeBatch batch);

// Empties the live sequence of the active slot and zeroes its state block.
void invalidate_live_sequence(NativeRuntime& rt) noexcept;

}  // namespace tembrisol::v2
