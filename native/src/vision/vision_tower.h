// The vision tower on a runtime's device: its weights converted and uploaded
// once at prepare (BF16 matrices kept, everything else widened to f32), the
// learned position table kept on the host, and the encoder workspace with its
// layout. The Qwen runtime holds the state, loads it at prepare and frees it
// at release.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/model.h"

namespace tembrisol::v2 {

// A weight matrix on the device: rows x columns values, row-major, the column
// count being the input width.
struct VisionMatrix {
  void* data = nullptr;
  uint8_t is_bf16 = 0;  // 1: bfloat16 as stored in the file; 0: f32
};

// One encoder block; plain pointers are device arrays of f32.
struct VisionBlockWeights {
  float* ln1_weight = nullptr;
  float* ln1_bias = nullptr;
  float* ln2_weight = nullptr;
  float* ln2_bias = nullptr;
  VisionMatrix qkv;       // 3w x w
  VisionMatrix attn_out;  // w x w
  VisionMatrix ffn_up;    // ff x w
  VisionMatrix ffn_down;  // w x ff
  float* qkv_bias = nullptr;
  float* attn_out_bias = nullptr;
  float* ffn_up_bias = nullptr;
  float* ffn_down_bias = nullptr;
  uint8_t is_deepstack = 0;
  // Only with is_deepstack (m^2 w = merged width).
  float* deepstack_norm_weight = nullptr;
  float* deepstack_norm_bias = nullptr;
  VisionMatrix deepstack_fc1;  // m^2 w x m^2 w
  VisionMatrix deepstack_fc2;  // proj x m^2 w
  float* deepstack_fc1_bias = nullptr;
  float* deepstack_fc2_bias = nullptr;
};

struct VisionTowerState {
  uint8_t ready = 0;  // a load completed; the encoder refuses without it
  std::vector<void*> allocations;  // weight blocks, in allocation order
  VisionMatrix patch_embedding;    // w x 3 p^2, always f32 (both temporal frames summed)
  float* patch_bias = nullptr;
  std::vector<float> position_table;  // host: patches_per_side^2 x w
  std::vector<VisionBlockWeights> blocks;
  float* post_norm_weight = nullptr;
  float* post_norm_bias = nullptr;
  VisionMatrix merger_fc1;  // m^2 w x m^2 w
  VisionMatrix merger_fc2;  // proj x m^2 w
  float* merger_fc1_bias = nullptr;
  float* merger_fc2_bias = nullptr;
  uint64_t device_bytes = 0;  // weight allocations only
  void* workspace = nullptr;  // encoder workspace, null when none
  uint64_t workspace_bytes = 0;
};

// Regions of the encoder workspace for a number of patches and image tokens,
// each rounded up to 256 bytes, in this order; entry 11 is the total.
enum VisionRegion : int {
  kVisionPatchPixels = 0,
  kVisionPositionRows = 1,
  kVisionHidden = 2,
  kVisionScratch = 3,
  kVisionQkv = 4,
  kVisionAttention = 5,
  kVisionFeedForward = 6,
  kVisionMerged = 7,
  kVisionProjected = 8,
  kVisionPatchRowIndex = 9,
  kVisionPatchColumnIndex = 10,
  kVisionWorkspaceEnd = 11,
};

struct VisionWorkspaceLayout {
  std::array<uint64_t, 12> offsets{};
};

VisionWorkspaceLayout layout_vision_workspace(const ClipVisionParams& p, uint64_t patches, uint64_t tokens);

// Workspace bytes for `tokens` image tokens (tokens x merge^2 patches); 0 for
// no tokens. The runtime's prepare reserves this for its image-token option.
uint64_t vision_workspace_bytes(const ClipVisionParams& p, uint64_t tokens);

// Device block for weights, counted in device_bytes and freed with the tower.
// Throws "vision tower device allocation failed".
void* alloc_vision_device(VisionTowerState& state, uint64_t bytes);

// The tensor's elements decoded to f32 in index order and uploaded; the
// element count must be `expected`.
float* upload_vision_vector(VisionTowerState& state, const TembrisolV2Model& projector, const TensorRecord& record,
                            uint64_t expected);

// A two-dimensional tensor of `rows` x `cols` (innermost cols): BF16 copied
// byte for byte, any other type widened to f32.
VisionMatrix upload_vision_matrix(VisionTowerState& state, const TembrisolV2Model& projector,
                                  const TensorRecord& record, uint64_t rows, uint64_t cols);

// Called by the runtime's prepare after every other upload with the model's
// attached tower (null: returns at once) and the workspace bytes to reserve
// up front. A failure leaves `ready` 0 and whatever was allocated listed for
// the next release.
void load_vision_tower(VisionTowerState& state, const TembrisolV2Model* tower, uint64_t workspace_reservation);

// Frees the weights and the workspace and empties the state; never throws.
void free_vision_tower(VisionTowerState& state);

}  // namespace tembrisol::v2
