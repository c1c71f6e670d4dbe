// Moving a slot's live cache between host and device memory (the GPU paths
// upload on entry, the host path, snapshot saving and the MTP round
// download). Only the slot's first token_count rows of the MLA caches move.
#include <stdexcept>
#include <string>

#include "bailing/gpu_state.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// A direction of 1 uploads the host arrays to the device and any other value downloads them. With
// no GPU in use the call returns at once and leaves cache_on_gpu as it was. On success the slot's
// cache_on_gpu is set to direction.
void transfer_bailing_slot_cache(BailingRuntime& runtime, uint32_t slot_index, int direction) {
  if (!bailing_uses_gpu(runtime)) return;
  bind_bailing_cuda_context();
  BailingSlot& slot = bailing_slot(runtime, slot_index);
  const BailingGeometry& g = runtime.geometry;
  const uint64_t tokens = slot.token_count;
  // Each conv window holds conv_width - 1 past positions of every channel; e.g. conv_width 4 with
  // 2 heads of 64 gives 3 * 128 = 384 floats. The guard keeps a width of 0 at an empty window. The
  // three windows sit back to back in dev.windows, hence the offsets of window and 2 * window
  // below.
  const uint64_t window = (g.conv_width > 0 ? g.conv_width - 1 : 0) * g.heads * g.kda_head_dim;
  const auto& device = runtime.gpu->slot_caches.at(slot_index);
  for (size_t i = 0; i < runtime.layers.size(); ++i) {
    BailingLayerCache& host = slot.caches[i];
    const BailingSlotDeviceCache& dev = device.at(i);
    struct Part {
      const char* name;
      float* device;
      float* host;
      uint64_t count;
    };
    Part parts[4];
    int n = 0;
    if (runtime.layers[i].is_mla) {
      // Only the first token_count rows move here. The KDA state below is a fixed heads × head_dim
      // × head_dim block, whatever the token count.
      parts[n++] = {"latents", dev.latents, host.latents.data(), tokens * g.kv_lora_rank};
      parts[n++] = {"rope keys", dev.rope_keys, host.rope_keys.data(), tokens * g.qk_rope};
    } else {
      parts[n++] = {"state", dev.state, host.state.data(), g.heads * g.kda_head_dim * g.kda_head_dim};
      parts[n++] = {"query window", dev.windows, host.query_window.data(), window};
      parts[n++] = {"key window", dev.windows != nullptr ? dev.windows + window : nullptr, host.key_window.data(),
                    window};
      parts[n++] = {"value window", dev.windows != nullptr ? dev.windows + 2 * window : nullptr,
                    host.value_window.data(), window};
    }
    for (int p = 0; p < n; ++p) {
      // A part with no device buffer or nothing to copy is skipped rather than treated as an
      // error.
      if (parts[p].device == nullptr || parts[p].count == 0) continue;
      const uint64_t bytes = parts[p].count * sizeof(float);
      const int status = direction == 1 ? tembrisol_gpu_upload(parts[p].device, parts[p].host, bytes, nullptr)
                                        : tembrisol_gpu_download(parts[p].host, parts[p].device, bytes, nullptr);
      if (status != 0) {
        throw std::runtime_error(std::string("bailing cache ") + (direction == 1 ? "upload" : "download") +
                                 " failed for " + parts[p].name + " of layer " + std::to_string(i) + " (" +
                                 std::to_string(bytes) + " bytes, status " + std::to_string(status) + ")");
      }
    }
  }
  // A failed copy throws before this point, and a failed sync throws before the flag is set, so
  // cache_on_gpu is written only after every copy and the sync have succeeded.
  if (tembrisol_gpu_sync() != 0) throw std::runtime_error("bailing cache transfer failed to synchronize");
  slot.cache_on_gpu = static_cast<uint8_t>(direction);
}

}  // namespace tembrisol::v2
