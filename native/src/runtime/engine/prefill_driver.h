// The prefill driver: advances the active slot's prompt by one engine step,
// in chunks of rows through the rows forward while at least three tokens
// remain, and the last tokens one at a time through the single-token decode,
// which leaves the logits of the final prompt token and the first generated
// token.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// At most one chunk (or up to 64 single tokens) per call. `cached` is the
// task's prompt tokens in cache and `current` its token (the first
// generated token once finished); `sampler` is null for a greedy caller.
// Returns 0, or -1 with the decode's failure text in `error` (the token that
// failed is not counted). Failures of the rows forward, the sampler or the
// snapshot copies throw.
int prefill_prompt(NativeRuntime& rt, const uint32_t* prompt, uint64_t count, PrefillProgress& progress,
                   uint64_t& cached, uint32_t& current, bool& finished, SamplerState* sampler,
                   std::string& error);

// The single-token decode as its export runs it: 0 with the greedy next
// token, or -1 with the failure text (the decode's own or the runtime's
// cancellation).
int decode_guarded(NativeRuntime& rt, uint32_t token, uint32_t& next, std::string& error);

}  // namespace tembrisol::v2
