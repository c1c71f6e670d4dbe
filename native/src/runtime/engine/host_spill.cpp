/*
 * Copies the cached state of a sequence slot, and its newest prefix snapshots, into host memory,
 * then uploads such an entry back into a slot later. spill reads the slot through SlotView,
 * because the active slot's fields live in rt.sequence and rt.prefill.snapshots rather than in its
 * SequenceSlot, while the device state is always taken from the SequenceSlot. Before downloading,
 * spill plans the bytes, then evicts unrelated entries by oldest stamp until the plan fits. After
 * storing, it drops the shorter entries the new one extends. host_spill_used is kept equal to the
 * sum of the entries' bytes by spill and drop_host_spill_entry, and host_spill_clock supplies the
 * increasing stamps that order eviction.
 */
#include "runtime/engine/host_spill.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>

#include "platform/environment.h"
#include "runtime/engine/sequence_slots.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/native_runtime.h"
#include "runtime/slot_layouts.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Sequences shorter than this are cheaper to prefill again than to keep.
constexpr uint64_t kMinSpillTokens = 256;

// Read once on the first call and cached for the life of the process.
bool admit_trace() {
  static const bool on = env_switch_set("TEMBRISOL_ADMIT_TRACE");
  return on;
}

bool valid_slot(const NativeRuntime& rt, uint64_t slot) { return slot < rt.slots.sequence_slots.size(); }
bool is_active(const NativeRuntime& rt, uint64_t slot) { return slot == rt.slots.active_slot; }

// A slot's sequence fields, through the live copy for the active slot.
struct SlotView {
  const std::vector<uint32_t>* tokens;
  const std::vector<ImageSpan>* images;
  std::vector<PrefixSnapshot>* snapshots;
  uint64_t cached;
  uint32_t last_token;
  uint8_t greedy;
};

SlotView view_of(NativeRuntime& rt, uint64_t slot) {
  SequenceSlot& s = rt.slots.sequence_slots[slot];
  if (is_active(rt, slot)) {
    const ActiveSequence& live = rt.sequence;
    return {&live.slot_tokens, &live.slot_images, &rt.prefill.snapshots, live.cached_tokens, live.last_token,
            live.greedy};
  }
  return {&s.tokens, &s.images, &s.snapshots, s.cached_tokens, s.last_token, s.greedy};
}

// The prefix must be strictly shorter, so identical token lists never mark each other. [1,2] is a
// prefix of [1,2,3]; [1,2,3] is not a prefix of [1,2,3].
bool is_prefix_of(const std::vector<uint32_t>& shorter, const std::vector<uint32_t>& longer) {
  return shorter.size() < longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

uint64_t span_total(const std::vector<DeviceSpan>& spans) {
  uint64_t total = 0;
  for (const DeviceSpan& s : spans) total += s.bytes;
  return total;
}

// Host entries an entry of `tokens` supersedes: shorter prefixes of it.
std::vector<bool> superseded_by(const NativeRuntime& rt, const std::vector<uint32_t>& tokens, size_t skip) {
  // `skip` excludes one index, the freshly stored entry. SIZE_MAX excludes none.
  std::vector<bool> marks(rt.host_spill.size(), false);
  for (size_t i = 0; i < rt.host_spill.size(); ++i) {
    if (i != skip && is_prefix_of(rt.host_spill[i].tokens, tokens)) marks[i] = true;
  }
  return marks;
}

// Drops the least recently stamped entry that is not marked; false when
// every entry is marked.
bool evict_oldest(NativeRuntime& rt, std::vector<bool>& marks) {
  int64_t oldest = -1;
  for (size_t i = 0; i < rt.host_spill.size(); ++i) {
    if (marks[i]) continue;
    if (oldest < 0 || rt.host_spill[i].stamp < rt.host_spill[static_cast<size_t>(oldest)].stamp) {
      oldest = static_cast<int64_t>(i);
    }
  }
  if (oldest < 0) return false;
  drop_host_spill_entry(rt, static_cast<uint64_t>(oldest));
  // drop_host_spill_entry erases while keeping order, so erasing the same index here keeps marks
  // aligned with host_spill for the caller's next pass.
  marks.erase(marks.begin() + oldest);
  return true;
}

// Downloads device bytes into a host vector and waits; false on any failure.
bool download_block(NativeRuntime& rt, std::vector<uint8_t>& out, const uint8_t* device, uint64_t bytes) {
  try {
    // A failed allocation is reported as false like any GPU failure, instead of throwing.
    out.resize(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  void* stream = rt.streams.main_stream;
  return tembrisol_gpu_download(out.data(), device, bytes, stream) == 0 && tembrisol_gpu_stream_sync(stream) == 0;
}

void spill(NativeRuntime& rt, uint64_t v) {
  // Nothing is done when there is no host budget, no slot state size, or no such slot.
  if (rt.host_spill_budget == 0 || rt.slots.slot_state_bytes == 0 || !valid_slot(rt, v)) return;
  const SlotView slot = view_of(rt, v);
  // Sequences under kMinSpillTokens cached tokens, or with no tokens, are not kept.
  if (slot.cached < kMinSpillTokens || slot.tokens->empty()) return;
  const SequenceSlot& record = rt.slots.sequence_slots[v];
  if (record.state == nullptr) return;

  // An entry with the same tokens and images already holds this sequence, so only its stamp is
  // refreshed. That makes it the last to be evicted.
  for (HostSpillEntry& e : rt.host_spill) {
    if (e.tokens == *slot.tokens && e.images == *slot.images) {
      e.stamp = ++rt.host_spill_clock;
      return;
    }
  }
  // Shorter entries of the same conversation go once the new entry is
  // stored, so that a spill that fails or does not fit loses nothing.
  std::vector<bool> superseded = superseded_by(rt, *slot.tokens, SIZE_MAX);
  // Bytes of shorter entries that storing this one will free. They are counted as already gone
  // when deciding how much must be evicted.
  uint64_t reclaimable = 0;
  for (size_t i = 0; i < superseded.size(); ++i) {
    if (superseded[i]) reclaimable += rt.host_spill[i].bytes;
  }

  // The device ranges that hold the first `cached` tokens in the slot's layout. Their total `r` is
  // the size of the packed state copy.
  const std::vector<DeviceSpan> spans = slot_state_spans(rt, record.layout, slot.cached, false);
  const uint64_t r = span_total(spans);
  const uint64_t budget = rt.host_spill_budget;
  // If the state alone exceeds the whole budget, the spill is abandoned before anything is
  // evicted.
  if (budget < r) return;
  const uint64_t snapshot_bytes = rt.prefill.snapshot_bytes;
  const uint64_t valid = static_cast<uint64_t>(std::count_if(
      slot.snapshots->begin(), slot.snapshots->end(), [](const PrefixSnapshot& s) { return s.valid != 0; }));
  // The number of snapshots planned for is the smaller of the valid ones and what fits beside the
  // state. Example: budget 1000 MiB, r 600 MiB, snapshots of 150 MiB, 4 valid gives min(4,
  // 400/150) = 2, so planned is 900 MiB.
  const uint64_t k = snapshot_bytes == 0 ? 0 : std::min(valid, (budget - r) / snapshot_bytes);
  const uint64_t planned = r + k * snapshot_bytes;
  const auto kept_bytes = [&] { return rt.host_spill_used - reclaimable; };
  // Evicts the oldest entries that are not superseded until the room left after the plan covers
  // the kept bytes. Evicted entries are unmarked ones, so reclaimable stays correct.
  while (budget - planned < kept_bytes() && evict_oldest(rt, superseded)) {
  }
  // Evictions already made remain even when the entry still does not fit.
  if (budget - planned < kept_bytes()) return;

  HostSpillEntry entry;
  const uint8_t* state = static_cast<const uint8_t*>(record.state);
  try {
    entry.state.resize(r);
  } catch (const std::bad_alloc&) {
    return;
  }
  void* stream = rt.streams.main_stream;
  uint64_t at = 0;
  // Spans are packed back to back, so `at` is the position in the host buffer while span.offset is
  // the position on the device. Restore depends on this same span order. On a failed download the
  // partial entry is discarded.
  for (const DeviceSpan& span : spans) {
    if (tembrisol_gpu_download(entry.state.data() + at, state + span.offset, span.bytes, stream) != 0) return;
    at += span.bytes;
  }
  // The host bytes are valid only after the stream has finished the queued downloads.
  if (tembrisol_gpu_stream_sync(stream) != 0) return;
  const bool trace = admit_trace();
  if (trace) std::fprintf(stderr, "[admit-native]   spill ranges %llu MiB\n", static_cast<unsigned long long>(r >> 20));

  entry.tokens = *slot.tokens;
  entry.images = *slot.images;
  entry.cached_tokens = slot.cached;
  entry.last_token = slot.last_token;
  entry.greedy = slot.greedy;
  entry.layout = record.layout;
  entry.bytes = r;

  // The most recent snapshots first, as many as the allowance takes.
  const Clock::time_point copies_start = Clock::now();
  // Sorted newest first by stamp. The stable sort keeps list order among equal stamps.
  std::vector<const PrefixSnapshot*> order;
  for (const PrefixSnapshot& s : *slot.snapshots) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const PrefixSnapshot* a, const PrefixSnapshot* b) { return a->stamp > b->stamp; });
  for (const PrefixSnapshot* s : order) {
    if (entry.snapshots.size() >= k) break;
    // Invalid or empty snapshots are skipped without using the allowance. A failed download ends
    // the copying, but the entry is still stored with the snapshots copied so far.
    if (!s->valid || s->tokens.empty() || s->buffer == nullptr) continue;
    HostSnapshotCopy copy;
    if (!download_block(rt, copy.bytes, static_cast<const uint8_t*>(s->buffer), snapshot_bytes)) break;
    copy.tokens = s->tokens;
    copy.images = s->images;
    copy.last_token = s->last_token;
    copy.greedy = s->greedy;
    entry.snapshots.push_back(std::move(copy));
    // entry.bytes grows only by the snapshots actually copied, so host_spill_used matches what is
    // held.
    entry.bytes += snapshot_bytes;
  }
  if (trace) {
    std::fprintf(stderr, "[admit-native]   spill snapshots %llu x %llu MiB\n",
                 static_cast<unsigned long long>(entry.snapshots.size()),
                 static_cast<unsigned long long>(snapshot_bytes >> 20));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - copies_start).count();
    if (ms >= 0.05) std::fprintf(stderr, "[admit-native] %s %.2f ms\n", "  snapshot copies", ms);
  }

  entry.stamp = ++rt.host_spill_clock;
  // A copy of the tokens is taken because the entry is moved into the vector on the next lines.
  const std::vector<uint32_t> tokens = entry.tokens;
  rt.host_spill_used += entry.bytes;
  rt.host_spill.push_back(std::move(entry));
  // Now that the longer entry is stored, the shorter ones it covers go.
  std::vector<bool> marks = superseded_by(rt, tokens, rt.host_spill.size() - 1);
  // Walking backwards keeps the indices still to be visited valid after each erase.
  for (size_t i = marks.size(); i-- > 0;) {
    if (marks[i]) drop_host_spill_entry(rt, i);
  }
}

// The slot after a failed restore: empty, every snapshot invalid.
void empty_slot(NativeRuntime& rt, uint64_t slot) {
  std::vector<PrefixSnapshot>* snapshots = nullptr;
  if (is_active(rt, slot)) {
    ActiveSequence& live = rt.sequence;
    live.slot_tokens.clear();
    live.slot_images.clear();
    live.cached_tokens = 0;
    live.last_token = 0;
    live.greedy = 1;
    live.slot_empty = 1;
    reset_mtp_head(rt);
    snapshots = &rt.prefill.snapshots;
  } else {
    SequenceSlot& s = rt.slots.sequence_slots[slot];
    s.tokens.clear();
    s.images.clear();
    s.cached_tokens = 0;
    s.last_token = 0;
    s.greedy = 1;
    s.empty = 1;
    snapshots = &s.snapshots;
  }
  for (PrefixSnapshot& p : *snapshots) {
    p.valid = 0;
    p.tokens.clear();
  }
}

}  // namespace

void spill_slot_to_host(NativeRuntime& rt, uint64_t slot) noexcept {
  try {
    spill(rt, slot);
  } catch (...) {
    // Spilling is an optimisation; its failures never reach the caller.
  }
}

// Layout and size checks fail before the slot is touched, so those refusals leave it as it was.
// Only a failed upload empties the slot, because its device state may then be partly overwritten.
bool restore_host_entry(NativeRuntime& rt, uint64_t index, uint64_t slot) {
  if (index >= rt.host_spill.size() || !valid_slot(rt, slot)) return false;
  const HostSpillEntry& e = rt.host_spill[index];
  if (slot_context_tokens(rt, slot) < e.cached_tokens) return false;
  SequenceSlot& record = rt.slots.sequence_slots[slot];
  const std::vector<DeviceSpan> from = slot_state_spans(rt, e.layout, e.cached_tokens, false);
  const std::vector<DeviceSpan> to = slot_state_spans(rt, record.layout, e.cached_tokens, false);
  // The two layouts may place spans at different offsets, but they must agree span by span on
  // sizes. The packed host buffer is cut by those sizes.
  if (from.size() != to.size()) return false;
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i].bytes != to[i].bytes) return false;
  }
  if (span_total(from) != e.state.size() || record.state == nullptr) return false;

  void* stream = rt.streams.main_stream;
  uint8_t* state = static_cast<uint8_t*>(record.state);
  bool uploaded = true;
  uint64_t at = 0;
  // `at` walks the packed host buffer in the order spill wrote it, while each span's offset places
  // the bytes for the destination layout.
  for (const DeviceSpan& span : to) {
    if (tembrisol_gpu_upload(state + span.offset, e.state.data() + at, span.bytes, stream) != 0) {
      uploaded = false;
      break;
    }
    at += span.bytes;
  }
  if (uploaded && tembrisol_gpu_stream_sync(stream) != 0) uploaded = false;
  if (!uploaded) {
    empty_slot(rt, slot);
    return false;
  }

  std::vector<PrefixSnapshot>* snapshots = nullptr;
  uint64_t* clock = nullptr;
  if (is_active(rt, slot)) {
    ActiveSequence& live = rt.sequence;
    live.slot_tokens = e.tokens;
    live.slot_images = e.images;
    live.cached_tokens = e.cached_tokens;
    live.last_token = e.last_token;
    live.greedy = e.greedy;
    live.slot_empty = 0;
    reset_mtp_head(rt);
    snapshots = &rt.prefill.snapshots;
    clock = &live.snapshot_clock;
  } else {
    record.tokens = e.tokens;
    record.images = e.images;
    record.cached_tokens = e.cached_tokens;
    record.last_token = e.last_token;
    record.greedy = e.greedy;
    record.empty = 0;
    snapshots = &record.snapshots;
    clock = &record.snapshot_clock;
  }

  std::vector<PrefixSnapshot>& list = *snapshots;
  size_t filled = 0;
  // Copies go into the slot's existing snapshot buffers in stored order, newest first, one
  // synchronous upload each. Copying stops at the first failure or when the slot has no more
  // buffers. Stamps come fresh from the slot's clock in list order.
  for (const HostSnapshotCopy& copy : e.snapshots) {
    if (filled >= list.size()) break;
    PrefixSnapshot& target = list[filled];
    if (target.buffer == nullptr || copy.bytes.size() != rt.prefill.snapshot_bytes ||
        tembrisol_gpu_upload(target.buffer, copy.bytes.data(), copy.bytes.size(), stream) != 0 ||
        tembrisol_gpu_stream_sync(stream) != 0) {
      break;
    }
    target.tokens = copy.tokens;
    target.images = copy.images;
    target.last_token = copy.last_token;
    target.greedy = copy.greedy;
    target.valid = 1;
    target.stamp = ++*clock;
    filled += 1;
  }
  // The remaining buffers are invalidated so snapshots of the slot's previous sequence cannot
  // match a later prompt.
  for (size_t i = filled; i < list.size(); ++i) {
    list[i].valid = 0;
    list[i].tokens.clear();
  }
  // The longest restored snapshot goes last, where planned prefills keep
  // the final snapshot of a prompt.
  if (!list.empty()) {
    size_t longest = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      // Among snapshots of equal length, the first one found is chosen.
      if (list[i].valid && (longest == list.size() || list[i].tokens.size() > list[longest].tokens.size())) {
        longest = i;
      }
    }
    if (longest < list.size() && longest != list.size() - 1) std::swap(list[longest], list.back());
  }
  // Dropping the entry shifts the index of every later entry down by one.
  drop_host_spill_entry(rt, index);
  return true;
}

void drop_host_spill_entry(NativeRuntime& rt, uint64_t index) {
  if (index >= rt.host_spill.size()) return;
  const uint64_t bytes = rt.host_spill[index].bytes;
  // The subtraction is clamped at zero so host_spill_used cannot wrap.
  rt.host_spill_used = rt.host_spill_used >= bytes ? rt.host_spill_used - bytes : 0;
  rt.host_spill.erase(rt.host_spill.begin() + static_cast<std::ptrdiff_t>(index));
}

int64_t best_host_entry(const NativeRuntime& rt, const uint32_t* prompt, uint64_t count, uint64_t& match) {
  match = 0;
  // With no budget no entry is offered, even if entries remain.
  if (rt.host_spill_budget == 0) return -1;
  int64_t best = -1;
  for (size_t i = 0; i < rt.host_spill.size(); ++i) {
    const HostSpillEntry& e = rt.host_spill[i];
    const uint64_t m = prefix_match(prompt, count, e.tokens, e.images, rt.sequence.prompt_images);
    // Entries whose match fails prefix_bar_passes are skipped. The strict `>` keeps the earliest
    // of equal matches.
    if (!prefix_bar_passes(m, e.tokens.size())) continue;
    if (m > match) {
      match = m;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

void spill_free_slots(NativeRuntime& rt) {
  const auto& owners = rt.slots.slot_owners;
  for (uint64_t i = 0; i < rt.slots.sequence_slots.size(); ++i) {
    // A slot counts as free when it has no owner entry or a negative owner. Each free slot gets
    // its own spill attempt, whose failures are swallowed.
    if (i < owners.size() && owners[i] >= 0) continue;
    spill_slot_to_host(rt, i);
  }
}

}  // namespace tembrisol::v2
