// The dense Qwen3.5 forward fixture (../shared/fixtures/forward) through the
// engine: the short cases submitted together as tasks that share the
// runtime's slots, each task's greedy tokens against the fixture's
// continuation, from the GGUF file and from the checkpoint folder; and the
// same continuation again from a repeated prompt and through generate. The
// qwen4exp fixture takes the same road; and every case of the dense, MoE and
// qwen4exp files runs in flight at once, decoded together.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "reference/forward_fixtures.h"
#include "support/long_tests.h"
#include "support/forward_cases.h"

namespace tembrisol::test {
namespace {

const std::vector<FixtureModel>& engine_fixtures() {
  static const std::vector<FixtureModel> all = {
      {"qwen35-dense.gguf", "qwen35-dense.cases.jsonl", {0, 2, 3, 4}},
      {"qwen35-dense", "qwen35-dense.cases.jsonl", {0, 3}},
      {"qwen4exp-tiny.gguf", "qwen4exp-tiny.cases.jsonl", {0, 2, 3, 4}},
  };
  return all;
}

class EngineFixture : public testing::TestWithParam<FixtureModel> {
 protected:
  BackendScope cpu_{1};
};

TEST_P(EngineFixture, TasksGiveTheReferenceContinuations) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  const FixtureModel& f = GetParam();
  F32ImportEnv env;
  OwnedModel m(dir + f.model);
  ASSERT_NE(m.model, nullptr);
  const std::vector<ForwardCase> cases = load_forward_cases(dir + f.cases);
  RuntimeOptions o = zero_options();
  o.cache_type_k = TEMBRISOL_KV_F32;
  o.cache_type_v = TEMBRISOL_KV_F32;
  o.parallel = 2;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  std::vector<uint64_t> ids;
  for (size_t index : f.quick) {
    const ForwardCase& c = cases.at(index);
    ids.push_back(run.submit(c.prompt_ids, c.greedy_ids.size()));
    ASSERT_NE(ids.back(), 0u) << tembrisol_v2_last_error();
  }
  const std::vector<EngineEvent> events = run.run();
  for (size_t k = 0; k < f.quick.size(); ++k) {
    const ForwardCase& c = cases.at(f.quick[k]);
    EXPECT_EQ(tokens_of(events, ids[k]), c.greedy_ids) << c.name;
    EXPECT_EQ(events_of(events, ids[k]).back(), finished_event(ids[k])) << c.name;
  }

  // The last case again: its prompt comes back from the slot's snapshot and
  // continues alike; generate gives the same tokens.
  const ForwardCase& last = cases.at(f.quick.back());
  const uint64_t again = run.submit(last.prompt_ids, last.greedy_ids.size());
  EXPECT_EQ(tokens_of(run.run(), again), last.greedy_ids);
  EXPECT_EQ(run.generate(last.prompt_ids, last.greedy_ids.size()), last.greedy_ids);
}

// Every case of a fixture (prompts up to 600 tokens) submitted before the
// first step, each in a slot of its own: the multi-sequence decode serves
// all of them per step, and each task's tokens are the ones it gets alone:
// the fixture's greedy continuation, and (long) with seeded sampling the
// tokens of the same task run by itself.
class EngineFixtureInFlight : public testing::TestWithParam<FixtureModel> {
 protected:
  BackendScope cpu_{1};
  std::vector<ForwardCase> cases_;
  std::unique_ptr<OwnedModel> model_;

  void SetUp() override {
    const std::string dir = forward_dir();
    if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
    cases_ = load_forward_cases(dir + GetParam().cases);
    model_ = std::make_unique<OwnedModel>(dir + GetParam().model);
    ASSERT_NE(model_->model, nullptr);
  }

  static uint64_t submit(EngineRun& run, const ForwardCase& c, bool sampled, uint64_t seed) {
    if (!sampled) return run.submit(c.prompt_ids, c.greedy_ids.size());
    return run.submit_grammar(c.prompt_ids, c.greedy_ids.size(), 0.9f, 20, 0.95f, 0.0f, 1.0f, 0.0f, 0.0f, 64, seed,
                              nullptr);
  }

  // Every case in flight at once; each task's tokens against `expected`.
  static void run_in_flight(const TembrisolV2Model* model, RuntimeOptions o, const std::vector<ForwardCase>& cases,
                            bool sampled, const std::vector<std::vector<uint32_t>>& expected) {
    o.parallel = static_cast<uint32_t>(cases.size());
    EngineRun run(model, o);
    ASSERT_EQ(run.error(), "");
    ASSERT_EQ(run.rt().device.decode_batch_width, cases.size());
    std::vector<uint64_t> ids;
    for (size_t k = 0; k < cases.size(); ++k) {
      ids.push_back(submit(run, cases[k], sampled, 70 + k));
      ASSERT_NE(ids.back(), 0u) << tembrisol_v2_last_error();
    }
    const std::vector<EngineEvent> events = run.run(5000);
    for (size_t k = 0; k < cases.size(); ++k) {
      EXPECT_EQ(tokens_of(events, ids[k]), expected[k]) << cases[k].name;
      EXPECT_EQ(events_of(events, ids[k]).back(), finished_event(ids[k])) << cases[k].name;
    }
    const auto& steps = run.rt().counters.decode.multi_decode;
    EXPECT_GT(steps[0], 0u);
    EXPECT_GT(steps[1], steps[0] * cases.size() / 2);  // mostly batches of every task
  }

  static RuntimeOptions f32_cache() {
    RuntimeOptions o = zero_options();
    o.cache_type_k = TEMBRISOL_KV_F32;
    o.cache_type_v = TEMBRISOL_KV_F32;
    return o;
  }
};

TEST_P(EngineFixtureInFlight, EveryCaseDecodesTogetherAsAlone) {
  std::vector<std::vector<uint32_t>> greedy;
  for (const ForwardCase& c : cases_) greedy.push_back(c.greedy_ids);
  run_in_flight(model_->model, f32_cache(), cases_, false, greedy);
}

TEST_P(EngineFixtureInFlight, EveryCaseSamplesTogetherAsAloneLong) {
  if (!long_tests_enabled()) GTEST_SKIP() << "long test (set TEMBRISOL_LONG_TESTS=1)";
  std::vector<std::vector<uint32_t>> alone;
  {
    EngineRun single(model_->model, f32_cache());
    ASSERT_EQ(single.error(), "");
    for (size_t k = 0; k < cases_.size(); ++k) {
      const uint64_t id = submit(single, cases_[k], true, 70 + k);
      ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
      alone.push_back(tokens_of(single.run(), id));
    }
  }
  run_in_flight(model_->model, f32_cache(), cases_, true, alone);
}

INSTANTIATE_TEST_SUITE_P(Forward, EngineFixtureInFlight,
                         testing::Values(FixtureModel{"qwen35-dense.gguf", "qwen35-dense.cases.jsonl", {}},
                                         FixtureModel{"qwen35-moe.gguf", "qwen35-moe.cases.jsonl", {}},
                                         FixtureModel{"qwen4exp-tiny.gguf", "qwen4exp-tiny.cases.jsonl", {}}),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Forward, EngineFixture, testing::ValuesIn(engine_fixtures()),
                         [](const testing::TestParamInfo<FixtureModel>& info) { return fixture_test_name(info.param); });

}  // namespace
}  // namespace tembrisol::test
