// Host spill and restore: before a slot's cached sequence is overwritten its
// state (KV rows of its tokens and the recurrent state) and its most recent
// prefix snapshots are copied into host memory, within a byte budget with
// least-recently-stamped eviction; admission and routing score the host
// entries like live slots and upload the best one back into a slot.
#pragma once

#include <cstdint>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// Stores the slot's cached prefix as a host entry when the budget allows and
// the slot holds at least 256 tokens. Never throws: a spill that cannot be
// made leaves the host entries as they were (apart from evictions made for
// room).
void spill_slot_to_host(NativeRuntime& rt, uint64_t slot) noexcept;

// Uploads entry `entry` into slot `slot` (the slot is not made active) and
// drops the entry; false when the entry does not fit the slot or an upload
// fails (the slot is then empty and the entry kept).
bool restore_host_entry(NativeRuntime& rt, uint64_t entry, uint64_t slot);

// Frees an entry and removes it, keeping the order of the others.
void drop_host_spill_entry(NativeRuntime& rt, uint64_t entry);

// The first host entry with the longest counting match for the prompt
// (against the request image spans), or -1; its match in `match`.
int64_t best_host_entry(const NativeRuntime& rt, const uint32_t* prompt, uint64_t count, uint64_t& match);

// Idle maintenance: spills every slot no task owns.
void spill_free_slots(NativeRuntime& rt);

}  // namespace tembrisol::v2
