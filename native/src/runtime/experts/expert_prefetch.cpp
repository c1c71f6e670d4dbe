/*
 * Learns, for each pair of consecutive layers, 16-bit co-activation counts between the experts
 * routed at one layer and those routed at the next, and uses them right after a layer is routed to
 * choose likely experts of the following layer. PrefetchTables lets one body serve both the routed
 * experts and the value experts. Each prefetcher first calls release_and_learn, which drops the
 * previous prediction's pins, learns only when this call directly follows the previous layer, and
 * stores this layer's routes in ExpertPrefetchState. It then predicts, pins resident experts,
 * admits and uploads missing ones on the prefetch stream, and records an event if anything was
 * uploaded. release_prefetch_pins resets that state, and record_route_recurrence separately keeps
 * a ring of recent route sets per layer and counts how often ids repeat.
 */
#include "runtime/experts/expert_prefetch.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "platform/environment.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Saturation point of each co-activation counter: the uint16_t maximum, so a counter stops at
// 65535 instead of wrapping to 0.
constexpr uint16_t kCounterLimit = 65535;
// Number of route sets kept per layer by the recurrence ring; all head and slot arithmetic below
// is modulo this value.
constexpr uint64_t kRing = 16;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool route_recurrence_enabled() {
  // The environment is read once per process. Any value whose first character is not '0' turns the
  // feature on, and an unset variable leaves it off: "1" and "yes" enable it, "0" and "00" do not.
  static const bool on = [] {
    const char* v = env_value("TEMBRISOL_ROUTE_RECURRENCE");
    return v != nullptr && v[0] != '0';
  }();
  return on;
}

uint32_t expert_count(const NativeRuntime& rt) { return static_cast<uint32_t>(rt.model->config.expert_count); }

// Pins only exist under device placement, where the prefetcher placed them.
bool pins_experts(const NativeRuntime& rt) { return rt.moe_mode == kMoeGpu; }

// What differs between the routed experts and the value experts: the
// co-activation table, the cache and its counters.
struct PrefetchTables {
  // Layout: for source layer L, row x holds E counters for the experts y of layer L + 1, at index
  // (L * E + x) * E + y.
  std::vector<uint16_t>* coactivation = nullptr;
  uint64_t experts = 0;
  std::vector<ExpertCacheSlot>* slots = nullptr;
  std::unordered_map<uint64_t, uint64_t>* slot_map = nullptr;
  // predictions counts predicted experts, hits counts predicted experts that were then routed, and
  // pairs counts learning increments.
  uint64_t* predictions = nullptr;
  uint64_t* hits = nullptr;
  uint64_t* pairs = nullptr;  // null: not counted
};

// Routed experts: predictions go to prefetch_rounds, hits to prefetched_used and pairs to
// coactivation_updates.
PrefetchTables routed_tables(NativeRuntime& rt) {
  RuntimeCounters::Experts& k = rt.counters.experts;
  return {&rt.expert_cache.coactivation, expert_count(rt), &rt.expert_cache.slots, &rt.expert_cache.slot_map,
          &k.prefetch_rounds, &k.prefetched_used, &k.coactivation_updates};
}

// Value experts: index 0 counts predictions and index 1 counts hits; the value prefetcher adds
// bytes to index 2. Pairs are not counted.
PrefetchTables value_tables(NativeRuntime& rt) {
  auto& k = rt.counters.value_experts.prefetch;
  return {&rt.value_experts.coactivation, rt.model->config.value_expert_count, &rt.value_experts.slots,
          &rt.value_experts.slot_map, &k[0], &k[1], nullptr};
}

// Returns -1 both for an unknown key and for a map entry pointing past the slot vector, so callers
// can index slots without further checks.
int64_t find_slot(const PrefetchTables& t, uint32_t layer, uint32_t expert) {
  const auto it = t.slot_map->find(expert_key(layer, expert));
  return it == t.slot_map->end() || it->second >= t.slots->size() ? -1 : static_cast<int64_t>(it->second);
}

// Undoes one pin per listed expert that is still cached at the layer, never below zero. It does
// nothing without device placement or when the layer is negative.
void unpin_all(NativeRuntime& rt, const PrefetchTables& t, int32_t layer, const std::vector<uint32_t>& experts) {
  if (!pins_experts(rt) || layer < 0) return;
  for (uint32_t e : experts) {
    const int64_t slot = find_slot(t, static_cast<uint32_t>(layer), e);
    if (slot < 0) continue;
    uint32_t& pins = (*t.slots)[static_cast<size_t>(slot)].pin_count;
    if (pins != 0) pins -= 1;
  }
}

// Adds up the source rows of all valid ids, keeps the experts with a nonzero score, and keeps the
// top `limit` of them. Example with E = 4 and ids {1, 3}: row 1 = {0,2,0,5} and row 3 = {0,3,1,0}
// give scores {0,5,1,5}, so the candidates are {1,2,3}. With limit 2 the result is {1,3}, because
// the tie at 5 goes to the lower index.
std::vector<uint32_t> predict(const PrefetchTables& t, uint64_t layers, int32_t layer, const int32_t* ids,
                              int32_t count, uint32_t limit) {
  std::vector<uint32_t> chosen;
  const uint64_t E = t.experts;
  const std::vector<uint16_t>& table = *t.coactivation;
  // The last layer has no successor, so layer + 1 >= layers yields nothing.
  if (layer < 0 || E == 0 || limit == 0 || static_cast<uint64_t>(layer) + 1 >= layers) return chosen;
  const uint64_t base = static_cast<uint64_t>(layer) * E;
  // The table must cover all E rows of this layer; if it does not, nothing is predicted instead of
  // reading past the table.
  if ((base + E) * E > table.size()) return chosen;
  std::vector<uint64_t> score(E, 0);
  for (int32_t j = 0; j < count; ++j) {
    const int32_t c = ids[j];
    // Ids outside [0, E), such as -1 padding, contribute nothing.
    if (c < 0 || static_cast<uint64_t>(c) >= E) continue;
    const uint16_t* row = table.data() + (base + static_cast<uint64_t>(c)) * E;
    for (uint64_t i = 0; i < E; ++i) score[i] += row[i];
  }
  // Experts with a score of zero are never candidates, so fewer than `limit` may be returned.
  for (uint32_t i = 0; i < E; ++i) {
    if (score[i] > 0) chosen.push_back(i);
  }
  const size_t keep = std::min<size_t>(limit, chosen.size());
  // Only the first `keep` positions are ordered. The comparator is a total order, so the result is
  // deterministic.
  std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(keep), chosen.end(),
                    [&](uint32_t a, uint32_t b) { return score[a] != score[b] ? score[a] > score[b] : a < b; });
  chosen.resize(keep);
  return chosen;
}

// Steps 1 to 3 of both prefetchers: false when prefetching is off. Releases
// the last prediction's pins, learns the co-activations of a layer that
// follows the last one, and records this layer's routes.
bool release_and_learn(NativeRuntime& rt, const PrefetchTables& t, ExpertPrefetchState& state, int32_t a,
                       const int32_t* r, int32_t count) {
  const uint64_t E = t.experts;
  std::vector<uint16_t>& table = *t.coactivation;
  // Returns false without touching the state when prefetching is off (next_layer_prefetch is 0) or
  // the input is empty or negative, so earlier pins stay in place.
  if (rt.options.next_layer_prefetch == 0 || E == 0 || count <= 0 || table.empty() || a < 0) return false;
  if (state.last_layer != -1) {
    // Hits and learning need the direct successor of the recorded layer, because the stored
    // prediction and routes refer to it.
    if (a == state.last_layer + 1) {
      for (uint32_t d : state.prefetched) {
        if (std::find(r, r + count, static_cast<int32_t>(d)) != r + count) *t.hits += 1;
      }
      // The pins were placed at layer a (last_layer + 1) and are released there.
      unpin_all(rt, t, a, state.prefetched);
      // Counts run from layer a - 1 (rows x, the stored routes) to layer a (columns y, the current
      // routes).
      const uint64_t base = static_cast<uint64_t>(a - 1) * E;
      if ((base + E) * E <= table.size()) {
        for (int32_t x : state.routed) {
          if (x < 0 || static_cast<uint64_t>(x) >= E) continue;
          for (int32_t j = 0; j < count; ++j) {
            const int32_t y = r[j];
            if (y < 0 || static_cast<uint64_t>(y) >= E) continue;
            // Every (earlier, current) pair is counted, duplicates included: routed {2,5} and r
            // {1,2,3} give 6 increments.
            uint16_t& counter = table[(base + static_cast<uint64_t>(x)) * E + static_cast<uint64_t>(y)];
            if (counter != kCounterLimit) counter += 1;
            // The pair is counted even when its counter was already saturated.
            if (t.pairs != nullptr) *t.pairs += 1;
          }
        }
      }
    } else {
      // A new token or a skipped layer: nothing to learn, pins go.
      unpin_all(rt, t, state.last_layer + 1, state.prefetched);
    }
  }
  // Stores this layer's routes so the call for a + 1 can learn from them. Clearing prefetched
  // makes the caller's pushes describe only the new prediction.
  state.routed.assign(r, r + count);
  state.last_layer = a;
  state.prefetched.clear();
  return true;
}

void mark_pending(NativeRuntime& rt, void* event, uint8_t& pending, int32_t& pending_layer, uint32_t layer,
                  const char* failure) {
  // Throws before setting the flag. The event covers all uploads queued so far on the prefetch
  // stream, and pending_layer says which layer they fill.
  if (tembrisol_gpu_event_record(event, rt.streams.prefetch_stream) != 0) fail(failure);
  pending = 1;
  pending_layer = static_cast<int32_t>(layer);
}

}  // namespace

// Selection only: no learning, pinning or upload.
std::vector<uint32_t> predict_next_layer(const NativeRuntime& rt, int32_t layer, const int32_t* ids, int32_t count,
                                         uint32_t limit) {
  // predict only reads the tables.
  return predict(routed_tables(const_cast<NativeRuntime&>(rt)), rt.layers.size(), layer, ids, count, limit);
}

void prefetch_next_layer_experts(NativeRuntime& rt, ExpertPrefetchState& state, int32_t a, const int32_t* r,
                                 int32_t count) {
  const PrefetchTables t = routed_tables(rt);
  if (!release_and_learn(rt, t, state, a, r, count)) return;
  // For the last layer the routes are recorded, but there is no next layer to prefetch.
  if (static_cast<uint64_t>(a) + 1 >= rt.layers.size()) return;

  RuntimeCounters::Experts& k = rt.counters.experts;
  const uint32_t next = static_cast<uint32_t>(a + 1);
  const LayerPlan& plan = rt.layers[next];
  const bool device = pins_experts(rt);
  bool uploaded = false;
  // next_layer_prefetch acts both as the on switch and as the maximum number of experts per
  // prediction.
  for (uint32_t e : predict(t, rt.layers.size(), a, r, count, rt.options.next_layer_prefetch)) {
    // Every predicted expert is recorded, whether or not it ends up pinned or uploaded; the next
    // call releases them under layer `next`.
    state.prefetched.push_back(e);
    k.prefetch_rounds += 1;
    const int64_t found = find_expert_slot(rt, next, e);
    // A resident expert is only pinned, and only under device placement, so it stays in place
    // until the next call releases it.
    if (found >= 0) {
      if (device) rt.expert_cache.slots[static_cast<size_t>(found)].pin_count += 1;
      continue;
    }
    // A dense layer has no routed experts to fetch.
    if (plan.dense_ffn) continue;
    const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
    // Without registered experts nothing is copied; the bundle size is still added to
    // prefetch_bytes.
    if (!plan.experts_registered) {
      k.prefetch_bytes += x.bundle_bytes();
      continue;
    }
    // An upload needs device placement, cache slots and a cache allocation.
    if (!device || rt.expert_cache.slots.empty() || rt.expert_plan.cache == nullptr) continue;
    const int64_t slot = admit_expert(rt, next, e, true, false);
    // A negative slot means admission granted none, and the expert is skipped.
    if (slot < 0) continue;
    // The slot's base is cache + slot * slot_bytes. The gate, up and down slices are written back
    // to back in role order by advancing target.
    uint8_t* target = static_cast<uint8_t*>(rt.expert_plan.cache) + static_cast<uint64_t>(slot) * rt.expert_plan.slot_bytes;
    for (int role = 0; role < 3; ++role) {
      if (tembrisol_gpu_upload(target, x.slice(role, e), x.slice_bytes[role], rt.streams.prefetch_stream) != 0) {
        // The admitted slot is passed to abandon_expert_slot before the throw.
        abandon_expert_slot(rt, static_cast<uint64_t>(slot));
        fail("native Qwen GPU prefetch DMA upload failed");
      }
      target += x.slice_bytes[role];
      k.prefetch_bytes += x.slice_bytes[role];
    }
    // The slot is published only after all three uploads are queued, and pinned so it survives
    // until the next layer reads it.
    publish_expert_slot(rt, static_cast<uint64_t>(slot), next, e);
    rt.expert_cache.slots[static_cast<size_t>(slot)].pin_count += 1;
    uploaded = true;
  }
  // One event after the loop covers every upload made by this call.
  if (uploaded) {
    mark_pending(rt, rt.streams.prefetch_event, rt.phase.prefetch_pending, rt.phase.prefetch_layer, next,
                 "native Qwen prefetch event record failed");
  }
}

// Value experts come from one tensor with one slice per expert. The slot bookkeeping that
// admission helpers do for routed experts is done inline here.
void prefetch_next_layer_value_experts(NativeRuntime& rt, ExpertPrefetchState& state, int32_t a, const int32_t* r,
                                       int32_t count) {
  const PrefetchTables t = value_tables(rt);
  if (!release_and_learn(rt, t, state, a, r, count)) return;
  if (static_cast<uint64_t>(a) + 1 >= rt.layers.size()) return;
  const uint32_t next = static_cast<uint32_t>(a + 1);
  const LayerPlan& plan = rt.layers[next];
  const int64_t tensor = plan.role(LayerRole::ValueExperts);
  // If the next layer has no value-expert tensor there is nothing to fetch, but the routes were
  // still learned.
  if (tensor < 0) return;

  ValueExperts& v = rt.value_experts;
  auto& k = rt.counters.value_experts.prefetch;
  const TensorRecord& record = rt.model->tensors.at(static_cast<size_t>(tensor));
  // Expert e's slice starts at first + e * slice.
  const uint64_t slice = expert_slice_bytes(record, t.experts);
  const uint8_t* first = tensor_data(*rt.model, record);
  const bool device = pins_experts(rt);
  bool uploaded = false;
  for (uint32_t e : predict(t, rt.layers.size(), a, r, count, rt.options.next_layer_prefetch)) {
    state.prefetched.push_back(e);
    k[0] += 1;
    const int64_t found = find_slot(t, next, e);
    if (found >= 0) {
      if (device) v.slots[static_cast<size_t>(found)].pin_count += 1;
      continue;
    }
    if (!plan.experts_registered) {
      k[2] += slice;
      continue;
    }
    if (!device || v.slots.empty() || v.cache == nullptr) continue;
    const int64_t slot = admit_value_expert(rt, next, e);
    if (slot < 0) continue;
    ExpertCacheSlot& target = v.slots[static_cast<size_t>(slot)];
    // When a resident slot is reused, the old key is erased only if it still maps to this slot, so
    // another slot's mapping is not lost.
    if (target.resident) {
      const auto old = v.slot_map.find(target.key);
      if (old != v.slot_map.end() && old->second == static_cast<uint64_t>(slot)) v.slot_map.erase(old);
      target.resident = 0;
    }
    uint8_t* address = static_cast<uint8_t*>(v.cache) + static_cast<uint64_t>(slot) * v.bundle_bytes;
    if (tembrisol_gpu_upload(address, first + e * slice, slice, rt.streams.prefetch_stream) != 0) {
      fail("native V2-Avoziri prefetch DMA upload failed");
    }
    k[2] += slice;
    target.key = expert_key(next, e);
    target.resident = 1;
    // Advances rt.expert_cache.clock and stamps the slot with it.
    target.tick = ++rt.expert_cache.clock;
    target.pin_count += 1;
    // The mapping is visible as soon as the upload is queued; the prefetch event marks when the
    // bytes arrive.
    v.slot_map[target.key] = static_cast<uint64_t>(slot);
    uploaded = true;
  }
  if (uploaded) {
    mark_pending(rt, v.prefetch_event, v.prefetch_pending, v.prefetch_layer, next,
                 "native V2-Avoziri prefetch event record failed");
  }
}

void release_prefetch_pins(NativeRuntime& rt, ExpertPrefetchState& state) {
  // The last prediction was pinned at layer last_layer + 1. Without a recorded layer there is
  // nothing to unpin.
  if (state.last_layer != -1) unpin_all(rt, routed_tables(rt), state.last_layer + 1, state.prefetched);
  state.prefetched.clear();
  state.routed.clear();
  state.last_layer = -1;
}

void record_route_recurrence(NativeRuntime& rt, RouteRecurrenceState& state, int32_t p, const int32_t* r,
                             int32_t count) {
  if (!route_recurrence_enabled()) return;
  const uint64_t layers = rt.layers.size();
  if (layers == 0 || p < 0 || static_cast<uint64_t>(p) >= layers || count <= 0) return;
  // Width = max(count, expert_used_count); any change resets every ring, because it changes the
  // stride of ring_entries. For example, calls with count 8 and then count 10, with 8 experts
  // used, reset the rings at the second call.
  const uint64_t width = std::max<uint64_t>(static_cast<uint64_t>(count), rt.model->config.expert_used_count);
  if (width != state.width) {
    state.width = width;
    // -1 marks unused positions of a set.
    state.ring_entries.assign(layers * kRing * width, -1);
    state.ring_sizes.assign(layers * kRing, 0);
    state.ring_head.assign(layers, 0);
    state.ring_fill.assign(layers, 0);
  }
  // Counter meanings: 0 calls with history, 1 ids checked, 2 ids in the previous set, 3 ids in any
  // kept set, 4 sum of distinct ids in the window, 5 ids resident in the cache, 6 non-resident ids
  // inside the window, 7 ids neither resident nor in the window.
  std::array<uint64_t, 8>& k = rt.counters.experts.route_recurrence;
  const uint64_t layer = static_cast<uint64_t>(p);
  const uint64_t fill = state.ring_fill[layer];
  const auto set_at = [&](uint64_t s) { return state.ring_entries.data() + (layer * kRing + s) * width; };
  if (fill > 0) {
    k[0] += 1;
    const uint64_t head = state.ring_head[layer];
    // head is the next slot to write, so the newest set is one before it: head 0 gives recent 15.
    const uint64_t recent = (head + kRing - 1) % kRing;
    for (int32_t j = 0; j < count; ++j) {
      const int32_t e = r[j];
      if (e < 0) continue;
      k[1] += 1;
      bool previous = false, window = false;
      // Walks from the newest set back over `fill` sets and stops at the first match; back 0 is
      // the previous call's set.
      for (uint64_t back = 0; back < fill; ++back) {
        const uint64_t s = (recent + kRing - back) % kRing;
        const int32_t* set = set_at(s);
        const uint8_t size = state.ring_sizes[layer * kRing + s];
        if (std::find(set, set + size, e) != set + size) {
          window = true;
          if (back == 0) previous = true;
          break;
        }
      }
      if (previous) k[2] += 1;
      if (window) k[3] += 1;
      if (find_expert_slot(rt, static_cast<uint32_t>(p), static_cast<uint32_t>(e)) >= 0) {
        k[5] += 1;
      } else if (window) {
        k[6] += 1;
      } else {
        k[7] += 1;
      }
    }
    // Distinct ids are collected across the whole window with a linear search for each id.
    std::vector<int32_t> distinct;
    for (uint64_t back = 0; back < fill; ++back) {
      const uint64_t s = (recent + kRing - back) % kRing;
      const int32_t* set = set_at(s);
      const uint8_t size = state.ring_sizes[layer * kRing + s];
      for (uint8_t i = 0; i < size; ++i) {
        if (std::find(distinct.begin(), distinct.end(), set[i]) == distinct.end()) distinct.push_back(set[i]);
      }
    }
    k[4] += distinct.size();
  }
  const uint64_t head = state.ring_head[layer];
  // The stored count is capped by width and by 255, because ring_sizes holds uint8_t.
  const uint64_t stored = std::min<uint64_t>({static_cast<uint64_t>(count), width, 255});
  std::copy(r, r + stored, set_at(head));
  state.ring_sizes[layer * kRing + head] = static_cast<uint8_t>(stored);
  state.ring_head[layer] = static_cast<uint8_t>((head + 1) % kRing);
  // fill saturates at kRing, after which each write overwrites the oldest set.
  state.ring_fill[layer] = static_cast<uint8_t>(std::min<uint64_t>(fill + 1, kRing));
}

}  // namespace tembrisol::v2
