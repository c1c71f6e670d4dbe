// Per-slot routing state of the cross-layer expert prefetcher and of the
// route-recurrence statistics: what the last layer routed, what was
// predicted (and pinned or admitted) for the layer after it, and per layer a
// ring of the last 16 routed sets.
#pragma once

#include <cstdint>
#include <vector>

namespace tembrisol::v2 {

struct ExpertPrefetchState {
  std::vector<int32_t> routed;        // ids routed in the last layer seen
  std::vector<uint32_t> prefetched;   // predicted for the layer after it
  int32_t last_layer = -1;            // -1: none
};

struct RouteRecurrenceState {
  std::vector<int32_t> ring_entries;  // layers x 16 x width, -1 empty
  std::vector<uint8_t> ring_sizes;    // layers x 16
  std::vector<uint8_t> ring_head;     // per layer, the set written next
  std::vector<uint8_t> ring_fill;     // per layer, sets held (0..16)
  uint64_t width = 0;                 // ids per set
};

struct SlotRoutingState {
  ExpertPrefetchState prefetch;
  RouteRecurrenceState recurrence;
};

}  // namespace tembrisol::v2
