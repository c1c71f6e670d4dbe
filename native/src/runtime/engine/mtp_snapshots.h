// Copies of the active slot's recurrent state around a verify pass: the
// verify rows advance every DeltaNet and per-layer-embedding convolution
// state by all rows, rejected drafts included, so a round saves them first
// and restores them before it repairs the state to the kept rows.
#pragma once

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

enum class StateSnapshot { Save, Restore };

// Queues one copy per state piece on the main stream (no synchronisation);
// a no-op for a model without recurrent layers or per-layer-embedding
// convolutions. Throws "native MTP state snapshot failed".
void mtp_state_snapshot(NativeRuntime& rt, StateSnapshot direction);

}  // namespace tembrisol::v2
