// The launches of the tensor-core paths, which the CPU backend cannot run
// (its copies of those kernels write zeros), against a recording backend:
// the step's block-causal split into a causal caption pass that packs the
// bf16 planes and a full image pass that reuses them, and the decode's
// packed convolutions fed channels-last input by the kernel just before.
#include <gtest/gtest.h>

#include <vector>

#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_step.h"
#include "qwenimage/qwenimage_test_support.h"

namespace tembrisol::test {
namespace {

TEST(QwenImageStepLaunches, TensorCoreAttentionSplitsCaptionAndImagePasses) {
  RecordingDevice device;
  v2::DiffusionRuntime rt;
  rt.flash_attention = 1;
  TensorBank bank;
  DitShape shape;
  shape.heads = 1;
  shape.head_dim = 128;
  shape.axes = {16, 56, 56};
  fill_qwenimage_dit(bank, shape);
  rt.transformer = &bank.model;
  v2::load_qwenimage_dit_weights(rt);

  const int h = 2, w = 3, captions = 3, rows = captions + h * w;
  const std::vector<float> latents(4 * h * w, 0.5f), caption(captions * 6, 0.25f);
  std::vector<float> velocity(latents.size());
  device.calls.clear();
  v2::qwenimage_transformer_step(rt, latents.data(), h, w, caption.data(), captions, 0.5f, velocity.data());
  EXPECT_EQ(rt.workspace_bytes, v2::qwenimage_dit_workspace_bytes(rt, rows, captions));

  std::vector<DeviceCall> packs, flashes;
  for (const DeviceCall& c : device.launches()) {
    if (c.name == "diff_pack_attention_bf16") packs.push_back(c);
    if (c.name == "diff_flash_attention_bf16") flashes.push_back(c);
  }
  ASSERT_EQ(packs.size(), 2u);    // once per block, over all rows
  ASSERT_EQ(flashes.size(), 4u);  // two passes per block
  for (const DeviceCall& p : packs) EXPECT_EQ(p.arg_int(8), rows);
  for (size_t b = 0; b < 2; ++b) {
    const DeviceCall& caption_pass = flashes[2 * b];
    const DeviceCall& image_pass = flashes[2 * b + 1];
    // (rows, first query, queries, keys, causal)
    EXPECT_EQ((std::vector<int>{caption_pass.arg_int(6), caption_pass.arg_int(7), caption_pass.arg_int(8),
                                caption_pass.arg_int(9), caption_pass.arg_int(10)}),
              (std::vector<int>{rows, 0, captions, captions, 1}));
    EXPECT_EQ((std::vector<int>{image_pass.arg_int(6), image_pass.arg_int(7), image_pass.arg_int(8),
                                image_pass.arg_int(9), image_pass.arg_int(10)}),
              (std::vector<int>{rows, captions, h * w, rows, 0}));
  }
}

TEST(QwenImageDecodeLaunches, PackedConvolutionsReadTheChannelsLastInputJustWritten) {
  RecordingDevice device;
  v2::DiffusionRuntime rt;
  rt.flash_attention = 1;
  TensorBank dit, vae;
  DitShape dit_shape;
  dit_shape.channels = 16;
  fill_qwenimage_dit(dit, dit_shape);
  VaeShape shape;
  shape.z = 16;
  shape.levels = {64, 64, 64, 64, 64};
  fill_qwenimage_vae(vae, shape);
  rt.transformer = &dit.model;
  rt.autoencoder = &vae.model;
  v2::load_qwenimage_dit_weights(rt);
  v2::load_qwenimage_vae_weights(rt);
  // 16 -> 64 (conv_in) and 64 -> 64 convolutions are packed; post_quant_conv
  // (16 out) and conv_out (3 out) are not.
  ASSERT_NE(rt.qwen_image->conv_in.packed, nullptr);
  ASSERT_EQ(rt.qwen_image->post_quant_conv.packed, nullptr);

  const std::vector<float> latents(16, 0.5f);
  std::vector<uint8_t> image(16 * 16 * 3);
  device.calls.clear();
  v2::decode_latents_qwenimage(rt, latents.data(), 1, 1, image.data());
  const std::vector<DeviceCall> launches = device.launches();
  const void* hwc = nullptr;
  size_t packed = 0;
  for (size_t i = 0; i < launches.size(); ++i) {
    const DeviceCall& c = launches[i];
    if (c.name != "diff_conv2d_bf16") continue;
    ++packed;
    ASSERT_GT(i, 0u);
    const DeviceCall& before = launches[i - 1];
    if (hwc == nullptr) hwc = c.arg_pointer(0);
    EXPECT_EQ(c.arg_pointer(0), hwc) << i;
    // The producer: a norm writing channels-last, the channels-last
    // upsample, or the plane conversion.
    if (before.name == "qi_channel_rms_apply") {
      EXPECT_EQ(before.arg_pointer(4), hwc) << i;
    } else if (before.name == "diff_upsample_nearest_2x_hwc_bf16" || before.name == "diff_to_hwc_bf16") {
      EXPECT_EQ(before.arg_pointer(1), hwc) << i;
    } else {
      ADD_FAILURE() << "packed convolution " << i << " after " << before.name;
    }
  }
  // conv_in, 4 mid-block convolutions, 5 x 2 ResNets of two, 4 upsamplers.
  EXPECT_EQ(packed, 1u + 4 + 20 + 4);
}

}  // namespace
}  // namespace tembrisol::test
