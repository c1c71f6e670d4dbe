// Pieces of the generic MTP draft head that the qwen4exp head shares: its
// geometry, rotary positions, key rotation, the head's KV stores and the
// attention kernels by cache type. Failures carry the caller's prefix
// followed by the kernel name.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The head's widths.
struct MtpHeadGeometry {
  int32_t hidden = 0;    // H
  int32_t heads = 0;     // Hq
  int32_t kv_heads = 0;  // Hkv
  int32_t head_dim = 0;  // D
  int32_t rotary = 0;    // rope dimension count (within D)
  float theta = 1000000.0f;
  float epsilon = 1e-6f;
  int32_t experts = 0;     // E
  int32_t used = 0;        // U
  int32_t ffn = 0;         // F: dense width, or the shared expert's
  int32_t expert_ffn = 0;  // routed expert width
  int32_t widest = 0;      // Wmax
  uint64_t context = 0;    // N
  int32_t vocabulary = 0;  // V
  bool dense = true;
};

// Rotary arguments of one head position.
struct MtpRotary {
  int32_t position = 0, row = 0, column = 0;
  int32_t sections[4] = {};
};

MtpHeadGeometry mtp_head_geometry(const NativeRuntime& rt);
// The draft block's plan; throws when the model has none.
const LayerPlan& mtp_head_plan(const NativeRuntime& rt);
// Throws when `position` lies past the head's cache.
void mtp_check_head_position(const NativeRuntime& rt, uint64_t position);
MtpRotary mtp_rotary_at(const NativeRuntime& rt, uint64_t position);
// Key norm and rotation of the projected keys of one position.
void mtp_rope_head_keys(NativeRuntime& rt, const char* failure, const MtpHeadGeometry& g, const float* projected,
                        float* keys, const MtpRotary& r);
// K and V of one token into the head's cache row `position`.
void mtp_store_head_kv(NativeRuntime& rt, const char* failure, const MtpHeadGeometry& g, const float* keys,
                       const float* values, uint64_t position);
const char* mtp_scores_kernel(KvCacheType type);
const char* mtp_values_kernel(KvCacheType type);

}  // namespace tembrisol::v2
