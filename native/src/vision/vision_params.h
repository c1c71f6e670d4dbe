// The checks every user of a projector's ClipVisionParams applies, the
// quantities derived from them, and the tensor-table lookups shared by the
// vision tower's attach, load and encoder.
#pragma once

#include <cstdint>
#include <string>

#include "model/model.h"

namespace tembrisol::v2 {

// Throws the first failed check's text; the attach and the tower load both
// run it.
void validate_clip_vision_params(const ClipVisionParams& p);

// Throws "mmproj is missing tensor " + name when the projector lacks it.
const TensorRecord& require_mmproj_tensor(const TembrisolV2Model& model, const std::string& name);

// Product of the dimensions (1 without any).
uint64_t tensor_element_count(const TensorRecord& record);

// Side of the learned position table; 0 when patch_size is 0.
inline uint32_t patches_per_side(const ClipVisionParams& p) {
  return p.patch_size == 0 ? 0 : p.image_size / p.patch_size;
}

// Side in pixels of the square that becomes one image token.
inline uint32_t merge_unit(const ClipVisionParams& p) { return p.patch_size * p.spatial_merge_size; }

inline uint32_t vision_head_width(const ClipVisionParams& p) {
  return p.head_count == 0 ? 0 : p.embedding_length / p.head_count;
}

// The final merger's output plus one slice per deepstack layer.
inline uint32_t vision_levels(const ClipVisionParams& p) {
  return static_cast<uint32_t>(p.deepstack_layers.size()) + 1;
}

inline uint64_t features_per_token(const ClipVisionParams& p) {
  return static_cast<uint64_t>(p.projection_dim) * vision_levels(p);
}

}  // namespace tembrisol::v2
