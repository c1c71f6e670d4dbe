/*
 * Places experts in the device expert caches before decoding, chosen from the prompt's expert
 * counts, the usage baseline taken when the prompt began and the learned last-use ticks. The
 * routed seed ranks each expert layer's candidates with seed_candidate_before and interleaves the
 * layers by rank. For each expert it finds or admits a slot, copies the three slices into the host
 * workspace, and queues uploads that upload_cache_seed flushes on the main stream whenever the
 * staging fills and once at the end. The value-expert seed does the same per layer for value
 * experts, through its own staging and an event fence. Both keep slot keys, slot_map and ticks in
 * step with what they upload, and add to the cache-seed counters.
 */
#include "runtime/engine/cache_seed.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/numeric_settings.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Every failure here is a std::runtime_error carrying the fixed text.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Cap on the bytes an automatic seed uploads; reaching it stops the seed and counts in
// counters[1]. Explicit counts have no byte cap.
constexpr uint64_t kAutomaticByteLimit = 2147483648ull;
// An explicit seed count is clamped to this many experts per layer.
constexpr uint64_t kMaxSeedPerLayer = 256;

struct SeedRequest {
  int64_t count = 0;
  bool automatic = false;
};

// The environment setting, when set, supplies both the count and the automatic flag and the
// options are ignored; otherwise both come from the options, with any nonzero auto option meaning
// automatic.
SeedRequest seed_request(const NativeRuntime& rt) {
  SeedRequest r;
  if (const CacheSeedSetting s = prefill_cache_seed_setting(); s.set) {
    r.count = s.count;
    r.automatic = s.automatic;
    return r;
  }
  r.count = rt.options.prefill_cache_seed;
  r.automatic = rt.options.prefill_cache_seed_auto != 0;
  return r;
}

// The slots admission gives a layer (its share of the cache).
uint64_t layer_slot_range(const NativeRuntime& rt, uint64_t layer) {
  const uint64_t S = rt.expert_cache.slots.size();
  const uint64_t L = rt.layers.size();
  if (L == 0) return 0;
  // Splits the S slots over the L layers proportionally, so the shares sum to S. Example S=10,
  // L=3: layer 0 gets 3, layer 1 gets 6-3=3, layer 2 gets 10-6=4. The L==0 return avoids dividing
  // by zero.
  return (layer + 1) * S / L - layer * S / L;
}

struct SeedCounts {
  // placed counts experts uploaded by this seed, ready adds those already resident, bytes sums the
  // uploaded bundle sizes.
  uint64_t placed = 0, ready = 0, bytes = 0;
};

}  // namespace

// A strict ordering for std::sort: score 10 tick 5 sorts before score 10 tick 3, and equal score
// and tick fall back to the lower expert index.
bool seed_candidate_before(const SeedCandidate& a, const SeedCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.tick != b.tick) return a.tick > b.tick;
  return a.expert < b.expert;
}

void upload_cache_seed(std::vector<SeedUpload>& pending, const uint8_t* staging, NativeRuntime& rt) {
  if (pending.empty()) return;
  void* stream = rt.streams.main_stream;
  for (const SeedUpload& u : pending) {
    if (tembrisol_gpu_upload(reinterpret_cast<void*>(u.device), staging + u.offset, u.bytes, stream) != 0) {
      // The list is emptied before throwing, so a later flush does not resend the copies.
      pending.clear();
      fail("native Qwen prefill cache seed upload failed");
    }
  }
  pending.clear();
  // Reached only when the list was non-empty, so an empty flush never synchronises.
  if (tembrisol_gpu_stream_sync(stream) != 0) fail("native Qwen prefill cache seed synchronization failed");
}

void seed_prefill_expert_cache(NativeRuntime& rt, uint64_t max_new_tokens) {
  const SeedRequest request = seed_request(rt);
  ExpertCache& cache = rt.expert_cache;
  // No seed for Gemma 4, outside hybrid placement, without cache slots or device cache, or for an
  // explicit count below 1. These returns count nothing.
  if (rt.family.is_gemma4 || rt.moe_mode != kMoeHybrid || cache.slots.empty() || rt.expert_plan.cache == nullptr ||
      (!request.automatic && request.count < 1)) {
    return;
  }
  RuntimeCounters::CacheSeed& k = rt.counters.cache_seed;
  // counters[0] counts automatic seeds that were declined; explicit requests that do nothing are
  // not counted.
  const auto skip = [&] {
    if (request.automatic) k.counters[0] += 1;
  };
  // Once residency is latched the cache is left as it is.
  if (rt.phase.residency_latched) {
    skip();
    return;
  }
  const Clock::time_point start = Clock::now();
  const uint64_t L = rt.layers.size();
  const uint64_t E = rt.model->config.expert_count;
  const uint64_t used_per_token = rt.model->config.expert_used_count;
  const uint64_t S = cache.slots.size();
  // An empty vector the references bind to when there is no active slot.
  static const std::vector<uint32_t> kNone;
  const bool has_slot = rt.slots.active_slot < rt.slots.sequence_slots.size();
  const SequenceSlot* slot = has_slot ? &rt.slots.sequence_slots[rt.slots.active_slot] : nullptr;
  const std::vector<uint32_t>& baseline = slot != nullptr ? slot->prompt_usage_baseline : kNone;
  const std::vector<uint32_t>& prompt = slot != nullptr ? slot->prompt_expert_counts : kNone;
  const uint64_t total = slot != nullptr ? slot->prompt_expert_total : 0;
  // m is the highest baseline count of any expert in any layer.
  const uint32_t m = baseline.empty() ? 0 : *std::max_element(baseline.begin(), baseline.end());
  // The prompt's counts are used only when they cover every layer's experts and total at least 32
  // routings per layer per used expert. Example L=40, 8 used: total must reach 10240.
  const bool usable = L * used_per_token != 0 && total >= L * used_per_token * 32 && prompt.size() >= L * E;

  uint64_t g = 0;
  if (request.automatic) {
    const bool any_seeded =
        std::any_of(cache.slots.begin(), cache.slots.end(), [](const ExpertCacheSlot& s) { return s.seeded != 0; });
    // Without usable prompt counts the automatic seed declines when the baseline is weak (highest
    // count below 8) or a slot is already seeded.
    if (!usable && (m < 8 || any_seeded)) {
      skip();
      return;
    }
    // Automatic depth per layer: at most the layer's even share S/L, and at most 48 when 256 or
    // more tokens may follow, else 4. Example S=400, L=40, 512 new tokens: min(10, 48)=10.
    g = L == 0 ? 0 : std::min<uint64_t>(S / L, max_new_tokens >= 256 ? 48 : 4);
  } else {
    g = std::min<uint64_t>(static_cast<uint64_t>(request.count), kMaxSeedPerLayer);
  }
  if (g == 0) {
    skip();
    return;
  }

  // Every layer's best candidates, then interleaved by rank so that a stop
  // leaves all layers equally served.
  std::vector<std::vector<uint32_t>> ranked(L);
  uint64_t deepest = 0;
  for (uint64_t l = 0; l < L; ++l) {
    // Dense layers have no routed experts to seed.
    if (rt.layers[l].dense_ffn) continue;
    std::vector<SeedCandidate> candidates;
    for (uint64_t i = 0; i < E; ++i) {
      const uint64_t index = l * E + i;
      // Prompt counts weigh in only when usable; an expert with neither a prompt count nor a
      // baseline count is not a candidate.
      const uint64_t p = usable ? prompt[index] : 0;
      const uint64_t b = index < baseline.size() ? baseline[index] : 0;
      if (p == 0 && b == 0) continue;
      const uint64_t tick = index < cache.usage.size() ? cache.usage[index].tick : 0;
      // Score is 8 x prompt count plus baseline count; example prompt 3, baseline 5 gives 29.
      candidates.push_back({static_cast<uint32_t>(i), 8 * p + b, tick});
    }
    std::sort(candidates.begin(), candidates.end(), seed_candidate_before);
    // Each layer keeps at most g, its share of the slots, and as many as it has candidates.
    const uint64_t keep = std::min<uint64_t>({g, layer_slot_range(rt, l), candidates.size()});
    for (uint64_t r = 0; r < keep; ++r) ranked[l].push_back(candidates[r].expert);
    deepest = std::max(deepest, keep);
  }
  std::vector<std::pair<uint32_t, uint32_t>> order;
  // Rank 0 of every layer, then rank 1, and so on. Example layer 0 ranked a0,a1 and layer 1 ranked
  // b0: the order is (0,a0), (1,b0), (0,a1).
  for (uint64_t r = 0; r < deepest; ++r) {
    for (uint64_t l = 0; l < L; ++l) {
      if (r < ranked[l].size()) order.push_back({static_cast<uint32_t>(l), ranked[l][r]});
    }
  }
  if (order.empty()) {
    skip();
    return;
  }

  // Seeded flags of an earlier seed are cleared, so only this seed's slots end marked.
  for (ExpertCacheSlot& s : cache.slots) s.seeded = 0;
  uint8_t* staging = static_cast<uint8_t*>(rt.device.host_workspace);
  // Without a workspace the capacity is 0, and the first expert that needs uploading throws the
  // capacity error.
  const uint64_t capacity = staging == nullptr ? 0 : rt.device.host_workspace_bytes;
  std::vector<SeedUpload> pending;
  uint64_t offset = 0;
  SeedCounts done;
  for (const auto& [layer, expert] : order) {
    if (request.automatic && done.bytes >= kAutomaticByteLimit) {
      k.counters[1] += 1;
      break;
    }
    // An expert already in a slot is only marked seeded and counted ready; nothing is copied.
    const int64_t found = find_expert_slot(rt, layer, expert);
    if (found >= 0) {
      cache.slots[static_cast<size_t>(found)].seeded = 1;
      done.ready += 1;
      continue;
    }
    const int64_t admitted = admit_expert(rt, layer, expert, false, false);
    // No slot given: the expert is skipped and the seed goes on.
    if (admitted < 0) continue;
    const uint64_t index = static_cast<uint64_t>(admitted);
    const RoutedExpertTensors x = routed_expert_tensors(rt, rt.layers[layer]);
    const uint64_t size = x.bundle_bytes();
    // A bundle larger than the whole staging buffer can never fit, so the admitted slot is given
    // back and the queued copies are flushed before throwing.
    if (size > capacity) {
      abandon_expert_slot(rt, index);
      upload_cache_seed(pending, staging, rt);
      fail("native Qwen prefill cache seed expert exceeds staging capacity");
    }
    // The staging buffer is full: the queued copies are uploaded and synchronised before it is
    // overwritten from offset 0.
    if (capacity - offset < size) {
      upload_cache_seed(pending, staging, rt);
      offset = 0;
    }
    uint64_t at = offset;
    for (int role = 0; role < 3; ++role) {
      std::memcpy(staging + at, x.slice(role, expert), x.slice_bytes[role]);
      at += x.slice_bytes[role];
    }
    ExpertCacheSlot& target = cache.slots[index];
    // Evicting a resident expert removes its old key only while that key still maps to this slot,
    // so a mapping that points elsewhere stays.
    if (target.resident) {
      const auto it = cache.slot_map.find(target.key);
      if (it != cache.slot_map.end() && it->second == index) cache.slot_map.erase(it);
    }
    target.key = expert_key(layer, expert);
    target.resident = 1;
    target.seeded = 1;
    target.nvfp4_prepared = 0;
    target.pin_count = 0;
    // The tick comes from the cache's clock and marks the expert as the most recently used.
    target.tick = ++cache.clock;
    cache.slot_map[target.key] = index;
    // The slot's device address: the cache base plus index x slot_bytes.
    const uint64_t device = reinterpret_cast<uint64_t>(static_cast<uint8_t*>(rt.expert_plan.cache)) +
                            index * rt.expert_plan.slot_bytes;
    // offset here is still the start of this expert's bytes in the staging buffer.
    pending.push_back({device, offset, size});
    offset += size;
    done.placed += 1;
    done.ready += 1;
    done.bytes += size;
  }
  // The final flush; the counters grow only when the whole seed got through without throwing.
  upload_cache_seed(pending, staging, rt);
  k.experts += done.placed;
  k.seeded_slots += done.ready;
  k.bytes += done.bytes;
  k.ns += elapsed_ns(start);
}

uint64_t seed_value_expert_cache(NativeRuntime& rt) {
  ValueExperts& v = rt.value_experts;
  const uint64_t V = rt.model->config.value_expert_count;
  // No value slots, device cache, value experts or bundle size, or latched residency: nothing is
  // placed and 0 is returned.
  if (v.slots.empty() || v.cache == nullptr || V == 0 || v.bundle_bytes == 0 || rt.phase.residency_latched) {
    return 0;
  }
  const uint64_t S = v.slots.size();
  const uint64_t L = rt.layers.size();
  const uint64_t stride = v.bundle_bytes;
  uint8_t* staging = static_cast<uint8_t*>(v.staging);
  // The value staging holds value_expert_used_count bundles of stride bytes; without staging the
  // capacity is 0.
  const uint64_t capacity = staging == nullptr ? 0 : rt.model->config.value_expert_used_count * stride;
  void* stream = rt.streams.main_stream;
  uint64_t offset = 0, placed = 0;
  bool pending = false;
  // The staging area is reused only once the device has read what it holds.
  const auto fence = [&] {
    // Nothing queued since the last fence: no wait. Otherwise the event recorded on the main
    // stream is waited on, and only then is offset reset to 0.
    if (!pending) return;
    if (tembrisol_gpu_event_record(v.event, stream) != 0 || tembrisol_gpu_event_sync(v.event) != 0) {
      fail("native V2-Avoziri value-expert seed fence failed");
    }
    pending = false;
    offset = 0;
  };
  for (uint64_t l = 0; l < L; ++l) {
    const LayerPlan& plan = rt.layers[l];
    const int64_t tensor = plan.role(LayerRole::ValueExperts);
    if (tensor < 0) continue;
    const TensorRecord& record = rt.model->tensors.at(static_cast<size_t>(tensor));
    // One expert's share of the tensor; it must fit the slot stride, since slots are stride bytes
    // apart.
    const uint64_t slice = expert_slice_bytes(record, V);
    const uint8_t* first = tensor_data(*rt.model, record);
    if (slice > stride) fail("native V2-Avoziri value-expert seed upload failed");
    std::vector<SeedCandidate> candidates;
    for (uint64_t i = 0; i < V; ++i) {
      const uint64_t index = l * V + i;
      // Only experts with a learned count are candidates; the tick breaks ties between equal
      // counts.
      if (index >= v.usage.size() || v.usage[index].count == 0) continue;
      candidates.push_back({static_cast<uint32_t>(i), v.usage[index].count, v.usage[index].tick});
    }
    std::sort(candidates.begin(), candidates.end(), seed_candidate_before);
    // The same proportional split as layer_slot_range, over the value slots. The loop runs only
    // when L is nonzero, so the division is defined.
    const uint64_t range = (l + 1) * S / L - l * S / L;
    if (candidates.size() > range) candidates.resize(range);
    for (const SeedCandidate& c : candidates) {
      const uint64_t key = expert_key(l, c.expert);
      // A value expert that is already resident is left as it is and not counted.
      if (v.slot_map.count(key) != 0) continue;
      const int64_t admitted = admit_value_expert(rt, static_cast<uint32_t>(l), c.expert);
      if (admitted < 0) continue;
      const uint64_t index = static_cast<uint64_t>(admitted);
      ExpertCacheSlot& target = v.slots[index];
      if (target.resident) {
        const auto old = v.slot_map.find(target.key);
        if (old != v.slot_map.end() && old->second == index) v.slot_map.erase(old);
      }
      target.key = key;
      target.resident = 1;
      // Value slots take their ticks from the routed cache's clock, so both caches share one
      // ordering.
      target.tick = ++rt.expert_cache.clock;
      v.slot_map[key] = index;
      uint8_t* device = static_cast<uint8_t*>(v.cache) + index * stride;
      const uint8_t* source = first + c.expert * slice;
      // For layers whose experts are not registered, the slice is copied into staging first and
      // uploaded from there; registered layers upload straight from the model data.
      if (!plan.experts_registered) {
        if (capacity < stride) fail("native V2-Avoziri value-expert seed upload failed");
        // Each staged expert takes a full stride even though only slice bytes are copied; once
        // staging is full, the fence waits before it is reused.
        if (offset + stride > capacity) fence();
        std::memcpy(staging + offset, source, slice);
        source = staging + offset;
        offset += stride;
        pending = true;
      }
      if (tembrisol_gpu_upload(device, source, slice, stream) != 0) {
        fail("native V2-Avoziri value-expert seed upload failed");
      }
      placed += 1;
    }
  }
  // The last fence makes the device finish reading staging before the function returns.
  fence();
  rt.counters.cache_seed.seeded_slots += placed;
  return placed;
}

}  // namespace tembrisol::v2
