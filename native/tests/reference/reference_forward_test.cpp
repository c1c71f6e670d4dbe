// The plain reference forward against the independent forward fixtures
// (../shared/fixtures/forward): a few short cases of every model here, the
// whole case files in reference_long_cases.cpp (ctest label "long"). Also the
// case checks that other tests use to hold a forward pass against a case.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "reference/forward_fixtures.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/tiny_model.h"

namespace tv = tembrisol::v2;
using namespace tembrisol::test;

namespace {

constexpr double kTolerance = 1e-3;

class FixtureCases : public testing::TestWithParam<FixtureModel> {};

TEST_P(FixtureCases, ShortCasesMatch) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  std::unique_ptr<TembrisolV2Model> model = tv::open_model(dir + f.model);
  const ReferenceModel weights = load_reference_model(*model);
  const std::vector<ForwardCase> cases = load_forward_cases(dir + f.cases);
  ASSERT_EQ(cases.size(), 12u);
  for (size_t index : f.quick) {
    ReferenceForward forward(weights);
    EXPECT_EQ(run_forward_case(cases[index], [&](uint32_t t) { return forward.step(t); }, kTolerance), "")
        << f.model;
  }
}

INSTANTIATE_TEST_SUITE_P(Forward, FixtureCases, testing::ValuesIn(forward_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

// The Q4_0 file holds the F32 file's values on the Q4_0 grid: decoded, every
// tensor must come out bit for bit the same.
TEST(ReferenceModel, Gemma4Q4_0DecodesToTheF32Values) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder";
  const ReferenceModel a = load_reference_model(*tv::open_model(dir + "gemma4-tiny.gguf"));
  const ReferenceModel b = load_reference_model(*tv::open_model(dir + "gemma4-tiny-q4_0.gguf"));
  EXPECT_EQ(a.embedding.values, b.embedding.values);
  ASSERT_EQ(a.layers.size(), b.layers.size());
  for (size_t l = 0; l < a.layers.size(); ++l) {
    const RefGemmaLayer& x = a.layers[l].gemma;
    const RefGemmaLayer& y = b.layers[l].gemma;
    EXPECT_EQ(x.q.values, y.q.values) << l;
    EXPECT_EQ(x.k.values, y.k.values) << l;
    EXPECT_EQ(x.v.values, y.v.values) << l;
    EXPECT_EQ(x.o.values, y.o.values) << l;
    EXPECT_EQ(x.gate.values, y.gate.values) << l;
    EXPECT_EQ(x.down.values, y.down.values) << l;
    EXPECT_EQ(x.gate_up_exps.values, y.gate_up_exps.values) << l;
    EXPECT_EQ(x.down_exps.values, y.down_exps.values) << l;
  }
}

// One windowed attention layer: once the window has moved past the tokens in
// which two sequences differ, they give the same logits; without a window
// they do not.
TEST(ReferenceForward, WindowForgetsTokensThatLeftIt) {
  for (uint32_t window : {4u, 0u}) {
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.layers = {TinyLayer::Attention};
    spec.full_attention_interval = 0;
    spec.sliding_window = window;
    spec.matrix_type = 8;  // Q8_0 matrices
    const ReferenceModel weights =
        load_reference_model(*tv::open_model(write_tiny_model(spec, "window" + std::to_string(window) + ".gguf")));
    ReferenceForward a(weights), b(weights);
    const std::vector<uint32_t> shared_tail = {7, 8, 9, 10};
    std::vector<float> la, lb;
    for (uint32_t t : {1u, 2u, 3u, 4u, 5u}) la = a.step(t);
    for (uint32_t t : {50u, 60u, 70u, 80u, 90u}) lb = b.step(t);
    for (uint32_t t : shared_tail) {
      la = a.step(t);
      lb = b.step(t);
    }
    if (window != 0) {
      EXPECT_EQ(la, lb);
    } else {
      EXPECT_NE(la, lb);
    }
  }
}

TEST(ReferenceForward, BadTokenLeavesTheSequenceAndResetStartsOver) {
  TinyModelSpec spec = tiny_qwen35_moe();
  const ReferenceModel weights = load_reference_model(*tv::open_model(write_tiny_model(spec, "moe.gguf")));
  ReferenceForward forward(weights);
  const std::vector<float> first = forward.step(3);
  const std::vector<float> second = forward.step(4);
  forward.reset();
  EXPECT_EQ(forward.step(3), first);
  EXPECT_THROW(forward.step(spec.vocab), std::out_of_range);
  EXPECT_EQ(forward.position(), 1u);
  EXPECT_EQ(forward.step(4), second);
}

TEST(ReferenceModel, RefusesMissingTensorsAndUnknownFamilies) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.omit = {"blk.1.ssm_a"};
  auto model = tv::open_model(write_tiny_model(spec, "no_ssm_a.gguf"));
  try {
    load_reference_model(*model);
    ADD_FAILURE() << "a model without blk.1.ssm_a was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("blk.1.ssm_a is missing"), std::string::npos) << e.what();
  }
  spec = tiny_qwen35_dense();
  spec.architecture = "llama";
  model = tv::open_model(write_tiny_model(spec, "llama.gguf"));
  EXPECT_THROW(load_reference_model(*model), std::runtime_error);
}

// The case checks catch a logit off by more than the tolerance, a token that
// outranks the listed ones, and a wrong greedy token, naming where.
TEST(ForwardCases, ChecksFindEachKindOfDifference) {
  ForwardCase c;
  c.name = "synthetic";
  c.prompt_ids = {1, 2};
  c.top8 = {{2, 5.0}, {1, 4.0}};
  c.greedy_ids = {2, 1};
  c.greedy_top8 = {c.top8, {{1, 3.0}, {0, 1.0}}};
  // Logits after each fed token: the prompt's last, then after greedy id 2.
  const std::vector<std::vector<float>> good = {{0.0f, 0.0f, 0.0f}, {0.5f, 4.0f, 5.0f}, {1.0f, 3.0f, 0.5f}};
  auto run = [&c](std::vector<std::vector<float>> script) {
    size_t next = 0;
    return run_forward_case(c, [&](uint32_t) { return script.at(next++); }, kTolerance);
  };
  EXPECT_EQ(run(good), "");
  auto off = good;
  off[1][1] = 4.002f;
  EXPECT_NE(run(off).find("last prompt position: id 1"), std::string::npos) << run(off);
  auto outranked = good;
  outranked[2][2] = 1.5f;
  EXPECT_NE(run(outranked).find("greedy step 1: id 2"), std::string::npos) << run(outranked);
  auto wrong = good;
  wrong[2] = {3.0f, 1.0f, 0.5f};
  EXPECT_NE(run(wrong).find("greedy token 0, expected 1"), std::string::npos) << run(wrong);
  c.last_logits = {0.5f, 4.0f, 5.1f};
  EXPECT_NE(run(good).find("largest difference"), std::string::npos) << run(good);
}

TEST(ForwardCases, MalformedLineIsNamed) {
  const std::string path = temp_dir() + "/bad.cases.jsonl";
  std::ofstream(path) << "{\"name\":\"a\",\"prompt_ids\":[1],\"top8\":[[1,2.0]],\"greedy_ids\":[],"
                         "\"greedy_top8\":[]}\n{\"name\":\"b\",\"prompt_ids\":[1],\"top8\":[[1]]}\n";
  try {
    load_forward_cases(path);
    ADD_FAILURE() << "a malformed case was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

}  // namespace
