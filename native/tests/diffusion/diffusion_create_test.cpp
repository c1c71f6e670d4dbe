// Creation, information and release of a diffusion runtime through the C
// interface: argument and family refusals, limits, placement, the notice, the
// information record, and nothing left behind by a failed creation or by
// destroy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diffusion/diffusion_create.h"
#include "diffusion/diffusion_export_support.h"
#include "quant/cpu_features.h"

namespace tembrisol::test {
namespace {

using DiffusionCreate = DiffusionExportTest;

DiffusionRuntime* const kUnwritten = reinterpret_cast<DiffusionRuntime*>(0x5A5A);

// Placement is what remains of flags once the option bits 8, 16 and 32 are cleared. 7 and 3 keep
// all their bits and 0x40 stays 64, so all three are refused. 0x3A is 32 + 16 + 8 + 2, which
// leaves placement 2 and gets past that check to the null out.
TEST_F(DiffusionCreate, FlagsAndArgumentsAreRefusedBeforeAnythingIsMade) {
  TinyZImageTower t;
  struct Case {
    const char* what;
    uint32_t flags;
    bool null_model, null_out;
    std::string text;
  };
  // The placement is tested before the arguments.
  const std::string placement = "invalid diffusion weights placement: flags ";
  const std::string choices = " (0 resident, 1 streamed, 2 automatic; 8, 16 and 32 are the option bits)";
  // This case also passes a null transformer, yet the placement message is expected, which shows
  // the flags are checked before the arguments.
  const Case cases[] = {
      {"placement 7", 7, true, false, placement + "0x7 leave the placement 7" + choices},
      {"placement 3", 3, false, false, placement + "0x3 leave the placement 3" + choices},
      {"bit 6", 0x40, false, false, placement + "0x40 leave the placement 64" + choices},
      {"no transformer", 0, true, false, "invalid diffusion create arguments: the transformer is null"},
      {"no output", 0x3A, false, true, "invalid diffusion create arguments: out is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // rt starts as the marker value so the test can show that a refused call never writes through
    // out.
    DiffusionRuntime* rt = kUnwritten;
    const int status = tembrisol_v2_diffusion_create(&t.encoder.model, c.null_model ? nullptr : &t.transformer.model,
                                                     &t.autoencoder.model, 0, 256, 256, 64, c.flags,
                                                     c.null_out ? nullptr : &rt);
    // Every case here must fail with -1, and the exact text of the last error is compared.
    EXPECT_EQ(status, -1);
    EXPECT_EQ(tembrisol_v2_last_error(), c.text);
    EXPECT_EQ(rt, kUnwritten);
  }
}

// The transformer's architecture decides which text encoder and autoencoder are required. A
// Qwen-Image 2.1 transformer asks for a Qwen3-VL encoder and its own autoencoder, while a Z-Image
// transformer asks for plain Qwen3 and AutoencoderKL.
TEST_F(DiffusionCreate, FamiliesAreCheckedByArchitecture) {
  TinyZImageTower t;
  struct Case {
    const char* text_encoder;
    const char* transformer;
    const char* autoencoder;
    const char* error;
  };
  const Case cases[] = {
      {"qwen3vl", "zimage-dit", "autoencoder-kl", "the text encoder must be a plain Qwen3 checkpoint (got qwen3vl)"},
      {"qwen3", "flux-dit", "autoencoder-kl",
       "the transformer must be a ZImageTransformer2DModel or QwenImage21Transformer2DModel checkpoint"},
      {"qwen3", "zimage-dit", "qwenimage21-vae", "the autoencoder must be an AutoencoderKL checkpoint"},
      {"qwen3", "qwenimage21-dit", "qwenimage21-vae",
       "Qwen-Image-2.1's text encoder must be a Qwen3-VL checkpoint (got qwen3)"},
      {"qwen3vl", "qwenimage21-dit", "autoencoder-kl", "the autoencoder must be an AutoencoderKLQwenImage21 checkpoint"},
  };
  // The same tower is reused across cases, but each case overwrites all three architectures, so
  // nothing carries over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    t.encoder.model.config.architecture = c.text_encoder;
    t.transformer.model.config.architecture = c.transformer;
    t.autoencoder.model.config.architecture = c.autoencoder;
    DiffusionRuntime* rt = kUnwritten;
    // Empty braces pass CreateArgs' defaults, so only the architectures differ between cases.
    EXPECT_EQ(create_tower(t, {}, &rt), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), c.error);
    EXPECT_EQ(rt, kUnwritten);
  }
}

TEST_F(DiffusionCreate, LimitsPlacementAndInformation) {
  TinyZImageTower t;
  // Limits are checked after the family, before anything is allocated.
  for (const auto& [args, text] : std::vector<std::pair<CreateArgs, const char*>>{
           {{0, 1000, 256, 64}, "max_width and max_height must be positive multiples of 16: 1000 x 256 given"},
           {{0, 256, 256, 0}, "max_prompt_tokens must be positive"}}) {
    DiffusionRuntime* rt = kUnwritten;
    EXPECT_EQ(create_tower(t, args, &rt), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), text);
  }

  struct Case {
    const char* what;
    CreateArgs args;
    uint32_t max_width, streamed, exact, bf16;
  };
  // CreateArgs is ordered flags, max_width, max_height, max_prompt_tokens. Flag 8 asks for exact
  // kernels, 16 for the bf16 Q8_0 GEMM and 32 for a full-size workspace.
  const Case cases[] = {
      {"resident, a zero side takes 1024", {0, 0, 256, 64}, 1024, 0, 0, 0},
      // No device can be probed here, so placement 2 stays resident; exact
      // kernels switch the bf16 GEMM off.
      {"automatic with every option", {0x3A, 256, 256, 64}, 256, 0, 1, 0},
      {"streamed with exact kernels", {8 + 1, 256, 256, 64}, 256, 1, 1, 0},
      {"bf16 Q8_0 GEMM", {16, 256, 256, 64}, 256, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiffusionRuntime* rt = nullptr;
    // Stderr is captured only to swallow the creation notice; its text is checked in the next
    // test.
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_tower(t, c.args, &rt), 0) << tembrisol_v2_last_error();
    testing::internal::GetCapturedStderr();
    DiffusionInfo info;
    // Filling the record with 0xAB shows which fields the info call leaves alone. reserved must
    // come back as 0xABABABAB, so it is never written.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(tembrisol_v2_diffusion_info(rt, &info), 0);
    EXPECT_EQ(info.streamed, c.streamed);
    EXPECT_EQ(info.exact_kernels, c.exact);
    EXPECT_EQ(info.bf16_q8_gemm, c.bf16);
    EXPECT_EQ(info.max_width, c.max_width);
    EXPECT_EQ(info.max_height, c.args.max_height);
    EXPECT_EQ(info.reserved, 0xABABABABu);
    // A streamed runtime holds two staging buffers of staging_bytes each, and both count toward
    // device_bytes.
    const uint64_t staging = c.streamed != 0 ? 2 * rt->staging_bytes : 0;
    EXPECT_EQ(info.device_bytes, rt->workspace_bytes + rt->resident_bytes + staging);
    EXPECT_GT(rt->workspace_bytes, 0u);
    EXPECT_EQ(info.pinned_host_bytes, rt->pinned_bytes);
    // Pinned host memory is expected exactly when the runtime is streamed.
    EXPECT_EQ(info.pinned_host_bytes > 0, c.streamed != 0);
    EXPECT_EQ(info.latent_scale, 8u);
    EXPECT_EQ(info.size_multiple, 16u);
    EXPECT_EQ(info.image_channels, 3u);
    EXPECT_EQ(info.default_steps, 8u);
    EXPECT_EQ(info.latent_channels, 4u);
    EXPECT_EQ(info.default_shift, 3.0f);
    // On the CPU backend the int8 road opens with the processor's int8
    // product (AVX2's, or VNNI's); the bf16 tensor-core kernels never run.
    EXPECT_EQ(rt->mma_capable, (v2::cpu_features() & v2::kCpuAvx2) != 0 ? 1 : 0);
    EXPECT_EQ(rt->flash_attention, 0);
    tembrisol_v2_diffusion_destroy(rt);
  }
  // A null runtime is refused with -1, while destroying null must simply return.
  EXPECT_EQ(tembrisol_v2_diffusion_info(nullptr, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion info arguments: the runtime is null");
  tembrisol_v2_diffusion_destroy(nullptr);
}

TEST_F(DiffusionCreate, NoticeGivesMemoryTheSizingSidesAndTheLimits) {
  TinyZImageTower t;
  // Large limits: the recording backend's allocations are never touched.
  RecordingDevice device;
  struct Case {
    const char* what;
    CreateArgs args;
    const char* tail;
  };
  // Without option bit 32 the workspace is sized for at most 1024 on each side and grows on
  // demand. The case with bit 32 sizes it for the full 2048x1536 and is the only case whose notice
  // lacks "grown on demand".
  const Case cases[] = {
      {"capped at 1024", {0, 2048, 2048, 64}, " workspace for 1024x1024, grown on demand, up to 2048x2048\n"},
      {"full size", {32, 2048, 1536, 64}, " workspace for 2048x1536, up to 2048x1536\n"},
      {"streamed", {1, 512, 256, 64}, " workspace for 512x256, grown on demand, up to 512x256\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiffusionRuntime* rt = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_tower(t, c.args, &rt), 0) << tembrisol_v2_last_error();
    const std::string notice = testing::internal::GetCapturedStderr();
    // The same full flag is passed to the sizing function, so the notice and the reservation must
    // agree.
    const bool full = (c.args.flags & 32) != 0;
    EXPECT_EQ(rt->workspace_bytes, v2::diffusion_creation_workspace_bytes(*rt, full));
    // Shifting right by 20 truncates to whole MiB, just as the expected notice does.
    const std::string workspace = std::to_string(rt->workspace_bytes >> 20) + " MiB";
    std::string head;
    // The streamed notice reports pinned, staging and resident sizes separately; the resident
    // notice reports only the weights.
    if (rt->streamed != 0) {
      head = "[tembrisol] diffusion: " + std::to_string(rt->pinned_bytes >> 20) +
             " MiB of weights pinned in host memory, streamed through 2 x " + std::to_string(rt->staging_bytes >> 20) +
             " MiB; " + std::to_string(rt->resident_bytes >> 20) + " MiB resident, " + workspace;
    } else {
      head = "[tembrisol] diffusion: " + std::to_string(rt->resident_bytes >> 20) + " MiB of weights, " + workspace;
    }
    EXPECT_EQ(notice, head + c.tail);
    tembrisol_v2_diffusion_destroy(rt);
  }
  // Once every runtime is destroyed, no allocation from the recording backend may remain live.
  EXPECT_EQ(device.live_allocations(), 0u);
}

TEST_F(DiffusionCreate, FailuresAndDestroyLeaveNothingBehind) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::string absent;          // a transformer tensor left out
    uint64_t alloc_limit;        // larger allocations fail
    const char* text;
  };
  const Case cases[] = {
      {"streamed, a block tensor missing", 1, "layers.0.feed_forward.w2.weight", UINT64_MAX,
       "tiny-tower.gguf is missing tensor layers.0.feed_forward.w2.weight"},
      // Weights fit below the limit, the workspace does not.
      {"resident, no room for the workspace", 0, "", 16u << 20, "workspace"},
      {"streamed, created and destroyed", 1, "", UINT64_MAX, ""},
  };
  // The workspace a resident creation of these limits reserves.
  uint64_t workspace = 0;
  {
    TinyZImageTower t;
    RecordingDevice device;
    DiffusionRuntime* rt = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_tower(t, {0, 1024, 1024, 64}, &rt), 0);
    testing::internal::GetCapturedStderr();
    workspace = rt->workspace_bytes;
    tembrisol_v2_diffusion_destroy(rt);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyZImageTower t;
    if (!c.absent.empty()) {
      auto& tensors = t.transformer.model.tensors;
      // Only the first tensor with that name is removed, and the loop must break because erase
      // invalidates the iterator.
      for (auto it = tensors.begin(); it != tensors.end(); ++it) {
        if (it->name == c.absent) {
          tensors.erase(it);
          break;
        }
      }
    }
    RecordingDevice device;
    // Allocations larger than alloc_limit fail, so the weights still load while the workspace does
    // not.
    device.alloc_limit = c.alloc_limit;
    DiffusionRuntime* rt = kUnwritten;
    testing::internal::CaptureStderr();
    const int status = create_tower(t, {c.flags, 1024, 1024, 64}, &rt);
    testing::internal::GetCapturedStderr();
    // An empty expected text marks the case that should succeed and then be destroyed.
    if (*c.text != '\0') {
      EXPECT_EQ(status, -1);
      std::string text = c.text;
      // "workspace" stands for text built from the measured size, because the MiB figure depends
      // on the tower.
      if (text == "workspace") {
        ASSERT_GT(workspace, c.alloc_limit);
        text = "diffusion workspace allocation failed (" + std::to_string(workspace >> 20) +
               " MiB); lower the maximum image size";
      }
      EXPECT_EQ(tembrisol_v2_last_error(), text);
      // A failed creation must leave rt as it was and must release everything it made before
      // failing.
      EXPECT_EQ(rt, kUnwritten);
    } else {
      ASSERT_EQ(status, 0);
      tembrisol_v2_diffusion_destroy(rt);
    }
    // Every allocation, pinned buffer, stream and event given back.
    EXPECT_EQ(device.live_allocations(), 0u);
    EXPECT_EQ(device.of("stream_create").size(), device.of("stream_destroy").size());
    EXPECT_EQ(device.of("event_create").size(), device.of("event_destroy").size());
    // Placement 1 creates a compute stream and a copy stream, while resident creation makes one,
    // so the count also checks which placement was built.
    EXPECT_EQ(device.of("stream_create").size(), c.flags == 1 ? 2u : 1u);
  }
}

TEST(DiffusionCreateGpu, WithoutADriverCreationFailsCleanly) {
  // This test only runs where no CUDA driver is available, so that the GPU backend's creation is
  // expected to fail.
  if (tembrisol_gpu_available() != 0) GTEST_SKIP() << "a CUDA driver is present";
  TinyZImageTower t;
  DiffusionRuntime* rt = kUnwritten;
  EXPECT_EQ(create_tower(t, {}, &rt), -1);
  // The reason (here the loader's) and the way to the CPU backend follow.
  const std::string error = tembrisol_v2_last_error();
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the loader's prefix.
  EXPECT_EQ(error.rfind("failed to initialize native CUDA runtime: ", 0), 0u) << error;
  // The suggestion to switch to the CPU backend must follow the reason somewhere in the same
  // message.
  EXPECT_NE(error.find("; to run on the CPU instead, call tembrisol_backend_select(1)"), std::string::npos) << error;
  EXPECT_EQ(rt, kUnwritten);
}

}  // namespace
}  // namespace tembrisol::test
