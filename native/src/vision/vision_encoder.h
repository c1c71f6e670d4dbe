// The vision encoder: one image through the ViT blocks with 2-D rotary
// positions and the 2 x 2 patch merger, on a loaded tower, launching the
// vision kernels by name on the given stream (the runtime's main stream).
// The embeddings come back on the host.
#pragma once

#include <cstdint>

#include "vision/vision_tower.h"

namespace tembrisol::v2 {

// Writes T x F floats to out, token after token in row-major order of the
// merged grid (T image tokens, F = projection_dim x levels; the final
// merger's output first in each token, then one slice per deepstack block).
// Pixels: width x height x 3 normalised floats, interleaved RGB; sides must
// be multiples of the merge unit. The workspace grows when an image needs
// more than it holds and stays for later images. `tower` is the model whose
// tower `state` holds; a null stream means the runtime is not prepared.
void encode_image(VisionTowerState& state, const TembrisolV2Model* tower, void* stream, const float* pixels,
                  uint32_t width, uint32_t height, float* out, uint64_t capacity);

}  // namespace tembrisol::v2
