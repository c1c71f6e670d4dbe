// The byte image of one Bailing slot's caches ("QBLGKV0", version 1) that a
// host saves into and loads from its own buffers: a 48-byte header, one kind
// byte per layer, then per layer the first T latent and rope-key rows (MLA)
// or the KDA state and windows.
#pragma once

#include <cstdint>

#include "bailing/records.h"

namespace tembrisol::v2 {

constexpr uint32_t kBailingSnapshotVersion = 1;
constexpr uint64_t kBailingSnapshotHeaderBytes = 48;

// Payload bytes of a slot holding `tokens` positions.
uint64_t bailing_snapshot_payload_bytes(const BailingRuntime& runtime, uint64_t tokens) noexcept;

// Stores the needed size in *size_out always; writes the snapshot when a
// buffer with room is given (a null buffer or capacity 0 is a size query).
void save_bailing_snapshot(BailingRuntime& runtime, uint32_t slot, void* buffer, uint64_t capacity,
                           uint64_t* size_out);

// Checks the image in a fixed order and never reads past `size` bytes; then
// copies it into the slot's host caches.
void load_bailing_snapshot(BailingRuntime& runtime, uint32_t slot, const void* bytes, uint64_t size);

}  // namespace tembrisol::v2
