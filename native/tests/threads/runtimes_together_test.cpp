// The host paths of every runtime share the library's one worker pool. A
// DeepSeek4 and a Bailing runtime driven from two threads at once, while a
// Qwen runtime decodes on the CPU backend from a third, give the results
// each gives alone, bit for bit: their jobs take turns on the pool and no
// item depends on which thread ran it. Two runtimes made from one model do
// the same: a runtime only reads its model.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "forward/decode_test_util.h"
#include "runtime/runtime_test_util.h"
#include "support/test_paths.h"
#include "support/tiny_bailing.h"
#include "support/tiny_deepseek4.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

constexpr int kTokens = 10;

uint32_t token_at(int i, uint32_t vocab) { return static_cast<uint32_t>(i * 37 + 3) % vocab; }

// Models whose products, heads and experts are wide enough to go to teams.
std::string deepseek4_path() {
  TinyDeepseek4Spec spec = tiny_deepseek4_wide_q8();
  spec.vocab = 512;
  return write_tiny_deepseek4(spec, "together-deepseek4.gguf");
}

std::string bailing_path() {
  TinyBailingSpec spec;
  spec.hidden = 256;
  spec.ffn = 256;
  spec.heads = 4;
  spec.kda_head_dim = 64;
  spec.expert_ffn = 256;
  spec.shared_ffn = 256;
  spec.vocab = 512;
  spec.matrix_type = 8;
  return write_tiny_bailing(spec, "together-bailing.gguf");
}

// Every token's logits, one forward (or one-token evaluation) at a time.
std::vector<float> run_deepseek4(const TembrisolV2Model* model) {
  Deepseek4Runtime* rt = nullptr;
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model, 64, &rt), 0) << tembrisol_v2_last_error();
  std::vector<float> all;
  if (rt == nullptr) return all;
  std::vector<float> logits(512);
  for (int i = 0; i < kTokens; ++i) {
    EXPECT_EQ(tembrisol_v2_deepseek4_forward(rt, token_at(i, 512), logits.data()), 0) << tembrisol_v2_last_error();
    all.insert(all.end(), logits.begin(), logits.end());
  }
  tembrisol_v2_deepseek4_runtime_free(rt);
  return all;
}

std::vector<float> run_bailing(const TembrisolV2Model* model) {
  BailingRuntime* rt = nullptr;
  EXPECT_EQ(tembrisol_v2_bailing_create(model, 64, &rt), 0) << tembrisol_v2_last_error();
  std::vector<float> all;
  if (rt == nullptr) return all;
  std::vector<float> logits(512);
  for (int i = 0; i < kTokens; ++i) {
    const uint32_t token = token_at(i, 512);
    EXPECT_EQ(tembrisol_v2_bailing_eval(rt, &token, 1, logits.data()), 0) << tembrisol_v2_last_error();
    all.insert(all.end(), logits.begin(), logits.end());
  }
  tembrisol_v2_bailing_destroy(rt);
  return all;
}

std::vector<float> run_qwen(const TembrisolV2Model* model) {
  DecodeRun run(model, zero_options());
  EXPECT_EQ(run.error(), "");
  std::vector<float> all;
  if (!run.error().empty()) return all;
  for (int i = 0; i < kTokens; ++i) {
    int next = -1;
    EXPECT_EQ(run.decode(static_cast<int>(token_at(i, 96)), &next), "");
    const std::vector<float> logits = run.logits();
    all.insert(all.end(), logits.begin(), logits.end());
  }
  return all;
}

TEST(RuntimesTogether, FamiliesOnThreeThreadsGiveTheirResultsAlone) {
  BackendScope cpu(1);
  OwnedModel deepseek4(deepseek4_path()), bailing(bailing_path());
  ASSERT_NE(deepseek4.model, nullptr);
  ASSERT_NE(bailing.model, nullptr);
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  OwnedModel qwen(write_tiny_model(spec, "together-qwen.gguf"));

  const std::vector<float> qwen_alone = run_qwen(qwen.model);
  const std::vector<float> deepseek4_alone = run_deepseek4(deepseek4.model);
  const std::vector<float> bailing_alone = run_bailing(bailing.model);
  ASSERT_EQ(deepseek4_alone.size(), 512u * kTokens);
  ASSERT_EQ(bailing_alone.size(), 512u * kTokens);
  ASSERT_FALSE(qwen_alone.empty());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<float> deepseek4_together, bailing_together;
    std::thread a([&] { deepseek4_together = run_deepseek4(deepseek4.model); });
    std::thread b([&] { bailing_together = run_bailing(bailing.model); });
    const std::vector<float> qwen_together = run_qwen(qwen.model);
    a.join();
    b.join();
    EXPECT_EQ(deepseek4_together, deepseek4_alone);
    EXPECT_EQ(bailing_together, bailing_alone);
    EXPECT_EQ(qwen_together, qwen_alone);
  }
}

TEST(RuntimesTogether, OneModelServesRuntimesOnTwoThreads) {
  BackendScope cpu(1);
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  OwnedModel qwen(write_tiny_model(spec, "shared-qwen.gguf"));
  const std::vector<float> alone = run_qwen(qwen.model);
  ASSERT_FALSE(alone.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<float> other;
    std::thread a([&] { other = run_qwen(qwen.model); });
    const std::vector<float> mine = run_qwen(qwen.model);
    a.join();
    EXPECT_EQ(mine, alone);
    EXPECT_EQ(other, alone);
  }
}

}  // namespace
}  // namespace tembrisol::test
