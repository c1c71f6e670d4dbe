// The rows forward of the Laguna, Muse Glimmer and V2-Avoziri tiny models:
// a prompt prefilled in chunks leaves the state token-by-token decoding
// leaves (per-row family rope, fused attention on full layers and the ring
// on windowed ones, family gates, value experts over a batch of rows, the
// sigmoid router rows) and continues with the same greedy tokens.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "forward/rows_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

class FamilyRows : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(FamilyRows, ChunkedPrefillEqualsTokenByTokenDecode) {
  compile_cpu_kernels();
  const std::vector<TinyModelSpec> specs = {tiny_laguna(), tiny_muse_glimmer(), tiny_k2_horizon()};
  for (const TinyModelSpec& spec : specs) {
    SCOPED_TRACE(spec.architecture);
    if (spec.architecture == "muse-glimmer" && tembrisol_gpu_kernel_available("gemma_head_rms") == 0) {
      std::printf("muse glimmer skipped: gemma_head_rms is not in this build\n");
      continue;
    }
    OwnedModel m(write_tiny_model(spec, spec.architecture + "_rows.gguf"));
    ASSERT_NE(m.model, nullptr);
    std::mt19937 rng(11);
    std::vector<uint32_t> prompt(19);
    for (uint32_t& t : prompt) t = rng() % spec.vocab;
    const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 4);
    ASSERT_EQ(decoded.failure, "");
    // Chunks of 7 rows (the window-4 rings wrap inside a chunk; the row
    // capacity stays at its floor of 9, so the state layouts agree), and the
    // whole prompt but its last token in one block.
    for (uint32_t chunk : {7u, 18u}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, chunk, 4);
      ASSERT_EQ(chunked.failure, "");
      // More rows per step give the windowed layers longer rings, so the
      // state blocks are laid out alike only while the row capacity is.
      if (chunked.state.size() == decoded.state.size()) {
        const double difference = state_difference(chunked.state, decoded.state);
        std::printf("%s chunk %u: state difference %.3g\n", spec.architecture.c_str(), chunk, difference);
        EXPECT_LE(difference, 2e-5);
      }
      const double logits = max_difference(chunked.logits, decoded.logits);
      std::printf("%s chunk %u: logit difference %.3g\n", spec.architecture.c_str(), chunk, logits);
      EXPECT_LE(logits, 1e-4);
      EXPECT_EQ(chunked.tokens, decoded.tokens);
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
