// The multi-sequence decode of the qwen4exp (hyper-connection streams,
// per-layer embeddings, sparse attention), Muse Glimmer and V2-Avoziri
// (grouped norms, sigmoid routers, MoVA value experts) families: three tasks
// on slots of one layout, two of them decoded in one batch while the third
// still fills its prompt and then decodes alone, each giving the tokens it
// gives alone, greedy and sampled with a seed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_qwen4exp.h"

namespace tembrisol::test {
namespace {

struct Task {
  std::vector<uint32_t> prompt;
  uint64_t max_new;
};

// Two short prompts and a long one: with prompt chunks of four rows the long
// one is still filling while the short ones decode, and decodes alone once
// they are done. The short tasks pass 12 tokens, past the qwen4exp indexer
// budget of two blocks. The 95s are the qwen4exp models' PLE
// end-of-sequence id.
std::vector<Task> tasks() {
  std::vector<uint32_t> long_prompt;
  for (uint32_t i = 0; i < 56; ++i) long_prompt.push_back((i * 37 + 11) % 90);
  long_prompt[9] = 95;
  return {{{5, 17, 95, 88, 41, 9, 60, 2, 30, 7}, 6}, {{12, 70, 33, 4, 81, 8, 66, 19, 3}, 6}, {long_prompt, 7}};
}

struct Family {
  std::string name;
  std::string path;
  std::optional<std::string> qsa;
};

uint64_t submit(EngineRun& run, const Task& t, bool sampled, uint64_t seed) {
  if (!sampled) return run.submit(t.prompt, t.max_new);
  return run.submit_grammar(t.prompt, t.max_new, 0.9f, 20, 0.95f, 0.0f, 1.0f, 0.0f, 0.0f, 64, seed, nullptr);
}

class MultiDecodeFamilies : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
  ScopedEnv chunks_{"TEMBRISOL_PREFILL_ROWS", std::string("4")};
};

TEST_F(MultiDecodeFamilies, BatchedTasksGetTheTokensTheyGetAlone) {
  TinyModelSpec muse = tiny_muse_glimmer();
  // A Muse Glimmer file that declares experts (its FFN blocks stay dense)
  // batches its tasks.
  muse.experts = 4;
  muse.experts_used = 2;
  TinyModelSpec k2 = tiny_k2_horizon();
  k2.matrix_type = 8;
  TinyQwen4expSpec qwen4exp;
  qwen4exp.matrix_type = 8;
  const std::vector<Family> families = {
      {"qwen4exp", write_tiny_qwen4exp(qwen4exp, "multi_decode_qwen4exp.gguf"), std::nullopt},
      // Past the indexer budget of eight tokens the global layer attends
      // only the selected blocks of each sequence's own index.
      {"qwen4exp-qsa", write_tiny_qwen4exp(qwen4exp, "multi_decode_qwen4exp_qsa.gguf"), "1"},
      {"muse-glimmer", write_tiny_model(muse, "multi_decode_muse.gguf"), std::nullopt},
      {"v2-avoziri", write_tiny_model(k2, "multi_decode_k2.gguf"), std::nullopt},
  };
  const std::vector<Task> work = tasks();
  for (const Family& f : families) {
    ScopedEnv qsa("TEMBRISOL_QSA", f.qsa);
    OwnedModel m(f.path);
    ASSERT_NE(m.model, nullptr);
    for (bool sampled : {false, true}) {
      SCOPED_TRACE(f.name + (sampled ? " sampled" : " greedy"));
      std::vector<std::vector<uint32_t>> alone;
      for (size_t i = 0; i < work.size(); ++i) {
        EngineRun single(m.model);
        ASSERT_EQ(single.error(), "");
        const uint64_t id = submit(single, work[i], sampled, 40 + i);
        ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
        alone.push_back(tokens_of(single.run(), id));
        ASSERT_EQ(alone.back().size(), work[i].max_new);
      }
      RuntimeOptions o = zero_options();
      o.parallel = 3;
      EngineRun run(m.model, o);
      ASSERT_EQ(run.error(), "");
      ASSERT_EQ(run.rt().device.decode_batch_width, 3u);
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < work.size(); ++i) ids.push_back(submit(run, work[i], sampled, 40 + i));
      const std::vector<EngineEvent> events = run.run();
      for (size_t i = 0; i < work.size(); ++i) EXPECT_EQ(tokens_of(events, ids[i]), alone[i]) << "task " << i;
      // Only the two short tasks ever shared a step.
      const auto& steps = run.rt().counters.decode.multi_decode;
      EXPECT_GE(steps[0], 3u);
      EXPECT_EQ(steps[1], 2 * steps[0]);
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
