// The shared fixture through the C interface on the CPU backend: a Z-Image
// tower created from its three models, caption features and a transformer
// step of non-square latents through the stage exports, and a whole
// generation. Every generate case of both towers, from the seed and from the
// stored noise, runs under the label "long".
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace tembrisol::test
