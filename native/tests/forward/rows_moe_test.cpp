// Prompt rows of mixture-of-experts models through the rows forward on the
// CPU backend: the routed experts of a block run in the batched CPU MoE. A
// prompt prefilled in chunks (one range, and two pipelined halves from 128
// rows on) leaves the state and the continuation that token-by-token decode
// leaves, and the logits after it hold against the reference forward.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "experts/expert_test_util.h"
#include "forward/rows_test_util.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

std::vector<uint32_t> prompt_tokens(size_t n, uint32_t vocabulary, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0, vocabulary - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = pick(rng);
  return out;
}

class RowsMoe : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
};

TEST_F(RowsMoe, PrefillEqualsTokenByTokenDecodeAndTheReference) {
  for (uint32_t type : {0u, 8u}) {
    TinyModelSpec spec = tiny_qwen35_moe();
    spec.matrix_type = type;
    spec.experts = 8;
    spec.experts_used = 3;
    OwnedModel m(write_tiny_model(spec, "rows_moe_" + std::to_string(type) + ".gguf"));
    ASSERT_NE(m.model, nullptr);
    const std::vector<uint32_t> prompt = prompt_tokens(200, spec.vocab, 11);
    const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 4);
    ASSERT_EQ(decoded.failure, "");
    const ReferenceModel weights = load_reference_model(*m.model);
    ReferenceForward reference(weights);
    std::vector<float> expected;
    for (uint32_t t : prompt) expected = reference.step(t);
    EXPECT_LE(max_difference(decoded.logits, expected), 5e-4);
    // 16-row chunks; 150 rows (two pipelined halves of 64 and 86) then 46.
    for (uint32_t chunk : {16u, 150u}) {
      SCOPED_TRACE("weights " + std::to_string(type) + ", chunk " + std::to_string(chunk));
      const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, chunk, 4);
      ASSERT_EQ(chunked.failure, "");
      EXPECT_LE(state_difference(chunked.state, decoded.state), 2e-5);
      EXPECT_LE(max_difference(chunked.logits, expected), 5e-4);
      EXPECT_EQ(chunked.tokens, decoded.tokens);
    }
  }
}

// Per-expert scales (the down scale among them) weigh prompt rows as they
// weigh decoded tokens.
TEST_F(RowsMoe, PerExpertScalesAgreeWithDecode) {
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 32;
  spec.experts = 4;
  spec.used = 2;
  spec.gate = spec.up = spec.down = v2::GgmlType::F32;
  spec.gate_scale = {1.25f, 0.5f, 1.0f, 2.0f};
  spec.up_scale = {1.0f, 1.5f, 0.75f, 1.0f};
  spec.down_scale = {0.5f, 2.0f, 1.0f, 0.25f};
  OwnedModel m(write_expert_model(spec, "rows_moe_scales.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::vector<uint32_t> prompt = prompt_tokens(30, 96, 5);
  const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 3);
  const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, 12, 3);
  ASSERT_EQ(decoded.failure, "");
  ASSERT_EQ(chunked.failure, "");
  EXPECT_LE(state_difference(chunked.state, decoded.state), 2e-5);
  EXPECT_EQ(chunked.tokens, decoded.tokens);
}

}  // namespace
}  // namespace tembrisol::test
