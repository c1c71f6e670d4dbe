// The Qwen-Image 2.1 tower record: geometry and device weights of its
// diffusion transformer and of its autoencoder's decoder. A runtime owns one
// when its transformer is a "qwenimage21-dit" checkpoint; its presence
// selects every Qwen-Image code path.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "diffusion/diffusion_runtime.h"
#include "diffusion/tower_weights.h"

namespace tembrisol::v2 {

// One transformer block (no biases).
struct QwenImage21Block {
  float* q_norm = nullptr;  // head width
  float* k_norm = nullptr;  // head width
  TowerLinear qkv;          // hidden -> 3 hidden: query heads, key heads, value heads
  TowerLinear to_out;
  TowerLinear mlp_gate;
  TowerLinear mlp_up;
  TowerLinear mlp_down;
};

// One decoder up block.
struct QwenImage21UpBlock {
  std::vector<VaeResnetBlock> resnets;
  TowerConv upsampler;  // 3x3, empty without upsampler
  uint8_t has_upsampler = 0;
  int32_t shortcut_factor = 0;  // 8 when the level upsamples in time, 4 otherwise; 0 without upsampler
  int32_t repeats = 0;          // out channels x factor / in channels; 0 without upsampler
  int32_t kept_time_slot = 0;   // 1 when the level upsamples in time
  int32_t input_channels = 0;
  int32_t output_channels = 0;
};

struct QwenImage21Tower {
  // Transformer.
  TowerLinear img_in;
  TowerLinear txt_in;
  TowerLinear txt_out;
  TowerLinear time_linear1;
  TowerLinear time_linear2;
  TowerLinear modulation;
  TowerLinear norm_out;
  TowerLinear proj_out;
  float* caption_norm = nullptr;  // 1 + the stored weight, context_in_dim values
  std::vector<QwenImage21Block> blocks;
  int32_t hidden = 0;
  int32_t heads = 0;
  int32_t head_dim = 0;
  int32_t mlp_width = 0;
  int32_t latent_channels = 0;
  int32_t caption_dim = 0;
  std::array<int32_t, 3> rope_axes{};
  float norm_epsilon = 1e-6f;
  float rope_theta = 10000.0f;
  float timestep_scale = 1000.0f;
  bool causal_condition = true;
  double* rope_table = nullptr;  // head width / 2 frequencies
  // Autoencoder decoder.
  TowerConv post_quant_conv;
  TowerConv conv_in;
  TowerConv conv_out;
  TowerNorm norm_out_gamma;
  TowerNorm mid_attention_norm;
  std::array<VaeResnetBlock, 2> mid_resnets;
  TowerLinear mid_q, mid_k, mid_v;  // three views of one fused weight
  TowerLinear mid_out;
  std::vector<QwenImage21UpBlock> up_blocks;
  int32_t vae_latent_channels = 0;
  int32_t image_channels = 0;
  int32_t top_channels = 0;
  int32_t spatial_scale = 16;
  std::vector<float> latents_mean;
  std::vector<float> latents_std;
};

}  // namespace tembrisol::v2
