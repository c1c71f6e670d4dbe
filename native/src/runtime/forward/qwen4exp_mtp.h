// The qwen4exp form of the MTP draft head. The target's hidden state is hc
// hyper-connection streams of H values, so the head takes the previous
// position's streams instead of one row: each stream is joined with the
// token's embedding and projected back (eh_proj), the block keeps streams
// through attention and FFN, and mixes them down to a row only for each
// block input and for the LM head. The head's KV cache, positions and host
// routed experts work as in the generic head.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Only the head's K and V for (token, previous streams: device, hc x H
// floats) at mtp_position, which then advances by one. Reads the previous
// streams and never writes them. mtp_draft_kv_step hands over to it on a
// qwen4exp runtime.
void qwen4exp_mtp_kv_step(NativeRuntime& rt, uint32_t token, const float* previous_streams);

// The full head: writes its K and V at mtp_position, leaves the block's
// streams in the slot's draft-hidden row and returns the greedy drafted
// token. mtp_position and the proposed-draft counter advance by one.
uint32_t qwen4exp_mtp_draft_step(NativeRuntime& rt, uint32_t token, const float* previous_streams);

}  // namespace tembrisol::v2
