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

#include "image/qwenimage_decode.h"
#include "image/qwenimage_step.h"
#include "qwenimage/qwenimage_test_support.h"
#include "support/qwenimage_reference.h"

namespace tembrisol::test {
namespace {

class QwenImageLong : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* wanted = std::getenv("TEMBRISOL_LONG_TESTS");
    if (wanted == nullptr || wanted[0] != '1') GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
    std::string why;
    if (!tower.open(false, &why)) GTEST_SKIP() << why;
  }
  QwenImageCpuTower tower;
};

TEST_F(QwenImageLong, TiledDecodeOfThirtyThreeByThirtyTwoLatents) {
  const int h = 33, w = 32;
  std::vector<float> latents(16 * h * w);
  for (size_t i = 0; i < latents.size(); ++i) latents[i] = std::cos(0.91f * static_cast<float>(i));
  std::vector<float> want(4 * 16 * h * 16 * w);
  v2::decode_vae_tiles(v2::qwenimage_vae_tiling(*tower.rt), latents.data(), 16, h, w,
                       [&](const float* tile, int32_t th, int32_t tw, float* planes) {
                         const std::vector<float> window(tile, tile + 16 * th * tw);
                         const std::vector<float> decoded = reference_qwenimage_decode(*tower.vae, window, th, tw);
                         std::copy(decoded.begin(), decoded.end(), planes);
                       },
                       want.data());
  std::vector<uint8_t> want_bytes(want.size());
  v2::qwenimage_planes_to_bytes(want.data(), 4, 16LL * h * 16 * w, want_bytes.data());
  std::vector<uint8_t> image(want_bytes.size());
  v2::decode_latents_qwenimage(*tower.rt, latents.data(), h, w, image.data());
  int worst = 0;
  for (size_t i = 0; i < image.size(); ++i) worst = std::max(worst, std::abs(image[i] - want_bytes[i]));
  EXPECT_LE(worst, 1);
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
