// Speculative rounds: the last token and up to eight drafts go through the
// target model in one verify pass of rows; the longest prefix of drafts the
// target would have produced itself is kept, followed by the target's own
// token at the first disagreement (or the bonus token after the last draft).
// Recurrent state is repaired to the kept rows. Greedy output is the same
// token for token as without drafts.
//
// The adaptive calibration times ordinary decode steps against speculative
// rounds and keeps MTP drafting only where it pays.
#pragma once

#include <cstdint>

#include "runtime/engine/engine_task.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

inline constexpr uint32_t kMaxDrafts = 8;
inline constexpr uint32_t kMaxVerifyRows = kMaxDrafts + 1;

// Whether this decode step runs a speculative round (lookup drafting always
// does when configured; MTP drafting as the calibration decides).
bool mtp_enabled_this_step(NativeRuntime& rt);

// Runs one round after `last` (sampled, not yet in the cache): `wanted`
// drafts (clamped to 1..8) from `lookup_drafts`, or from the MTP draft head
// when it is null. Writes the emitted tokens (1 .. wanted + 1) to `out` and
// returns their count; the sequence then holds `last` and the kept drafts,
// and its last token is the last emitted one. `sampler` (may be null) draws
// each emitted row for a sampling task. Throws on failure.
uint32_t run_speculative_round(NativeRuntime& rt, uint32_t last, uint32_t wanted, uint32_t* out,
                               SamplerState* sampler, const uint32_t* lookup_drafts);

// Books the nanoseconds of one timed ordinary decode step.
void record_ordinary_decode(NativeRuntime& rt, uint64_t ns);

// Books one round's nanoseconds and emitted tokens.
void record_speculative_round(NativeRuntime& rt, uint64_t ns, uint64_t tokens);

// TEMBRISOL_MTP_ADAPTIVE: on unless it starts with "0" (read on every call).
bool mtp_adaptive();

}  // namespace tembrisol::v2
