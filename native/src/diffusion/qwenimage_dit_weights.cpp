/*
 * Loads the Qwen-Image transformer from the runtime's model. The architecture config is copied
 * into the tower and checked, and a RoPE frequency table is built and uploaded. The embedding,
 * timestep, modulation and output weights are then loaded outside any staging group. Each
 * transformer block's weights are loaded inside a staging group of its own, and
 * qwenimage_transformer_step later registers the block linears with a staged layer list around
 * each block's run.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "diffusion/qwenimage_weights.h"
#include "diffusion/weight_streaming.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

// One frequency theta^(-2i / axis) for each i below axis / 2, for each of the three axes in turn.
// Example: axes {16, 56, 56} give 8 + 28 + 28 = 64 entries, which covers a head_dim of 128. An odd
// axis drops its last dimension, so an axis of 5 gives 2 entries.
std::vector<double> qwenimage_rope_frequencies(const std::array<int32_t, 3>& axes, float theta) {
  std::vector<double> table;
  const double base = static_cast<double>(theta);
  for (const int32_t axis : axes) {
    for (int32_t i = 0; i < axis / 2; ++i) {
      table.push_back(1.0 / std::pow(base, static_cast<double>(2 * i) / static_cast<double>(axis)));
    }
  }
  return table;
}

QwenImage21Block load_qwenimage_block_weights(DiffusionRuntime& rt, const TembrisolV2Model& model,
                                              const std::string& prefix) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  const int32_t hidden = tower.hidden;
  const int32_t mlp = tower.mlp_width;
  // Closed again when a load throws.
  StagingGroupScope group(rt);
  QwenImage21Block block;
  // The head norms stay resident on a streamed runtime: upload_tower_vector
  // never pins.
  block.q_norm = upload_tower_vector(rt, model, prefix + ".attn.norm_q.weight", static_cast<uint64_t>(tower.head_dim));
  block.k_norm = upload_tower_vector(rt, model, prefix + ".attn.norm_k.weight", static_cast<uint64_t>(tower.head_dim));
  // q, k and v come from one linear of 3 x hidden outputs. That is why the step reads them at
  // offsets 0, hidden and 2 x hidden, in rows of stride 3 x hidden.
  block.qkv = load_tower_linear(rt, model, prefix + ".attn.qkv.weight", hidden, 3 * hidden, "");
  block.to_out = load_tower_linear(rt, model, prefix + ".attn.to_out.0.weight", hidden, hidden, "");
  block.mlp_gate = load_tower_linear(rt, model, prefix + ".img_mlp.gate_layer.weight", hidden, mlp, "");
  block.mlp_up = load_tower_linear(rt, model, prefix + ".img_mlp.proj.weight", hidden, mlp, "");
  block.mlp_down = load_tower_linear(rt, model, prefix + ".img_mlp.out.weight", mlp, hidden, "");
  return block;
}

void load_qwenimage_dit_weights(DiffusionRuntime& rt) {
  if (rt.transformer == nullptr) throw std::logic_error("the diffusion runtime has no transformer model");
  const TembrisolV2Model& model = *rt.transformer;
  const ArchConfig& config = model.config;
  // An existing tower is kept and its fields overwritten.
  if (!rt.qwen_image) rt.qwen_image.reset(new QwenImage21Tower());
  QwenImage21Tower& tower = *rt.qwen_image;

  tower.hidden = static_cast<int32_t>(config.embedding_length);
  tower.heads = static_cast<int32_t>(config.head_count);
  tower.head_dim = static_cast<int32_t>(config.key_length);
  tower.mlp_width = static_cast<int32_t>(config.feed_forward_length);
  tower.latent_channels = static_cast<int32_t>(config.image_channels);
  tower.caption_dim = static_cast<int32_t>(config.caption_dim);
  tower.norm_epsilon = config.layer_norm_rms_epsilon;
  tower.rope_theta = config.rope_freq_base;
  tower.timestep_scale = config.timestep_scale;
  tower.causal_condition = config.causal_condition != 0;
  for (size_t a = 0; a < 3; ++a) tower.rope_axes[a] = static_cast<int32_t>(config.rope_dimension_sections[a]);

  // Both checks run before anything is uploaded.
  if (tower.head_dim > 128) fail("DiT head width above 128 is not supported");
  if (!tower.causal_condition) fail("QwenImage21Transformer2DModel without causal_condition is not supported");
  const std::vector<double> frequencies = qwenimage_rope_frequencies(tower.rope_axes, tower.rope_theta);
  // The three axes must supply exactly head_dim / 2 frequencies between them.
  if (frequencies.size() != static_cast<size_t>(tower.head_dim / 2)) fail("DiT rope axes do not cover head_dim");
  tower.rope_table = upload_rope_table(rt, frequencies);

  // Outside any staging group: resident also on a streamed runtime.
  const int32_t hidden = tower.hidden;
  tower.img_in = load_tower_linear(rt, model, "img_in.weight", tower.latent_channels, hidden, "");
  tower.caption_norm = upload_tower_vector(rt, model, "txt_in.text_norm.weight",
                                           static_cast<uint64_t>(tower.caption_dim), 1.0f);
  tower.txt_in = load_tower_linear(rt, model, "txt_in.in_layer.weight", tower.caption_dim, hidden, "");
  tower.txt_out = load_tower_linear(rt, model, "txt_in.out_layer.weight", hidden, hidden, "");
  tower.time_linear1 =
      load_tower_linear(rt, model, "time_text_embed.timestep_embedder.linear_1.weight", 256, hidden, "");
  tower.time_linear2 =
      load_tower_linear(rt, model, "time_text_embed.timestep_embedder.linear_2.weight", hidden, hidden, "");
  // 4 x hidden outputs: the four quarters that modulation_part indexes, a scale and a gate each
  // for attention and for the MLP.
  tower.modulation = load_tower_linear(rt, model, "modulation.1.weight", hidden, 4 * hidden, "");
  tower.norm_out = load_tower_linear(rt, model, "norm_out.linear.weight", hidden, hidden, "");
  tower.proj_out = load_tower_linear(rt, model, "proj_out.weight", hidden, tower.latent_channels, "");

  tower.blocks.reserve(config.block_count);
  // Blocks are loaded in index order under the prefix transformer_blocks.N, so tower.blocks[N]
  // holds layer N.
  for (uint32_t layer = 0; layer < config.block_count; ++layer) {
    tower.blocks.push_back(load_qwenimage_block_weights(rt, model, "transformer_blocks." + std::to_string(layer)));
  }
}

}  // namespace tembrisol::v2
