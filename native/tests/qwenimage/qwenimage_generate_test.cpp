// Whole Qwen-Image 2.1 generations: the fixture's runs on the CPU backend
// (from the seed and from its stored noise), and the loop's progress calls,
// cancellation and one-step schedule against a recording backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "diffusion/qwenimage_generate.h"
#include "qwenimage/qwenimage_test_support.h"

namespace tembrisol::test {
namespace {

// Collects the loop's progress reports as (step, steps) pairs. record() returns 1 exactly when
// step equals cancel_at, and the cancellation tests expect a return of 1 to end the run with a
// "cancelled" exception. The default of -1 never matches a step, because steps are counted from 0.
struct Progress {
  std::vector<std::pair<int, int>> calls;
  int cancel_at = -1;
  static int record(void* user, int32_t step, int32_t steps) {
    auto* self = static_cast<Progress*>(user);
    self->calls.emplace_back(step, steps);
    return step == self->cancel_at ? 1 : 0;
  }
};

struct Generation {
  std::vector<uint32_t> tokens;
  uint32_t caption_drop = 0, width = 0, height = 0;
  int32_t steps = 0;
  float shift = 0.0f;
  uint64_t seed = 0;
};

// Reads each generation input from a fixture case as a JSON number and narrows it to the field's
// type.
Generation generation(const DiffusionFixture& f, const v2::JsonValue& c) {
  Generation g;
  g.tokens = f.tokens(c);
  g.caption_drop = static_cast<uint32_t>(f.number(c, "caption_drop"));
  g.width = static_cast<uint32_t>(f.number(c, "width"));
  g.height = static_cast<uint32_t>(f.number(c, "height"));
  g.steps = static_cast<int32_t>(f.number(c, "steps"));
  g.shift = static_cast<float>(f.number(c, "shift"));
  g.seed = static_cast<uint64_t>(f.number(c, "seed"));
  return g;
}

// A null initial lets the run draw its own noise from g.seed. A non-null initial supplies the
// starting latents instead. The image buffer must already be sized by the caller.
void generate(v2::DiffusionRuntime& rt, const Generation& g, const float* initial, Progress& progress,
              std::vector<uint8_t>& image) {
  v2::generate_qwenimage(rt, g.tokens.data(), g.tokens.size(), g.caption_drop, g.width, g.height, g.steps, g.shift,
                         g.seed, initial, &Progress::record, &progress, image.data());
}

TEST(QwenImageGenerate, ReproducesTheFixtureFromSeedAndFromNoise) {
  QwenImageCpuTower tower;
  std::string why;
  if (!tower.open(false, &why)) GTEST_SKIP() << why;
  const DiffusionFixture& f = tower.fixture;
  for (const char* name : {"generate-32x32-s3-seed42", "generate-64x32-s2-seed5"}) {
    const auto& c = f.case_named(name);
    const Generation g = generation(f, c);
    const std::vector<uint8_t> want = f.bytes(c, "image");
    const std::vector<float> noise = f.floats(c, "noise");
    const int calls = static_cast<int>(f.number(c, "transformer_calls"));
    // Each case runs twice. Both runs must give the same progress calls and stay within the same
    // byte tolerances.
    for (const bool from_noise : {false, true}) {
      SCOPED_TRACE(std::string(name) + (from_noise ? " from noise" : " from seed"));
      Progress progress;
      std::vector<uint8_t> image(want.size());
      generate(*tower.rt, g, from_noise ? noise.data() : nullptr, progress, image);
      std::vector<std::pair<int, int>> expected;
      // One report before each transformer call and one after the last. For example, 3 calls
      // expect (0, 3), (1, 3), (2, 3) and (3, 3).
      for (int j = 0; j <= calls; ++j) expected.emplace_back(j, g.steps);
      EXPECT_EQ(progress.calls, expected);
      int worst = 0;
      double total = 0.0;
      for (size_t i = 0; i < image.size(); ++i) {
        // Both bytes are promoted to int before the subtraction, so a smaller result gives a
        // positive difference instead of wrapping around.
        const int d = std::abs(image[i] - want[i]);
        worst = std::max(worst, d);
        total += d;
      }
      EXPECT_LE(worst, f.tolerance("generate_bytes_max"));
      EXPECT_LE(total / static_cast<double>(image.size()), f.tolerance("generate_bytes_mean"));
    }
  }
}

// The fixture's models on a recording backend: nothing computes, but the
// launches show how many transformer steps ran (three modulation
// preparations each: two rows and the final scale).
class QwenImageLoop : public ::testing::Test {
 protected:
  // Skips the test when the fixture is missing. The rt model pointers must be set before the
  // load_* calls. The caption encoder weights take their width from the tower that
  // load_qwenimage_dit_weights has just built.
  void SetUp() override {
    std::string why;
    if (!fixture.load("qwenimage21", &why)) GTEST_SKIP() << why;
    encoder = fixture.open("text_encoder.gguf");
    dit = fixture.open("transformer");
    vae = fixture.open("vae");
    rt.text_encoder = encoder.get();
    rt.transformer = dit.get();
    rt.autoencoder = vae.get();
    rt.max_prompt_tokens = 16;
    v2::load_qwenimage_dit_weights(rt);
    v2::load_caption_encoder_weights(rt, 0, rt.qwen_image->caption_dim);
    v2::load_qwenimage_vae_weights(rt);
  }
  size_t transformer_steps() const {
    const std::vector<std::string> names = device.launch_names();
    // Integer division: a partly recorded step is not counted.
    return static_cast<size_t>(std::count(names.begin(), names.end(), "diff_modulation_prepare")) / 3;
  }

  RecordingDevice device;
  DiffusionFixture fixture;
  std::unique_ptr<TembrisolV2Model> encoder, dit, vae;
  v2::DiffusionRuntime rt;
};

TEST_F(QwenImageLoop, CancelAtStepZeroRunsNoTransformerStep) {
  Generation g;
  g.tokens = {5, 6, 7};
  g.caption_drop = 1;
  g.width = g.height = 32;
  g.steps = 4;
  Progress progress;
  // The first report already returns 1, so the loop stops before any transformer launch. The 0xAB
  // fill shows that nothing was written to the image.
  progress.cancel_at = 0;
  std::vector<uint8_t> image(32 * 32 * 4, 0xAB);
  EXPECT_EQ(thrown_text([&] { generate(rt, g, nullptr, progress, image); }), "cancelled");
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{0, 4}}));
  EXPECT_EQ(transformer_steps(), 0u);
  EXPECT_EQ(image, std::vector<uint8_t>(32 * 32 * 4, 0xAB));

  // Cancelled after the second step: two steps ran, the image is untouched.
  device.calls.clear();
  // The counters were cleared just above, so only the second run's launches are counted. Resetting
  // progress drops the earlier run's recorded calls.
  progress = Progress{};
  progress.cancel_at = 2;
  EXPECT_EQ(thrown_text([&] { generate(rt, g, nullptr, progress, image); }), "cancelled");
  EXPECT_EQ(transformer_steps(), 2u);
  EXPECT_EQ(image, std::vector<uint8_t>(32 * 32 * 4, 0xAB));
}

TEST_F(QwenImageLoop, OneStepRunsOnceFromSigmaOneToZero) {
  Generation g;
  g.tokens = {5, 6};
  g.width = 64;
  g.height = 32;
  g.steps = 1;
  Progress progress;
  std::vector<uint8_t> image(64 * 32 * 4);
  generate(rt, g, nullptr, progress, image);
  // A one-step schedule reports step 0 before the single transformer call and step 1 after it.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(transformer_steps(), 1u);
}

}  // namespace
}  // namespace tembrisol::test
