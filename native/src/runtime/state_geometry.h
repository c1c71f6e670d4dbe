// Layout of one sequence slot's state block: the K and V cache rows of each
// attention layer, the convolution and recurrent state of each gated DeltaNet
// layer, per-layer-embedding and sparse-attention state, and under
// speculation the draft block's cache, the state copies and the per-row
// inputs of a verification.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Bytes of n cache elements: f32 4n; q8_0, turbo3, turbo4 whole 32-value
// blocks of 34, 14, 18 bytes; every other code 2n.
uint64_t kv_cache_bytes(uint64_t n, KvCacheType type);

// True for the 32-value block codes (q8_0, turbo3, turbo4).
bool is_block_kv_type(KvCacheType type);

// Lays out the state block of a slot holding `tokens` tokens: writes every
// plan's kv_capacity and state offsets, the draft block's, the speculative
// copy offsets and slot_state_bytes; raises widest_rows to the largest second
// dimension of a two-dimensional layer tensor. Throws on a missing tensor or
// a head width the cache types cannot hold.
void layer_state_geometry(NativeRuntime& rt, uint64_t tokens, KvCacheType k, KvCacheType v,
                          uint64_t& widest_rows);

// Bytes of one sequence's prefix snapshot of recurrent state (per-layer
// embedding convolution, sparse-attention block, DeltaNet convolution and
// recurrent state), rounded up to 256; 0 for a model without such state.
uint64_t snapshot_bytes_per_sequence(const NativeRuntime& rt);

}  // namespace tembrisol::v2
