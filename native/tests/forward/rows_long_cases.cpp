// Every case of the dense Qwen3.5 forward fixture (prompts up to 587 tokens)
// through prefill and decode, from the GGUF file and from the checkpoint
// folder, with 512-row chunks (the 563- and 587-token prompts run a 512-row
// chunk through the chunked WY delta rule) and with 100-row chunks. Label
// "long"; skipped unless TEMBRISOL_LONG_TESTS is "1".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "forward/rows_fixtures.h"
#include "support/long_tests.h"

namespace tembrisol::test {
namespace {

class RowsFixtureLong : public testing::TestWithParam<FixtureModel> {
 protected:
  BackendScope cpu_{1};
};

TEST_P(RowsFixtureLong, EveryCaseMatches) {
  if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  OwnedModel m(dir + f.model);
  ASSERT_NE(m.model, nullptr);
  for (const ForwardCase& c : load_forward_cases(dir + f.cases)) {
    for (uint32_t chunk : {512u, 100u}) {
      EXPECT_EQ(run_prefill_case(m.model, c, chunk), "") << f.model << ", " << chunk << "-row chunks";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, RowsFixtureLong, testing::ValuesIn(decode_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

}  // namespace
}  // namespace tembrisol::test
