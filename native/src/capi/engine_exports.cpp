// Qwen-family engine exports: task submission in its five forms, cancel,
// task errors and the engine step; blocking generate, reset, cancel and
// synchronize of a runtime; and the model-level token text, embedding row
// and validation.
#include <stdexcept>

#include "capi/guard.h"
#include "errors/arguments.h"
#include "runtime/engine/engine_step.h"
#include "runtime/engine/engine_task.h"
#include "runtime/engine/image_prompts.h"
#include "runtime/model_queries.h"
#include "runtime/native_runtime.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;
using tembrisol::v2::SamplingParams;
using tembrisol::v2::TaskRequest;

namespace {

// Throws a std::runtime_error that carries the text; because it is [[noreturn]], the compiler
// knows that every branch calling it ends there.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Fills only the five base fields, so params, seed, has_seed and constraint keep the defaults that
// TaskRequest gives them.
TaskRequest request_of(const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens,
                       const uint32_t* stop_tokens, uint64_t stop_count) {
  TaskRequest r;
  r.prompt = prompt;
  r.prompt_count = prompt_count;
  r.max_new_tokens = max_new_tokens;
  r.stop = stop_tokens;
  r.stop_count = stop_count;
  return r;
}

// Checks runtime and task_id before *runtime is dereferenced, then moves the request in; *task_id
// is written only when submit_engine_task returns.
int submit(NativeRuntime* runtime, TaskRequest request, uint64_t* task_id) {
  tembrisol::v2::check_arguments("invalid native Qwen task arguments",
                                 {{runtime == nullptr, "the runtime is null"}, {task_id == nullptr, "task_id is null"}});
  *task_id = tembrisol::v2::submit_engine_task(*runtime, std::move(request));
  return 0;
}

}  // namespace

TEMBRISOL_API int tembrisol_v2_qwen_task_submit(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, uint64_t* task_id) {
  return capi_guard([&] {
    // The plain form: sampling parameters and seed stay at their TaskRequest defaults.
    return submit(runtime, request_of(prompt, prompt_count, max_new_tokens, stop_tokens, stop_count), task_id);
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_task_submit_sampling(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, uint64_t seed, int seed_given, uint64_t* task_id) {
  return capi_guard([&] {
    TaskRequest r = request_of(prompt, prompt_count, max_new_tokens, stop_tokens, stop_count);
    r.params.temperature = temperature;
    r.params.top_k = top_k;
    r.params.top_p = top_p;
    r.seed = seed;
    // Any nonzero seed_given counts as true; with seed 42 and seed_given 0, the seed is stored but
    // has_seed stays false.
    r.has_seed = seed_given != 0;
    return submit(runtime, std::move(r), task_id);
  });
}

// Adds the three penalties and their window on top of the sampling form, while min_p and
// constraint stay at their defaults.
TEMBRISOL_API int tembrisol_v2_qwen_task_submit_penalties(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, float repetition_penalty, float presence_penalty, float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given, uint64_t* task_id) {
  return capi_guard([&] {
    TaskRequest r = request_of(prompt, prompt_count, max_new_tokens, stop_tokens, stop_count);
    r.params.temperature = temperature;
    r.params.top_k = top_k;
    r.params.top_p = top_p;
    r.params.repetition_penalty = repetition_penalty;
    r.params.presence_penalty = presence_penalty;
    r.params.frequency_penalty = frequency_penalty;
    r.params.penalty_window = penalty_window;
    r.seed = seed;
    r.has_seed = seed_given != 0;
    return submit(runtime, std::move(r), task_id);
  });
}

namespace {

// The only builder that sets min_p and constraint; the grammar and vision submissions both use it,
// so a field added here reaches both of them.
TaskRequest grammar_request(const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens,
                            const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k,
                            float top_p, float min_p, float repetition_penalty, float presence_penalty,
                            float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given,
                            const char* constraint) {
  TaskRequest r = request_of(prompt, prompt_count, max_new_tokens, stop_tokens, stop_count);
  SamplingParams& p = r.params;
  p.temperature = temperature;
  p.top_k = top_k;
  p.top_p = top_p;
  p.min_p = min_p;
  p.repetition_penalty = repetition_penalty;
  p.presence_penalty = presence_penalty;
  p.frequency_penalty = frequency_penalty;
  p.penalty_window = penalty_window;
  r.seed = seed;
  r.has_seed = seed_given != 0;
  // constraint is assigned without any null check.
  r.constraint = constraint;
  return r;
}

}  // namespace

TEMBRISOL_API int tembrisol_v2_qwen_task_submit_grammar(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, float min_p, float repetition_penalty, float presence_penalty, float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given, const char* constraint, uint64_t* task_id) {
  return capi_guard([&] {
    return submit(runtime,
                  grammar_request(prompt, prompt_count, max_new_tokens, stop_tokens, stop_count, temperature, top_k,
                                  top_p, min_p, repetition_penalty, presence_penalty, frequency_penalty,
                                  penalty_window, seed, seed_given, constraint),
                  task_id);
  });
}

// Unlike submit, this checks only task_id and hands runtime to submit_vision_task as a pointer
// rather than dereferencing it here.
TEMBRISOL_API int tembrisol_v2_qwen_task_submit_vision(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, float min_p, float repetition_penalty, float presence_penalty, float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given, const char* constraint, const ImageInput* images, uint64_t image_count, uint64_t* task_id) {
  return capi_guard([&] {
    if (task_id == nullptr) fail("invalid native Qwen task arguments: task_id is null");
    *task_id = tembrisol::v2::submit_vision_task(
        runtime,
        grammar_request(prompt, prompt_count, max_new_tokens, stop_tokens, stop_count, temperature, top_k, top_p,
                        min_p, repetition_penalty, presence_penalty, frequency_penalty, penalty_window, seed,
                        seed_given, constraint),
        images, image_count);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_task_cancel(NativeRuntime* runtime, uint64_t task_id) {
  return capi_guard([&] {
    // The runtime and the task id both go to cancel_engine_task unchecked.
    tembrisol::v2::cancel_engine_task(runtime, task_id);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_task_error(NativeRuntime* runtime, uint64_t task_id, char* buffer, uint64_t capacity, uint64_t* length) {
  return capi_guard([&] {
    // buffer, capacity and length are passed through as given; the text and its length are written
    // by read_task_error.
    tembrisol::v2::read_task_error(runtime, task_id, buffer, capacity, length);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_engine_step(NativeRuntime* runtime, EngineEvent* events, uint64_t capacity, uint64_t* count) {
  return capi_guard([&] {
    // The number of events written is returned through count, and capacity is the size of events
    // that the caller supplies.
    tembrisol::v2::run_engine_step(runtime, events, capacity, count);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_engine_idle_maintenance(NativeRuntime* runtime) {
  return capi_guard([&] {
    tembrisol::v2::idle_maintenance(runtime);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_generate(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, TembrisolTokenCallback on_token, void* user) {
  return capi_guard([&] {
    // Blocks until generation ends, with on_token called along the way and user passed back to it.
    tembrisol::v2::generate_blocking(runtime, prompt, prompt_count, max_new_tokens, on_token, user);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_reset(NativeRuntime* runtime) {
  return capi_guard([&] {
    tembrisol::v2::reset_runtime(runtime);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_cancel(NativeRuntime* runtime) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid Qwen runtime handle");
    // Only sets the flag and returns at once; nothing here waits for the running work to see it.
    runtime->phase.cancelled.store(1);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_synchronize(NativeRuntime* runtime) {
  return capi_guard([&] {
    // A null runtime and a missing main stream give the same message.
    if (runtime == nullptr || runtime->streams.main_stream == nullptr) fail("native Qwen runtime is not prepared");
    // On the CPU backend, tembrisol_gpu_stream_sync always returns 0; any nonzero status becomes
    // one fixed message and its value is not passed on.
    if (tembrisol_gpu_stream_sync(runtime->streams.main_stream) != 0) fail("native Qwen CUDA synchronization failed");
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_validate(const TembrisolV2Model* model) {
  return capi_guard([&] {
    // Takes a model rather than a runtime, as do the two exports below, so none of them needs a
    // prepared runtime.
    tembrisol::v2::validate_qwen_model(model);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_token_text(const TembrisolV2Model* model, uint32_t token, char* buffer, uint64_t capacity) {
  return capi_guard([&] {
    tembrisol::v2::copy_token_text(model, token, buffer, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_embedding(const TembrisolV2Model* model, uint32_t token, float* out, uint64_t capacity) {
  return capi_guard([&] {
    tembrisol::v2::read_token_embedding(model, token, out, capacity);
    return 0;
  });
}
