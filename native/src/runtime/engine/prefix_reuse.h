// Prompt begin on the active sequence slot: how much of the cached sequence a
// new prompt keeps (extension of the live sequence, cut-back of an
// attention-only sequence, restore of a prefix snapshot of recurrent state,
// or a fresh start), where the coming prefill takes snapshots, and the
// snapshot copies themselves.
#pragma once

#include <cstdint>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// Whether c cached tokens can be cut back to p without losing KV rows that a
// sliding-window layer of the layout still needs.
bool windows_hold_prefix(const NativeRuntime& rt, uint64_t layout, uint64_t p, uint64_t c);

// Whether this runtime may cut its live sequence back to a shorter prefix:
// its state is all attention KV rows (or it is Gemma 4), and no drafting
// keeps state of its own.
bool cut_back_allowed(const NativeRuntime& rt);

// Decides the reused prefix of the prompt on the active slot and plans the
// prefill's snapshots into progress. `sampling` is whether the request
// needs sampling (the live last token then cannot stand in for it). 0.
int begin_prompt_with_prefix(NativeRuntime& rt, const uint32_t* prompt, uint64_t count,
                             PrefillProgress& progress, bool sampling);

// Takes the planned snapshots (and the final one) the prefill has reached.
void save_prefill_snapshots(NativeRuntime& rt, const uint32_t* prompt, PrefillProgress& progress);

// Copies the live slot's non-KV state into the snapshot buffer (save) or
// back (restore). Throws "native Qwen prefill snapshot copy failed".
enum class SnapshotCopy { Save = 0, Restore = 1 };
void copy_prefix_snapshot(NativeRuntime& rt, void* buffer, SnapshotCopy direction);

// One vector copy on the main stream (bytes a multiple of 4).
void copy_snapshot_vector(NativeRuntime& rt, const void* source, void* destination, uint64_t bytes);

}  // namespace tembrisol::v2
