// Prefix reuse through the engine: cut-back of attention-only sequences,
// windows that forbid it, the prompt snapshot that lets a recurrent model
// reuse a repeated prompt, routing between several slots, and the rules of
// prompt begin on a live sequence.
#include <gtest/gtest.h>

#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/prefix_reuse.h"
#include "runtime/engine/sequence_slots.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

const std::vector<uint32_t> kPrompt = {5, 17, 3, 88, 41, 9, 30, 2};

uint32_t first_progress(const std::vector<EngineEvent>& events, uint64_t id) {
  for (const EngineEvent& e : events) {
    if (e.task_id == id && e.kind == TEMBRISOL_EVENT_PROGRESS) return e.value;
  }
  return UINT32_MAX;
}

// The continuation of a prompt on a runtime that has seen nothing else.
std::vector<uint32_t> fresh_continuation(const TembrisolV2Model* model, const std::vector<uint32_t>& prompt,
                                         uint64_t count) {
  EngineRun run(model);
  EXPECT_EQ(run.error(), "");
  return run.generate(prompt, count);
}

class EnginePrefix : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(EnginePrefix, AttentionOnlySequenceIsCutBackToTheSharedPrefix) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "prefix_attention.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  uint64_t id = run.submit({1, 2, 9, 9}, 1);
  run.run();
  id = run.submit({1, 2, 3}, 4);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(first_progress(events, id), 2u);
  EXPECT_EQ(tokens_of(events, id), fresh_continuation(m.model, {1, 2, 3}, 4));
}

TEST_F(EnginePrefix, SlidingWindowRingForbidsALongCutBack) {
  TinyModelSpec spec = tiny_attention_model();
  spec.sliding_window = 3;
  spec.window_pattern = {true, false};
  OwnedModel m(write_tiny_model(spec, "prefix_window.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  // The ring holds the window plus the prefill rows' slack: a cut-back may
  // drop at most that slack.
  const NativeRuntime& rt = run.rt();
  const uint64_t slack = rt.layers[0].kv_capacity - rt.layers[0].attention_window;
  ASSERT_LT(rt.layers[0].kv_capacity, rt.options.context);
  EXPECT_TRUE(tv::windows_hold_prefix(rt, 0, 10, 10 + slack));
  EXPECT_FALSE(tv::windows_hold_prefix(rt, 0, 10, 11 + slack));
  EXPECT_FALSE(tv::windows_hold_prefix(rt, 0, 11, 10));

  std::vector<uint32_t> prompt;
  for (uint64_t i = 0; i < slack + 20; ++i) prompt.push_back(static_cast<uint32_t>((i * 31 + 7) % 96));
  run.submit(prompt, 1);
  run.run();
  const std::vector<uint32_t> shared(prompt.begin(), prompt.begin() + 10);
  std::vector<uint32_t> next = shared;
  next.push_back(95);
  const uint64_t id = run.submit(next, 3);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(first_progress(events, id), 0u);
  EXPECT_EQ(tokens_of(events, id), fresh_continuation(m.model, next, 3));
}

TEST_F(EnginePrefix, RecurrentModelReusesARepeatedPromptFromItsSnapshot) {
  OwnedModel m(write_tiny_model(tiny_recurrent_model(), "prefix_recurrent.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  ASSERT_NE(run.rt().prefill.snapshot_bytes, 0u);
  uint64_t id = run.submit(kPrompt, 5);
  const std::vector<uint32_t> first = tokens_of(run.run(), id);
  ASSERT_EQ(first.size(), 5u);

  // The whole prompt comes back from the snapshot the prompt begin kept:
  // the task decodes from its admission on.
  id = run.submit(kPrompt, 5);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(events.front(), progress_event(id, kPrompt.size()));
  EXPECT_EQ(tokens_of(events, id), first);

  // A shorter prompt cannot be cut back on recurrent state: prefilled anew.
  const std::vector<uint32_t> shorter(kPrompt.begin(), kPrompt.begin() + 5);
  id = run.submit(shorter, 3);
  const std::vector<EngineEvent> again = run.run();
  EXPECT_EQ(first_progress(again, id), 0u);
  EXPECT_EQ(tokens_of(again, id), fresh_continuation(m.model, shorter, 3));

  // A prompt extending the live sequence keeps all of it.
  RuntimeInfo info;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_info(run.runtime(), &info), 0);
  const uint64_t live = info.cached_tokens;
  std::vector<uint32_t> longer = shorter;
  for (uint32_t t : tokens_of(again, id)) longer.push_back(t);
  longer.resize(live + 1);
  id = run.submit(longer, 2);
  const std::vector<EngineEvent> extended = run.run();
  EXPECT_EQ(first_progress(extended, id), live);
  EXPECT_EQ(tokens_of(extended, id), fresh_continuation(m.model, longer, 2));
}

TEST_F(EnginePrefix, SamplingTaskOnACachedPromptRecomputesItsLastToken) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "prefix_sampling.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  uint64_t id = run.submit(kPrompt, 1);
  run.run();
  // The slot holds exactly the prompt now. A greedy task keeps all of it and
  // takes the live last token; a sampling task keeps all but the last.
  id = run.submit(kPrompt, 1);
  EXPECT_EQ(first_progress(run.run(), id), kPrompt.size());
  id = run.submit_grammar(kPrompt, 1, 0.8f, 20, 0.95f, 0.0f, 1.0f, 0.0f, 0.0f, 64, 7, nullptr);
  ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
  EXPECT_EQ(first_progress(run.run(), id), kPrompt.size() - 1);
}

TEST_F(EnginePrefix, PromptsGoToTheSlotHoldingTheirPrefix) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "prefix_slots.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 2;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> a = {11, 12, 13, 14, 15, 16};
  const std::vector<uint32_t> b = {60, 61, 62, 63, 64, 65};
  run.submit(a, 2);
  run.submit(b, 2);
  run.run();
  // Both slots are free now; each prompt extended by one token finds its own
  // slot and reuses it whole.
  std::vector<uint32_t> a2 = a, b2 = b;
  a2.push_back(20);
  b2.push_back(21);
  const uint64_t idb2 = run.submit(b2, 1);
  const uint64_t ida2 = run.submit(a2, 1);
  const std::vector<EngineEvent> events = run.run();
  EXPECT_GE(first_progress(events, idb2), b.size());
  EXPECT_GE(first_progress(events, ida2), a.size());
}

TEST_F(EnginePrefix, BarAndFittingSlotChoice) {
  {
    ScopedEnv unset("TEMBRISOL_PREFIX_BAR", std::nullopt);
    EXPECT_FALSE(tv::prefix_bar_passes(1000, 10000));
    EXPECT_TRUE(tv::prefix_bar_passes(1000, 1500));
    EXPECT_TRUE(tv::prefix_bar_passes(2048, 100000));
    EXPECT_FALSE(tv::prefix_bar_passes(0, 0));
  }
  {
    ScopedEnv zero("TEMBRISOL_PREFIX_BAR", std::string("0"));
    EXPECT_FALSE(tv::prefix_bar_passes(1000, 10000));
    EXPECT_TRUE(tv::prefix_bar_passes(2048, 10000));
  }
  {
    ScopedEnv low("TEMBRISOL_PREFIX_BAR", std::string("10"));
    EXPECT_TRUE(tv::prefix_bar_passes(10, 10000));
  }
  OwnedModel m(write_tiny_model(tiny_attention_model(), "prefix_choice.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 3;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  rt.slots.sequence_slots[0].lru_stamp = 5;
  rt.slots.sequence_slots[1].lru_stamp = 2;
  rt.slots.sequence_slots[2].lru_stamp = 9;
  EXPECT_EQ(tv::choose_fitting_slot(rt, 10), 1u);
  EXPECT_EQ(tv::choose_free_fitting_slot(rt, 10, 1), 0);
  rt.slots.slot_owners[0] = 7;
  EXPECT_EQ(tv::choose_free_fitting_slot(rt, 10, 1), 2);
  rt.slots.slot_owners[2] = 8;
  EXPECT_EQ(tv::choose_free_fitting_slot(rt, 10, 1), -1);
  EXPECT_EQ(tv::choose_free_fitting_slot(rt, rt.options.context + 1, -1), -1);
  EXPECT_EQ(tv::choose_fitting_slot(rt, rt.options.context + 1), 0u);
  rt.slots.slot_owners.assign(3, -1);
}

TEST_F(EnginePrefix, AllSlotsBusyKeepsTheTaskWaiting) {
  OwnedModel m(write_tiny_model(tiny_attention_model(), "prefix_busy.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  const uint64_t first = run.submit(kPrompt, 3);
  const uint64_t second = run.submit({1, 2, 3}, 2);
  const std::vector<EngineEvent> step = run.step();
  EXPECT_EQ(step, (std::vector<EngineEvent>{progress_event(first, 0)}));
  EXPECT_EQ(run.rt().engine.active.at(1).state, 0u);
  const std::vector<EngineEvent> all = run.run();
  EXPECT_EQ(tokens_of(all, first).size(), 3u);
  EXPECT_EQ(tokens_of(all, second).size(), 2u);
}

}  // namespace
}  // namespace tembrisol::test
