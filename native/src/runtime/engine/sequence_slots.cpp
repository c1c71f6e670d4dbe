/*
 * Keeps several cached sequences in slots, one of which is live in the runtime's ActiveSequence
 * and prefill snapshot list while the others sit in SequenceSlot records. switch_sequence moves
 * vectors between record and live copy by swapping, so the active slot's own record holds stale
 * data until the slot is switched away. Admission and blocking routing score every fitting slot by
 * its counting prefix match and weigh it against the best host-spill entry. They then reuse the
 * best slot, spill a slot to host and restore an entry into it, or donate a shared prefix into
 * another slot. Each choice bumps the slot clock and stamps the chosen slot, which is how
 * best_fitting_slot breaks ties.
 */
#include "runtime/engine/sequence_slots.h"

#include "runtime/engine/image_prompts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/environment.h"
#include "runtime/engine/host_spill.h"
#include "runtime/engine/prefix_reuse.h"
#include "runtime/engine/prompt_begin.h"
#include "runtime/engine/sampling.h"
#include "runtime/experts/expert_prefetch.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/image_positions.h"
#include "runtime/native_runtime.h"
#include "runtime/numeric_settings.h"
#include "runtime/slot_layouts.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

uint64_t prefix_bar() { return prefix_bar_setting(); }

// Also guards active_slot, which the callers below allow to be out of range (then no slot is
// active).
bool valid_slot(const NativeRuntime& rt, uint64_t slot) { return slot < rt.slots.sequence_slots.size(); }

// The token list and image spans of a slot: the live copy for the active one.
const std::vector<uint32_t>& slot_tokens(const NativeRuntime& rt, uint64_t slot) {
  // The active slot's record was emptied by switch_sequence, so reading it instead of the live
  // copy would see nothing.
  return slot == rt.slots.active_slot ? rt.sequence.slot_tokens : rt.slots.sequence_slots[slot].tokens;
}
const std::vector<ImageSpan>& slot_images(const NativeRuntime& rt, uint64_t slot) {
  return slot == rt.slots.active_slot ? rt.sequence.slot_images : rt.slots.sequence_slots[slot].images;
}
uint64_t slot_cached(const NativeRuntime& rt, uint64_t slot) {
  return slot == rt.slots.active_slot ? rt.sequence.cached_tokens : rt.slots.sequence_slots[slot].cached_tokens;
}
std::vector<PrefixSnapshot>& slot_snapshots(NativeRuntime& rt, uint64_t slot) {
  // Only the active slot's snapshots live in rt.prefill; the rest stay in their records.
  return slot == rt.slots.active_slot ? rt.prefill.snapshots : rt.slots.sequence_slots[slot].snapshots;
}

// Marks each snapshot unusable and drops its token key but keeps its buffer pointer, so the list
// keeps its length and buffers for later use.
void invalidate(std::vector<PrefixSnapshot>& list) {
  for (PrefixSnapshot& s : list) {
    s.valid = 0;
    s.tokens.clear();
  }
}

// The match that counts for routing: 0 unless it passes the bar against the
// sequence's own length.
uint64_t counting_match(const NativeRuntime& rt, uint64_t slot, const uint32_t* prompt, uint64_t count) {
  const std::vector<uint32_t>& tokens = slot_tokens(rt, slot);
  // Compares the prompt against the slot's tokens and images, using the request's images recorded
  // in rt.sequence.prompt_images.
  const uint64_t m = prefix_match(prompt, count, tokens, slot_images(rt, slot), rt.sequence.prompt_images);
  // Example with a bar of 2048: m=100 against 150 tokens passes, since (150+1)/2 is 75; m=100
  // against 300 tokens needs 150 and fails.
  return prefix_bar_passes(m, tokens.size()) ? m : 0;
}

// Admission phase timings (TEMBRISOL_ADMIT_TRACE).
struct AdmitTrace {
  // Set from admit_trace_enabled; when false, phase returns at once.
  bool on;
  Clock::time_point mark = Clock::now();
  void phase(const char* name) {
    if (!on) return;
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
    // Phases under 0.05 ms are not printed, but mark still moves, so each phase is timed from the
    // previous phase call.
    if (ms >= 0.05) std::fprintf(stderr, "[admit-native] %s %.2f ms\n", name, ms);
    mark = now;
  }
};

bool admit_trace_enabled() {
  // The environment is read once per process, on the first call.
  static const bool on = env_switch_set("TEMBRISOL_ADMIT_TRACE");
  return on;
}

// Copies the prefix state spans of one slot into the live (target) state.
void copy_spans(NativeRuntime& rt, const uint8_t* source_state, const std::vector<DeviceSpan>& from,
                const std::vector<DeviceSpan>& to) {
  // Writes into whichever state block is current, so callers switch to the target slot first.
  uint8_t* target_state = static_cast<uint8_t*>(rt.slots.slot_state);
  // Spans are paired by index; donate_prefix checks beforehand that both lists have the same
  // length and the same byte counts.
  for (size_t i = 0; i < from.size(); ++i) {
    // Copies are queued on the main stream; the caller synchronises before relying on them.
    if (tembrisol_gpu_copy_device(target_state + to[i].offset, source_state + from[i].offset, from[i].bytes,
                                  rt.streams.main_stream) != 0) {
      fail("native Qwen prefix donation copy failed");
    }
  }
}

// The smallest fitting slot, the least recently chosen among equals.
int64_t best_fitting_slot(const NativeRuntime& rt, uint64_t needed, int64_t excluded, bool free_only) {
  int64_t best = -1;
  uint64_t best_capacity = 0;
  const auto& slots = rt.slots.sequence_slots;
  const auto& owners = rt.slots.slot_owners;
  for (uint64_t i = 0; i < slots.size(); ++i) {
    if (static_cast<int64_t>(i) == excluded) continue;
    // Slots beyond the end of slot_owners count as free; an owner of 0 or more means the slot is
    // taken.
    if (free_only && i < owners.size() && owners[i] >= 0) continue;
    const uint64_t capacity = slot_context_tokens(rt, i);
    if (capacity < needed) continue;
    // Example with needed=3000: capacities 8192 and 4096 give the 4096 slot; two 4096 slots
    // stamped 5 and 3 give the one stamped 3.
    if (best < 0 || capacity < best_capacity ||
        (capacity == best_capacity && slots[i].lru_stamp < slots[static_cast<size_t>(best)].lru_stamp)) {
      best = static_cast<int64_t>(i);
      best_capacity = capacity;
    }
  }
  return best;
}

}  // namespace

// Swaps vectors instead of copying them, so no token, image or snapshot data is duplicated on a
// switch.
void switch_sequence(NativeRuntime& rt, uint64_t target) {
  SlotState& slots = rt.slots;
  if (target == slots.active_slot || !valid_slot(rt, target)) return;
  ActiveSequence& live = rt.sequence;
  // With no valid active slot, nothing is saved and the live vectors are discarded by the clear
  // below.
  if (valid_slot(rt, slots.active_slot)) {
    SequenceSlot& old = slots.sequence_slots[slots.active_slot];
    old.cached_tokens = live.cached_tokens;
    old.last_token = live.last_token;
    old.greedy = live.greedy;
    old.empty = live.slot_empty;
    old.tokens.swap(live.slot_tokens);
    old.images.swap(live.slot_images);
    old.snapshots.swap(rt.prefill.snapshots);
    old.snapshot_clock = live.snapshot_clock;
  }
  SequenceSlot& next = slots.sequence_slots[target];
  // The device state pointer must change before select_slot_state so the layout applies to the
  // target's block.
  slots.slot_state = next.state;
  select_slot_state(rt, next.layout);
  live.cached_tokens = next.cached_tokens;
  live.last_token = next.last_token;
  live.greedy = next.greedy;
  live.slot_empty = next.empty;
  live.slot_tokens.swap(next.tokens);
  live.slot_images.swap(next.images);
  rt.prefill.snapshots.swap(next.snapshots);
  live.snapshot_clock = next.snapshot_clock;
  // What the record holds now is stale; snapshots keep their buffers.
  next.tokens.clear();
  next.images.clear();
  // From here on the live copy, not the record, is authoritative for this slot.
  slots.active_slot = target;
}

// Images and snapshots are left where they are; only counters and the token list move.
void swap_active_slot_state(NativeRuntime& rt, bool store) {
  if (!valid_slot(rt, rt.slots.active_slot)) return;
  SequenceSlot& record = rt.slots.sequence_slots[rt.slots.active_slot];
  ActiveSequence& live = rt.sequence;
  if (store) {
    record.cached_tokens = live.cached_tokens;
    record.last_token = live.last_token;
    record.greedy = live.greedy;
    record.empty = live.slot_empty;
  } else {
    live.cached_tokens = record.cached_tokens;
    live.last_token = record.last_token;
    live.greedy = record.greedy;
    live.slot_empty = record.empty;
  }
  // The swap is the same in both directions, so a store followed by a load returns the token list
  // to the live copy.
  record.tokens.swap(live.slot_tokens);
}

void reload_active_slot_state(NativeRuntime& rt) {
  if (!valid_slot(rt, rt.slots.active_slot)) return;
  // The layout is selected before the counters are loaded, in the same order as switch_sequence.
  select_slot_state(rt, rt.slots.sequence_slots[rt.slots.active_slot].layout);
  swap_active_slot_state(rt, false);
}

void clear_slot(NativeRuntime& rt, uint64_t slot) {
  if (!valid_slot(rt, slot)) return;
  // Prefetch pins are released for any slot, active or not, before its sequence is forgotten.
  release_prefetch_pins(rt, rt.slots.sequence_slots[slot].routing.prefetch);
  if (slot == rt.slots.active_slot) {
    ActiveSequence& live = rt.sequence;
    live.slot_tokens.clear();
    live.cached_tokens = 0;
    live.last_token = 0;
    // greedy and slot_empty go back to 1, the same values reset_sequence_state uses.
    live.greedy = 1;
    live.slot_empty = 1;
    // Only the active slot has an MTP head to reset.
    reset_mtp_head(rt);
    invalidate(rt.prefill.snapshots);
    return;
  }
  SequenceSlot& record = rt.slots.sequence_slots[slot];
  record.tokens.clear();
  record.cached_tokens = 0;
  record.last_token = 0;
  record.greedy = 1;
  record.empty = 1;
  invalidate(record.snapshots);
}

void reset_sequence_state(NativeRuntime& rt) {
  SlotState& slots = rt.slots;
  // A missing or zero-sized state block is skipped rather than filled.
  if (slots.slot_state != nullptr && slots.slot_state_bytes != 0) {
    // The fill is queued on the main stream, like the other state copies.
    if (tembrisol_gpu_memset(slots.slot_state, 0, slots.slot_state_bytes, rt.streams.main_stream) != 0) {
      fail("failed to reset native Qwen state");
    }
  }
  ActiveSequence& live = rt.sequence;
  live.greedy = 1;
  live.cached_tokens = 0;
  live.last_token = 0;
  live.slot_empty = 1;
  live.slot_tokens.clear();
  live.slot_images.clear();
  reset_mtp_head(rt);
  // Besides the sequence, this clears any cancellation, re-enters the decode phase and unlatches
  // residency; snapshots are left as they are.
  rt.phase.cancelled.store(0);
  rt.phase.decode_phase = 1;
  rt.phase.residency_latched = 0;
}

bool prefix_bar_passes(uint64_t m, uint64_t n) {
  // Without this, m=0 against an empty sequence would pass, since (0+1)/2 is 0.
  if (m == 0) return false;
  return m >= prefix_bar() || m >= (n + 1) / 2;
}

uint64_t prefix_match(const uint32_t* prompt, uint64_t count, const std::vector<uint32_t>& tokens,
                      const std::vector<ImageSpan>& spans, const std::vector<ImageSpan>& request) {
  // Bounds the scan by both lengths, so neither array is read past its end.
  const uint64_t limit = std::min<uint64_t>(count, tokens.size());
  uint64_t m = 0;
  while (m < limit && prompt[m] == tokens[m]) ++m;
  // A run of equal placeholder tokens can stand for different images, so the token count is handed
  // on to be cut at the first image that differs.
  return first_image_span_difference(spans, request, m);
}

uint64_t choose_fitting_slot(const NativeRuntime& rt, uint64_t needed) {
  const int64_t best = best_fitting_slot(rt, needed, -1, false);
  // Falls back to slot 0 even when no slot is large enough.
  return best < 0 ? 0 : static_cast<uint64_t>(best);
}

int64_t choose_free_fitting_slot(const NativeRuntime& rt, uint64_t needed, int64_t excluded) {
  return best_fitting_slot(rt, needed, excluded, true);
}

bool admit_task_prompt(NativeRuntime& rt, EngineTask& task) {
  AdmitTrace trace{admit_trace_enabled()};
  validate_image_spans(rt, task);
  // Stored before matching because counting_match and donate_prefix compare slot images against
  // this list.
  rt.sequence.prompt_images = task.image_spans;
  trace.phase("encode_images");
  const uint32_t* prompt = task.prompt.data();
  const uint64_t count = task.prompt.size();
  // A slot must hold the whole prompt plus every token the task may generate.
  const uint64_t needed = count + task.max_new_tokens;

  uint64_t busy_best = 0, free_best = 0;
  int64_t free_index = -1;
  const auto& owners = rt.slots.slot_owners;
  // Finds the best match among owned slots and the best match, with its index, among free slots;
  // slots too small are skipped.
  for (uint64_t i = 0; i < rt.slots.sequence_slots.size(); ++i) {
    if (slot_context_tokens(rt, i) < needed) continue;
    const uint64_t m = counting_match(rt, i, prompt, count);
    if (m == 0) continue;
    if (i < owners.size() && owners[i] >= 0) {
      busy_best = std::max(busy_best, m);
    } else if (m > free_best) {
      free_best = m;
      free_index = static_cast<int64_t>(i);
    }
  }
  // Without a free slot that fits, the task cannot start and waits.
  const int64_t m_free = choose_free_fitting_slot(rt, needed, -1);
  if (m_free < 0) return false;
  uint64_t host_best = 0;
  // host_best receives the match length of the returned host entry.
  int64_t host_index = best_host_entry(rt, prompt, count, host_best);
  trace.phase("slot_match");
  // A busy slot holding a strictly longer prefix makes the task wait for it; ties go to a free
  // slot or the host.
  if (busy_best > free_best && busy_best > host_best) return false;

  uint64_t target = static_cast<uint64_t>(m_free);
  bool donated = false;
  // Taken when no free slot matched or a host entry matches more than the best free slot.
  if (free_index < 0 || free_best < host_best) {
    // The free slot that fits best takes the prompt; its sequence goes to
    // the host first, and a host entry that beats every live prefix comes
    // back into it.
    if (host_index < 0) {
      // Without a host entry, the target's sequence is saved to host only when a spill budget
      // exists.
      if (rt.host_spill_budget != 0) {
        spill_slot_to_host(rt, target);
        trace.phase("spill(lru)");
      }
    } else {
      spill_slot_to_host(rt, target);
      // Spilling can add or drop host entries, so the best entry is looked up again before
      // restoring.
      host_index = best_host_entry(rt, prompt, count, host_best);
      if (host_index >= 0) restore_host_entry(rt, static_cast<uint64_t>(host_index), target);
      trace.phase("restore_host");
    }
  } else {
    const uint64_t q = static_cast<uint64_t>(free_index);
    const uint64_t held = slot_tokens(rt, q).size();
    target = q;
    // Example with a bar of 2048: held=5000 and free_best=1000 leave 4000 unshared tokens, so
    // donation into another free slot is tried.
    if (held >= free_best && held - free_best >= prefix_bar()) {
      // Keep the longer sequence of q intact when another free slot can
      // take the shared prefix.
      const int64_t c = choose_free_fitting_slot(rt, needed, free_index);
      if (c >= 0 && donate_prefix(rt, q, static_cast<uint64_t>(c), prompt, count)) {
        target = static_cast<uint64_t>(c);
        donated = true;
      }
    }
    // q is reused directly; when it holds more than the shared prefix, its full sequence is saved
    // to host first.
    if (!donated && rt.host_spill_budget != 0 && free_best < held) {
      spill_slot_to_host(rt, q);
      trace.phase("spill(reuse)");
    }
  }
  // donate_prefix has already switched to its target.
  if (!donated) switch_sequence(rt, target);
  trace.phase("switch_sequence");
  rt.slots.slot_clock += 1;
  // The slot is stamped with a fresh clock value, so it becomes the last choice among equal-sized
  // slots.
  rt.slots.sequence_slots[target].lru_stamp = rt.slots.slot_clock;
  if (target < rt.slots.slot_owners.size()) rt.slots.slot_owners[target] = static_cast<int64_t>(task.id);
  task.slot = target;

  // Fills task.progress with how many prompt tokens were reused and the current token.
  if (begin_prompt_with_prefix(rt, prompt, count, task.progress, task_needs_sampling(task.sampler)) != 0) {
    fail("native Qwen prompt admission failed");
  }
  trace.phase("prompt_begin");
  task.prompt_cached = task.progress.reused;
  task.current = task.progress.token;
  // A partly cached prompt still needs prefill; a fully cached one goes straight to decoding after
  // on_prompt_begin.
  if (task.progress.reused < count) {
    task.state = kTaskPrefill;
  } else {
    on_prompt_begin(rt, prompt, count, task.current, task.max_new_tokens, task.progress.final_snapshot);
    task.state = kTaskDecoding;
  }
  return true;
}

void route_generate_prompt(NativeRuntime& rt, const uint32_t* prompt, uint64_t count, uint64_t needed) {
  // The chosen slot must hold at least the prompt itself.
  needed = std::max(needed, count);
  const size_t slot_count = rt.slots.sequence_slots.size();
  // With one slot and no host spill there is nothing to choose between.
  if (slot_count <= 1 && rt.host_spill_budget == 0) return;
  const uint64_t active = rt.slots.active_slot;
  int64_t best = -1;
  uint64_t best_match = 0;
  const auto consider = [&](uint64_t i) {
    if (slot_context_tokens(rt, i) < needed) return;
    const uint64_t m = counting_match(rt, i, prompt, count);
    if (m > best_match) {
      best_match = m;
      best = static_cast<int64_t>(i);
    }
  };
  // The active slot is scored first and others replace it only with a strictly longer match, so
  // ties keep the active slot.
  if (active < slot_count) consider(active);
  for (uint64_t i = 0; i < slot_count; ++i) {
    if (i != active) consider(i);
  }
  uint64_t host_match = 0;
  int64_t host_index = best_host_entry(rt, prompt, count, host_match);
  // Read on every call, unlike the admission trace switch.
  const bool trace = env_switch_set("TEMBRISOL_ROUTE_TRACE");
  if (trace) {
    std::fprintf(stderr, "[route] active=%zu best=%lld match=%llu host_best=%lld host_match=%llu entries=%zu\n",
                 static_cast<size_t>(active), static_cast<long long>(best),
                 static_cast<unsigned long long>(best_match), static_cast<long long>(host_index),
                 static_cast<unsigned long long>(host_match), rt.host_spill.size());
  }
  if (best < 0 || host_match > best_match) {
    // May return slot 0 even when it is too small.
    const uint64_t victim = choose_fitting_slot(rt, needed);
    if (host_index < 0) {
      if (rt.host_spill_budget != 0) spill_slot_to_host(rt, victim);
      switch_sequence(rt, victim);
      if (trace) std::fprintf(stderr, "[route] victim=%zu spilled_entries=%zu\n", static_cast<size_t>(victim), rt.host_spill.size());
    } else {
      spill_slot_to_host(rt, victim);
      host_index = best_host_entry(rt, prompt, count, host_match);
      if (host_index >= 0) restore_host_entry(rt, static_cast<uint64_t>(host_index), victim);
      switch_sequence(rt, victim);
    }
  } else {
    const uint64_t d = static_cast<uint64_t>(best);
    const uint64_t held = slot_tokens(rt, d).size();
    bool donated = false;
    // Donation is tried only when d holds at least the bar's worth of tokens beyond the match;
    // choose_fitting_slot may return d itself, which skips it.
    if (best_match < held && held - best_match >= prefix_bar()) {
      const uint64_t g = choose_fitting_slot(rt, needed);
      if (g != d) donated = donate_prefix(rt, d, g, prompt, count);
    }
    if (!donated) {
      // When d holds more than the shared prefix, its full sequence is saved to host before d is
      // reused.
      if (rt.host_spill_budget != 0 && best_match < held) spill_slot_to_host(rt, d);
      switch_sequence(rt, d);
    }
  }
  rt.slots.slot_clock += 1;
  // Whatever slot ended up active gets the new stamp.
  if (rt.slots.active_slot < slot_count) rt.slots.sequence_slots[rt.slots.active_slot].lru_stamp = rt.slots.slot_clock;
}

bool donate_prefix(NativeRuntime& rt, uint64_t s, uint64_t t, const uint32_t* prompt, uint64_t count) {
  // count must be at least 2 because the prefix always stops short of the last prompt token.
  if (s == t || !valid_slot(rt, s) || !valid_slot(rt, t) || count <= 1) return false;
  // Any value starting with '0' turns donation off.
  if (env_starts_with("TEMBRISOL_PREFIX_DONATE", '0')) return false;
  const std::vector<uint32_t>& source_tokens = slot_tokens(rt, s);
  if (source_tokens.empty()) return false;
  const uint64_t source_cached = slot_cached(rt, s);
  const uint64_t source_layout = rt.slots.sequence_slots[s].layout;

  uint64_t f = 0;
  const PrefixSnapshot* snapshot = nullptr;
  // A nonzero snapshot size means there is state that is only valid at snapshot points.
  if (rt.prefill.snapshot_bytes != 0) {
    // Recurrent state cannot be cut back: the prefix must end at a snapshot.
    for (const PrefixSnapshot& candidate : slot_snapshots(rt, s)) {
      const uint64_t length = candidate.tokens.size();
      // Keeps the longest candidate so far; the length must leave at least one prompt token and
      // fit inside the source sequence.
      if (!candidate.valid || length == 0 || length <= f || length >= count || length > source_tokens.size()) continue;
      if (!std::equal(candidate.tokens.begin(), candidate.tokens.end(), prompt)) continue;
      if (!std::equal(candidate.tokens.begin(), candidate.tokens.end(), source_tokens.begin())) continue;
      // Equal placeholder tokens may stand for other images.
      if (first_image_span_difference(candidate.images, rt.sequence.prompt_images, length) != length) continue;
      // The source layout must also hold this length given how many tokens it has cached, per
      // windows_hold_prefix.
      if (!windows_hold_prefix(rt, source_layout, length, source_cached)) continue;
      f = length;
      snapshot = &candidate;
    }
    if (snapshot == nullptr) return false;
  } else {
    // Stops one token short of the prompt so at least one token remains to run.
    const uint64_t limit = std::min<uint64_t>(count - 1, source_tokens.size());
    while (f < limit && prompt[f] == source_tokens[f]) ++f;
    // The prefix ends at the first image the source and the prompt do not share.
    f = first_image_span_difference(slot_images(rt, s), rt.sequence.prompt_images, f);
    if (f == 0 || !windows_hold_prefix(rt, source_layout, f, source_cached)) return false;
  }
  if (slot_context_tokens(rt, t) < f) return false;

  // Both slots describe the same f tokens in their own layouts.
  const std::vector<DeviceSpan> from = slot_state_spans(rt, source_layout, f, true);
  const std::vector<DeviceSpan> to = slot_state_spans(rt, rt.slots.sequence_slots[t].layout, f, true);
  // Donation needs the layouts to pair span for span with equal sizes; otherwise nothing has been
  // changed yet and false is returned.
  if (from.size() != to.size()) return false;
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i].bytes != to[i].bytes) return false;
  }

  // The snapshot's fields are read before the switch moves its list.
  void* snapshot_buffer = snapshot != nullptr ? snapshot->buffer : nullptr;
  const uint32_t snapshot_last = snapshot != nullptr ? snapshot->last_token : 0;
  const uint8_t snapshot_greedy = snapshot != nullptr ? snapshot->greedy : 0;
  // The source record's state pointer does not change on a switch, so it can be read before
  // switching.
  const uint8_t* source_state = static_cast<const uint8_t*>(rt.slots.sequence_slots[s].state);
  // The target's own sequence is saved to host before its state is overwritten.
  if (rt.host_spill_budget != 0) spill_slot_to_host(rt, t);
  switch_sequence(rt, t);
  try {
    copy_spans(rt, source_state, from, to);
    if (snapshot_buffer != nullptr) copy_prefix_snapshot(rt, snapshot_buffer, SnapshotCopy::Restore);
    // The copies are awaited here so a device failure is caught before the sequence is marked as
    // holding f tokens.
    if (tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0) fail("native Qwen prefix donation copy failed");
  } catch (...) {
    // On failure the half-written live sequence is reset; a failing reset is swallowed so the
    // caller still gets false.
    try {
      reset_sequence_state(rt);
    } catch (...) {
    }
    return false;
  }

  ActiveSequence& live = rt.sequence;
  live.slot_tokens.assign(prompt, prompt + f);
  live.slot_images = image_spans_before(live.prompt_images, f);
  live.cached_tokens = f;
  live.slot_empty = 0;
  live.last_token = snapshot_last;
  live.greedy = snapshot_greedy;
  reset_mtp_head(rt);
  // The target's old snapshots describe its previous sequence and would no longer match its state.
  invalidate(rt.prefill.snapshots);
  // Copies the source snapshot into the first live snapshot so this slot also has a valid snapshot
  // ending at f.
  if (snapshot_buffer != nullptr && !rt.prefill.snapshots.empty()) {
    PrefixSnapshot& first = rt.prefill.snapshots.front();
    try {
      copy_snapshot_vector(rt, snapshot_buffer, first.buffer, rt.prefill.snapshot_bytes);
      first.tokens = live.slot_tokens;
      first.images = live.slot_images;
      first.last_token = snapshot_last;
      first.greedy = snapshot_greedy;
      first.valid = 1;
      live.snapshot_clock += 1;
      first.stamp = live.snapshot_clock;
    } catch (...) {
      // The sequence itself is in place; only the extra snapshot is lost.
    }
  }
  rt.counters.prompts.donations += 1;
  rt.counters.prompts.donated_tokens += f;
  if (env_switch_set("TEMBRISOL_ROUTE_TRACE")) {
    std::fprintf(stderr, "[route] donated %llu tokens from slot %zu to %zu\n", static_cast<unsigned long long>(f),
                 static_cast<size_t>(s), static_cast<size_t>(t));
  }
  return true;
}

}  // namespace tembrisol::v2
