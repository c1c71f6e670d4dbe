// Dense feed-forward blocks kept in host memory when the weights do not fit
// the device, and their optional re-encoding into a host-friendly format.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Prepare step: decides which layers' dense FFN blocks stay on the host
// (ffn_on_host), re-encodes the spilled tensors within the RAM budget and
// sets the staging size. On the CPU backend, where the device is host
// memory, blocks spill only when TEMBRISOL_HOST_FFN_BLOCKS asks for them.
void spill_host_ffn(NativeRuntime& rt);

// The gate, up and down bytes of one layer's dense FFN, each rounded up to 256.
uint64_t ffn_block_bytes(const NativeRuntime& rt, const LayerPlan& plan);

}  // namespace tembrisol::v2
