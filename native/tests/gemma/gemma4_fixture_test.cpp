// The shared Gemma 4 fixture (gemma4-tiny-q4_0.gguf, whose matrices are Q4_0
// blocks) through the Gemma 4 runtime with an f32 KV cache: a few quick
// cases decoded token by token and prefilled in chunks; every case in
// gemma4_long_cases.cpp (label "long").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemma/gemma4_test_util.h"
#include "reference/forward_fixtures.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

TEST(Gemma4Fixture, QuickCasesDecodeAndPrefill) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  BackendScope cpu(1);
  ScopedEnv no_history("TEMBRISOL_EXPERT_HISTORY", std::string("off"));
  OwnedModel m(dir + "gemma4-tiny-q4_0.gguf");
  ASSERT_NE(m.model, nullptr);
  const std::vector<ForwardCase> cases = load_forward_cases(dir + "gemma4-tiny.cases.jsonl");
  for (size_t index : {0, 2, 3}) EXPECT_EQ(run_gemma_case(m.model, cases.at(index), 0), "");
  // 130 tokens: the prompt outgrows the 128-token window inside the chunks.
  for (size_t index : {3, 6}) EXPECT_EQ(run_gemma_case(m.model, cases.at(index), 48), "");
}

}  // namespace
}  // namespace tembrisol::test
