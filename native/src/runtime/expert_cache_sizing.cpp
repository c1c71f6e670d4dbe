/*
 * Sizes the GPU expert cache from the budget the memory plan leaves over, first reserving a
 * proportional share for value experts and, for eligible families, turning the cache into whole
 * layers of slots. finish_expert_cache turns cache_bytes into slot records and may move routed
 * experts back to the CPU. upload_pinned_experts then fills slots ahead of time for resident or
 * whole-layer mode. Each step reads what the previous one set (cache_bytes, whole_layer_bases,
 * cache.slots), so they run in that order.
 */
#include "runtime/expert_cache_sizing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "platform/environment.h"
#include "runtime/experts/expert_history.h"
#include "runtime/memory_plan.h"
#include "runtime/numeric_settings.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kMiB = 1048576ull;

// Rounds down to whole MiB.
unsigned long long mib_of(uint64_t bytes) { return static_cast<unsigned long long>(bytes / kMiB); }

// False when there is no MoE layer at all, even though no tensor contradicts it.
bool every_expert_nvfp4(const NativeRuntime& rt) {
  bool any = false;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.dense_ffn) continue;
    for (int64_t index : plan.expert_tensors) {
      if (rt.model->tensors[static_cast<size_t>(index)].type != GgmlType::NVFP4) return false;
    }
    any = true;
  }
  return any;
}

bool whole_layer_eligible(const NativeRuntime& rt) {
  // Any value of the variable starting with '0' disables it, and strict resident mode always does.
  const bool family = rt.family.is_gemma4 || (rt.family.is_laguna && experts_use_prefixed_routed_kernels(rt));
  return family && !env_starts_with("TEMBRISOL_LAGUNA_WHOLE_LAYERS", '0') &&
         rt.options.strict_resident == 0;
}

// Uploads one expert's gate, up and down slices into a cache slot.
void fill_slot(NativeRuntime& rt, const LayerPlan& plan, uint64_t layer, uint64_t expert,
               uint64_t slot, const char* upload_failure, const char* oversized, bool seeded) {
  // One slot holds gate, up and down slices back to back, in that order.
  ExpertPlan& x = rt.expert_plan;
  const uint64_t experts = rt.model->config.expert_count;
  uint64_t slices[3];
  uint64_t total = 0;
  for (int e = 0; e < 3; ++e) {
    // Each tensor's per-expert share, as expert_slice_bytes computes it from the expert count.
    slices[e] = expert_slice_bytes(rt.model->tensors[static_cast<size_t>(plan.expert_tensors[e])], experts);
    total += slices[e];
  }
  // Checked before anything is written into the slot.
  if (total > x.slot_bytes) throw std::runtime_error(oversized);
  // Slots are contiguous, each slot_bytes long, from the start of the cache buffer.
  uint8_t* base = static_cast<uint8_t*>(x.cache) + slot * x.slot_bytes;
  uint64_t written = 0;
  for (int e = 0; e < 3; ++e) {
    const TensorRecord& t = rt.model->tensors[static_cast<size_t>(plan.expert_tensors[e])];
    // The expert's slice sits at expert times the slice size within the tensor's data.
    const uint8_t* source = tensor_data(*rt.model, t) + expert * slices[e];
    if (slices[e] != 0 &&
        tembrisol_gpu_upload(base + written, source, slices[e], rt.streams.main_stream) != 0) {
      throw std::runtime_error(upload_failure);
    }
    written += slices[e];
  }
  ExpertCacheSlot& s = rt.expert_cache.slots[slot];
  s.key = expert_key(layer, expert);
  s.resident = 1;
  if (seeded) s.seeded = 1;
  // The tick takes the next cache clock value, and slot_map lets lookups find the expert by key.
  s.tick = ++rt.expert_cache.clock;
  rt.expert_cache.slot_map[s.key] = slot;
}

}  // namespace

uint64_t expert_cache_slots(uint64_t spare, uint64_t slot_bytes, bool mirror, uint64_t layers,
                            uint64_t experts) {
  // A zero slot size means no cache, which also avoids dividing by zero.
  if (slot_bytes == 0) return 0;
  // Example: 10240 MiB spare, 100 MiB slots and a mirror cost 200 MiB each, giving 51 slots, never
  // more than one per expert of every layer.
  return std::min(spare / (slot_bytes * (mirror ? 2 : 1)), layers * experts);
}

void size_expert_cache(NativeRuntime& rt) {
  ExpertPlan& x = rt.expert_plan;
  ValueExperts& v = rt.value_experts;
  const ArchConfig& c = rt.model->config;
  const uint64_t E = c.expert_count;
  const uint64_t K = c.expert_used_count;
  // Outputs are reset first so a run that skips the sizing leaves no cache behind.
  x.cache_bytes = 0;
  x.whole_layer_bases.clear();
  x.whole_layer_bytes = 0;
  // The persistent layouts serve only the GPU's tensor-core products, which
  // the CPU backend declines.
  x.nvfp4_mirror =
      env_starts_with("TEMBRISOL_NVFP4_PERSISTENT", '1') && E != 0 && every_expert_nvfp4(rt) && !backend_is_cpu();
  // The budget counts only when set and the plan stays strictly below it.
  const bool budget_known = x.budget != 0 && x.plan_total < x.budget;
  if (rt.moe_mode != kMoeCpu && budget_known && x.slot_bytes != 0) {
    uint64_t spare = x.budget - x.plan_total;
    if (v.layers != 0 && v.bundle_bytes != 0) {
      bool kernels = true;
      for (const LayerPlan& plan : rt.layers) {
        const int64_t t = plan.role(LayerRole::ValueExperts);
        // One layer whose value-expert tensor type lacks a kernel drops the value reservation for
        // every layer.
        if (t >= 0 && !type_has_value_expert_kernel(effective_tensor_type(rt, t))) kernels = false;
      }
      if (kernels) {
        const uint64_t used = static_cast<uint64_t>(c.value_expert_used_count) * v.layers;
        const double value_need = static_cast<double>(v.bundle_bytes) * static_cast<double>(used);
        uint64_t routed = 0;
        for (const LayerPlan& plan : rt.layers) {
          if (!plan.dense_ffn) routed += K * x.slot_bytes;
        }
        // Splits spare bytes in proportion to need. Example: 1000 MiB spare, value need 200 and
        // routed need 800 give the value experts 200 MiB.
        const double share_f = static_cast<double>(spare) * value_need / (value_need + static_cast<double>(routed));
        uint64_t share = static_cast<uint64_t>(share_f);
        // Rounded down to whole bundles and capped at every value expert of every layer.
        share = share / v.bundle_bytes * v.bundle_bytes;
        uint64_t cache = std::min<uint64_t>(share, static_cast<uint64_t>(c.value_expert_count) *
                                                       v.bundle_bytes * v.layers);
        // A value cache too small for the experts used per token is dropped and its bytes stay
        // with the routed cache.
        if (cache / v.bundle_bytes < used) cache = 0;
        v.cache_bytes = cache;
        spare -= cache;
      }
    }
    const uint64_t slots = expert_cache_slots(spare, x.slot_bytes, x.nvfp4_mirror, rt.layers.size(), E);
    x.cache_bytes = slots * x.slot_bytes;
    if (whole_layer_eligible(rt)) {
      std::vector<size_t> moe;
      for (size_t l = 0; l < rt.layers.size(); ++l) {
        if (!rt.layers[l].dense_ffn) moe.push_back(l);
      }
      // Whole layers are as many complete sets of E slots as the cache holds, capped by the number
      // of MoE layers and by any configured cap.
      uint64_t layers = E == 0 ? 0 : std::min<uint64_t>(x.cache_bytes / x.slot_bytes / E, moe.size());
      if (const uint64_t cap = laguna_whole_layers_cap(); cap != 0) layers = std::min(cap, layers);
      x.whole_layer_bases.assign(rt.layers.size(), -1);
      for (uint64_t j = 0; j < layers; ++j) {
        // The last `layers` MoE layers get consecutive blocks starting at j*E; other layers stay
        // at -1.
        x.whole_layer_bases[moe[moe.size() - layers + j]] = static_cast<int32_t>(j * E);
      }
      // The cache shrinks to exactly those layers, so leftover slots are given up.
      x.cache_bytes = layers * E * x.slot_bytes;
      x.whole_layer_bytes = x.cache_bytes;
      if (layers == 0) x.whole_layer_bases.clear();
      std::fprintf(stderr, "[tembrisol] Laguna whole-layer placement selected %zu layers (%zu expert bundles)\n",
                   static_cast<size_t>(layers), static_cast<size_t>(layers * E));
    }
    // A cache that cannot hold the experts used by one token is dropped entirely.
    if (x.cache_bytes / x.slot_bytes < K) {
      x.cache_bytes = 0;
      x.whole_layer_bases.clear();
      x.whole_layer_bytes = 0;
    }
  }

  const uint64_t all = static_cast<uint64_t>(rt.layers.size()) * E * x.slot_bytes;
  // Resident mode needs a slot for every expert of every layer; falling short is an error whose
  // message totals the budget parts.
  if (rt.options.strict_resident != 0 && all != 0 && x.cache_bytes < all) {
    const uint64_t mirror = x.nvfp4_mirror ? 1 : 0;
    const uint64_t snapshots = rt.prefill.snapshots.size() * rt.slots.sequence_slots.size() *
                               rt.prefill.snapshot_bytes;
    const uint64_t need = rt.device.workspace_bytes + rt.slots.slot_state_total + x.staging_bytes +
                          snapshots + (1 + mirror) * all + rt.device.arena_bytes;
    throw std::runtime_error(
        "resident expert mode requires " + mib_round_up_text(need) + " MiB CUDA budget = static " +
        mib_round_up_text(rt.device.arena_bytes) + " MiB + KV/state " +
        mib_round_up_text(rt.slots.slot_state_total) + " MiB + workspace " +
        mib_round_up_text(rt.device.workspace_bytes) + " MiB + staging " +
        mib_round_up_text(x.staging_bytes) + " MiB + snapshots " + mib_round_up_text(snapshots) +
        " MiB + experts " + mib_round_up_text(all) +
        (mirror ? " MiB + persistent NVFP4 mirror " + mib_round_up_text(all) : std::string()) +
        " MiB; available budget is " + mib_round_up_text(x.budget) +
        " MiB. Resident mode never falls back to paging; use expert_mode='auto' or raise "
        "--gpu-cache-mib.");
  }
}

void finish_expert_cache(NativeRuntime& rt) {
  ExpertPlan& x = rt.expert_plan;
  ExpertCache& cache = rt.expert_cache;
  const ArchConfig& c = rt.model->config;
  const uint32_t placement = rt.moe_mode;
  // Slot count follows the sized bytes; zero slot bytes gives no slots.
  const uint64_t slots = x.slot_bytes == 0 ? 0 : x.cache_bytes / x.slot_bytes;
  cache.slots.assign(slots, ExpertCacheSlot{});
  if (!cache.slots.empty()) {
    if (x.budget_explicit) {
      std::fprintf(stderr, "[tembrisol] expert cache: %zu slots (%llu MiB) within the %llu MiB --gpu-cache-mib budget\n",
                   cache.slots.size(), mib_of(x.cache_bytes), mib_of(x.budget));
    } else {
      std::fprintf(stderr,
                   "[tembrisol] expert cache: %zu slots (%llu MiB) from an auto-fit %llu MiB GPU "
                   "budget; free VRAM varies between runs, pass --gpu-cache-mib %llu to make expert "
                   "placement reproducible\n",
                   cache.slots.size(), mib_of(x.cache_bytes), mib_of(x.budget), mib_of(x.budget));
    }
  }
  // Either seeding option counts as seeding.
  const bool seed = rt.options.prefill_cache_seed != 0 || rt.options.prefill_cache_seed_auto != 0;
  bool fell_back = false;
  if (rt.moe_mode != kMoeCpu && has_routed_experts(rt)) {
    // Routed experts go back to the CPU when they lack GPU kernels, or when the prefixed kernels
    // have neither seeding nor whole-layer placement.
    if (!routed_experts_have_gpu_kernels(rt) ||
        (experts_use_prefixed_routed_kernels(rt) && !seed && x.whole_layer_bases.empty())) {
      rt.moe_mode = kMoeCpu;
      rt.options.moe_device = kMoeCpu;
      fell_back = true;
      std::fprintf(stderr,
                   "[tembrisol] routed experts stay on the CPU MoE; set --prefill-cache-seed or "
                   "TEMBRISOL_LAGUNA_WHOLE_LAYERS to place IQ experts on the GPU\n");
    }
  }
  // Checks the placement from before any fallback; a hybrid mode with no cache slots also runs on
  // the CPU.
  if (!fell_back && placement == kMoeHybrid && has_routed_experts(rt) && cache.slots.empty()) {
    rt.moe_mode = kMoeCpu;
    rt.options.moe_device = kMoeCpu;
    std::fprintf(stderr, "[tembrisol] hybrid expert cache does not fit; falling back to CPU MoE\n");
  }
  // Usage has one entry per layer and expert, dense layers included.
  cache.usage.assign(rt.layers.size() * c.expert_count, ExpertUsage{});
  rt.value_experts.usage.assign(
      rt.value_experts.layers != 0 ? rt.layers.size() * c.value_expert_count : 0, ExpertUsage{});
  load_expert_histories(rt);
}

void upload_pinned_experts(NativeRuntime& rt) {
  ExpertPlan& x = rt.expert_plan;
  const uint64_t E = rt.model->config.expert_count;
  const uint64_t all = static_cast<uint64_t>(rt.layers.size()) * E * x.slot_bytes;
  // In resident mode slot e + l*E holds expert e of layer l, so dense layers leave their block of
  // slots unfilled.
  if (rt.options.strict_resident != 0 && all != 0) {
    for (size_t l = 0; l < rt.layers.size(); ++l) {
      const LayerPlan& plan = rt.layers[l];
      if (plan.dense_ffn) continue;
      for (uint64_t e = 0; e < E; ++e) {
        fill_slot(rt, plan, l, e, e + l * E, "failed to prepare resident expert tensor",
                  "resident expert bundle exceeds its cache slot", false);
      }
    }
    std::fprintf(stderr, "[tembrisol] resident expert mode prepared %zu experts (%llu MiB)\n",
                 static_cast<size_t>(rt.expert_cache.slots.size()), mib_of(all));
    return;
  }
  // Otherwise only whole-layer placement uploads anything ahead of time.
  if (x.whole_layer_bases.empty()) return;
  uint64_t placed = 0;
  for (size_t l = 0; l < rt.layers.size() && l < x.whole_layer_bases.size(); ++l) {
    const int32_t base = x.whole_layer_bases[l];
    if (base < 0) continue;
    for (uint64_t e = 0; e < E; ++e) {
      const uint64_t slot = static_cast<uint64_t>(base) + e;
      // Guards against bases that point past the allocated slots.
      if (slot >= rt.expert_cache.slots.size()) {
        throw std::runtime_error("Laguna whole-layer expert slot is outside the expert cache");
      }
      fill_slot(rt, rt.layers[l], l, e, slot, "failed to prepare Laguna whole-layer expert",
                "Laguna whole-layer expert exceeds its cache slot", true);
      ++placed;
    }
  }
  std::fprintf(stderr, "[tembrisol] prepared %zu pinned Laguna whole-layer experts (%llu MiB)\n",
               static_cast<size_t>(placed), mib_of(x.cache_bytes));
}

}  // namespace tembrisol::v2
