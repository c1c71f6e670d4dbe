/*
 * Loads the decoder half of the autoencoder into rt.vae. It copies the channel widths, norm groups
 * and latent scaling from the config, then compares the latent channel count with rt.dit, so the
 * transformer must already be loaded. The ResNet blocks load in decode order: conv_in, the mid
 * block with its optional attention, and four up blocks that walk the channel widths from last to
 * first. The first three up blocks each get an upsampler, and the output norm and conv come last.
 */
#include <stdexcept>
#include <string>

#include "diffusion/tower_weights.h"
#include "diffusion/zimage_vae.h"

namespace tembrisol::v2 {

VaeResnetBlock load_vae_resnet_block(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                     int32_t input_channels, int32_t output_channels) {
  VaeResnetBlock block;
  block.input_channels = input_channels;
  block.output_channels = output_channels;
  block.norm1 = load_tower_norm(rt, model, prefix + ".norm1", input_channels);
  block.conv1 = load_tower_conv(rt, model, prefix + ".conv1", input_channels, output_channels, 3);
  block.norm2 = load_tower_norm(rt, model, prefix + ".norm2", output_channels);
  block.conv2 = load_tower_conv(rt, model, prefix + ".conv2", output_channels, output_channels, 3);
  // The shortcut exists exactly when the widths differ, which is the same test vae_resnet_block
  // uses to pick its residual.
  if (input_channels != output_channels) {
    block.conv_shortcut = load_tower_conv(rt, model, prefix + ".conv_shortcut", input_channels, output_channels, 1);
  }
  return block;
}

void load_zimage_vae_weights(DiffusionRuntime& rt) {
  const TembrisolV2Model& model = *rt.autoencoder;
  const ArchConfig& cfg = model.config;
  ZImageVaeWeights& v = rt.vae;
  for (size_t i = 0; i < 4; ++i) v.block_channels[i] = static_cast<int32_t>(cfg.block_out_channels[i]);
  v.norm_groups = static_cast<int32_t>(cfg.norm_groups);
  v.latent_channels = static_cast<int32_t>(cfg.latent_channels);
  v.scaling_factor = cfg.vae_scaling_factor;
  v.shift_factor = cfg.vae_shift_factor;
  v.has_mid_attention = cfg.mid_block_attention;
  if (v.latent_channels != rt.dit.latent_channels) {
    throw std::runtime_error("autoencoder latent channels do not match the DiT's in_channels");
  }
  const int32_t c3 = v.block_channels[3];
  v.conv_in = load_tower_conv(rt, model, "decoder.conv_in", v.latent_channels, c3, 3);
  v.mid_resnets[0] = load_vae_resnet_block(rt, model, "decoder.mid_block.resnets.0", c3, c3);
  v.mid_resnets[1] = load_vae_resnet_block(rt, model, "decoder.mid_block.resnets.1", c3, c3);
  // The attention weights load only when has_mid_attention is set, and the decode checks the same
  // flag before using them.
  if (v.has_mid_attention != 0) {
    const std::string p = "decoder.mid_block.attentions.0";
    v.mid_attention_norm = load_tower_norm(rt, model, p + ".group_norm", c3);
    v.mid_q = load_tower_linear(rt, model, p + ".to_q.weight", c3, c3, p + ".to_q.bias");
    v.mid_k = load_tower_linear(rt, model, p + ".to_k.weight", c3, c3, p + ".to_k.bias");
    v.mid_v = load_tower_linear(rt, model, p + ".to_v.weight", c3, c3, p + ".to_v.bias");
    v.mid_out = load_tower_linear(rt, model, p + ".to_out.0.weight", c3, c3, p + ".to_out.0.bias");
  }
  // current is the width that the previous stage produced, so only the first resnet of each up
  // block changes the width. With channels {128, 256, 512, 512}, the first resnets map 512 to 512,
  // 512 to 512, 512 to 256 and 256 to 128.
  int32_t current = c3;
  for (int32_t b = 0; b < 4; ++b) {
    const int32_t width = v.block_channels[static_cast<size_t>(3 - b)];
    const std::string p = "decoder.up_blocks." + std::to_string(b);
    std::vector<VaeResnetBlock>& blocks = v.up_blocks.emplace_back();
    // Each up block has layers_per_block + 1 resnets, so 2 gives three.
    for (uint32_t j = 0; j <= cfg.layers_per_block; ++j) {
      blocks.push_back(load_vae_resnet_block(rt, model, p + ".resnets." + std::to_string(j), j == 0 ? current : width,
                                             width));
    }
    if (b < 3) v.upsamplers.push_back(load_tower_conv(rt, model, p + ".upsamplers.0.conv", width, width, 3));
    current = width;
  }
  v.conv_norm_out = load_tower_norm(rt, model, "decoder.conv_norm_out", v.block_channels[0]);
  // conv_out outputs image_channels planes, and the tile decode downloads only the first three of
  // them.
  v.conv_out = load_tower_conv(rt, model, "decoder.conv_out", v.block_channels[0],
                               static_cast<int32_t>(cfg.image_channels), 3);
}

}  // namespace tembrisol::v2
