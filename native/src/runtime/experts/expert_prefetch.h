// Cross-layer expert prefetch and route recurrence. Per pair of consecutive
// layers the runtime counts how often expert x of layer L - 1 was routed
// together with expert y of layer L (16-bit saturating counters); right
// after a layer is routed, the likeliest experts of the next layer are
// pinned in the device cache when resident, or admitted and copied into it
// on the prefetch stream while the layer computes. The recurrence statistics
// measure how often routed experts come back across consecutive tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// After layer `layer` of a token routed `count` ids. Throws "native Qwen GPU
// prefetch DMA upload failed" and "native Qwen prefetch event record failed".
void prefetch_next_layer_experts(NativeRuntime& rt, ExpertPrefetchState& state, int32_t layer, const int32_t* ids,
                                 int32_t count);

// The twin over the value experts of a MoVA layer (one slice per expert).
// Throws "native V2-Avoziri prefetch DMA upload failed" and "native
// V2-Avoziri prefetch event record failed".
void prefetch_next_layer_value_experts(NativeRuntime& rt, ExpertPrefetchState& state, int32_t layer,
                                       const int32_t* ids, int32_t count);

// Statistics of routed ids coming back (TEMBRISOL_ROUTE_RECURRENCE on).
void record_route_recurrence(NativeRuntime& rt, RouteRecurrenceState& state, int32_t layer, const int32_t* ids,
                             int32_t count);

// Releases the pins of the state's last prediction and forgets the last
// layer: a cleared slot or a failed decode leaves no pinned slot behind.
void release_prefetch_pins(NativeRuntime& rt, ExpertPrefetchState& state);

// The experts predicted for layer `layer` + 1 from the routes of `layer`:
// score = sum of co-activation counts, larger first, ties to the lower
// index, at most `limit`, scores of 0 left out.
std::vector<uint32_t> predict_next_layer(const NativeRuntime& rt, int32_t layer, const int32_t* ids, int32_t count,
                                         uint32_t limit);

}  // namespace tembrisol::v2
