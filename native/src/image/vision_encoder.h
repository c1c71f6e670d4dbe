// The vision encoder: one image through the ViT blocks with 2-D rotary
// positions and the 2 x 2 patch merger, on the device of a prepared runtime
// whose tower is loaded, launching the vision kernels by name on the
// runtime's main stream. The embeddings come back on the host.
#pragma once

#include <cstdint>

#include "image/vision_tower.h"

namespace tembrisol::v2 {

// Writes T x F floats to out, token after token in row-major order of the
// merged grid (T image tokens, F = projection_dim x levels; the final
// merger's output first in each token, then one slice per deepstack block).
// Pixels: width x height x 3 normalised floats, interleaved RGB; sides must
// be multiples of the merge unit. The workspace grows when an image needs
// more than it holds and stays for later images.
void encode_image(NativeRuntime& rt, const float* pixels, uint32_t width, uint32_t height, float* out,
                  uint64_t capacity);

// Body of tembrisol_v2_qwen_vision_encode.
void vision_encode(NativeRuntime* rt, const float* pixels, uint32_t width, uint32_t height, float* out,
                   uint64_t capacity);

}  // namespace tembrisol::v2
