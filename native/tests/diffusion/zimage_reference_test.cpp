// The plain references of the Z-Image stages reproduce the fixture's
// per-stage results, so they can stand in for it on models made in tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/diffusion_fixture.h"
#include "support/diffusion_reference.h"

namespace tembrisol::test {
namespace {

// SetUp loads the "zimage" fixture once per test and skips the test, with the loader's reason as
// the message, when the fixture cannot be loaded, so no test body runs without it.
class ZImageReference : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fixture.load("zimage", &why)) GTEST_SKIP() << why;
  }
  DiffusionFixture fixture;
};

// Three stages are checked in turn: caption features from the text encoder, velocity from one
// transformer step, and decoded planes from the autoencoder. Each is held to 2e-5 times the
// largest expected magnitude, with a floor of 2e-5.
TEST_F(ZImageReference, StagesMatchTheFixture) {
  const auto encoder = fixture.open("text_encoder.gguf");
  for (const char* name : {"encode-1", "encode-7", "encode-33"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const std::vector<float> want = fixture.floats(c, "features");
    const std::vector<float> got = reference_caption_features(*encoder, fixture.tokens(c), 2);
    // For example, if the largest expected value is 50 the bound is 1e-3, while expected values
    // all under 1 keep the bound at 2e-5.
    EXPECT_LE(max_abs_diff(got, want), 2e-5 * std::max(1.0, max_abs(want)));
  }
  const auto dit = fixture.open("transformer");
  for (const char* name : {"step-4x4-T7", "step-8x10-T33", "step-12x12-T1"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const std::vector<float> want = fixture.floats(c, "velocity");
    const std::vector<float> got = reference_zimage_step(
        *dit, fixture.floats(c, "latents"), static_cast<int>(fixture.number(c, "latent_h")),
        static_cast<int>(fixture.number(c, "latent_w")), fixture.floats(c, "caption"),
        static_cast<int>(fixture.number(c, "caption_rows")), static_cast<float>(fixture.number(c, "t")));
    EXPECT_LE(max_abs_diff(got, want), 2e-5 * std::max(1.0, max_abs(want)));
  }
  const auto vae = fixture.open("vae");
  for (const char* name : {"decode-2x2", "decode-4x6"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    std::vector<float> latents = fixture.floats(c, "latents");
    // The plain reference takes z / scaling + shift, the same conversion vae_reference_gap
    // applies, while the tile decoder is handed the fixture latents as they are. With fill_vae's
    // factors 0.5 and 0.25, z = 1 becomes 2.25.
    for (float& z : latents) z = z / vae->config.vae_scaling_factor + vae->config.vae_shift_factor;
    const std::vector<float> want = fixture.floats(c, "planes");
    const std::vector<float> got = reference_vae_decode(*vae, latents, static_cast<int>(fixture.number(c, "latent_h")),
                                                        static_cast<int>(fixture.number(c, "latent_w")));
    EXPECT_LE(max_abs_diff(got, want), 2e-5 * std::max(1.0, max_abs(want)));
  }
}

}  // namespace
}  // namespace tembrisol::test
