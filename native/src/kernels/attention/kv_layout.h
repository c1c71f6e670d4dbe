// Host view of the KV cache layout of the kernel corpus: the same text the
// kernels compile (kv_layout.cuh), so cache sizes, row offsets, codebooks and
// the rotation signs cannot drift apart between the runtime and the kernels.
#pragma once

namespace tembrisol::v2 {
#include "kernels/attention/kv_layout.cuh"
}  // namespace tembrisol::v2
