// The host-side steps around the vision encoder: fitting an image size to the
// merged-patch grid within token limits, cutting an image into patches in
// window-major order, and resampling the learned position table to the
// image's patch grid. Pure functions of their inputs; the library never
// resizes pixels itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Image tokens of the largest image a prompt admits (its grid fit leaves it
// unshrunk): image_max_tokens reserves the encoder for no more, and the
// resize export fits no image to more.
inline constexpr uint32_t kMaxImageTokens = 1048576;

// The refusal of an image-token count past kMaxImageTokens: "<name> is
// <value>, outside 0..1048576 (the image tokens of the largest image a prompt
// admits; <zero_means>)".
std::string image_tokens_range_text(const char* name, uint64_t value, const char* zero_means);

struct ResizeGrid {
  uint32_t width = 0;   // a multiple of the merge unit
  uint32_t height = 0;
  uint32_t patch_columns = 0;
  uint32_t patch_rows = 0;
  uint32_t tokens = 0;  // merged columns x merged rows
};

// Sides rounded to the merge unit (halves away from zero, at least one unit),
// shrunk when above max_tokens, grown when below min_tokens (a minimum above
// the maximum counts as the maximum); double precision throughout. The result
// never holds more than max_tokens: where a side is held at one unit, the
// other is cut to what the maximum allows. Throws for a zero side ("image has
// no pixels"), a max_tokens of 0 and a side past 32 bits.
ResizeGrid smart_resize_grid(const ClipVisionParams& p, uint32_t width, uint32_t height, uint32_t min_tokens,
                             uint32_t max_tokens);

// Patches in window-major order: spatial_merge_size x spatial_merge_size
// windows row by row, patches row by row inside a window, so each run of
// merge^2 patches is one image token. Values are channel-major per patch.
struct PatchGrid {
  std::vector<float> values;  // patches x 3 x patch_size^2
  std::vector<int32_t> rows;  // patch row of every patch
  std::vector<int32_t> columns;
};

// A zero side: "image has no pixels"; a side off the merged-patch grid:
// "image sides must be multiples of the merged patch"; each with the sides.
void check_image_sides(const ClipVisionParams& p, uint32_t width, uint32_t height);

// `pixels`: width x height x 3 floats, interleaved RGB, row-major. Throws
// the texts of check_image_sides.
PatchGrid patchify_image(const ClipVisionParams& p, const float* pixels, uint32_t width, uint32_t height);

// Bilinear, corners of the learned grid on the corners of the image:
// patches x embedding_length floats in window-major order.
std::vector<float> resample_position_table(const ClipVisionParams& p, const std::vector<float>& table,
                                           uint32_t patch_columns, uint32_t patch_rows);

// Body of tembrisol_v2_vision_resize.
void vision_resize(const TembrisolV2Model* model, uint32_t width, uint32_t height, uint32_t min_tokens,
                   uint32_t max_tokens, VisionResize* out);

}  // namespace tembrisol::v2
