/*
 * Loads a projector's vision weights onto the device for the encoder and releases them again.
 * load_vision_tower validates the geometry, frees any earlier tower, optionally reserves the
 * encode workspace, then uploads the patch embedding, blocks, post-norm and merger, and keeps the
 * position table on the host. Every weight buffer goes through alloc_vision_device, which records
 * it in state.allocations, so free_vision_tower can release a tower even when a load threw
 * halfway; the workspace is held apart and freed on its own. ready is set last, so the encoder
 * only accepts a complete load.
 */
#include "vision/vision_tower.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "model/stored_types.h"
#include "platform/environment.h"
#include "tembrisol.h"
#include "vision/vision_params.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<float> decode_tensor(const TembrisolV2Model& model, const TensorRecord& record, uint64_t count) {
  return decoded_tensor_values(model, record, count, "mmproj");
}

// The buffer is recorded by the allocation before the upload, so a failed upload still gets freed
// with the tower.
void* upload_floats(VisionTowerState& state, const std::vector<float>& values, const std::string& what) {
  void* device = alloc_vision_device(state, values.size() * sizeof(float));
  if (tembrisol_gpu_upload_sync(device, values.data(), values.size() * sizeof(float)) != 0) {
    fail("vision tower upload failed for " + what);
  }
  return device;
}

// The tensor named prefix + name, required.
struct Loader {
  VisionTowerState& state;
  const TembrisolV2Model& projector;

  // Both look the tensor up first, so a missing tensor throws before anything is allocated for it.
  float* vector(const std::string& name, uint64_t count) {
    return upload_vision_vector(state, projector, require_mmproj_tensor(projector, name), count);
  }
  VisionMatrix matrix(const std::string& name, uint64_t rows, uint64_t cols) {
    return upload_vision_matrix(state, projector, require_mmproj_tensor(projector, name), rows, cols);
  }
};

void load_patch_embedding(VisionTowerState& state, const TembrisolV2Model& projector, const ClipVisionParams& p) {
  const TensorRecord& first = require_mmproj_tensor(projector, "v.patch_embd.weight");
  const TensorRecord* second = find_tensor(projector, "v.patch_embd.weight.1");
  // With patch 16 and w 1024: 16 x 16 x 1024 x 3 = 786,432 values per frame.
  const uint64_t expected = static_cast<uint64_t>(p.patch_size) * p.patch_size * p.embedding_length * 3;
  // The second frame is optional, but when present it must have the same element count as the
  // first.
  if (tensor_element_count(first) != expected || (second != nullptr && tensor_element_count(*second) != expected)) {
    fail("mmproj patch embedding does not match the declared geometry");
  }
  std::vector<float> values = decode_tensor(projector, first, expected);
  if (second != nullptr) {
    // The two temporal frames of the patch convolution see the same still
    // image: their sum acts on the patch.
    const std::vector<float> frame = decode_tensor(projector, *second, expected);
    for (uint64_t i = 0; i < expected; ++i) values[i] += frame[i];
  }
  state.patch_embedding.data = upload_floats(state, values, "the patch embedding");
  // Stored as f32 whatever the file's type, because the values were decoded and summed on the
  // host.
  state.patch_embedding.is_bf16 = 0;
}

void load_blocks(VisionTowerState& state, const TembrisolV2Model& projector, const ClipVisionParams& p) {
  const uint64_t w = p.embedding_length, ff = p.feed_forward_length, proj = p.projection_dim;
  const uint64_t merged = static_cast<uint64_t>(p.spatial_merge_size) * p.spatial_merge_size * w;
  Loader load{state, projector};
  state.blocks.resize(p.block_count);
  for (uint32_t i = 0; i < p.block_count; ++i) {
    VisionBlockWeights& b = state.blocks[i];
    const std::string prefix = "v.blk." + std::to_string(i) + ".";
    b.ln1_weight = load.vector(prefix + "ln1.weight", w);
    b.ln1_bias = load.vector(prefix + "ln1.bias", w);
    b.ln2_weight = load.vector(prefix + "ln2.weight", w);
    b.ln2_bias = load.vector(prefix + "ln2.bias", w);
    // Rows are outputs and columns inputs: the qkv matrix maps w inputs to 3 x w outputs.
    b.qkv = load.matrix(prefix + "attn_qkv.weight", 3 * w, w);
    b.qkv_bias = load.vector(prefix + "attn_qkv.bias", 3 * w);
    b.attn_out = load.matrix(prefix + "attn_out.weight", w, w);
    b.attn_out_bias = load.vector(prefix + "attn_out.bias", w);
    b.ffn_up = load.matrix(prefix + "ffn_up.weight", ff, w);
    b.ffn_up_bias = load.vector(prefix + "ffn_up.bias", ff);
    b.ffn_down = load.matrix(prefix + "ffn_down.weight", w, ff);
    b.ffn_down_bias = load.vector(prefix + "ffn_down.bias", w);
    bool deepstack = false;
    // Block i is deepstack when any listed layer equals i; a duplicate in the list changes nothing
    // here.
    for (uint32_t layer : p.deepstack_layers) deepstack = deepstack || layer == i;
    if (!deepstack) continue;
    b.is_deepstack = 1;
    const std::string ds = "v.deepstack." + std::to_string(i) + ".";
    b.deepstack_norm_weight = load.vector(ds + "norm.weight", merged);
    b.deepstack_norm_bias = load.vector(ds + "norm.bias", merged);
    b.deepstack_fc1 = load.matrix(ds + "fc1.weight", merged, merged);
    b.deepstack_fc1_bias = load.vector(ds + "fc1.bias", merged);
    // fc2 maps the merged width down to projection_dim, the width of one slice of a token's
    // output.
    b.deepstack_fc2 = load.matrix(ds + "fc2.weight", proj, merged);
    b.deepstack_fc2_bias = load.vector(ds + "fc2.bias", proj);
  }
}

}  // namespace

VisionWorkspaceLayout layout_vision_workspace(const ClipVisionParams& p, uint64_t patches, uint64_t tokens) {
  const uint64_t w = p.embedding_length, ff = p.feed_forward_length, proj = p.projection_dim;
  const uint64_t m2 = static_cast<uint64_t>(p.spatial_merge_size) * p.spatial_merge_size;
  // Sizes in bytes, 4 per float or int32 value, in the order of the region indices the encoder
  // reads through offsets.
  const uint64_t sizes[11] = {
      patches * p.patch_size * p.patch_size * 3 * 4,  // patch pixels
      patches * w * 4,                                // position rows
      patches * w * 4,                                // hidden
      patches * w * 4,                                // scratch
      patches * 3 * w * 4,                            // fused qkv
      patches * w * 4,                                // attention output
      patches * ff * 4,                               // feed-forward
      tokens * m2 * w * 4,                            // merged rows
      tokens * proj * 4,                              // projected rows
      patches * 4,                                    // patch rows
      patches * 4,                                    // patch columns
  };
  VisionWorkspaceLayout layout;
  uint64_t offset = 0;
  for (int i = 0; i < 11; ++i) {
    layout.offsets[i] = offset;
    // Each size is padded by round_up_256 before the next region starts, so regions never overlap;
    // the end entry is the total to allocate.
    offset += round_up_256(sizes[i]);
  }
  layout.offsets[kVisionWorkspaceEnd] = offset;
  return layout;
}

uint64_t vision_workspace_bytes(const ClipVisionParams& p, uint64_t tokens) {
  // No tokens, no reservation.
  if (tokens == 0) return 0;
  const uint64_t m2 = static_cast<uint64_t>(p.spatial_merge_size) * p.spatial_merge_size;
  // Sized for an image of exactly tokens merged units, tokens x m^2 patches; the encoder lays out
  // its own image the same way and compares the total with what the workspace holds.
  return layout_vision_workspace(p, tokens * m2, tokens).offsets[kVisionWorkspaceEnd];
}

void* alloc_vision_device(VisionTowerState& state, uint64_t bytes) {
  void* device = nullptr;
  // Any failure throws before the pointer is recorded.
  if (tembrisol_gpu_alloc(bytes, &device) != 0 || device == nullptr) fail("vision tower device allocation failed");
  state.allocations.push_back(device);
  // A running total, reported by the trace line at the end of a load.
  state.device_bytes += bytes;
  return device;
}

float* upload_vision_vector(VisionTowerState& state, const TembrisolV2Model& projector, const TensorRecord& record,
                            uint64_t expected) {
  const uint64_t count = tensor_element_count(record);
  // A mismatch names the tensor and both counts.
  if (count != expected) {
    fail("mmproj tensor " + record.name + " has " + std::to_string(count) + " elements, expected " +
         std::to_string(expected));
  }
  return static_cast<float*>(upload_floats(state, decode_tensor(projector, record, count), record.name));
}

VisionMatrix upload_vision_matrix(VisionTowerState& state, const TembrisolV2Model& projector,
                                  const TensorRecord& record, uint64_t rows, uint64_t cols) {
  // The stored dims run input width first: dims[0] must be cols and dims[1] rows.
  if (record.dims.size() != 2 || record.dims[0] != cols || record.dims[1] != rows) {
    fail("mmproj tensor " + record.name + " is not [" + std::to_string(rows) + " x " + std::to_string(cols) + "]");
  }
  VisionMatrix m;
  // BF16 matrices are uploaded raw, 2 bytes per element, for the bf16 kernel; any other type is
  // decoded to f32 through the vector path, which checks the count again.
  if (record.type == GgmlType::BF16) {
    const uint64_t bytes = rows * cols * 2;
    m.data = alloc_vision_device(state, bytes);
    if (tembrisol_gpu_upload_sync(m.data, tensor_data(projector, record), bytes) != 0) {
      fail("vision tower upload failed for " + record.name);
    }
    m.is_bf16 = 1;
    return m;
  }
  m.data = upload_vision_vector(state, projector, record, rows * cols);
  m.is_bf16 = 0;
  return m;
}

void load_vision_tower(VisionTowerState& state, const TembrisolV2Model* tower, uint64_t workspace_reservation) {
  // A null tower leaves the state untouched.
  if (tower == nullptr) return;
  const ClipVisionParams& p = tower->vision;
  // Validation comes before the free, so a projector with bad geometry leaves the current tower in
  // place.
  validate_clip_vision_params(p);
  free_vision_tower(state);

  const uint64_t reservation = workspace_reservation;
  if (reservation > 0) {
    void* workspace = nullptr;
    if (tembrisol_gpu_alloc(reservation, &workspace) != 0 || workspace == nullptr) {
      fail("vision workspace reservation failed (" + std::to_string(reservation / kMiB) +
           " MiB for --image-max-tokens). Lower --image-max-tokens, or free VRAM on this device.");
    }
    // The reservation is not in allocations; free_vision_tower releases it through the workspace
    // field.
    state.workspace = workspace;
    state.workspace_bytes = reservation;
  }

  const uint64_t w = p.embedding_length, proj = p.projection_dim;
  const uint64_t merged = static_cast<uint64_t>(p.spatial_merge_size) * p.spatial_merge_size * w;
  load_patch_embedding(state, *tower, p);
  Loader load{state, *tower};
  state.patch_bias = load.vector("v.patch_embd.bias", w);

  const TensorRecord& table = require_mmproj_tensor(*tower, "v.position_embd.weight");
  const uint64_t side = patches_per_side(p);
  // side^2 rows of w floats: with image 768 and patch 16, 48 x 48 rows.
  if (tensor_element_count(table) != w * side * side) {
    fail("mmproj position table does not match image_size / patch_size");
  }
  // Kept on the host, where the encoder resamples it to each image's grid.
  state.position_table = decode_tensor(*tower, table, w * side * side);

  load_blocks(state, *tower, p);
  state.post_norm_weight = load.vector("v.post_ln.weight", w);
  state.post_norm_bias = load.vector("v.post_ln.bias", w);
  state.merger_fc1 = load.matrix("mm.0.weight", merged, merged);
  state.merger_fc1_bias = load.vector("mm.0.bias", merged);
  state.merger_fc2 = load.matrix("mm.2.weight", proj, merged);
  state.merger_fc2_bias = load.vector("mm.2.bias", proj);
  // Set only after every upload succeeded.
  state.ready = 1;

  if (env_switch_set("TEMBRISOL_VISION_TRACE")) {
    std::fprintf(stderr, "[vision] tower ready: %u blocks, %.1f MiB on device%s\n", p.block_count,
                 static_cast<double>(state.device_bytes) / 1048576.0, p.deepstack_layers.empty() ? "" : ", deepstack");
  }
}

void free_vision_tower(VisionTowerState& state) {
  for (void* p : state.allocations) tembrisol_gpu_free(p);
  if (state.workspace != nullptr) tembrisol_gpu_free(state.workspace);
  // Resetting the whole state clears ready, the pointers and the byte counts, so a freed tower is
  // refused by the encoder until the next load.
  state = VisionTowerState{};
}

}  // namespace tembrisol::v2
