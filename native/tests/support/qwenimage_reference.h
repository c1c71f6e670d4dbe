// Plain references of the Qwen-Image 2.1 tower's stages: straight loops over
// weights decoded to f32 by the host element reader, sums in double. Slow by
// design; tests give them tiny models and short inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model.h"

namespace tembrisol::test {

// One evaluation of a QwenImage21Transformer2DModel: latents C x h x w
// (planes), caption rows T x caption width, sigma; returns the velocity
// C x h x w.
std::vector<float> reference_qwenimage_step(const TembrisolV2Model& model, const std::vector<float>& latents, int h,
                                            int w, const std::vector<float>& caption, int caption_rows, float sigma);

// The AutoencoderKLQwenImage21 decoder on normalised latents z_dim x h x w
// (de-normalised here with the configuration's statistics): out_channels
// planes of 16h x 16w floats, before any clamp.
std::vector<float> reference_qwenimage_decode(const TembrisolV2Model& model, const std::vector<float>& latents, int h,
                                              int w);

}  // namespace tembrisol::test
