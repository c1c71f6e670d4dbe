// Bookkeeping of the device expert cache: lookups, the admission and
// eviction policy over each layer's share of the slots, pins, the usage
// statistics every routed-expert access feeds (and which the learned history
// keeps across processes), and the optional trace file of every access
// (TEMBRISOL_EXPERT_TRACE: 8-byte records {layer, expert}).
//
// A forward pass brackets its routed-expert work of one layer with
// begin_expert_step: every slot it hits or is handed in that step is marked
// as referenced, and admission never hands out a referenced slot again in the
// same step, so pointers taken earlier in the step stay valid and two misses
// of one step never share a slot. A filled slot's key is published (map
// entry, resident) only once its upload has been queued.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Starts a step: slots referenced from here on are protected until the next.
void begin_expert_step(NativeRuntime& rt);
// Marks a slot as referenced by the current step.
void mark_expert_slot_referenced(NativeRuntime& rt, uint64_t slot);

// The slot holding (layer, expert), or -1.
int64_t find_expert_slot(const NativeRuntime& rt, uint32_t layer, uint32_t expert);

// A slot to fill with (layer, expert), or -1 (counted by cause). compare:
// evict only when the candidate's usage count beats the victim's; record:
// account the access (always accounted when experts run on the CPU or
// admission is off). Throws "native Qwen layer has no expert cache slots"
// and "native Laguna whole-layer expert slot is out of range".
int64_t admit_expert(NativeRuntime& rt, uint32_t layer, uint32_t expert, bool compare, bool record);
// The twin over the value-expert table: always compares, never records.
int64_t admit_value_expert(NativeRuntime& rt, uint32_t layer, uint32_t expert);

// Accounts one routed-expert access and returns its usage entry.
ExpertUsage& note_expert_access(NativeRuntime& rt, uint32_t layer, uint32_t expert);

// After the slot's upload was queued: key, resident, a fresh tick, the map
// entry, the NVFP4 layout marked as not built; the slot stays referenced.
void publish_expert_slot(NativeRuntime& rt, uint64_t slot, uint32_t layer, uint32_t expert);
// A slot whose fill failed after admission: free again, out of the map.
void abandon_expert_slot(NativeRuntime& rt, uint64_t slot);

void unpin_expert_slot(NativeRuntime& rt, uint32_t layer, uint32_t expert);
void unpin_value_expert_slot(NativeRuntime& rt, uint32_t layer, uint32_t expert);

// The process-wide trace file, or null (opened once, mode "wb").
std::FILE* expert_trace_file();

}  // namespace tembrisol::v2
