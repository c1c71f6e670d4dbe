// The model files of both towers, from the shared fixtures: the diffusers
// transformer and autoencoder folders and the caption-encoder GGUFs open
// with the configuration the towers read, and their weights go through the
// tower upload routines.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "diffusion/diffusion_test_support.h"
#include "diffusion/tower_weights.h"
#include "model/model.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"

namespace tembrisol::test {
namespace {

using v2::ArchConfig;

// Each test here skips, not fails, when the shared fixtures folder is unset or has no
// fixtures/diffusion inside, and root_ then holds that diffusion folder for open() to resolve
// relative paths against.
class DiffusionModels : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string shared = shared_dir();
    if (shared.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
    root_ = shared + "/fixtures/diffusion";
    if (!std::filesystem::exists(root_)) GTEST_SKIP() << "no diffusion fixtures in " << shared;
  }
  // The folders are read-only: no pack cache. F32 keeps the stored values.
  std::unique_ptr<TembrisolV2Model> open(const std::string& relative, const char* quant = "F32") {
    // Both ScopedEnv objects live only for this call, so the two settings cover exactly the one
    // open_model call.
    ScopedEnv cache("TEMBRISOL_HF_CACHE", "off");
    // A null quant passes std::nullopt instead of a type name; the Q8_0 check in the upload test
    // opens with nullptr to get the transformer's default import type this way.
    ScopedEnv type("TEMBRISOL_HF_QUANT", quant ? std::optional<std::string>(quant) : std::nullopt);
    return v2::open_model(root_ + "/" + relative);
  }
  std::string root_;
};

// Both caption encoders share width 64, 4 query heads over 2 KV heads of size 32, a 128-wide
// feed-forward and 512 tokens; only the architecture, layer count and rope base differ per case.
TEST_F(DiffusionModels, CaptionEncodersOpenWithTheirGeometry) {
  struct Case {
    const char* path;
    const char* architecture;
    uint32_t layers;
    float theta;
  };
  for (const Case& c : {Case{"zimage/text_encoder.gguf", "qwen3", 3, 1e6f},
                        Case{"qwenimage21/text_encoder.gguf", "qwen3vl", 2, 5e6f}}) {
    // SCOPED_TRACE tags each failed expectation with the case's path, so a mismatch shows which
    // encoder it came from.
    SCOPED_TRACE(c.path);
    const auto model = open(c.path);
    const ArchConfig& cfg = model->config;
    EXPECT_EQ(cfg.architecture, c.architecture);
    EXPECT_EQ(cfg.embedding_length, 64u);
    EXPECT_EQ(cfg.block_count, c.layers);
    EXPECT_EQ(cfg.head_count, 4u);
    EXPECT_EQ(cfg.head_count_kv, 2u);
    EXPECT_EQ(cfg.key_length, 32u);
    EXPECT_EQ(cfg.feed_forward_length, 128u);
    EXPECT_FLOAT_EQ(cfg.layer_norm_rms_epsilon, 1e-6f);
    EXPECT_FLOAT_EQ(cfg.rope_freq_base, c.theta);
    EXPECT_EQ(model->vocabulary.tokens.size(), 512u);
  }
}

// The Z-Image DiT is 3 heads of 96, giving the 288 width, with one refiner layer next to its 2
// main blocks.
TEST_F(DiffusionModels, ZImageFoldersOpenWithTheirGeometry) {
  const auto dit = open("zimage/transformer");
  const ArchConfig& d = dit->config;
  EXPECT_EQ(d.architecture, "zimage-dit");
  EXPECT_EQ(d.embedding_length, 288u);
  EXPECT_EQ(d.head_count, 3u);
  EXPECT_EQ(d.head_count_kv, 3u);
  EXPECT_EQ(d.key_length, 96u);
  EXPECT_EQ(d.feed_forward_length, 768u);
  EXPECT_EQ(d.block_count, 2u);
  EXPECT_EQ(d.refiner_layer_count, 1u);
  EXPECT_EQ(d.patch_size, 2u);
  EXPECT_EQ(d.image_channels, 16u);
  EXPECT_EQ(d.caption_dim, 64u);
  EXPECT_FLOAT_EQ(d.layer_norm_rms_epsilon, 1e-5f);
  EXPECT_FLOAT_EQ(d.rope_freq_base, 256.0f);
  EXPECT_FLOAT_EQ(d.timestep_scale, 1000.0f);
  // The three rope sections split one 96-wide head between the axes, so their sum must equal
  // key_length above.
  EXPECT_EQ(d.rope_dimension_sections[0] + d.rope_dimension_sections[1] + d.rope_dimension_sections[2], 96u);
  EXPECT_EQ(d.rope_axes_lengths[0], 512u);
  EXPECT_EQ(d.rope_axes_lengths[2], 128u);

  const auto vae = open("zimage/vae");
  const ArchConfig& v = vae->config;
  EXPECT_EQ(v.architecture, "autoencoder-kl");
  EXPECT_EQ(v.block_out_channels, (std::array<uint32_t, 4>{16, 16, 32, 32}));
  EXPECT_EQ(v.layers_per_block, 1u);
  EXPECT_EQ(v.norm_groups, 8u);
  EXPECT_EQ(v.latent_channels, 16u);
  EXPECT_EQ(v.image_channels, 3u);
  EXPECT_EQ(v.mid_block_attention, 1);
  // These two factors come from the autoencoder's configuration; FLOAT_EQ allows a few ulps of
  // difference after parsing.
  EXPECT_FLOAT_EQ(v.vae_scaling_factor, 0.3611f);
  EXPECT_FLOAT_EQ(v.vae_shift_factor, 0.1159f);
  // Only the decoder is imported.
  for (const v2::TensorRecord& r : vae->tensors) EXPECT_EQ(r.name.rfind("encoder.", 0), std::string::npos) << r.name;
}

// The Qwen-Image DiT is 2 heads of 64, giving the 128 width.
TEST_F(DiffusionModels, QwenImageFoldersOpenWithTheirGeometry) {
  const auto dit = open("qwenimage21/transformer");
  const ArchConfig& d = dit->config;
  EXPECT_EQ(d.architecture, "qwenimage21-dit");
  EXPECT_EQ(d.head_count, 2u);
  EXPECT_EQ(d.key_length, 64u);
  EXPECT_EQ(d.embedding_length, 128u);
  EXPECT_EQ(d.feed_forward_length, 384u);
  EXPECT_EQ(d.block_count, 2u);
  EXPECT_EQ(d.image_channels, 16u);
  EXPECT_EQ(d.caption_dim, 64u);
  EXPECT_EQ(d.rope_dimension_sections[0], 16u);
  EXPECT_EQ(d.rope_dimension_sections[1], 24u);
  EXPECT_EQ(d.causal_condition, 1);
  EXPECT_FLOAT_EQ(d.layer_norm_rms_epsilon, 1e-6f);

  const auto vae = open("qwenimage21/vae");
  const ArchConfig& v = vae->config;
  EXPECT_EQ(v.architecture, "qwenimage21-vae");
  EXPECT_EQ(v.latent_channels, 16u);
  EXPECT_EQ(v.image_channels, 4u);
  EXPECT_EQ(v.layers_per_block, 1u);
  EXPECT_EQ(v.spatial_scale_factor, 16u);
  EXPECT_EQ(v.level_count, 5u);
  EXPECT_EQ(v.level_channels, (std::array<uint32_t, 5>{8, 8, 16, 16, 16}));
  // temperal_downsample (false, true, true, true) read from its end.
  EXPECT_EQ(v.temporal_downsample, (std::array<uint8_t, 4>{1, 1, 1, 0}));
  // ASSERT instead of EXPECT, because the next lines index both arrays up to element 15 and must
  // not run on a shorter vector.
  ASSERT_EQ(v.latents_mean.size(), 16u);
  EXPECT_FLOAT_EQ(v.latents_mean[0], -0.7244f);
  EXPECT_FLOAT_EQ(v.latents_std[15], 0.9552f);
}

// The names and shapes the tower loaders ask for exist in the imported
// folders, in the types the routines accept.
TEST_F(DiffusionModels, FixtureWeightsGoThroughTheUploadRoutines) {
  // The RecordingDevice installs itself as the towers' backend, so every upload below goes into
  // malloc'd buffers and is logged instead of reaching a real device.
  RecordingDevice device;
  v2::DiffusionRuntime rt;
  const auto encoder = open("zimage/text_encoder.gguf");
  // The arguments after the name are input and output width: 64 in, 4 heads × 32 = 128 out; the
  // empty last name asks for no bias, and type 0 is F32 in ggml numbering because open() defaults
  // to F32.
  EXPECT_EQ(v2::load_tower_linear(rt, *encoder, "blk.0.attn_q.weight", 64, 128, "").type, 0);
  // blk.2 exists because this encoder has 3 layers; ffn_down maps the 128-wide feed-forward back
  // to the 64 width.
  EXPECT_EQ(v2::load_tower_linear(rt, *encoder, "blk.2.ffn_down.weight", 128, 64, "").output_width, 64);
  // The q norm has one weight per head element, so its length is key_length 32.
  EXPECT_NE(v2::upload_tower_vector(rt, *encoder, "blk.0.attn_q_norm.weight", 32), nullptr);

  const auto dit = open("zimage/transformer");
  // The import stacks q, k and v into one tensor of three parts.
  EXPECT_EQ(v2::load_tower_linear(rt, *dit, "layers.0.attention.qkv.weight", 288, 864, "").output_width, 864);
  // Patch size 2 over 16 latent channels gives 2 × 2 × 16 = 64 inputs per patch, projected to the
  // 288 width, with a bias tensor named separately.
  const v2::TowerLinear patch =
      v2::load_tower_linear(rt, *dit, "all_x_embedder.2-1.weight", 64, 288, "all_x_embedder.2-1.bias");
  EXPECT_NE(patch.bias, nullptr);
  EXPECT_NE(v2::upload_tower_vector(rt, *dit, "cap_pad_token", 288), nullptr);
  // The default import of a transformer is Q8_0, which has GEMM kernels.
  const auto quantized = open("zimage/transformer", nullptr);
  // Type 8 is Q8_0 in ggml numbering; w2 maps the 768-wide feed-forward back to 288.
  EXPECT_EQ(v2::load_tower_linear(rt, *quantized, "layers.1.feed_forward.w2.weight", 768, 288, "").type, 8);

  const auto vae = open("zimage/vae");
  // The decoder input takes the 16 latent channels to 32, the last of block_out_channels, with a
  // 3×3 kernel.
  const v2::TowerConv conv_in = v2::load_tower_conv(rt, *vae, "decoder.conv_in", 16, 32, 3);
  EXPECT_EQ(conv_in.kernel, 3);
  // A 1×1 shortcut is needed in this resnet because its channel count changes from 32 to 16.
  EXPECT_EQ(v2::load_tower_conv(rt, *vae, "decoder.up_blocks.2.resnets.0.conv_shortcut", 32, 16, 1).kernel, 1);
  EXPECT_NE(v2::load_tower_norm(rt, *vae, "decoder.conv_norm_out", 16).bias, nullptr);

  const auto qwen_dit = open("qwenimage21/transformer");
  // Stacked q, k and v of 128 each give 384 outputs.
  EXPECT_EQ(v2::load_tower_linear(rt, *qwen_dit, "transformer_blocks.1.attn.qkv.weight", 128, 384, "").output_width,
            384);
  const auto qwen_vae = open("qwenimage21/vae");
  // post_quant_conv is a 1×1 conv from 16 latent channels to 16.
  EXPECT_EQ(v2::load_tower_conv(rt, *qwen_vae, "post_quant_conv", 16, 16, 1).kernel, 1);
  EXPECT_EQ(v2::load_tower_conv(rt, *qwen_vae, "decoder.conv_in", 16, 16, 3).output_channels, 16);
}

}  // namespace
}  // namespace tembrisol::test
