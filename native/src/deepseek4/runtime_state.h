// The DeepSeek4 runtime's info record, the reset that starts a new sequence,
// and snapshots of the per-layer state and the captured features.
#pragma once

#include <vector>

#include "deepseek4/runtime.h"
#include "tembrisol.h"

// Global so that the C interface's opaque handle is this very type.
struct Deepseek4Snapshot {
  std::vector<tembrisol::v2::Deepseek4Layer> layers;
  std::vector<float> capture_buffer;
};

namespace tembrisol::v2 {

void fill_deepseek4_runtime_info(const Deepseek4Runtime* rt, Deepseek4RuntimeInfo* out);

// Every layer back to its state at creation: position 0, no compressed
// blocks or indexer keys, zero caches and compressor values, compressor
// scores at minus infinity. Statistics, capture list and buffer, and the
// device workspace stay.
void reset_deepseek4_runtime(Deepseek4Runtime* rt);

Deepseek4Snapshot* snapshot_deepseek4_runtime(const Deepseek4Runtime* rt);
void restore_deepseek4_runtime(Deepseek4Runtime* rt, const Deepseek4Snapshot* snapshot);

}  // namespace tembrisol::v2
