// The sampler's device top-k read back on the fake GPU: the reduction's
// launches are fake ones that leave the result pair as the test wrote it, and
// the downloads go through the fake driver, so the staging layout, the
// leading-real-candidates rule and each failure text show directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "runtime/engine/sampling.h"

namespace tembrisol::v2::testing {
namespace {

class FakeSamplingTopk : public FakeOpsTest {
 protected:
  void SetUp() override {
    FakeOpsTest::SetUp();
    compile_gpu();
    d.logits = logits.data();
    d.vocabulary = 3000;
    d.count = 5;
    d.ids = ids.data();
    d.values = values.data();
    d.ids_a = scratch_ids.data();
    d.values_a = scratch_values.data();
    d.ids_b = scratch_ids.data() + 32768;
    d.values_b = scratch_values.data() + 32768;
    d.staging = staging.data();
    d.staging_bytes = staging.size();
  }

  std::string error_of() {
    std::vector<SamplingCandidate> out;
    try {
      device_topk_candidates(d, out);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::vector<float> logits = std::vector<float>(3000, 0.0f);
  std::vector<int> ids = std::vector<int>(256, -1);
  std::vector<float> values = std::vector<float>(256, std::nanf(""));
  std::vector<int> scratch_ids = std::vector<int>(65536);
  std::vector<float> scratch_values = std::vector<float>(65536);
  std::vector<uint8_t> staging = std::vector<uint8_t>(2048, 0xCD);
  DeviceTopk d;
};

TEST_F(FakeSamplingTopk, IdsAndValuesComeBackThroughTheStaging) {
  // Three real candidates, then NaN entries (real tokens whose logit is NaN).
  const int want_ids[] = {2999, 7, 12, 40, 41};
  const float want_values[] = {3.0f, 2.0f, -1.0f, std::nanf(""), std::nanf("")};
  std::memcpy(ids.data(), want_ids, sizeof want_ids);
  std::memcpy(values.data(), want_values, sizeof want_values);
  std::vector<SamplingCandidate> out;
  ASSERT_TRUE(device_topk_candidates(d, out));
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].id, static_cast<uint32_t>(want_ids[i])) << i;
    EXPECT_EQ(out[i].logit, want_values[i]) << i;
  }
  // Ids at 0, values at the next 256-byte offset; nothing else written.
  EXPECT_EQ(std::memcmp(staging.data(), want_ids, sizeof want_ids), 0);
  EXPECT_EQ(std::memcmp(staging.data() + 256, values.data(), 20), 0);
  EXPECT_EQ(staging[20], 0xCD);
  EXPECT_EQ(staging[276], 0xCD);
  EXPECT_EQ(cu->memcpy_dtoh_calls, 2);
  EXPECT_EQ(launches().size(), 2u);  // three blocks of 1,024, then their merge

  // A first id that is no token leaves the greedy token standing.
  for (int first : {3000, -1}) {
    ids[0] = first;
    EXPECT_FALSE(device_topk_candidates(d, out)) << first;
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(FakeSamplingTopk, EachFailureHasItsText) {
  EXPECT_EQ(error_of(), "");
  d.staging_bytes = 256 + 19;
  EXPECT_EQ(error_of(),
            "native Qwen sampling candidate workspace is too small: 5 candidates need 276 bytes of staging, it "
            "holds 275");
  d.staging_bytes = staging.size();
  cu->memcpy_dtoh_result = 1;
  EXPECT_EQ(error_of(), "native Qwen sampling candidate transfer failed");
  cu->memcpy_dtoh_result = 0;
  cu->launch_result = 1;
  EXPECT_EQ(error_of(), "native Qwen sampling top-k reduction failed: 5 of 3000 logits");
}

}  // namespace
}  // namespace tembrisol::v2::testing
