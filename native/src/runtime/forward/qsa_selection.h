// Sparse attention of qwen4exp global layers: an indexer compresses every
// `ratio` keys into one block key and scores the complete blocks against the
// current token; attention then reads the rows of the best blocks within the
// model's token budget plus the incomplete last block. These are the host
// steps: whether a layer takes part, whether a position needs a selection,
// and the selection itself (block scores down, slot list up).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The switch is on, the runtime is qwen4exp, the layer is a global attention
// layer with a compress ratio and an indexer query tensor, and the model's
// indexer heads, key length and budget are all set.
bool qsa_layer_eligible(const NativeRuntime& rt, size_t layer);

// A selection is needed at `position` (the budget no longer holds every
// complete block) and indexed kernels exist for both cache types. Without
// them a notice is printed once and the dense paths stay.
bool qsa_indexed_available(const NativeRuntime& rt, size_t layer, uint64_t position);

// The host half of the selection: the `keep` best of the scores (a higher
// score first, the lower block on ties; NaN and infinities lose to every
// finite score), their slots ascending, then the incomplete tail up to
// tokens - 1. Scores are rewritten in place where not finite.
void qsa_slot_list(std::vector<float>& scores, int32_t ratio, int32_t keep, uint64_t tokens,
                   std::vector<int32_t>& slots);

// Downloads the (position + 1) / ratio block scores, selects and uploads the
// slot list; returns its length.
int32_t select_qsa_blocks(NativeRuntime& rt, size_t layer, const float* device_scores, int32_t* device_slots,
                          uint64_t position);

}  // namespace tembrisol::v2
