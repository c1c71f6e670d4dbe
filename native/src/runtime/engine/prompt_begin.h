// The switch from prompt work to decoding, once a request's whole prompt is
// in the active slot and before its first decode step: expert-cache admission
// opens again and the finished prompt is kept in one of the slot's prefix
// snapshots.
#pragma once

#include <cstdint>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// `pending` is the request's next token (sampled after the prompt, not yet
// in the cache); `final_snapshot` the record prompt begin chose for the
// prompt's final snapshot. Failures of the copies it makes propagate.
void on_prompt_begin(NativeRuntime& rt, const uint32_t* prompt, uint64_t count, uint32_t pending,
                     uint64_t max_new_tokens, uint64_t final_snapshot);

}  // namespace tembrisol::v2
