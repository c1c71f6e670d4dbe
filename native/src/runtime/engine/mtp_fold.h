// Repair of the recurrent state after a rejected speculative round. The
// verify pass advanced every DeltaNet layer by all verifier rows; only the
// first k are kept. Folding restores the saved state and runs just the
// layer's convolution and delta recurrence over the k rows, from the qkv
// rows and gate logits that the verify pass captured, instead of a second
// pass of the whole model over those rows (the replay).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Verify passes of at most this many rows capture what a fold needs.
inline constexpr uint32_t kMaxFoldRows = 8;

// The live conv and recurrent state of one DeltaNet layer, read back.
struct DeltaLayerStates {
  std::vector<float> conv;
  std::vector<float> recurrent;
};

// Advances the restored state of every DeltaNet layer by the first `kept`
// captured verifier rows. Throws "native MTP fold kernel failed: " + the
// kernel name.
void fold_accepted_rows(NativeRuntime& rt, uint32_t kept);

// Compares the folded state with a replay of the first `kept` verifier rows
// from the restored state. Where they differ by more than the rounding of
// row-count-dependent projections, prints an "mtp fold check failed" line
// and throws "native MTP fold state diverged from replay"; otherwise the
// replayed state stays in the slot.
void check_mtp_fold(NativeRuntime& rt, const uint32_t* verifier_tokens, uint32_t kept);

// The live DeltaNet states of the active slot, one entry per recurrent
// layer in layer order.
std::vector<DeltaLayerStates> download_delta_states(NativeRuntime& rt);

// Repairs a round rejected at row kept - 1: a fold while `fold_chosen` is
// set (checked against a replay when TEMBRISOL_MTP_FOLD_CHECK is set), else
// a replay of the kept rows (with TEMBRISOL_MTP_TRACE, the "mtp reject"
// line). `verify_tokens` and `verify_hidden` are the verify pass's per-row
// greedy tokens and final hidden rows. Returns the final hidden rows of the
// kept rows: the verify pass's after a fold, the replay's after a replay.
float* repair_rejected_round(NativeRuntime& rt, const uint32_t* verifier_tokens, uint32_t kept,
                             const int32_t* verify_tokens, float* verify_hidden);

}  // namespace tembrisol::v2
