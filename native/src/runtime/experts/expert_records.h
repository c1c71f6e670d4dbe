// Records of the device expert cache: its slots and the per-(layer, expert)
// usage that admission, eviction and the learned history rest on.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// One device slot holding one routed expert (gate, up and down slices side
// by side).
struct ExpertCacheSlot {
  uint64_t key = 0;            // layer << 32 | expert
  uint64_t tick = 0;           // expert clock when last filled or used
  uint8_t resident = 0;        // filled once; eviction reuses it
  uint8_t nvfp4_prepared = 0;  // its persistent NVFP4 layout is built
  uint8_t seeded = 0;          // placed by the prefill seed: spared while others can go
  uint8_t used = 0;            // read by a forward pass since it was filled
  uint32_t pin_count = 0;      // outstanding prefetch pins: never evicted
  uint64_t step = 0;           // the expert step that last referenced it
};

inline uint64_t expert_key(uint64_t layer, uint64_t expert) { return layer << 32 | expert; }

// Per (layer, expert) use count and last-use tick.
struct ExpertUsage {
  uint32_t count = 0;  // saturating, halved every 32,768 accesses
  uint64_t tick = 0;
};

}  // namespace tembrisol::v2
