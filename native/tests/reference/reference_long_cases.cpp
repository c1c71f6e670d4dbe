// Every case of the forward fixtures (prompts up to 599 tokens, 24 greedy
// steps each) through the reference forward: about a minute of straight-loop
// arithmetic, so these tests carry the ctest label "long" and skip unless
// TEMBRISOL_LONG_TESTS is "1":
//   TEMBRISOL_LONG_TESTS=1 ctest --test-dir build -L long
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "reference/forward_fixtures.h"
#include "support/forward_cases.h"
#include "support/long_tests.h"
#include "support/reference_forward.h"

namespace tv = tembrisol::v2;
using namespace tembrisol::test;

namespace {

class FixtureCasesLong : public testing::TestWithParam<FixtureModel> {};

TEST_P(FixtureCasesLong, EveryCaseMatches) {
  if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  std::unique_ptr<TembrisolV2Model> model = tv::open_model(dir + f.model);
  const ReferenceModel weights = load_reference_model(*model);
  for (const ForwardCase& c : load_forward_cases(dir + f.cases)) {
    ReferenceForward forward(weights);
    EXPECT_EQ(run_forward_case(c, [&](uint32_t t) { return forward.step(t); }, 1e-3), "") << f.model;
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, FixtureCasesLong, testing::ValuesIn(forward_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

}  // namespace
