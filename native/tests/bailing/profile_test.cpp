// The Bailing profile follows TEMBRISOL_BAILING_PROFILE (read once per
// process; extra.cmake runs this test again with the switch on).
#include <gtest/gtest.h>

#include <cstdlib>

#include "bailing/layer_host.h"
#include "bailing/profile.h"
#include "bailing_test_support.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;
using tv2::BailingBucket;

// The switch is on only when the variable's first character is '1'. The enabled flag must agree
// with that for the whole process.
TEST(BailingProfile, FollowsTheSwitch) {
  const char* env = std::getenv("TEMBRISOL_BAILING_PROFILE");
  const bool on = env != nullptr && env[0] == '1';
  ASSERT_EQ(tv2::bailing_profile_enabled(), on);
  testing::internal::CaptureStderr();
  auto model = open_bailing(write_tiny_bailing(TinyBailingSpec{}, "profile.gguf"));
  testing::internal::GetCapturedStderr();
  BailingRuntimePtr rt = host_runtime(*model, 8);
  // The counters are read before the layer pass and compared as differences, so any work the open
  // or the runtime creation recorded does not count.
  const double norms = tv2::bailing_profile_seconds(BailingBucket::Norms);
  const double moe = tv2::bailing_profile_seconds(BailingBucket::MoeTotal);
  const double dense = tv2::bailing_profile_seconds(BailingBucket::DenseFfn);
  const double projections = tv2::bailing_profile_seconds(BailingBucket::Projections);
  const uint64_t layer_tokens = tv2::bailing_profile_layer_tokens();
  const uint64_t H = rt->geometry.hidden, rows = 3;
  std::vector<float> x(rows * H, 0.5f);
  // Runs every layer over 3 rows of 0.5 in place (input and output share the buffer) at position
  // 0, using slot 0's caches.
  for (size_t l = 0; l < rt->layers.size(); ++l) {
    tv2::bailing_layer_rows_host(x.data(), rows, rt->layers[l], rt->geometry, 0, rt->slots[0].caches[l], x.data(),
                                 nullptr);
  }
  testing::internal::CaptureStderr();
  tv2::bailing_profile_report(stderr);
  const std::string report = testing::internal::GetCapturedStderr();
  if (on) {
    // Layer tokens grow by rows × layers, which is 3 × 4 = 12 for the default spec.
    EXPECT_EQ(tv2::bailing_profile_layer_tokens(), layer_tokens + rows * rt->layers.size());
    EXPECT_GT(tv2::bailing_profile_seconds(BailingBucket::Norms), norms);
    EXPECT_GT(tv2::bailing_profile_seconds(BailingBucket::MoeTotal), moe);
    EXPECT_GT(tv2::bailing_profile_seconds(BailingBucket::DenseFfn), dense);
    EXPECT_GT(tv2::bailing_profile_seconds(BailingBucket::Projections), projections);
    // rfind at position 0 returning 0 means the report starts with this prefix.
    EXPECT_EQ(report.rfind("[tembrisol] bailing profile over ", 0), 0u) << report;
    EXPECT_NE(report.find("    KDA conv+recurrence (sequential) "), std::string::npos) << report;
    EXPECT_NE(report.find("    embedding gather "), std::string::npos) << report;
  } else {
    // When switched off, the layer pass records nothing and the report prints nothing.
    EXPECT_EQ(tv2::bailing_profile_layer_tokens(), layer_tokens);
    EXPECT_EQ(tv2::bailing_profile_seconds(BailingBucket::Norms), norms);
    EXPECT_EQ(tv2::bailing_profile_seconds(BailingBucket::MoeTotal), moe);
    EXPECT_EQ(report, "");
  }
}
