// Dense FFN blocks spilled to host memory (TEMBRISOL_HOST_FFN_BLOCKS) in the
// rows forward: a range of fewer rows than TEMBRISOL_HOST_FFN_GPU_ROWS (16)
// runs them on the host, a longer one uploads their weights to the staging
// area and runs the device products on them. A prompt prefilled in chunks
// gives the state, tokens and logits of the same prompt without spilling:
// the same bits from staged weights, summation order alone on the host.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forward/rows_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

std::vector<uint32_t> prompt() {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < 35; ++i) p.push_back((i * 29 + 7) % 90);
  return p;
}

class RowsHostFfn : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  ScopedEnv format_{"TEMBRISOL_HOST_FFN_FORMAT", std::string("off")};
};

TEST_F(RowsHostFfn, SpilledBlocksGiveTheUnspilledPrompt) {
  // V2-Avoziri spills its leading dense layer; Muse Glimmer normalises the
  // block's output after it.
  const std::vector<std::pair<std::string, TinyModelSpec>> models = {
      {"qwen35", tiny_qwen35_dense()}, {"muse-glimmer", tiny_muse_glimmer()}, {"v2-avoziri", tiny_k2_horizon()}};
  const std::vector<uint32_t> tokens = prompt();
  for (const auto& [name, spec] : models) {
    OwnedModel m(write_tiny_model(spec, "rows_host_ffn_" + name + ".gguf"));
    ASSERT_NE(m.model, nullptr);
    // 15-row chunks run every spilled block on the host, 17-row chunks
    // take the staged weights, and the 16-row run ends with a 2-row chunk.
    for (uint32_t chunk : {15u, 16u, 17u}) {
      SCOPED_TRACE(name + ", chunks of " + std::to_string(chunk));
      DecodeRun plain(m.model, zero_options());
      ASSERT_EQ(plain.error(), "");
      std::optional<DecodeRun> spilled;
      {
        ScopedEnv blocks("TEMBRISOL_HOST_FFN_BLOCKS", std::string("9"));
        spilled.emplace(m.model, zero_options());
      }
      ASSERT_EQ(spilled->error(), "");
      NativeRuntime& rt = spilled->runtime();
      ASSERT_GT(rt.host_ffn.blocks, 0u);
      ASSERT_NE(rt.host_ffn.staging, nullptr);

      const size_t covered = chunked_prompt_tokens(tokens.size(), chunk);
      for (size_t done = 0; done < covered;) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, covered - done));
        ASSERT_EQ(run_chunk(plain.runtime(), tokens.data() + done, n), "");
        const uint64_t host_ns = rt.counters.decode.host_ffn_ns;
        ASSERT_EQ(run_chunk(rt, tokens.data() + done, n), "");
        // Only a range below the threshold spends host FFN time.
        EXPECT_EQ(rt.counters.decode.host_ffn_ns != host_ns, n < 16) << "rows " << n;
        done += static_cast<size_t>(n);
      }
      const double state = state_difference(slot_state(rt), slot_state(plain.runtime()));
      if (chunk == 17) {
        EXPECT_EQ(state, 0.0);
      } else {
        EXPECT_LE(state, 1e-5);
      }
      // The rest of the prompt and a few greedy steps decode alike.
      std::vector<uint32_t> inputs(tokens.begin() + static_cast<std::ptrdiff_t>(covered), tokens.end());
      for (size_t i = 0; i < inputs.size() && i < 8; ++i) {
        int a = -1, b = -1;
        ASSERT_EQ(plain.decode(static_cast<int>(inputs[i]), &a), "");
        ASSERT_EQ(spilled->decode(static_cast<int>(inputs[i]), &b), "");
        EXPECT_EQ(a, b) << "step " << i;
        EXPECT_LE(max_difference(plain.logits(), spilled->logits()), 1e-4) << "step " << i;
        if (i + 1 == inputs.size()) inputs.push_back(static_cast<uint32_t>(a));
      }
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
