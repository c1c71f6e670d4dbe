// The plain references of the Qwen-Image 2.1 stages reproduce the fixture's
// per-stage results, so they can stand in for it on shapes it lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/diffusion_fixture.h"
#include "support/qwenimage_reference.h"

namespace tembrisol::test {
namespace {

// The reference step and the reference decode are each compared with the fixture's stored results,
// case by case.
TEST(QwenImageReference, StagesMatchTheFixture) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("qwenimage21", &why)) GTEST_SKIP() << why;
  const auto dit = fixture.open("transformer");
  for (const char* name : {"step-2x2-T5", "step-4x6-T1", "step-5x4-T12"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const std::vector<float> want = fixture.floats(c, "velocity");
    // Latent shape, caption row count and timestep all come from the case. The raw fixture vectors
    // go straight into the reference.
    const std::vector<float> got = reference_qwenimage_step(
        *dit, fixture.floats(c, "latents"), static_cast<int>(fixture.number(c, "latent_h")),
        static_cast<int>(fixture.number(c, "latent_w")), fixture.floats(c, "caption"),
        static_cast<int>(fixture.number(c, "caption_rows")), static_cast<float>(fixture.number(c, "t")));
    // The bound is relative with a floor of 1. For example, a largest |want| of 4 allows 8e-5, and
    // a largest |want| of 0.3 still allows 2e-5.
    EXPECT_LE(max_abs_diff(got, want), 2e-5 * std::max(1.0, max_abs(want)));
  }
  // The autoencoder is opened only after every step case has run.
  const auto vae = fixture.open("vae");
  for (const char* name : {"decode-2x2", "decode-3x5"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const std::vector<float> want = fixture.floats(c, "planes");
    const std::vector<float> got =
        reference_qwenimage_decode(*vae, fixture.floats(c, "latents"), static_cast<int>(fixture.number(c, "latent_h")),
                                   static_cast<int>(fixture.number(c, "latent_w")));
    EXPECT_LE(max_abs_diff(got, want), 2e-5 * std::max(1.0, max_abs(want)));
  }
}

}  // namespace
}  // namespace tembrisol::test
