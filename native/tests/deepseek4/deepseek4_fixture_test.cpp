// The DeepSeek4 host forward against the independent fixture: a tiny
// checkpoint converted to GGUF, with logits after each prompt and greedy
// continuations that run past the sliding window and fill compressed blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/deepseek4_reference.h"
#include "support/forward_cases.h"
#include "support/test_paths.h"
#include "tembrisol.h"
#include "text/json.h"

namespace {

using tembrisol::test::ForwardCase;

// Largest absolute logit difference any case may show against the fixture. It is passed to every
// run_forward_case call in this file except the LM-head check, which uses its own tighter bound.
constexpr double kTolerance = 2.5e-3;

std::string fixture_dir() {
  const std::string dir = tembrisol::test::shared_dir();
  // An empty shared directory gives an empty path, and present() then reports the fixture as
  // absent.
  return dir.empty() ? "" : dir + "/fixtures/deepseek4";
}

bool present() {
  const std::string dir = fixture_dir();
  // Only the model file is probed here. The cases file next to it is loaded in SetUp without its
  // own check.
  return !dir.empty() && std::ifstream(dir + "/deepseek4-tiny.gguf").good();
}

class Deepseek4Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!present()) GTEST_SKIP() << tembrisol::test::shared_fixture_absent("fixtures/deepseek4/deepseek4-tiny.gguf");
    model_ = tembrisol::v2::open_model(fixture_dir() + "/deepseek4-tiny.gguf");
    // One runtime with a 1024-token context serves the whole test. Each case resets it rather than
    // creating a new one.
    ASSERT_EQ(tembrisol_v2_deepseek4_runtime_create(model_.get(), 1024, &rt_), 0) << tembrisol_v2_last_error();
    cases_ = tembrisol::test::load_forward_cases(fixture_dir() + "/deepseek4-tiny.cases.jsonl");
  }
  void TearDown() override { tembrisol_v2_deepseek4_runtime_free(rt_); }

  std::vector<float> step(uint32_t token) {
    // 512 is the fixture model's vocabulary size. The batched rows and the LM-head output below
    // use the same width, so the buffer must change with the model.
    std::vector<float> logits(512);
    EXPECT_EQ(tembrisol_v2_deepseek4_forward(rt_, token, logits.data()), 0) << tembrisol_v2_last_error();
    return logits;
  }

  std::unique_ptr<TembrisolV2Model> model_;
  Deepseek4Runtime* rt_ = nullptr;
  std::vector<ForwardCase> cases_;
};

TEST_F(Deepseek4Fixture, TokenByTokenMatchesEveryCase) {
  for (const ForwardCase& c : cases_) {
    // Without the reset a case would continue from the previous case's positions and caches
    // instead of starting at position zero.
    ASSERT_EQ(tembrisol_v2_deepseek4_runtime_reset(rt_), 0);
    EXPECT_EQ(tembrisol::test::run_forward_case(c, [&](uint32_t t) { return step(t); }, kTolerance), "");
  }
}

}  // namespace

namespace {

// The prompt in one batched call, then greedy steps one token at a time.
TEST_F(Deepseek4Fixture, PrefillThenDecodeMatchesEveryCase) {
  for (const ForwardCase& c : cases_) {
    ASSERT_EQ(tembrisol_v2_deepseek4_runtime_reset(rt_), 0);
    const uint32_t n = static_cast<uint32_t>(c.prompt_ids.size());
    // One row of 512 logits per prompt token. Only the last row is used below, since the greedy
    // continuation starts from it.
    std::vector<float> all(static_cast<size_t>(n) * 512);
    ASSERT_EQ(tembrisol_v2_deepseek4_forward_batch(rt_, c.prompt_ids.data(), n, all.data(), all.size()), 0)
        << tembrisol_v2_last_error();
    bool first = true;
    const std::string found = tembrisol::test::run_forward_case(
        {c.name, {0}, c.top8, c.top1_margin, c.greedy_ids, c.greedy_top8, c.last_logits},
        [&](uint32_t token) {
          if (first) {
            first = false;
            return std::vector<float>(all.end() - 512, all.end());
          }
          return step(token);
        },
        kTolerance);
    EXPECT_EQ(found, "");
  }
}

// The reference forward of the tests agrees with the fixture too, so that
// holding the runtime against it on other models means something.
TEST_F(Deepseek4Fixture, ReferenceForwardMatchesTheCases) {
  // The reference is given the same 1024-token context as the runtime.
  tembrisol::test::Deepseek4Reference reference(*model_, 1024);
  for (const ForwardCase& c : cases_) {
    // Each case starts the reference from position zero, as the runtime reset does in the other
    // tests.
    reference.reset();
    EXPECT_EQ(tembrisol::test::run_forward_case(c, [&](uint32_t t) { return reference.step(t); }, kTolerance), "");
  }
}

TEST_F(Deepseek4Fixture, LmHeadOverTheFinalHidden) {
  std::ifstream in(fixture_dir() + "/deepseek4-tiny.cases.jsonl");
  std::string line;
  // Only the first case line is read; its final_hidden and last_logits are used as one row.
  ASSERT_TRUE(std::getline(in, line));
  const tembrisol::v2::JsonValue doc = tembrisol::v2::parse_json(line.data(), line.size());
  std::vector<float> hidden, expect;
  for (const auto& v : tembrisol::v2::json_member(doc, "final_hidden").elements) hidden.push_back(static_cast<float>(v.number));
  for (const auto& v : tembrisol::v2::json_member(doc, "last_logits").elements) expect.push_back(static_cast<float>(v.number));
  // 128 is the hidden width the LM head takes for one row.
  ASSERT_EQ(hidden.size(), 128u);
  std::vector<float> logits(512);
  ASSERT_EQ(tembrisol_v2_deepseek4_lm_head(rt_, hidden.data(), 1, logits.data(), logits.size()), 0);
  // A tighter bound than kTolerance, because only the head's product over one given hidden row is
  // compared, with no forward before it.
  EXPECT_EQ(tembrisol::test::check_all_logits(logits, expect, 1e-4), "");
}

}  // namespace
