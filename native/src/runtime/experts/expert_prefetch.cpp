#include "runtime/experts/expert_prefetch.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/runtime_env.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr uint16_t kCounterLimit = 65535;
constexpr uint64_t kRing = 16;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

bool route_recurrence_enabled() {
  static const bool on = [] {
    const char* v = env_value("TEMBRISOL_ROUTE_RECURRENCE");
    return v != nullptr && v[0] != '0';
  }();
  return on;
}

uint32_t expert_count(const NativeRuntime& rt) { return static_cast<uint32_t>(rt.model->config.expert_count); }

// Pins only exist under device placement, where the prefetcher placed them.
bool pins_experts(const NativeRuntime& rt) { return rt.moe_mode == kMoeGpu; }

void unpin_all(NativeRuntime& rt, int32_t layer, const std::vector<uint32_t>& experts) {
  if (!pins_experts(rt) || layer < 0) return;
  for (uint32_t e : experts) unpin_expert_slot(rt, static_cast<uint32_t>(layer), e);
}

}  // namespace

std::vector<uint32_t> predict_next_layer(const NativeRuntime& rt, int32_t layer, const int32_t* ids, int32_t count,
                                         uint32_t limit) {
  std::vector<uint32_t> chosen;
  const uint64_t E = expert_count(rt);
  const std::vector<uint16_t>& table = rt.expert_cache.coactivation;
  if (layer < 0 || E == 0 || limit == 0 || static_cast<uint64_t>(layer + 1) >= rt.layers.size()) return chosen;
  const uint64_t base = static_cast<uint64_t>(layer) * E;
  if ((base + E) * E > table.size()) return chosen;
  std::vector<uint64_t> score(E, 0);
  for (int32_t j = 0; j < count; ++j) {
    const int32_t c = ids[j];
    if (c < 0 || static_cast<uint64_t>(c) >= E) continue;
    const uint16_t* row = table.data() + (base + static_cast<uint64_t>(c)) * E;
    for (uint64_t i = 0; i < E; ++i) score[i] += row[i];
  }
  for (uint32_t i = 0; i < E; ++i) {
    if (score[i] > 0) chosen.push_back(i);
  }
  const size_t keep = std::min<size_t>(limit, chosen.size());
  std::partial_sort(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(keep), chosen.end(),
                    [&](uint32_t a, uint32_t b) { return score[a] != score[b] ? score[a] > score[b] : a < b; });
  chosen.resize(keep);
  return chosen;
}

void prefetch_next_layer_experts(NativeRuntime& rt, ExpertPrefetchState& state, int32_t a, const int32_t* r,
                                 int32_t count) {
  const uint32_t N = rt.options.next_layer_prefetch;
  const uint64_t E = expert_count(rt);
  std::vector<uint16_t>& table = rt.expert_cache.coactivation;
  if (N == 0 || E == 0 || count <= 0 || table.empty() || a < 0) return;
  RuntimeCounters::Experts& k = rt.counters.experts;

  if (state.last_layer != -1) {
    if (a != 0 && a == state.last_layer + 1) {
      for (uint32_t d : state.prefetched) {
        if (std::find(r, r + count, static_cast<int32_t>(d)) != r + count) k.prefetched_used += 1;
      }
      unpin_all(rt, a, state.prefetched);
      const uint64_t base = static_cast<uint64_t>(a - 1) * E;
      if ((base + E) * E <= table.size()) {
        for (int32_t x : state.routed) {
          if (x < 0 || static_cast<uint64_t>(x) >= E) continue;
          for (int32_t j = 0; j < count; ++j) {
            const int32_t y = r[j];
            if (y < 0 || static_cast<uint64_t>(y) >= E) continue;
            uint16_t& counter = table[(base + static_cast<uint64_t>(x)) * E + static_cast<uint64_t>(y)];
            if (counter != kCounterLimit) counter += 1;
            k.coactivation_updates += 1;
          }
        }
      }
    } else {
      // A new token or a skipped layer: nothing to learn, pins go.
      unpin_all(rt, state.last_layer + 1, state.prefetched);
    }
  }
  state.routed.assign(r, r + count);
  state.last_layer = a;
  state.prefetched.clear();
  if (static_cast<uint64_t>(a) + 1 >= rt.layers.size()) return;

  const uint32_t next = static_cast<uint32_t>(a + 1);
  const LayerPlan& plan = rt.layers[next];
  const bool device = rt.moe_mode == kMoeGpu;
  bool uploaded = false;
  for (uint32_t e : predict_next_layer(rt, a, r, count, N)) {
    state.prefetched.push_back(e);
    k.prefetch_rounds += 1;
    const int64_t found = find_expert_slot(rt, next, e);
    if (found >= 0) {
      if (device) rt.expert_cache.slots[static_cast<size_t>(found)].pin_count += 1;
      continue;
    }
    if (plan.dense_ffn) continue;
    const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
    if (!plan.experts_registered) {
      k.prefetch_bytes += x.bundle_bytes();
      continue;
    }
    if (!device || rt.expert_cache.slots.empty() || rt.expert_plan.cache == nullptr) continue;
    const int64_t slot = admit_expert(rt, next, e, true, false);
    if (slot < 0) continue;
    uint8_t* target = static_cast<uint8_t*>(rt.expert_plan.cache) + static_cast<uint64_t>(slot) * rt.expert_plan.slot_bytes;
    for (int role = 0; role < 3; ++role) {
      if (tembrisol_gpu_upload(target, x.slice(role, e), x.slice_bytes[role], rt.streams.prefetch_stream) != 0) {
        abandon_expert_slot(rt, static_cast<uint64_t>(slot));
        fail("native Qwen GPU prefetch DMA upload failed");
      }
      target += x.slice_bytes[role];
      k.prefetch_bytes += x.slice_bytes[role];
    }
    publish_expert_slot(rt, static_cast<uint64_t>(slot), next, e);
    rt.expert_cache.slots[static_cast<size_t>(slot)].pin_count += 1;
    uploaded = true;
  }
  if (uploaded) {
    if (tembrisol_gpu_event_record(rt.streams.prefetch_event, rt.streams.prefetch_stream) != 0) {
      fail("native Qwen prefetch event record failed");
    }
    rt.phase.prefetch_pending = 1;
    rt.phase.prefetch_layer = static_cast<int32_t>(next);
  }
}

void release_prefetch_pins(NativeRuntime& rt, ExpertPrefetchState& state) {
  if (state.last_layer != -1) unpin_all(rt, state.last_layer + 1, state.prefetched);
  state.prefetched.clear();
  state.routed.clear();
  state.last_layer = -1;
}

void record_route_recurrence(NativeRuntime& rt, RouteRecurrenceState& state, int32_t p, const int32_t* r,
                             int32_t count) {
  if (!route_recurrence_enabled()) return;
  const uint64_t layers = rt.layers.size();
  if (layers == 0 || p < 0 || static_cast<uint64_t>(p) >= layers || count <= 0) return;
  const uint64_t width = std::max<uint64_t>(static_cast<uint64_t>(count), rt.model->config.expert_used_count);
  if (width != state.width) {
    state.width = width;
    state.ring_entries.assign(layers * kRing * width, -1);
    state.ring_sizes.assign(layers * kRing, 0);
    state.ring_head.assign(layers, 0);
    state.ring_fill.assign(layers, 0);
  }
  std::array<uint64_t, 8>& k = rt.counters.experts.route_recurrence;
  const uint64_t layer = static_cast<uint64_t>(p);
  const uint64_t fill = state.ring_fill[layer];
  const auto set_at = [&](uint64_t s) { return state.ring_entries.data() + (layer * kRing + s) * width; };
  if (fill > 0) {
    k[0] += 1;
    const uint64_t head = state.ring_head[layer];
    const uint64_t recent = (head + kRing - 1) % kRing;
    for (int32_t j = 0; j < count; ++j) {
      const int32_t e = r[j];
      if (e < 0) continue;
      k[1] += 1;
      bool previous = false, window = false;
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
  const uint64_t stored = std::min<uint64_t>({static_cast<uint64_t>(count), width, 255});
  std::copy(r, r + stored, set_at(head));
  state.ring_sizes[layer * kRing + head] = static_cast<uint8_t>(stored);
  state.ring_head[layer] = static_cast<uint8_t>((head + 1) % kRing);
  state.ring_fill[layer] = static_cast<uint8_t>(std::min<uint64_t>(fill + 1, kRing));
}

}  // namespace tembrisol::v2
