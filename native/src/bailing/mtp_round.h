// Multi-token prediction rounds of a Bailing runtime with a nextn draft
// block: up to eight greedy drafts, one batched verification pass of the main
// model over the slot, the longest agreeing prefix plus the main model's own
// next token kept, and the slot rolled back behind the first disagreement
// (KDA layers restored and replayed from the captured projections, MLA
// caches cut back). Everything runs on the host.
#pragma once

#include <cstdint>
#include <vector>

#include "bailing/records.h"

namespace tembrisol::v2 {

// The round: `last` is the chosen token after the slot's last position, not
// yet evaluated. Writes m tokens (1 <= m <= clamped drafts) and m.
void run_bailing_mtp_round(BailingRuntime& runtime, uint32_t slot, uint32_t last, uint32_t drafts, int32_t* tokens,
                           uint32_t* count);

// The draft block for `token` after a target hidden row; appends one draft
// cache entry. hidden_out may be hidden_in.
void bailing_mtp_draft_block(BailingRuntime& runtime, BailingSlot& slot, uint32_t token, const float* hidden_in,
                             float* hidden_out);
// The same, then its head: the drafted token.
uint32_t bailing_mtp_draft_token(BailingRuntime& runtime, BailingSlot& slot, uint32_t token, const float* hidden_in,
                                 float* hidden_out);

// The main model over `count` tokens at the slot's next positions, capturing
// the KDA projections; the greedy token after each and the final rows.
void bailing_mtp_verify(BailingRuntime& runtime, BailingSlot& slot, const uint32_t* tokens, uint32_t count,
                        uint32_t* argmax, std::vector<float>& hidden_rows);

// Copies the KDA states and windows aside (restore 0) or back (restore 1).
void keep_bailing_kda_state(BailingRuntime& runtime, BailingSlot& slot, bool restore);
// Re-runs the first `count` captured rows of every KDA layer.
void replay_bailing_kda_tokens(BailingRuntime& runtime, BailingSlot& slot, uint32_t count);

}  // namespace tembrisol::v2
