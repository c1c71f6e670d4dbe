// The engine step on tiny models on the CPU backend: event sequences of one
// and several tasks, stop tokens, limits, cancellation in each state, a
// capacity of one, blocking generate against the engine's greedy tokens,
// prefix reuse of repeated prompts, and reset; the expert history saved as
// tasks finish and generate ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/file_size_limit.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

const std::vector<uint32_t> kPrompt = {5, 17, 3, 88, 41, 9, 30, 2};

class EngineStep : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  OwnedModel model_{write_tiny_model(tiny_attention_model(), "engine_attention.gguf")};
};

TEST_F(EngineStep, OneTaskEventsStepByStep) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> expected = run.generate(kPrompt, 3);
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_EQ(tembrisol_v2_qwen_runtime_reset(run.runtime()), 0) << tembrisol_v2_last_error();

  const uint64_t id = run.submit(kPrompt, 3);
  ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
  // Admission: nothing cached yet.
  EXPECT_EQ(run.step(), (std::vector<EngineEvent>{progress_event(id, 0)}));
  // Prefill: chunks while three tokens remain, the last ones through the
  // decode; the whole prompt is in after this step.
  std::vector<EngineEvent> events = run.step();
  while (!events.empty() && events.back().value < kPrompt.size()) {
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, uint32_t{TEMBRISOL_EVENT_PROGRESS});
    events = run.step();
  }
  EXPECT_EQ(events, (std::vector<EngineEvent>{progress_event(id, kPrompt.size())}));
  // The first token one step after the prefill, one token per step, and the
  // finished event with the last one.
  EXPECT_EQ(run.step(), (std::vector<EngineEvent>{token_event(id, expected[0])}));
  EXPECT_EQ(run.step(), (std::vector<EngineEvent>{token_event(id, expected[1])}));
  EXPECT_EQ(run.step(), (std::vector<EngineEvent>{token_event(id, expected[2]), finished_event(id)}));
  EXPECT_EQ(run.live_tasks(), 0u);
  EXPECT_TRUE(run.step().empty());
}

TEST_F(EngineStep, ThreeTasksInterleaveAndEachGetsItsGreedyTokens) {
  const std::vector<std::vector<uint32_t>> prompts = {kPrompt, {7, 7, 60}, {90, 1, 44, 12, 12}};
  const std::vector<uint64_t> limits = {4, 1, 6};
  std::vector<std::vector<uint32_t>> expected;
  {
    EngineRun single(model_.model);
    ASSERT_EQ(single.error(), "");
    for (size_t t = 0; t < prompts.size(); ++t) expected.push_back(single.generate(prompts[t], limits[t]));
  }
  RuntimeOptions o = zero_options();
  o.parallel = 3;
  EngineRun run(model_.model, o);
  ASSERT_EQ(run.error(), "");
  std::vector<uint64_t> ids;
  for (size_t t = 0; t < prompts.size(); ++t) ids.push_back(run.submit(prompts[t], limits[t]));
  const std::vector<EngineEvent> all = run.run();
  for (size_t t = 0; t < prompts.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(tokens_of(all, ids[t]), expected[t]);
    const std::vector<EngineEvent> mine = events_of(all, ids[t]);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.front(), progress_event(ids[t], 0));
    EXPECT_EQ(mine.back(), finished_event(ids[t]));
  }
}

TEST_F(EngineStep, StopTokenIsReportedThenTheTaskFinishes) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> greedy = run.generate(kPrompt, 4);
  ASSERT_EQ(greedy.size(), 4u);
  // The second greedy token as the stop token: two tokens, then finished
  // (unless it already came first).
  const uint32_t stop = greedy[1];
  const size_t expected_tokens = greedy[0] == stop ? 1 : 2;
  const uint64_t id = run.submit(kPrompt, 4, {1000, stop});
  const std::vector<EngineEvent> all = run.run();
  EXPECT_EQ(tokens_of(all, id), std::vector<uint32_t>(greedy.begin(), greedy.begin() + expected_tokens));
  EXPECT_EQ(all.back(), finished_event(id));
}

TEST_F(EngineStep, CapacityOneServesNoTaskAndZeroIsRefused) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  const uint64_t id = run.submit(kPrompt, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run.step(1).empty());
  EXPECT_EQ(run.rt().engine.active.at(0).state, 0u);
  EngineEvent event;
  uint64_t count = 7;
  EXPECT_EQ(tembrisol_v2_qwen_engine_step(run.runtime(), &event, 0, &count), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid native Qwen engine arguments: capacity is 0");
  EXPECT_EQ(tembrisol_v2_qwen_engine_step(run.runtime(), nullptr, 4, &count), -1);
  EXPECT_EQ(tembrisol_v2_qwen_engine_step(run.runtime(), &event, 4, nullptr), -1);
  EXPECT_EQ(tembrisol_v2_qwen_engine_step(nullptr, &event, 4, &count), -1);
  EXPECT_EQ(run.run().front(), progress_event(id, 0));
}

TEST_F(EngineStep, CancelInEachState) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  // Pending (never admitted): finished without a token.
  uint64_t id = run.submit(kPrompt, 5);
  ASSERT_EQ(tembrisol_v2_qwen_task_cancel(run.runtime(), id), 0);
  EXPECT_EQ(run.run(), (std::vector<EngineEvent>{finished_event(id)}));

  // Admitted, prefill pending.
  id = run.submit(kPrompt, 5);
  EXPECT_EQ(run.step(), (std::vector<EngineEvent>{progress_event(id, 0)}));
  ASSERT_EQ(tembrisol_v2_qwen_task_cancel(run.runtime(), id), 0);
  EXPECT_EQ(run.run(), (std::vector<EngineEvent>{finished_event(id)}));

  // Decoding: the current token is still reported, then it finishes.
  id = run.submit(kPrompt, 5);
  std::vector<EngineEvent> events;
  do {
    events = run.step();
  } while (!events.empty() && events.back().kind == TEMBRISOL_EVENT_PROGRESS);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, uint32_t{TEMBRISOL_EVENT_TOKEN});
  ASSERT_EQ(tembrisol_v2_qwen_task_cancel(run.runtime(), id), 0);
  events = run.run();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, uint32_t{TEMBRISOL_EVENT_TOKEN});
  EXPECT_EQ(events[1], finished_event(id));

  // Unknown ids change nothing; id 0 is refused.
  EXPECT_EQ(tembrisol_v2_qwen_task_cancel(run.runtime(), 12345), 0);
  EXPECT_EQ(tembrisol_v2_qwen_task_cancel(run.runtime(), 0), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid native Qwen task handle");
  EXPECT_TRUE(run.step().empty());
}

TEST_F(EngineStep, MaxNewTokensOneGivesOneTokenAndGenerateCallsBackOnce) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  const uint64_t before = run.rt().counters.decode.forward_tokens;
  const std::vector<uint32_t> one = run.generate(kPrompt, 1);
  ASSERT_EQ(one.size(), 1u);
  // One chunk of all but the last prompt token, the last one through the
  // decode, and no decode after it.
  EXPECT_EQ(run.rt().counters.prefill.rows, kPrompt.size() - 1);
  EXPECT_EQ(run.rt().counters.prefill.chunks, 1u);
  EXPECT_EQ(run.rt().counters.decode.forward_tokens - before, 1u);
  const uint64_t id = run.submit({1, 2, 3}, 1);
  const std::vector<EngineEvent> all = run.run();
  EXPECT_EQ(tokens_of(all, id).size(), 1u);
  EXPECT_EQ(all.back(), finished_event(id));
}

TEST_F(EngineStep, RepeatedPromptReusesItsPrefixAndContinuesAlike) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  uint64_t id = run.submit(kPrompt, 6);
  const std::vector<uint32_t> first = tokens_of(run.run(), id);
  ASSERT_EQ(first.size(), 6u);
  // The slot holds the prompt and five generated tokens: the same prompt
  // cuts it back to all but its last token on an attention-only model.
  id = run.submit(kPrompt, 6);
  const std::vector<EngineEvent> second = run.run();
  EXPECT_EQ(second.front(), progress_event(id, kPrompt.size() - 1));
  EXPECT_EQ(tokens_of(second, id), first);
  RuntimeInfo info;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_info(run.runtime(), &info), 0);
  EXPECT_EQ(info.last_prompt_reused, kPrompt.size() - 1);
  EXPECT_EQ(info.prompts_reusing_cache, 1u);
  EXPECT_EQ(info.prompts_begun, 2u);

  // A prompt that extends the cached sequence keeps all of it.
  std::vector<uint32_t> longer = kPrompt;
  longer.insert(longer.end(), first.begin(), first.end() - 1);
  longer.push_back(70);
  id = run.submit(longer, 2);
  EXPECT_EQ(run.run().front(), progress_event(id, kPrompt.size() + first.size() - 1));

  // Generate after the engine agrees with it too.
  EXPECT_EQ(run.generate(kPrompt, 6), first);
}

TEST_F(EngineStep, GenerateRefusalsAndResetWhileTasksLive) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  std::string error;
  run.generate({}, 2, &error);
  EXPECT_EQ(error, "invalid native Qwen generation arguments: the prompt is null");
  run.generate(kPrompt, 0, &error);
  EXPECT_EQ(error, "invalid native Qwen generation arguments: max_new_tokens is 0");
  run.generate(kPrompt, 1u << 20, &error);
  EXPECT_EQ(error, "native Qwen generation exceeds the context limit: a prompt of " + std::to_string(kPrompt.size()) +
                       " tokens and max_new_tokens 1048576 need more than the context of 512");

  const uint64_t id = run.submit(kPrompt, 3);
  run.generate(kPrompt, 2, &error);
  EXPECT_EQ(error, "the cooperative engine is active; blocking generate is unavailable");
  EXPECT_EQ(tembrisol_v2_qwen_runtime_reset(run.runtime()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "the cooperative engine has live tasks; cancel them before reset");
  ASSERT_EQ(tembrisol_v2_qwen_task_cancel(run.runtime(), id), 0);
  run.step();
  ASSERT_EQ(tembrisol_v2_qwen_runtime_reset(run.runtime()), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(run.rt().sequence.cached_tokens, 0u);
  EXPECT_EQ(tembrisol_v2_qwen_runtime_reset(nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid Qwen runtime handle");
}

TEST_F(EngineStep, GenerateStopsOnTheCallbackAndOnCancel) {
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  struct Stopper {
    NativeRuntime* rt;
    int calls = 0;
    bool cancel = false;
  } stopper{run.runtime()};
  const auto stop_after_two = [](int, void* user) {
    Stopper* s = static_cast<Stopper*>(user);
    if (++s->calls < 2) return 0;
    if (!s->cancel) return 1;
    tembrisol_v2_qwen_runtime_cancel(s->rt);
    return 0;
  };
  const auto generate = [&] {
    stopper.calls = 0;
    return tembrisol_v2_qwen_runtime_generate(run.runtime(), kPrompt.data(), kPrompt.size(), 10, stop_after_two,
                                              &stopper);
  };
  EXPECT_EQ(generate(), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(stopper.calls, 2);
  // A cancel lands in the next decode, which refuses.
  stopper.cancel = true;
  EXPECT_EQ(generate(), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "native Qwen runtime is cancelled");
  EXPECT_EQ(stopper.calls, 2);
  // The next prompt begins afresh.
  EXPECT_EQ(run.generate(kPrompt, 3).size(), 3u);
  EXPECT_EQ(tembrisol_v2_qwen_runtime_cancel(nullptr), -1);
}

TEST_F(EngineStep, PrefillRowsZeroAndOneRunThePromptThroughTheDecode) {
  std::vector<uint32_t> expected;
  std::vector<uint32_t> prompt;
  for (uint32_t i = 0; i < 70; ++i) prompt.push_back((i * 37 + 11) % 96);
  {
    EngineRun reference(model_.model);
    ASSERT_EQ(reference.error(), "");
    expected = reference.generate(prompt, 3);
  }
  for (const char* rows : {"0", "1"}) {
    SCOPED_TRACE(rows);
    ScopedEnv env("TEMBRISOL_PREFILL_ROWS", std::string(rows));
    EngineRun run(model_.model);
    ASSERT_EQ(run.error(), "");
    const uint64_t id = run.submit(prompt, 3);
    const std::vector<EngineEvent> all = run.run(20);
    EXPECT_EQ(tokens_of(all, id), expected);
    // 64 prompt tokens per step through the decode.
    std::vector<uint32_t> progress;
    for (const EngineEvent& e : all) {
      if (e.kind == TEMBRISOL_EVENT_PROGRESS) progress.push_back(e.value);
    }
    EXPECT_EQ(progress, (std::vector<uint32_t>{0, 64, 70}));
  }
}

TEST_F(EngineStep, ChunksEndThreeTokensBeforeThePromptEnd) {
  ScopedEnv env("TEMBRISOL_PREFILL_ROWS", std::string("4"));
  EngineRun run(model_.model);
  ASSERT_EQ(run.error(), "");
  // 11 tokens: chunks of 4 and 4 leave 3; the next step runs a chunk of 2
  // and decodes the last token.
  const std::vector<uint32_t> prompt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const uint64_t id = run.submit(prompt, 1);
  std::vector<uint32_t> progress;
  for (const EngineEvent& e : run.run()) {
    if (e.task_id == id && e.kind == TEMBRISOL_EVENT_PROGRESS) progress.push_back(e.value);
  }
  EXPECT_EQ(progress, (std::vector<uint32_t>{0, 4, 8, 11}));
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// A prompt token outside the vocabulary fails its task in the prefill: the
// failed event, the stored text, and the other task goes on.
TEST_F(EngineStep, FailedPrefillIsContainedInItsTask) {
  RuntimeOptions o = zero_options();
  o.parallel = 2;
  EngineRun run(model_.model, o);
  ASSERT_EQ(run.error(), "");
  const uint64_t bad = run.submit({1, 2, 3}, 2);
  ASSERT_NE(bad, 0u) << tembrisol_v2_last_error();
  // Submission refuses tokens past the vocabulary, so the fault goes into the
  // queued prompt afterwards, where only the prefill can meet it.
  {
    std::lock_guard<std::mutex> lock(run.rt().engine.mutex);
    ASSERT_EQ(run.rt().engine.pending.size(), 1u);
    run.rt().engine.pending[0].prompt.back() = 500;
  }
  const uint64_t good = run.submit(kPrompt, 2);
  ASSERT_NE(good, 0u) << tembrisol_v2_last_error();
  const std::vector<EngineEvent> all = run.run();
  ASSERT_FALSE(events_of(all, bad).empty());
  EXPECT_EQ(events_of(all, bad).back(), failed_event(bad));
  EXPECT_TRUE(tokens_of(all, bad).empty());
  EXPECT_EQ(run.task_error(bad),
            "native Qwen prefill failed: native Qwen input token is out of range: token 500 is not below the "
            "vocabulary size " +
                std::to_string(run.rt().model->config.vocab_size));
  EXPECT_EQ(run.task_error(bad), "");  // read once
  EXPECT_EQ(tokens_of(all, good).size(), 2u);
  ASSERT_FALSE(events_of(all, good).empty());
  EXPECT_EQ(events_of(all, good).back(), finished_event(good));
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// Two mixture-of-experts tasks decoding together: when their shared decode
// fails, each task of the batch ends with a failed event and keeps the
// reason for its host.
TEST(EngineBatch, FailedDecodeBatchStoresTheTextForEachTask) {
  BackendScope cpu{1};
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  OwnedModel model(write_tiny_model(spec, "engine_batch_failure.gguf"));
  RuntimeOptions o = zero_options();
  o.parallel = 2;
  EngineRun run(model.model, o);
  ASSERT_EQ(run.error(), "");
  ASSERT_EQ(run.rt().device.decode_batch_width, 2u);
  const uint64_t a = run.submit(kPrompt, 8);
  const uint64_t b = run.submit({12, 70, 33, 4}, 8);
  // Step until both tasks decode and the batch has run once.
  std::vector<EngineEvent> all;
  for (int i = 0; i < 100 && run.rt().counters.decode.multi_decode[0] == 0; ++i) {
    const std::vector<EngineEvent> events = run.step();
    all.insert(all.end(), events.begin(), events.end());
  }
  ASSERT_GT(run.rt().counters.decode.multi_decode[0], 0u);
  ASSERT_EQ(run.rt().engine.active.size(), 2u);
  // A token the vocabulary does not hold makes the next shared decode fail.
  for (v2::EngineTask& task : run.rt().engine.active) task.current = 1u << 20;
  const std::vector<EngineEvent> events = run.step();
  EXPECT_EQ(events_of(events, a).back(), failed_event(a));
  EXPECT_EQ(events_of(events, b).back(), failed_event(b));
  EXPECT_EQ(run.live_tasks(), 0u);
  EXPECT_EQ(run.task_error(a), "native Qwen input token is out of range");
  EXPECT_EQ(run.task_error(b), "native Qwen input token is out of range");
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// The count stored for (layer 0, expert 2) of an expert-history file (entry
// 2 after the 44-byte header), or -1 when the file is missing or short.
int64_t stored_count(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 + 3 * 12) return -1;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 44 + 2 * 12, 4);
  return count;
}

// The learned expert usage is written as soon as a task finishes (not only
// at release), and when a blocking generate ends; a save that cannot be
// written keeps the previous file and costs the step nothing.
TEST(EngineHistory, FinishedTasksAndGenerateSaveTheExpertHistory) {
  BackendScope cpu{1};
  ScopedEnv history("TEMBRISOL_EXPERT_HISTORY", std::nullopt);
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  const std::string path = write_tiny_model(spec, "engine_history.gguf");
  const std::string file = path + ".expert-history";
  std::remove(file.c_str());
  OwnedModel model(path);
  EngineRun run(model.model);
  ASSERT_EQ(run.error(), "");
  ASSERT_EQ(run.rt().expert_cache.history_path, file);
  std::vector<v2::ExpertUsage>& usage = run.rt().expert_cache.usage;
  ASSERT_GE(usage.size(), 3u);

  usage[2] = {6, 40};
  const uint64_t id = run.submit(kPrompt, 2);
  ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
  std::vector<EngineEvent> events;
  while (events.empty() || events.back().kind != TEMBRISOL_EVENT_FINISHED) {
    events = run.step();
    ASSERT_FALSE(events.empty());
    // Nothing is written while the task lives.
    if (events.back().kind != TEMBRISOL_EVENT_FINISHED) {
      EXPECT_EQ(stored_count(file), -1);
    }
  }
  EXPECT_EQ(stored_count(file), usage[2].count);
  const uint64_t saves = run.rt().counters.experts.history_saves;
  EXPECT_GE(saves, 1u);

  // A blocking generate writes it when it ends.
  usage[2].count = 9;
  EXPECT_EQ(run.generate(kPrompt, 2).size(), 2u);
  EXPECT_EQ(stored_count(file), 9);
  EXPECT_EQ(run.rt().counters.experts.history_saves, saves + 1);

  // The new file cannot be written whole (the file-size limit stands in for
  // a full disk): the step still reports its events, the old file stays and
  // no save is counted.
  usage[2].count = 11;
  const uint64_t next = run.submit(kPrompt, 1);
  ASSERT_NE(next, 0u);
  std::vector<EngineEvent> all;
  {
    ScopedFileSizeLimit limit(50);
    ASSERT_TRUE(limit.active());
    all = run.run();
  }
  EXPECT_EQ(events_of(all, next).back(), finished_event(next));
  EXPECT_EQ(stored_count(file), 9);
  EXPECT_EQ(run.rt().counters.experts.history_saves, saves + 1);
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// A host thread cancelled inside its token callback (a cancellation point
// of its own, such as a write) unwinds out of the blocking generate to its
// end; the runtime stays usable and generates the same tokens again.
TEST(EngineCancelledThread, UnwindsOutOfGenerate) {
  BackendScope cpu{1};
  OwnedModel model(write_tiny_model(tiny_attention_model(), "engine_cancelled_thread.gguf"));
  EngineRun run(model.model);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> expected = run.generate(kPrompt, 4);
  struct Call {
    NativeRuntime* runtime;
    std::vector<uint32_t> tokens;
  } call{run.runtime(), {}};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* argument) -> void* {
                  auto* c = static_cast<Call*>(argument);
                  const auto on_token = [](int token, void* user) {
                    auto* tokens = static_cast<std::vector<uint32_t>*>(user);
                    tokens->push_back(static_cast<uint32_t>(token));
                    if (tokens->size() == 2) {
                      pthread_cancel(pthread_self());
                      pthread_testcancel();
                    }
                    return 0;
                  };
                  tembrisol_v2_qwen_runtime_generate(c->runtime, kPrompt.data(), kPrompt.size(), 4, on_token,
                                                     &c->tokens);
                  return nullptr;
                },
                &call),
            0);
  void* result = nullptr;
  pthread_join(thread, &result);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(call.tokens, std::vector<uint32_t>(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(run.generate(kPrompt, 4), expected);
}

}  // namespace
}  // namespace tembrisol::test
