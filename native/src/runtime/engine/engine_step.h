// The cooperative engine step (one pass of work over a runtime's active
// tasks, events into the host's array), the blocking generate of one prompt
// with a per-token callback, the reset that empties every sequence slot, and
// the idle maintenance of the host prompt cache.
#pragma once

#include <cstdint>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// Body of tembrisol_v2_qwen_engine_step. Argument and preparation failures
// throw before any task is touched; a task's own failure becomes its failed
// event and stored text.
void run_engine_step(NativeRuntime* rt, EngineEvent* events, uint64_t capacity, uint64_t* count);

using TokenCallback = int (*)(int token, void* user);

// Body of tembrisol_v2_qwen_runtime_generate: greedy tokens of the prompt's
// continuation to the callback until it returns non-zero, the runtime is
// cancelled or max_new_tokens were given. Failures throw with the failing
// call's text.
void generate_blocking(NativeRuntime* rt, const uint32_t* prompt, uint64_t count, uint64_t max_new_tokens,
                       TokenCallback on_token, void* user);

// Body of tembrisol_v2_qwen_runtime_reset.
void reset_runtime(NativeRuntime* rt);

// Body of tembrisol_v2_qwen_engine_idle_maintenance.
void idle_maintenance(NativeRuntime* rt);

}  // namespace tembrisol::v2
