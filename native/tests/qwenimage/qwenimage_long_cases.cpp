// Qwen-Image 2.1 stages at whole size on the CPU backend against the plain
// references, run only when TEMBRISOL_LONG_TESTS is "1":
//   TEMBRISOL_LONG_TESTS=1 ctest --test-dir build -L long -R QwenImage
// a decode of 33 x 32 latents (four full-size tiles, 1024-pixel mid
// attention, both seams) and a step over a 200-token caption and 16 x 12
// latents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_step.h"
#include "qwenimage/qwenimage_test_support.h"
#include "support/long_tests.h"
#include "support/qwenimage_reference.h"

namespace tembrisol::test {
namespace {

class QwenImageLong : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
    std::string why;
    if (!tower.open(false, &why)) GTEST_SKIP() << why;
  }
  QwenImageCpuTower tower;
};

TEST_F(QwenImageLong, TiledDecodeOfThirtyThreeByThirtyTwoLatents) {
  EXPECT_LE(tiled_decode_worst_byte(tower, 33, 32), 1);
}

TEST_F(QwenImageLong, StepOverALongCaption) {
  const int h = 16, w = 12, captions = 200;
  std::vector<float> caption(captions * 64), latents(16 * h * w);
  for (size_t i = 0; i < caption.size(); ++i) caption[i] = 1.5f * std::sin(0.013f * static_cast<float>(i * i % 977));
  for (size_t i = 0; i < latents.size(); ++i) latents[i] = std::cos(0.29f * static_cast<float>(i));
  const std::vector<float> want = reference_qwenimage_step(*tower.dit, latents, h, w, caption, captions, 0.8f);
  std::vector<float> got(latents.size());
  v2::qwenimage_transformer_step(*tower.rt, latents.data(), h, w, caption.data(), captions, 0.8f, got.data());
  EXPECT_LE(max_abs_diff(got, want), 1e-4 * std::max(1.0, max_abs(want)));
}

}  // namespace
}  // namespace tembrisol::test
