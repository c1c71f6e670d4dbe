/*
 * Loads the Z-Image transformer into rt.dit. It first copies the geometry from the model's config,
 * checks the head width, key/value heads and rope coverage, and uploads the rope frequency table.
 * It then loads the top-level embedders, pad tokens and final layer, and finally the three block
 * lists. The geometry must be filled before any block is loaded, because load_zimage_dit_block
 * reads width, head_dim and ffn_width back from rt.dit. The top-level weights load with no staging
 * group open, while each block opens its own StagingGroupScope.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include "diffusion/tower_weights.h"
#include "diffusion/weight_streaming.h"
#include "diffusion/zimage_dit.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The time embedding and the adaLN inputs are 256 wide; the time MLP's
// hidden layer 1024.
constexpr int32_t kTimeWidth = 256;
constexpr int32_t kTimeHidden = 1024;

}  // namespace

// Each axis adds width / 2 entries, and integer division drops the last one for an odd width. For
// example, an axis of width 4 with theta 10000 gives 1 / 10000^0 = 1 and 1 / 10000^(2/4) = 0.01.
std::vector<double> zimage_rope_frequencies(const std::array<int32_t, 3>& axes, float theta) {
  std::vector<double> table;
  const double base = static_cast<double>(theta);
  for (int32_t width : axes) {
    for (int32_t k = 0; k < width / 2; ++k) {
      table.push_back(1.0 / std::pow(base, static_cast<double>(2 * k) / static_cast<double>(width)));
    }
  }
  return table;
}

ZImageDitBlock load_zimage_dit_block(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                     bool has_modulation) {
  // Reads the geometry back from rt.dit, so load_zimage_dit_weights must have set width, head_dim
  // and ffn_width first.
  const ZImageDitWeights& g = rt.dit;
  const uint64_t d = static_cast<uint64_t>(g.width);
  const uint64_t e = static_cast<uint64_t>(g.head_dim);
  ZImageDitBlock block;
  block.has_modulation = has_modulation ? 1 : 0;
  // Closed also when a load throws. The order of the linears fixes their
  // staging offsets.
  StagingGroupScope group(rt);
  block.attention_norm1 = upload_tower_vector(rt, model, prefix + ".attention_norm1.weight", d);
  block.attention_norm2 = upload_tower_vector(rt, model, prefix + ".attention_norm2.weight", d);
  block.ffn_norm1 = upload_tower_vector(rt, model, prefix + ".ffn_norm1.weight", d);
  block.ffn_norm2 = upload_tower_vector(rt, model, prefix + ".ffn_norm2.weight", d);
  block.norm_q = upload_tower_vector(rt, model, prefix + ".attention.norm_q.weight", e);
  block.norm_k = upload_tower_vector(rt, model, prefix + ".attention.norm_k.weight", e);
  // One fused linear maps width to 3 x width, for the query, key and value together; the empty
  // name loads it without a bias.
  block.qkv = load_tower_linear(rt, model, prefix + ".attention.qkv.weight", g.width, 3 * g.width, "");
  block.to_out = load_tower_linear(rt, model, prefix + ".attention.to_out.0.weight", g.width, g.width, "");
  block.w1 = load_tower_linear(rt, model, prefix + ".feed_forward.w1.weight", g.width, g.ffn_width, "");
  block.w3 = load_tower_linear(rt, model, prefix + ".feed_forward.w3.weight", g.width, g.ffn_width, "");
  block.w2 = load_tower_linear(rt, model, prefix + ".feed_forward.w2.weight", g.ffn_width, g.width, "");
  // The modulation maps the 256-wide time input to 4 x width values. The context refiner blocks
  // are loaded without it.
  if (has_modulation) {
    block.modulation = load_tower_linear(rt, model, prefix + ".adaLN_modulation.0.weight", kTimeWidth, 4 * g.width,
                                         prefix + ".adaLN_modulation.0.bias");
  }
  return block;
}

void load_zimage_dit_weights(DiffusionRuntime& rt) {
  const TembrisolV2Model& model = *rt.transformer;
  const ArchConfig& cfg = model.config;
  ZImageDitWeights& g = rt.dit;
  g.width = static_cast<int32_t>(cfg.embedding_length);
  g.heads = static_cast<int32_t>(cfg.head_count);
  // With zero heads, head_dim becomes 0 instead of dividing by zero; the rope check below then
  // fails unless every axis width is below 2.
  g.head_dim = g.heads != 0 ? g.width / g.heads : 0;
  g.ffn_width = static_cast<int32_t>(cfg.feed_forward_length);
  g.patch = static_cast<int32_t>(cfg.patch_size);
  g.latent_channels = static_cast<int32_t>(cfg.image_channels);
  g.caption_dim = static_cast<int32_t>(cfg.caption_dim);
  g.norm_epsilon = cfg.layer_norm_rms_epsilon;
  g.rope_theta = cfg.rope_freq_base;
  g.timestep_scale = cfg.timestep_scale;
  for (size_t a = 0; a < 3; ++a) g.rope_axes[a] = static_cast<int32_t>(cfg.rope_dimension_sections[a]);
  if (g.head_dim > 128) fail("DiT head width above 128 is not supported");
  const std::vector<double> table = zimage_rope_frequencies(g.rope_axes, g.rope_theta);
  // The halves of the axis widths must add up to head_dim / 2. For example, head_dim 128 with axes
  // {32, 48, 48} gives 16 + 24 + 24 = 64.
  if (table.size() != static_cast<size_t>(g.head_dim / 2)) fail("DiT rope axes do not cover head_dim");
  g.rope_table = upload_rope_table(rt, table);
  if (cfg.head_count_kv != cfg.head_count) fail("DiT with grouped key/value heads is not supported");

  // The top-level weights stay on the device: no staging group is open.
  const std::string patch = std::to_string(g.patch);
  // The names include the patch size, so patch 2 gives "all_x_embedder.2-1" and
  // "all_final_layer.2-1".
  const std::string x = "all_x_embedder." + patch + "-1";
  const std::string y = "all_final_layer." + patch + "-1";
  // This is the value count of one image token, which is both the embedder input and the final
  // linear output. For example, 16 channels with patch 2 gives 16 x 2 x 2 = 64.
  const int32_t patch_values = g.latent_channels * g.patch * g.patch;
  const uint64_t d = static_cast<uint64_t>(g.width);
  g.patch_embedder = load_tower_linear(rt, model, x + ".weight", patch_values, g.width, x + ".bias");
  g.caption_norm = upload_tower_vector(rt, model, "cap_embedder.0.weight", static_cast<uint64_t>(g.caption_dim));
  g.caption_embedder =
      load_tower_linear(rt, model, "cap_embedder.1.weight", g.caption_dim, g.width, "cap_embedder.1.bias");
  g.time_mlp0 = load_tower_linear(rt, model, "t_embedder.mlp.0.weight", kTimeWidth, kTimeHidden,
                                  "t_embedder.mlp.0.bias");
  g.time_mlp2 = load_tower_linear(rt, model, "t_embedder.mlp.2.weight", kTimeHidden, kTimeWidth,
                                  "t_embedder.mlp.2.bias");
  g.image_pad = upload_tower_vector(rt, model, "x_pad_token", d);
  g.caption_pad = upload_tower_vector(rt, model, "cap_pad_token", d);
  g.final_adaln = load_tower_linear(rt, model, y + ".adaLN_modulation.1.weight", kTimeWidth, g.width,
                                    y + ".adaLN_modulation.1.bias");
  g.final_linear = load_tower_linear(rt, model, y + ".linear.weight", g.width, patch_values, y + ".linear.bias");

  // Both refiners have refiner_layer_count blocks. The noise refiner blocks carry modulation and
  // the context refiner blocks do not.
  for (uint32_t i = 0; i < cfg.refiner_layer_count; ++i) {
    g.noise_refiner.push_back(load_zimage_dit_block(rt, model, "noise_refiner." + std::to_string(i), true));
    g.context_refiner.push_back(load_zimage_dit_block(rt, model, "context_refiner." + std::to_string(i), false));
  }
  for (uint32_t i = 0; i < cfg.block_count; ++i) {
    g.layers.push_back(load_zimage_dit_block(rt, model, "layers." + std::to_string(i), true));
  }
}

}  // namespace tembrisol::v2
