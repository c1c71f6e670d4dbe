// The rows forward: a block of token rows through every layer of a prepared
// runtime in one pass, at the positions after the tokens already in the
// active sequence slot. It serves the prefill driver (a chunk of prompt
// tokens whose keys, values and recurrent state are appended to the slot)
// and draft verification (the greedy next token of every row). It leaves
// the slot's token count and token list to its caller.
#pragma once

#include <cstdint>

#include "runtime/forward/rows_workspace.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Runs `rows` tokens (1 up to the prepared rows capacity). With
// `verify_tokens`, entry i receives the greedy token after row i (equal
// logits give the lower id). With `final_hidden`, it receives the device
// address of the block's final hidden rows (before the final norm).
//
// Refused before any device work, leaving the slot as it was: bad
// arguments, a runtime not prepared or cancelled, a row count outside
// 1 .. capacity, rows that would pass the slot's context, a token outside
// the vocabulary, and models whose paths this build does not have. A later
// failure leaves in the caches whatever the completed launches wrote; on a
// model with recurrent state the live sequence is then emptied, because that
// state may already hold part of the block.
void rows_forward(NativeRuntime& rt, const uint32_t* tokens, int32_t rows, int32_t* verify_tokens = nullptr,
                  float** final_hidden = nullptr);

// The routed-output merge after a layer's routed experts: the host routed
// output is uploaded and added (with the device-routed part, if any) to the
// shared-expert output, which joins the residual; then hidden and
// hidden_next swap.
void finish_routed_rows(RowsForwardContext& ctx, RowRange& range);

}  // namespace tembrisol::v2
