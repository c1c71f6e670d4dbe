/*
 * Drives the cooperative engine one step at a time, and offers blocking generation, reset and idle
 * maintenance beside it. run_engine_step takes pending tasks and cancellations in under the engine
 * mutex and visits the active tasks round-robin from the cursor. It admits waiting prompts,
 * advances prefill, and emits each decoding task's current token. Then it computes the next tokens
 * of the remaining tasks, batched when their slots share a layout, else one by one with optional
 * speculative drafting. Failures stay within their task: logged, stored for the host and reported
 * as failed events, and finished tasks are retired at the end of the step. generate_blocking and
 * reset_runtime refuse while the engine has tasks.
 */
#include "runtime/engine/engine_step.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "errors/arguments.h"
#include "platform/elapsed_time.h"
#include "runtime/engine/batch_decode.h"
#include "runtime/engine/host_spill.h"
#include "runtime/engine/lookup_drafter.h"
#include "runtime/engine/mtp_rounds.h"
#include "runtime/engine/prefill_driver.h"
#include "runtime/engine/prefix_reuse.h"
#include "runtime/engine/prompt_begin.h"
#include "runtime/engine/sampling.h"
#include "runtime/engine/sequence_slots.h"
#include "runtime/experts/expert_history.h"
#include "runtime/native_runtime.h"
#include "runtime/slot_layouts.h"
#include "runtime/step_services.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Rethrows the stored exception to read what(); an exception not derived from std::exception gives
// the fixed text.
std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown native exception";
}

// One step's bookkeeping: the host's events, the tasks to retire at its end
// and the tasks whose next token must be computed.
struct StepWork {
  EventSink sink;
  // Ids retired by retire at the end of the step.
  std::vector<uint64_t> finished;
  // Tasks whose next token is computed after the visiting loop, in visiting order.
  std::vector<EngineTask*> candidates;

  // Each finish records the id for retirement and emits one event with value 0.
  void finish(const EngineTask& task, uint32_t kind) {
    finished.push_back(task.id);
    push_engine_event(sink, task.id, 0, kind);
  }
};

// A failure contained in its task: reported, stored for the host, retired.
void fail_task(NativeRuntime& rt, StepWork& work, EngineTask& task, const char* what, const std::string& message,
               bool clear) {
  std::fprintf(stderr, "[tembrisol] engine task %llu %s: %s\n", static_cast<unsigned long long>(task.id), what,
               message.c_str());
  if (clear) clear_slot(rt, task.slot);
  record_task_error(rt, task.id, message.c_str());
  work.finish(task, kEventFailed);
}

// The task's slot becomes the current sequence before prefilling.
void serve_prefill(NativeRuntime& rt, StepWork& work, EngineTask& task) {
  switch_sequence(rt, task.slot);
  rt.phase.decode_phase = 0;
  // prompt_owner points at the task only while prefill_prompt runs; it is reset on both the normal
  // and the throwing exit.
  rt.engine.prompt_owner = &task;
  bool finished = false;
  std::string error;
  int status = 0;
  try {
    status = prefill_prompt(rt, task.prompt.data(), task.prompt.size(), task.progress, task.prompt_cached,
                            task.current, finished, &task.sampler, error);
  } catch (...) {
    rt.engine.prompt_owner = nullptr;
    throw;
  }
  rt.engine.prompt_owner = nullptr;
  // A failed status throws, and the step loop turns the throw into the task's failure.
  if (status != 0) fail(error.empty() ? "native Qwen prefill failed" : "native Qwen prefill failed: " + error);
  // Only when the whole prompt is prefilled does the task begin its prompt and move to decoding;
  // otherwise it resumes next step.
  if (finished) {
    on_prompt_begin(rt, task.prompt.data(), task.prompt.size(), task.current, task.max_new_tokens,
                    task.progress.final_snapshot);
    task.state = kTaskDecoding;
  }
  push_engine_event(work.sink, task.id, static_cast<uint32_t>(task.prompt_cached), kEventProgress);
}

// task.current is the token already computed; it is emitted first, and only then is it decided
// whether another is needed.
void serve_decoding(NativeRuntime& rt, StepWork& work, EngineTask& task) {
  latch_hybrid_residency(rt);
  push_engine_event(work.sink, task.id, task.current, kEventToken);
  task.generated += 1;
  const bool stop = std::find(task.stop_tokens.begin(), task.stop_tokens.end(), task.current) != task.stop_tokens.end();
  // A stop token, cancellation or reaching max_new_tokens ends the task after that token is
  // emitted.
  if (stop || task.cancelled || task.generated >= task.max_new_tokens) {
    work.finish(task, kEventFinished);
  } else if (!task.queued.empty()) {
    task.current = task.queued.front();
    task.queued.pop_front();
  } else {
    work.candidates.push_back(&task);
  }
}

// Decodes the first tasks of the candidates together when their slots share a
// layout; returns how many it took.
size_t decode_batch(NativeRuntime& rt, StepWork& work) {
  std::vector<EngineTask*>& c = work.candidates;
  // Batching needs at least two candidates and a batch width of at least two, and is not used with
  // latched residency or with MoE mode kMoeGpu.
  if (c.size() < 2 || rt.device.decode_batch_width < 2 || rt.phase.residency_latched || rt.moe_mode == kMoeGpu ||
      !batch_decode_available()) {
    return 0;
  }
  const auto layout_of = [&](const EngineTask* t) { return rt.slots.sequence_slots.at(t->slot).layout; };
  const uint64_t layout = layout_of(c.front());
  // stable_partition moves the tasks sharing the first task's layout to the front, keeping their
  // order, and b caps them at the batch width. Example layouts A,B,A with width 4: order A,A,B and
  // b=2; the B task is decoded alone.
  const auto same = std::stable_partition(c.begin(), c.end(), [&](const EngineTask* t) { return layout_of(t) == layout; });
  const size_t b = std::min<size_t>(static_cast<size_t>(same - c.begin()), rt.device.decode_batch_width);
  std::vector<uint64_t> slots(b);
  std::vector<uint32_t> tokens(b), outputs(b);
  for (size_t k = 0; k < b; ++k) {
    slots[k] = c[k]->slot;
    tokens[k] = c[k]->current;
  }
  try {
    // The active slot's state is swapped out and the layout's state selected for the pass;
    // reload_active_slot_state restores it whether the pass succeeds or throws.
    swap_active_slot_state(rt, true);
    select_slot_state(rt, layout);
    try {
      multi_decode_forward(rt, static_cast<uint32_t>(b), slots.data(), tokens.data(), outputs.data());
    } catch (...) {
      reload_active_slot_state(rt);
      throw;
    }
    reload_active_slot_state(rt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[tembrisol] engine decode batch failed: %s\n", e.what());
    // Each task of the batch keeps the reason for its host.
    for (size_t k = 0; k < b; ++k) {
      clear_slot(rt, c[k]->slot);
      record_task_error(rt, c[k]->id, e.what());
      work.finish(*c[k], kEventFailed);
    }
    // Returning b keeps the failed tasks from being decoded again alone.
    return b;
  }
  for (size_t k = 0; k < b; ++k) {
    EngineTask& task = *c[k];
    // The pass yields greedy tokens; tasks that sample draw again from their own row k of the
    // batch logits.
    task.current = outputs[k];
    if (!task_needs_sampling(task.sampler)) continue;
    try {
      switch_sequence(rt, task.slot);
      point_sampling_at_batch_row(rt, static_cast<uint32_t>(k));
      task.current = sample_next_token(rt, task.sampler, task.current);
    } catch (const std::exception& e) {
      // A sampling failure fails only that task, and its slot is not cleared.
      fail_task(rt, work, task, "sampling failed", e.what(), false);
    }
  }
  return b;
}

// Drafts for a speculative round after `token` with `remaining` tokens left
// to the limit, or 0 for an ordinary step (a lookup miss is counted).
uint32_t plan_drafts(NativeRuntime& rt, uint32_t token, uint64_t remaining, uint32_t* drafts) {
  // Drafting needs drafting enabled, MTP enabled this step and at least two tokens left.
  if (!drafting_enabled(rt) || remaining < 2 || !mtp_enabled_this_step(rt)) return 0;
  // Drafts are capped one below the tokens left. Example 5 left with mtp_drafts 8: 4 drafts.
  const uint64_t budget = remaining - 1;
  if (rt.options.mtp_drafts != 0) return static_cast<uint32_t>(std::min<uint64_t>(budget, rt.options.mtp_drafts));
  // Without a fixed MTP draft count the drafts come from the lookup drafter, capped by
  // lookup.drafts.
  const uint32_t found =
      lookup_draft(rt, token, static_cast<uint32_t>(std::min<uint64_t>(budget, rt.lookup.drafts)), drafts);
  if (found == 0) rt.engine.lookup_misses += 1;
  return found;
}

void decode_alone(NativeRuntime& rt, StepWork& work, EngineTask& task) {
  try {
    switch_sequence(rt, task.slot);
    uint32_t drafts[kMaxDrafts] = {};
    // remaining is 0 once generated reaches the limit, so the subtraction never wraps.
    const uint64_t remaining = task.max_new_tokens > task.generated ? task.max_new_tokens - task.generated : 0;
    const uint32_t count = plan_drafts(rt, task.current, remaining, drafts);
    if (count != 0) {
      uint32_t accepted[kMaxVerifyRows] = {};
      const auto start = std::chrono::steady_clock::now();
      const uint32_t emitted = run_speculative_round(rt, task.current, count, accepted, &task.sampler,
                                                     rt.options.mtp_drafts != 0 ? nullptr : drafts);
      if (mtp_adaptive()) record_speculative_round(rt, elapsed_ns(start), emitted);
      // The first accepted token becomes current; the rest wait in queued and are emitted one per
      // step by serve_decoding.
      task.current = accepted[0];
      for (uint32_t i = 1; i < emitted; ++i) task.queued.push_back(accepted[i]);
      return;
    }
    uint32_t next = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (decode_guarded(rt, task.current, next, error) != 0) {
      fail(error.empty() ? "native Qwen decode failed" : "native Qwen decode failed: " + error);
    }
    // Ordinary decodes are timed only when a fixed MTP draft count is set.
    if (rt.options.mtp_drafts != 0) record_ordinary_decode(rt, elapsed_ns(start));
    task.current = next;
    if (task_needs_sampling(task.sampler)) task.current = sample_next_token(rt, task.sampler, task.current);
  } catch (const std::exception& e) {
    // A decode failure clears the task's slot, unlike a failure in batch sampling.
    fail_task(rt, work, task, "decode failed", e.what(), true);
  }
}

// Writes the learned expert usage beside the model; a failure leaves the
// previous file and is no failure of the step or the generation.
void save_histories(NativeRuntime& rt) {
  try {
    save_expert_histories(rt);
  } catch (const std::exception&) {
    // Only running out of memory gets here; a thread's cancellation at the
    // file calls must unwind on.
  }
}

// Step 7: releases the slots of finished tasks and removes them, under the
// engine mutex.
void retire(NativeRuntime& rt, const std::vector<uint64_t>& finished) {
  // Slot owners holding a finished id are freed (-1); ids no longer active are skipped, and each
  // removed task's image embeddings are freed on the device.
  std::lock_guard<std::mutex> lock(rt.engine.mutex);
  auto& active = rt.engine.active;
  for (uint64_t id : finished) {
    for (int64_t& owner : rt.slots.slot_owners) {
      if (owner == static_cast<int64_t>(id)) owner = -1;
    }
    const auto it = std::find_if(active.begin(), active.end(), [&](const EngineTask& t) { return t.id == id; });
    if (it == active.end()) continue;
    for (void* embedding : it->image_embeddings) {
      if (embedding != nullptr) tembrisol_gpu_free(embedding);
    }
    active.erase(it);
  }
}

}  // namespace

void run_engine_step(NativeRuntime* runtime, EngineEvent* events, uint64_t capacity, uint64_t* count) {
  // Null pointers or a zero capacity throw before anything changes.
  check_arguments("invalid native Qwen engine arguments", {{runtime == nullptr, "the runtime is null"},
                                                           {events == nullptr, "the event array is null"},
                                                           {capacity == 0, "capacity is 0"},
                                                           {count == nullptr, "count is null"}});
  NativeRuntime& rt = *runtime;
  if (!rt.phase.prepared) fail("native Qwen runtime is not prepared for decode");
  *count = 0;
  EngineState& engine = rt.engine;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    // Pending tasks join the end of the active list; cancellations mark active tasks, and ids with
    // no active task are dropped.
    for (EngineTask& task : engine.pending) engine.active.push_back(std::move(task));
    engine.pending.clear();
    for (uint64_t id : engine.cancel_requests) {
      for (EngineTask& task : engine.active) {
        if (task.id == id) task.cancelled = 1;
      }
    }
    engine.cancel_requests.clear();
  }
  // No tasks: residency is unlatched and the step returns with no events.
  if (engine.active.empty()) {
    rt.phase.residency_latched = 0;
    return;
  }

  StepWork work;
  work.sink = EventSink{events, capacity, 0};
  const uint64_t n = engine.active.size();
  // Visiting stops while the event array still has room for one event per candidate plus two more.
  // Example capacity 8 with 4 events and 2 candidates: 8 >= 8 goes on. Unvisited tasks wait for a
  // later step.
  for (uint64_t i = 0; i < n && capacity >= work.sink.count + work.candidates.size() + 2; ++i) {
    EngineTask& task = engine.active[(engine.cursor + i) % n];
    // A cancelled task that is not decoding is finished at once; a decoding one still emits its
    // current token in serve_decoding.
    if (task.cancelled && task.state != kTaskDecoding) {
      work.finish(task, kEventFinished);
      continue;
    }
    if (task.state == kTaskDecoding) {
      serve_decoding(rt, work, task);
      continue;
    }
    try {
      if (task.state == kTaskWaiting) {
        // A waiting task reports progress only when its prompt was admitted; otherwise it waits
        // again next step.
        if (admit_task_prompt(rt, task)) {
          push_engine_event(work.sink, task.id, static_cast<uint32_t>(task.prompt_cached), kEventProgress);
        }
      } else {
        serve_prefill(rt, work, task);
      }
    } catch (...) {
      // The slot is cleared only for a task past waiting, since only such a task holds one.
      fail_task(rt, work, task, "failed", message_of(std::current_exception()), task.state != kTaskWaiting);
    }
  }

  if (!work.candidates.empty()) {
    // decode_phase is set only when at least one token is to be computed.
    rt.phase.decode_phase = 1;
    const size_t batched = decode_batch(rt, work);
    for (size_t k = batched; k < work.candidates.size(); ++k) decode_alone(rt, work, *work.candidates[k]);
  }
  // The cursor moves by one each step, taken modulo the task count before retirement, so visiting
  // starts from a different task each step.
  engine.cursor = (engine.cursor + 1) % n;
  retire(rt, work.finished);
  *count = work.sink.count;
  // Histories and the KV peak are recorded only in steps that finished a task; failures of either
  // are swallowed.
  if (!work.finished.empty()) {
    // The learned expert usage and a statistic: neither may cost the host
    // this step's events (a failed save keeps the previous file).
    save_histories(rt);
    try {
      record_kv_usage_peak(rt);
    } catch (...) {
    }
  }
  // Residency is unlatched once the last task is retired.
  if (engine.active.empty()) rt.phase.residency_latched = 0;
}

void generate_blocking(NativeRuntime* runtime, const uint32_t* prompt, uint64_t count, uint64_t max_new_tokens,
                       TokenCallback on_token, void* user) {
  check_arguments("invalid native Qwen generation arguments", {{runtime == nullptr, "the runtime is null"},
                                                               {prompt == nullptr, "the prompt is null"},
                                                               {count == 0, "prompt_count is 0"},
                                                               {max_new_tokens == 0, "max_new_tokens is 0"},
                                                               {on_token == nullptr, "on_token is null"}});
  NativeRuntime& rt = *runtime;
  const uint64_t context = rt.options.context;
  // count is checked first, so context - count cannot wrap. Example context 4096, prompt 4000, max
  // 100: 100 > 96 throws.
  if (count > context || max_new_tokens > context - count) {
    fail("native Qwen generation exceeds the context limit: a prompt of " + std::to_string(count) +
         " tokens and max_new_tokens " + std::to_string(max_new_tokens) + " need more than the context of " +
         std::to_string(context));
  }
  {
    std::lock_guard<std::mutex> lock(rt.engine.mutex);
    // The blocking path refuses while the engine has active or pending tasks.
    if (!rt.engine.active.empty() || !rt.engine.pending.empty()) {
      fail("the cooperative engine is active; blocking generate is unavailable");
    }
  }
  if (!rt.phase.prepared) fail("native Qwen runtime is not prepared for decode");

  // Residency starts unlatched, and prompt images from an earlier run are dropped.
  rt.phase.residency_latched = 0;
  rt.sequence.prompt_images.clear();
  bool latched = false;
  // Runs on success and on failure: it unlatches only a latch this call made, records the KV peak
  // and saves the histories.
  const auto finish = [&] {
    if (latched) rt.phase.residency_latched = 0;
    try {
      record_kv_usage_peak(rt);
    } catch (...) {
    }
    save_histories(rt);
  };
  try {
    route_generate_prompt(rt, prompt, count, count + max_new_tokens);
    PrefillProgress progress;
    if (begin_prompt_with_prefix(rt, prompt, count, progress, false) != 0) fail("native Qwen prompt admission failed");
    // Tokens reused from a prefix count as cached; when the whole prompt was reused, prefill is
    // skipped.
    uint64_t cached = progress.reused;
    uint32_t token = progress.token;
    bool finished = cached >= count;
    while (!finished) {
      std::string error;
      if (prefill_prompt(rt, prompt, count, progress, cached, token, finished, nullptr, error) != 0) fail(error);
    }
    on_prompt_begin(rt, prompt, count, token, max_new_tokens, progress.final_snapshot);
    latched = latch_hybrid_residency(rt);
    if (!drafting_enabled(rt)) {
      // Without drafting, each iteration emits the token and then decodes the next, except after
      // the last emission, giving max_new_tokens callbacks and at most max_new_tokens - 1 decodes.
      // A nonzero callback return or cancellation stops.
      for (uint64_t i = 0; i < max_new_tokens; ++i) {
        if (rt.phase.cancelled.load() || on_token(static_cast<int>(token), user) != 0) break;
        if (i + 1 < max_new_tokens) {
          uint32_t next = 0;
          std::string error;
          if (decode_guarded(rt, token, next, error) != 0) fail(error);
          token = next;
        }
      }
    } else if (!rt.phase.cancelled.load() && on_token(static_cast<int>(token), user) == 0) {
      // Every round emits the tokens after `token`; the last one emitted is
      // the input of the next step.
      uint64_t i = 1;
      bool stop = false;
      uint32_t drafts[kMaxDrafts] = {};
      while (!stop && i < max_new_tokens && !rt.phase.cancelled.load()) {
        // i counts the tokens emitted so far, so max_new_tokens - i are left.
        const uint32_t count = plan_drafts(rt, token, max_new_tokens - i, drafts);
        if (count != 0) {
          uint32_t accepted[kMaxVerifyRows] = {};
          const auto start = std::chrono::steady_clock::now();
          const uint32_t emitted = run_speculative_round(rt, token, count, accepted, nullptr,
                                                         rt.options.mtp_drafts != 0 ? nullptr : drafts);
          record_speculative_round(rt, elapsed_ns(start), emitted);
          // Accepted tokens are emitted until the limit, a stop from the callback, or the end of
          // the round.
          for (uint32_t k = 0; k < emitted && i < max_new_tokens && !stop; ++k, ++i) {
            token = accepted[k];
            stop = on_token(static_cast<int>(token), user) != 0;
          }
          // The next round starts from the round's last accepted token.
          token = accepted[emitted - 1];
          continue;
        }
        uint32_t next = 0;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        if (decode_guarded(rt, token, next, error) != 0) fail(error);
        record_ordinary_decode(rt, elapsed_ns(start));
        token = next;
        stop = on_token(static_cast<int>(token), user) != 0;
        // An ordinary decode emits one token.
        ++i;
      }
    }
  } catch (...) {
    // finish runs before the exception continues to the caller.
    finish();
    throw;
  }
  finish();
}

// Refuses while the engine has active or pending tasks.
void reset_runtime(NativeRuntime* runtime) {
  if (runtime == nullptr) fail("invalid Qwen runtime handle");
  NativeRuntime& rt = *runtime;
  {
    std::lock_guard<std::mutex> lock(rt.engine.mutex);
    if (!rt.engine.active.empty() || !rt.engine.pending.empty()) {
      fail("the cooperative engine has live tasks; cancel them before reset");
    }
  }
  reset_sequence_state(rt);
  SlotState& slots = rt.slots;
  for (uint64_t i = 0; i < slots.sequence_slots.size(); ++i) {
    // The active slot's device state is not zeroed here; only its prefill snapshots are
    // invalidated.
    if (i == slots.active_slot) {
      for (PrefixSnapshot& s : rt.prefill.snapshots) {
        s.valid = 0;
        s.tokens.clear();
      }
      continue;
    }
    SequenceSlot& slot = slots.sequence_slots[i];
    // The state size comes from the slot's layout, or slot_state_bytes when the layout index is
    // out of range.
    const uint64_t bytes = slot.layout < slots.slot_layouts.size() ? slots.slot_layouts[slot.layout].state_bytes
                                                                   : slots.slot_state_bytes;
    // Device state is zeroed on the main stream; a slot without state or with zero bytes is only
    // reset on the host side.
    if (slot.state != nullptr && bytes != 0 &&
        tembrisol_gpu_memset(slot.state, 0, bytes, rt.streams.main_stream) != 0) {
      fail("failed to reset native Qwen state");
    }
    slot.cached_tokens = 0;
    slot.last_token = 0;
    slot.greedy = 1;
    slot.empty = 1;
    slot.tokens.clear();
    slot.images.clear();
    for (PrefixSnapshot& s : slot.snapshots) {
      s.valid = 0;
      s.tokens.clear();
    }
  }
  // Host spill entries and their byte count are dropped as well.
  rt.host_spill.clear();
  rt.host_spill_used = 0;
}

void idle_maintenance(NativeRuntime* runtime) {
  if (runtime == nullptr) fail("invalid native Qwen runtime handle");
  NativeRuntime& rt = *runtime;
  // Nothing to do without a host spill budget, or while active tasks remain; pending tasks alone
  // do not prevent the spill.
  if (rt.host_spill_budget == 0) return;
  {
    std::lock_guard<std::mutex> lock(rt.engine.mutex);
    if (!rt.engine.active.empty()) return;
  }
  spill_free_slots(rt);
}

}  // namespace tembrisol::v2
