// qwen4exp through the decode export and the rows forward, held against the
// reference forward on a tiny model written here: hyper-connection streams
// around every block and as the output head, per-layer embeddings whose
// n-gram context restarts at the end-of-sequence token inside the prompt,
// routed and shared experts, and the sparse-attention indexer. With
// TEMBRISOL_QSA=1 and a budget of 8 tokens in blocks of 4, the global layer
// attends only its selected blocks from the 12th token on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "forward/rows_test_util.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"
#include "support/tiny_qwen4exp.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

// 30 tokens with the end-of-sequence id (95) at two places.
std::vector<uint32_t> prompt_with_eos() {
  std::mt19937 rng(7);
  std::vector<uint32_t> prompt(30);
  for (uint32_t& t : prompt) t = rng() % 90;
  prompt[9] = 95;
  prompt[21] = 95;
  return prompt;
}

RuntimeOptions f32_cache(uint32_t type = TEMBRISOL_KV_F32) {
  RuntimeOptions options = zero_options();
  options.cache_type_k = type;
  options.cache_type_v = type;
  return options;
}

struct Comparison {
  double worst = 0.0;        // largest logit difference from the reference
  double sparse_effect = 0;  // largest logit difference of the reference with and without selection
  std::string mismatch;
  std::string failure;
};

// The prompt, then `steps` greedy tokens of the reference, fed to both.
Comparison compare(const TembrisolV2Model* model, bool sparse, size_t steps, double tolerance) {
  Comparison c;
  ScopedEnv qsa("TEMBRISOL_QSA", std::string(sparse ? "1" : "0"));
  DecodeRun run(model, f32_cache());
  if (!run.error().empty()) {
    c.failure = "prepare: " + run.error();
    return c;
  }
  const ReferenceModel weights = load_reference_model(*model);
  ReferenceForward reference(weights), dense(weights);
  reference.set_sparse_attention(sparse);
  std::vector<uint32_t> inputs = prompt_with_eos();
  const size_t prompt = inputs.size();
  for (size_t i = 0; i < inputs.size(); ++i) {
    int next = -1;
    const std::string failure = run.decode(static_cast<int>(inputs[i]), &next);
    if (!failure.empty()) {
      c.failure = "token " + std::to_string(i) + ": " + failure;
      return c;
    }
    const std::vector<float> expected = reference.step(inputs[i]);
    c.sparse_effect = std::max(c.sparse_effect, max_difference(dense.step(inputs[i]), expected));
    c.worst = std::max(c.worst, max_difference(run.logits(), expected));
    const uint32_t best = note_greedy_mismatch(expected, next, i, tolerance, c.mismatch);
    if (i + 1 == inputs.size() && inputs.size() < prompt + steps) inputs.push_back(best);
  }
  return c;
}

class Qwen4expForward : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(Qwen4expForward, DecodeFollowsTheReference) {
  compile_cpu_kernels();
  struct Case {
    std::string what;
    TinyQwen4expSpec spec;
    double tolerance;
  };
  std::vector<Case> cases;
  cases.push_back({"f32", TinyQwen4expSpec{}, 1e-4});
  {
    // PLE on a DeltaNet and on the attention layer, three streams.
    TinyQwen4expSpec s;
    s.streams = 3;
    s.ple_layers = {0, 2};
    cases.push_back({"three streams, two PLE layers", s, 1e-4});
  }
  {
    TinyQwen4expSpec s;
    s.matrix_type = 8;
    cases.push_back({"q8_0 matrices", s, 1e-4});
  }
  for (const Case& k : cases) {
    for (bool sparse : {false, true}) {
      SCOPED_TRACE(k.what + (sparse ? ", sparse attention" : ", dense attention"));
      OwnedModel m(write_tiny_qwen4exp(k.spec, "qwen4exp_decode.gguf"));
      ASSERT_NE(m.model, nullptr);
      const Comparison c = compare(m.model, sparse, 6, k.tolerance);
      ASSERT_EQ(c.failure, "");
      std::printf("%s%s: worst logit difference %.3g (selection moves the reference by %.3g)\n", k.what.c_str(),
                  sparse ? ", sparse" : "", c.worst, c.sparse_effect);
      EXPECT_LE(c.worst, k.tolerance);
      EXPECT_EQ(c.mismatch, "");
      // The selection must change the result, or this would not test it.
      if (sparse && k.spec.compress_ratio != 0) { EXPECT_GT(c.sparse_effect, 1e-2); }
    }
  }
}

// Chunks of 7 rows, the whole prompt but its last token in one block, and a
// 140-token prompt in one block of 139 rows, which runs as two pipeline
// halves of 64 and 75 rows: the state (caches, recurrent, PLE convolution
// and indexer state), the last prompt position's logits and the greedy
// continuation equal the token-by-token decode's.
TEST_F(Qwen4expForward, PrefillEqualsDecode) {
  compile_cpu_kernels();
  OwnedModel m(write_tiny_qwen4exp(TinyQwen4expSpec{}, "qwen4exp_rows.gguf"));
  ASSERT_NE(m.model, nullptr);
  std::vector<uint32_t> long_prompt(140);
  std::mt19937 rng(3);
  for (uint32_t& t : long_prompt) t = rng() % 96;
  struct Case {
    std::vector<uint32_t> prompt;
    std::vector<uint32_t> chunks;
  };
  const std::vector<Case> cases = {{prompt_with_eos(), {7, 29}}, {long_prompt, {139}}};
  for (bool sparse : {false, true}) {
    ScopedEnv qsa("TEMBRISOL_QSA", std::string(sparse ? "1" : "0"));
    for (const Case& k : cases) {
      const PrefillOutcome decoded = prefill_and_continue(m.model, k.prompt, 1, 4);
      ASSERT_EQ(decoded.failure, "");
      for (uint32_t chunk : k.chunks) {
        SCOPED_TRACE(std::string(sparse ? "sparse" : "dense") + ", prompt " + std::to_string(k.prompt.size()) +
                     ", chunk " + std::to_string(chunk));
        const PrefillOutcome chunked = prefill_and_continue(m.model, k.prompt, chunk, 4);
        ASSERT_EQ(chunked.failure, "");
        const double state = state_difference(chunked.state, decoded.state);
        const double logits = max_difference(chunked.logits, decoded.logits);
        std::printf("%s, prompt %zu, chunk %u: state difference %.3g, logit difference %.3g\n",
                    sparse ? "sparse" : "dense", k.prompt.size(), chunk, state, logits);
        EXPECT_LE(state, 2e-5);
        EXPECT_LE(logits, 1e-4);
        EXPECT_EQ(chunked.tokens, decoded.tokens);
      }
    }
  }
}

// Quantised caches past the budget: every prompt row past the 12th attends
// its selected blocks through the indexed kernels of the cache type in
// prefill as in decode, the rows before through the ring.
TEST_F(Qwen4expForward, SparsePrefillOverQuantisedCaches) {
  compile_cpu_kernels();
  OwnedModel m(write_tiny_qwen4exp(TinyQwen4expSpec{}, "qwen4exp_rows_caches.gguf"));
  ASSERT_NE(m.model, nullptr);
  ScopedEnv qsa("TEMBRISOL_QSA", std::string("1"));
  std::vector<uint32_t> prompt(40);
  std::mt19937 rng(5);
  for (uint32_t& t : prompt) t = rng() % 96;
  for (uint32_t cache : {TEMBRISOL_KV_Q8_0, TEMBRISOL_KV_TURBO3, TEMBRISOL_KV_TURBO4}) {
    SCOPED_TRACE("cache type " + std::to_string(cache));
    const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 4, cache);
    ASSERT_EQ(decoded.failure, "");
    const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, 39, 4, cache);
    ASSERT_EQ(chunked.failure, "");
    const double logits = max_difference(chunked.logits, decoded.logits);
    std::printf("cache type %u: logit difference %.3g\n", cache, logits);
    EXPECT_LE(logits, 1e-4);
    EXPECT_EQ(chunked.tokens, decoded.tokens);
  }
}

// Q8_0 matrices: the prompt rows' products take 8-bit activations, quantised
// once per distinct input. The stream mixes rewrite their normalised streams
// between two products of equal width, so a stale quantisation shows here
// (2e-3 on these logits); the prefill and the decode otherwise quantise the
// same values, apart from an activation code that their summation orders may
// flip (2e-5 at most over seven seeds).
TEST_F(Qwen4expForward, Q8PrefillFollowsTheDecode) {
  compile_cpu_kernels();
  TinyQwen4expSpec spec;
  spec.matrix_type = 8;
  spec.hidden = 128;  // two streams: 256 values, a width with Q8 activations
  spec.ple_width = 32;
  OwnedModel m(write_tiny_qwen4exp(spec, "qwen4exp_rows_q8.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::vector<uint32_t> prompt = prompt_with_eos();
  const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 4);
  ASSERT_EQ(decoded.failure, "");
  const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, 29, 4);
  ASSERT_EQ(chunked.failure, "");
  const double logits = max_difference(chunked.logits, decoded.logits);
  std::printf("q8_0, chunk 29: logit difference %.3g\n", logits);
  EXPECT_LE(logits, 5e-4);
  EXPECT_EQ(chunked.tokens, decoded.tokens);
}

// Verify rows: the greedy token of every row of one block equals the token
// the decode gives after the same prefix (the output mixer over every row).
TEST_F(Qwen4expForward, VerifyRowsGiveTheDecodeTokens) {
  compile_cpu_kernels();
  OwnedModel m(write_tiny_qwen4exp(TinyQwen4expSpec{}, "qwen4exp_verify.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::vector<uint32_t> prompt = prompt_with_eos();
  ScopedEnv qsa("TEMBRISOL_QSA", std::string("1"));
  std::vector<int> expected;
  {
    DecodeRun run(m.model, f32_cache());
    ASSERT_EQ(run.error(), "");
    for (uint32_t t : prompt) {
      int next = -1;
      ASSERT_EQ(run.decode(static_cast<int>(t), &next), "");
      expected.push_back(next);
    }
  }
  // 21 prompt tokens, then 9 verify rows (the verifier's largest block).
  DecodeRun run(m.model, f32_cache());
  ASSERT_EQ(run.error(), "");
  ASSERT_EQ(run_chunk(run.runtime(), prompt.data(), 9), "");
  ASSERT_EQ(run_chunk(run.runtime(), prompt.data() + 9, 9), "");
  ASSERT_EQ(run_chunk(run.runtime(), prompt.data() + 18, 3), "");
  std::vector<int32_t> verify(9, -1);
  ASSERT_EQ(run_chunk(run.runtime(), prompt.data() + 21, 9, verify.data()), "");
  EXPECT_EQ(std::vector<int>(verify.begin(), verify.end()), std::vector<int>(expected.begin() + 21, expected.end()));
}

// With graphs asked for, an expert layer with a DeltaNet mixer is issued as
// one block (both stream mixes, the mixer, its inject and the router, the
// route downloads after it). Capture cannot begin on the CPU, so the block
// runs directly: the same launches in the same order as without graphs.
TEST_F(Qwen4expForward, WholeBlockOrderDecodesAlike) {
  compile_cpu_kernels();
  OwnedModel m(write_tiny_qwen4exp(TinyQwen4expSpec{}, "qwen4exp_blocks.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::vector<uint32_t> prompt = prompt_with_eos();
  const auto decode = [&](bool graphs) {
    DecodeRun run(m.model, f32_cache());
    EXPECT_EQ(run.error(), "");
    run.runtime().streams.graphs_enabled = graphs ? 1 : 0;
    std::vector<std::vector<float>> logits;
    for (uint32_t t : prompt) logits.push_back(run.step(t));
    if (graphs) {
      for (const tembrisol::v2::LayerPlan& plan : run.runtime().layers) {
        if (!plan.is_attention) { EXPECT_FALSE(plan.delta_graph_tried.empty()) << "no block was offered for capture"; }
      }
      EXPECT_EQ(run.runtime().streams.graph_builds, 0u);
    }
    return logits;
  };
  EXPECT_EQ(decode(true), decode(false));
}

}  // namespace
}  // namespace tembrisol::test
