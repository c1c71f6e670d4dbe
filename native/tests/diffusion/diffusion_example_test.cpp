// The image host: a picture generated from a prompt on the shared fixture's
// Z-Image tower, written as a PNG whose pixels are the bytes the generate
// export gives for the same tokens, with a progress line per step.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diffusion/diffusion_export_support.h"
#include "diffusion/diffusion_fixture_runs.h"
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
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  status = pclose(pipe);
  return out;
}

std::vector<uint8_t> read_png(const std::string& path, uint32_t& width, uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

using DiffusionExample = DiffusionExportTest;

TEST_F(DiffusionExample, HostWritesThePngOfTheGeneration) {
  FixtureTower tower;
  std::string why;
  if (!tower.open("zimage", &why)) GTEST_SKIP() << why;
  const std::string png = temp_dir() + "/fox.png";
  int status = 0;
  const std::string out = run_image_host("--tower " + tower.fixture().dir() +
                                             " --prompt \"a red fox\" --width 48 --height 32 --steps 3 --seed 11"
                                             " --out " + png,
                                         status);
  ASSERT_EQ(status, 0) << out;
  for (const char* line : {"prompt: 9 tokens; 48x32, 3 steps, shift 3, seed 11\n", "step 1/3", "step 2/3",
                           "wrote " }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The last step is skipped (its two sigmas are 0).
  EXPECT_EQ(out.find("step 3/3"), std::string::npos) << out;

  // The same tokens (the fixture's vocabulary has no chat-turn tokens)
  // through the export.
  uint64_t count = 0;
  std::vector<uint32_t> tokens(64);
  const TembrisolV2Model* encoder = tower.rt()->text_encoder;
  ASSERT_EQ(tembrisol_v2_tokenize(encoder, "a red fox", tokens.data(), tokens.size(), &count), 0);
  ASSERT_EQ(count, 9u);
  std::vector<uint8_t> want(48 * 32 * 3);
  ASSERT_EQ(tembrisol_v2_diffusion_generate(tower.rt(), tokens.data(), count, 0, 48, 32, 3, 3.0f, 11, nullptr, nullptr,
                                            nullptr, want.data()),
            0)
      << tembrisol_v2_last_error();
  uint32_t width = 0, height = 0;
  EXPECT_EQ(read_png(png, width, height), want);
  EXPECT_EQ(width, 48u);
  EXPECT_EQ(height, 32u);
}

#endif

}  // namespace
}  // namespace tembrisol::test
