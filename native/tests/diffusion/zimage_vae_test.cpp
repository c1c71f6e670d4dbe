// The Z-Image autoencoder: its loader against a recording backend, the
// workspace of a tile, the tiling with its blends and placement, the byte
// conversion, and the decoder on the CPU backend against the fixture and the
// plain reference (both ResNet forms).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/cpu_tower_support.h"
#include "diffusion/diffusion_test_support.h"
#include "diffusion/tower_weights.h"
#include "diffusion/zimage_test_models.h"
#include "diffusion/zimage_vae.h"
#include "diffusion/zimage_vae_cases.h"
#include "support/diffusion_fixture.h"
#include "support/diffusion_reference.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;

// Three ResNets per up block (layers_per_block 2 gives j = 0..2 in fill_vae) and no mid attention.
// The loaded channel plan is then compared with what the tensors imply.
TEST(ZImageVaeWeights, BlocksShortcutsAndUpsamplers) {
  RecordingDevice device;
  TensorBank bank;
  VaeShape shape;
  shape.channels = {16, 32, 64, 64};
  shape.layers_per_block = 2;
  shape.attention = false;
  fill_vae(bank, shape);
  DiffusionRuntime rt;
  rt.autoencoder = &bank.model;
  rt.dit.latent_channels = 4;
  v2::load_zimage_vae_weights(rt);
  const v2::ZImageVaeWeights& v = rt.vae;
  // (input, output) of every ResNet block of the four up blocks.
  const std::vector<std::vector<std::array<int32_t, 2>>> want = {
      {{64, 64}, {64, 64}, {64, 64}}, {{64, 64}, {64, 64}, {64, 64}},
      {{64, 32}, {32, 32}, {32, 32}}, {{32, 16}, {16, 16}, {16, 16}}};
  // Up block b takes width channels[3 - b], here 64, 64, 32, 16. Only a block's first ResNet takes
  // the previous width as input, which gives (64, 32) and (32, 16).
  ASSERT_EQ(v.up_blocks.size(), 4u);
  for (size_t b = 0; b < 4; ++b) {
    ASSERT_EQ(v.up_blocks[b].size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
      const v2::VaeResnetBlock& r = v.up_blocks[b][j];
      SCOPED_TRACE("up block " + std::to_string(b) + " resnet " + std::to_string(j));
      EXPECT_EQ(r.input_channels, want[b][j][0]);
      EXPECT_EQ(r.output_channels, want[b][j][1]);
      // Only a ResNet whose widths differ gets weights for a 1x1 shortcut. Without one, the kernel
      // field is expected to read 3.
      const bool shortcut = want[b][j][0] != want[b][j][1];
      EXPECT_EQ(r.conv_shortcut.weights != nullptr, shortcut);
      EXPECT_EQ(r.conv_shortcut.kernel, shortcut ? 1 : 3);
      EXPECT_EQ(r.conv1.output_channels, want[b][j][1]);
    }
  }
  // Upsamplers follow up blocks 0 to 2 only. The one after block 2 has that block's width, 32, as
  // input.
  ASSERT_EQ(v.upsamplers.size(), 3u);
  EXPECT_EQ(v.upsamplers[2].input_channels, 32);
  EXPECT_EQ(v.conv_in.input_channels, 4);
  EXPECT_EQ(v.conv_out.output_channels, 3);
  // conv_norm_out normalises the narrowest width, channels[0] = 16.
  EXPECT_EQ(v.conv_norm_out.channels, 16);
  EXPECT_EQ(v.mid_q.data, nullptr);  // no attention tensor was asked for
  // Both factors come from the config written by fill_vae.
  EXPECT_EQ(v.scaling_factor, 0.5f);
  EXPECT_EQ(v.shift_factor, 0.25f);
}

// A default VaeShape has 4 latent channels and the transformer here claims 16. The loader must
// throw before it allocates anything, which is why the alloc record stays empty.
TEST(ZImageVaeWeights, LatentChannelsMustMatchTheTransformer) {
  RecordingDevice device;
  TensorBank bank;
  fill_vae(bank, VaeShape{});
  DiffusionRuntime rt;
  rt.autoencoder = &bank.model;
  rt.dit.latent_channels = 16;
  EXPECT_EQ(thrown_text([&] { v2::load_zimage_vae_weights(rt); }),
            "autoencoder latent channels do not match the DiT's in_channels");
  EXPECT_TRUE(device.of("alloc").empty());
}

// Where the tensor-core convolutions may run, every packed convolution reads
// channels-last bf16 written straight by the norm, the upsampler or the
// conversion of conv_in's planes; conv_out (3 outputs) stays f32 on planes.
TEST(ZImageVae, PackedConvolutionsReadChannelsLast) {
  RecordingDevice device;
  TensorBank bank;
  VaeShape shape;
  shape.channels = {64, 64, 64, 64};
  shape.latent = 16;
  shape.layers_per_block = 0;
  fill_vae(bank, shape);
  DiffusionRuntime rt;
  rt.autoencoder = &bank.model;
  rt.dit.latent_channels = 16;
  rt.flash_attention = 1;
  v2::load_zimage_vae_weights(rt);
  // A 2x2 latent tile: 16 channels x 4 cells in, and 3 planes of 16x16 = 768 floats out, since
  // each latent cell becomes 8x8 pixels.
  std::vector<float> latents(16 * 4, 0.5f), planes(3 * 256);
  v2::decode_vae_tile_zimage(rt, latents.data(), 2, 2, planes.data());
  const std::vector<DeviceCall> launches = device.launches();
  ASSERT_FALSE(launches.empty());
  ASSERT_EQ(launches[0].name, "diff_to_hwc_bf16");
  // Argument 1 of the first conversion is its channels-last output. Every packed convolution below
  // must read from this same pointer, so one buffer serves them all.
  const void* hwc = launches[0].arg_pointer(1);
  int packed = 0, upsampled = 0, planar_norms = 0;
  for (size_t i = 1; i < launches.size(); ++i) {
    const DeviceCall& l = launches[i];
    if (l.name == "diff_conv2d_bf16") {
      ++packed;
      EXPECT_EQ(l.arg_pointer(0), hwc) << i;
      // The launch just before each packed convolution must be the one that filled its input: a
      // norm, the upsampler, or the first conversion.
      const std::string& before = launches[i - 1].name;
      EXPECT_TRUE(before == "diff_group_norm_apply" || before == "diff_upsample_nearest_2x_hwc_bf16" ||
                  before == "diff_to_hwc_bf16")
          << before;
      if (before == "diff_group_norm_apply") {
        // Argument 5 of a group-norm launch is its channels-last output. A null there means the
        // norm wrote planes, and those launches are counted below.
        EXPECT_EQ(launches[i - 1].arg_pointer(5), hwc);
      }
    }
    upsampled += l.name == "diff_upsample_nearest_2x_hwc_bf16";
    EXPECT_NE(l.name, "diff_upsample_nearest_2x");
    if (l.name == "diff_group_norm_apply" && l.arg_pointer(5) == nullptr) ++planar_norms;
  }
  // conv_in, 2 x 2 mid ResNet convolutions, 4 up-block ResNets x 2, three
  // upsamplers.
  EXPECT_EQ(packed, 1 + 4 + 8 + 3);
  EXPECT_EQ(upsampled, 3);
  // The mid attention's norm and conv_norm_out write planes.
  EXPECT_EQ(planar_norms, 2);
  // conv_out is the last launch, a plain f32 convolution that reads something other than the bf16
  // buffer.
  EXPECT_EQ(launches.back().name, "diff_conv2d");
  EXPECT_NE(launches.back().arg_pointer(0), hwc);
}

TEST(ZImageVae, WorkspaceOfATile) {
  DiffusionRuntime rt;
  rt.vae.block_channels = {128, 256, 512, 512};
  rt.vae.norm_groups = 32;
  // The expected byte count is fixed for a 64x64 latent tile with these widths and 32 groups.
  EXPECT_EQ(v2::zimage_vae_workspace_bytes(rt, 64, 64), 989890816u);
  // The workspace must not depend on which side is the taller one.
  EXPECT_EQ(v2::zimage_vae_workspace_bytes(rt, 24, 40), v2::zimage_vae_workspace_bytes(rt, 40, 24));
}

TEST(ZImageVae, TileSpans) {
  const v2::VaeTiling tiling = v2::zimage_vae_tiling();
  // Gives the (start, length) of each tile along one side of n latent cells.
  auto spans = [&](int32_t n) {
    std::vector<std::array<int32_t, 2>> out;
    for (const v2::VaeTileSpan& s : v2::vae_tile_spans(tiling, n)) out.push_back({s.start, s.length});
    return out;
  };
  using Spans = std::vector<std::array<int32_t, 2>>;
  // A side of 40 cells fits in one tile and is not cut.
  EXPECT_EQ(spans(40), (Spans{{0, 40}}));
  // A side of one tile is still cut once the other side is tiled: the first
  // tile gives only 384 of its 512 pixels.
  EXPECT_EQ(spans(64), (Spans{{0, 64}, {48, 16}}));
  // Tiles of 64 cells advance by 48, so neighbours overlap by 16 cells (128 pixels). At 65 the
  // second tile starts at 48 and runs 17 cells to the end.
  EXPECT_EQ(spans(65), (Spans{{0, 64}, {48, 17}}));
  // At 128 the starts are 0, 48 and 96, and the last tile is cut to 32 cells.
  EXPECT_EQ(spans(128), (Spans{{0, 64}, {48, 64}, {96, 32}}));
}

// A stand-in tile decoder reads global positions from the latents (channel
// 0 the latent row, 1 the column): planes 0 and 1 give each pixel's image
// row and column, plane 2 the tile's number. Overlapping tiles agree on
// planes 0 and 1, so the image shows them exactly where the placement is
// right; plane 2 shows the blend weights.
TEST(ZImageVae, TilesAreBlendedAndPlaced) {
  const v2::VaeTiling tiling = v2::zimage_vae_tiling();
  struct Case {
    int32_t lh, lw;
    int tiles;
  };
  // Tile counts multiply per side: 65x40 gives 2 x 1, 65x64 gives 2 x 2 and 128x70 gives 3 x 2.
  // 64x64 decodes as a single tile even though spans(64) gives two, because neither side needs
  // tiling.
  for (const Case& c : {Case{65, 40, 2}, Case{65, 64, 4}, Case{128, 70, 6}, Case{64, 64, 1}}) {
    SCOPED_TRACE(std::to_string(c.lh) + "x" + std::to_string(c.lw));
    // Two channel-major latent channels: channel 0 holds each cell's row and channel 1 its column.
    std::vector<float> latents(2 * static_cast<size_t>(c.lh * c.lw));
    for (int32_t y = 0; y < c.lh; ++y) {
      for (int32_t x = 0; x < c.lw; ++x) {
        latents[static_cast<size_t>(y * c.lw + x)] = static_cast<float>(y);
        latents[static_cast<size_t>((c.lh + y) * c.lw + x)] = static_cast<float>(x);
      }
    }
    int decoded = 0;
    // Pixel (y, x) of a tile reads its latent cell (y / 8, x / 8). Because the latents hold global
    // rows, plane 0 becomes 8 x global row + y % 8. For example, latent row 50 at sub-row 3 gives
    // 403, the pixel's global image row.
    auto decode = [&](const float* z, int32_t h, int32_t w, float* planes) {
      const size_t ph = 8 * static_cast<size_t>(h), pw = 8 * static_cast<size_t>(w);
      for (size_t y = 0; y < ph; ++y) {
        for (size_t x = 0; x < pw; ++x) {
          const size_t cell = (y / 8) * static_cast<size_t>(w) + x / 8;
          planes[y * pw + x] = z[cell] * 8 + static_cast<float>(y % 8);
          planes[(ph + y) * pw + x] = z[static_cast<size_t>(h * w) + cell] * 8 + static_cast<float>(x % 8);
          // Plane 2 holds the number of the current call, so each tile paints its own index.
          planes[(2 * ph + y) * pw + x] = static_cast<float>(decoded);
        }
      }
      ++decoded;
    };
    const size_t ih = 8 * static_cast<size_t>(c.lh), iw = 8 * static_cast<size_t>(c.lw);
    std::vector<float> image(3 * ih * iw, NAN);
    v2::decode_vae_tiles(tiling, latents.data(), 2, c.lh, c.lw, decode, image.data());
    EXPECT_EQ(decoded, c.tiles);
    size_t wrong = 0;
    for (size_t y = 0; y < ih; ++y) {
      for (size_t x = 0; x < iw; ++x) {
        // After blending, the value must still equal the pixel's row and column. A weighted mean
        // of two tiles that give the same value keeps it only if their weights sum to 1.
        wrong += std::fabs(image[y * iw + x] - static_cast<float>(y)) > 1e-3f;
        wrong += std::fabs(image[(ih + y) * iw + x] - static_cast<float>(x)) > 1e-3f;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
  // 65 rows: the second tile row (tile 1) is placed from image row 384 and
  // blended over 128 rows with the bottom of tile 0.
  std::vector<float> latents(2 * 65 * 8, 0.0f);
  int tile = 0;
  // Tile k fills every plane with k, so plane 2 of the image reads tile 1's blend weight directly.
  auto constant = [&](const float*, int32_t h, int32_t w, float* planes) {
    std::fill(planes, planes + 3 * 64 * static_cast<size_t>(h * w), static_cast<float>(tile++));
  };
  std::vector<float> image(3 * 520 * 64, NAN);
  v2::decode_vae_tiles(tiling, latents.data(), 2, 65, 8, constant, image.data());
  // Plane 2 starts after two planes of 520 x 64.
  const float* blue = image.data() + 2 * 520 * 64;
  EXPECT_EQ(blue[383 * 64], 0.0f);
  // Tile 1 is placed at row 384 = 48 x 8, where its weight starts at 0.
  EXPECT_EQ(blue[384 * 64], 0.0f);
  // Thirty-two rows into the 128-row overlap the weight is 32 / 128 = 0.25. Column 5 is checked
  // too, so the weight depends on the row alone.
  EXPECT_EQ(blue[(384 + 32) * 64 + 5], 0.25f);
  EXPECT_EQ(blue[(384 + 64) * 64], 0.5f);
  EXPECT_EQ(blue[(384 + 127) * 64], 127.0f / 128.0f);
  // Row 512 lies past the end of tile 0's 512 rows, so only tile 1 is left.
  EXPECT_EQ(blue[(384 + 128) * 64], 1.0f);
  EXPECT_EQ(blue[519 * 64 + 63], 1.0f);
}

// A zero side must be refused before any device call and before the output is touched; the runtime
// here was never loaded.
TEST(ZImageVae, RefusesSidesOfZero) {
  RecordingDevice device;
  DiffusionRuntime rt;
  uint8_t image[3] = {7, 7, 7};
  EXPECT_EQ(thrown_text([&] { v2::decode_latents_zimage(rt, nullptr, 0, 4, image); }), "latent sides must be positive");
  EXPECT_TRUE(device.calls.empty());
  EXPECT_EQ(image[0], 7);
}

TEST(ZImageVae, PixelBytes) {
  const struct {
    float value;
    uint8_t byte;
  } cases[] = {{1.0f, 255},  {-1.0f, 0},      {2.0f, 255},  {std::numeric_limits<float>::quiet_NaN(), 0},
               {0.0f, 128},  {-3.0f, 0},      {-0.5f, 64},  {std::numeric_limits<float>::infinity(), 255},
               {0.5f, 191}};
  for (const auto& c : cases) EXPECT_EQ(v2::zimage_pixel_byte(c.value), c.byte) << c.value;
}

class ZImageVaeCpu : public CpuBackendTest {};

// The smallest fixture decode through the whole-image path; every decode
// case, planes included, runs under the label "long".
TEST_F(ZImageVaeCpu, FixtureDecode) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("zimage", &why)) GTEST_SKIP() << why;
  const auto vae = fixture.open("vae");
  DiffusionRuntime rt;
  load_vae_on_cpu(rt, *vae);
  const auto& c = fixture.case_named("decode-2x2");
  const std::vector<float> latents = fixture.floats(c, "latents");
  const std::vector<uint8_t> want = fixture.bytes(c, "image");
  std::vector<uint8_t> image(want.size(), 77);
  // The sides are hard-coded to the "decode-2x2" case rather than read from the fixture.
  v2::decode_latents_zimage(rt, latents.data(), 2, 2, image.data());
  // max_byte_diff returns 256 when the sizes differ, so a wrong output size fails as well.
  EXPECT_LE(max_byte_diff(image, want), fixture.tolerance("decode_bytes_max"));
}

// A decoder made here, with its mid attention, against the plain reference
// (more shapes under the label "long").
TEST_F(ZImageVaeCpu, MatchesThePlainReference) {
  // layers_per_block 0 leaves one ResNet per up block but keeps the mid attention, on a 3x5 latent
  // tile.
  VaeShape shape;
  shape.layers_per_block = 0;
  EXPECT_EQ(vae_reference_gap(shape, 3, 5), "");
}

// The ResNet block with the per-pixel channel RMS norm (the Qwen-Image 2.1
// decoder's form), with a 1x1 shortcut, against plain loops.
TEST_F(ZImageVaeCpu, ChannelRmsResnetBlock) {
  // The block is assembled by hand from tensors named here, outside the decoder loader.
  constexpr int32_t in = 8, out = 16, height = 5, width = 7, plane = height * width;
  TensorBank bank;
  uint32_t seed = 40;
  auto conv = [&](const std::string& base, int32_t i, int32_t o, int32_t k) {
    bank.add_f32(base + ".weight", {uint64_t(k), uint64_t(k), uint64_t(i), uint64_t(o)},
                 values(size_t(i * o * k * k), seed++, 0.0f, 1.0f / std::sqrt(float(i * k * k))));
    bank.add_f32(base + ".bias", {uint64_t(o)}, values(size_t(o), seed++, 0.0f, 0.1f));
  };
  conv("conv1", in, out, 3);
  conv("conv2", out, out, 3);
  conv("shortcut", in, out, 1);
  bank.add_f32("gamma1", {uint64_t(in)}, values(in, seed++, 1.0f, 0.3f));
  bank.add_f32("gamma2", {uint64_t(out)}, values(out, seed++, 1.0f, 0.3f));
  DiffusionRuntime rt;
  prepare_cpu_runtime(rt, false);
  v2::VaeResnetBlock block;
  block.input_channels = in;
  block.output_channels = out;
  block.conv1 = v2::load_tower_conv(rt, bank.model, "conv1", in, out, 3);
  block.conv2 = v2::load_tower_conv(rt, bank.model, "conv2", out, out, 3);
  block.conv_shortcut = v2::load_tower_conv(rt, bank.model, "shortcut", in, out, 1);
  // The norms carry only a gamma (null bias), matching the reference below, which scales without
  // any shift.
  block.norm1 = {v2::upload_tower_vector(rt, bank.model, "gamma1", in), nullptr, in};
  block.norm2 = {v2::upload_tower_vector(rt, bank.model, "gamma2", out), nullptr, out};
  const std::vector<float> x = values(size_t(in * plane), 3, 0.2f, 2.0f);
  // scales has one float per pixel and goes to the launch context; scratch and output hold out
  // channels per pixel.
  std::vector<float> scratch(static_cast<size_t>(out * plane)), output(scratch.size(), NAN), scales(plane);
  const v2::VaeLaunchContext ctx{&rt, scales.data(), nullptr};
  v2::vae_resnet_block_channel_rms(ctx, block, x.data(), scratch.data(), output.data(), height, width);

  auto tensor = [&](const std::string& name) { return reference_tensor(bank.model, name).values; };
  auto norm = [&](const std::vector<double>& v, int32_t channels, const std::vector<float>& gamma) {
    std::vector<double> y(v.size());
    for (int32_t p = 0; p < plane; ++p) {
      double ss = 0.0;
      for (int32_t c = 0; c < channels; ++c) ss += v[size_t(c * plane + p)] * v[size_t(c * plane + p)];
      // Each pixel is divided by the RMS over its channels, with 1e-12 added under the root, then
      // scaled by gamma and passed through SiLU, t / (1 + e^-t).
      const double inv = 1.0 / std::sqrt(ss / channels + 1e-12);
      for (int32_t c = 0; c < channels; ++c) {
        const double t = v[size_t(c * plane + p)] * inv * gamma[size_t(c)];
        y[size_t(c * plane + p)] = t / (1.0 + std::exp(-t));
      }
    }
    return y;
  };
  auto convolve = [&](const std::vector<double>& v, int32_t i, const std::string& base, int32_t k) {
    const std::vector<float> w = tensor(base + ".weight"), b = tensor(base + ".bias");
    std::vector<double> y(size_t(out * plane));
    for (int32_t o = 0; o < out; ++o) {
      for (int32_t py = 0; py < height; ++py) {
        for (int32_t px = 0; px < width; ++px) {
          double sum = b[size_t(o)];
          for (int32_t c = 0; c < i; ++c) {
            for (int32_t ky = 0; ky < k; ++ky) {
              for (int32_t kx = 0; kx < k; ++kx) {
                // Zero padding of k / 2 keeps the size: offsets run -1..1 for k = 3 and are 0 for
                // the 1x1 shortcut.
                const int32_t sy = py + ky - k / 2, sx = px + kx - k / 2;
                if (sy < 0 || sy >= height || sx < 0 || sx >= width) continue;
                // Weights are read output-major, then input channel, kernel row, kernel column.
                sum += double(w[size_t(((o * i + c) * k + ky) * k + kx)]) * v[size_t(c * plane + sy * width + sx)];
              }
            }
          }
          y[size_t(o * plane + py * width + px)] = sum;
        }
      }
    }
    return y;
  };
  const std::vector<double> input(x.begin(), x.end());
  // The residual path is norm1 and SiLU, conv1, norm2 and SiLU, then conv2, all on the block's
  // input.
  const std::vector<double> h = convolve(norm(convolve(norm(input, in, tensor("gamma1")), in, "conv1", 3), out,
                                              tensor("gamma2")),
                                         out, "conv2", 3);
  // The shortcut convolves the raw input, not its normalised form.
  const std::vector<double> shortcut = convolve(input, in, "shortcut", 1);
  std::vector<float> want(h.size());
  for (size_t i = 0; i < h.size(); ++i) want[i] = float(h[i] + shortcut[i]);
  EXPECT_LE(max_abs_diff(output, want), 1e-4 * std::max(1.0, max_abs(want)));
}

}  // namespace
}  // namespace tembrisol::test
