// The Qwen-Image 2.1 loaders against a recording backend: geometry and
// refusals of the transformer, the offset text norm, resident and pinned
// placement, the autoencoder's up blocks (shortcut factors, repeats, the
// scale the decode supports), the fused attention projection's views, and
// the fixture's checkpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "diffusion/qwenimage_weights.h"
#include "quant/block_formats.h"
#include "qwenimage/qwenimage_test_support.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;
using v2::GgmlType;

std::string load_dit(const DitShape& shape, DiffusionRuntime& rt, TensorBank& bank) {
  fill_qwenimage_dit(bank, shape);
  rt.transformer = &bank.model;
  return thrown_text([&] { v2::load_qwenimage_dit_weights(rt); });
}

TEST(QwenImageDitWeights, RefusesWhatTheStepCannotRun) {
  struct Case {
    const char* what;
    uint32_t heads, head_dim;
    std::array<uint32_t, 3> axes;
    bool causal;
    bool with_tensors;
    std::string text;
  };
  const Case cases[] = {
      // Refused before any tensor is read (the bank holds none).
      {"head 129", 1, 129, {1, 64, 64}, true, false, "DiT head width above 128 is not supported"},
      {"no causal condition", 2, 8, {2, 2, 4}, false, true,
       "QwenImage21Transformer2DModel without causal_condition is not supported"},
      // 7 + 28 + 28 = 63 pairs for a head of 128.
      {"odd axes", 1, 128, {15, 57, 56}, true, true, "DiT rope axes do not cover head_dim"},
      {"head 128", 1, 128, {16, 56, 56}, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDevice device;
    DiffusionRuntime rt;
    TensorBank bank;
    DitShape shape;
    shape.layers = 1;
    shape.heads = c.heads;
    shape.head_dim = c.head_dim;
    shape.axes = c.axes;
    shape.causal = c.causal;
    if (c.with_tensors) {
      EXPECT_EQ(load_dit(shape, rt, bank), c.text);
    } else {
      fill_qwenimage_dit(bank, shape);
      bank.model.tensors.clear();
      rt.transformer = &bank.model;
      EXPECT_EQ(thrown_text([&] { v2::load_qwenimage_dit_weights(rt); }), c.text);
    }
    if (c.text.empty()) {
      ASSERT_TRUE(rt.qwen_image);
      EXPECT_EQ(rt.qwen_image->rope_axes, (std::array<int32_t, 3>{16, 56, 56}));
    }
  }
}

TEST(QwenImageDitWeights, LoadsGeometryRopeTableAndOffsetTextNorm) {
  RecordingDevice device;
  DiffusionRuntime rt;
  TensorBank bank;
  DitShape shape;
  shape.text_norm_type = GgmlType::BF16;
  ASSERT_EQ(load_dit(shape, rt, bank), "");
  const v2::QwenImage21Tower& t = *rt.qwen_image;
  EXPECT_EQ(t.hidden, 16);
  EXPECT_EQ(t.heads, 2);
  EXPECT_EQ(t.head_dim, 8);
  EXPECT_EQ(t.mlp_width, 24);
  EXPECT_EQ(t.latent_channels, 4);
  EXPECT_EQ(t.caption_dim, 6);
  ASSERT_EQ(t.blocks.size(), 2u);
  EXPECT_EQ(t.modulation.output_width, 64);
  EXPECT_EQ(t.blocks[1].qkv.output_width, 48);
  EXPECT_EQ(t.blocks[1].mlp_down.input_width, 24);
  // The bf16 norm is widened and offset by one: 1 + 0.5, 1 - 0.5, 1 + 1.5.
  EXPECT_EQ(t.caption_norm[0], 1.5f);
  EXPECT_EQ(t.caption_norm[1], 0.5f);
  EXPECT_EQ(t.caption_norm[2], 2.5f);
  // Axes (2, 2, 4): one pair for each of the first two axes, two for the
  // third, each axis's ramp starting at 1.
  ASSERT_NE(t.rope_table, nullptr);
  EXPECT_EQ(t.rope_table[0], 1.0);
  EXPECT_EQ(t.rope_table[1], 1.0);
  EXPECT_EQ(t.rope_table[2], 1.0);
  EXPECT_DOUBLE_EQ(t.rope_table[3], 1.0 / std::pow(10000.0, 0.5));
  // The head norms hold their tensors' values.
  EXPECT_EQ(t.blocks[0].q_norm[0], v2::qwen_tensor_value(bank.bytes_of("transformer_blocks.0.attn.norm_q.weight").data(),
                                                        GgmlType::F32, 0));

  // An element count that differs from the expected one is named.
  TensorBank short_bank;
  short_bank.add_f32("v", {5}, ramp(5));
  EXPECT_EQ(thrown_text([&] { v2::upload_tower_vector(rt, short_bank.model, "v", 6, 1.0f); }),
            "v has 5 elements, expected 6");
}

// On a streamed runtime only the block linears are pinned (one staging group
// per block); the top-level projections, the norms and the rope table stay
// resident.
TEST(QwenImageDitWeights, StreamedRuntimePinsOnlyTheBlockLinears) {
  RecordingDevice device;
  DiffusionRuntime rt;
  rt.streamed = 1;
  TensorBank bank;
  ASSERT_EQ(load_dit(DitShape{}, rt, bank), "");
  const v2::QwenImage21Tower& t = *rt.qwen_image;
  EXPECT_NE(t.img_in.data, nullptr);
  EXPECT_EQ(t.img_in.pinned, nullptr);
  EXPECT_NE(t.proj_out.data, nullptr);
  EXPECT_EQ(rt.staging_group_open, 0);
  for (const v2::QwenImage21Block& b : t.blocks) {
    EXPECT_NE(b.q_norm, nullptr);
    uint64_t offset = 0;
    for (const v2::TowerLinear* w : {&b.qkv, &b.to_out, &b.mlp_gate, &b.mlp_up, &b.mlp_down}) {
      EXPECT_EQ(w->data, nullptr);
      ASSERT_NE(w->pinned, nullptr);
      EXPECT_EQ(w->staging_offset, offset);
      offset += (w->bytes + 255) / 256 * 256;
    }
    EXPECT_EQ(rt.staging_bytes, offset);
  }
  // Per block: qkv 16 x 48, to_out 16 x 16, gate, up and down 16 x 24 floats.
  EXPECT_EQ(rt.pinned_bytes, 2u * 4 * (16 * 48 + 16 * 16 + 3 * 16 * 24));
}

std::string load_vae(const VaeShape& shape, DiffusionRuntime& rt, TensorBank& dit_bank, TensorBank& vae_bank) {
  DitShape dit;
  dit.channels = shape.z;
  fill_qwenimage_dit(dit_bank, dit);
  fill_qwenimage_vae(vae_bank, shape);
  rt.transformer = &dit_bank.model;
  rt.autoencoder = &vae_bank.model;
  return thrown_text([&] {
    v2::load_qwenimage_dit_weights(rt);
    v2::load_qwenimage_vae_weights(rt);
  });
}

TEST(QwenImageVaeWeights, UpBlocksTakeTheirShortcutsAndRefuseUnevenOnes) {
  struct Case {
    const char* what;
    std::vector<uint32_t> levels;
    std::array<uint8_t, 4> in_time;
    uint32_t scale;
    uint32_t z;
    std::string text;
  };
  const Case cases[] = {
      // Up block 2: 12 -> 6 channels in time, factor 8: repeats 4.
      {"even", {6, 6, 6, 12, 12}, {1, 1, 1, 0}, 16, 4, ""},
      // Up block 3: 6 -> 5 channels, factor 4: 20 / 6.
      {"uneven", {5, 5, 6, 12, 12}, {1, 1, 1, 0}, 16, 4,
       "AutoencoderKLQwenImage21 up block 3 has a shortcut that does not divide evenly"},
      {"z_dim", {6, 6, 6, 12, 12}, {1, 1, 1, 0}, 16, 5, ""},
      // The decode writes (s - 4) x 32 pixels per 24-latent stride: only
      // four upsamplers and a scale of 16 fill the image.
      {"three upsamplers", {6, 6, 12, 12}, {1, 1, 0, 0}, 8,
       4, "AutoencoderKLQwenImage21 decoder upsamples by 8 with spatial scale 8; only checkpoints whose four "
          "upsamplers give a scale of 16 are supported"},
      {"scale 8 with four upsamplers", {6, 6, 6, 12, 12}, {1, 1, 0, 0}, 8, 4,
       "AutoencoderKLQwenImage21 decoder upsamples by 16 with spatial scale 8; only checkpoints whose four "
       "upsamplers give a scale of 16 are supported"},
      {"one level", {12}, {0, 0, 0, 0}, 16, 4,
       "AutoencoderKLQwenImage21 decoder upsamples by 1 with spatial scale 16; only checkpoints whose four "
       "upsamplers give a scale of 16 are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDevice device;
    DiffusionRuntime rt;
    TensorBank dit, vae;
    VaeShape shape;
    shape.levels = c.levels;
    shape.in_time = c.in_time;
    shape.scale = c.scale;
    shape.z = 4;
    fill_qwenimage_dit(dit, DitShape{});
    fill_qwenimage_vae(vae, shape);
    // A mismatch between z_dim and the transformer's channels.
    if (c.z != 4) vae.model.config.latent_channels = c.z;
    rt.transformer = &dit.model;
    rt.autoencoder = &vae.model;
    const std::string text = thrown_text([&] {
      v2::load_qwenimage_dit_weights(rt);
      v2::load_qwenimage_vae_weights(rt);
    });
    if (c.z != 4) {
      EXPECT_EQ(text, "autoencoder z_dim does not match the DiT's in_channels");
      continue;
    }
    EXPECT_EQ(text, c.text);
    if (!c.text.empty()) continue;
    const auto& blocks = rt.qwen_image->up_blocks;
    ASSERT_EQ(blocks.size(), 5u);
    struct Want {
      int in, out, has, factor, repeats, kept;
    };
    const Want want[] = {{12, 12, 1, 8, 8, 1}, {12, 12, 1, 8, 8, 1}, {12, 6, 1, 8, 4, 1}, {6, 6, 1, 4, 4, 0},
                         {6, 6, 0, 0, 0, 0}};
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(blocks[i].input_channels, want[i].in);
      EXPECT_EQ(blocks[i].output_channels, want[i].out);
      EXPECT_EQ(blocks[i].has_upsampler, want[i].has);
      EXPECT_EQ(blocks[i].shortcut_factor, want[i].factor);
      EXPECT_EQ(blocks[i].repeats, want[i].repeats);
      EXPECT_EQ(blocks[i].kept_time_slot, want[i].kept);
      EXPECT_EQ(blocks[i].resnets.size(), 2u);
      EXPECT_EQ(blocks[i].upsampler.weights != nullptr, want[i].has == 1);
    }
    // The shortcut convolution exists only where the width changes.
    EXPECT_NE(blocks[2].resnets[0].conv_shortcut.weights, nullptr);
    EXPECT_EQ(blocks[2].resnets[0].conv_shortcut.kernel, 1);
    EXPECT_EQ(blocks[2].resnets[1].conv_shortcut.weights, nullptr);
    EXPECT_EQ(blocks[2].resnets[1].conv_shortcut.kernel, 3);
    EXPECT_EQ(rt.qwen_image->top_channels, 12);
  }
}

// The mid attention's fused 1x1 projection becomes three views one third of
// the weight (and of the bias) apart; the projections' refusals.
TEST(QwenImageVaeWeights, FusedAttentionViewsAndProjectionRefusals) {
  RecordingDevice device;
  DiffusionRuntime rt;
  TensorBank dit, vae;
  VaeShape shape;
  ASSERT_EQ(load_vae(shape, rt, dit, vae), "");
  const v2::QwenImage21Tower& t = *rt.qwen_image;
  const auto& fused = vae.bytes_of("decoder.mid_block.attentions.0.to_qkv.weight");
  const size_t c = 8;
  for (const auto& [view, part] : {std::pair{&t.mid_q, 0}, std::pair{&t.mid_k, 1}, std::pair{&t.mid_v, 2}}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(view->input_width, 8);
    EXPECT_EQ(view->output_width, 8);
    EXPECT_EQ(std::memcmp(view->data, fused.data() + part * c * c * 4, c * c * 4), 0);
    EXPECT_EQ(view->bias, t.mid_q.bias + part * c);
  }
  EXPECT_EQ(t.mid_out.output_width, 8);
  EXPECT_EQ(t.conv_out.output_channels, 3);
  EXPECT_EQ(t.latents_std.size(), 4u);

  TensorBank bad;
  bad.add_f32("p.weight", {1, 1, 4, 5}, ramp(20));
  bad.add("q.weight", {32, 2}, GgmlType::Q5_0, std::vector<uint8_t>(44));
  bad.add_f32("q.bias", {2}, ramp(2));
  EXPECT_EQ(thrown_text([&] { v2::upload_pointwise_linear(rt, bad.model, "p", 4, 4); }),
            "p.weight is not a 4x4 1x1 convolution");
  EXPECT_EQ(thrown_text([&] { v2::upload_pointwise_linear(rt, bad.model, "q", 32, 2); }),
            "q.weight is stored in a format without GEMM kernels");
  EXPECT_EQ(thrown_text([&] { v2::upload_vae_conv(rt, bad.model, "p", 4, 4, 1); }), "p.weight has the wrong shape");
}

// Convolutions decode any stored type to f32, and gain a bf16 packing only
// when the tensor-core convolution may run and the channels fit it.
TEST(QwenImageVaeWeights, ConvolutionsDecodeAnyTypeAndPackWhereTheyFit) {
  RecordingDevice device;
  TensorBank bank;
  std::vector<uint8_t> halves(2 * 64 * 64);
  for (size_t i = 0; i < 64 * 64; ++i) {
    const uint16_t h = 0x3C00;  // f16 1.0
    std::memcpy(&halves[2 * i], &h, 2);
  }
  bank.add("pq.weight", {1, 1, 64, 64}, GgmlType::F16, halves);
  bank.add_f32("pq.bias", {64}, ramp(64));
  bank.add_f32("out.weight", {3, 3, 64, 3}, ramp(64 * 27));
  bank.add_f32("out.bias", {3}, ramp(3));
  struct Case {
    uint8_t flash, exact;
    bool pq_packed;
  };
  for (const Case& c : {Case{1, 0, true}, Case{0, 0, false}, Case{1, 1, false}}) {
    DiffusionRuntime rt;
    rt.flash_attention = c.flash;
    rt.exact_kernels = c.exact;
    const v2::TowerConv pq = v2::upload_vae_conv(rt, bank.model, "pq", 64, 64, 1);
    EXPECT_EQ(pq.weights[4095], 1.0f);
    EXPECT_EQ(pq.kernel, 1);
    EXPECT_EQ(pq.packed != nullptr, c.pq_packed);
    // Three image channels are never a multiple of 64.
    EXPECT_EQ(v2::upload_vae_conv(rt, bank.model, "out", 64, 3, 3).packed, nullptr);
  }
}

// The fixture's checkpoints load with the geometry its README gives.
TEST(QwenImageWeights, FixtureCheckpointsLoad) {
  DiffusionFixture fixture;
  std::string why;
  if (!fixture.load("qwenimage21", &why)) GTEST_SKIP() << why;
  const auto dit = fixture.open("transformer");
  const auto vae = fixture.open("vae");
  RecordingDevice device;
  DiffusionRuntime rt;
  rt.transformer = dit.get();
  rt.autoencoder = vae.get();
  v2::load_qwenimage_dit_weights(rt);
  v2::load_qwenimage_vae_weights(rt);
  const v2::QwenImage21Tower& t = *rt.qwen_image;
  EXPECT_EQ(t.hidden, 128);
  EXPECT_EQ(t.mlp_width, 384);
  EXPECT_EQ(t.rope_axes, (std::array<int32_t, 3>{16, 24, 24}));
  EXPECT_EQ(t.blocks.size(), 2u);
  EXPECT_TRUE(t.causal_condition);
  EXPECT_EQ(t.image_channels, 4);
  EXPECT_EQ(t.top_channels, 16);
  EXPECT_EQ(t.spatial_scale, 16);
  ASSERT_EQ(t.up_blocks.size(), 5u);
  // temperal_downsample (false, true, true, true) read from its end.
  const int factors[] = {8, 8, 8, 4, 0};
  const int repeats[] = {8, 8, 8, 2, 0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t.up_blocks[i].shortcut_factor, factors[i]) << i;
    EXPECT_EQ(t.up_blocks[i].repeats, repeats[i]) << i;
  }
}

}  // namespace
}  // namespace tembrisol::test
