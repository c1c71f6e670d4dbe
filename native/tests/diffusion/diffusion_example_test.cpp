// The image host: a picture generated from a prompt on each of the shared
// fixture's towers, written as a PNG whose pixels are the bytes the generate
// export gives for the same tokens, with a progress line per step (the last
// one too) and one for the decode; on the tiny towers it writes itself when
// given none; its usage and its refusal of an output it cannot write.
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
    const char* last_step;  // the last progress line
    float shift;
  };
  const Case cases[] = {
      // Z-Image's last step has two equal sigmas: the host reports it itself.
      {"zimage", 48, 32, 3, 3, "prompt: 9 tokens; 48x32, 3 steps, shift 3, seed 11\n",
       "step 3/3  0.00 s (the schedule's last two sigmas are equal: nothing to do)\n", 3.0f},
      {"qwenimage21", 64, 32, 2, 4, "prompt: 9 tokens; 64x32, 2 steps, shift 0, seed 11\n", "step 2/2", 0.0f},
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
    for (const char* line : {c.settings, "step 1/", c.last_step, "decoding the latents into ", "decoded in ", "wrote "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_LT(out.find(c.last_step), out.find("decoding the latents into ")) << out;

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

// Without a tower the host writes a tiny one of the family asked for and runs
// on it; --rgb leaves out the Qwen-Image autoencoder's fourth channel, which
// otherwise becomes the PNG's alpha.
TEST(DiffusionExampleTiny, HostRunsItsOwnTowersAndWritesRgbOnRequest) {
  const std::string dir = temp_dir();
  int status = 0;
  const std::string zimage = run_image_host("--model-dir " + dir + "/z --steps 2 --out " + dir + "/z.png", status);
  ASSERT_EQ(status, 0) << zimage;
  for (const char* line : {"wrote a tiny Z-Image tower into ", "64x64, 2 steps", "step 1/2",
                           "step 2/2  0.00 s (the schedule's last two sigmas are equal", "decoding the latents",
                           "(64x64, RGB)"}) {
    EXPECT_NE(zimage.find(line), std::string::npos) << line << "\n" << zimage;
  }
  const std::string tower = "--tiny qwen-image --model-dir " + dir + "/q --steps 2 ";
  const std::string rgba = run_image_host(tower + "--out " + dir + "/rgba.png", status);
  ASSERT_EQ(status, 0) << rgba;
  const std::string rgb = run_image_host(tower + "--rgb --out " + dir + "/rgb.png", status);
  ASSERT_EQ(status, 0) << rgb;
  EXPECT_NE(rgba.find("wrote a tiny Qwen-Image 2.1 tower"), std::string::npos) << rgba;
  EXPECT_NE(rgb.find("using the tiny Qwen-Image 2.1 tower"), std::string::npos) << rgb;
  EXPECT_NE(rgba.find("step 2/2"), std::string::npos) << rgba;
  uint32_t width = 0, height = 0, channels = 0;
  const std::vector<uint8_t> four = read_png(dir + "/rgba.png", width, height, channels);
  ASSERT_EQ(channels, 4u);
  ASSERT_EQ(four.size(), 64u * 64u * 4u);
  const std::vector<uint8_t> three = read_png(dir + "/rgb.png", width, height, channels);
  ASSERT_EQ(channels, 3u);
  std::vector<uint8_t> without_alpha;
  for (size_t p = 0; p < four.size(); p += 4) without_alpha.insert(without_alpha.end(), &four[p], &four[p] + 3);
  EXPECT_EQ(three, without_alpha);
}

// The usage needs no library; an output that cannot be written is refused
// before any model is opened or written.
TEST(DiffusionExampleTiny, HostExplainsItselfAndChecksTheOutputFirst) {
  int status = 0;
  const std::string help =
      run_command(std::string(TEMBRISOL_IMAGE_HOST_PATH) + " --help --library /nonexistent.so 2>&1", status);
  EXPECT_EQ(status, 0) << help;
  EXPECT_NE(help.find("usage: tembrisol_image"), std::string::npos) << help;
  EXPECT_NE(help.find("--rgb"), std::string::npos) << help;
  const std::string dir = temp_dir();
  const std::string missing = run_image_host("--model-dir " + dir + "/t --out " + dir + "/absent/x.png", status);
  EXPECT_NE(status, 0);
  EXPECT_NE(missing.find("cannot write --out " + dir + "/absent/x.png: the folder " + dir + "/absent does not exist"),
            std::string::npos)
      << missing;
  EXPECT_EQ(missing.find("wrote a tiny"), std::string::npos) << missing;
  const std::string folder = run_image_host("--model-dir " + dir + "/t --out " + dir, status);
  EXPECT_NE(status, 0);
  EXPECT_NE(folder.find("is a folder; name a .png file"), std::string::npos) << folder;
}

#endif

}  // namespace
}  // namespace tembrisol::test
