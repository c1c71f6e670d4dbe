// Records of the device expert cache that the runtime's preparation sizes and
// fills; admission, eviction and the usage history live with the expert
// residency.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// One device slot holding one routed expert (gate, up and down slices side
// by side).
struct ExpertCacheSlot {
  uint64_t key = 0;       // layer << 32 | expert
  uint64_t last_use = 0;  // expert clock tick
  uint8_t resident = 0;
  uint8_t seeded = 0;     // pinned: eviction spares it
};

inline uint64_t expert_key(uint64_t layer, uint64_t expert) { return layer << 32 | expert; }

// Per (layer, expert) use count and last-use tick.
struct ExpertUsage {
  uint64_t uses = 0;
  uint64_t last_use = 0;
};

}  // namespace tembrisol::v2
