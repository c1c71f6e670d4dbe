// Plain references of the diffusion towers' stages, held against the
// library's kernels: straight loops over weights decoded to f32 by the host
// element reader, sums in double. Slow by design; tests give them tiny
// models and short inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace tembrisol::test {

// A tensor of an opened model, every element as f32 (dims innermost first).
struct RefTensor {
  std::vector<uint64_t> dims;
  std::vector<float> values;
};
RefTensor reference_tensor(const TembrisolV2Model& model, const std::string& name);

// The caption features of a Qwen3-style text model: the hidden rows of the
// tokens after its first `layers` layers (no final norm), n x width floats.
// The feed-forward norm is read as "post_attention_norm" or "ffn_norm".
std::vector<float> reference_caption_features(const TembrisolV2Model& model, const std::vector<uint32_t>& tokens,
                                              uint32_t layers);

// One evaluation of a Z-Image transformer (ZImageTransformer2DModel): latents
// C x lh x lw, caption rows T x caption width, time input t; returns the
// velocity C x lh x lw.
std::vector<float> reference_zimage_step(const TembrisolV2Model& model, const std::vector<float>& latents,
                                         int lh, int lw, const std::vector<float>& caption, int caption_rows,
                                         float t);

// The AutoencoderKL decoder on latents C x h x w as given (no scaling or
// shift): three planes of 8h x 8w floats.
std::vector<float> reference_vae_decode(const TembrisolV2Model& model, const std::vector<float>& latents, int h,
                                        int w);

}  // namespace tembrisol::test
