// A tiny qwen4exp model through the engine with prompt-lookup drafting:
// verify rows end in the output stream mixer, and a rejected round repairs
// the DeltaNet and per-layer-embedding convolution state by replay, while
// the indexer rewrites the keys of the replayed positions. With sparse
// attention past its budget, the greedy tokens equal plain decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_qwen4exp.h"

namespace tembrisol::test {
namespace {

// Repeating lines, so that lookup finds drafts; the end-of-sequence id (95)
// once, so the per-layer-embedding context restarts inside the prompt.
std::vector<uint32_t> repetitive_prompt() {
  std::vector<uint32_t> p;
  for (uint32_t line = 0; line < 4; ++line) {
    for (uint32_t t : {11u, 23u, 35u, 47u, 59u, 71u}) p.push_back(t);
    p.push_back(line == 1 ? 95u : 80u + line);
  }
  for (uint32_t t : {11u, 23u, 35u}) p.push_back(t);
  return p;
}

class Qwen4expEngine : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(Qwen4expEngine, LookupRoundsKeepGreedyOutput) {
  ScopedEnv qsa("TEMBRISOL_QSA", std::string("1"));
  OwnedModel m(write_tiny_qwen4exp(TinyQwen4expSpec{}, "qwen4exp_lookup.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::vector<uint32_t> prompt = repetitive_prompt();
  const uint64_t n = 40;
  std::vector<uint32_t> plain;
  {
    ScopedEnv off("TEMBRISOL_LOOKUP_DRAFTS", std::nullopt);
    EngineRun run(m.model);
    ASSERT_EQ(run.error(), "");
    plain = run.generate(prompt, n);
    ASSERT_EQ(plain.size(), n);
  }
  ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "5");
  ScopedEnv ngram("TEMBRISOL_LOOKUP_NGRAM_MIN", "1");
  {
    EngineRun run(m.model);
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.generate(prompt, n), plain);
    const auto& s = run.rt().counters.speculation;
    EXPECT_GT(s.lookup_rounds, 0u);
    EXPECT_GT(s.rejected_rounds, 0u) << "no round exercised the repair";
  }
  {
    EngineRun run(m.model);
    ASSERT_EQ(run.error(), "");
    const uint64_t id = run.submit(prompt, n);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(tokens_of(run.run(), id), plain);
  }
}

}  // namespace
}  // namespace tembrisol::test
