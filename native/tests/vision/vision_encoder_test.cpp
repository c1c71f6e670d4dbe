// The encoder on the CPU backend: against the plain reference on a two-block
// tower (f32 and bf16 weights), repeated encodes, the workspace growing and
// being reused, its refusals, and the independent fixture's embeddings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/engine/image_prompts.h"
#include "support/test_paths.h"
#include "support/vision_cases.h"
#include "support/vision_reference.h"
#include "vision/vision_test_util.h"
#include "vision/vision_tower.h"

namespace {

using namespace tembrisol::test;
namespace v2 = tembrisol::v2;

// Gives an empty string when the encode call returns 0, and the runtime's last error text
// otherwise. The capacity is passed apart from the vector's size, so a test can claim a smaller
// buffer than it really holds.
std::string encode(NativeRuntime* rt, const std::vector<float>& pixels, uint32_t width, uint32_t height,
                   std::vector<float>& out, uint64_t capacity) {
  return tembrisol_v2_qwen_vision_encode(rt, pixels.data(), width, height, out.data(), capacity) == 0
             ? ""
             : tembrisol_v2_last_error();
}

// Gives the largest absolute difference over any element, worked out in double. It loops over a's
// length only, so b must be at least as long; callers check equal sizes first where it matters. An
// empty a gives 0.
double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
  return worst;
}

TEST(VisionEncoder, MatchesThePlainReferenceAndRepeats) {
  // Runs the whole check once for each weight matrix type. Each type gets its own spec, runtime
  // and file name, so the two runs share nothing.
  for (uint32_t type : {0u, 30u}) {
    TinyVisionSpec spec;
    spec.matrix_type = type;
    VisionRuntime run(&spec, 0, "reference" + std::to_string(type));
    ASSERT_EQ(run.error(), "");
    // 6 x 4 patches of 4 pixels: 6 tokens, a position table stretched
    // unevenly on both axes.
    const uint32_t width = 24, height = 16, tokens = 6;
    const std::vector<float> pixels = test_pixels(width, height);
    // Three spare floats are filled with 123 and included in the capacity. The encoder may write
    // there, but must not: a write past the last token's 64 floats would change the sentinel.
    std::vector<float> out(tokens * 64 + 3, 123.0f);
    ASSERT_EQ(encode(run.runtime(), pixels, width, height, out, out.size()), "");
    EXPECT_EQ(out[tokens * 64], 123.0f) << "floats past the tokens are not touched";
    // Trimmed to exactly the tokens' floats, because the reference returns only those and the
    // sizes are asserted equal.
    out.resize(tokens * 64);
    const std::vector<float> want = reference_encode(run.projector(), pixels.data(), width, height);
    ASSERT_EQ(want.size(), out.size());
    EXPECT_LT(max_difference(out, want), 2e-4) << "type " << type;

    // A second encode into a fresh buffer must match bit for bit. This shows that the workspace
    // left by the first run does not leak into the result.
    std::vector<float> again(out.size());
    ASSERT_EQ(encode(run.runtime(), pixels, width, height, again, again.size()), "");
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(again[i], out[i]) << "repeat differs at " << i;
  }
}

TEST(VisionEncoder, WorkspaceGrowsOnlyWhenAnImageNeedsMore) {
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "workspace");
  ASSERT_EQ(run.error(), "");
  v2::VisionTowerState& state = run.rt().vision;
  const v2::ClipVisionParams& p = run.projector().vision;
  // With a reservation of 0, no workspace exists until an image needs one.
  ASSERT_EQ(state.workspace, nullptr);

  // 16 x 16 pixels: 16 patches, 4 tokens; one float short is refused before
  // anything is allocated or launched.
  const std::vector<float> square = test_pixels(16, 16);
  std::vector<float> out(12 * 64);
  // 4 * 64 - 1 = 255 floats is one short of the 4 tokens' 256. The size check runs before any
  // allocation, which is why the workspace is still null just below.
  EXPECT_EQ(encode(run.runtime(), square, 16, 16, out, 4 * 64 - 1), "vision output buffer is too small: 4 tokens of 64 floats, the buffer holds 255");
  EXPECT_EQ(state.workspace, nullptr);

  ASSERT_EQ(encode(run.runtime(), square, 16, 16, out, out.size()), "");
  // The expected byte count is the end offset of the workspace layout for 16 patches and 4 tokens.
  const uint64_t first = v2::layout_vision_workspace(p, 16, 4).offsets[v2::kVisionWorkspaceEnd];
  EXPECT_EQ(state.workspace_bytes, first);
  void* const held = state.workspace;
  ASSERT_NE(held, nullptr);

  // An 8 x 8 image is 2 x 2 patches of 4 pixels, so 4 patches and 1 token. It needs less than the
  // held workspace, so neither the pointer nor the size changes.
  const std::vector<float> small = test_pixels(8, 8);
  ASSERT_EQ(encode(run.runtime(), small, 8, 8, out, out.size()), "");
  EXPECT_EQ(state.workspace, held) << "a smaller image reuses the workspace";
  EXPECT_EQ(state.workspace_bytes, first);

  // A 32 x 24 image is 8 x 6 = 48 patches and 12 tokens, more than the first layout. Its 12 * 64
  // floats fill out exactly.
  const std::vector<float> large = test_pixels(32, 24);
  ASSERT_EQ(encode(run.runtime(), large, 32, 24, out, out.size()), "");
  EXPECT_EQ(state.workspace_bytes, v2::layout_vision_workspace(p, 48, 12).offsets[v2::kVisionWorkspaceEnd]);
  EXPECT_GT(state.workspace_bytes, first);

  // With a reservation for 12 tokens, such an image allocates nothing.
  VisionRuntime reserved(&spec, 12, "reserved");
  // The 12 passed when this runtime was built reserves the workspace at creation time. The
  // 12-token image below then encodes without allocating.
  ASSERT_EQ(reserved.error(), "");
  void* const reservation = reserved.rt().vision.workspace;
  ASSERT_NE(reservation, nullptr);
  ASSERT_EQ(encode(reserved.runtime(), large, 32, 24, out, out.size()), "");
  EXPECT_EQ(reserved.rt().vision.workspace, reservation);
}

TEST(VisionEncoder, Refusals) {
  const std::vector<float> pixels = test_pixels(16, 16);
  std::vector<float> out(4 * 64);
  // Prepared before the attach: the runtime has no tower.
  {
    // A null spec prepares a runtime with no tower. The attach that follows reaches the model
    // only, so encoding still refuses.
    VisionRuntime run(nullptr, 0, "before");
    ASSERT_EQ(run.error(), "");
    ASSERT_EQ(tembrisol_v2_model_attach_vision(run.model(),
                                               write_tiny_vision(TinyVisionSpec{}, "late.mmproj.gguf").c_str()),
              0);
    EXPECT_EQ(encode(run.runtime(), pixels, 16, 16, out, out.size()),
              "no vision tower is attached to this runtime: the runtime was prepared before "
              "tembrisol_v2_model_attach_vision (prepare a runtime after the attach)");
  }
  // Created after the attach but not prepared.
  {
    // The runtime is created after the attach, but prepare is never called, so the tower is never
    // loaded into it.
    BackendScope cpu(1);
    OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "unprepared.gguf"));
    ASSERT_EQ(tembrisol_v2_model_attach_vision(m.model, write_tiny_vision(TinyVisionSpec{}, "u.mmproj.gguf").c_str()),
              0);
    OwnedRuntime rt;
    const RuntimeOptions o = zero_options();
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    EXPECT_EQ(encode(rt.runtime, pixels, 16, 16, out, out.size()),
              "no vision tower is attached to this runtime: the runtime is not prepared yet "
              "(tembrisol_v2_qwen_runtime_prepare loads the tower attached before it)");
  }
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "refusals");
  ASSERT_EQ(run.error(), "");
  // Called directly rather than through encode, to check the -1 return code as well as the
  // message.
  EXPECT_EQ(tembrisol_v2_qwen_vision_encode(run.runtime(), nullptr, 16, 16, out.data(), out.size()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid vision encode arguments: the pixels are null");
  // 12 is not a multiple of the 8-pixel merged patch, so the image is refused even though 16 is.
  EXPECT_EQ(encode(run.runtime(), pixels, 16, 12, out, out.size()),
            "image sides must be multiples of the merged patch: the image is 16 x 12, the merged patch 8 x 8 pixels");
  EXPECT_EQ(encode(run.runtime(), pixels, 0, 0, out, out.size()), "image has no pixels: the image is 0 x 0");
}

// The attach refuses deepstack projectors (the decoder does not take their
// slices yet); hung on the model directly, the load and the encoder still
// give each token its deepstack slice, and the task's block is level-major.
TEST(VisionEncoder, DeepstackSlicesFollowTheMainEmbedding) {
  BackendScope cpu(1);
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "deepstack.gguf"));
  TinyVisionSpec spec;
  // Block 0 carries a deepstack slice and block 1 does not, as the asserts after prepare confirm.
  spec.deepstack = {true, false};
  TembrisolV2Model* projector = nullptr;
  ASSERT_EQ(tembrisol_v2_model_open(write_tiny_vision(spec, "deepstack.mmproj.gguf").c_str(), &projector), 0);
  // The projector is placed straight on the model, bypassing the attach, which refuses deepstack
  // projectors. reset hands the opened model to vision_model.
  m.model->vision_model.reset(projector);
  OwnedRuntime rt;
  const RuntimeOptions o = zero_options();
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
  ASSERT_EQ(rt->vision.blocks[0].is_deepstack, 1);
  ASSERT_EQ(rt->vision.blocks[1].is_deepstack, 0);

  // Each token has 128 features: 64 of the main embedding, then 64 of the single deepstack block's
  // slice.
  const uint32_t width = 16, height = 16, tokens = 4, features = 128;
  const std::vector<float> pixels = test_pixels(width, height);
  std::vector<float> out(tokens * features);
  ASSERT_EQ(encode(rt.runtime, pixels, width, height, out, out.size()), "");
  const std::vector<float> want = reference_encode(*projector, pixels.data(), width, height);
  ASSERT_EQ(want.size(), out.size());
  EXPECT_LT(max_difference(out, want), 2e-4);

  v2::EngineTask task;
  task.prompt.assign(tokens, 1);
  task.images.push_back({pixels, width, height, 0, 9});
  // Two embedding levels: the main embedding and one deepstack slice.
  v2::validate_image_spans(*rt, task);
  EXPECT_EQ(task.embedding_levels, 2u);
  v2::upload_image_embeddings(*rt, task, 0);
  const float* block = static_cast<const float*>(task.image_embeddings[0]);
  // The encoder writes each token with its levels side by side, while the uploaded block is
  // level-major: every token's level 0, then every token's level 1. For example, level 1 of token
  // 2 starts at block[(1 * 4 + 2) * 64] = block[384] and at out[2 * 128 + 64] = out[320].
  for (uint32_t level = 0; level < 2; ++level) {
    for (uint32_t j = 0; j < tokens; ++j) {
      for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(block[(level * tokens + j) * 64 + i], out[j * features + level * 64 + i]) << level << " " << j;
      }
    }
  }
  // The upload allocated this block, so the test frees it itself.
  tembrisol_gpu_free(task.image_embeddings[0]);
}

TEST(VisionEncoder, ReproducesTheIndependentEmbeddings) {
  const std::string dir = vision_fixture_dir();
  // Without the shared fixture directory the test is skipped, not failed.
  if (dir.empty()) GTEST_SKIP() << shared_fixture_absent("fixtures/vision/resize.cases.jsonl");
  const std::vector<EncodeCase> cases = load_encode_cases(dir + "encode.cases.jsonl");
  ASSERT_FALSE(cases.empty());
  BackendScope cpu(1);
  // Each projector file gets its own model, attach and prepared runtime.
  for (const char* file : {"vision-f32.mmproj.gguf", "vision-bf16.mmproj.gguf"}) {
    OwnedModel m(dir + "qwen35-vl.gguf");
    ASSERT_NE(m.model, nullptr);
    ASSERT_EQ(tembrisol_v2_model_attach_vision(m.model, (dir + file).c_str()), 0) << tembrisol_v2_last_error();
    VisionInfo info;
    ASSERT_EQ(tembrisol_v2_vision_info(m.model, &info), 0);
    OwnedRuntime rt;
    const RuntimeOptions o = zero_options();
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
    for (const EncodeCase& c : cases) {
      // The fixture's RGB bytes are normalised with the mean and standard deviation that the
      // attached projector reports.
      const std::vector<float> pixels = normalise_pixels(c.image.rgb, info.image_mean, info.image_std);
      // Sized from the expected embeddings, so the capacity is exactly the tokens the fixture
      // holds.
      std::vector<float> out(c.embeddings_tanh.size());
      ASSERT_EQ(encode(rt.runtime, pixels, c.image.width, c.image.height, out, out.size()), "") << c.name;
      const double worst = max_difference(out, c.embeddings_tanh);
      EXPECT_LT(worst, 2e-4) << file << " " << c.name;
      // The exact-GELU merger's embeddings are further away.
      EXPECT_GT(max_difference(out, c.embeddings), worst) << file << " " << c.name;
    }
  }
}

}  // namespace
