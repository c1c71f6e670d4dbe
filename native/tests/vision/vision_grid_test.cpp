// Grid fitting, patch order and the position-table resampling, and the resize
// export on an attached tower; the independent resize cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/test_paths.h"
#include "support/tiny_vision.h"
#include "support/vision_cases.h"
#include "tembrisol.h"
#include "vision/vision_grid.h"

namespace {

using namespace tembrisol::test;
namespace v2 = tembrisol::v2;

v2::ClipVisionParams params(uint32_t patch, uint32_t image_size, uint32_t width) {
  v2::ClipVisionParams p;
  p.patch_size = patch;
  p.spatial_merge_size = 2;
  p.image_size = image_size;
  p.embedding_length = width;
  return p;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(VisionGrid, SmartResizeExamples) {
  const v2::ClipVisionParams p = params(16, 768, 8);
  struct Case {
    uint32_t width, height, min_tokens, max_tokens;
    uint32_t fitted_width, fitted_height, tokens;
  };
  const Case cases[] = {
      {1000, 700, 1, 4096, 992, 704, 682},
      {4000, 3000, 1, 4096, 2336, 1760, 4015},  // shrunk by sqrt(12e6 / 4194304)
      {80, 80, 1, 4096, 96, 96, 9},             // 2.5 rounds away from zero
      {48, 48, 1, 4096, 64, 64, 4},
      {10, 10, 1, 4096, 32, 32, 1},             // at least one merge unit per side
      {64, 64, 16, 4096, 128, 128, 16},         // grown to the minimum
      {20000, 10, 1, 4096, 20000, 32, 625},     // a thin strip keeps one unit of height
  };
  for (const Case& c : cases) {
    const v2::ResizeGrid g = v2::smart_resize_grid(p, c.width, c.height, c.min_tokens, c.max_tokens);
    EXPECT_EQ(g.width, c.fitted_width) << c.width << "x" << c.height;
    EXPECT_EQ(g.height, c.fitted_height) << c.width << "x" << c.height;
    EXPECT_EQ(g.patch_columns, c.fitted_width / 16);
    EXPECT_EQ(g.patch_rows, c.fitted_height / 16);
    EXPECT_EQ(g.tokens, c.tokens) << c.width << "x" << c.height;
  }
  EXPECT_EQ(failure_of([&] { v2::smart_resize_grid(p, 0, 100, 1, 4096); }), "image has no pixels: the image is 0 x 100");
  EXPECT_EQ(failure_of([&] { v2::smart_resize_grid(p, 100, 0, 1, 4096); }), "image has no pixels: the image is 100 x 0");
  // A minimum near 2^32 tokens grows a one-pixel strip past 32-bit sides.
  EXPECT_EQ(failure_of([&] { v2::smart_resize_grid(p, 1, 4000000000u, 4000000000u, 4000000000u); }),
            "image does not fit the vision grid");
}

// Long thin images, sides up to 2^32 - 1, and minimums above the area or the
// maximum: the grid never holds more tokens than the maximum. Where the
// rounded sides pass the maximum, the fit scales the image to the maximum's
// area: no side comes out longer than its scaled length or one merge unit,
// whichever is more (the scale may lengthen a side past its rounded length:
// 48 x 300 rounds to 64 x 288, 18 tokens, and fits 16 as 32 x 320), and the
// cut after a one-unit side only shortens the other.
TEST(VisionGrid, ExtremeSidesStayWithinTheMaximum) {
  const v2::ClipVisionParams p = params(16, 768, 8);
  constexpr uint32_t kMax = UINT32_MAX;
  struct Case {
    uint32_t width, height, min_tokens, max_tokens;
    uint32_t fitted_width, fitted_height, tokens;
  };
  const Case cases[] = {
      {1000000, 1, 1, 4096, 131072, 32, 4096},  // the long side cut to 4096 units
      {1, 1000000, 1, 4096, 32, 131072, 4096},
      {200000, 1, 1, 4096, 131072, 32, 4096},
      {kMax, 1, 1, 4096, 131072, 32, 4096},
      {1, kMax, 1, 4096, 32, 131072, 4096},
      {kMax, 31, 1, 4096, 131072, 32, 4096},
      {kMax, kMax, 1, 4096, 2048, 2048, 4096},
      {kMax, kMax, 1, kMax, 2097120, 2097120, 4294836225u},
      {32, 131072, 1, 4096, 32, 131072, 4096},  // exactly the maximum
      {16, 131056, 1, 4096, 32, 131072, 4096},  // rounds up to the maximum
      {16, 131088, 1, 4096, 32, 131072, 4096},  // rounds to one unit past it
      {5000, 3000, 1, 1, 32, 32, 1},
      // A minimum above what the area gives grows the image up to the maximum.
      {1000, 1, 4096, 4096, 64736, 64, 4046},
      {1, kMax, 4096, 4096, 32, 131072, 4096},
      {1000, 1000, 4096, 4096, 2048, 2048, 4096},
      {64, 64, 100, 10, 96, 96, 9},  // a minimum above the maximum counts as the maximum
      {48, 300, 1, 16, 32, 320, 10},  // scaled up to the maximum's area: past its rounded 288
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", tokens " +
                 std::to_string(c.min_tokens) + " to " + std::to_string(c.max_tokens));
    const v2::ResizeGrid g = v2::smart_resize_grid(p, c.width, c.height, c.min_tokens, c.max_tokens);
    EXPECT_EQ(g.width, c.fitted_width);
    EXPECT_EQ(g.height, c.fitted_height);
    EXPECT_EQ(g.tokens, c.tokens);
    EXPECT_LE(g.tokens, c.max_tokens);
    EXPECT_EQ(uint64_t{g.patch_columns} * g.patch_rows, uint64_t{g.tokens} * 4);
    const auto rounded = [](uint64_t side) { return std::max<uint64_t>((side + 16) / 32, 1) * 32; };
    if (rounded(c.width) * rounded(c.height) > uint64_t{c.max_tokens} * 32 * 32) {
      const double scale =
          std::sqrt(static_cast<double>(c.max_tokens) * 32 * 32 / (static_cast<double>(c.width) * c.height));
      const auto longest = [&](uint32_t side) { return std::max(side * scale, 32.0) * (1 + 1e-12); };
      EXPECT_LE(g.width, longest(c.width));
      EXPECT_LE(g.height, longest(c.height));
    }
  }
  EXPECT_EQ(failure_of([&] { v2::smart_resize_grid(p, 100, 100, 1, 0); }),
            "the vision grid needs a maximum of at least 1 token: max_tokens is 0");
}

TEST(VisionGrid, PatchesGoWindowByWindow) {
  const v2::ClipVisionParams p = params(16, 64, 8);
  std::vector<float> pixels(64 * 64 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i);
  const v2::PatchGrid g = v2::patchify_image(p, pixels.data(), 64, 64);
  EXPECT_EQ(g.rows, (std::vector<int32_t>{0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}));
  EXPECT_EQ(g.columns, (std::vector<int32_t>{0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3}));
  ASSERT_EQ(g.values.size(), 16u * 3 * 256);
  // Channel-major inside a patch: patch 5 is row 0, column 3; its G channel,
  // pixel row 2, column 7.
  const size_t patch = 5, k = 1, y = 2, x = 7;
  const size_t pixel = ((0 * 16 + y) * 64 + (3 * 16 + x)) * 3 + k;
  EXPECT_EQ(g.values[patch * 768 + (k * 16 + y) * 16 + x], pixels[pixel]);
  EXPECT_EQ(failure_of([&] { v2::patchify_image(p, pixels.data(), 1000, 704); }),
            "image sides must be multiples of the merged patch: the image is 1000 x 704, the merged patch 32 x 32 pixels");
}

TEST(VisionGrid, PositionTableResampling) {
  const uint32_t w = 3;
  const v2::ClipVisionParams p = params(16, 64, w);  // a 4 x 4 table
  std::vector<float> table(16 * w);
  for (size_t i = 0; i < table.size(); ++i) table[i] = std::sin(static_cast<float>(i)) * 3.0f;

  // The table's own size: every weight but w00 is 0, so the rows come back
  // in window-major order exactly.
  const std::vector<float> same = v2::resample_position_table(p, table, 4, 4);
  const int order[16][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3},
                            {2, 0}, {2, 1}, {3, 0}, {3, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}};
  for (int g = 0; g < 16; ++g) {
    for (uint32_t j = 0; j < w; ++j) {
      ASSERT_EQ(same[g * w + j], table[(order[g][0] * 4 + order[g][1]) * w + j]) << g;
    }
  }

  // Two rows by six columns: corners land on the table's corners, inner
  // columns blend two neighbours.
  const std::vector<float> wide = v2::resample_position_table(p, table, 6, 2);
  const auto T = [&](int a, int b, uint32_t j) { return double(table[(a * 4 + b) * w + j]); };
  // Patch 4 in window-major order is row 0, column 2: x = 2 * 3 / 5 = 1.2.
  for (uint32_t j = 0; j < w; ++j) {
    EXPECT_NEAR(wide[4 * w + j], 0.8 * T(0, 1, j) + 0.2 * T(0, 2, j), 1e-6);
    EXPECT_NEAR(wide[11 * w + j], T(3, 3, j), 1e-6);  // row 1, column 5
  }
}

TEST(VisionGrid, ResizeExportOnAnAttachedTower) {
  TinyModelSpec text = tiny_qwen35_dense();
  OwnedModel m(write_tiny_model(text, "resize.gguf"));
  ASSERT_NE(m.model, nullptr);
  VisionResize out{};
  EXPECT_EQ(tembrisol_v2_vision_resize(m.model, 100, 70, 0, 0, &out), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(),
               "no vision tower is attached: attach the model's projector with tembrisol_v2_model_attach_vision");
  ASSERT_EQ(tembrisol_v2_model_attach_vision(m.model, write_tiny_vision(TinyVisionSpec{}, "resize.mmproj.gguf").c_str()),
            0)
      << tembrisol_v2_last_error();
  // Patch 4, merge 2: units of 8 pixels. 0 limits mean 1 and 4096.
  ASSERT_EQ(tembrisol_v2_vision_resize(m.model, 100, 70, 0, 0, &out), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(out.width, 104u);
  EXPECT_EQ(out.height, 72u);
  EXPECT_EQ(out.merged_columns, 13u);
  EXPECT_EQ(out.merged_rows, 9u);
  EXPECT_EQ(out.tokens, 117u);
  ASSERT_EQ(tembrisol_v2_vision_resize(m.model, 8, 8, 0, 0, &out), 0);
  EXPECT_EQ(out.tokens, 1u);
  ASSERT_EQ(tembrisol_v2_vision_resize(m.model, 1024, 1024, 0, 0, &out), 0);  // 16384 tokens unlimited
  EXPECT_EQ(out.tokens, 4096u);
  // Thin and huge images on the export's default maximum: units of 8 pixels.
  struct Extreme {
    uint32_t width, height, fitted_width, fitted_height;
  };
  for (const Extreme& e : {Extreme{1000000, 1, 32768, 8}, Extreme{1, UINT32_MAX, 8, 32768},
                           Extreme{UINT32_MAX, UINT32_MAX, 512, 512}}) {
    ASSERT_EQ(tembrisol_v2_vision_resize(m.model, e.width, e.height, 0, 0, &out), 0) << tembrisol_v2_last_error();
    EXPECT_EQ(out.width, e.fitted_width) << e.width << " x " << e.height;
    EXPECT_EQ(out.height, e.fitted_height) << e.width << " x " << e.height;
    EXPECT_EQ(out.tokens, 4096u) << e.width << " x " << e.height;
    EXPECT_EQ(out.merged_columns * out.merged_rows, out.tokens);
  }
  EXPECT_EQ(tembrisol_v2_vision_resize(m.model, 0, 70, 0, 0, &out), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "image has no pixels: the image is 0 x 70");
  EXPECT_EQ(tembrisol_v2_vision_resize(m.model, 10, 10, 0, 0, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid vision resize arguments: out is null");
}

// The export's maximum is the most image tokens a prompt admits; the
// maximum is a hard cap, the minimum a floor the fit aims for (an aspect
// that no grid of exactly min = max tokens has ends below it).
TEST(VisionGrid, ResizeExportTokenLimits) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "resize_limits.gguf"));
  ASSERT_NE(m.model, nullptr);
  ASSERT_EQ(tembrisol_v2_model_attach_vision(
                m.model, write_tiny_vision(TinyVisionSpec{}, "resize_limits.mmproj.gguf").c_str()),
            0)
      << tembrisol_v2_last_error();
  const std::string range = ", outside 0..1048576 (the image tokens of the largest image a prompt admits; 0 stands "
                            "for 4096)";
  struct Case {
    uint32_t width, height, min_tokens, max_tokens;
    uint32_t tokens;    // when accepted
    std::string error;  // when refused
  };
  const Case cases[] = {
      {50000, 50000, 0, 1048576, 1048576, ""},
      {50000, 50000, 0, 1048577, 0, "invalid vision resize arguments: max_tokens is 1048577" + range},
      {50000, 50000, 0, 4000000, 0, "invalid vision resize arguments: max_tokens is 4000000" + range},
      {100, 70, 0, UINT32_MAX, 0, "invalid vision resize arguments: max_tokens is 4294967295" + range},
      {1000, 1, 4096, 4096, 4046, ""},  // units of 8 pixels: 2023 x 2, below the floor
      {1000, 1, 2048, 4096, 2864, ""},  // room under the cap: the floor is reached (1432 x 2)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", tokens " +
                 std::to_string(c.min_tokens) + " to " + std::to_string(c.max_tokens));
    VisionResize out{};
    const int status = tembrisol_v2_vision_resize(m.model, c.width, c.height, c.min_tokens, c.max_tokens, &out);
    if (!c.error.empty()) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(tembrisol_v2_last_error(), c.error);
      continue;
    }
    ASSERT_EQ(status, 0) << tembrisol_v2_last_error();
    EXPECT_EQ(out.tokens, c.tokens);
    EXPECT_EQ(out.merged_columns * out.merged_rows, out.tokens);
  }
}

TEST(VisionGrid, IndependentResizeCases) {
  const std::string dir = vision_fixture_dir();
  if (dir.empty()) GTEST_SKIP() << shared_fixture_absent("fixtures/vision/resize.cases.jsonl");
  OwnedModel m(dir + "qwen35-vl.gguf");
  ASSERT_NE(m.model, nullptr);
  ASSERT_EQ(tembrisol_v2_model_attach_vision(m.model, (dir + "vision-f32.mmproj.gguf").c_str()), 0)
      << tembrisol_v2_last_error();
  const std::vector<ResizeCase> cases = load_resize_cases(dir + "resize.cases.jsonl");
  ASSERT_FALSE(cases.empty());
  for (const ResizeCase& c : cases) {
    VisionResize out{};
    ASSERT_EQ(tembrisol_v2_vision_resize(m.model, c.width, c.height, c.min_tokens, c.max_tokens, &out), 0)
        << c.name << ": " << tembrisol_v2_last_error();
    EXPECT_EQ(out.width, c.fitted_width) << c.name;
    EXPECT_EQ(out.height, c.fitted_height) << c.name;
    EXPECT_EQ(out.merged_columns, c.merged_columns) << c.name;
    EXPECT_EQ(out.merged_rows, c.merged_rows) << c.name;
    EXPECT_EQ(out.tokens, c.tokens) << c.name;
  }
}

}  // namespace
