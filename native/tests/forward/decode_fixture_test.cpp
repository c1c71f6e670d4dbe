// The dense Qwen3.5 forward fixture (../shared/fixtures/forward), saved by an
// independent implementation, through the decode export: opened as its GGUF
// file and as its checkpoint folder imported with F32 weights, the prompt fed
// token by token with an f32 KV cache, then the greedy continuation. A few
// short cases here; every case in decode_long_cases.cpp (label "long").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forward/decode_fixtures.h"
#include "forward/decode_test_util.h"

namespace tembrisol::test {
namespace {

class DecodeFixture : public testing::TestWithParam<FixtureModel> {
 protected:
  BackendScope cpu_{1};
};

TEST_P(DecodeFixture, ShortCasesMatch) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  OwnedModel m(dir + f.model);
  ASSERT_NE(m.model, nullptr);
  const std::vector<ForwardCase> cases = load_forward_cases(dir + f.cases);
  for (size_t index : f.quick) {
    EXPECT_EQ(run_decode_case(m.model, cases.at(index)), "") << f.model;
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, DecodeFixture, testing::ValuesIn(decode_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

}  // namespace
}  // namespace tembrisol::test
