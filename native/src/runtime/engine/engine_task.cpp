/*
 * Validates generation requests and queues them as engine tasks, and keeps the per-task error
 * texts and the event array that the engine step writes into. submit_engine_task runs every check
 * before it takes the engine mutex: arguments, context fit, prompt token range, sampling ranges
 * and the constraint text. Only then, under the lock, does it assign an id, seed the sampler and
 * append the task to pending. cancel_engine_task takes the same mutex and only appends the id to
 * cancel_requests. Error texts sit in a map keyed by task id and are read with a length-then-copy
 * protocol.
 */
#include "runtime/engine/engine_task.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "errors/arguments.h"
#include "platform/environment.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Finite: exponent bits not all ones (NaN and both infinities fail).
bool finite(float v) { return (std::bit_cast<uint32_t>(v) & 0x7F800000u) != 0x7F800000u; }

// The finite test comes first in each check because every comparison with NaN is false, so a NaN
// temperature would otherwise pass the `< 0` test.
void check_parameters(const SamplingParams& p) {
  if (!finite(p.temperature) || p.temperature < 0.0f) {
    fail("native Qwen temperature must be finite and non-negative: " + float_text(p.temperature));
  }
  if (!finite(p.top_p) || p.top_p <= 0.0f || p.top_p > 1.0f) fail("native Qwen top_p must be in (0, 1]: " + float_text(p.top_p));
  if (!finite(p.min_p) || p.min_p < 0.0f || p.min_p > 1.0f) fail("native Qwen min_p must be in [0, 1]: " + float_text(p.min_p));
  if (!finite(p.repetition_penalty) || p.repetition_penalty < 1.0f || p.repetition_penalty > 2.0f) {
    fail("native Qwen repetition_penalty must be in [1, 2]: " + float_text(p.repetition_penalty));
  }
  if (!finite(p.presence_penalty) || p.presence_penalty < -2.0f || p.presence_penalty > 2.0f) {
    fail("native Qwen presence_penalty must be in [-2, 2]: " + float_text(p.presence_penalty));
  }
  if (!finite(p.frequency_penalty) || p.frequency_penalty < -2.0f || p.frequency_penalty > 2.0f) {
    fail("native Qwen frequency_penalty must be in [-2, 2]: " + float_text(p.frequency_penalty));
  }
}

// A null or empty text keeps the defaults of a new SamplerState. Tool parts apply only when tool
// grammar is on, and an empty tools list leaves the watcher as it was. A response gate is built
// only when the constraint says a response format was given.
void apply_constraint(EngineTask& task, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  GenerationConstraint constraint;
  try {
    constraint = parse_generation_constraint(text);
  } catch (const std::exception& e) {
    fail(std::string("native Qwen constraint specification is invalid: ") + e.what());
  }
  SamplerState& s = task.sampler;
  if (tool_grammar_enabled()) {
    if (!constraint.tools.empty()) {
      s.watcher = ToolCallWatcher{};
      s.watcher.tools = std::move(constraint.tools);
    }
    if (constraint.tool_calls_forbidden) s.tool_calls_forbidden = 1;
  }
  if (response_grammar_enabled() && constraint.response_format_given) {
    s.gate = make_response_gate(constraint);
    s.gate.active = 1;
  }
}

// Multiplying the id by a fixed odd constant before the XOR gives different seeds to tasks
// submitted in the same nanosecond.
uint64_t clock_seed(uint64_t id) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return ns ^ (id * 0x9e3779b97f4a7c15ull);
}

}  // namespace

// The function-local static reads the variable on the first call only, so later changes to the
// environment are not seen.
bool tool_grammar_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_TOOL_GRAMMAR", true);
  return on;
}

bool response_grammar_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_RESPONSE_GRAMMAR", true);
  return on;
}

uint64_t submit_engine_task(NativeRuntime& rt, TaskRequest request) {
  check_arguments("invalid native Qwen task arguments",
                  {{request.prompt == nullptr, "the prompt is null"},
                   {request.prompt_count == 0, "prompt_count is 0"},
                   {request.max_new_tokens == 0, "max_new_tokens is 0"}});
  if (request.stop == nullptr && request.stop_count != 0) {
    fail("invalid native Qwen task arguments: stop_tokens is null but stop_count is " +
         std::to_string(request.stop_count));
  }
  const uint64_t context = rt.options.context;
  // The first test guards the subtraction against underflow. Example: context 4096, prompt 4000,
  // max_new_tokens 200 gives 96 < 200, so the request is refused.
  if (context < request.prompt_count || context - request.prompt_count < request.max_new_tokens) {
    fail("native Qwen generation exceeds the context limit: a prompt of " +
         std::to_string(request.prompt_count) + " tokens and max_new_tokens " +
         std::to_string(request.max_new_tokens) + " need more than the context of " +
         std::to_string(context));
  }
  // Refused here, with its place, rather than by the step that embeds it.
  const uint32_t vocabulary = rt.model->config.vocab_size;
  for (uint64_t i = 0; i < request.prompt_count; ++i) {
    if (request.prompt[i] >= vocabulary) {
      fail("native Qwen input token is out of range: prompt token " + std::to_string(request.prompt[i]) +
           " at index " + std::to_string(i) + " is not below the vocabulary size " +
           std::to_string(vocabulary));
    }
  }
  check_parameters(request.params);

  EngineTask task;
  task.prompt.assign(request.prompt, request.prompt + request.prompt_count);
  task.images = std::move(request.images);
  // A zero stop_count with a non-null array leaves stop_tokens empty.
  if (request.stop != nullptr && request.stop_count != 0) {
    task.stop_tokens.assign(request.stop, request.stop + request.stop_count);
  }
  task.max_new_tokens = request.max_new_tokens;
  task.sampler.params = request.params;
  apply_constraint(task, request.constraint);

  std::lock_guard<std::mutex> lock(rt.engine.mutex);
  // The limit counts pending and active tasks together, so a full queue refuses work even when
  // nothing is waiting.
  if (rt.engine.pending.size() + rt.engine.active.size() >= kEngineTaskLimit) {
    fail("native Qwen engine queue is full: " + std::to_string(kEngineTaskLimit) + " tasks are pending or active");
  }
  const uint64_t id = rt.engine.next_task_id++;
  task.id = id;
  const uint64_t seed = request.has_seed ? request.seed : clock_seed(id);
  // A seed of 0, whether given or computed, is replaced by kRandomStateFallback.
  task.sampler.params.random_state = seed != 0 ? seed : kRandomStateFallback;
  rt.engine.pending.push_back(std::move(task));
  return id;
}

void cancel_engine_task(NativeRuntime* rt, uint64_t id) {
  if (rt == nullptr || id == 0) fail("invalid native Qwen task handle");
  std::lock_guard<std::mutex> lock(rt->engine.mutex);
  rt->engine.cancel_requests.push_back(id);
}

// When the map is full it is cleared whole rather than trimmed by one. A second error for the same
// id overwrites the first.
void record_task_error(NativeRuntime& rt, uint64_t id, const char* text) {
  std::lock_guard<std::mutex> lock(rt.engine.mutex);
  auto& errors = rt.engine.errors;
  if (errors.size() >= kTaskErrorLimit) errors.clear();
  errors[id] = text != nullptr ? text : "unknown error";
}

// An unknown id reads as length 0 and an empty string. A known id always reports the full length,
// even when the buffer is too small.
void read_task_error(NativeRuntime* rt, uint64_t id, char* buffer, uint64_t capacity, uint64_t* length) {
  if (rt == nullptr || id == 0 || length == nullptr) fail("invalid native Qwen task handle");
  std::lock_guard<std::mutex> lock(rt->engine.mutex);
  auto& errors = rt->engine.errors;
  const auto it = errors.find(id);
  const bool writable = buffer != nullptr && capacity != 0;
  if (it == errors.end()) {
    *length = 0;
    if (writable) buffer[0] = '\0';
    return;
  }
  const std::string& text = it->second;
  *length = text.size();
  if (!writable) return;  // the host asked for the length first
  // The text is truncated to capacity - 1 bytes plus a NUL. Example: a 10-byte text with capacity
  // 5 copies 4 bytes and keeps the entry, so a larger buffer can read it again. Only a complete
  // copy erases it.
  const uint64_t copied = std::min<uint64_t>(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  if (copied == text.size()) errors.erase(it);
}

// Events past capacity are logged to stderr and lost. count never exceeds capacity.
void push_engine_event(EventSink& sink, uint64_t id, uint32_t value, uint32_t kind) {
  if (sink.count < sink.capacity) {
    sink.events[sink.count] = EngineEvent{id, value, kind};
    sink.count += 1;
    return;
  }
  std::fprintf(stderr, "[tembrisol] engine event buffer full; dropped event (task %llu kind %u)\n",
               static_cast<unsigned long long>(id), kind);
}

}  // namespace tembrisol::v2
