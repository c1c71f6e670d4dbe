// The routed-expert cache of a DeepSeek4 workspace: which experts of a layer
// are kept on the device (admitted at their second sighting, evicting the
// least seen and then the least recently used), and the grouped launch that
// serves a token's cached experts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "deepseek4/gpu_workspace.h"
#include "deepseek4/runtime.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// The group block at the start of the batch output: gate, up and down
// addresses and the routing weights of up to eight experts.
struct GroupBlock {
  // These are device addresses of each grouped expert's gate slice, stored as 64-bit integers for
  // the kernels.
  unsigned long long gate[kDeepseek4CacheGroup];
  unsigned long long up[kDeepseek4CacheGroup];
  unsigned long long down[kDeepseek4CacheGroup];
  // The routing weight of each grouped expert, handed to the accumulate kernel.
  float weights[kDeepseek4CacheGroup];
};
// 3 x 8 x 8 + 8 x 4 = 224 bytes for a group of eight. The kernels locate each array through
// offsetof into this layout.
static_assert(sizeof(GroupBlock) == 224, "the kernels read the block at fixed offsets");

// Counts the sightings of a layer-expert key, saturating at the uint32 maximum instead of wrapping
// to 0. It returns the new count, which is 1 on a first sighting.
uint32_t bump_seen(Deepseek4ExpertCache& cache, uint64_t key) {
  uint32_t& count = cache.seen[key];
  if (count != std::numeric_limits<uint32_t>::max()) count += 1;
  return count;
}

struct ExpertSlices {
  const uint8_t* data[3];
  uint64_t bytes[3];
};

// An expert's gate, up and down matrices are its slice of each stacked tensor. data points expert
// x slice bytes into each stack.
ExpertSlices expert_slices(const Deepseek4Runtime& rt, const Deepseek4Layer& l, uint32_t expert) {
  ExpertSlices s{};
  const int64_t stacks[3] = {l.ffn_gate_exps, l.ffn_up_exps, l.ffn_down_exps};
  for (int i = 0; i < 3; ++i) {
    const TensorRecord& t = deepseek4_tensor(rt, stacks[i]);
    s.bytes[i] = expert_slice_bytes(t, rt.experts);
    s.data[i] = tensor_data(*rt.model, t) + s.bytes[i] * expert;
  }
  return s;
}

}  // namespace

// Picks the slot in the layer's range [first, first + slots_per_layer) for a missed expert, or -1.
// A first sighting (count 1) is never admitted, and an unused slot is taken at once. Otherwise the
// victim is the least-seen slot not used after busy_after, with ties going to the oldest last_use.
// The newcomer replaces it only if seen more often: count 3 evicts a victim seen 2 times, but not
// one seen 3.
int64_t deepseek4_cache_admission_slot(const Deepseek4ExpertCache& cache, uint64_t first, uint32_t count,
                                       uint64_t busy_after) {
  if (count <= 1) return -1;
  const uint64_t end = first + cache.slots_per_layer;
  // An empty per-layer range, or one running past the slot table, admits nothing.
  if (cache.slots_per_layer == 0 || end > cache.slots.size()) return -1;
  for (uint64_t s = first; s < end; ++s) {
    if (cache.slots[s].used == 0) return static_cast<int64_t>(s);
  }
  uint64_t victim = first;
  uint32_t victim_seen = std::numeric_limits<uint32_t>::max();
  uint64_t victim_tick = std::numeric_limits<uint64_t>::max();
  bool found = false;
  for (uint64_t s = first; s < end; ++s) {
    // A last_use greater than busy_after means the current token touched this slot.
    if (cache.slots[s].last_use > busy_after) continue;
    const auto it = cache.seen.find(cache.slots[s].key);
    // A key missing from seen counts as 0 sightings.
    const uint32_t seen = it != cache.seen.end() ? it->second : 0;
    if (seen < victim_seen || (seen == victim_seen && cache.slots[s].last_use < victim_tick)) {
      victim = s;
      victim_seen = seen;
      victim_tick = cache.slots[s].last_use;
      found = true;
    }
  }
  return found && count > victim_seen ? static_cast<int64_t>(victim) : -1;
}

void run_deepseek4_cached_experts(Deepseek4Runtime& rt, uint32_t layer_index, const Deepseek4Layer& layer,
                                  Deepseek4Activations& act) {
  // expert_done[k] = 1 marks the routed entries served here. All entries are cleared first, so
  // every early return leaves none marked.
  std::fill(act.expert_done.begin(), act.expert_done.end(), uint8_t{0});
  if (rt.gpu.enabled == 0 || rt.top_k == 0) return;
  Deepseek4DeviceState& s = *rt.gpu.state;
  Deepseek4ExpertCache& cache = s.cache;
  if (cache.arena == nullptr || cache.slots_per_layer == 0) return;
  // Only layers with IQ1_S gate and up stacks and an IQ3_XXS down stack use the cache; other
  // layers return with nothing served.
  if (deepseek4_tensor(rt, layer.ffn_gate_exps).type != GgmlType::IQ1_S ||
      deepseek4_tensor(rt, layer.ffn_up_exps).type != GgmlType::IQ1_S ||
      deepseek4_tensor(rt, layer.ffn_down_exps).type != GgmlType::IQ3_XXS) {
    return;
  }

  GroupBlock block{};
  uint32_t n = 0;
  // Slots served or filled by this token are not evicted by a later expert
  // of the same token (the launch below still reads them).
  const uint64_t busy_after = cache.tick;
  // Layer L owns the slots starting at L x slots_per_layer.
  const uint64_t first = static_cast<uint64_t>(layer_index) * cache.slots_per_layer;
  auto* arena = static_cast<uint8_t*>(cache.arena);
  for (uint32_t k = 0; k < rt.top_k; ++k) {
    const auto expert = static_cast<uint32_t>(act.expert_ids[k]);
    // The layer goes in the high 32 bits and the expert in the low 32 bits: layer 2, expert 5
    // gives (2 << 32) | 5.
    const uint64_t key = static_cast<uint64_t>(layer_index) << 32 | expert;
    const auto hit = cache.slot_map.find(key);
    if (hit != cache.slot_map.end()) {
      if (n == kDeepseek4CacheGroup) {
        // The group block is full: the host computes this one.
        bump_seen(cache, key);
        continue;
      }
      cache.hits += 1;
      bump_seen(cache, key);
      Deepseek4CacheSlot& slot = cache.slots[hit->second];
      // tick advances on every hit and fill. So last_use orders slots by recency, and every slot
      // touched by this token ends above busy_after.
      cache.tick += 1;
      slot.last_use = cache.tick;
      const ExpertSlices slices = expert_slices(rt, layer, expert);
      // A slot holds gate, up and down back to back: up starts after the gate bytes, and down
      // after gate plus up.
      const uint8_t* gate = arena + static_cast<uint64_t>(hit->second) * cache.slot_bytes;
      block.gate[n] = reinterpret_cast<uintptr_t>(gate);
      block.up[n] = reinterpret_cast<uintptr_t>(gate + slices.bytes[0]);
      block.down[n] = reinterpret_cast<uintptr_t>(gate + slices.bytes[0] + slices.bytes[1]);
      block.weights[n] = act.expert_weights[k];
      n += 1;
      act.expert_done[k] = 1;
      continue;
    }
    cache.misses += 1;
    const uint32_t count = bump_seen(cache, key);
    const int64_t chosen = deepseek4_cache_admission_slot(cache, first, count, busy_after);
    // A miss that is not admitted leaves expert_done[k] at 0.
    if (chosen < 0) continue;
    Deepseek4CacheSlot& slot = cache.slots[static_cast<uint64_t>(chosen)];
    // The old key's mapping is erased before its slot is reused; its seen count is kept.
    if (slot.used != 0) {
      cache.slot_map.erase(slot.key);
      cache.evictions += 1;
      slot.used = 0;
    }
    // Served from the next sighting on: this token's copy runs on the host.
    const ExpertSlices slices = expert_slices(rt, layer, expert);
    uint8_t* to = arena + static_cast<uint64_t>(chosen) * cache.slot_bytes;
    // The slices are copied in gate, up, down order, matching the addresses built on hits.
    for (int i = 0; i < 3; ++i) {
      if (tembrisol_gpu_upload(to, slices.data[i], slices.bytes[i], nullptr) != 0) {
        throw std::runtime_error("DeepSeek expert-cache upload failed");
      }
      to += slices.bytes[i];
    }
    slot.key = key;
    slot.used = 1;
    cache.slot_map[key] = static_cast<uint32_t>(chosen);
    cache.tick += 1;
    slot.last_use = cache.tick;
  }
  // With no hits, nothing is launched on the device.
  if (n == 0) return;

  const uint32_t C = rt.hidden, F = rt.expert_ffn;
  // The device buffers must hold the input row, n rows of F floats, and the group block followed
  // by a hidden-width accumulator.
  if (s.input_bytes < 4ull * C || s.output_bytes < 4ull * n * F || s.batch_output_bytes < sizeof(GroupBlock) + 4ull * C) {
    throw std::runtime_error("DeepSeek grouped cached experts failed");
  }
  auto* group = static_cast<uint8_t*>(s.batch_output);
  // The accumulator sits right after the group block, so one buffer carries both.
  float* accumulator = reinterpret_cast<float*>(group + sizeof(GroupBlock));
  int status = tembrisol_gpu_upload(s.input, act.normed.data(), 4ull * C, nullptr);
  if (status == 0) status = tembrisol_gpu_upload(group, &block, sizeof block, nullptr);
  // The accumulator is zeroed before the accumulate kernel writes it.
  if (status == 0) status = tembrisol_gpu_memset(accumulator, 0, 4ull * C, nullptr);
  if (status == 0) {
    // The kernels get device pointers to the address arrays inside the uploaded group block, not
    // the host copy.
    const auto* gates = reinterpret_cast<const unsigned long long*>(group + offsetof(GroupBlock, gate));
    const auto* ups = reinterpret_cast<const unsigned long long*>(group + offsetof(GroupBlock, up));
    const float* input = static_cast<const float*>(s.input);
    float* activated = static_cast<float*>(s.output);
    int hidden = static_cast<int>(C), rows = static_cast<int>(F), experts = static_cast<int>(n);
    float limit = rt.swiglu_limit;
    void* args[] = {&gates, &ups, &input, &activated, &hidden, &rows, &experts, &limit};
    status = tembrisol_gpu_launch_named("ds4_iq1s_grouped_swiglu", F, n, 256, 0, nullptr, args);
  }
  if (status == 0) {
    const auto* downs = reinterpret_cast<const unsigned long long*>(group + offsetof(GroupBlock, down));
    const float* activated = static_cast<const float*>(s.output);
    const float* weights = reinterpret_cast<const float*>(group + offsetof(GroupBlock, weights));
    int inputs = static_cast<int>(F), outputs = static_cast<int>(C), experts = static_cast<int>(n);
    void* args[] = {&downs, &activated, &accumulator, &weights, &inputs, &outputs, &experts};
    // This second launch reads the n activated rows of F floats and writes C outputs into the
    // accumulator.
    status = tembrisol_gpu_launch_named("iq3xxs_grouped_accumulate", C, 1, 256, 0, nullptr, args);
  }
  // Each step runs only if every earlier step returned 0. The stream sync completes the download
  // before the host reads down.
  if (status == 0) status = tembrisol_gpu_download(act.down.data(), accumulator, 4ull * C, nullptr);
  if (status == 0) status = tembrisol_gpu_stream_sync(nullptr);
  if (status != 0) throw std::runtime_error("DeepSeek grouped cached experts failed");
  // The grouped result is added to ffn_out rather than assigned, so what ffn_out already holds is
  // kept.
  for (uint32_t j = 0; j < C; ++j) act.ffn_out[j] += act.down[j];
  // Each served expert counts as three matvecs: gate, up and down.
  rt.gpu.device_matvecs += 3ull * n;
}

}  // namespace tembrisol::v2
