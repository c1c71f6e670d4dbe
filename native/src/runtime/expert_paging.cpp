/*
 * Registers the mapped host pages that hold expert weights so the device can read them in place,
 * without stalling the prepare step. plan_direct_paging decides whether paging applies at all. It
 * then walks the MoE layers in order until the registration budget runs out, widens each chosen
 * tensor to page bounds, merges the ranges and hands them to a background thread. That thread
 * registers the ranges one at a time and, under the registration mutex, either publishes the
 * covered layers or undoes its partial work. apply_registered_ranges later turns a published list
 * into per-layer and embedding flags and resets the publish counter.
 */
#include "runtime/expert_paging.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/execution_mode.h"
#include "runtime/numeric_settings.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1073741824ull;
// Registration granularity: every range is widened outward to multiples of this size.
constexpr uint64_t kPage = 4096;

using Clock = std::chrono::steady_clock;

// Everything the background thread needs; the thread takes ownership through a unique_ptr. It
// holds the already merged page ranges and one layer index per registered tensor, with -1 for the
// token embedding table. It also holds the plan's start time, so the recorded duration covers
// planning as well as registration.
struct RegistrationWork {
  NativeRuntime* rt = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<int32_t> layers;
  Clock::time_point start;
};

// Runs on reg.thread. It stops at the first cancel request or the first failed registration, and
// either case counts as a failure for the whole batch.
void register_host_ranges(std::unique_ptr<RegistrationWork> work) {
  NativeRuntime& rt = *work->rt;
  HostRegistration& reg = rt.registration;
  std::vector<HostRegistration::Range> done;
  bool failed = false;
  for (const auto& [start, end] : work->ranges) {
    if (reg.cancel_requested.load()) {
      failed = true;
      break;
    }
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    if (tembrisol_gpu_host_register(pointer, end - start) != 0) {
      failed = true;
      break;
    }
    done.push_back({pointer, end - start});
  }
  // The lock keeps apply_registered_ranges from reading published_layers while it is being
  // replaced. published is bumped even after a failure; in that case the layer list is left as it
  // was, so no layer gets flagged.
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (failed) {
    // Undo the partial registration; the forward passes keep staged copies.
    for (const HostRegistration::Range& range : done) tembrisol_gpu_host_unregister(range.start);
  } else {
    reg.registered_ranges = std::move(done);
    reg.published_layers = work->layers;
  }
  reg.duration_ns = elapsed_ns(work->start);
  reg.published.fetch_add(1);
}

void add_range(std::vector<std::pair<uint64_t, uint64_t>>& ranges, const TembrisolV2Model& model,
               int64_t index) {
  const TensorRecord& t = model.tensors[static_cast<size_t>(index)];
  const uint64_t address = reinterpret_cast<uintptr_t>(tensor_data(model, t));
  // The start is rounded down and the end up to page bounds, e.g. address 5000 with size 100 gives
  // [4096, 8192). Neighbouring tensors can therefore share pages; merge_page_ranges later folds
  // such overlaps.
  ranges.emplace_back(address / kPage * kPage, (address + t.size + kPage - 1) / kPage * kPage);
}

}  // namespace

// Sorts by start, then extends the last kept range whenever the next one starts at or before its
// end. Touching ranges join too: [0,4096) and [4096,8192) become [0,8192).
std::vector<std::pair<uint64_t, uint64_t>> merge_page_ranges(
    std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

void plan_direct_paging(NativeRuntime& rt) {
  const auto start = Clock::now();
  const TembrisolV2Model& model = *rt.model;
  HostRegistration& reg = rt.registration;
  const bool requested = rt.options.expert_paging == 2 || env_switch_set("TEMBRISOL_V2_DMA_PAGING");
  const uint64_t mapped = mapped_bytes(model);
  const uint64_t available = reg.available_host_bytes;
  // Automatic paging needs option 0 plus spare host memory of at least the larger of 4 GiB and a
  // quarter of the mapping. For example, 40 GiB mapped requires 50 GiB available.
  const bool automatic =
      rt.options.expert_paging == 0 && available >= mapped + std::max<uint64_t>(4 * kGiB, mapped / 4);
  size_t moe_layers = 0;
  for (const LayerPlan& plan : rt.layers) {
    if (!plan.dense_ffn) ++moe_layers;
  }
  // Nothing is planned under strict residency, for a model with no routed layers, when the
  // prepare-phase exec mode runs experts off the device, or when paging was neither requested nor
  // qualified automatically.
  if (rt.options.strict_resident != 0 || moe_layers == 0 ||
      !exec_mode_uses_gpu_experts(make_expert_exec_mode(rt, kPhasePrepare)) ||
      (!requested && !automatic)) {
    return;
  }

  const uint64_t ple = rt.family.ple_token_embedding >= 0
                           ? model.tensors[static_cast<size_t>(rt.family.ple_token_embedding)].size
                           : 0;
  // The budget is what is left after the per-layer token embedding and an 8 GiB reserve, floored
  // at zero, and then capped by TEMBRISOL_EXPERT_REGISTER_MIB when that is set.
  uint64_t budget = available > ple + 8 * kGiB ? available - ple - 8 * kGiB : 0;
  if (const auto cap = expert_register_cap_bytes()) budget = std::min(budget, *cap);

  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<int32_t> layers;
  uint64_t running = 0;
  uint32_t counted = 0;
  for (size_t l = 0; l < rt.layers.size(); ++l) {
    const LayerPlan& plan = rt.layers[l];
    if (plan.dense_ffn) continue;
    std::vector<int64_t> bundle(plan.expert_tensors.begin(), plan.expert_tensors.end());
    if (plan.role(LayerRole::ValueExperts) >= 0) bundle.push_back(plan.role(LayerRole::ValueExperts));
    uint64_t bytes = 0;
    for (int64_t index : bundle) bytes += model.tensors[static_cast<size_t>(index)].size;
    // A layer's expert tensors, plus its value-expert tensor if present, are taken as a whole or
    // not at all. The walk stops at the first layer that does not fit, so only a leading run of
    // MoE layers is registered.
    if (running + bytes > budget) break;
    for (int64_t index : bundle) {
      add_range(ranges, model, index);
      // One entry is pushed per tensor, not per layer, so a layer index repeats.
      // apply_registered_ranges just sets the same flag again.
      layers.push_back(static_cast<int32_t>(l));
    }
    running += bytes;
    ++counted;
  }
  bool embeddings = false;
  // The host-resident embedding table is only considered after the expert layers, using whatever
  // budget they left.
  if (rt.weights.embedding_on_host) {
    const uint64_t table = model.tensors[static_cast<size_t>(rt.weights.token_embedding)].size;
    if (running + table <= budget) {
      add_range(ranges, model, rt.weights.token_embedding);
      layers.push_back(-1);
      running += table;
      embeddings = true;
    }
  }
  ranges = merge_page_ranges(std::move(ranges));
  // An empty plan is an error only when paging was asked for explicitly. Automatic mode falls back
  // to staged copies.
  if (counted == 0 && !embeddings) {
    if (requested) {
      throw std::runtime_error(
          "direct expert paging requested, but no expert layer fits the registration budget");
    }
    std::fprintf(stderr, "[tembrisol] direct expert paging unavailable; using staged copies\n");
    return;
  }
  // These flags are set before the thread starts, which means registration is in flight rather
  // than done. The per-layer flags only change once apply_registered_ranges sees a published
  // result.
  reg.ranges_registered = 1;
  rt.phase.direct_paging = 1;
  std::fprintf(stderr,
               "[tembrisol] direct expert paging: registering %.1f GiB (%u/%zu expert layers%s) in "
               "the background\n",
               static_cast<double>(running) / static_cast<double>(kGiB), counted, moe_layers,
               embeddings ? " + embeddings" : "");
  if (counted < moe_layers) {
    std::fprintf(stderr,
                 "[tembrisol] %zu expert layers exceed the %.1f GiB registration budget and keep "
                 "staged copies; raise host RAM or set TEMBRISOL_EXPERT_REGISTER_MIB to tune\n",
                 moe_layers - counted, static_cast<double>(budget) / static_cast<double>(kGiB));
  }
  auto work = std::make_unique<RegistrationWork>();
  work->rt = &rt;
  work->ranges = std::move(ranges);
  work->layers = std::move(layers);
  work->start = start;
  // Cleared before the thread starts, so a cancel left over from an earlier run does not abort
  // this one.
  reg.cancel_requested.store(0);
  reg.thread = std::thread(register_host_ranges, std::move(work));
}

void apply_registered_ranges(NativeRuntime& rt) {
  HostRegistration& reg = rt.registration;
  // This lock-free check keeps the common case, with nothing newly published, off the mutex.
  if (reg.published.load() == 0) return;
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (int32_t layer : reg.published_layers) {
    if (layer == -1) {
      rt.embedding_staging.registered = 1;
    } else if (layer >= 0 && static_cast<size_t>(layer) < rt.layers.size()) {
      rt.layers[static_cast<size_t>(layer)].experts_registered = 1;
    }
  }
  // Clearing the list and zeroing the counter consumes the result, so later calls do nothing until
  // the thread publishes again.
  reg.published_layers.clear();
  reg.published.store(0);
}

}  // namespace tembrisol::v2
