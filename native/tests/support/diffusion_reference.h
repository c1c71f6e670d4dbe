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
// Its values, which must number `expected`.
std::vector<float> reference_values(const TembrisolV2Model& model, const std::string& name, size_t expected);

// The loops both image references run, sums in double.
// y[r][o] = sum_i x[r][i] w[o][i] (+ b[o]); w holds out x in values.
std::vector<double> reference_linear(const std::vector<double>& x, size_t rows, size_t in, const std::vector<float>& w,
                                     size_t out, const std::vector<float>* b = nullptr);
// A k x k convolution of channels x height x width planes, zero padding of
// k / 2: weights out x channels x k x k, a bias per output channel.
std::vector<double> reference_conv2d(const std::vector<double>& x, size_t channels, size_t height, size_t width,
                                     const std::vector<float>& w, const std::vector<float>& b, size_t out, size_t k);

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
