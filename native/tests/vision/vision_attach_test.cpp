// Attaching a projector: the parameter checks, the attach's refusals (each
// leaving the model as it was, a first tower staying), the VisionInfo record
// at its fixed offsets, and the independent fixture's projectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"
#include "support/tiny_vision.h"
#include "support/vision_cases.h"
#include "tembrisol.h"
#include "vision/vision_attach.h"
#include "vision/vision_params.h"

namespace {

using namespace tembrisol::test;
namespace v2 = tembrisol::v2;

// Returns "" on success and the last error text otherwise, so refusals can be compared as strings.
std::string attach(TembrisolV2Model* model, const char* path) {
  return tembrisol_v2_model_attach_vision(model, path) == 0 ? "" : tembrisol_v2_last_error();
}

VisionInfo info_of(const TembrisolV2Model* model) {
  VisionInfo info;
  // Filled with 0xAB first, so any byte the call leaves unwritten shows up, as in the all-zero
  // check for a model without a tower.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(tembrisol_v2_vision_info(model, &info), 0) << tembrisol_v2_last_error();
  return info;
}

// The width the tiny projector projects to.
TinyModelSpec text_model() {
  // Hidden width 64 matches the tiny projector's output; the width-mismatch case sets projection
  // 32 to get a refusal.
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.hidden = 64;
  return spec;
}

// Accepted geometry: head width 1152/16 = 72, a multiple of 4 and at most 128, and 768 = 48
// patches of 16.
v2::ClipVisionParams good_params() {
  v2::ClipVisionParams p;
  p.has_vision_encoder = 1;
  p.projector_type = "qwen3vl_merger";
  p.image_size = 768;
  p.patch_size = 16;
  p.embedding_length = 1152;
  p.feed_forward_length = 4304;
  p.block_count = 27;
  p.head_count = 16;
  p.spatial_merge_size = 2;
  p.projection_dim = 2048;
  return p;
}

// Each case changes one field of the good parameters; e.g. 1152/12 = 96 is accepted, 1152/7 is not
// whole, 140/2 = 70 is not a multiple of 4, 1088/8 = 136 is above 128, and 760/16 is not whole.
TEST(VisionParams, ChecksInOrder) {
  struct Case {
    const char* what;
    void (*change)(v2::ClipVisionParams&);
    const char* text;  // "" accepted
  };
  const Case cases[] = {
      {"head width 72", [](v2::ClipVisionParams&) {}, ""},
      {"head width 96", [](v2::ClipVisionParams& p) { p.head_count = 12; }, ""},
      {"no encoder", [](v2::ClipVisionParams& p) { p.has_vision_encoder = 0; }, "mmproj carries no vision encoder"},
      {"other projector", [](v2::ClipVisionParams& p) { p.projector_type = "qwen3vl_merger "; },
       "mmproj projector type 'qwen3vl_merger ' is not qwen3vl_merger"},
      {"no image size", [](v2::ClipVisionParams& p) { p.image_size = 0; },
       "mmproj clip.vision.* geometry is incomplete"},
      {"no feed-forward", [](v2::ClipVisionParams& p) { p.feed_forward_length = 0; },
       "mmproj clip.vision.* geometry is incomplete"},
      {"width not a multiple of heads", [](v2::ClipVisionParams& p) { p.head_count = 7; },
       "mmproj embedding_length is not a multiple of head_count"},
      {"head width 70", [](v2::ClipVisionParams& p) { p.embedding_length = 140; p.head_count = 2; },
       "mmproj head width must be a multiple of 4 for 2D rope"},
      {"head width 136", [](v2::ClipVisionParams& p) { p.embedding_length = 1088; p.head_count = 8; },
       "mmproj head width above 128 is not supported by the attention kernel"},
      {"merge 3", [](v2::ClipVisionParams& p) { p.spatial_merge_size = 3; },
       "mmproj spatial_merge_size other than 2 is not supported"},
      {"image size off the patch", [](v2::ClipVisionParams& p) { p.image_size = 760; },
       "mmproj image_size is not a multiple of patch_size"},
  };
  for (const Case& c : cases) {
    v2::ClipVisionParams p = good_params();
    c.change(p);
    std::string text;
    // text stays "" when validation does not throw, which is what accepted cases expect.
    try {
      v2::validate_clip_vision_params(p);
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// Every refusal must leave vision_model null, so a failed attach does not half-attach a tower.
TEST(VisionAttach, RefusalsLeaveTheModelAsItWas) {
  OwnedModel m(write_tiny_model(text_model(), "text.gguf"));
  ASSERT_NE(m.model, nullptr);
  struct Case {
    const char* what;
    void (*change)(TinyVisionSpec&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another architecture", [](TinyVisionSpec& s) { s.architecture = "siglip"; },
       "mmproj architecture is 'siglip', not clip"},
      {"checked parameters", [](TinyVisionSpec& s) { s.projector_type = "qwen2vl_merger"; },
       "mmproj projector type 'qwen2vl_merger' is not qwen3vl_merger"},
      {"a deepstack layer", [](TinyVisionSpec& s) { s.deepstack = {false, true}; },
       "mmproj uses deepstack layers, which this runtime does not inject into the decoder yet"},
      {"width mismatch", [](TinyVisionSpec& s) { s.projection = 32; }, "mmproj projects to 32 but the model is 64 wide"},
      {"no patch embedding", [](TinyVisionSpec& s) { s.omit = {"v.patch_embd.weight"}; },
       "mmproj is missing tensor v.patch_embd.weight"},
      {"no position table", [](TinyVisionSpec& s) { s.omit = {"v.position_embd.weight"}; },
       "mmproj is missing tensor v.position_embd.weight"},
      {"no first merger matrix", [](TinyVisionSpec& s) { s.omit = {"mm.0.weight"}; },
       "mmproj is missing tensor mm.0.weight"},
      {"no second merger matrix", [](TinyVisionSpec& s) { s.omit = {"mm.2.weight"}; },
       "mmproj is missing tensor mm.2.weight"},
      {"no qkv in the last block", [](TinyVisionSpec& s) { s.omit = {"v.blk.1.attn_qkv.weight"}; },
       "mmproj is missing tensor v.blk.1.attn_qkv.weight"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TinyVisionSpec spec;
    cases[i].change(spec);
    // A separate file per case, so each refusal names its own path.
    const std::string path = write_tiny_vision(spec, "refused" + std::to_string(i) + ".mmproj.gguf");
    // Each refusal names the projector's file.
    EXPECT_EQ(attach(m.model, path.c_str()), std::string(cases[i].text) + " in " + path) << cases[i].what;
    EXPECT_EQ(m.model->vision_model, nullptr) << cases[i].what;
  }
  // A null or empty path is refused with its own message.
  EXPECT_EQ(attach(m.model, nullptr), "model and mmproj path are required: the path is null");
  EXPECT_EQ(attach(m.model, ""), "model and mmproj path are required: the path is empty");
  // The open's own text comes through.
  const std::string missing = attach(m.model, "/nonexistent/tower.gguf");
  EXPECT_FALSE(missing.empty());
  EXPECT_NE(missing, "failed to open mmproj");
  EXPECT_EQ(info_of(m.model).present, 0u);

  // Only false deepstack flags: an empty list, accepted.
  TinyVisionSpec flags;
  flags.deepstack = {false, false};
  const std::string good = write_tiny_vision(flags, "good.mmproj.gguf");
  ASSERT_EQ(attach(m.model, good.c_str()), "");
  const TembrisolV2Model* first = m.model->vision_model.get();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->vision.deepstack_layers.empty());
  // A second attach is refused and the first tower stays in place.
  EXPECT_EQ(attach(m.model, good.c_str()), "a vision tower is already attached");
  EXPECT_EQ(m.model->vision_model.get(), first);
  EXPECT_EQ(info_of(m.model).present, 1u);
}

TEST(VisionAttach, OnlyQwenArchitecturesTakeATower) {
  OwnedModel m(write_tiny_model(text_model(), "arch.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::string path = write_tiny_vision(TinyVisionSpec{}, "arch.mmproj.gguf");
  const std::string saved = m.model->config.architecture;
  // The check is case sensitive: "Qwen3", a short "qwe" and an empty name are all refused, while
  // "qwen3vl" is accepted.
  for (const char* refused : {"Qwen3", "llama", "qwe", ""}) {
    m.model->config.architecture = refused;
    EXPECT_EQ(attach(m.model, path.c_str()), "vision towers attach to Qwen checkpoints only") << refused;
  }
  m.model->config.architecture = "qwen3vl";
  EXPECT_EQ(attach(m.model, path.c_str()), "");
  // Restored so the model's configuration is left as it was found.
  m.model->config.architecture = saved;
}

// The 64-byte layout: u32 fields at 0 through 28, a u64 feature count at 32, three float means at
// 40 and three float deviations at 52.
TEST(VisionAttach, InfoRecordAtItsOffsets) {
  OwnedModel m(write_tiny_model(text_model(), "info.gguf"));
  ASSERT_NE(m.model, nullptr);
  const VisionInfo none = info_of(m.model);
  const std::vector<uint8_t> zeros(sizeof none, 0);
  EXPECT_EQ(std::memcmp(&none, zeros.data(), sizeof none), 0) << "a model without a tower gives 64 zero bytes";
  // A null model gives -1 and an error naming the null model.
  EXPECT_EQ(tembrisol_v2_vision_info(nullptr, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid vision info arguments: the model is null");

  TinyVisionSpec spec;
  spec.mean = {0.25f, 0.5f, 0.75f};
  spec.std_dev = {0.1f, 0.2f, 0.3f};
  ASSERT_EQ(attach(m.model, write_tiny_vision(spec, "info.mmproj.gguf").c_str()), "");
  const VisionInfo info = info_of(m.model);
  uint8_t bytes[64];
  // Read through memcpy, so fields are checked at their byte offsets rather than through the
  // struct's names.
  std::memcpy(bytes, &info, 64);
  const auto u32_at = [&](int offset) {
    uint32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
  };
  const auto f32_at = [&](int offset) {
    float v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
  };
  uint64_t features;
  std::memcpy(&features, bytes + 32, 8);
  EXPECT_EQ(u32_at(0), 1u);
  EXPECT_EQ(u32_at(4), spec.patch_size);
  EXPECT_EQ(u32_at(8), spec.merge);
  EXPECT_EQ(u32_at(12), spec.width);
  EXPECT_EQ(u32_at(16), spec.projection);
  EXPECT_EQ(u32_at(20), spec.blocks);
  EXPECT_EQ(u32_at(24), 0u);
  EXPECT_EQ(u32_at(28), 0u);
  EXPECT_EQ(features, spec.projection);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(f32_at(40 + 4 * c), spec.mean[c]);
    EXPECT_EQ(f32_at(52 + 4 * c), spec.std_dev[c]);
  }
}

TEST(VisionAttach, IndependentProjectorsAttach) {
  const std::string dir = vision_fixture_dir();
  // Skipped when the shared fixture directory is absent.
  if (dir.empty()) GTEST_SKIP() << shared_fixture_absent("fixtures/vision/resize.cases.jsonl");
  for (const char* file : {"vision-f32.mmproj.gguf", "vision-bf16.mmproj.gguf"}) {
    // A fresh model per projector, since a second attach to one model is refused.
    OwnedModel m(dir + "qwen35-vl.gguf");
    ASSERT_NE(m.model, nullptr);
    ASSERT_EQ(attach(m.model, (dir + file).c_str()), "") << file;
    const VisionInfo info = info_of(m.model);
    EXPECT_EQ(info.present, 1u);
    EXPECT_EQ(info.patch_size, 16u);
    EXPECT_EQ(info.embedding_length, 144u);
    EXPECT_EQ(info.projection_dim, 256u);
    EXPECT_EQ(info.block_count, 2u);
    EXPECT_EQ(info.features_per_token, 256u);
    EXPECT_FLOAT_EQ(info.image_mean[0], 0.48145467f);
    EXPECT_FLOAT_EQ(info.image_std[2], 0.2757771f);
  }
}

}  // namespace
