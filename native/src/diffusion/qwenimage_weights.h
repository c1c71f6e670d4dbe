// Loading the Qwen-Image 2.1 tower: the diffusion transformer's geometry and
// weights (resident top-level projections, per-block weights that a streamed
// runtime pins and stages), and the autoencoder decoder's weights (always
// resident). Both fill the runtime's QwenImage21Tower and throw on any
// refusal; the creating code releases the runtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "diffusion/qwenimage_tower.h"

namespace tembrisol::v2 {

// Creates the runtime's tower record when absent, copies the transformer's
// geometry, refuses what the step cannot run (head width above 128, no
// causal condition, rope axes that do not cover the head), uploads the rope
// frequencies and every transformer weight.
void load_qwenimage_dit_weights(DiffusionRuntime& rt);

// The block under `prefix` ("transformer_blocks.N"), loaded inside its own
// staging group.
QwenImage21Block load_qwenimage_block_weights(DiffusionRuntime& rt, const TembrisolV2Model& model,
                                              const std::string& prefix);

// The rope frequencies of the three axes, axis 0's pairs first: for each
// axis of width a, 1 / theta^(2i / a) for i below floor(a / 2).
std::vector<double> qwenimage_rope_frequencies(const std::array<int32_t, 3>& axes, float theta);

// Fills the autoencoder half of the runtime's tower from its autoencoder
// model. The tower's transformer half must be loaded (its in_channels is
// checked against z_dim).
void load_qwenimage_vae_weights(DiffusionRuntime& rt);

// prefix + ".weight" ([out][in][k][k], any type the element reader decodes)
// as f32 on the device, prefix + ".bias", and the bf16 packing when the
// runtime may use the tensor-core convolution and the channels fit it.
TowerConv upload_vae_conv(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                          int32_t input_channels, int32_t output_channels, int32_t kernel);

// A 1x1 convolution used as a GEMM weight: the stored bytes unchanged (never
// pinned), with prefix + ".bias".
TowerLinear upload_pointwise_linear(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                    int32_t input_channels, int32_t output_channels);

// prefix + ".gamma" as a channel RMS norm.
TowerNorm upload_rms_gamma(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                           int32_t channels);

// A channel-RMS ResNet block; the 1x1 shortcut is read only when the channel
// count changes.
VaeResnetBlock load_qwenimage_resnet(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                     int32_t input_channels, int32_t output_channels);

}  // namespace tembrisol::v2
