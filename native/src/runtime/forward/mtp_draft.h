// The MTP draft head: the checkpoint's extra "nextn" decoder block, which
// predicts the token after the current one from the current token's
// embedding and the hidden row of the position before it. It keeps its own
// KV cache in the active slot, written at `mtp_position`; the single-token
// decode and the prefill driver feed it every token the sequence takes, the
// speculative round drafts with it and commits the verified rows to it.
//
// Every kernel runs on the runtime's main stream; buffers are carved from
// the start of the runtime's workspace, so no other pass may hold data there
// across a call (the callers hand their hidden rows over in slot areas or in
// the rows workspace's hidden history, which lies past the carvings).
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The full head for `token` after `previous_hidden` (device, H floats): writes
// the head's K and V at mtp_position, leaves the block output in the slot's
// draft-hidden row and returns the greedy drafted token. mtp_position and
// the proposed-draft counter advance by one.
uint32_t mtp_draft_step(NativeRuntime& rt, uint32_t token, const float* previous_hidden);

// Only the head's K and V for (token, previous hidden row), at mtp_position,
// which then advances by one. On a qwen4exp runtime the row is the previous
// position's streams and the qwen4exp head does the step.
void mtp_draft_kv_step(NativeRuntime& rt, uint32_t token, const float* previous_hidden);

// Two KV steps in one batched pass: (first, h0) at mtp_position and (second,
// h1) after it.
void mtp_commit_kv_pair(NativeRuntime& rt, uint32_t first, uint32_t second, const float* h0, const float* h1);

// After a verified round that started with the head at `start`: keeps the
// `kept` verified hidden rows (device, kept rows of mtp_row_width floats), rewinds the head to
// start + 1 (entry `start` already holds the first row's KV, computed from
// the exact carry row) and rewrites the entries of tokens 1 .. kept - 1 from
// verified rows instead of drafted ones, then makes the last verified row
// the carry row. Nothing without MTP drafts configured or with kept 0.
void mtp_commit_verified(NativeRuntime& rt, uint64_t start, const uint32_t* tokens, uint32_t kept,
                         const float* hidden_rows);

// output = W input for one head tensor, by its effective type; the pair form
// does two consecutive rows (input rows `cols` apart, output rows `rows`
// apart).
void mtp_dense_projection(NativeRuntime& rt, int64_t tensor, const float* input, float* output, int32_t cols,
                          int32_t rows);
void mtp_pair_projection(NativeRuntime& rt, int64_t tensor, const float* input, float* output, int32_t cols,
                         int32_t rows);

// Device rows of the active slot's MTP areas and of the rows workspace's
// hidden history (null without drafting).
float* mtp_carry_row(const NativeRuntime& rt);
float* mtp_draft_hidden(const NativeRuntime& rt);
float* mtp_verified_rows(const NativeRuntime& rt);
float* mtp_hidden_history(const NativeRuntime& rt);

// The head starts over with the sequence: position 0, no carried row.
void reset_mtp_head(NativeRuntime& rt) noexcept;

// Width of one carried, drafted or verified hidden row: qwen4exp keeps its
// hc hyper-connection streams per row.
inline uint64_t mtp_row_width(const NativeRuntime& rt) {
  const uint64_t h = rt.model->config.embedding_length;
  const uint64_t hc = rt.model->config.hyper_connection_count;
  return rt.family.is_qwen4exp && hc > 1 ? h * hc : h;
}

// Whether the decode and the rows forward keep the head fed.
inline bool mtp_head_active(const NativeRuntime& rt) {
  return rt.options.mtp_drafts != 0 && rt.draft.present != 0;
}

}  // namespace tembrisol::v2
