// The tower on a runtime's device (CPU backend): the workspace layout, what a
// prepare uploads (BF16 kept, other types widened, both patch frames summed),
// the reservation, the load's refusals and a reload.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quant/block_formats.h"
#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"
#include "support/tiny_vision.h"
#include "tembrisol.h"
#include "vision/vision_params.h"
#include "vision/vision_test_util.h"
#include "vision/vision_tower.h"

namespace {

using namespace tembrisol::test;
namespace v2 = tembrisol::v2;

// The sample uses production-sized widths rather than the tiny tower's, so the byte counts below
// are plain arithmetic on these five fields.
TEST(VisionTower, WorkspaceLayoutOfASample) {
  v2::ClipVisionParams p;
  p.patch_size = 16;
  p.embedding_length = 1152;
  p.feed_forward_length = 4304;
  p.spatial_merge_size = 2;
  p.projection_dim = 2048;
  // Zero tokens asks for no workspace at all, which is what lets a runtime without an image budget
  // skip the reservation.
  EXPECT_EQ(v2::vision_workspace_bytes(p, 0), 0u);
  EXPECT_EQ(v2::vision_workspace_bytes(p, 1), 237312u);
  const v2::VisionWorkspaceLayout layout = v2::layout_vision_workspace(p, 4, 1);
  // The eleven sizes add to 237312, the total expected above for one token. Most factor as four
  // rows of 4-byte floats: 18432 = 4 × 1152 × 4, 68864 = 4 × 4304 × 4, 55296 is three 18432
  // blocks, and 8192 = 2048 × 4 is a single row of projection_dim.
  const uint64_t sizes[11] = {12288, 18432, 18432, 18432, 55296, 18432, 68864, 18432, 8192, 256, 256};
  for (int i = 0; i < 11; ++i) {
    // Region sizes are read as differences of neighbouring offsets, so offsets has at least twelve
    // entries and must rise monotonically.
    EXPECT_EQ(layout.offsets[i + 1] - layout.offsets[i], sizes[i]) << "region " << i;
  }
  // A region that is not a whole number of 256 bytes is padded.
  EXPECT_EQ(v2::layout_vision_workspace(p, 3, 1).offsets[10] - v2::layout_vision_workspace(p, 3, 1).offsets[9], 256u);
}

// Builds the expected values through the same per-element reader for every storage type, so a
// comparison holds for any type the reader accepts.
std::vector<float> decoded(const TembrisolV2Model& model, const std::string& name) {
  const v2::TensorRecord& t = v2::require_mmproj_tensor(model, name);
  const uint8_t* data = v2::tensor_data(model, t);
  std::vector<float> out(v2::tensor_element_count(t));
  for (size_t i = 0; i < out.size(); ++i) out[i] = v2::qwen_tensor_value(data, t.type, i);
  return out;
}

// On the CPU backend device memory is host memory.
std::vector<float> device_floats(const void* p, size_t n) {
  // Reinterprets the device pointer directly; this holds only because the runtime runs on the CPU
  // backend.
  const float* f = static_cast<const float*>(p);
  return std::vector<float>(f, f + n);
}

TEST(VisionTower, WithoutATowerNothingLoads) {
  // An image budget of 64 is passed, yet with no tower the checks below expect no workspace, so
  // the reservation depends on a loaded tower as well as the option.
  VisionRuntime run(nullptr, 64, "bare");
  ASSERT_EQ(run.error(), "");
  const v2::VisionTowerState& s = run.rt().vision;
  EXPECT_EQ(s.ready, 0);
  EXPECT_TRUE(s.allocations.empty());
  EXPECT_EQ(s.workspace, nullptr);
  EXPECT_EQ(run.rt().device.vision_workspace_bytes, 0u);
}

TEST(VisionTower, Bf16KeptOtherTypesWidenedFramesSummed) {
  struct Case {
    uint32_t type;
    uint32_t image_max_tokens;
  };
  // Type 30 is the case expected to stay BF16 and the other two are expected widened. Only the
  // first case has a nonzero budget, so both workspace branches run.
  for (const Case& c : {Case{30, 4}, Case{8, 0}, Case{1, 0}}) {
    TinyVisionSpec spec;
    spec.matrix_type = c.type;
    VisionRuntime run(&spec, c.image_max_tokens, "types" + std::to_string(c.type));
    ASSERT_EQ(run.error(), "") << "type " << c.type;
    const v2::VisionTowerState& s = run.rt().vision;
    const TembrisolV2Model& tower = run.projector();
    ASSERT_EQ(s.ready, 1);
    ASSERT_EQ(s.blocks.size(), 2u);

    const v2::TensorRecord& qkv = v2::require_mmproj_tensor(tower, "v.blk.1.attn_qkv.weight");
    // 3 × 32 × 32 = 3072 elements, which in BF16 is 6144 bytes for the raw memcmp below.
    const size_t n = 3 * 32 * 32;
    if (c.type == 30) {
      EXPECT_EQ(s.blocks[1].qkv.is_bf16, 1);
      EXPECT_EQ(std::memcmp(s.blocks[1].qkv.data, v2::tensor_data(tower, qkv), n * 2), 0);
      EXPECT_EQ(s.merger_fc2.is_bf16, 1);
    } else {
      EXPECT_EQ(s.blocks[1].qkv.is_bf16, 0) << "type " << c.type;
      // Widened weights must equal the decoded values exactly, so the upload may not round them
      // differently from qwen_tensor_value.
      EXPECT_EQ(device_floats(s.blocks[1].qkv.data, n), decoded(tower, "v.blk.1.attn_qkv.weight"));
      EXPECT_EQ(s.merger_fc2.is_bf16, 0);
    }
    // The two temporal frames act on one still image: their sum, in f32.
    EXPECT_EQ(s.patch_embedding.is_bf16, 0);
    // The two patch frames are decoded separately and then added here in f32. That is why exact
    // equality is expected, and why the embedding is never BF16 even in the type 30 case.
    const std::vector<float> a = decoded(tower, "v.patch_embd.weight"), b = decoded(tower, "v.patch_embd.weight.1");
    const std::vector<float> patch = device_floats(s.patch_embedding.data, a.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(patch[i], a[i] + b[i]) << i;
    EXPECT_EQ(s.position_table, decoded(tower, "v.position_embd.weight"));
    EXPECT_EQ(device_floats(s.blocks[0].ffn_down_bias, 32), decoded(tower, "v.blk.0.ffn_down.bias"));

    if (c.image_max_tokens == 0) {
      EXPECT_EQ(s.workspace, nullptr) << "no reservation without the option";
      EXPECT_EQ(s.workspace_bytes, 0u);
    } else {
      EXPECT_NE(s.workspace, nullptr);
      // The reservation is sized from the tower's own parameters and the option, and the device
      // mirrors that same byte count.
      EXPECT_EQ(s.workspace_bytes, v2::vision_workspace_bytes(tower.vision, c.image_max_tokens));
      EXPECT_EQ(run.rt().device.vision_workspace_bytes, s.workspace_bytes);
    }
  }
}

// Each case alters one tensor of an otherwise valid tower, and the prepare must fail with the
// exact message. A budget of 2 means a successful load would have reserved a workspace, so the
// null-workspace check has something to catch.
TEST(VisionTower, LoadRefusalsFailThePrepareAndFreeWhatWasLoaded) {
  struct Case {
    const char* what;
    void (*change)(TinyVisionSpec&);
    const char* text;
  };
  const Case cases[] = {
      {"second frame of another size", [](TinyVisionSpec& s) { s.reshape["v.patch_embd.weight.1"] = {4, 4, 3, 16}; },
       "mmproj patch embedding does not match the declared geometry"},
      {"position table of another size", [](TinyVisionSpec& s) { s.reshape["v.position_embd.weight"] = {32, 9}; },
       "mmproj position table does not match image_size / patch_size"},
      {"missing layer norm bias", [](TinyVisionSpec& s) { s.omit = {"v.blk.1.ln1.bias"}; },
       "mmproj is missing tensor v.blk.1.ln1.bias"},
      {"merger matrix stored the other way", [](TinyVisionSpec& s) { s.reshape["mm.2.weight"] = {64, 128}; },
       "mmproj tensor mm.2.weight is not [64 x 128]"},
      {"short vector", [](TinyVisionSpec& s) { s.reshape["v.post_ln.bias"] = {31}; },
       "mmproj tensor v.post_ln.bias has 31 elements, expected 32"},
      // Types the element reader cannot read, refused by name.
      {"Q4_0 layer norm", [](TinyVisionSpec& s) { s.types["v.blk.1.ln1.weight"] = 2; },
       "mmproj tensor v.blk.1.ln1.weight is stored as 2 (Q4_0); it is read only as F32, F16, BF16, Q5_0, Q8_0, "
       "Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ4_NL, IQ3_S, IQ2_S, IQ4_XS, IQ1_M, NVFP4 or Q2_0"},
      {"Q4_0 merger matrix", [](TinyVisionSpec& s) { s.types["mm.0.weight"] = 2; },
       "mmproj tensor mm.0.weight is stored as 2 (Q4_0); it is read only as F32, F16, BF16, Q5_0, Q8_0, "
       "Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ4_NL, IQ3_S, IQ2_S, IQ4_XS, IQ1_M, NVFP4 or Q2_0"},
      {"Q4_0 position table", [](TinyVisionSpec& s) { s.types["v.position_embd.weight"] = 2; },
       "mmproj tensor v.position_embd.weight is stored as 2 (Q4_0); it is read only as F32, F16, BF16, Q5_0, Q8_0, "
       "Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ4_NL, IQ3_S, IQ2_S, IQ4_XS, IQ1_M, NVFP4 or Q2_0"},
  };
  // The counter gives each case its own file name, so no case overwrites another's model files.
  int i = 0;
  for (const Case& c : cases) {
    TinyVisionSpec spec;
    c.change(spec);
    VisionRuntime run(&spec, 2, "refused" + std::to_string(i++));
    EXPECT_EQ(run.error(), c.text) << c.what;
    const v2::VisionTowerState& s = run.rt().vision;
    EXPECT_EQ(s.ready, 0) << c.what;
    EXPECT_TRUE(s.allocations.empty()) << c.what;
    EXPECT_EQ(s.workspace, nullptr) << c.what;
  }
}

// Loading again into an already ready state must leave device_bytes and the allocation count
// unchanged. That shows the first load's memory was released and not added to.
TEST(VisionTower, ALoadFreesTheEarlierTowerFirst) {
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "reload");
  ASSERT_EQ(run.error(), "");
  const uint64_t bytes = run.rt().vision.device_bytes;
  const size_t blocks = run.rt().vision.allocations.size();
  ASSERT_GT(bytes, 0u);
  // The budget recorded on the device is passed back in; here it is 0, so no workspace is
  // involved.
  v2::load_vision_tower(run.rt().vision, run.rt().model->vision_model.get(), run.rt().device.vision_workspace_bytes);
  EXPECT_EQ(run.rt().vision.device_bytes, bytes);
  EXPECT_EQ(run.rt().vision.allocations.size(), blocks);
  EXPECT_EQ(run.rt().vision.ready, 1);
}

// TEMBRISOL_VISION_TRACE reads as every switch that is on when set: a value
// starting with "0" keeps the tower's load quiet.
TEST(VisionTower, TraceLineFollowsTheSwitch) {
  // Every case reloads the same runtime's tower, which depends on the reload behaviour tested
  // above.
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "trace");
  ASSERT_EQ(run.error(), "");
  struct Case {
    std::optional<std::string> value;
    bool traced;
  };
  const Case cases[] = {{std::nullopt, false}, {"1", true}, {"0", false}, {"", true}};
  for (const Case& c : cases) {
    const ScopedEnv trace("TEMBRISOL_VISION_TRACE", c.value);
    // Capture surrounds only the load, so only its output is searched for the ready line.
    testing::internal::CaptureStderr();
    v2::load_vision_tower(run.rt().vision, run.rt().model->vision_model.get(), run.rt().device.vision_workspace_bytes);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("[vision] tower ready: ") != std::string::npos, c.traced)
        << (c.value ? '"' + *c.value + '"' : "(unset)") << ": " << printed;
  }
}

}  // namespace
