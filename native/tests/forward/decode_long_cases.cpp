// Every case of the dense Qwen3.5 forward fixture (prompts up to 587 tokens,
// 24 greedy steps each) through the decode export, from the GGUF file and
// from the checkpoint folder: some 2,800 decoded tokens per form, so these
// tests carry the ctest label "long" and skip unless TEMBRISOL_LONG_TESTS is
// "1":
//   TEMBRISOL_LONG_TESTS=1 ctest --test-dir build -L long
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "forward/decode_fixtures.h"
#include "support/long_tests.h"

namespace tembrisol::test {
namespace {

class DecodeFixtureLong : public testing::TestWithParam<FixtureModel> {
 protected:
  BackendScope cpu_{1};
};

TEST_P(DecodeFixtureLong, EveryCaseMatches) {
  if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  OwnedModel m(dir + f.model);
  ASSERT_NE(m.model, nullptr);
  for (const ForwardCase& c : load_forward_cases(dir + f.cases)) {
    EXPECT_EQ(run_decode_case(m.model, c), "") << f.model;
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, DecodeFixtureLong, testing::ValuesIn(decode_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

}  // namespace
}  // namespace tembrisol::test
