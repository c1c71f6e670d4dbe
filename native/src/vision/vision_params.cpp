/*
 * Validates a projector's vision geometry and gives the tensor lookups shared by the tower's
 * attach and load. Validation refuses zero sizes and uneven divisions before the layouts and
 * divisions built from them are used.
 */
#include "vision/vision_params.h"

#include <stdexcept>

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

void validate_clip_vision_params(const ClipVisionParams& p) {
  if (p.has_vision_encoder == 0) fail("mmproj carries no vision encoder");
  // Compared exactly; any other projector type is refused.
  if (p.projector_type != "qwen3vl_merger") {
    fail("mmproj projector type '" + p.projector_type + "' is not qwen3vl_merger");
  }
  if (p.patch_size == 0 || p.embedding_length == 0 || p.block_count == 0 || p.head_count == 0 ||
      p.feed_forward_length == 0 || p.projection_dim == 0 || p.image_size == 0) {
    fail("mmproj clip.vision.* geometry is incomplete");
  }
  if (p.embedding_length % p.head_count != 0) fail("mmproj embedding_length is not a multiple of head_count");
  // With w 1024 and 16 heads the head width is 64, which passes both checks below.
  const uint32_t head = p.embedding_length / p.head_count;
  if (head % 4 != 0) fail("mmproj head width must be a multiple of 4 for 2D rope");
  if (head > 128) fail("mmproj head width above 128 is not supported by the attention kernel");
  if (p.spatial_merge_size != 2) fail("mmproj spatial_merge_size other than 2 is not supported");
  // Keeps the position table's side, image_size / patch_size, a whole number.
  if (p.image_size % p.patch_size != 0) fail("mmproj image_size is not a multiple of patch_size");
}

const TensorRecord& require_mmproj_tensor(const TembrisolV2Model& model, const std::string& name) {
  const TensorRecord* record = find_tensor(model, name);
  if (record == nullptr) fail("mmproj is missing tensor " + name);
  return *record;
}

uint64_t tensor_element_count(const TensorRecord& record) {
  uint64_t n = 1;
  // Dims 16, 16, 3 and 1024 give 786,432.
  for (uint64_t d : record.dims) n *= d;
  return n;
}

}  // namespace tembrisol::v2
