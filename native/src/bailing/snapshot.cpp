/*
 * Turns one slot's per-layer caches into a flat byte image in a caller's buffer and restores a
 * slot from such an image. Save writes a header, then one kind byte per layer, then the float
 * payload. The header holds the magic, the version, the layer count, five geometry fields, the
 * token count and the payload size. Both directions walk the layers through layer_parts, so that
 * helper fixes the payload order and must agree with bailing_snapshot_payload_bytes. Load checks
 * every header field against the runtime before it touches the slot. It then copies part by part
 * and only at the end sets the lengths, token_count and flags.
 */
#include "bailing/snapshot.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bailing/gpu_state.h"
#include "errors/arguments.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Seven characters plus a terminating zero; load compares all eight bytes, so the zero is part of
// the signature.
const char kMagic[8] = {'Q', 'B', 'L', 'G', 'K', 'V', '0', '\0'};

// Floats in one KDA convolution window: heads * kda_head_dim channels, each keeping conv_width - 1
// past inputs; a conv_width of 0 gives 0 instead of wrapping. Example: heads 4, kda_head_dim 64,
// conv_width 4 gives 256 * 3 = 768.
uint64_t window_values(const BailingGeometry& g) {
  return g.heads * g.kda_head_dim * (g.conv_width > 0 ? g.conv_width - 1 : 0);
}

// The parts of one layer in snapshot order: (vector, values).
struct Part {
  // Points into the slot's own cache vector; save reads from it and load writes into it.
  std::vector<float>* data;
  // Floats to copy, which can be fewer than the vector holds: MLA parts cover only the first
  // `tokens` rows.
  uint64_t count;
};

// Fills `parts` and returns how many were filled: 2 for MLA (latents, then rope keys, both scaling
// with tokens) or 4 for KDA (state, then query, key and value windows, fixed in size).
int layer_parts(BailingRuntime& rt, BailingSlot& slot, size_t i, uint64_t tokens, Part parts[4]) {
  const BailingGeometry& g = rt.geometry;
  BailingLayerCache& c = slot.caches[i];
  if (rt.layers[i].is_mla) {
    parts[0] = {&c.latents, tokens * g.kv_lora_rank};
    parts[1] = {&c.rope_keys, tokens * g.qk_rope};
    return 2;
  }
  const uint64_t w = window_values(g);
  parts[0] = {&c.state, g.heads * g.kda_head_dim * g.kda_head_dim};
  parts[1] = {&c.query_window, w};
  parts[2] = {&c.key_window, w};
  parts[3] = {&c.value_window, w};
  return 4;
}

// Keeps the low 32 bits and stores them in host byte order; memcpy avoids an unaligned store at
// odd offsets.
void put_u32(uint8_t* p, uint64_t v) {
  const auto x = static_cast<uint32_t>(v);
  std::memcpy(p, &x, 4);
}

uint32_t get_u32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

}  // namespace

// Sums 4 bytes per float over all layers, in the same sizes layer_parts uses. Example: an MLA
// layer with kv_lora_rank 512, qk_rope 64 and 10 tokens gives 4 * 10 * 576 = 23040. A KDA layer
// with heads 4, head dim 64 and conv_width 4 gives 4 * (16384 + 3 * 768) = 74752.
uint64_t bailing_snapshot_payload_bytes(const BailingRuntime& rt, uint64_t tokens) noexcept {
  const BailingGeometry& g = rt.geometry;
  uint64_t total = 0;
  for (const BailingLayer& l : rt.layers) {
    total += l.is_mla ? 4 * tokens * (g.kv_lora_rank + g.qk_rope)
                      : 4 * (g.heads * g.kda_head_dim * g.kda_head_dim + 3 * window_values(g));
  }
  return total;
}

void save_bailing_snapshot(BailingRuntime& rt, uint32_t index, void* buffer, uint64_t capacity,
                           uint64_t* size_out) {
  check_arguments("invalid bailing cache save arguments", {{size_out == nullptr, "needed is null"}});
  BailingSlot& slot = bailing_slot(rt, index);
  require_consistent_bailing_slot(slot, index);
  const uint64_t tokens = slot.token_count;
  const uint64_t layers = rt.layers.size();
  const uint64_t payload = bailing_snapshot_payload_bytes(rt, tokens);
  // Example: those two layers give 48 + 2 + 23040 + 74752 = 97842 bytes.
  const uint64_t needed = kBailingSnapshotHeaderBytes + layers + payload;
  *size_out = needed;
  if (buffer == nullptr || capacity == 0) return;
  if (capacity < needed) {
    fail("bailing cache snapshot buffer is too small: the snapshot needs " + std::to_string(needed) +
         " bytes, the buffer holds " + std::to_string(capacity));
  }
  // The copy loop reads the host vectors, so a slot whose cache sits on the device is first passed
  // to transfer_bailing_slot_cache.
  if (slot.cache_on_gpu) transfer_bailing_slot_cache(rt, index, 0);
  const BailingGeometry& g = rt.geometry;
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, kMagic, 8);
  put_u32(out + 8, kBailingSnapshotVersion);
  put_u32(out + 12, layers);
  put_u32(out + 16, g.kv_lora_rank);
  put_u32(out + 20, g.qk_rope);
  put_u32(out + 24, g.heads);
  put_u32(out + 28, g.kda_head_dim);
  put_u32(out + 32, g.conv_width);
  put_u32(out + 36, tokens);
  // The payload size is the only 64-bit header field and fills bytes 40 to 47.
  std::memcpy(out + 40, &payload, 8);
  // One byte per layer: 1 for MLA, 0 for KDA; load checks it against its own layers.
  for (uint64_t i = 0; i < layers; ++i) out[kBailingSnapshotHeaderBytes + i] = rt.layers[i].is_mla ? 1 : 0;
  uint8_t* at = out + kBailingSnapshotHeaderBytes + layers;
  for (size_t i = 0; i < layers; ++i) {
    Part parts[4];
    const int n = layer_parts(rt, slot, i, tokens, parts);
    for (int p = 0; p < n; ++p) {
      // Zero-sized parts are skipped: MLA parts at 0 tokens, KDA windows when conv_width is 1 or
      // less.
      if (parts[p].count == 0) continue;
      // A failure here leaves the buffer partly written.
      if (parts[p].data->size() < parts[p].count) fail("bailing cache is shorter than its sequence");
      std::memcpy(at, parts[p].data->data(), parts[p].count * sizeof(float));
      at += parts[p].count * sizeof(float);
    }
  }
  *size_out = static_cast<uint64_t>(at - out);
}

void load_bailing_snapshot(BailingRuntime& rt, uint32_t index, const void* bytes, uint64_t size) {
  check_arguments("invalid bailing cache load arguments", {{bytes == nullptr, "the snapshot is null"}});
  BailingSlot& slot = bailing_slot(rt, index);
  const auto* in = static_cast<const uint8_t*>(bytes);
  // The whole header must be present before any field is read from it.
  if (size < kBailingSnapshotHeaderBytes) fail("bailing cache snapshot is truncated");
  if (std::memcmp(in, kMagic, 8) != 0) fail("this is not a bailing cache snapshot");
  const uint32_t version = get_u32(in + 8);
  if (version != kBailingSnapshotVersion) {
    fail("bailing cache snapshot is version " + std::to_string(version) + ", this build writes " +
         std::to_string(kBailingSnapshotVersion));
  }
  const BailingGeometry& g = rt.geometry;
  const uint64_t layers = rt.layers.size();
  // Every geometry field must match exactly; nothing is converted between shapes.
  if (get_u32(in + 12) != layers || get_u32(in + 16) != g.kv_lora_rank || get_u32(in + 20) != g.qk_rope ||
      get_u32(in + 24) != g.heads || get_u32(in + 28) != g.kda_head_dim || get_u32(in + 32) != g.conv_width) {
    fail("bailing cache snapshot was taken from a differently shaped model");
  }
  const uint32_t tokens = get_u32(in + 36);
  // Because tokens is bounded here, the payload recomputed from it below stays within what the
  // runtime can hold.
  if (tokens > rt.capacity) {
    fail("bailing cache snapshot holds " + std::to_string(tokens) + " tokens, more than the runtime capacity of " +
         std::to_string(rt.capacity));
  }
  uint64_t payload;
  std::memcpy(&payload, in + 40, 8);
  if (payload != bailing_snapshot_payload_bytes(rt, tokens)) {
    fail("bailing cache snapshot payload does not match the geometry it claims");
  }
  // layers and payload are bounded by the runtime's own sizes here, so the
  // sum cannot wrap.
  if (size < kBailingSnapshotHeaderBytes + layers + payload) fail("bailing cache snapshot is truncated");
  for (uint64_t i = 0; i < layers; ++i) {
    // Compared as booleans, so any nonzero kind byte counts as MLA.
    if ((in[kBailingSnapshotHeaderBytes + i] != 0) != (rt.layers[i].is_mla != 0)) {
      fail("bailing cache snapshot disagrees about which layers attend");
    }
  }
  uint64_t at = kBailingSnapshotHeaderBytes + layers;
  // A failure inside can come after earlier parts have already been overwritten in the slot.
  bailing_slot_guarded(slot, [&] {
    for (size_t i = 0; i < layers; ++i) {
      Part parts[4];
      const int n = layer_parts(rt, slot, i, tokens, parts);
      for (int p = 0; p < n; ++p) {
        const uint64_t count = parts[p].count;
        if (count == 0) continue;
        if (parts[p].data->size() < count) fail("bailing cache is shorter than the snapshot");
        // This keeps `at` at or below `size`, so `size - at` never wraps.
        if (count * sizeof(float) > size - at) fail("bailing cache snapshot is truncated");
        std::memcpy(parts[p].data->data(), in + at, count * sizeof(float));
        at += count * sizeof(float);
      }
    }
  });
  // Reached only when every part was copied, so a failed load never sets these.
  for (BailingLayerCache& c : slot.caches) c.length = tokens;
  slot.token_count = tokens;
  // The loaded data now lives in the host vectors, so the slot is marked as not on the device.
  slot.cache_on_gpu = 0;
  slot.needs_reset = 0;
}

}  // namespace tembrisol::v2
