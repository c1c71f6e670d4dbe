// The device expert cache's size from what the memory plan left, pinned
// whole layers of experts, resident expert mode, and the fall-backs to the
// CPU MoE when the device cannot serve the experts.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Routed cache slots for a spare byte count: min(spare / (slot bytes x
// (1 + mirror)), layers x experts).
uint64_t expert_cache_slots(uint64_t spare, uint64_t slot_bytes, bool mirror, uint64_t layers,
                            uint64_t experts);

// Prepare step before the allocations: value-expert share, routed cache,
// whole-layer placement, the minimum and the resident check.
void size_expert_cache(NativeRuntime& rt);

// After the allocations: the slot table, the CPU and hybrid fall-backs and
// the usage tables.
void finish_expert_cache(NativeRuntime& rt);

// After the static uploads: resident experts or pinned whole layers.
void upload_pinned_experts(NativeRuntime& rt);

}  // namespace tembrisol::v2
