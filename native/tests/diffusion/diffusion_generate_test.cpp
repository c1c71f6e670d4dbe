// The generation loop and the stage exports: request refusals, the sigma
// schedule, the seeded noise, and the loop's evaluations and progress calls
// (against a recording backend: which time input each evaluation uploads,
// and when the callback runs).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "diffusion/diffusion_export_support.h"
#include "diffusion/diffusion_generate.h"
#include "diffusion/diffusion_noise.h"
#include "diffusion/zimage_dit.h"

namespace tembrisol::test {
namespace {

using DiffusionGenerate = DiffusionExportTest;

// Every image buffer below is filled with this byte first, so a refused or cancelled generate can
// be shown to have written nothing: any byte that differs was written by the export.
constexpr uint8_t kSentinel = 0xC7;

TEST(DiffusionSchedule, ShiftedRampEndsInTwoZeros) {
  // sigma_i = d k / ((k - 1) d + 1), d = 1 - i / (N - 1), in doubles here.
  for (const auto& [steps, shift] : std::vector<std::pair<int32_t, float>>{{8, 3.0f}, {3, 3.0f}, {5, 0.5f}}) {
    // The loop covers three schedules, so the trace labels a failure with its step count.
    SCOPED_TRACE(steps);
    const std::vector<float> s = v2::flow_sigma_schedule(steps, shift);
    ASSERT_EQ(s.size(), static_cast<size_t>(steps) + 1);
    for (int32_t i = 0; i < steps; ++i) {
      // d falls from 1 at i = 0 to exactly 0 at i = steps - 1. The listed cases all have at least
      // two steps, so the division is never by zero.
      const double d = 1.0 - static_cast<double>(i) / (steps - 1);
      const double k = shift;
      // The reference is computed in doubles and the export works in float, so entries need only
      // agree within 2e-7.
      EXPECT_NEAR(s[static_cast<size_t>(i)], d * k / ((k - 1.0) * d + 1.0), 2e-7) << i;
    }
    // The formula gives exactly 1 at d = 1 and exactly 0 at d = 0. These endpoints are compared
    // exactly.
    EXPECT_EQ(s[0], 1.0f);
    EXPECT_EQ(s[static_cast<size_t>(steps) - 1], 0.0f);
    // The extra trailing zero makes the last two sigmas equal. The generate loop skips a step
    // whose two sigmas are equal.
    EXPECT_EQ(s[static_cast<size_t>(steps)], 0.0f);
  }
  // The fixture's schedules, and shift 1: the plain ramp.
  EXPECT_EQ(v2::flow_sigma_schedule(3, 3.0f), (std::vector<float>{1.0f, 0.75f, 0.0f, 0.0f}));
  // At shift 1 the denominator (k - 1) d + 1 is 1, so each sigma is just d. Example, 5 steps: 1,
  // 0.75, 0.5, 0.25, 0, then the extra 0.
  EXPECT_EQ(v2::flow_sigma_schedule(2, 1.0f), (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(v2::flow_sigma_schedule(5, 1.0f), (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f, 0.0f}));
  // One step: [k / k, 0], and the step runs.
  EXPECT_EQ(v2::flow_sigma_schedule(1, 3.0f), (std::vector<float>{1.0f, 0.0f}));
}

// Values are compared bit for bit, so any change to the generator or to its float rounding fails
// here.
TEST(DiffusionNoise, SplitMix64BoxMullerValues) {
  // Seed 0: the stream starts at 0x9E3779B97F4A7C15 (values worked out
  // independently from the published constants).
  std::vector<float> v(4);
  v2::fill_gaussian_noise(0, v.data(), v.size());
  const uint32_t expected[] = {0x3fa3aa44u, 0x3e5b7c19u, 0x3e436765u, 0x3e1a3c91u};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(v[i]), expected[i]) << i;
  // Three values: the second pair's cosine goes to position 2 and its sine
  // is dropped, writing nothing past the array.
  std::vector<float> three(4, 9.0f);
  // An odd count still matches the first three values of the four-value run. The values come in
  // pairs, and the cosine of the second pair fills the last place.
  v2::fill_gaussian_noise(0, three.data(), 3);
  EXPECT_EQ(std::vector<float>(three.begin(), three.begin() + 3), std::vector<float>(v.begin(), v.begin() + 3));
  // The 9.0 placed after the three requested values must survive, which shows that nothing is
  // written past count.
  EXPECT_EQ(three[3], 9.0f);
  std::vector<float> again(4);
  // The same seed gives the same four values again, so no state carries over from one call to the
  // next.
  v2::fill_gaussian_noise(0, again.data(), 4);
  EXPECT_EQ(again, v);
}

// A runtime on the recording backend: the whole loop runs without computing,
// so a test sees each evaluation's uploads.
class RecordedTower {
 public:
  // Whatever creation prints to standard error is captured and thrown away. A failed creation is
  // recorded with the export's last error.
  explicit RecordedTower(CreateArgs args = {}) {
    testing::internal::CaptureStderr();
    const int status = create_tower(tower_, args, &rt_);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << tembrisol_v2_last_error();
  }
  // The runtime is destroyed here. The recording device is a member and outlives this body.
  ~RecordedTower() { tembrisol_v2_diffusion_destroy(rt_); }
  DiffusionRuntime* rt() const { return rt_; }
  RecordingDevice& device() { return device_; }

  // Time-input uploads so far: one per evaluation (256 sinusoids).
  std::vector<DeviceCall> time_uploads() const {
    std::vector<DeviceCall> out;
    for (const DeviceCall& c : device_.of("upload")) {
      if (c.bytes == 256 * sizeof(float)) out.push_back(c);
    }
    return out;
  }
  // What the time-input buffer holds now: the last evaluation's input.
  std::vector<float> current_time_input() const {
    // The vector is rebuilt from the pointer the last upload recorded, so it shows what that
    // memory holds now. Calling this before any upload would call back() on an empty vector; the
    // callback checks for that first.
    const auto uploads = time_uploads();
    const float* p = static_cast<const float*>(uploads.back().pointer);
    return std::vector<float>(p, p + 256);
  }

 private:
  // The device records each call the runtime makes. time_uploads and the tests read those calls
  // back through device().
  RecordingDevice device_;
  TinyZImageTower tower_;
  DiffusionRuntime* rt_ = nullptr;
};

// The callback's user data. With the default cancel_at of -1 the step never matches, so the run is
// never cancelled.
struct Progress {
  RecordedTower* tower = nullptr;
  std::vector<std::pair<int, int>> calls;
  std::vector<size_t> evaluations_seen;  // time uploads at each call
  std::vector<std::vector<float>> last_time_input;
  int cancel_at = -1;

  // The number of evaluations seen at call j shows whether that call runs before or after the
  // transformer pass it reports. A nonzero return asks the export to cancel.
  static int callback(void* user, int step, int steps) {
    auto& p = *static_cast<Progress*>(user);
    p.calls.emplace_back(step, steps);
    const size_t evaluations = p.tower->time_uploads().size();
    p.evaluations_seen.push_back(evaluations);
    // At call 0 no evaluation has run yet, so nothing is recorded. As a result, last_time_input
    // always holds one entry fewer than calls.
    if (evaluations > 0) p.last_time_input.push_back(p.tower->current_time_input());
    return step == p.cancel_at ? 1 : 0;
  }
};

// The expected sinusoids use the runtime's own timestep_scale, so the comparison does not
// hard-code that scale.
std::vector<float> time_input(const DiffusionRuntime& rt, float t) {
  return v2::zimage_timestep_frequencies(rt.dit.timestep_scale, t);
}

TEST_F(DiffusionGenerate, EachEvaluatedStepRunsTheTransformerOnceThenReports) {
  struct Case {
    uint32_t steps;
    float shift;
    int cancel_at;
    int evaluations;
  };
  // Eight steps skip the last (two zero sigmas): seven evaluations, calls
  // 0 .. 7. One step runs once, at t = 0. A cancel after step 2 stops there.
  for (const Case& c : {Case{8, 3.0f, -1, 7}, Case{1, 3.0f, -1, 1}, Case{5, 1.0f, 2, 2}}) {
    SCOPED_TRACE(c.steps);
    RecordedTower tower;
    Progress progress;
    progress.tower = &tower;
    progress.cancel_at = c.cancel_at;
    const uint32_t tokens[] = {1, 2, 3};
    // The tiny Z-Image tower writes 3 bytes a pixel.
    std::vector<uint8_t> image(32 * 32 * 3, kSentinel);
    const int status = tembrisol_v2_diffusion_generate(tower.rt(), tokens, 3, 0, 32, 32, c.steps, c.shift, 7,
                                                       nullptr, Progress::callback, &progress, image.data());
    const std::vector<float> sigmas = v2::flow_sigma_schedule(static_cast<int32_t>(c.steps), c.shift);
    std::vector<std::pair<int, int>> calls;
    std::vector<size_t> seen;
    // Without a cancel there is one call before any evaluation and then one after each evaluation,
    // so calls run from 0 to evaluations. With a cancel, the cancelling call is the last.
    const int last_call = c.cancel_at >= 0 ? c.cancel_at : c.evaluations;
    for (int j = 0; j <= last_call; ++j) {
      calls.emplace_back(j, static_cast<int>(c.steps));
      // Call j sees exactly j evaluations. Each evaluation therefore happens between two
      // consecutive calls.
      seen.push_back(static_cast<size_t>(j));
    }
    EXPECT_EQ(progress.calls, calls);
    EXPECT_EQ(progress.evaluations_seen, seen);
    ASSERT_EQ(progress.last_time_input.size(), static_cast<size_t>(last_call));
    // Evaluation j runs at t = 1 - sigma_j.
    for (int j = 0; j < last_call; ++j) {
      // Entry j, recorded at call j + 1, is evaluation j's input at t = 1 - sigma_j. Example: with
      // one step the schedule is [1, 0], so the single evaluation runs at t = 0.
      EXPECT_EQ(progress.last_time_input[static_cast<size_t>(j)],
                time_input(*tower.rt(), 1.0f - sigmas[static_cast<size_t>(j)]))
          << j;
    }
    // The total equals the count the callbacks saw, so no evaluation follows the last call. In
    // particular, a cancel prevents the next pass.
    EXPECT_EQ(tower.time_uploads().size(), static_cast<size_t>(c.evaluations));
    if (c.cancel_at >= 0) {
      EXPECT_EQ(status, -1);
      EXPECT_STREQ(tembrisol_v2_last_error(), "cancelled");
      // A cancelled run never decodes, so the image keeps its sentinel bytes.
      EXPECT_EQ(image, std::vector<uint8_t>(image.size(), kSentinel));
    } else {
      EXPECT_EQ(status, 0) << tembrisol_v2_last_error();
    }
  }
}

// Call 0 comes before any evaluation, so cancelling there uploads no time input at all.
TEST_F(DiffusionGenerate, CancelAtStepZeroRunsNoEvaluationAndLeavesTheRuntimeUsable) {
  RecordedTower tower;
  Progress progress;
  progress.tower = &tower;
  progress.cancel_at = 0;
  const uint32_t tokens[] = {4};
  std::vector<uint8_t> image(16 * 16 * 3, kSentinel);
  EXPECT_EQ(tembrisol_v2_diffusion_generate(tower.rt(), tokens, 1, 0, 16, 16, 8, 3.0f, 1, nullptr, Progress::callback,
                                            &progress, image.data()),
            -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "cancelled");
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{0, 8}}));
  EXPECT_TRUE(tower.time_uploads().empty());
  EXPECT_EQ(image, std::vector<uint8_t>(image.size(), kSentinel));
  // The same runtime then generates normally. Two steps at shift 3 give [1, 0, 0], which means
  // exactly one evaluation and one time upload in total.
  EXPECT_EQ(tembrisol_v2_diffusion_generate(tower.rt(), tokens, 1, 0, 16, 16, 2, 3.0f, 1, nullptr, nullptr, nullptr,
                                            image.data()),
            0)
      << tembrisol_v2_last_error();
  EXPECT_EQ(tower.time_uploads().size(), 1u);
}

TEST_F(DiffusionGenerate, RequestsAreRefusedInOrderWithTheImageUntouched) {
  // The fields are flags, max_width, max_height and max_prompt_tokens, which makes the limit 512 x
  // 256.
  RecordedTower tower({0, 512, 256, 64});
  const uint32_t tokens[] = {1, 2};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool null_tokens;
    uint64_t count;
    uint32_t drop, width, height, steps;
    float shift;
    std::string text;
  };
  // Each case breaks one rule, and the expected text shows which check fires first. For example,
  // an empty prompt with drop 0 is reported as a caption_drop problem. 272 is a multiple of 16, so
  // only the size limit refuses it. 0x80000000 is one past the largest int32 step count. Z-Image
  // reports any shift that is not positive and finite as not positive.
  const Case cases[] = {
      {"no tokens", true, 2, 0, 16, 16, 1, 3.0f, "invalid diffusion generate arguments: tokens is null"},
      {"empty prompt", false, 0, 0, 16, 16, 1, 3.0f,
       "caption_drop covers the whole prompt: caption_drop 0 of 0 tokens (the prompt is empty: token_count is 0)"},
      {"drop everything", false, 2, 2, 16, 16, 1, 3.0f,
       "caption_drop covers the whole prompt: caption_drop 2 of 2 tokens"},
      {"width 0", false, 2, 0, 0, 16, 1, 3.0f, "width and height must be positive multiples of 16: 0 x 16 given"},
      {"height 24", false, 2, 0, 16, 24, 1, 3.0f, "width and height must be positive multiples of 16: 16 x 24 given"},
      {"too wide", false, 2, 0, 1024, 16, 1, 3.0f,
       "image exceeds the tower's 512x256 limit (--image-max-size): 1024 x 16 given; the limit is max_width x "
       "max_height of tembrisol_v2_diffusion_create"},
      {"too high", false, 2, 0, 16, 272, 1, 3.0f,
       "image exceeds the tower's 512x256 limit (--image-max-size): 16 x 272 given; the limit is max_width x "
       "max_height of tembrisol_v2_diffusion_create"},
      {"no steps", false, 2, 0, 16, 16, 0, 3.0f, "steps must be positive"},
      {"steps past int", false, 2, 0, 16, 16, 0x80000000u, 3.0f, "steps must be at most 2147483647"},
      {"caption drop", false, 2, 1, 16, 16, 1, 3.0f,
       "this image model conditions on the whole prompt: caption_drop is 1"},
      {"shift 0", false, 2, 0, 16, 16, 1, 0.0f, "shift must be positive: shift is 0"},
      {"negative shift", false, 2, 0, 16, 16, 1, -3.0f, "shift must be positive: shift is -3"},
      {"NaN shift", false, 2, 0, 16, 16, 1, nan, "shift must be positive: shift is nan"},
      {"infinite shift", false, 2, 0, 16, 16, 1, inf, "shift must be positive: shift is inf"},
  };
  // The buffer is sized for the largest request, 1024 x 272 RGB, so any stray write lands inside
  // it and shows at the sentinel check.
  std::vector<uint8_t> image(1024 * 272 * 3, kSentinel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tembrisol_v2_diffusion_generate(tower.rt(), c.null_tokens ? nullptr : tokens, c.count, c.drop, c.width,
                                              c.height, c.steps, c.shift, 0, nullptr, nullptr, nullptr, image.data()),
              -1);
    // One side is a std::string, so the comparison is by content.
    EXPECT_EQ(tembrisol_v2_last_error(), c.text);
  }
  // A null runtime is refused with its own message before anything else is checked.
  EXPECT_EQ(tembrisol_v2_diffusion_generate(nullptr, tokens, 2, 0, 16, 16, 1, 3.0f, 0, nullptr, nullptr, nullptr,
                                            image.data()),
            -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion generate arguments: the runtime is null");
  EXPECT_EQ(image, std::vector<uint8_t>(image.size(), kSentinel));
  // Nothing reached the device.
  EXPECT_TRUE(tower.device().launches().empty());
}

// The tiny tower's caption width is 16 and it has 4 latent channels. That gives three tokens of 16
// floats for the features and 4 x 2 x 2 floats for the latents and the velocity.
TEST_F(DiffusionGenerate, StageExportsCheckTheirArguments) {
  RecordedTower tower;
  DiffusionRuntime* rt = tower.rt();
  const uint32_t tokens[] = {1, 2, 3};
  std::vector<float> features(3 * 16);
  std::vector<float> latents(4 * 2 * 2), velocity(4 * 2 * 2);
  std::vector<uint8_t> image(16 * 16 * 3);
  EXPECT_EQ(tembrisol_v2_diffusion_encode_text(rt, nullptr, 3, features.data(), features.size()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion encode arguments: tokens is null");
  // One float short of three rows of 16.
  EXPECT_EQ(tembrisol_v2_diffusion_encode_text(rt, tokens, 3, features.data(), features.size() - 1), -1);
  // The message gives both the floats needed (3 x 16 = 48) and the floats supplied.
  EXPECT_STREQ(tembrisol_v2_last_error(),
               "diffusion encode output buffer is too small: 3 tokens of 16 floats, the buffer holds 47");
  EXPECT_EQ(tembrisol_v2_diffusion_encode_text(rt, tokens, 3, features.data(), features.size()), 0)
      << tembrisol_v2_last_error();

  EXPECT_EQ(tembrisol_v2_diffusion_transformer_step(rt, latents.data(), 2, 2, nullptr, 3, 0.5f, velocity.data()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion step arguments: caption is null");
  EXPECT_EQ(tembrisol_v2_diffusion_transformer_step(rt, latents.data(), 2, 2, features.data(), 3, 0.5f, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion step arguments: velocity is null");
  // The features from the successful encode serve as the caption: 3 rows of 16.
  EXPECT_EQ(tembrisol_v2_diffusion_transformer_step(rt, latents.data(), 2, 2, features.data(), 3, 0.5f,
                                                    velocity.data()),
            0)
      << tembrisol_v2_last_error();

  // Null latents are refused even with a valid runtime. A null runtime with valid latents gets its
  // own message.
  EXPECT_EQ(tembrisol_v2_diffusion_decode_latents(rt, nullptr, 2, 2, image.data()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion decode arguments: latents is null");
  EXPECT_EQ(tembrisol_v2_diffusion_decode_latents(nullptr, latents.data(), 2, 2, image.data()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid diffusion decode arguments: the runtime is null");
  EXPECT_EQ(tembrisol_v2_diffusion_decode_latents(rt, latents.data(), 2, 2, image.data()), 0)
      << tembrisol_v2_last_error();
}

}  // namespace
}  // namespace tembrisol::test
