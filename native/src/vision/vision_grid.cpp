#include "vision/vision_grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "errors/arguments.h"
#include "vision/vision_params.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Walks the patch grid in window-major order: visit(g, row, column).
template <typename Visit>
void window_major(uint32_t rows, uint32_t columns, uint32_t merge, Visit&& visit) {
  uint64_t g = 0;
  for (uint32_t wy = 0; wy < rows; wy += merge) {
    for (uint32_t wx = 0; wx < columns; wx += merge) {
      for (uint32_t dy = 0; dy < merge; ++dy) {
        for (uint32_t dx = 0; dx < merge; ++dx) visit(g++, wy + dy, wx + dx);
      }
    }
  }
}

std::string side_text(uint32_t width, uint32_t height) {
  return "the image is " + std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

std::string image_tokens_range_text(const char* name, uint64_t value, const char* zero_means) {
  return range_text(name, static_cast<long long>(value), 0, kMaxImageTokens) +
         " (the image tokens of the largest image a prompt admits; " + zero_means + ")";
}

void check_image_sides(const ClipVisionParams& p, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) fail("image has no pixels: " + side_text(width, height));
  const uint32_t u = p.patch_size * p.spatial_merge_size;
  if (u == 0 || width % u != 0 || height % u != 0) {
    fail("image sides must be multiples of the merged patch: " + side_text(width, height) + ", the merged patch " +
         std::to_string(u) + " x " + std::to_string(u) + " pixels");
  }
}

ResizeGrid smart_resize_grid(const ClipVisionParams& p, uint32_t width, uint32_t height, uint32_t min_tokens,
                             uint32_t max_tokens) {
  if (width == 0 || height == 0) fail("image has no pixels: " + side_text(width, height));
  // Every side keeps at least one merge unit, so no grid holds fewer tokens.
  if (max_tokens == 0) fail("the vision grid needs a maximum of at least 1 token: max_tokens is 0");
  const double f = static_cast<double>(p.patch_size) * p.spatial_merge_size;
  const double W = width, H = height;
  // std::round takes halves away from zero.
  double h = std::max(std::round(H / f) * f, f);
  double w = std::max(std::round(W / f) * f, f);
  const double most = static_cast<double>(max_tokens) * f * f;
  // The maximum wins over a minimum above it.
  const double least = static_cast<double>(std::min(min_tokens, max_tokens)) * f * f;
  const auto shrink = [&] {
    const double s = std::sqrt(W * H / most);
    h = std::max(std::floor(H / s / f) * f, f);
    w = std::max(std::floor(W / s / f) * f, f);
  };
  if (w * h > most) {
    shrink();
  } else if (w * h < least) {
    const double s = std::sqrt(least / (W * H));
    h = std::ceil(H * s / f) * f;
    w = std::ceil(W * s / f) * f;
    // Rounding both sides up can pass the maximum.
    if (w * h > most) shrink();
  }
  // The shrink keeps a side at one unit even where the scale puts it below,
  // and then the other side's scale stretches it past what the maximum
  // allows (and past its rounded length): cut it to what does fit. The short
  // side is at most sqrt(max_tokens) units here, so the long one keeps one.
  double columns = w / f, rows = h / f;
  if (columns * rows > max_tokens) {
    if (columns >= rows) {
      columns = std::floor(max_tokens / rows);
    } else {
      rows = std::floor(max_tokens / columns);
    }
    w = columns * f;
    h = rows * f;
  }
  // A minimum near 2^32 tokens can grow a thin image, and a maximum of 2^27
  // or more can leave a side rounded up to 2^32, past what the 32-bit fields
  // hold; converting such a side would be undefined.
  constexpr double kLargest = 4294967295.0;
  if (w > kLargest || h > kLargest) fail("image does not fit the vision grid");
  ResizeGrid g;
  g.width = static_cast<uint32_t>(w);
  g.height = static_cast<uint32_t>(h);
  g.patch_columns = g.width / p.patch_size;
  g.patch_rows = g.height / p.patch_size;
  // At most max_tokens, so it fits 32 bits.
  g.tokens = (g.patch_columns / p.spatial_merge_size) * (g.patch_rows / p.spatial_merge_size);
  return g;
}

PatchGrid patchify_image(const ClipVisionParams& p, const float* pixels, uint32_t width, uint32_t height) {
  const uint32_t P = p.patch_size, m = p.spatial_merge_size;
  check_image_sides(p, width, height);
  const uint32_t columns = width / P, rows = height / P;
  const uint64_t patches = static_cast<uint64_t>(columns) * rows;
  const uint64_t per_patch = 3ull * P * P;
  PatchGrid grid;
  grid.values.assign(patches * per_patch, 0.0f);
  grid.rows.assign(patches, 0);
  grid.columns.assign(patches, 0);
  window_major(rows, columns, m, [&](uint64_t g, uint32_t r, uint32_t c) {
    grid.rows[g] = static_cast<int32_t>(r);
    grid.columns[g] = static_cast<int32_t>(c);
    float* out = grid.values.data() + g * per_patch;
    for (uint32_t k = 0; k < 3; ++k) {
      for (uint32_t y = 0; y < P; ++y) {
        const float* line = pixels + ((static_cast<uint64_t>(r) * P + y) * width + static_cast<uint64_t>(c) * P) * 3;
        for (uint32_t x = 0; x < P; ++x) out[(k * P + y) * P + x] = line[x * 3 + k];
      }
    }
  });
  return grid;
}

std::vector<float> resample_position_table(const ClipVisionParams& p, const std::vector<float>& table,
                                           uint32_t patch_columns, uint32_t patch_rows) {
  const uint32_t S = patches_per_side(p);
  const uint64_t w = p.embedding_length;
  std::vector<float> out(static_cast<uint64_t>(patch_columns) * patch_rows * w, 0.0f);
  const auto at = [&](uint32_t a, uint32_t b) { return table.data() + (static_cast<uint64_t>(a) * S + b) * w; };
  window_major(patch_rows, patch_columns, p.spatial_merge_size, [&](uint64_t g, uint32_t r, uint32_t c) {
    const double y = patch_rows >= 2 ? static_cast<double>(S - 1) * r / (patch_rows - 1) : 0.0;
    const double x = patch_columns >= 2 ? static_cast<double>(c) * (S - 1) / (patch_columns - 1) : 0.0;
    const uint32_t y0 = static_cast<uint32_t>(std::floor(y)), x0 = static_cast<uint32_t>(std::floor(x));
    const uint32_t y1 = std::min(y0 + 1, S - 1), x1 = std::min(x0 + 1, S - 1);
    const float dy = static_cast<float>(y - y0), dx = static_cast<float>(x - x0);
    const float w00 = (1.0f - dx) * (1.0f - dy), w01 = dx * (1.0f - dy);
    const float w10 = (1.0f - dx) * dy, w11 = dx * dy;
    const float *t00 = at(y0, x0), *t01 = at(y0, x1), *t10 = at(y1, x0), *t11 = at(y1, x1);
    float* o = out.data() + g * w;
    for (uint64_t j = 0; j < w; ++j) o[j] = w01 * t01[j] + w00 * t00[j] + w10 * t10[j] + w11 * t11[j];
  });
  return out;
}

void vision_resize(const TembrisolV2Model* model, uint32_t width, uint32_t height, uint32_t min_tokens,
                   uint32_t max_tokens, VisionResize* out) {
  check_arguments("invalid vision resize arguments", {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
  if (!model->vision_model) {
    fail("no vision tower is attached: attach the model's projector with tembrisol_v2_model_attach_vision");
  }
  // Past the largest image a prompt admits, a fit would only be refused at
  // admission.
  if (max_tokens > kMaxImageTokens) {
    fail(std::string("invalid vision resize arguments: ") +
         image_tokens_range_text("max_tokens", max_tokens, "0 stands for 4096"));
  }
  const ClipVisionParams& p = model->vision_model->vision;
  const uint32_t least = min_tokens == 0 ? 1 : min_tokens, most = max_tokens == 0 ? 4096 : max_tokens;
  if (least > most) {
    fail("invalid vision resize arguments: min_tokens " + std::to_string(least) + " is above max_tokens " +
         std::to_string(most) + (max_tokens == 0 ? " (0 stands for 4096)" : ""));
  }
  const ResizeGrid g = smart_resize_grid(p, width, height, least, most);
  out->width = g.width;
  out->height = g.height;
  out->merged_columns = g.patch_columns / p.spatial_merge_size;
  out->merged_rows = g.patch_rows / p.spatial_merge_size;
  out->tokens = g.tokens;
}

}  // namespace tembrisol::v2
