/*
 * Keeps the bookkeeping of the device expert cache. Each routed-expert access bumps a per-(layer,
 * expert) usage count and tick. Admission hands out a slot from the layer's share of the slot
 * array: a free slot first, else a victim ranked by protection, count and tick.
 * publish_expert_slot and abandon_expert_slot then make that slot a mapped resident entry or free
 * it again. A slot stamped with the current step stays out of admission's reach until
 * begin_expert_step advances the step, and value experts use the same slot policy over their own
 * table.
 */
#include "runtime/experts/expert_admission.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tembrisol::v2 {

namespace {

// Saturation limit for usage counts: a count that reaches it stops growing instead of wrapping to
// zero.
constexpr uint32_t kCountLimit = 4294967295u;
// Every 32768 accesses all usage counts are halved, rounding up, so old popularity fades.
constexpr uint64_t kDecayPeriod = 32768;

// While no step has begun (cache.step 0) nothing counts as referenced, so a slot whose stamp is
// still 0 is not mistaken for one hit in this step.
bool referenced(const ExpertCache& cache, const ExpertCacheSlot& slot) {
  return cache.step != 0 && slot.step == cache.step;
}

// The key is read as layer in its high 32 bits and expert in its low 32, giving index = layer x
// experts + expert (experts 64, layer 2, expert 5 gives 133). Zero experts, an expert past the
// count or an index past the table all read as count 0.
uint32_t usage_count(const std::vector<ExpertUsage>& usage, uint64_t experts, uint64_t key) {
  const uint64_t index = (key >> 32) * experts + (key & 0xFFFFFFFFull);
  return experts != 0 && (key & 0xFFFFFFFFull) < experts && index < usage.size() ? usage[index].count : 0;
}

// The victim of a layer's range by the eviction order: unprotected before
// protected, then the lower usage count, then the smaller tick; strict
// comparisons keep the earliest of complete ties. Referenced slots are never
// candidates. -1 when the range has none.
template <typename Protected>
int64_t choose_victim(const std::vector<ExpertCacheSlot>& slots, const ExpertCache& cache, uint64_t begin, uint64_t end,
                      const std::vector<ExpertUsage>& usage, uint64_t experts, Protected&& is_protected) {
  // Stays -1 until the first unreferenced slot, which becomes the first candidate.
  int64_t victim = -1;
  for (uint64_t i = begin; i < end; ++i) {
    const ExpertCacheSlot& s = slots[i];
    if (referenced(cache, s)) continue;
    if (victim < 0) {
      victim = static_cast<int64_t>(i);
      continue;
    }
    const ExpertCacheSlot& v = slots[static_cast<size_t>(victim)];
    const bool sp = is_protected(s), vp = is_protected(v);
    // Protection outranks usage: an unprotected slot displaces a protected victim, never the
    // reverse.
    if (sp != vp) {
      if (!sp) victim = static_cast<int64_t>(i);
      continue;
    }
    const uint32_t sc = usage_count(usage, experts, s.key), vc = usage_count(usage, experts, v.key);
    // Equal counts fall to the older tick: counts 3 and 3 with ticks 10 and 7 pick the slot with
    // tick 7.
    if (sc < vc || (sc == vc && s.tick < v.tick)) victim = static_cast<int64_t>(i);
  }
  return victim;
}

// Erases a slot's key only while the map still points at that slot.
void erase_key(std::unordered_map<uint64_t, uint64_t>& map, uint64_t key, uint64_t slot) {
  // The key may since have been published to another slot; erasing it then would drop the newer
  // slot's entry.
  const auto it = map.find(key);
  if (it != map.end() && it->second == slot) map.erase(it);
}

}  // namespace

// Advancing the step un-references every slot at once, because referenced compares each slot's
// stamp with the current step.
void begin_expert_step(NativeRuntime& rt) { rt.expert_cache.step += 1; }

void mark_expert_slot_referenced(NativeRuntime& rt, uint64_t slot) {
  // An out-of-range slot is ignored.
  if (slot < rt.expert_cache.slots.size()) rt.expert_cache.slots[slot].step = rt.expert_cache.step;
}

int64_t find_expert_slot(const NativeRuntime& rt, uint32_t layer, uint32_t expert) {
  const auto it = rt.expert_cache.slot_map.find(expert_key(layer, expert));
  return it == rt.expert_cache.slot_map.end() ? -1 : static_cast<int64_t>(it->second);
}

std::FILE* expert_trace_file() {
  // The static is initialised on the first call only; an unset or empty variable leaves tracing
  // off for the whole process.
  static std::FILE* file = [] {
    const char* path = std::getenv("TEMBRISOL_EXPERT_TRACE");
    return path != nullptr && path[0] != '\0' ? std::fopen(path, "wb") : nullptr;
  }();
  return file;
}

ExpertUsage& note_expert_access(NativeRuntime& rt, uint32_t layer, uint32_t expert) {
  ExpertCache& cache = rt.expert_cache;
  const uint64_t experts = rt.model->config.expert_count;
  const uint64_t index = static_cast<uint64_t>(layer) * experts + expert;
  // Throws before any accounting, so a bad expert changes no count.
  if (expert >= experts || index >= cache.usage.size()) {
    throw std::runtime_error("native Qwen expert usage index is out of range");
  }
  // During prefill the active sequence also counts its own expert use, but only when its array is
  // sized layers x experts; otherwise that part is skipped.
  if (!rt.phase.decode_phase && rt.slots.active_slot < rt.slots.sequence_slots.size()) {
    SequenceSlot& slot = rt.slots.sequence_slots[rt.slots.active_slot];
    if (slot.prompt_expert_counts.size() == rt.layers.size() * experts) {
      uint32_t& c = slot.prompt_expert_counts[index];
      if (c != kCountLimit) c += 1;
      // The total keeps counting even after the per-expert count saturates.
      slot.prompt_expert_total += 1;
    }
  }
  // One 8-byte record per access, layer then expert, in host byte order.
  if (std::FILE* trace = expert_trace_file()) {
    const uint32_t record[2] = {layer, expert};
    std::fwrite(record, sizeof record, 1, trace);
  }
  // The clock rises once per access, so each access gets a new, larger tick, and the decay test
  // uses the new value.
  cache.clock += 1;
  ExpertUsage& entry = cache.usage[index];
  if (entry.count != kCountLimit) entry.count += 1;
  entry.tick = cache.clock;
  // Halving as (count + 1) / 2 in 64 bits: 7 becomes 4, 2 becomes 1, and 0 and 1 stay. The entry
  // returned was bumped first and may come back halved.
  if (cache.clock % kDecayPeriod == 0) {
    for (ExpertUsage& u : cache.usage) {
      if (u.count > 1) u.count = static_cast<uint32_t>((static_cast<uint64_t>(u.count) + 1) / 2);
    }
  }
  return entry;
}

// Refusals go in this order: latched residency (accounted only when record is set), then CPU
// experts or prefill (always accounted, counted as skipped), then a whole-layer plan, then the
// layer's free slot or a victim.
int64_t admit_expert(NativeRuntime& rt, uint32_t layer, uint32_t expert, bool compare, bool record) {
  RuntimeCounters::Experts& k = rt.counters.experts;
  ExpertCache& cache = rt.expert_cache;
  if (rt.phase.residency_latched) {
    if (record) note_expert_access(rt, layer, expert);
    k.admissions_while_latched += 1;
    return -1;
  }
  if (rt.moe_mode == kMoeCpu || !rt.phase.decode_phase) {
    note_expert_access(rt, layer, expert);
    k.skipped += 1;
    return -1;
  }
  if (record) note_expert_access(rt, layer, expert);
  std::vector<ExpertCacheSlot>& slots = cache.slots;
  const uint64_t S = slots.size();
  const std::vector<int32_t>& whole = rt.expert_plan.whole_layer_bases;
  // Under a whole-layer plan a layer with a base owns the run from that base (slot = base +
  // expert, never evicted). A layer whose base is negative, or lies past the table, is refused.
  if (!whole.empty()) {
    if (layer < whole.size() && whole[layer] >= 0) {
      const uint64_t slot = static_cast<uint64_t>(whole[layer]) + expert;
      if (slot >= S) throw std::runtime_error("native Laguna whole-layer expert slot is out of range");
      return static_cast<int64_t>(slot);
    }
    k.refused += 1;
    return -1;
  }
  const uint64_t layers = rt.layers.size();
  // Slots are shared among layers in integer proportion: with 10 slots and 3 layers, layer 0 gets
  // [0,3), layer 1 [3,6) and layer 2 [6,10).
  const uint64_t begin = layers == 0 ? 0 : static_cast<uint64_t>(layer) * S / layers;
  const uint64_t end = layers == 0 ? 0 : (static_cast<uint64_t>(layer) + 1) * S / layers;
  if (begin >= end) throw std::runtime_error("native Qwen layer has no expert cache slots");
  for (uint64_t i = begin; i < end; ++i) {
    ExpertCacheSlot& s = slots[i];
    if (s.resident || referenced(cache, s)) continue;
    s.seeded = 0;
    s.used = 0;
    // Stamping the step keeps a second miss in this step from being handed the same slot.
    s.step = cache.step;
    k.admissions += 1;
    return static_cast<int64_t>(i);
  }
  const uint64_t experts = rt.model->config.expert_count;
  const int64_t victim = choose_victim(slots, cache, begin, end, cache.usage, experts,
                                       [](const ExpertCacheSlot& s) { return s.seeded != 0 || s.pin_count != 0; });
  // The victim is protected only when every candidate is. A pinned victim is refused, while a
  // seeded, unpinned one can still be evicted.
  if (victim < 0 || slots[static_cast<size_t>(victim)].pin_count != 0) {
    k.refused += 1;
    return -1;
  }
  ExpertCacheSlot& v = slots[static_cast<size_t>(victim)];
  // When record was set, the candidate's count already includes this access. With
  // strict_admission, counts 4 against 4 refuse; without it they admit.
  if (compare) {
    const uint32_t c = usage_count(cache.usage, experts, expert_key(layer, expert));
    const uint32_t vc = usage_count(cache.usage, experts, v.key);
    const bool wins = rt.switches.strict_admission ? c > vc : c >= vc;
    if (!wins) {
      k.refused += 1;
      return -1;
    }
  }
  // A resident slot evicted before any use counts as a wasted fill.
  if (v.resident && !v.used) k.evicted_unused += 1;
  // The evicted expert's map entry goes now, so its lookups miss from here on.
  erase_key(cache.slot_map, v.key, static_cast<uint64_t>(victim));
  v.nvfp4_prepared = 0;
  v.seeded = 0;
  v.used = 0;
  v.step = cache.step;
  k.evictions += 1;
  k.admissions += 1;
  return victim;
}

// Unlike admit_expert, this has no whole-layer plan, never throws, always compares and protects
// only pinned slots. Zero slots or layers give -1 without touching any counter.
int64_t admit_value_expert(NativeRuntime& rt, uint32_t layer, uint32_t expert) {
  ValueExperts& t = rt.value_experts;
  auto& k = rt.counters.value_experts;
  const ExpertCache& cache = rt.expert_cache;
  const uint64_t S = t.slots.size();
  const uint64_t layers = rt.layers.size();
  if (S == 0 || layers == 0) return -1;
  const uint64_t begin = static_cast<uint64_t>(layer) * S / layers;
  const uint64_t end = (static_cast<uint64_t>(layer) + 1) * S / layers;
  // A layer with no share is refused silently here, where admit_expert throws.
  if (begin >= end) return -1;
  for (uint64_t i = begin; i < end; ++i) {
    ExpertCacheSlot& s = t.slots[i];
    if (s.resident || referenced(cache, s)) continue;
    s.used = 0;
    s.step = cache.step;
    k.admissions += 1;
    return static_cast<int64_t>(i);
  }
  const uint64_t experts = rt.model->config.value_expert_count;
  const int64_t victim = choose_victim(t.slots, cache, begin, end, t.usage, experts,
                                       [](const ExpertCacheSlot& s) { return s.pin_count != 0; });
  if (victim < 0 || t.slots[static_cast<size_t>(victim)].pin_count != 0) {
    k.rejections += 1;
    return -1;
  }
  ExpertCacheSlot& v = t.slots[static_cast<size_t>(victim)];
  const uint32_t c = usage_count(t.usage, experts, expert_key(layer, expert));
  const uint32_t vc = usage_count(t.usage, experts, v.key);
  if (!(rt.switches.strict_admission ? c > vc : c >= vc)) {
    k.rejections += 1;
    return -1;
  }
  erase_key(t.slot_map, v.key, static_cast<uint64_t>(victim));
  v.used = 0;
  v.step = cache.step;
  k.evictions += 1;
  k.admissions += 1;
  return victim;
}

void publish_expert_slot(NativeRuntime& rt, uint64_t slot, uint32_t layer, uint32_t expert) {
  ExpertCache& cache = rt.expert_cache;
  // at() throws for a slot index past the table.
  ExpertCacheSlot& s = cache.slots.at(slot);
  // A key the map still gives to another slot would leave two slots for one
  // expert; the newer fill wins and the older slot is freed.
  const uint64_t key = expert_key(layer, expert);
  const auto it = cache.slot_map.find(key);
  // The older slot only loses its resident flag; its map entry is overwritten just below.
  if (it != cache.slot_map.end() && it->second != slot && it->second < cache.slots.size()) {
    cache.slots[it->second].resident = 0;
  }
  s.key = key;
  s.resident = 1;
  s.nvfp4_prepared = 0;
  // Publishing takes a tick from the same clock as access counting.
  s.tick = ++cache.clock;
  s.step = cache.step;
  cache.slot_map[key] = slot;
}

// An out-of-range slot is ignored, and the map entry is dropped only if it still names this slot.
void abandon_expert_slot(NativeRuntime& rt, uint64_t slot) {
  ExpertCache& cache = rt.expert_cache;
  if (slot >= cache.slots.size()) return;
  ExpertCacheSlot& s = cache.slots[slot];
  erase_key(cache.slot_map, s.key, slot);
  s.resident = 0;
  s.nvfp4_prepared = 0;
  s.used = 0;
  s.seeded = 0;
}

// The pin count stops at zero. An unmapped key or a stale slot index is ignored.
void unpin_expert_slot(NativeRuntime& rt, uint32_t layer, uint32_t expert) {
  const auto it = rt.expert_cache.slot_map.find(expert_key(layer, expert));
  if (it == rt.expert_cache.slot_map.end() || it->second >= rt.expert_cache.slots.size()) return;
  uint32_t& pins = rt.expert_cache.slots[it->second].pin_count;
  if (pins != 0) pins -= 1;
}

void unpin_value_expert_slot(NativeRuntime& rt, uint32_t layer, uint32_t expert) {
  const auto it = rt.value_experts.slot_map.find(expert_key(layer, expert));
  if (it == rt.value_experts.slot_map.end() || it->second >= rt.value_experts.slots.size()) return;
  uint32_t& pins = rt.value_experts.slots[it->second].pin_count;
  if (pins != 0) pins -= 1;
}

}  // namespace tembrisol::v2
