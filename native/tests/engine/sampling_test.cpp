// The sampler on host logits: penalties, top-p and min-p, the generator and
// its seed, the constraint filter with its widening to the whole vocabulary,
// the tool-call ban, the response gate; then sampling tasks through the
// engine on a tiny model whose vocabulary spells JSON and tool-call tags;
// then a decoded row sampled through the device top-k against the host
// sampler over the same logits, and the staging and reduction failures;
// then the LM head's Q8-activation launches refused by the fake CUDA driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/kernel_map.h"
#include "engine_test_util.h"
#include "gpu/fake_cuda.h"
#include "platform/dynamic_library.h"
#include "runtime/engine/sampling.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/tensor_types.h"
#include "tokenizer/response_gate.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

tv::SamplerState sampler(float temperature, int top_k = 0, float top_p = 1.0f, float min_p = 0.0f,
                         uint64_t seed = 42) {
  tv::SamplerState s;
  s.params.temperature = temperature;
  s.params.top_k = top_k;
  s.params.top_p = top_p;
  s.params.min_p = min_p;
  s.params.random_state = seed;
  return s;
}

struct Host {
  tv::TokenBytes bytes;
  tv::SamplingCounters counters{};
  tv::HostSample draw(tv::SamplerState& s, const std::vector<float>& logits, uint64_t count, uint32_t greedy,
                      bool ban = false) {
    return tv::sample_host_logits(s, bytes, logits.data(), static_cast<uint32_t>(logits.size()), count, greedy, ban,
                                  counters);
  }
};

TEST(Sampling, PenaltiesChangeLogitsAsDocumented) {
  // Repetition 2, presence 0.5, frequency 0.25 on a candidate seen twice:
  // 4 -> 4 / 2 - 0.5 - 0.5 = 1.0 and -4 -> -8 - 0.5 - 0.5 = -9.0. Token 0
  // (logit 4) then loses to token 2 (logit 1.5, unseen), and token 1 (-4)
  // falls below token 3 (-8.5).
  tv::SamplerState s = sampler(0.0f);
  s.params.repetition_penalty = 2.0f;
  s.params.presence_penalty = 0.5f;
  s.params.frequency_penalty = 0.25f;
  s.recent = {0, 0, 1, 1};
  Host h;
  EXPECT_EQ(h.draw(s, {4.0f, -4.0f, 1.5f, -8.5f}, 4, 0).token, 2u);
  s.params.presence_penalty = 0.0f;
  s.params.frequency_penalty = 0.0f;
  s.params.repetition_penalty = 1.0f;
  EXPECT_EQ(h.draw(s, {4.0f, -4.0f, 1.5f, -8.5f}, 4, 0).token, 0u);
  // A window of 0 turns every penalty off.
  s.params.repetition_penalty = 2.0f;
  EXPECT_TRUE(tv::penalties_active(s.params));
  s.params.penalty_window = 0;
  EXPECT_FALSE(tv::penalties_active(s.params));
  s.params.penalty_window = 64;
  s.params.repetition_penalty = std::nanf("");
  EXPECT_TRUE(tv::penalties_active(s.params));
}

TEST(Sampling, AcceptKeepsThePenaltyWindow) {
  tv::SamplerState s = sampler(0.0f);
  s.params.presence_penalty = 0.1f;
  s.params.penalty_window = 3;
  const tv::TokenBytes bytes;
  for (uint32_t t : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(tv::sampler_accept_token(s, bytes, t), t);
  EXPECT_EQ(s.recent, (std::vector<int32_t>{3, 4, 5}));
  tv::SamplerState plain = sampler(0.0f);
  tv::sampler_accept_token(plain, bytes, 9);
  EXPECT_TRUE(plain.recent.empty());
}

TEST(Sampling, TopPAndMinPKeepOneOfThreeWeights) {
  // Weights 0.6, 0.3, 0.1 at temperature 1.
  const std::vector<float> logits = {std::log(0.3f), std::log(0.6f), std::log(0.1f)};
  for (const auto& [top_p, min_p] : {std::pair{0.5f, 0.0f}, std::pair{1.0f, 0.6f}}) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      tv::SamplerState s = sampler(1.0f, 0, top_p, min_p, seed);
      Host h;
      const tv::HostSample r = h.draw(s, logits, 3, 1);
      EXPECT_EQ(r.token, 1u);
      EXPECT_TRUE(r.drawn);
    }
  }
  // min_p 0.3 keeps 0.6 and 0.3 (0.3 >= 0.18), not 0.1.
  bool saw_zero = false;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    tv::SamplerState s = sampler(1.0f, 0, 1.0f, 0.3f, seed);
    Host h;
    const uint32_t t = h.draw(s, logits, 3, 1).token;
    EXPECT_NE(t, 2u);
    saw_zero = saw_zero || t == 0;
  }
  EXPECT_TRUE(saw_zero);
}

TEST(Sampling, GeneratorAndSeeds) {
  // xorshift64* from a known state.
  uint64_t state = 1;
  const double u = tv::next_uniform(state);
  uint64_t x = 1;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  EXPECT_EQ(state, x);
  EXPECT_EQ(u, static_cast<double>((x * 0x2545f4914f6cdd1dull) >> 11) * 0x1.0p-53);
  uint64_t zero = 0;
  uint64_t fallback = 0x9e3779b97f4a7c15ull;
  EXPECT_EQ(tv::next_uniform(zero), tv::next_uniform(fallback));

  // The same seed and logits give the same draws; the state moves one step
  // per draw at T > 0 and not at all for greedy results.
  std::vector<float> logits(50);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(static_cast<float>(i)) * 2.0f;
  tv::SamplerState a = sampler(1.0f, 0, 1.0f, 0.0f, 77), b = sampler(1.0f, 0, 1.0f, 0.0f, 77);
  Host h;
  std::vector<uint32_t> ta, tb;
  for (int i = 0; i < 30; ++i) {
    ta.push_back(h.draw(a, logits, 50, 0).token);
    tb.push_back(h.draw(b, logits, 50, 0).token);
  }
  EXPECT_EQ(ta, tb);
  EXPECT_GT(std::set<uint32_t>(ta.begin(), ta.end()).size(), 3u);
  tv::SamplerState cold = sampler(0.0f, 0, 1.0f, 0.0f, 77);
  const uint32_t argmax = static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  EXPECT_EQ(h.draw(cold, logits, 50, 0).token, argmax);
  EXPECT_EQ(cold.params.random_state, 77u);
}

TEST(Sampling, CandidateOrderTiesNaNAndTopK) {
  // Equal logits to the lower id; NaN after every number; -0 equals +0.
  const float nan = std::nanf("");
  tv::SamplerState s = sampler(0.0f);
  Host h;
  EXPECT_EQ(h.draw(s, {nan, 1.0f, 3.0f, 3.0f}, 4, 0).token, 2u);
  EXPECT_EQ(h.draw(s, {-0.0f, 0.0f, -1.0f}, 3, 0).token, 0u);
  EXPECT_EQ(h.draw(s, {nan, -INFINITY}, 2, 0).token, 1u);
  // Top-k 2 at a high temperature never leaves the two best.
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    tv::SamplerState hot = sampler(50.0f, 2, 1.0f, 0.0f, seed);
    EXPECT_LT(h.draw(hot, {9.0f, 8.0f, 0.0f, 0.0f, 0.0f}, 2, 0).token, 2u);
  }
}

// A vocabulary for the constraint cases: index = token id.
tv::TokenBytes constraint_vocabulary() {
  return {"hello", "{", "}", "\"", "a", ":", "1", "<tool_call>", "<tool", "_call>", " ", "x"};
}

TEST(Sampling, ResponseGateFilterNeverPicksARejectedByte) {
  Host h;
  h.bytes = constraint_vocabulary();
  tv::GenerationConstraint c;
  c.response_format_given = 1;
  c.response_shape = 2;
  tv::SamplerState s = sampler(0.0f, 1);
  s.gate = tv::make_response_gate(c);
  // "hello" has the best logit but cannot start a JSON object; "{" can.
  const std::vector<float> logits = {9.0f, 1.0f, 8.0f, 7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f, 2.0f, 0.5f, 0.0f};
  const tv::HostSample r = h.draw(s, logits, 4, 0);
  EXPECT_EQ(r.token, 1u);  // widened past the four best to the whole vocabulary
  EXPECT_EQ(h.counters[tv::kSampleFilterPasses], 2u);
  EXPECT_EQ(h.counters[tv::kSampleFilterEmpty], 1u);
  tv::sampler_accept_token(s, h.bytes, r.token);
  EXPECT_EQ(s.gate.active, 1);
  // Inside the object a key must start: '"' or '}' (or white space).
  EXPECT_EQ(h.draw(s, logits, 4, 0).token, 2u);
  tv::sampler_accept_token(s, h.bytes, 2);
  // The value is complete: the gate turns off and any token may follow.
  EXPECT_EQ(s.gate.active, 0);
}

TEST(Sampling, NothingAllowedFailsInsteadOfEmittingARejectedToken) {
  Host h;
  h.bytes = {"hello", "x", "y"};
  tv::GenerationConstraint c;
  c.response_format_given = 1;
  c.response_shape = 1;
  tv::SamplerState s = sampler(0.0f, 1);
  s.gate = tv::make_response_gate(c);
  try {
    h.draw(s, {3.0f, 2.0f, 1.0f}, 2, 0);
    FAIL() << "a token was chosen";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "native Qwen constraints allow no token here");
  }
  EXPECT_EQ(h.counters[tv::kSampleFilterEmpty], 2u);
}

TEST(Sampling, ForbiddenToolCallTagIsNeverCompleted) {
  Host h;
  h.bytes = constraint_vocabulary();
  tv::SamplerState s = sampler(0.0f);
  s.tool_calls_forbidden = 1;
  // After "<tool", "_call>" would complete the tag with the recent bytes.
  tv::sampler_accept_token(s, h.bytes, 8);
  EXPECT_EQ(s.tail, "<tool");
  EXPECT_FALSE(tv::tool_call_tag_allowed(s, "_call>"));
  EXPECT_TRUE(tv::tool_call_tag_allowed(s, "_call"));
  std::vector<float> logits(h.bytes.size(), 0.0f);
  logits[9] = 5.0f;  // "_call>"
  logits[7] = 4.0f;  // "<tool_call>"
  logits[4] = 1.0f;  // "a"
  EXPECT_EQ(h.draw(s, logits, 12, 9, true).token, 4u);
  // The tail keeps the last 10 bytes.
  for (int i = 0; i < 4; ++i) tv::sampler_accept_token(s, h.bytes, 0);
  EXPECT_EQ(s.tail, "hellohello");
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// A tiny model whose first tokens spell JSON pieces and tool-call tags.
std::vector<std::string> spelling_vocabulary() {
  std::vector<std::string> texts = {"{", "}", "[", "]", "\"", ":", ",", "1", "2", "a", "b", "true", "null",
                                    "<tool_call>", "<tool", "_call>", "<", ">", "tool", "_", "call", "x", "\"a\"",
                                    "{\"", "\":", "}}", "]]", "<think>", "</think>"};
  return texts;
}

class EngineSampling : public ::testing::Test {
 protected:
  EngineSampling() {
    TinyModelSpec spec = tiny_attention_model();
    spec.token_texts = spelling_vocabulary();
    model_ = std::make_unique<OwnedModel>(write_tiny_model(spec, "spelling.gguf"));
  }
  BackendScope cpu_{1};
  std::unique_ptr<OwnedModel> model_;
};

std::string bytes_of_tokens(const std::vector<uint32_t>& tokens) {
  const std::vector<std::string> texts = spelling_vocabulary();
  std::string out;
  for (uint32_t t : tokens) out += t < texts.size() ? texts[t] : "t" + std::to_string(t);
  return out;
}

TEST_F(EngineSampling, SameSeedSameTokensAndTopKOneStaysGreedy) {
  EngineRun run(model_->model);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> prompt = {30, 31, 32, 33, 34};
  const std::vector<uint32_t> greedy = run.generate(prompt, 8);
  std::vector<std::vector<uint32_t>> drawn;
  for (int k = 0; k < 2; ++k) {
    const uint64_t id = run.submit_grammar(prompt, 8, 1.5f, 0, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 64, 99, nullptr);
    ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
    drawn.push_back(tokens_of(run.run(), id));
  }
  EXPECT_EQ(drawn[0], drawn[1]);
  EXPECT_NE(drawn[0], greedy);  // temperature 1.5 over 96 tokens leaves the argmax path

  // top_k 1 at temperature 1: the greedy tokens, and the generator never moves.
  const uint64_t id = run.submit_grammar(prompt, 8, 1.0f, 1, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 64, 1234, nullptr);
  std::vector<EngineEvent> all;
  while (run.live_tasks() != 0) {
    const std::vector<EngineEvent> events = run.step();
    all.insert(all.end(), events.begin(), events.end());
    if (!run.rt().engine.active.empty()) {
      EXPECT_EQ(run.rt().engine.active[0].sampler.params.random_state, 1234u);
    }
  }
  EXPECT_EQ(tokens_of(all, id), greedy);
}

TEST_F(EngineSampling, ConstraintsNeverEmitARejectedByte) {
  EngineRun run(model_->model);
  ASSERT_EQ(run.error(), "");
  const std::vector<uint32_t> prompt = {40, 41, 42};
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    // A JSON object as the answer: every byte the task emits until the
    // value is complete passes a fresh gate.
    const uint64_t json = run.submit_grammar(prompt, 12, 2.0f, 0, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 64, seed,
                                             R"({"response_format":{"shape":"object"}})");
    ASSERT_NE(json, 0u) << tembrisol_v2_last_error();
    const std::vector<EngineEvent> events = run.run();
    const std::string text = bytes_of_tokens(tokens_of(events, json));
    tv::GenerationConstraint c;
    c.response_format_given = 1;
    c.response_shape = 2;
    tv::ResponseGate gate = tv::make_response_gate(c);
    for (unsigned char b : text) {
      if (gate.phase == 4 && tv::json_shape_complete(gate.recognizer)) break;
      ASSERT_TRUE(tv::response_gate_accept(gate, b)) << "rejected byte in \"" << text << "\"";
    }
    // Tool calls forbidden: the tag never appears in the output.
    const uint64_t banned = run.submit_grammar(prompt, 16, 2.0f, 0, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 64, seed,
                                               R"({"tool_calls":"forbidden"})");
    ASSERT_NE(banned, 0u);
    const std::string output = bytes_of_tokens(tokens_of(run.run(), banned));
    EXPECT_EQ(output.find("<tool_call>"), std::string::npos) << output;
  }
}

// The gate wants a JSON object; the vocabulary can open one ("{") but spells
// neither a key nor its end: the task reports "{" and then fails with the
// filter's text instead of emitting a token the gate refuses.
TEST_F(EngineSampling, ConstraintThatAllowsNothingFailsTheTaskWithItsText) {
  TinyModelSpec spec = tiny_attention_model();
  spec.token_texts = {"hello", "{", "x"};
  OwnedModel m(write_tiny_model(spec, "no_key.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  const uint64_t id = run.submit_grammar({5, 6, 7}, 4, 0.0f, 20, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 64, 1,
                                         R"({"response_format":{"shape":"object"}})");
  ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
  const std::vector<EngineEvent> events = run.run();
  EXPECT_EQ(tokens_of(events, id), std::vector<uint32_t>{1});
  EXPECT_EQ(events.back(), failed_event(id));
  EXPECT_EQ(run.task_error(id), "native Qwen constraints allow no token here");
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// The sampler's candidates from the device top-k (on by default; the CTest
// variant with TEMBRISOL_SAMPLING_GPU_TOPK=0 runs the same cases through the
// whole row): a runtime decodes one token of a 3,000-token vocabulary (three
// blocks of the reduction), then every case samples that row and compares
// with the host sampler over the `n` best of the same logits.
class SamplingRow : public ::testing::Test {
 protected:
  void SetUp() override {
    TinyModelSpec spec = tiny_attention_model();
    spec.vocab = kVocabulary;
    spec.token_texts.assign(kVocabulary, "t");
    spec.token_texts.back() = "{";  // the one token that can open a JSON object
    model_ = std::make_unique<OwnedModel>(write_tiny_model(spec, "topk.gguf"));
    run_ = std::make_unique<EngineRun>(model_->model);
    ASSERT_EQ(run_->error(), "");
    int next = -1;
    ASSERT_EQ(tembrisol_v2_qwen_runtime_decode(run_->runtime(), 5, &next), 0) << tembrisol_v2_last_error();
    greedy_ = static_cast<uint32_t>(next);
  }
  static bool device_topk() {
    const char* v = std::getenv("TEMBRISOL_SAMPLING_GPU_TOPK");
    return v == nullptr || v[0] != '0';
  }
  NativeRuntime& rt() { return run_->rt(); }
  tv::SamplingCounters& counters() { return rt().counters.sampling; }

  static constexpr uint32_t kVocabulary = 3000;
  BackendScope cpu_{1};
  std::unique_ptr<OwnedModel> model_;
  std::unique_ptr<EngineRun> run_;
  uint32_t greedy_ = 0;
};

TEST_F(SamplingRow, DeviceCandidatesDrawWhatTheWholeRowDraws) {
  struct Case {
    const char* what;
    float temperature;
    int top_k;
    float top_p, min_p, repetition, presence, frequency;
  };
  const Case cases[] = {
      {"top-k", 1.5f, 40, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f},
      {"top-k 256", 3.0f, 256, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f},
      {"top-p", 2.0f, 100, 0.6f, 0.0f, 1.0f, 0.0f, 0.0f},
      {"min-p", 2.0f, 60, 1.0f, 0.3f, 1.0f, 0.0f, 0.0f},
      // Penalties widen top-k 8 to 32 candidates.
      {"penalties", 1.2f, 8, 0.9f, 0.0f, 1.6f, 0.5f, 0.25f},
      {"greedy under penalties", 0.0f, 20, 1.0f, 0.0f, 2.0f, 1.0f, 1.0f},
  };
  const tv::TokenBytes& bytes = tv::runtime_token_bytes(rt());
  const bool device = device_topk();
  std::set<uint32_t> drawn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      tv::SamplerState a = sampler(c.temperature, c.top_k, c.top_p, c.min_p, seed);
      a.params.repetition_penalty = c.repetition;
      a.params.presence_penalty = c.presence;
      a.params.frequency_penalty = c.frequency;
      if (tv::penalties_active(a.params)) a.recent = {static_cast<int32_t>(greedy_), static_cast<int32_t>(greedy_), 7};
      tv::SamplerState b = a;
      const tv::SamplingCounters before = counters();
      const uint32_t token = tv::sample_next_token(rt(), a, greedy_);
      // The projection left the whole row in the logits region.
      const uint64_t n = tv::penalties_active(b.params) ? std::max<uint64_t>(c.top_k, 32) : c.top_k;
      tv::SamplingCounters unused{};
      const tv::HostSample host = tv::sample_host_logits(b, bytes, rt().decode_outputs.logits, kVocabulary, n, greedy_,
                                                         false, unused);
      tv::sampler_accept_token(b, bytes, host.token);
      ASSERT_EQ(token, host.token) << "seed " << seed;
      EXPECT_EQ(a.params.random_state, b.params.random_state);
      EXPECT_EQ(a.recent, b.recent);
      EXPECT_EQ(rt().sequence.last_token, token);
      EXPECT_EQ(rt().sequence.greedy, token == greedy_ ? 1 : 0);
      EXPECT_EQ(counters()[tv::kSampleTopkCalls] - before[tv::kSampleTopkCalls], device ? 1u : 0u);
      EXPECT_EQ(counters()[tv::kSampleTopkBytes] - before[tv::kSampleTopkBytes], device ? n * 8 : 0u);
      EXPECT_EQ(counters()[tv::kSampleLogitBytes] - before[tv::kSampleLogitBytes], device ? 0u : 4u * kVocabulary);
      drawn.insert(token);
    }
  }
  EXPECT_GT(drawn.size(), 10u);  // the cases draw, not only the greedy token
}

// A JSON object is asked for and only the last token of the vocabulary can
// open one: none of the 32 best candidates passes, so the sampler widens to
// the whole row (read back in full) and takes it.
TEST_F(SamplingRow, AFilterThatRefusesEveryCandidateWidensToTheWholeRow) {
  tv::GenerationConstraint c;
  c.response_format_given = 1;
  c.response_shape = 2;
  tv::SamplerState s = sampler(1.0f, 20);
  s.gate = tv::make_response_gate(c);
  const tv::SamplingCounters before = counters();
  EXPECT_EQ(tv::sample_next_token(rt(), s, greedy_), kVocabulary - 1);
  EXPECT_EQ(counters()[tv::kSampleFilterPasses] - before[tv::kSampleFilterPasses], 2u);
  // Read back once either way: the whole-row path already holds it.
  EXPECT_EQ(counters()[tv::kSampleLogitBytes] - before[tv::kSampleLogitBytes], 4u * kVocabulary);
  EXPECT_EQ(counters()[tv::kSampleTopkCalls] - before[tv::kSampleTopkCalls], device_topk() ? 1u : 0u);
}

std::string sampling_error(NativeRuntime& rt, tv::SamplerState s, uint32_t greedy) {
  try {
    tv::sample_next_token(rt, s, greedy);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The staging texts; the device top-k's own text when its kernels are not
// there; then an engine task whose sampling fails keeps the text.
TEST_F(SamplingRow, StagingAndReductionFailuresGiveTheirTexts) {
  NativeRuntime& r = rt();
  const uint64_t capacity = r.device.host_workspace_bytes;
  ASSERT_GE(capacity, 4u * kVocabulary);
  r.device.host_workspace_bytes = 4 * kVocabulary - 1;
  EXPECT_EQ(sampling_error(r, sampler(1.0f, 0), greedy_),
            "native Qwen sampling workspace is too small: the logits row needs 12000 bytes of staging, it holds "
            "11999");
  if (device_topk()) {
    // 20 ids, then the values at byte 256: 336 bytes.
    r.device.host_workspace_bytes = 335;
    EXPECT_EQ(sampling_error(r, sampler(1.0f, 20), greedy_),
              "native Qwen sampling candidate workspace is too small: 20 candidates need 336 bytes of staging, it "
              "holds 335");
    r.device.host_workspace_bytes = 336;
    EXPECT_EQ(sampling_error(r, sampler(1.0f, 20), greedy_), "");
    r.device.host_workspace_bytes = capacity;
    const auto row = static_cast<int>(tv::RequiredKernel::SamplingBlockTopkLogits);
    const tv::KernelHandle handle = tv::required_kernel(tv::RequiredKernel::SamplingBlockTopkLogits);
    tv::set_required_kernel(row, 0);
    EXPECT_EQ(sampling_error(r, sampler(1.0f, 20), greedy_),
              "native Qwen sampling top-k reduction failed: 20 of 3000 logits");
    tv::set_required_kernel(row, handle);
  }
  r.device.host_workspace_bytes = 100;
  const uint64_t id = run_->submit_grammar({3, 4, 5}, 4, 1.0f, 20, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 64, 1, nullptr);
  ASSERT_NE(id, 0u) << tembrisol_v2_last_error();
  testing::internal::CaptureStderr();
  const std::vector<EngineEvent> events = run_->run();
  testing::internal::GetCapturedStderr();
  r.device.host_workspace_bytes = capacity;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), failed_event(id));
  // The prompt's last token samples the first generated one.
  EXPECT_NE(run_->task_error(id).find(device_topk() ? "native Qwen sampling candidate workspace is too small"
                                                    : "native Qwen sampling workspace is too small"),
            std::string::npos)
      << run_->task_error(id);
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// Named kernels whose launches fail as a refused GPU launch does: each name
// is mapped to a stand-in function of the fake CUDA driver, which refuses
// every launch, while the other kernels keep their CPU handles. The map and
// the GPU backend are put back on destruction.
class RefusedLaunches {
 public:
  explicit RefusedLaunches(const std::vector<std::string>& names) {
    tv::set_cuda_libraries_for_testing({FAKE_CUDA_FULL, FAKE_NVRTC, FAKE_CUDA_FULL, FAKE_CUDA_FULL});
    void* driver = tv::platform::dynlib_open(FAKE_CUDA_FULL);
    EXPECT_NE(driver, nullptr);
    reinterpret_cast<void (*)()>(tv::platform::dynlib_symbol(driver, "fake_cuda_reset"))();
    cu_ = reinterpret_cast<FakeCudaControlFn>(tv::platform::dynlib_symbol(driver, "fake_cuda_control"))();
    EXPECT_EQ(tv::gpu_init(0), 0);
    cu_->launch_result = 1;  // CUDA_ERROR_INVALID_VALUE
    for (const std::string& name : names) {
      tv::KernelHandle handle = 0;
      EXPECT_TRUE(tv::kernel_map_find(name.c_str(), &handle)) << name;
      saved_.emplace_back(name, handle);
      tv::kernel_map_store({{name, reinterpret_cast<tv::KernelHandle>(&stand_in_)}});
    }
  }
  ~RefusedLaunches() {
    tv::kernel_map_store(saved_);
    tv::reset_gpu_device_for_testing();
    tv::reset_cuda_loader_for_testing();
    tv::clear_cuda_libraries_for_testing();
  }
  RefusedLaunches(const RefusedLaunches&) = delete;
  RefusedLaunches& operator=(const RefusedLaunches&) = delete;

  int refused() const { return cu_->launch_calls; }

 private:
  FakeCudaControl* cu_ = nullptr;
  int stand_in_ = 0;
  std::vector<std::pair<std::string, tv::KernelHandle>> saved_;
};

// A Q4_K model 256 wide, one token decoded: its LM head takes the
// Q8-activation product ("quantize_q8_blocks", then
// "q4k_q8_matvec_transposed_warp") when the sampler projects the row.
class SamplingHead : public ::testing::Test {
 protected:
  void SetUp() override {
    TinyModelSpec spec = tiny_attention_model();
    spec.hidden = 256;
    spec.vocab = 512;
    spec.matrix_type = 12;
    model_ = std::make_unique<OwnedModel>(write_tiny_model(spec, "q4k_head.gguf"));
    run_ = std::make_unique<EngineRun>(model_->model);
    ASSERT_EQ(run_->error(), "");
    ASSERT_EQ(tv::effective_tensor_type(rt(), rt().weights.lm_head), 12);
    int next = -1;
    ASSERT_EQ(tembrisol_v2_qwen_runtime_decode(run_->runtime(), 5, &next), 0) << tembrisol_v2_last_error();
    greedy_ = static_cast<uint32_t>(next);
  }
  NativeRuntime& rt() { return run_->rt(); }
  std::vector<float> logits() {
    const float* row = rt().decode_outputs.logits;
    return std::vector<float>(row, row + kVocabulary);
  }
  // The float-activation product of the sampling row.
  std::vector<float> plain_logits() {
    std::vector<float> out(kVocabulary);
    void* weights = rt().weights.device_tensors.at(static_cast<size_t>(rt().weights.lm_head));
    EXPECT_EQ(tv::launch_decode_matvec(12, weights, rt().decode_outputs.final_hidden, out.data(), 256, kVocabulary,
                                       rt().streams.main_stream),
              0);
    EXPECT_EQ(tembrisol_gpu_stream_sync(rt().streams.main_stream), 0);
    return out;
  }

  static constexpr int32_t kVocabulary = 512;
  BackendScope cpu_{1};
  std::unique_ptr<OwnedModel> model_;
  std::unique_ptr<EngineRun> run_;
  uint32_t greedy_ = 0;
};

// The Q8-activation head is only the faster form of the product: when its
// quantisation or its product fails to launch, the sampler projects with the
// float-activation product instead, and its logits row and its draw are that
// product's. A failing float-activation product still fails the sampler with
// its text.
TEST_F(SamplingHead, AFailedQ8LaunchFallsThroughToThePlainProjection) {
  const std::vector<float> plain = plain_logits();
  tv::SamplerState normal = sampler(1.0f, 40, 1.0f, 0.0f, 3);
  tv::sample_next_token(rt(), normal, greedy_);
  EXPECT_NE(logits(), plain) << "the Q8 head gave the float product's logits: the cases below show nothing";

  const tv::TokenBytes& bytes = tv::runtime_token_bytes(rt());
  for (const char* refused : {"quantize_q8_blocks", "q4k_q8_matvec_transposed_warp"}) {
    SCOPED_TRACE(refused);
    std::fill_n(rt().decode_outputs.logits, kVocabulary, std::nanf(""));
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      tv::SamplerState a = sampler(1.0f, 40, 1.0f, 0.0f, seed);
      tv::SamplerState b = a;
      uint32_t token = 0;
      {
        RefusedLaunches launches({refused});
        token = tv::sample_next_token(rt(), a, greedy_);
        EXPECT_EQ(launches.refused(), 1);
      }
      ASSERT_EQ(logits(), plain);
      tv::SamplingCounters unused{};
      const tv::HostSample host = tv::sample_host_logits(b, bytes, plain.data(), kVocabulary, 40, greedy_, false,
                                                         unused);
      EXPECT_EQ(token, host.token) << "seed " << seed;
      EXPECT_EQ(a.params.random_state, b.params.random_state);
    }
  }

  RefusedLaunches launches({"quantize_q8_blocks", "q4k_matvec_transposed_warp"});
  EXPECT_EQ(sampling_error(rt(), sampler(1.0f, 40), greedy_),
            "native Qwen sampling LM-head projection failed for tensor type 12 (Q4_K)");
  EXPECT_EQ(launches.refused(), 2);
}

}  // namespace
}  // namespace tembrisol::test
