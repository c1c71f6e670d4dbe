// The Z-Image transformer: its loader against a recording backend, the
// sequence layout, positions, time embedding and patch order, and one
// evaluation on the CPU backend against the fixture and the plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "diffusion/cpu_tower_support.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_test_support.h"
#include "diffusion/zimage_dit.h"
#include "diffusion/zimage_test_models.h"
#include "support/diffusion_fixture.h"
#include "support/diffusion_reference.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;

TEST(ZImageDitWeights, BlockListsFollowTheLayerCounts) {
  RecordingDevice device;
  TensorBank bank;
  DitShape shape;
  shape.refiners = 2;
  shape.layers = 30;
  fill_dit(bank, shape);
  DiffusionRuntime rt;
  rt.transformer = &bank.model;
  v2::load_zimage_dit_weights(rt);
  const v2::ZImageDitWeights& g = rt.dit;
  EXPECT_EQ(g.noise_refiner.size(), 2u);
  EXPECT_EQ(g.context_refiner.size(), 2u);
  EXPECT_EQ(g.layers.size(), 30u);
  for (const auto* list : {&g.noise_refiner, &g.context_refiner, &g.layers}) {
    const bool modulated = list != &g.context_refiner;
    for (const v2::ZImageDitBlock& b : *list) {
      EXPECT_EQ(b.has_modulation, modulated ? 1 : 0);
      EXPECT_EQ(b.modulation.data != nullptr, modulated);
      EXPECT_EQ(b.modulation.bias != nullptr, modulated);
      EXPECT_EQ(b.qkv.output_width, 192);
      EXPECT_EQ(b.w2.input_width, 128);
    }
  }
  EXPECT_EQ(g.head_dim, 32);
  EXPECT_EQ(g.patch_embedder.input_width, 16);
  EXPECT_NE(g.patch_embedder.bias, nullptr);
  EXPECT_EQ(g.final_linear.output_width, 16);
  EXPECT_EQ(g.time_mlp2.input_width, 1024);
  EXPECT_EQ(std::memcmp(g.patch_embedder.data, bank.bytes_of("all_x_embedder.2-1.weight").data(), 16 * 64 * 4), 0);
  EXPECT_EQ(g.caption_pad[3], values(64, 11, 0.0f, 1.0f)[3]);
}

TEST(ZImageDitWeights, RefusalsAndTheRopeTable) {
  struct Case {
    const char* what;
    uint32_t width, heads, kv_heads;
    std::array<uint32_t, 3> axes;
    std::string absent;
    std::string text;
    bool allocates;  // something was uploaded before the refusal
  };
  const Case cases[] = {
      {"head width 136", 272, 2, 2, {40, 48, 48}, "", "DiT head width above 128 is not supported", false},
      {"63 rope pairs for 64", 256, 2, 2, {31, 49, 48}, "", "DiT rope axes do not cover head_dim", false},
      {"grouped heads", 64, 2, 1, {8, 12, 12}, "", "DiT with grouped key/value heads is not supported", true},
      {"missing block tensor", 64, 2, 2, {8, 12, 12}, "layers.0.feed_forward.w3.weight",
       "tiny-tower.gguf is missing tensor layers.0.feed_forward.w3.weight", true},
      {"head width 128, 64 rope pairs", 256, 2, 2, {32, 48, 48}, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDevice device;
    TensorBank bank;
    DitShape shape;
    shape.width = c.width;
    shape.heads = c.heads;
    shape.kv_heads = c.kv_heads;
    shape.axes = c.axes;
    shape.absent = c.absent;
    fill_dit(bank, shape);
    DiffusionRuntime rt;
    rt.transformer = &bank.model;
    rt.streamed = 1;
    EXPECT_EQ(thrown_text([&] { v2::load_zimage_dit_weights(rt); }), c.text);
    EXPECT_EQ(!device.of("alloc").empty(), c.allocates);
    EXPECT_EQ(rt.staging_group_open, 0);
    if (!c.text.empty()) continue;
    // Three axes of 32, 48, 48: 16 + 24 + 24 pairs, each axis from 1 down.
    ASSERT_NE(rt.dit.rope_table, nullptr);
    const double* table = rt.dit.rope_table;
    EXPECT_EQ(table[0], 1.0);
    EXPECT_DOUBLE_EQ(table[15], 1.0 / std::pow(256.0, 30.0 / 32.0));
    EXPECT_EQ(table[16], 1.0);
    EXPECT_DOUBLE_EQ(table[17], 1.0 / std::pow(256.0, 2.0 / 48.0));
    EXPECT_EQ(table[40], 1.0);
    EXPECT_DOUBLE_EQ(table[63], 1.0 / std::pow(256.0, 46.0 / 48.0));
    bool found = false;
    for (const DeviceCall& u : device.of("upload_sync")) found |= u.pointer == table && u.bytes == 64 * 8;
    EXPECT_TRUE(found);
  }
}

// Block linears of a streamed runtime are pinned and staged in the order
// qkv, to_out, w1, w3, w2, adaLN; everything else stays on the device.
TEST(ZImageDitWeights, StreamedBlocksStageTheirLinears) {
  RecordingDevice device;
  TensorBank bank;
  fill_dit(bank, DitShape{});
  DiffusionRuntime rt;
  rt.transformer = &bank.model;
  rt.streamed = 1;
  v2::load_zimage_dit_weights(rt);
  const v2::ZImageDitBlock& b = rt.dit.layers[0];
  // f32: qkv 64x192, to_out 64x64, w1 and w3 64x128, w2 128x64, adaLN 256x256.
  const uint64_t offsets[] = {0, 49152, 65536, 98304, 131072, 163840};
  const v2::TowerLinear* linears[] = {&b.qkv, &b.to_out, &b.w1, &b.w3, &b.w2, &b.modulation};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(linears[i]->pinned != nullptr && linears[i]->data == nullptr, true) << i;
    EXPECT_EQ(linears[i]->staging_offset, offsets[i]) << i;
  }
  EXPECT_EQ(rt.staging_bytes, 163840u + 256 * 256 * 4);
  EXPECT_EQ(rt.dit.context_refiner[0].modulation.pinned, nullptr);
  for (const v2::TowerLinear* top : {&rt.dit.patch_embedder, &rt.dit.caption_embedder, &rt.dit.time_mlp0,
                                     &rt.dit.time_mlp2, &rt.dit.final_adaln, &rt.dit.final_linear}) {
    EXPECT_NE(top->data, nullptr);
    EXPECT_EQ(top->pinned, nullptr);
  }
  EXPECT_NE(b.norm_q, nullptr);
}

TEST(ZImageDitLayout, SequencePositionsAndTime) {
  DiffusionRuntime rt;
  rt.dit.patch = 2;
  struct Case {
    int32_t lh, lw, caption;
    int32_t image, image_padded, caption_padded, rows;
  };
  const Case cases[] = {
      {128, 128, 77, 4096, 4096, 96, 4192},
      {12, 12, 32, 36, 64, 32, 96},
      {8, 10, 33, 20, 32, 64, 96},
  };
  for (const Case& c : cases) {
    const v2::ZImageSequence s = v2::zimage_sequence(rt, c.lh, c.lw, c.caption);
    EXPECT_EQ(s.image, c.image);
    EXPECT_EQ(s.image_padded, c.image_padded);
    EXPECT_EQ(s.caption_padded, c.caption_padded);
    EXPECT_EQ(s.rows, c.rows);
  }
  auto at = [](const std::vector<int32_t>& p, int32_t row) {
    return std::array<int32_t, 3>{p[3 * row], p[3 * row + 1], p[3 * row + 2]};
  };
  const std::vector<int32_t> big = v2::zimage_positions(v2::zimage_sequence(rt, 128, 128, 77));
  EXPECT_EQ(at(big, 65), (std::array<int32_t, 3>{97, 1, 1}));
  EXPECT_EQ(at(big, 4095), (std::array<int32_t, 3>{97, 63, 63}));
  EXPECT_EQ(at(big, 4096), (std::array<int32_t, 3>{1, 0, 0}));
  EXPECT_EQ(at(big, 4191), (std::array<int32_t, 3>{96, 0, 0}));  // a caption pad row
  const std::vector<int32_t> small = v2::zimage_positions(v2::zimage_sequence(rt, 12, 12, 32));
  EXPECT_EQ(at(small, 35), (std::array<int32_t, 3>{33, 5, 5}));
  EXPECT_EQ(at(small, 36), (std::array<int32_t, 3>{0, 0, 0}));  // image pad rows
  EXPECT_EQ(at(small, 63), (std::array<int32_t, 3>{0, 0, 0}));

  const std::vector<float> zero = v2::zimage_timestep_frequencies(1000.0f, 0.0f);
  EXPECT_EQ(zero, [] {
    std::vector<float> v(256, 0.0f);
    std::fill(v.begin(), v.begin() + 128, 1.0f);
    return v;
  }());
  const std::vector<float> quarter = v2::zimage_timestep_frequencies(1000.0f, 0.25f);
  EXPECT_EQ(quarter[0], static_cast<float>(std::cos(250.0)));
  EXPECT_EQ(quarter[128 + 5], static_cast<float>(std::sin(250.0 * std::exp(-std::log(10000.0) * 5 / 128))));
}

TEST(ZImageDitLayout, PatchOrder) {
  DiffusionRuntime rt;
  rt.dit.patch = 2;
  rt.dit.latent_channels = 3;
  constexpr int32_t lh = 4, lw = 6;
  std::vector<float> latents(3 * lh * lw);
  for (size_t i = 0; i < latents.size(); ++i) latents[i] = static_cast<float>(i);
  std::vector<float> tokens(6 * 12, -1.0f);
  v2::patchify_latents(rt, latents.data(), lh, lw, tokens.data());
  // Token (1, 2) = token 5; its value (py 1, px 0, channel 2) is latent
  // (2, 3, 4).
  EXPECT_EQ(tokens[5 * 12 + (1 * 2 + 0) * 3 + 2], latents[(2 * lh + 3) * lw + 4]);
  EXPECT_EQ(tokens[0 * 12 + 1 * 3 + 0], latents[1]);
  std::vector<float> back(latents.size(), -1.0f);
  v2::unpatchify_tokens(rt, tokens.data(), lh, lw, back.data());
  EXPECT_EQ(back, latents);
}

// Against a recording backend: refusals before anything runs, the pad
// fills, and the velocity written only from the image tokens.
TEST(ZImageDitStep, RefusalsPadsAndTheVelocity) {
  RecordingDevice device;
  TensorBank bank;
  fill_dit(bank, DitShape{});
  DiffusionRuntime rt;
  rt.transformer = &bank.model;
  v2::load_zimage_dit_weights(rt);
  const std::vector<float> latents(4 * 128 * 128, 0.5f), caption(40 * 16, 0.25f);
  std::vector<float> velocity(4 * 12 * 12 + 1, -3.0f);
  auto step = [&](int32_t lh, int32_t lw, uint64_t rows) {
    return thrown_text(
        [&] { v2::zimage_transformer_step(rt, latents.data(), lh, lw, caption.data(), rows, 0.5f, velocity.data()); });
  };
  EXPECT_EQ(step(127, 128, 7), "latent sides must be multiples of the patch size");
  EXPECT_EQ(step(12, 0, 7), "latent sides must be multiples of the patch size");
  EXPECT_EQ(step(12, 12, 0), "empty caption");
  EXPECT_TRUE(device.launches().empty());
  EXPECT_EQ(velocity[0], -3.0f);

  struct Case {
    uint64_t caption_rows;
    std::vector<std::array<int32_t, 2>> fills;  // (first, count) of each pad fill
  };
  // 12 x 12 latents: 36 image tokens padded to 64 rows.
  for (const Case& c : {Case{32, {{36, 28}}}, Case{33, {{36, 28}, {64 + 33, 31}}}}) {
    SCOPED_TRACE(c.caption_rows);
    device.calls.clear();
    ASSERT_EQ(step(12, 12, c.caption_rows), "");
    std::vector<std::array<int32_t, 2>> fills;
    for (const DeviceCall& l : device.launches()) {
      if (l.name == "diff_fill_rows") fills.push_back({l.arg_int(2), l.arg_int(3)});
    }
    EXPECT_EQ(fills, c.fills);
    // The download holds all 64 token rows; the velocity takes 36 tokens.
    ASSERT_EQ(device.of("download").size(), 1u);
    EXPECT_EQ(device.of("download")[0].bytes, 64u * 16 * 4);
    EXPECT_EQ(velocity[4 * 12 * 12], -3.0f);
  }
}

class ZImageDitCpu : public CpuBackendTest {};

// A transformer made here against the plain reference: f32 and Q8_0
// weights, pad rows on both sides; streamed placement gives the resident
// result bit for bit.
TEST_F(ZImageDitCpu, MatchesThePlainReference) {
  struct Case {
    int32_t lh, lw, caption;
    float t;
  };
  const Case cases[] = {{6, 4, 3, 0.3f}, {2, 2, 40, 1.0f}};
  for (bool q8 : {false, true}) {
    TensorBank bank;
    DitShape shape;
    shape.q8 = q8;
    fill_dit(bank, shape);
    std::vector<std::vector<float>> resident;
    for (bool streamed : {false, true}) {
      DiffusionRuntime rt;
      rt.transformer = &bank.model;
      prepare_cpu_runtime(rt, streamed);
      v2::load_zimage_dit_weights(rt);
      finish_cpu_runtime(rt);
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(q8 ? "q8_0 " : "f32 ") + (streamed ? "streamed " : "resident ") +
                     std::to_string(c.lh) + "x" + std::to_string(c.lw));
        const std::vector<float> latents = values(4 * static_cast<size_t>(c.lh * c.lw), 50 + i, 0.0f, 1.0f);
        const std::vector<float> caption = values(16 * static_cast<size_t>(c.caption), 60 + i, 0.0f, 1.5f);
        std::vector<float> got(latents.size(), NAN);
        v2::zimage_transformer_step(rt, latents.data(), c.lh, c.lw, caption.data(), c.caption, c.t, got.data());
        if (!streamed) {
          const std::vector<float> want =
              reference_zimage_step(bank.model, latents, c.lh, c.lw, caption, c.caption, c.t);
          EXPECT_LE(max_abs_diff(got, want), 1e-4 * std::max(1.0, max_abs(want)));
          resident.push_back(got);
        } else {
          EXPECT_EQ(got, resident[i]);
        }
      }
    }
  }
}

// The diffusion calls with the MMQ products run by their corpus kernels,
// block by block: the arithmetic a GPU's MMQ road runs.
int launch_corpus_mmq(const char* name, uint32_t gx, uint32_t gy, uint32_t bx, uint32_t shared, void* stream,
                      void** args) {
  const std::string n(name);
  if (n.size() < 7 || n.compare(n.size() - 7, 7, "_q8_mmq") != 0) {
    return v2::backend_diffusion_device().launch_named(name, gx, gy, bx, shared, stream, args);
  }
  v2::KernelEntryFn entry = nullptr;
  uint64_t fibers = 1;
  if (!v2::find_emulated_kernel(name, &entry, &fibers)) return -2;
  return v2::launch_emulated_entry(entry, fibers != 0, gx, gy, bx, shared, args);
}

// A Q8_0 tower wide enough for the int8 road (every block input a multiple
// of 256). Its step with activations quantized to Q8 blocks meets the same
// step with the MMQ products run by the corpus kernels (a GPU's MMQ road)
// within float summation order, 1e-4 of the velocity's scale as every stage
// test holds. Against the f32-activation road and the plain reference it
// moves by the activation rounding: 8-bit codes of each 32-value block's
// largest magnitude put every product off by up to 1/254 of that, and the
// step's dozen GEMMs in a row, the residual stream carrying them forward,
// moved the velocity by 2.2 % of its scale; 5 % holds it. The exact kernels
// keep the f32 road's bits.
TEST_F(ZImageDitCpu, Q8TowerOnTheInt8RoadMeetsTheCorpusMmqRoad) {
  TensorBank bank;
  DitShape shape;
  shape.width = 256;
  shape.heads = shape.kv_heads = 2;
  shape.ffn = 512;
  shape.caption = 256;
  shape.axes = {32, 48, 48};
  shape.q8 = true;
  fill_dit(bank, shape);
  DiffusionRuntime rt;
  rt.transformer = &bank.model;
  prepare_cpu_runtime(rt, false);
  v2::load_zimage_dit_weights(rt);
  const int32_t lh = 6, lw = 4, caption_rows = 9;
  const std::vector<float> latents = values(4 * static_cast<size_t>(lh * lw), 70, 0.0f, 1.0f);
  const std::vector<float> caption = values(256 * static_cast<size_t>(caption_rows), 71, 0.0f, 1.5f);
  auto step = [&](uint8_t int8_road, uint8_t exact) {
    rt.mma_capable = int8_road;
    rt.exact_kernels = exact;
    std::vector<float> v(latents.size(), NAN);
    v2::zimage_transformer_step(rt, latents.data(), lh, lw, caption.data(), caption_rows, 0.4f, v.data());
    return v;
  };
  const std::vector<float> f32_road = step(0, 0), int8_road = step(1, 0);
  std::vector<float> corpus_mmq;
  {
    v2::DiffusionDeviceCalls calls = v2::backend_diffusion_device();
    calls.launch_named = launch_corpus_mmq;
    v2::set_diffusion_device_for_testing(&calls);
    corpus_mmq = step(1, 0);
    v2::set_diffusion_device_for_testing(nullptr);
  }
  const std::vector<float> want = reference_zimage_step(bank.model, latents, lh, lw, caption, caption_rows, 0.4f);
  const double scale = std::max(1.0, max_abs(want));
  EXPECT_LE(max_abs_diff(int8_road, corpus_mmq), 1e-4 * scale);
  EXPECT_LE(max_abs_diff(f32_road, want), 1e-4 * scale);
  EXPECT_LE(max_abs_diff(int8_road, want), 5e-2 * scale);
  EXPECT_GT(max_abs_diff(int8_road, f32_road), 0.0) << "the int8 road was not taken";
  EXPECT_EQ(step(1, 1), step(0, 1));
}

TEST_F(ZImageDitCpu, FixtureSteps) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("zimage", &why)) GTEST_SKIP() << why;
  const auto dit = fixture.open("transformer");
  DiffusionRuntime rt;
  rt.transformer = dit.get();
  prepare_cpu_runtime(rt, false);
  v2::load_zimage_dit_weights(rt);
  finish_cpu_runtime(rt);
  for (const char* name : {"step-4x4-T7", "step-8x10-T33", "step-12x12-T1"}) {
    SCOPED_TRACE(name);
    const auto& c = fixture.case_named(name);
    const std::vector<float> want = fixture.floats(c, "velocity");
    const std::vector<float> latents = fixture.floats(c, "latents"), caption = fixture.floats(c, "caption");
    std::vector<float> got(want.size(), NAN);
    v2::zimage_transformer_step(rt, latents.data(), static_cast<int32_t>(fixture.number(c, "latent_h")),
                                static_cast<int32_t>(fixture.number(c, "latent_w")), caption.data(),
                                static_cast<uint64_t>(fixture.number(c, "caption_rows")),
                                static_cast<float>(fixture.number(c, "t")), got.data());
    EXPECT_LE(max_abs_diff(got, want), fixture.tolerance("step_rel") * std::max(1.0, max_abs(want)));
  }
}

}  // namespace
}  // namespace tembrisol::test
