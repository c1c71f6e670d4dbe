// Task submission, its refusals in order, the queue limit, seeds, constraint
// texts and their switches, the task-error store read with short buffers, the
// event writer, and submission and cancellation from other threads while the
// engine steps.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/engine_task.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// Six tokens, so any max_new_tokens up to 58 fits the 64-token context that Created sets, since 6
// + 58 = 64.
const std::vector<uint32_t> kPrompt = {4, 8, 15, 16, 23, 42};

// Holds a tiny attention model and a runtime with a 64-token context that is never prepared or
// stepped. Submitted tasks therefore stay in the engine's pending queue, in submission order.
struct Created {
  OwnedModel model{write_tiny_model(tiny_attention_model(), "tasks.gguf")};
  OwnedRuntime rt;
  Created() {
    RuntimeOptions o = zero_options();
    o.context = 64;
    // EXPECT rather than ASSERT records a creation failure but still finishes construction.
    EXPECT_EQ(create_runtime(model.model, &o, rt), "");
  }
  // Because nothing steps, index i is the i-th accepted submission; at() throws std::out_of_range
  // rather than reading past the queue.
  const tv::EngineTask& pending(size_t i) const { return rt->engine.pending.at(i); }
};

// "" or the refusal text of a grammar-form submission.
struct Params {
  // The defaults pass every check: temperature 0, top_p 1, min_p 0, repetition 1 and both
  // penalties 0. Each test case overrides only its leading fields in this order.
  float temperature = 0.0f, top_p = 1.0f, min_p = 0.0f, repetition = 1.0f, presence = 0.0f, frequency = 0.0f;
};
// Submits through the grammar form with max_new_tokens 4, top_k 20, window 64 and seed 1, and
// returns "" on success or the last error text. The sampling values come from p, so one helper
// drives every range check.
std::string submit_params(NativeRuntime* rt, const Params& p, const char* constraint = nullptr) {
  uint64_t id = 0;
  return tembrisol_v2_qwen_task_submit_grammar(rt, kPrompt.data(), kPrompt.size(), 4, nullptr, 0, p.temperature, 20,
                                               p.top_p, p.min_p, p.repetition, p.presence, p.frequency, 64, 1, 1,
                                               constraint, &id) == 0
             ? ""
             : tembrisol_v2_last_error();
}

// Each refusal names the first failing argument, then the context limit, then the sampling ranges,
// in that order of checking.
TEST(EngineTasks, SubmissionChecksInOrder) {
  Created c;
  NativeRuntime* rt = c.rt.runtime;
  uint64_t id = 0;
  // Returns "" when the plain form accepts the task, or the last error text when it refuses.
  const auto plain = [&](const uint32_t* prompt, uint64_t count, uint64_t max_new, uint64_t* out) {
    return tembrisol_v2_qwen_task_submit(rt, prompt, count, max_new, nullptr, 0, out) == 0 ? std::string()
                                                                                           : tembrisol_v2_last_error();
  };
  EXPECT_EQ(plain(nullptr, 3, 1, &id), "invalid native Qwen task arguments: the prompt is null");
  EXPECT_EQ(plain(kPrompt.data(), 0, 1, &id), "invalid native Qwen task arguments: prompt_count is 0");
  EXPECT_EQ(plain(kPrompt.data(), 3, 0, &id), "invalid native Qwen task arguments: max_new_tokens is 0");
  EXPECT_EQ(plain(kPrompt.data(), 3, 1, nullptr), "invalid native Qwen task arguments: task_id is null");
  // A null runtime is refused with -1 before any argument is examined.
  EXPECT_EQ(tembrisol_v2_qwen_task_submit(nullptr, kPrompt.data(), 3, 1, nullptr, 0, &id), -1);
  // A stop count without its list is a host's mistake, not "no stops".
  EXPECT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), 3, 1, nullptr, 2, &id), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid native Qwen task arguments: stop_tokens is null but stop_count is 2");
  // The context holds the prompt plus the new tokens, exactly.
  std::vector<uint32_t> long_prompt(60, 7);
  // 60 + 4 = 64 fills the context exactly and is accepted; the limit is inclusive.
  EXPECT_EQ(plain(long_prompt.data(), 60, 4, &id), "");
  const std::string limit = "native Qwen generation exceeds the context limit: a prompt of ";
  EXPECT_EQ(plain(long_prompt.data(), 60, 5, &id), limit + "60 tokens and max_new_tokens 5 need more than the context of 64");
  // In 64-bit arithmetic 60 + UINT64_MAX wraps to 59, which is under 64. The refusal shows the
  // limit check does not wrap, and the text prints the full value.
  EXPECT_EQ(plain(long_prompt.data(), 60, UINT64_MAX, &id),
            limit + "60 tokens and max_new_tokens 18446744073709551615 need more than the context of 64");
  std::vector<uint32_t> too_long(65, 7);
  // Here the prompt alone is over the context, so even one new token is refused.
  EXPECT_EQ(plain(too_long.data(), 65, 1, &id), limit + "65 tokens and max_new_tokens 1 need more than the context of 64");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Params p;
    const char* text;
  };
  // The first row is the accepted baseline. Each later row breaks one bound, and the text prints
  // the offending value as nan, inf, -inf or a short decimal.
  const Case cases[] = {
      {{0.0f, 1.0f}, ""},
      {{nan}, "native Qwen temperature must be finite and non-negative: nan"},
      {{-0.5f}, "native Qwen temperature must be finite and non-negative: -0.5"},
      {{inf}, "native Qwen temperature must be finite and non-negative: inf"},
      {{0.0f, 0.0f}, "native Qwen top_p must be in (0, 1]: 0"},
      {{0.0f, 1.01f}, "native Qwen top_p must be in (0, 1]: 1.01"},
      {{0.0f, 1.0f, -0.1f}, "native Qwen min_p must be in [0, 1]: -0.1"},
      {{0.0f, 1.0f, nan}, "native Qwen min_p must be in [0, 1]: nan"},
      {{0.0f, 1.0f, 0.0f, 0.99f}, "native Qwen repetition_penalty must be in [1, 2]: 0.99"},
      {{0.0f, 1.0f, 0.0f, 2.01f}, "native Qwen repetition_penalty must be in [1, 2]: 2.01"},
      {{0.0f, 1.0f, 0.0f, 1.0f, 2.5f}, "native Qwen presence_penalty must be in [-2, 2]: 2.5"},
      {{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, -inf}, "native Qwen frequency_penalty must be in [-2, 2]: -inf"},
      // The first failing check wins.
      {{nan, 0.0f, 2.0f}, "native Qwen temperature must be finite and non-negative: nan"},
      {{1.0f, 1.0f, 1.0f, 2.0f, -2.0f, 2.0f}, ""},
  };
  // Each case is a separate submission on the same runtime, so accepted rows add tasks to the
  // pending queue.
  for (const Case& k : cases) EXPECT_EQ(submit_params(rt, k.p), k.text);
}

TEST(EngineTasks, NarrowFormsFillTheirDefaults) {
  Created c;
  NativeRuntime* rt = c.rt.runtime;
  uint64_t a = 0, b = 0, d = 0;
  const uint32_t stops[] = {3, 9};
  ASSERT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), kPrompt.size(), 5, stops, 2, &a), 0);
  ASSERT_EQ(tembrisol_v2_qwen_task_submit_sampling(rt, kPrompt.data(), kPrompt.size(), 5, stops, 0, 0.7f, 40, 0.9f,
                                                   123, 1, &b),
            0);
  ASSERT_EQ(tembrisol_v2_qwen_task_submit_penalties(rt, kPrompt.data(), kPrompt.size(), 5, nullptr, 0, 0.5f, -1, 0.8f,
                                                    1.5f, 0.25f, -0.5f, 16, 0, 1, &d),
            0);
  // Ids start at 1 and rise by one for each accepted submission, whichever form is used.
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(d, 3u);
  const tv::SamplingParams& p0 = c.pending(0).sampler.params;
  // The plain form fills temperature 0, top_k 20, top_p 0.95, repetition 1 and a penalty window of
  // 64.
  EXPECT_EQ(p0.temperature, 0.0f);
  EXPECT_EQ(p0.top_k, 20);
  EXPECT_EQ(p0.top_p, 0.95f);
  EXPECT_EQ(p0.repetition_penalty, 1.0f);
  EXPECT_EQ(p0.penalty_window, 64u);
  // No seed was given here, so the state is filled in and is not 0.
  EXPECT_NE(p0.random_state, 0u);
  EXPECT_EQ(c.pending(0).stop_tokens, (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(c.pending(0).prompt, kPrompt);
  EXPECT_EQ(c.pending(0).max_new_tokens, 5u);
  const tv::SamplingParams& p1 = c.pending(1).sampler.params;
  EXPECT_EQ(p1.temperature, 0.7f);
  EXPECT_EQ(p1.top_k, 40);
  EXPECT_EQ(p1.top_p, 0.9f);
  // A given nonzero seed is stored as the state unchanged.
  EXPECT_EQ(p1.random_state, 123u);
  EXPECT_TRUE(c.pending(1).stop_tokens.empty());  // a count of 0 gives none
  const tv::SamplingParams& p2 = c.pending(2).sampler.params;
  // A top_k of -1 is kept as given, not replaced by the default of 20.
  EXPECT_EQ(p2.top_k, -1);
  EXPECT_EQ(p2.repetition_penalty, 1.5f);
  EXPECT_EQ(p2.presence_penalty, 0.25f);
  EXPECT_EQ(p2.frequency_penalty, -0.5f);
  EXPECT_EQ(p2.penalty_window, 16u);
  EXPECT_EQ(p2.min_p, 0.0f);
  // Seed 0 given: the generator's fixed replacement.
  EXPECT_EQ(p2.random_state, 0x9e3779b97f4a7c15ull);
  EXPECT_TRUE(c.pending(2).stop_tokens.empty());  // a null list gives none
  // Two unseeded tasks get different states from the clock.
  uint64_t e = 0, f = 0;
  ASSERT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), 1, 1, nullptr, 0, &e), 0);
  ASSERT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), 1, 1, nullptr, 0, &f), 0);
  EXPECT_NE(c.pending(3).sampler.params.random_state, c.pending(4).sampler.params.random_state);
}

TEST(EngineTasks, QueueLimitConsumesNoId) {
  Created c;
  NativeRuntime* rt = c.rt.runtime;
  uint64_t id = 0;
  // 256 accepted submissions fill the queue and take ids 1 through 256.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), kPrompt.size(), 1, nullptr, 0, &id), 0);
  }
  EXPECT_EQ(id, 256u);
  id = 0;
  // The refused submission leaves *task_id untouched, so the 0 written just before survives.
  EXPECT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), kPrompt.size(), 1, nullptr, 0, &id), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "native Qwen engine queue is full: 256 tasks are pending or active");
  EXPECT_EQ(id, 0u);
  // Room again: the next id follows the last queued one.
  c.rt->engine.pending.pop_back();
  ASSERT_EQ(tembrisol_v2_qwen_task_submit(rt, kPrompt.data(), kPrompt.size(), 1, nullptr, 0, &id), 0);
  EXPECT_EQ(id, 257u);
}

TEST(EngineTasks, ConstraintTextsAndTheirSwitches) {
  const char* tools = R"({"tools":[{"name":"get_weather","parameters":{"properties":{"city":{}}}}],)"
                      R"("tool_calls":"forbidden","response_format":{"shape":"object"}})";
  {
    Created c;
    NativeRuntime* rt = c.rt.runtime;
    // The tool list, the forbidden switch and the response shape all land in the task's sampler
    // state at submission, before any step.
    EXPECT_EQ(submit_params(rt, Params{}, tools), "");
    const tv::SamplerState& s = c.pending(0).sampler;
    ASSERT_EQ(s.watcher.tools.size(), 1u);
    EXPECT_EQ(s.watcher.tools[0].name, "get_weather");
    // The watcher keeps the tools but starts inactive with no states; only the gate is switched
    // on.
    EXPECT_FALSE(s.watcher.active);
    EXPECT_TRUE(s.watcher.states.empty());
    EXPECT_EQ(s.tool_calls_forbidden, 1);
    EXPECT_EQ(s.gate.active, 1);
    EXPECT_EQ(s.gate.phase, 0);
    EXPECT_EQ(s.gate.recognizer.expected_shape, 2);
    // Empty text: no constraint; text that is not JSON: refused.
    EXPECT_EQ(submit_params(rt, Params{}, ""), "");
    EXPECT_TRUE(c.pending(1).sampler.watcher.tools.empty());
    EXPECT_EQ(c.pending(1).sampler.gate.active, 0);
    const std::string refused = submit_params(rt, Params{}, "{tools");
    // rfind with position 0 matches only at the start, so this tests the prefix; the next line
    // requires a parser detail after it.
    EXPECT_EQ(refused.rfind("native Qwen constraint specification is invalid: ", 0), 0u) << refused;
    EXPECT_GT(refused.size(), std::strlen("native Qwen constraint specification is invalid: "));
    // Two accepted submissions took ids 1 and 2; the refused one took none, so 3 is next.
    EXPECT_EQ(c.rt->engine.next_task_id, 3u);
  }
}

// The switches are read once per process: this test runs in a child process
// of its own that has not read them yet.
TEST(EngineTasks, GrammarSwitchesOffLeaveConstraintsUnset) {
  // The threadsafe style re-runs the test binary for the child, so the child reads the switches
  // fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* tools = R"({"tools":[{"name":"get_weather"}],"tool_calls":"forbidden","response_format":{}})";
  // The variables are set before Created, so the first read sees them. Both "0" and "0off" turn
  // their switch off. The child reports through its exit code, because its EXPECT failures would
  // not reach the parent.
  EXPECT_EXIT(
      {
        setenv("TEMBRISOL_TOOL_GRAMMAR", "0", 1);
        setenv("TEMBRISOL_RESPONSE_GRAMMAR", "0off", 1);
        Created c;
        const bool ok = submit_params(c.rt.runtime, Params{}, tools).empty() &&
                        c.pending(0).sampler.watcher.tools.empty() && c.pending(0).sampler.tool_calls_forbidden == 0 &&
                        c.pending(0).sampler.gate.active == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EngineTasks, ErrorStoreWithShortBuffers) {
  Created c;
  NativeRuntime* rt = c.rt.runtime;
  // Task 7 gets a 10-byte text that the reads below take apart.
  tv::record_task_error(*rt, 7, "0123456789");
  char buffer[16];
  // 99 is a sentinel, so every call visibly overwrites the length.
  uint64_t length = 99;
  // Length first, without a buffer: the entry stays.
  ASSERT_EQ(tembrisol_v2_qwen_task_error(rt, 7, nullptr, 0, &length), 0);
  EXPECT_EQ(length, 10u);
  // Capacity 4: three bytes and a NUL; the entry stays.
  std::memset(buffer, 'x', sizeof buffer);
  // With capacity 4 the store writes 3 bytes and a NUL. buffer[4] staying 'x' shows nothing is
  // written past the capacity.
  ASSERT_EQ(tembrisol_v2_qwen_task_error(rt, 7, buffer, 4, &length), 0);
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(buffer[4], 'x');
  // Capacity 11: all of it, and the entry is gone.
  ASSERT_EQ(tembrisol_v2_qwen_task_error(rt, 7, buffer, 11, &length), 0);
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(buffer, "0123456789");
  buffer[0] = 'x';
  // An id with no entry is not a refusal: it returns 0, a length of 0 and an empty string.
  ASSERT_EQ(tembrisol_v2_qwen_task_error(rt, 7, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], '\0');
  // A null text is stored as "unknown error".
  tv::record_task_error(*rt, 8, nullptr);
  ASSERT_EQ(tembrisol_v2_qwen_task_error(rt, 8, buffer, sizeof buffer, &length), 0);
  EXPECT_STREQ(buffer, "unknown error");
  // Refusals.
  EXPECT_EQ(tembrisol_v2_qwen_task_error(nullptr, 7, buffer, 4, &length), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid native Qwen task handle");
  // Id 0 and a null length pointer are both refused.
  EXPECT_EQ(tembrisol_v2_qwen_task_error(rt, 0, buffer, 4, &length), -1);
  EXPECT_EQ(tembrisol_v2_qwen_task_error(rt, 7, buffer, 4, nullptr), -1);
  // The 257th entry empties a full store first.
  for (uint64_t id = 1; id <= 256; ++id) tv::record_task_error(*rt, id, "failed");
  EXPECT_EQ(rt->engine.errors.size(), 256u);
  // The store holds at most 256 entries. The 257th clears all of them before storing, so a size of
  // 1 remains and id 5 reads as empty.
  tv::record_task_error(*rt, 1000, "latest");
  EXPECT_EQ(rt->engine.errors.size(), 1u);
  ASSERT_EQ(tembrisol_v2_qwen_task_error(rt, 5, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(length, 0u);
}

TEST(EngineTasks, FullEventSinkDropsWithANotice) {
  EngineEvent events[2] = {};
  // A sink over two slots with a count of 0 starts out empty.
  tv::EventSink sink{events, 2, 0};
  tv::push_engine_event(sink, 5, 77, TEMBRISOL_EVENT_TOKEN);
  tv::push_engine_event(sink, 5, 0, TEMBRISOL_EVENT_FINISHED);
  testing::internal::CaptureStderr();
  // The third push finds count equal to capacity. It is dropped, count stays 2, and stderr names
  // its task and its numeric kind.
  tv::push_engine_event(sink, 6, 1, TEMBRISOL_EVENT_PROGRESS);
  const std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sink.count, 2u);
  EXPECT_EQ(events[0], token_event(5, 77));
  EXPECT_EQ(events[1], finished_event(5));
  EXPECT_EQ(notice, "[tembrisol] engine event buffer full; dropped event (task 6 kind 3)\n");
}

TEST(EngineTasks, VisionFormWithoutImagesAndItsRefusals) {
  Created c;
  NativeRuntime* rt = c.rt.runtime;
  uint64_t id = 0;
  const auto vision = [&](const ImageInput* images, uint64_t count) {
    return tembrisol_v2_qwen_task_submit_vision(rt, kPrompt.data(), kPrompt.size(), 2, nullptr, 0, 0.0f, 20, 1.0f,
                                                0.0f, 1.0f, 0.0f, 0.0f, 64, 0, 0, nullptr, images, count, &id) == 0
               ? std::string()
               : tembrisol_v2_last_error();
  };
  // A null image array with a count of 0 is a plain text task and gets id 1.
  EXPECT_EQ(vision(nullptr, 0), "");
  EXPECT_EQ(id, 1u);
  // A nonzero count with a null array is refused before any vision check.
  EXPECT_EQ(vision(nullptr, 1), "image array is null: image_count is 1");
  std::vector<float> pixels(32 * 32 * 3, 0.5f);
  const ImageInput image{pixels.data(), 32, 32, 1, 9};
  // A well-formed image still needs a vision projector on the model, and this tiny model has none.
  EXPECT_EQ(vision(&image, 1),
            "the prompt carries images but no vision tower is attached: the model has none (attach its projector "
            "with tembrisol_v2_model_attach_vision, then prepare a runtime)");
}

// Submitters and cancellers on other threads while one thread steps: every
// task ends with exactly one finished event, and ids never repeat.
TEST(EngineTasks, SubmitAndCancelFromOtherThreadsDuringSteps) {
  BackendScope cpu(1);
  OwnedModel m(write_tiny_model(tiny_attention_model(), "threads.gguf"));
  RuntimeOptions o = zero_options();
  // Two slots let tasks be active together while others wait.
  o.parallel = 2;
  EngineRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  constexpr int kPerThread = 6;
  std::atomic<int> submitted{0};
  std::vector<std::vector<uint64_t>> ids(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The first two tokens differ for every thread and iteration, so no two prompts are the
        // same.
        const std::vector<uint32_t> prompt = {static_cast<uint32_t>(t + 1), static_cast<uint32_t>(i + 10), 3};
        uint64_t id = 0;
        if (tembrisol_v2_qwen_task_submit(run.runtime(), prompt.data(), prompt.size(), 3, nullptr, 0, &id) == 0) {
          ids[t].push_back(id);
          // Tasks with odd i are cancelled right after submission, possibly before, during or
          // after their first step.
          if (i % 2 == 1) tembrisol_v2_qwen_task_cancel(run.runtime(), id);
        }
        // The count rises only after the submit call returns. Once it reaches 12, every accepted
        // task is already in the engine.
        submitted.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  std::vector<EngineEvent> all;
  // Stepping continues until all 12 submissions were attempted and no task is pending or active.
  // Checking the count first stops the loop from ending before the threads have submitted
  // anything.
  while (submitted.load() < 2 * kPerThread || run.live_tasks() != 0) {
    const std::vector<EngineEvent> events = run.step();
    all.insert(all.end(), events.begin(), events.end());
  }
  for (std::thread& t : threads) t.join();
  std::vector<uint64_t> every;
  for (const auto& list : ids) every.insert(every.end(), list.begin(), list.end());
  // Each thread writes only its own list, and the join above makes the lists safe to read. Twelve
  // entries means no submission was refused.
  ASSERT_EQ(every.size(), 2u * kPerThread);
  std::sort(every.begin(), every.end());
  // After sorting, adjacent_find returns end only when no id repeats.
  EXPECT_EQ(std::adjacent_find(every.begin(), every.end()), every.end());
  for (uint64_t id : every) {
    const std::vector<EngineEvent> mine = events_of(all, id);
    ASSERT_FALSE(mine.empty()) << id;
    // Cancelled tasks also end with a finished event, and never more than one. Three is the
    // max_new_tokens each task was given.
    EXPECT_EQ(mine.back(), finished_event(id));
    EXPECT_EQ(std::count(mine.begin(), mine.end(), finished_event(id)), 1);
    EXPECT_LE(tokens_of(all, id).size(), 3u);
  }
}

}  // namespace
}  // namespace tembrisol::test
