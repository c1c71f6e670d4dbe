// The dense Qwen3.5 forward fixture (../shared/fixtures/forward) through
// prefill and decode, from its GGUF file and from its checkpoint folder
// imported with F32 weights: prompts of 17, 64 and 65 tokens in 16-row
// chunks, each with its 24 greedy steps. Every case in rows_long_cases.cpp
// (label "long").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/rows_fixtures.h"

namespace tembrisol::test {
namespace {

class RowsFixture : public testing::TestWithParam<FixtureModel> {
 protected:
  BackendScope cpu_{1};
};

TEST_P(RowsFixture, ShortPromptsInChunks) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  OwnedModel m(dir + f.model);
  ASSERT_NE(m.model, nullptr);
  const std::vector<ForwardCase> cases = load_forward_cases(dir + f.cases);
  for (size_t index : {3, 4, 5}) {
    EXPECT_EQ(run_prefill_case(m.model, cases.at(index), 16), "") << f.model;
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, RowsFixture, testing::ValuesIn(decode_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

}  // namespace
}  // namespace tembrisol::test
