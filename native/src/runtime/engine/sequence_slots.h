// Sequence slots: which cached sequence the forward passes work on (the
// active slot and its live copy in the runtime), clearing, the prefix scoring
// that routes a prompt to the slot sharing its longest useful prefix,
// admission of engine tasks, routing of a blocking generate, and prefix
// donation into a free slot.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// Makes the slot active: the live copy goes back into the old slot's record
// and the target's record becomes live. An index out of range does nothing.
void switch_sequence(NativeRuntime& rt, uint64_t slot);

// Moves the live counters and token list into the active slot's record
// (store) or back (load).
void swap_active_slot_state(NativeRuntime& rt, bool store);

// After a multi-sequence decode: reselects the active slot's layout and
// reloads its counters and token list.
void reload_active_slot_state(NativeRuntime& rt);

// Forgets a slot's cached sequence (device memory untouched).
void clear_slot(NativeRuntime& rt, uint64_t slot);

// Empties the live sequence and zeroes its state block. Throws "failed to
// reset native Qwen state" when the device fill fails.
void reset_sequence_state(NativeRuntime& rt);

// Whether a match of m tokens against a sequence of n counts: at least the
// bar (TEMBRISOL_PREFIX_BAR, 2048 when unset or 0) or half the sequence.
bool prefix_bar_passes(uint64_t m, uint64_t n);

// The leading tokens a prompt shares with a cached sequence, cut where the
// two disagree on an image.
uint64_t prefix_match(const uint32_t* prompt, uint64_t count, const std::vector<uint32_t>& tokens,
                      const std::vector<ImageSpan>& spans, const std::vector<ImageSpan>& request);

// The smallest slot that holds `needed` tokens, least recently chosen first;
// slot 0 when none does.
uint64_t choose_fitting_slot(const NativeRuntime& rt, uint64_t needed);
// The same among free slots other than `excluded` (-1: none); -1 when none.
int64_t choose_free_fitting_slot(const NativeRuntime& rt, uint64_t needed, int64_t excluded);

// Gives a waiting task a slot and begins its prompt there; false when no free
// slot fits or a busy slot holds the best prefix (the task waits). Throws
// "native Qwen prompt admission failed" or what the services throw.
bool admit_task_prompt(NativeRuntime& rt, EngineTask& task);

// Chooses and activates the slot of a blocking generate.
void route_generate_prompt(NativeRuntime& rt, const uint32_t* prompt, uint64_t count, uint64_t needed);

// Copies the prompt's shared prefix of slot `source` into slot `target` and
// makes the target active; false (and nothing changed, or the live sequence
// reset) when it cannot.
bool donate_prefix(NativeRuntime& rt, uint64_t source, uint64_t target, const uint32_t* prompt, uint64_t count);

}  // namespace tembrisol::v2
