// Per-sequence records of the engine that the runtime's preparation and
// release size, allocate and free: image spans of a prompt, prefix snapshots
// of recurrent state, sequence slots and host spill entries. The engine adds
// its own members to these records.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/experts/routing_state.h"

namespace tembrisol::v2 {

// Where one image's embedding rows sit in a prompt.
struct ImageSpan {
  uint64_t start = 0;    // prompt index of the first image token
  uint32_t count = 0;    // image tokens: rows x columns
  uint32_t rows = 0;     // merged rows
  uint32_t columns = 0;  // merged columns
  uint64_t image_id = 0; // the caller's identity of the image content
};

inline bool operator==(const ImageSpan& a, const ImageSpan& b) {
  return a.start == b.start && a.count == b.count && a.rows == b.rows && a.columns == b.columns &&
         a.image_id == b.image_id;
}

// A device copy of a sequence's recurrent state at a prompt position.
struct PrefixSnapshot {
  void* buffer = nullptr;  // device; snapshot_bytes long
  std::vector<uint32_t> tokens;
  std::vector<ImageSpan> images;
  uint32_t last_token = 0;  // the token after the covered ones, when known
  uint8_t greedy = 0;       // last_token is the argmax of its logits
  uint64_t stamp = 0;       // the slot's snapshot clock when written or last used
  uint8_t valid = 0;

  // Back to empty; the buffer is the owner's to free first.
  void reset() {
    buffer = nullptr;
    tokens.clear();
    images.clear();
    last_token = 0;
    greedy = 0;
    stamp = 0;
    valid = 0;
  }
};

// A cached sequence on the device. While a slot is active its sequence
// fields live in the runtime (the live copy) and these keep stale values.
struct SequenceSlot {
  uint64_t layout = 0;         // index into the runtime's slot layouts
  uint64_t cached_tokens = 0;  // tokens held in its state
  void* state = nullptr;       // device; its layout's state bytes
  std::vector<PrefixSnapshot> snapshots;
  uint8_t empty = 1;
  uint32_t last_token = 0;  // the token the model produced after the cached ones
  uint8_t greedy = 1;       // last_token is the argmax of its logits
  std::vector<uint32_t> tokens;
  std::vector<ImageSpan> images;
  uint64_t snapshot_clock = 0;
  uint64_t lru_stamp = 0;  // the runtime's slot clock when last chosen
  SlotRoutingState routing;        // routed experts
  SlotRoutingState value_routing;  // value experts
  // Routed-expert accesses of the current prompt's prefill, layers x experts.
  std::vector<uint32_t> prompt_expert_counts;
  // The expert use counts when the prompt began, read by the cache seed.
  std::vector<uint32_t> prompt_usage_baseline;
  uint64_t prompt_expert_total = 0;
};

// Host copy of one prefix snapshot of a spilled slot.
struct HostSnapshotCopy {
  std::vector<uint32_t> tokens;
  std::vector<ImageSpan> images;
  std::vector<uint8_t> bytes;  // the runtime's snapshot size
  uint32_t last_token = 0;
  uint8_t greedy = 0;
};

// A slot's cached prefix held in host memory: the bytes of its state spans
// back to back, and host copies of its most recent snapshots.
struct HostSpillEntry {
  std::vector<uint32_t> tokens;
  std::vector<ImageSpan> images;
  std::vector<uint8_t> state;
  std::vector<HostSnapshotCopy> snapshots;
  uint64_t cached_tokens = 0;
  uint32_t last_token = 0;
  uint8_t greedy = 1;
  uint64_t bytes = 0;   // state plus snapshot copies, counted against the budget
  uint64_t stamp = 0;   // host clock when stored or last found identical
  uint64_t layout = 0;  // the slot layout it came from
};

}  // namespace tembrisol::v2
