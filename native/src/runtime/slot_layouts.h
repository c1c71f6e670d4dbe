// Sequence-slot state layouts: a stored result of the state geometry for one
// token capacity (the main layout, and the smaller scratch layout of the
// side slots), the choice of layout per slot, the byte spans a slot's state
// occupies, and the measured KV usage.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer_plan.h"

struct NativeRuntime;

namespace tembrisol::v2 {

using ::NativeRuntime;

struct SlotLayout {
  uint64_t tokens = 0;
  uint64_t state_bytes = 0;  // one state block, a multiple of 256
  std::vector<LayerStateOffsets> layers;
  LayerStateOffsets draft;
  uint64_t draft_hidden_a_offset = 0;
  uint64_t draft_hidden_b_offset = 0;
  uint64_t draft_hidden_rows_offset = 0;
  uint64_t state_copy_offset = 0;
  uint64_t state_copy_bytes = 0;
};

// A byte range inside a slot's state region (add the slot's base address).
struct DeviceSpan {
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

inline bool operator==(const DeviceSpan& a, const DeviceSpan& b) {
  return a.offset == b.offset && a.bytes == b.bytes;
}

// Sets the main capacity to tokens and rebuilds the layouts, slot_state_bytes
// and slot_state_total; throws what the geometry throws.
void set_context_tokens(NativeRuntime& rt, uint64_t tokens);

// The layout of the geometry the plans hold now.
SlotLayout build_slot_layout(const NativeRuntime& rt, uint64_t tokens);

// Copies a stored layout into the plans; an index out of range changes
// nothing.
void select_slot_state(NativeRuntime& rt, uint64_t layout);

// 1 for a side slot when a scratch layout exists, else 0.
uint64_t slot_layout_index(const NativeRuntime& rt, uint64_t slot);

// The token capacity of a slot's layout (context when the slot or its
// layout is unknown).
uint64_t slot_context_tokens(const NativeRuntime& rt, uint64_t slot);

// The spans of the selected layout's state holding the first tokens
// positions; with kv_only the fixed-size states are left out.
std::vector<DeviceSpan> kv_state_spans(const NativeRuntime& rt, uint64_t tokens, bool kv_only);

// The same for any layout; the active slot's layout is selected again after.
std::vector<DeviceSpan> slot_state_spans(NativeRuntime& rt, uint64_t layout, uint64_t tokens,
                                         bool kv_only);

// Adds a sample of the state bytes the slots hold and keeps the peak.
void record_kv_usage_peak(NativeRuntime& rt);

}  // namespace tembrisol::v2
