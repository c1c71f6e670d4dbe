// The shared fixture through the C interface on the CPU backend: both towers
// created from their three models, their information, caption features, a
// transformer step and a decode of non-square latents through the stage
// exports, and a whole generation each (the Qwen-Image images have four
// bytes a pixel). Every generate case of both towers, from the seed and from
// the stored noise, runs under the label "long".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/diffusion_export_support.h"
#include "diffusion/diffusion_fixture_runs.h"

namespace tembrisol::test {
namespace {

using DiffusionFixtureExports = DiffusionExportTest;

TEST_F(DiffusionFixtureExports, ZImageStagesThroughTheExports) {
  FixtureTower tower;
  std::string why;
  if (!tower.open("zimage", &why)) GTEST_SKIP() << why;
  const DiffusionFixture& f = tower.fixture();

  const auto& encode = f.case_named("encode-7");
  const std::vector<uint32_t> tokens = f.tokens(encode);
  const std::vector<float> want_features = f.floats(encode, "features");
  std::vector<float> features(want_features.size());
  ASSERT_EQ(tembrisol_v2_diffusion_encode_text(tower.rt(), tokens.data(), tokens.size(), features.data(),
                                               features.size()),
            0)
      << tembrisol_v2_last_error();
  EXPECT_LE(max_abs_diff(features, want_features), f.tolerance("encode_rel") * std::max(1.0, max_abs(want_features)));

  // 8 latent rows of 10: the export takes the width first.
  const auto& step = f.case_named("step-8x10-T33");
  ASSERT_EQ(f.number(step, "latent_h"), 8);
  ASSERT_EQ(f.number(step, "latent_w"), 10);
  const std::vector<float> latents = f.floats(step, "latents"), caption = f.floats(step, "caption");
  const std::vector<float> want = f.floats(step, "velocity");
  std::vector<float> velocity(want.size());
  ASSERT_EQ(tembrisol_v2_diffusion_transformer_step(tower.rt(), latents.data(), 10, 8, caption.data(),
                                                    static_cast<uint64_t>(f.number(step, "caption_rows")),
                                                    static_cast<float>(f.number(step, "t")), velocity.data()),
            0)
      << tembrisol_v2_last_error();
  EXPECT_LE(max_abs_diff(velocity, want), f.tolerance("step_rel") * std::max(1.0, max_abs(want)));
}

TEST_F(DiffusionFixtureExports, ZImageGeneration) {
  FixtureTower tower;
  std::string why;
  if (!tower.open("zimage", &why)) GTEST_SKIP() << why;
  check_fixture_generation(tower, "generate-32x32-s3-seed42", false);
}

TEST_F(DiffusionFixtureExports, QwenImageTowerThroughTheExports) {
  FixtureTower tower;
  std::string why;
  if (!tower.open("qwenimage21", &why)) GTEST_SKIP() << why;
  const DiffusionFixture& f = tower.fixture();
  DiffusionInfo info{};
  ASSERT_EQ(tembrisol_v2_diffusion_info(tower.rt(), &info), 0);
  EXPECT_EQ(info.latent_scale, 16u);
  EXPECT_EQ(info.size_multiple, 32u);
  EXPECT_EQ(info.image_channels, 4u);
  EXPECT_EQ(info.default_steps, 40u);
  EXPECT_EQ(info.latent_channels, 16u);
  EXPECT_EQ(info.default_shift, 0.0f);

  // 4 latent rows of 6, width first.
  const auto& step = f.case_named("step-4x6-T1");
  const std::vector<float> latents = f.floats(step, "latents"), caption = f.floats(step, "caption");
  const std::vector<float> want = f.floats(step, "velocity");
  std::vector<float> velocity(want.size());
  ASSERT_EQ(tembrisol_v2_diffusion_transformer_step(tower.rt(), latents.data(), 6, 4, caption.data(),
                                                    static_cast<uint64_t>(f.number(step, "caption_rows")),
                                                    static_cast<float>(f.number(step, "t")), velocity.data()),
            0)
      << tembrisol_v2_last_error();
  EXPECT_LE(max_abs_diff(velocity, want), f.tolerance("step_rel") * std::max(1.0, max_abs(want)));

  // 3 latent rows of 5: 48 x 80 pixels of 4 bytes, nothing written past them.
  const auto& decode = f.case_named("decode-3x5");
  const std::vector<float> decode_latents = f.floats(decode, "latents");
  const std::vector<uint8_t> want_image = f.bytes(decode, "image");
  ASSERT_EQ(want_image.size(), 48u * 80u * 4u);
  std::vector<uint8_t> image(want_image.size() + 64, 0xEE);
  ASSERT_EQ(tembrisol_v2_diffusion_decode_latents(tower.rt(), decode_latents.data(), 5, 3, image.data()), 0)
      << tembrisol_v2_last_error();
  int largest = 0;
  for (size_t i = 0; i < want_image.size(); ++i) largest = std::max(largest, std::abs(image[i] - want_image[i]));
  EXPECT_LE(largest, f.tolerance("decode_bytes_max"));
  for (size_t i = want_image.size(); i < image.size(); ++i) ASSERT_EQ(image[i], 0xEE) << i;

  check_fixture_generation(tower, "generate-64x32-s2-seed5", false);

  // The shared checks with Qwen-Image's multiple; caption rows may be
  // dropped, but an infinite shift is refused.
  const std::vector<uint32_t> tokens = {1, 2, 3};
  struct Refusal {
    uint32_t drop, width;
    float shift;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Refusal& r : {Refusal{0, 48, 3.0f, "width and height must be positive multiples of 32: 48 x 32 given"},
                           Refusal{3, 32, 3.0f, "caption_drop covers the whole prompt: caption_drop 3 of 3 tokens"},
                           Refusal{1, 32, inf, "shift must be finite: shift is inf"}}) {
    EXPECT_EQ(tembrisol_v2_diffusion_generate(tower.rt(), tokens.data(), tokens.size(), r.drop, r.width, 32, 2,
                                              r.shift, 0, nullptr, nullptr, nullptr, image.data()),
              -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), r.text);
  }
}

}  // namespace
}  // namespace tembrisol::test
