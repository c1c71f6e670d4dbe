// The image host: a picture generated from a prompt on each of the shared
// fixture's towers, written as a PNG whose pixels are the bytes the generate
// export gives for the same tokens, with a progress line per step.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diffusion/diffusion_export_support.h"
#include "diffusion/diffusion_fixture_runs.h"
#include "support/run_command.h"
#include "support/test_paths.h"

#ifdef TEMBRISOL_TEST_IMAGE_HOST
#include <png.h>
#endif

namespace tembrisol::test {
namespace {

#ifdef TEMBRISOL_TEST_IMAGE_HOST

// The host's standard output and error, and its exit status. Models open
// with float32 import and no pack cache, as the fixture's checker opens them.
std::string run_image_host(const std::string& arguments, int& status) {
  const std::string command = std::string("TEMBRISOL_HF_QUANT=F32 TEMBRISOL_HF_CACHE=off ") +
                              TEMBRISOL_IMAGE_HOST_PATH + " --library " + TEMBRISOL_LIBRARY_PATH + " " + arguments +
                              " 2>&1";
  return run_command(command, status);
}

// The PNG's pixels in the file's own format (gray, RGB or RGBA by its
// channel count); empty when it cannot be read.
std::vector<uint8_t> read_png(const std::string& path, uint32_t& width, uint32_t& height, uint32_t& channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  channels = PNG_IMAGE_PIXEL_CHANNELS(image.format);
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

using DiffusionExample = DiffusionExportTest;

// Both towers: Z-Image pictures are RGB, the fixture's Qwen-Image autoencoder
// gives four bytes a pixel, which the host writes as RGBA.
TEST_F(DiffusionExample, HostWritesThePngOfTheGeneration) {
  struct Case {
    const char* tower;
    uint32_t width, height, steps, channels;
    const char* settings;      // the host's line for the request
    const char* last_step;     // the last progress line
    const char* skipped_step;  // a step whose two sigmas are equal (none: null)
    float shift;
  };
  const Case cases[] = {
      {"zimage", 48, 32, 3, 3, "prompt: 9 tokens; 48x32, 3 steps, shift 3, seed 11\n", "step 2/3", "step 3/3", 3.0f},
      {"qwenimage21", 64, 32, 2, 4, "prompt: 9 tokens; 64x32, 2 steps, shift 0, seed 11\n", "step 2/2", nullptr,
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tower);
    FixtureTower tower;
    std::string why;
    if (!tower.open(c.tower, &why)) GTEST_SKIP() << why;
    const std::string png = temp_dir() + "/fox-" + c.tower + ".png";
    int status = 0;
    const std::string out = run_image_host("--tower " + tower.fixture().dir() + " --prompt \"a red fox\" --width " +
                                               std::to_string(c.width) + " --height " + std::to_string(c.height) +
                                               " --steps " + std::to_string(c.steps) + " --seed 11 --out " + png,
                                           status);
    ASSERT_EQ(status, 0) << out;
    for (const char* line : {c.settings, "step 1/", c.last_step, "wrote "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    if (c.skipped_step != nullptr) {
      EXPECT_EQ(out.find(c.skipped_step), std::string::npos) << out;
    }

    // The same tokens (the fixture's vocabularies have no chat-turn tokens)
    // through the export.
    uint64_t count = 0;
    std::vector<uint32_t> tokens(64);
    const TembrisolV2Model* encoder = tower.rt()->text_encoder;
    ASSERT_EQ(tembrisol_v2_tokenize(encoder, "a red fox", tokens.data(), tokens.size(), &count), 0);
    ASSERT_EQ(count, 9u);
    std::vector<uint8_t> want(static_cast<size_t>(c.width) * c.height * c.channels);
    ASSERT_EQ(tembrisol_v2_diffusion_generate(tower.rt(), tokens.data(), count, 0, c.width, c.height, c.steps, c.shift,
                                              11, nullptr, nullptr, nullptr, want.data()),
              0)
        << tembrisol_v2_last_error();
    uint32_t width = 0, height = 0, channels = 0;
    EXPECT_EQ(read_png(png, width, height, channels), want);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(channels, c.channels);
  }
}

#endif

}  // namespace
}  // namespace tembrisol::test
