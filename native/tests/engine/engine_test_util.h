// A prepared runtime on the CPU backend driven through the engine exports:
// submission helpers, steps that collect their events, runs to completion,
// and blocking generate into a token list.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/native_runtime.h"
#include "runtime/runtime_test_util.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

// Events compare and print as a whole (the record is the C header's).
inline bool operator==(const EngineEvent& a, const EngineEvent& b) {
  return a.task_id == b.task_id && a.value == b.value && a.kind == b.kind;
}

inline std::ostream& operator<<(std::ostream& out, const EngineEvent& e) {
  static const char* const kinds[] = {"token", "finished", "failed", "progress"};
  return out << "{" << e.task_id << " " << (e.kind < 4 ? kinds[e.kind] : "?") << " " << e.value << "}";
}

namespace tembrisol::test {

// An attention-only dense model: its sequences can be cut back.
inline TinyModelSpec tiny_attention_model() {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.layers = {TinyLayer::Attention, TinyLayer::Attention};
  spec.full_attention_interval = 1;
  spec.matrix_type = 8;
  return spec;
}

// Three DeltaNet layers and one attention layer: recurrent state.
inline TinyModelSpec tiny_recurrent_model() {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  return spec;
}

inline EngineEvent token_event(uint64_t id, uint32_t token) { return {id, token, TEMBRISOL_EVENT_TOKEN}; }
inline EngineEvent finished_event(uint64_t id) { return {id, 0, TEMBRISOL_EVENT_FINISHED}; }
inline EngineEvent failed_event(uint64_t id) { return {id, 0, TEMBRISOL_EVENT_FAILED}; }
inline EngineEvent progress_event(uint64_t id, uint32_t cached) { return {id, cached, TEMBRISOL_EVENT_PROGRESS}; }

class EngineRun {
 public:
  EngineRun(const TembrisolV2Model* model, const RuntimeOptions& options) : model_(model) {
    error_ = create_runtime(model, &options, rt_);
    if (error_.empty() && tembrisol_v2_qwen_runtime_prepare(rt_.runtime) != 0) error_ = tembrisol_v2_last_error();
  }
  EngineRun(const TembrisolV2Model* model) : EngineRun(model, zero_options()) {}

  const std::string& error() const { return error_; }
  NativeRuntime* runtime() const { return rt_.runtime; }
  NativeRuntime& rt() const { return *rt_; }

  // The id of a greedy task, 0 after a failed submission (the text in
  // last_error()).
  uint64_t submit(const std::vector<uint32_t>& prompt, uint64_t max_new, const std::vector<uint32_t>& stop = {}) {
    uint64_t id = 0;
    if (tembrisol_v2_qwen_task_submit(rt_.runtime, prompt.data(), prompt.size(), max_new,
                                      stop.empty() ? nullptr : stop.data(), stop.size(), &id) != 0) {
      return 0;
    }
    return id;
  }
  uint64_t submit_grammar(const std::vector<uint32_t>& prompt, uint64_t max_new, float temperature, int top_k,
                          float top_p, float min_p, float repetition, float presence, float frequency,
                          uint32_t window, uint64_t seed, const char* constraint) {
    uint64_t id = 0;
    if (tembrisol_v2_qwen_task_submit_grammar(rt_.runtime, prompt.data(), prompt.size(), max_new, nullptr, 0,
                                              temperature, top_k, top_p, min_p, repetition, presence, frequency,
                                              window, seed, 1, constraint, &id) != 0) {
      return 0;
    }
    return id;
  }

  // One step's events; a failed step adds a test failure.
  std::vector<EngineEvent> step(uint64_t capacity = 64) {
    std::vector<EngineEvent> events(capacity);
    uint64_t count = 99;
    const int status = tembrisol_v2_qwen_engine_step(rt_.runtime, events.data(), capacity, &count);
    EXPECT_EQ(status, 0) << tembrisol_v2_last_error();
    events.resize(status == 0 ? count : 0);
    return events;
  }

  // Steps until no task is left (at most `limit` steps); every event in order.
  std::vector<EngineEvent> run(size_t limit = 1000) {
    std::vector<EngineEvent> all;
    for (size_t i = 0; i < limit && live_tasks() != 0; ++i) {
      const std::vector<EngineEvent> events = step();
      all.insert(all.end(), events.begin(), events.end());
    }
    EXPECT_EQ(live_tasks(), 0u) << "tasks still live after " << limit << " steps";
    return all;
  }

  size_t live_tasks() const {
    std::lock_guard<std::mutex> lock(rt_->engine.mutex);
    return rt_->engine.pending.size() + rt_->engine.active.size();
  }

  // Greedy tokens of a blocking generate; "" or its failure text in error.
  std::vector<uint32_t> generate(const std::vector<uint32_t>& prompt, uint64_t max_new, std::string* error = nullptr) {
    std::vector<uint32_t> tokens;
    const auto collect = [](int token, void* user) {
      static_cast<std::vector<uint32_t>*>(user)->push_back(static_cast<uint32_t>(token));
      return 0;
    };
    const int status = tembrisol_v2_qwen_runtime_generate(rt_.runtime, prompt.data(), prompt.size(), max_new,
                                                          collect, &tokens);
    if (error != nullptr) *error = status == 0 ? "" : tembrisol_v2_last_error();
    if (error == nullptr) {
      EXPECT_EQ(status, 0) << tembrisol_v2_last_error();
    }
    return tokens;
  }

  // A task's stored failure text ("" when none).
  std::string task_error(uint64_t id) {
    char text[512];
    uint64_t length = 0;
    EXPECT_EQ(tembrisol_v2_qwen_task_error(rt_.runtime, id, text, sizeof text, &length), 0);
    return length == 0 ? "" : text;
  }

 private:
  const TembrisolV2Model* model_;
  OwnedRuntime rt_;
  std::string error_;
};

// The token values of one task's token events, in order.
inline std::vector<uint32_t> tokens_of(const std::vector<EngineEvent>& events, uint64_t id) {
  std::vector<uint32_t> tokens;
  for (const EngineEvent& e : events) {
    if (e.task_id == id && e.kind == TEMBRISOL_EVENT_TOKEN) tokens.push_back(e.value);
  }
  return tokens;
}

inline std::vector<EngineEvent> events_of(const std::vector<EngineEvent>& events, uint64_t id) {
  std::vector<EngineEvent> mine;
  for (const EngineEvent& e : events) {
    if (e.task_id == id) mine.push_back(e);
  }
  return mine;
}

}  // namespace tembrisol::test
