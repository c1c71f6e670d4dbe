/*
 * Decides at prompt begin how much of the active slot's cached state a new prompt keeps, and plans
 * the snapshots its prefill takes. begin_prompt_with_prefix tries three options in order. First,
 * extending the live sequence. Second, cutting it back when cut_back_allowed holds and the sliding
 * windows still hold the rows. Third, restoring the longest matching prefix snapshot; if none
 * fits, it resets the sequence. It then books counters and resets the slot's per-prompt expert
 * accounting. Finally it fills PrefillProgress through plan_snapshots and plan_final_snapshot,
 * whose positions save_prefill_snapshots consumes as the prefill advances. Snapshots hold only the
 * non-KV state, packed in kv_state_spans order.
 */
#include "runtime/engine/prefix_reuse.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/environment.h"
#include "runtime/engine/sequence_slots.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/image_positions.h"
#include "runtime/native_runtime.h"
#include "runtime/slot_layouts.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Length of the longest equal prefix, bounded by the shorter input: {1,2,3} against {1,2,4,5}
// gives 2.
uint64_t common_prefix(const uint32_t* a, uint64_t a_count, const std::vector<uint32_t>& b) {
  const uint64_t limit = std::min<uint64_t>(a_count, b.size());
  uint64_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// An empty prefix matches any prompt.
bool starts_with(const uint32_t* prompt, uint64_t count, const std::vector<uint32_t>& prefix) {
  return prefix.size() <= count && std::equal(prefix.begin(), prefix.end(), prompt);
}

bool vector_starts_with(const std::vector<uint32_t>& list, const std::vector<uint32_t>& prefix) {
  return prefix.size() <= list.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

// An out-of-range active slot falls back to layout 0.
uint64_t active_layout(const NativeRuntime& rt) {
  const auto& slots = rt.slots.sequence_slots;
  return rt.slots.active_slot < slots.size() ? slots[rt.slots.active_slot].layout : 0;
}

void count_hit(NativeRuntime& rt, uint64_t reused) {
  rt.counters.prompts.reusing_cache += 1;
  rt.counters.prompts.prefix_tokens_reused += reused;
  // A hit also clears the cancellation flag for the new prompt.
  rt.phase.cancelled.store(0);
}

// The statistics of this prompt begin, before anything changes.
void record_begin_inputs(NativeRuntime& rt, const uint32_t* prompt, uint64_t n) {
  RuntimeCounters::Prompts& k = rt.counters.prompts;
  const ActiveSequence& live = rt.sequence;
  const uint64_t l_live = common_prefix(prompt, n, live.slot_tokens);
  uint64_t l_snap = 0;
  for (const PrefixSnapshot& s : rt.prefill.snapshots) {
    if (s.valid) l_snap = std::max(l_snap, common_prefix(prompt, n, s.tokens));
  }
  k.begun += 1;
  k.last_tokens = n;
  k.last_live_prefix = l_live;
  k.last_snapshot_prefix = l_snap;
  k.last_slot = rt.slots.active_slot;
  k.last_slot_tokens = live.slot_tokens.size();
  k.live_head.fill(0);
  k.prompt_head.fill(0);
  k.live_head_count = 0;
  k.prompt_head_count = 0;
  // The two head arrays hold up to their size of tokens past the shared prefix, from the live
  // sequence and from the prompt, showing where the two diverge.
  for (uint64_t i = l_live; i < live.slot_tokens.size() && k.live_head_count < k.live_head.size(); ++i) {
    k.live_head[k.live_head_count++] = live.slot_tokens[i];
  }
  for (uint64_t i = l_live; i < n && k.prompt_head_count < k.prompt_head.size(); ++i) {
    k.prompt_head[k.prompt_head_count++] = prompt[i];
  }
}

// Step 7 of prompt begin: snapshot positions of the coming prefill.
void plan_snapshots(const NativeRuntime& rt, uint64_t n, PrefillProgress& progress) {
  progress.snapshot_positions.clear();
  const uint64_t c = rt.prefill.snapshot_interval;
  const uint64_t s = rt.prefill.snapshots.size();
  // No positions are planned without snapshot bytes, an interval, and at least two records.
  if (rt.prefill.snapshot_bytes == 0 || c == 0 || s <= 1) return;
  std::vector<uint64_t>& positions = progress.snapshot_positions;
  // The first position is the interval c itself, when the prompt is longer than c.
  if (c < n) positions.push_back(c);
  // Later positions are spaced at least c apart, or wider so that s - 1 positions span the prompt.
  // With n 1000, s 5 and c 100, step is max(100, 250) = 250.
  const uint64_t step = std::max<uint64_t>(c, n / (s - 1));
  uint64_t e = rt.prefill.prefill_rows;
  // e is the chunk size; chunks under 2 rows, or a prompt shorter than two chunks, turn alignment
  // off.
  if (e < 2 || n < 2 * e) e = 1;
  for (uint64_t g = step; g < n && positions.size() < s - 1; g += step) {
    uint64_t i = g;
    // Past c, a position is rounded to the nearest multiple of e counted from c, and a tie rounds
    // up. With c 100, e 64 and g 250: j = 150 % 64 = 22, and 22 < 42, so i = 228. Such positions
    // line up with the ends of full chunks after c.
    if (g > c && e != 1) {
      const uint64_t j = (g - c) % e;
      i = j < e - j ? g - j : g - j + e;
    }
    // A rounded position at or past the prompt end, or not above the previous one, is dropped,
    // which keeps the list strictly ascending.
    if (i >= n || (!positions.empty() && i <= positions.back())) continue;
    positions.push_back(i);
  }
}

// Step 8: the first planned position not yet covered, and the snapshot
// record that takes the prompt's final snapshot.
void plan_final_snapshot(const NativeRuntime& rt, uint64_t n, uint64_t reused, PrefillProgress& progress) {
  const auto& positions = progress.snapshot_positions;
  progress.next_snapshot = static_cast<uint64_t>(
      std::count_if(positions.begin(), positions.end(), [&](uint64_t p) { return p <= reused; }));
  const auto& records = rt.prefill.snapshots;
  const uint64_t s = records.size();
  uint64_t choice = s > 0 ? s - 1 : 0;
  bool chosen = false;
  // Record i also serves planned position i, so only records not needed by an upcoming position
  // qualify: those below next_snapshot or at or past the position count. The first eligible record
  // is taken, then replaced by an invalid one, else by the one with the older stamp. Record 0 is
  // never considered, and s - 1 is the default when none qualifies.
  for (uint64_t i = 1; i < s; ++i) {
    if (!(i < progress.next_snapshot || i >= positions.size())) continue;
    if (!chosen) {
      choice = i;
      chosen = true;
    } else if (!records[i].valid || (records[choice].valid && records[i].stamp < records[choice].stamp)) {
      choice = i;
    }
  }
  progress.final_snapshot = choice;
  // A final snapshot at n - 1 is planned only when snapshots are configured and the reused prefix
  // does not reach n - 1. A final_position of 0 means none.
  const bool final = rt.prefill.snapshot_bytes != 0 && rt.prefill.snapshot_interval != 0 && s > 1 && n > 1 &&
                     reused < n - 1;
  progress.final_position = final ? n - 1 : 0;
}

// Writes a snapshot record of the live state covering the first `tokens`
// prompt tokens.
void take_snapshot(NativeRuntime& rt, PrefixSnapshot& record, const uint32_t* prompt, uint64_t tokens) {
  // A mid-prompt snapshot has no pending token, so last_token and greedy are 0. Begin therefore
  // restores it only for a longer prompt. The incremented clock makes its stamp the newest.
  copy_prefix_snapshot(rt, record.buffer, SnapshotCopy::Save);
  record.tokens.assign(prompt, prompt + tokens);
  record.images = image_spans_before(rt.sequence.slot_images, tokens);
  record.last_token = 0;
  record.greedy = 0;
  record.valid = 1;
  rt.sequence.snapshot_clock += 1;
  record.stamp = rt.sequence.snapshot_clock;
}

}  // namespace

// A sliding-window layer whose ring is smaller than the full capacity keeps only its window plus
// the spare rows. Cutting c back to p therefore needs spare >= c - p. With ring 1280 and window
// 1024, spare is 256: c 2000 to p 1800 (200) passes, while p 1700 (300) fails. A ring at full
// capacity never wraps. Without a layout record, the layer plan's capacity and the context length
// apply.
bool windows_hold_prefix(const NativeRuntime& rt, uint64_t layout, uint64_t p, uint64_t c) {
  if (p > c) return false;
  if (rt.layers.empty()) return true;
  const auto& layouts = rt.slots.slot_layouts;
  const SlotLayout* record = layout < layouts.size() ? &layouts[layout] : nullptr;
  const uint64_t capacity = record != nullptr ? record->tokens : rt.options.context;
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const LayerPlan& plan = rt.layers[i];
    if (plan.attention_window == 0) continue;
    const uint64_t ring = record != nullptr && i < record->layers.size() ? record->layers[i].kv_capacity
                                                                        : plan.kv_capacity;
    const uint64_t spare = ring > plan.attention_window ? ring - plan.attention_window : 0;
    if (ring < capacity && spare < c - p) return false;
  }
  return true;
}

// Gemma 4 always may; otherwise it requires no drafting and every layer attention, and an empty
// layer list gives false.
bool cut_back_allowed(const NativeRuntime& rt) {
  if (rt.family.is_gemma4) return true;
  if (drafting_enabled(rt) || rt.layers.empty()) return false;
  return std::all_of(rt.layers.begin(), rt.layers.end(), [](const LayerPlan& p) { return p.is_attention != 0; });
}

int begin_prompt_with_prefix(NativeRuntime& rt, const uint32_t* prompt, uint64_t n, PrefillProgress& progress,
                             bool sampling) {
  ActiveSequence& live = rt.sequence;
  RuntimeCounters::Prompts& k = rt.counters.prompts;
  record_begin_inputs(rt, prompt, n);
  const uint64_t l_live = k.last_live_prefix;
  const uint64_t l_snap = k.last_snapshot_prefix;
  const std::vector<ImageSpan>& request = live.prompt_images;

  uint64_t reused = 0;
  uint32_t token = 0;
  const std::vector<uint32_t>& list = live.slot_tokens;
  const uint64_t size = list.size();
  // Extends when the live list is non-empty and the prompt starts with it, with images agreeing
  // over the live length.
  const bool extends = size != 0 && n >= size && starts_with(prompt, n, list) &&
                       first_image_span_difference(live.slot_images, request, size) == size;
  // An equal-length prompt reuses everything only for a greedy request on a greedy live sequence,
  // whose last token is then the answer. Otherwise it falls through to the cut-back or snapshot
  // paths.
  if (extends && (n != size || (!sampling && live.greedy))) {
    // The prompt continues the live sequence: keep all of it.
    reused = size;
    token = live.last_token;
    count_hit(rt, reused);
  } else if (cut_back_allowed(rt) && l_live > 0) {
    // Placeholder tokens match whatever image they stand for: the kept
    // prefix ends at the first image the two sequences do not share.
    const uint64_t r = std::min<uint64_t>(n - 1, first_image_span_difference(live.slot_images, request, l_live));
    if (r > 0 && windows_hold_prefix(rt, active_layout(rt), r, live.cached_tokens)) {
      live.slot_tokens.resize(r);
      live.cached_tokens = r;
      live.slot_empty = 0;
      reused = r;
      count_hit(rt, reused);
    } else {
      reset_sequence_state(rt);
    }
  } else {
    PrefixSnapshot* best = nullptr;
    for (PrefixSnapshot& s : rt.prefill.snapshots) {
      const uint64_t t = s.tokens.size();
      // Candidates are valid, non-empty and not longer than the prompt. An equal length needs a
      // greedy request and a greedy snapshot.
      if (!s.valid || t == 0 || n < t || (n == t && (sampling || !s.greedy))) continue;
      // The restore brings back only non-KV state, so the live slot must still cache the
      // snapshot's t tokens and its windows must hold them.
      if (live.cached_tokens < t || !windows_hold_prefix(rt, active_layout(rt), t, live.cached_tokens)) continue;
      if (!starts_with(prompt, n, s.tokens) || first_image_span_difference(s.images, request, t) != t) continue;
      // The snapshot must also be a prefix of the live tokens, since the attention rows it relies
      // on are the live ones.
      if (!vector_starts_with(list, s.tokens)) continue;
      if (best == nullptr || t > best->tokens.size()) best = &s;
    }
    if (best != nullptr) {
      // Restoring truncates the live list to the snapshot's tokens. It also resets the MTP head
      // and restamps the record as the newest.
      copy_prefix_snapshot(rt, best->buffer, SnapshotCopy::Restore);
      live.slot_tokens = best->tokens;
      live.cached_tokens = best->tokens.size();
      live.slot_empty = 0;
      live.last_token = best->last_token;
      live.greedy = best->greedy;
      reset_mtp_head(rt);
      live.snapshot_clock += 1;
      best->stamp = live.snapshot_clock;
      reused = best->tokens.size();
      token = best->last_token;
      count_hit(rt, reused);
    } else {
      reset_sequence_state(rt);
    }
  }

  // Both the reuse and the fresh-start paths end with the request's images as the live ones.
  live.slot_images = request;
  k.last_reused = reused;
  k.reprefilled_tokens += n - reused;
  if (env_switch_set("TEMBRISOL_PREFIX_TRACE")) {
    std::fprintf(stderr, "[prefix] prompt=%llu reused=%llu reprefill=%llu lcp_live=%llu lcp_snapshot=%llu\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(reused),
                 static_cast<unsigned long long>(n - reused), static_cast<unsigned long long>(l_live),
                 static_cast<unsigned long long>(l_snap));
  }
  // The prompt's expert accounting starts over, and prefill keeps the
  // expert cache from admitting on the prompt's routes.
  if (rt.slots.active_slot < rt.slots.sequence_slots.size()) {
    // The per-prompt expert counts restart at zero, and the current cache usage counts become the
    // prompt's baseline.
    SequenceSlot& slot = rt.slots.sequence_slots[rt.slots.active_slot];
    slot.prompt_expert_counts.assign(rt.layers.size() * rt.model->config.expert_count, 0);
    slot.prompt_usage_baseline.resize(rt.expert_cache.usage.size());
    for (size_t i = 0; i < rt.expert_cache.usage.size(); ++i) {
      slot.prompt_usage_baseline[i] = rt.expert_cache.usage[i].count;
    }
    slot.prompt_expert_total = 0;
  }
  // Prompt phase; on_prompt_begin sets it back to 1 before decoding.
  rt.phase.decode_phase = 0;

  // plan_final_snapshot reads the positions, so plan_snapshots must run first.
  plan_snapshots(rt, n, progress);
  plan_final_snapshot(rt, n, reused, progress);
  progress.reused = reused;
  progress.token = token;
  return 0;
}

// Every planned position the cache has reached is taken at the current cached count. A position
// passed inside a larger advance is taken covering more tokens. The final snapshot is taken only
// when the cache stands exactly at final_position, which is then cleared.
void save_prefill_snapshots(NativeRuntime& rt, const uint32_t* prompt, PrefillProgress& progress) {
  auto& records = rt.prefill.snapshots;
  const uint64_t cached = rt.sequence.cached_tokens;
  while (progress.next_snapshot < progress.snapshot_positions.size() &&
         cached >= progress.snapshot_positions[progress.next_snapshot]) {
    if (progress.next_snapshot < records.size()) take_snapshot(rt, records[progress.next_snapshot], prompt, cached);
    progress.next_snapshot += 1;
  }
  if (progress.final_position != 0 && progress.final_position == cached) {
    if (progress.final_snapshot < records.size()) take_snapshot(rt, records[progress.final_snapshot], prompt, cached);
    progress.final_position = 0;
  }
}

void copy_snapshot_vector(NativeRuntime& rt, const void* source, void* destination, uint64_t bytes) {
  // `bytes` is copied as whole floats, so it must be a multiple of 4.
  const uint64_t values = bytes / 4;
  if (values == 0) return;
  if (values > static_cast<uint64_t>(INT32_MAX)) fail("native Qwen prefill snapshot copy failed");
  const float* in = static_cast<const float*>(source);
  float* out = static_cast<float*>(destination);
  int32_t n = static_cast<int32_t>(values);
  void* args[] = {&in, &out, &n};
  if (tembrisol_gpu_launch_named("qwen_copy_vector", static_cast<uint32_t>((values + 255) / 256), 1, 256, 0,
                                 rt.streams.main_stream, args) != 0) {
    fail("native Qwen prefill snapshot copy failed");
  }
}

// Spans are packed back to back in the buffer, in the order kv_state_spans returns them. Save and
// Restore walk the same order, so the offsets match. A span that would pass snapshot_bytes throws,
// after earlier spans are already queued.
void copy_prefix_snapshot(NativeRuntime& rt, void* buffer, SnapshotCopy direction) {
  if (buffer == nullptr || rt.slots.slot_state == nullptr) fail("native Qwen prefill snapshot copy failed");
  // With no tokens the attention spans are empty: what remains is the state
  // that cannot be cut back, in layer order.
  const std::vector<DeviceSpan> spans = kv_state_spans(rt, 0, false);
  uint8_t* state = static_cast<uint8_t*>(rt.slots.slot_state);
  uint8_t* packed = static_cast<uint8_t*>(buffer);
  uint64_t offset = 0;
  for (const DeviceSpan& span : spans) {
    if (offset + span.bytes > rt.prefill.snapshot_bytes) fail("native Qwen prefill snapshot copy failed");
    if (direction == SnapshotCopy::Save) {
      copy_snapshot_vector(rt, state + span.offset, packed + offset, span.bytes);
    } else {
      copy_snapshot_vector(rt, packed + offset, state + span.offset, span.bytes);
    }
    offset += span.bytes;
  }
}

}  // namespace tembrisol::v2
