// The Qwen-Image 2.1 transformer step and autoencoder decode running the
// corpus kernels on the CPU backend: against the fixture's per-stage
// references (the README's tolerances), against the plain reference on a
// sequence longer than an attention or GEMM tile, and a streamed runtime
// against a resident one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_step.h"
#include "qwenimage/qwenimage_test_support.h"
#include "support/qwenimage_reference.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

struct StepCase {
  std::vector<float> latents, caption, velocity;
  int h = 0, w = 0, caption_rows = 0;
  float t = 0.0f;
};

StepCase step_case(const DiffusionFixture& f, const std::string& name) {
  const auto& c = f.case_named(name);
  StepCase s;
  s.latents = f.floats(c, "latents");
  s.caption = f.floats(c, "caption");
  s.velocity = f.floats(c, "velocity");
  s.h = static_cast<int>(f.number(c, "latent_h"));
  s.w = static_cast<int>(f.number(c, "latent_w"));
  s.caption_rows = static_cast<int>(f.number(c, "caption_rows"));
  s.t = static_cast<float>(f.number(c, "t"));
  return s;
}

std::vector<float> run_step(v2::DiffusionRuntime& rt, const StepCase& s) {
  std::vector<float> out(s.latents.size(), NAN);
  v2::qwenimage_transformer_step(rt, s.latents.data(), s.h, s.w, s.caption.data(), s.caption_rows, s.t, out.data());
  return out;
}

class QwenImageStages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tower.open(false, &why)) GTEST_SKIP() << why;
  }
  QwenImageCpuTower tower;
};

TEST_F(QwenImageStages, StepMatchesTheFixture) {
  const double rel = tower.fixture.tolerance("step_rel");
  for (const char* name : {"step-2x2-T5", "step-4x6-T1", "step-5x4-T12"}) {
    SCOPED_TRACE(name);
    const StepCase s = step_case(tower.fixture, name);
    EXPECT_LE(max_abs_diff(run_step(*tower.rt, s), s.velocity), rel * std::max(1.0, max_abs(s.velocity)));
  }
}

// 40 caption rows and 7 x 9 latents: 103 rows, past the 32-query attention
// tiles and the 64-row GEMM tiles; the caption rows' causal pass matters
// here (many caption rows feeding the second block).
TEST_F(QwenImageStages, LongSequenceMatchesTheReference) {
  StepCase s;
  s.h = 7;
  s.w = 9;
  s.caption_rows = 40;
  s.t = 0.6f;
  s.caption = tower.fixture.floats(tower.fixture.case_named("encode-40"), "features");
  s.latents.resize(16 * 7 * 9);
  for (size_t i = 0; i < s.latents.size(); ++i) s.latents[i] = std::sin(0.37f * static_cast<float>(i)) * 1.5f;
  const std::vector<float> want = reference_qwenimage_step(*tower.dit, s.latents, s.h, s.w, s.caption, 40, s.t);
  // f32 against double lands near 1e-6 here; a caption pass without its
  // causal mask moves the velocity by about 2e-3.
  EXPECT_LE(max_abs_diff(run_step(*tower.rt, s), want), 1e-4 * std::max(1.0, max_abs(want)));
}

TEST_F(QwenImageStages, StreamedStepEqualsResidentBitwise) {
  QwenImageCpuTower streamed;
  std::string why;
  ASSERT_TRUE(streamed.open(true, &why)) << why;
  ASSERT_EQ(streamed.rt->streamed, 1);
  EXPECT_GT(streamed.rt->pinned_bytes, 0u);
  const StepCase s = step_case(tower.fixture, "step-5x4-T12");
  const std::vector<float> resident = run_step(*tower.rt, s);
  // Twice: the second pass restages every block over the first's buffers.
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(run_step(*streamed.rt, s), resident) << "pass " << pass;
}

TEST_F(QwenImageStages, DecodeMatchesTheFixture) {
  const double byte_limit = tower.fixture.tolerance("decode_bytes_max");
  for (const char* name : {"decode-2x2", "decode-3x5"}) {
    SCOPED_TRACE(name);
    const auto& c = tower.fixture.case_named(name);
    const std::vector<float> latents = tower.fixture.floats(c, "latents");
    const int h = static_cast<int>(tower.fixture.number(c, "latent_h"));
    const int w = static_cast<int>(tower.fixture.number(c, "latent_w"));
    const std::vector<float> want_planes = tower.fixture.floats(c, "planes");
    const std::vector<uint8_t> want_image = tower.fixture.bytes(c, "image");

    // The tile decoder takes de-normalised latents.
    const v2::QwenImage21Tower& t = *tower.rt->qwen_image;
    std::vector<float> z = latents;
    for (size_t k = 0; k < 16; ++k) {
      for (int p = 0; p < h * w; ++p) z[k * h * w + p] = z[k * h * w + p] * t.latents_std[k] + t.latents_mean[k];
    }
    std::vector<float> planes(want_planes.size(), NAN);
    v2::decode_vae_tile_qwenimage(*tower.rt, z.data(), h, w, planes.data());
    EXPECT_LE(max_abs_diff(planes, want_planes), 1e-4 * std::max(1.0, max_abs(want_planes)));

    std::vector<uint8_t> image(want_image.size(), 0xEE);
    v2::decode_latents_qwenimage(*tower.rt, latents.data(), h, w, image.data());
    int worst = 0;
    for (size_t i = 0; i < image.size(); ++i) worst = std::max(worst, std::abs(image[i] - want_image[i]));
    EXPECT_LE(worst, byte_limit);
  }
}

// 33 x 2 latents take two tile rows (latent rows 0 .. 31 and 24 .. 32): each
// tile's window decodes through the kernels as the reference decodes it,
// and the tiles are blended and cut the same way.
TEST_F(QwenImageStages, TiledDecodeMatchesTheReferenceTileByTile) {
  EXPECT_LE(tiled_decode_worst_byte(tower, 33, 2), 1);
}

// Hosts open a transformer folder with the default import, which stores the
// block linears as Q8_0 (too narrow a tensor stays f32): the step runs over
// the mixed types and stays within Q8_0's error of the fixture (about 0.5%).
TEST(QwenImageQuantized, StepOverTheDefaultImport) {
  QwenImageCpuTower tower;
  std::string why;
  if (!tower.fixture.load("qwenimage21", &why)) GTEST_SKIP() << why;
  {
    ScopedEnv cache("TEMBRISOL_HF_CACHE", "off");
    ScopedEnv type("TEMBRISOL_HF_QUANT", std::nullopt);
    tower.dit = v2::open_model(tower.fixture.dir() + "/transformer");
  }
  tower.encoder = tower.fixture.open("text_encoder.gguf");
  tower.vae = tower.fixture.open("vae");
  ASSERT_TRUE(tower.build(false));
  EXPECT_EQ(tower.rt->qwen_image->blocks[0].qkv.type, static_cast<int32_t>(v2::GgmlType::Q8_0));
  const StepCase s = step_case(tower.fixture, "step-5x4-T12");
  EXPECT_LE(max_abs_diff(run_step(*tower.rt, s), s.velocity), 2e-2 * std::max(1.0, max_abs(s.velocity)));
}

}  // namespace
}  // namespace tembrisol::test
