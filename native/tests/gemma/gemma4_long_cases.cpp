// Every case of the Gemma 4 fixture (prompts up to 586 tokens, 24 greedy
// steps each) through the Gemma 4 runtime, decoded token by token and
// prefilled in chunks of 256 rows: labelled "long" and skipped unless
// TEMBRISOL_LONG_TESTS is "1":
//   TEMBRISOL_LONG_TESTS=1 ctest --test-dir build -L long
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gemma/gemma4_test_util.h"
#include "reference/forward_fixtures.h"
#include "support/long_tests.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

TEST(Gemma4FixtureLong, EveryCaseDecodesAndPrefills) {
  if (!long_tests_enabled()) GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to run it";
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  BackendScope cpu(1);
  ScopedEnv no_history("TEMBRISOL_EXPERT_HISTORY", std::string("off"));
  OwnedModel m(dir + "gemma4-tiny-q4_0.gguf");
  ASSERT_NE(m.model, nullptr);
  for (const ForwardCase& c : load_forward_cases(dir + "gemma4-tiny.cases.jsonl")) {
    EXPECT_EQ(run_gemma_case(m.model, c, 0), "");
    EXPECT_EQ(run_gemma_case(m.model, c, 256), "");
  }
}

}  // namespace
}  // namespace tembrisol::test
