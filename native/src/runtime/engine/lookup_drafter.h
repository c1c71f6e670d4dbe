// Prompt-lookup drafting: when the tail of the active sequence already
// occurred earlier, the tokens that followed that earlier occurrence are
// proposed as drafts for one speculative round.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The search over a history H (the live tokens followed by the next token):
// writes at most `wanted` drafts into `out` and returns how many; `match`
// receives the best match length (0 when none reached n_min).
uint32_t lookup_history_drafts(const std::vector<uint32_t>& history, uint32_t wanted, uint32_t ngram_min,
                               uint32_t ngram_max, uint32_t* out, uint64_t& match);

// Drafts from the active slot's token list and `next` (the token about to
// be decoded). Keeps the match length in the runtime's lookup record.
uint32_t lookup_draft(NativeRuntime& rt, uint32_t next, uint32_t wanted, uint32_t* out);

}  // namespace tembrisol::v2
