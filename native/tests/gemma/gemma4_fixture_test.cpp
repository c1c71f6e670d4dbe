// The shared Gemma 4 fixture (gemma4-tiny-q4_0.gguf, whose matrices are Q4_0
// blocks) through the Gemma 4 runtime with an f32 KV cache (and two with
// f16): a few quick cases decoded token by token and prefilled in chunks;
// every case in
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
  for (size_t index : {0, 3}) EXPECT_EQ(run_gemma_case(m.model, cases.at(index), 0), "");
  // 130 tokens: the prompt outgrows the 128-token window inside the chunks.
  EXPECT_EQ(run_gemma_case(m.model, cases.at(6), 48), "");
  // f16 caches: the global layers (width 128) prefill through the chunk
  // attention and decode through the fused tiles.
  EXPECT_EQ(run_gemma_case(m.model, cases.at(6), 48, TEMBRISOL_KV_F16), "");
}

// The blocking generate: the prefill driver hands the prompt's chunks to the
// Gemma 4 prefill, the rest and the continuation to the Gemma 4 decode.
TEST(Gemma4Fixture, GenerateContinuesGreedily) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  BackendScope cpu(1);
  ScopedEnv no_history("TEMBRISOL_EXPERT_HISTORY", std::string("off"));
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", std::string("48"));
  OwnedModel m(dir + "gemma4-tiny-q4_0.gguf");
  ASSERT_NE(m.model, nullptr);
  const ForwardCase c = load_forward_cases(dir + "gemma4-tiny.cases.jsonl").at(6);
  GemmaRun run(m.model, 0, 0);
  ASSERT_EQ(run.error(), "");
  std::vector<uint32_t> tokens;
  const auto collect = [](int token, void* user) {
    static_cast<std::vector<uint32_t>*>(user)->push_back(static_cast<uint32_t>(token));
    return 0;
  };
  ASSERT_EQ(tembrisol_v2_qwen_runtime_generate(&run.runtime(), c.prompt_ids.data(), c.prompt_ids.size(),
                                                c.greedy_ids.size(), collect, &tokens),
            0)
      << tembrisol_v2_last_error();
  EXPECT_EQ(tokens, c.greedy_ids);
  EXPECT_GE(run.runtime().counters.prefill.chunks, 2u);
}

}  // namespace
}  // namespace tembrisol::test
