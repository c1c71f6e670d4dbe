// The host-side pieces of the Qwen-Image 2.1 tower: the sigma schedule with
// its resolution shift and one-step case, the seeded noise, the rope
// positions and timestep sinusoids, the tiling and seam blending of the
// decode, and the conversion to bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/diffusion_noise.h"
#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_generate.h"
#include "diffusion/qwenimage_step.h"
#include "diffusion/qwenimage_tower.h"
#include "diffusion/vae_tiling.h"
#include "support/diffusion_fixture.h"
#include "text/json.h"

namespace tembrisol::test {
namespace {

TEST(QwenImageSchedule, ShiftStretchAndOneStep) {
  // 1024 x 1024 at 16 pixels per latent: 4096 tokens, mu about 0.6935, a
  // shift of about 2.0. Two steps keep 1 first and stretch the last to 0.02.
  const std::vector<float> derived = v2::qwenimage_sigma_schedule(2, 0.0f, 4096);
  EXPECT_EQ(derived, (std::vector<float>{1.0f, 0.02f, 0.0f}));
  // With four steps the middle values show the shift: t = k / (1 / b - 1 + k).
  const std::vector<float> four = v2::qwenimage_sigma_schedule(4, 0.0f, 4096);
  const double k = std::exp(static_cast<double>((4096.0f - 256.0f) * 0.39999998f / 7936.0f + 0.5f));
  EXPECT_NEAR(k, 2.0, 2e-3);
  auto shifted = [](double b, double k) { return k / (1.0 / b - 1.0 + k); };
  const double last = shifted(0.25, k);
  const double stretch = (1.0 - last) / (1.0 - static_cast<double>(0.02f));
  ASSERT_EQ(four.size(), 5u);
  EXPECT_EQ(four[0], 1.0f);
  EXPECT_EQ(four[1], static_cast<float>(1.0 - (1.0 - shifted(0.75, k)) / stretch));
  EXPECT_EQ(four[3], 0.02f);
  EXPECT_EQ(four[4], 0.0f);
  // A positive shift is used as given; zero and below derive it.
  EXPECT_EQ(v2::qwenimage_sigma_schedule(4, 3.0f, 4096)[1],
            static_cast<float>(1.0 - (1.0 - shifted(0.75, 3.0)) / ((1.0 - shifted(0.25, 3.0)) / 0.98000000044703484)));
  EXPECT_EQ(v2::qwenimage_sigma_schedule(4, -1.0f, 4096), four);
  // One step: [1, 0], not the 0 / 0 of the stretch.
  EXPECT_EQ(v2::qwenimage_sigma_schedule(1, 0.0f, 4096), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(v2::qwenimage_sigma_schedule(1, 3.0f, 1), (std::vector<float>{1.0f, 0.0f}));
}

TEST(QwenImageSchedule, SigmasAndNoiseMatchTheFixture) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("qwenimage21", &why)) GTEST_SKIP() << why;
  for (const char* name : {"generate-32x32-s3-seed42", "generate-64x32-s2-seed5"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const int steps = static_cast<int>(fixture.number(c, "steps"));
    const int tokens = static_cast<int>(fixture.number(c, "width") / 16 * fixture.number(c, "height") / 16);
    std::vector<float> want;
    for (const v2::JsonValue& v : v2::json_member(c, "sigmas").elements) {
      want.push_back(static_cast<float>(v2::json_number(v, 0.0)));
    }
    const std::vector<float> got =
        v2::qwenimage_sigma_schedule(steps, static_cast<float>(fixture.number(c, "shift")), tokens);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    const std::vector<float> noise = fixture.floats(c, "noise");
    std::vector<float> drawn(noise.size());
    v2::fill_gaussian_noise(static_cast<uint64_t>(fixture.number(c, "seed")), drawn.data(), drawn.size());
    EXPECT_EQ(drawn, noise);
  }
}

TEST(QwenImageNoise, OddCountsDropTheLastSine) {
  std::vector<float> four(4), three(3);
  v2::fill_gaussian_noise(0, four.data(), 4);
  v2::fill_gaussian_noise(0, three.data(), 3);
  EXPECT_EQ(std::vector<float>(four.begin(), four.begin() + 3), three);
  // Seed 0 starts from the state 0x9E3779B97F4A7C15, not from 0.
  std::vector<float> other(4);
  v2::fill_gaussian_noise(0x9E3779B97F4A7C15ull, other.data(), 4);
  EXPECT_NE(other, four);
}

TEST(QwenImagePositions, CaptionRowsThenCentredPixels) {
  // Caption rows (i, i, i); pixels (caption rows, y - ceil(H / 2), x -
  // ceil(W / 2)): odd 5 gives -3 .. 1, even 4 gives -2 .. 1.
  const std::vector<int32_t> p = v2::fill_qwenimage_positions(2, 5, 4);
  ASSERT_EQ(p.size(), 3u * (2 + 20));
  EXPECT_EQ(std::vector<int32_t>(p.begin(), p.begin() + 6), (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  std::vector<int32_t> rows, columns;
  for (size_t r = 2; r < 22; ++r) {
    EXPECT_EQ(p[3 * r], 2);
    rows.push_back(p[3 * r + 1]);
    columns.push_back(p[3 * r + 2]);
  }
  EXPECT_EQ(rows.front(), -3);
  EXPECT_EQ(rows.back(), 1);
  EXPECT_EQ(columns.front(), -2);
  EXPECT_EQ(columns.back(), 1);
  EXPECT_EQ((std::vector<int32_t>(columns.begin(), columns.begin() + 4)), (std::vector<int32_t>{-2, -1, 0, 1}));
  EXPECT_EQ(v2::fill_qwenimage_positions(3, 1, 1), (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, -1, -1}));
}

TEST(QwenImageTimestep, SinusoidsCosinesFirstAndEqualRowsAtZero) {
  const auto zero = v2::qwenimage_timestep_sinusoids(0.0f, 1000.0f);
  for (int j = 0; j < 128; ++j) {
    EXPECT_EQ(zero[static_cast<size_t>(j)], 1.0f);
    EXPECT_EQ(zero[static_cast<size_t>(128 + j)], 0.0f);
  }
  EXPECT_TRUE(std::equal(zero.begin(), zero.begin() + 256, zero.begin() + 256));
  // j = 0 turns by 1000 sigma; j = 64 by 1000 sigma / 100.
  const auto half = v2::qwenimage_timestep_sinusoids(0.5f, 1000.0f);
  EXPECT_EQ(half[0], static_cast<float>(std::cos(500.0)));
  EXPECT_EQ(half[128], static_cast<float>(std::sin(500.0)));
  EXPECT_FLOAT_EQ(half[64], static_cast<float>(std::cos(5.0)));
  EXPECT_EQ(half[256], 1.0f);
}

struct SeenTile {
  int32_t row, column, height, width;
};

// Each fake tile is constant: 10 x its tile row + its tile column, so the
// image shows which tiles each pixel came from and the blend ramps. The
// latents hold 1000 y + x, so a tile's first value says where it starts.
std::vector<float> assemble(int32_t h, int32_t w, std::vector<SeenTile>* seen) {
  v2::DiffusionRuntime rt;
  rt.qwen_image.reset(new v2::QwenImage21Tower());
  rt.qwen_image->image_channels = 1;
  std::vector<float> latents(static_cast<size_t>(h) * w);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) latents[static_cast<size_t>(y * w + x)] = 1000.0f * y + x;
  }
  std::vector<float> planes(256 * latents.size(), NAN);
  v2::decode_vae_tiles(v2::qwenimage_vae_tiling(rt), latents.data(), 1, h, w,
                       [&](const float* tile, int32_t th, int32_t tw, float* out) {
                         const int32_t row = static_cast<int32_t>(tile[0]) / 1000;
                         const int32_t column = static_cast<int32_t>(tile[0]) % 1000;
                         seen->push_back({row, column, th, tw});
                         const float value = 10.0f * static_cast<float>(row / 24) + static_cast<float>(column / 24);
                         std::fill_n(out, 256LL * th * tw, value);
                       },
                       planes.data());
  return planes;
}

TEST(QwenImageTiling, ThirtyThreeRowsTakeTwoTileRowsAndBlendTheSeams) {
  std::vector<SeenTile> tiles;
  const std::vector<float> image = assemble(33, 32, &tiles);
  ASSERT_EQ(tiles.size(), 4u);
  const SeenTile want[] = {{0, 0, 32, 32}, {0, 24, 32, 8}, {24, 0, 9, 32}, {24, 24, 9, 8}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tiles[i].row, want[i].row);
    EXPECT_EQ(tiles[i].column, want[i].column);
    EXPECT_EQ(tiles[i].height, want[i].height);
    EXPECT_EQ(tiles[i].width, want[i].width);
  }
  const int64_t columns = 512;
  auto at = [&](int64_t y, int64_t x) { return image[static_cast<size_t>(y * columns + x)]; };
  for (float v : image) ASSERT_FALSE(std::isnan(v));
  // The first tile row gives 384 pixel rows, the second 144; columns 384
  // and 128. Horizontal seams blend over 128 columns of the right tile.
  EXPECT_EQ(at(0, 0), 0.0f);
  EXPECT_EQ(at(383, 383), 0.0f);
  EXPECT_EQ(at(0, 384), 0.0f);
  EXPECT_EQ(at(0, 384 + 64), 0.5f);
  EXPECT_EQ(at(0, 511), 127.0f / 128.0f);
  // The second tile row blends with the first over its top 128 rows.
  EXPECT_EQ(at(384, 0), 0.0f);
  EXPECT_EQ(at(384 + 32, 0), 2.5f);
  EXPECT_EQ(at(384 + 128, 0), 10.0f);
  EXPECT_EQ(at(527, 383), 10.0f);
  // Below the seam, the right tile (11) blends with its left neighbour (10).
  EXPECT_EQ(at(527, 384 + 64), 10.5f);
}

TEST(QwenImageTiling, SmallImagesAreOneTileAndWideOnesBlendOver128Columns) {
  std::vector<SeenTile> tiles;
  const std::vector<float> one = assemble(32, 32, &tiles);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(one.back(), 0.0f);  // all 512 x 512 pixels from the single tile

  tiles.clear();
  const std::vector<float> wide = assemble(2, 40, &tiles);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[1].column, 24);
  EXPECT_EQ(tiles[1].width, 16);
  // min(128, 512, 256) = 128 columns of blend, then the right tile alone.
  EXPECT_EQ(wide[384 + 32], 0.25f);
  EXPECT_EQ(wide[384 + 128], 1.0f);
  EXPECT_EQ(wide[639], 1.0f);
}

TEST(QwenImageBytes, ClampRoundAndNaN) {
  struct Case {
    float value;
    uint8_t byte;
  };
  const Case cases[] = {{1.0f, 255},  {2.0f, 255}, {-1.0f, 0}, {-3.0f, 0}, {0.0f, 128},
                        {std::numeric_limits<float>::quiet_NaN(), 0}, {0.5f, 191}, {-0.5f, 64}};
  std::vector<float> planes;
  for (const Case& c : cases) planes.push_back(c.value);
  // Two channels interleave: the second plane is the first reversed.
  const size_t n = planes.size();
  for (size_t i = 0; i < n; ++i) planes.push_back(planes[n - 1 - i]);
  std::vector<uint8_t> bytes(2 * n);
  v2::qwenimage_planes_to_bytes(planes.data(), 2, static_cast<int64_t>(n), bytes.data());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(bytes[2 * i], cases[i].byte) << cases[i].value;
    EXPECT_EQ(bytes[2 * i + 1], cases[n - 1 - i].byte) << cases[n - 1 - i].value;
  }
}

}  // namespace
}  // namespace tembrisol::test
