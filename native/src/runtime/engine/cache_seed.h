// Prefill expert-cache seeding: with hybrid placement a prompt is prefilled
// with its experts on the host, and the device expert cache would fill only
// gradually once decoding starts. When a prompt begins decoding, the seed
// places in one go, for every expert layer, the experts the prompt used most
// and the learned history ranks highest, through the pinned staging buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// One pending copy from the staging buffer into a cache slot.
struct SeedUpload {
  uint64_t device = 0;
  uint64_t offset = 0;  // in the staging buffer
  uint64_t bytes = 0;
};

// Uploads the pending copies on the main stream, synchronises once when
// there were any and empties the list. Throws "native Qwen prefill cache
// seed upload failed" or "native Qwen prefill cache seed synchronization
// failed".
void upload_cache_seed(std::vector<SeedUpload>& pending, const uint8_t* staging, NativeRuntime& rt);

// A candidate expert of one layer: 8 x its prompt count (when the prompt's
// counts are usable) plus its use count when the prompt began, and its
// current last-use tick.
struct SeedCandidate {
  uint32_t expert = 0;
  uint64_t score = 0;
  uint64_t tick = 0;
};
// The higher score first, then the more recent tick, then the lower index.
bool seed_candidate_before(const SeedCandidate& a, const SeedCandidate& b);

// The routed seed, for a request that may generate `max_new_tokens`.
// TEMBRISOL_PREFILL_CACHE_SEED ("auto", "off" or a count, read on every
// call) overrides the options. Throws on failure.
void seed_prefill_expert_cache(NativeRuntime& rt, uint64_t max_new_tokens);

// The value-expert seed of MoVA layers: per layer the value experts with the
// highest learned counts, as many as the layer's value slots hold, copied
// straight from the mapping (direct paging) or through the value staging.
// Returns the experts placed. Throws "native V2-Avoziri value-expert seed
// fence failed" or "native V2-Avoziri value-expert seed upload failed".
uint64_t seed_value_expert_cache(NativeRuntime& rt);

}  // namespace tembrisol::v2
