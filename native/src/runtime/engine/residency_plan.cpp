/*
 * Warms the host pages of routed-expert weights before a prompt. Each layer's experts are ranked
 * by use count. Experts are then selected round-robin by rank until a byte budget is spent.
 * Residency of the selected pages is queried with mincore, and one byte of each missing page is
 * read to fault it in. The budget comes from available physical memory. An automatic plan skips
 * the reads when too little is missing, or when a query failed. Counters record experts, bytes,
 * pages and time. Any exception is swallowed.
 */
#include "runtime/engine/residency_plan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/cpu_topology.h"
#include "platform/elapsed_time.h"
#include "runtime/experts/expert_slices.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1048576ull;
// 2 GiB.
constexpr uint64_t kFloor = 2147483648ull;      // memory left to everything else
// 8 MiB.
constexpr uint64_t kMinMissing = 8388608ull;    // automatic plans touch at least this much

struct ByteRange {
  uintptr_t address = 0;
  uint64_t bytes = 0;
};

struct Candidate {
  uint32_t expert = 0;
  uint32_t count = 0;
  uint64_t tick = 0;
};

// The experts of every routed layer with a use count, most used first, the
// most recently used first among equals.
std::vector<std::vector<Candidate>> candidates_by_layer(const NativeRuntime& rt) {
  // Usage is indexed layer * E + expert. Dense layers get empty lists, and unused experts are left
  // out.
  const uint64_t E = rt.model->config.expert_count;
  const std::vector<ExpertUsage>& usage = rt.expert_cache.usage;
  std::vector<std::vector<Candidate>> layers(rt.layers.size());
  for (size_t l = 0; l < rt.layers.size(); ++l) {
    if (rt.layers[l].dense_ffn) continue;
    for (uint64_t e = 0; e < E; ++e) {
      const uint64_t index = l * E + e;
      if (index >= usage.size() || usage[index].count == 0) continue;
      layers[l].push_back({static_cast<uint32_t>(e), usage[index].count, usage[index].tick});
    }
    // Stable sort by descending count; ties put the larger (more recent) tick first.
    std::stable_sort(layers[l].begin(), layers[l].end(), [](const Candidate& a, const Candidate& b) {
      return a.count != b.count ? a.count > b.count : a.tick > b.tick;
    });
  }
  return layers;
}

}  // namespace

bool query_page_residency(const std::vector<PageRange>& ranges, uint64_t page, std::vector<uintptr_t>& planned,
                          std::vector<uintptr_t>& missing) {
  bool fully_queried = true;
  std::vector<unsigned char> resident;
  for (const PageRange& r : ranges) {
    if (r.bytes == 0) continue;
    // Each range is rounded down to its page and covered through its last byte. With page 4096,
    // address 5000 and 4000 bytes, first is 4096 and pages = (9000 - 4096 + 4095) / 4096 = 2.
    const uintptr_t first = r.address / page * page;
    const uint64_t pages = (r.address + r.bytes - first + page - 1) / page;
    resident.assign(pages, 0);
    // A page the kernel cannot report on counts as missing.
    const bool queried = mincore(reinterpret_cast<void*>(first), pages * page, resident.data()) == 0;
    if (!queried) fully_queried = false;
    for (uint64_t i = 0; i < pages; ++i) {
      const uintptr_t address = first + i * page;
      planned.push_back(address);
      // Bit 0 of each mincore byte reports residency; a failed query counts all its pages as
      // missing.
      if (!queried || (resident[i] & 1) == 0) missing.push_back(address);
    }
  }
  // Neighbouring experts share pages.
  for (std::vector<uintptr_t>* v : {&planned, &missing}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  // False when any mincore call failed.
  return fully_queried;
}

uint64_t residency_budget(uint64_t available, uint32_t fixed_mib, bool automatic) {
  // There is no budget for a manual size of 0, or when available memory is at most 2 GiB.
  // Automatic is 1/64 of available, clamped to 64..256 MiB. Either budget is capped so 2 GiB stay
  // free. With 8 GiB available, automatic gives 128 MiB.
  if (!automatic && fixed_mib == 0) return 0;
  if (available <= kFloor) return 0;
  const uint64_t budget = automatic ? std::clamp<uint64_t>(available / 64, 64 * kMiB, 256 * kMiB)
                                    : static_cast<uint64_t>(fixed_mib) * kMiB;
  return std::min(budget, available - kFloor);
}

void plan_expert_residency(NativeRuntime& rt) noexcept {
  plan_expert_residency_with(rt, available_physical_memory());
}

void plan_expert_residency_with(NativeRuntime& rt, uint64_t available) noexcept {
  try {
    // Skipped for Gemma 4, for GPU expert mode, and for models without routed experts.
    if (rt.family.is_gemma4 || rt.moe_mode == kMoeGpu || !has_routed_experts(rt)) return;
    const bool automatic = rt.options.cpu_prefetch_auto != 0;
    const uint64_t budget = residency_budget(available, rt.options.cpu_prefetch, automatic);
    if (budget == 0) return;
    RuntimeCounters::ResidencyPlan& stats = rt.counters.residency_plan;
    stats.value = budget;

    // Round-robin by rank over the layers, so that a budget stop serves
    // every layer alike; an expert that does not fit is passed over.
    const std::vector<std::vector<Candidate>> layers = candidates_by_layer(rt);
    std::vector<ByteRange> ranges;
    uint64_t used = 0, selected = 0;
    // Pass `rank` takes the rank-th expert of every layer. It stops when the budget is used or no
    // layer has that many experts.
    for (size_t rank = 0; used < budget; ++rank) {
      bool any = false;
      for (size_t l = 0; l < layers.size() && used < budget; ++l) {
        if (rank >= layers[l].size()) continue;
        any = true;
        const RoutedExpertTensors x = routed_expert_tensors(rt, rt.layers[l]);
        const uint64_t size = x.bundle_bytes();
        // An expert whose bundle no longer fits is passed over, but a smaller one in a later layer
        // may still fit.
        if (budget - used < size) continue;
        const uint32_t e = layers[l][rank].expert;
        // Each expert contributes three slices, roles 0 to 2.
        for (int role = 0; role < 3; ++role) {
          ranges.push_back({reinterpret_cast<uintptr_t>(x.slice(role, e)), x.slice_bytes[role]});
        }
        used += size;
        selected += 1;
      }
      if (!any) break;
    }
    if (selected == 0) return;

    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.address < b.address; });
    const Clock::time_point start = Clock::now();
    const long reported = sysconf(_SC_PAGESIZE);
    // The page size falls back to 4096 when sysconf reports none.
    const uint64_t page = reported > 0 ? static_cast<uint64_t>(reported) : 4096;
    std::vector<PageRange> pieces;
    for (const ByteRange& r : ranges) pieces.push_back({r.address, r.bytes});
    std::vector<uintptr_t> planned, missing;
    const bool fully_queried = query_page_residency(pieces, page, planned, missing);
    const uint64_t found_missing = missing.size();
    // An automatic plan drops the reads when any query failed, when the missing pages total under
    // 8 MiB, or when under a tenth of the planned pages are missing. With 1000 planned and 90
    // missing, 900 < 1000 drops them. `plans` counts such drops.
    if (automatic && (!fully_queried || page * missing.size() < kMinMissing || missing.size() * 10 < planned.size())) {
      missing.clear();
      stats.plans += 1;
    }
    uint8_t accumulator = stats.touched;
    // A volatile read of one byte per missing page faults it in. XOR-ing the bytes into `touched`
    // keeps the reads from being dropped.
    for (uintptr_t address : missing) accumulator ^= *reinterpret_cast<const volatile uint8_t*>(address);
    stats.touched = accumulator;

    // Slots: 0 experts, 1 bytes, 2 nanoseconds spent querying and reading, 3 planned pages, 4
    // missing pages found, 5 pages read.
    stats.counters[0] += selected;
    stats.counters[1] += used;
    stats.counters[3] += planned.size();
    stats.counters[4] += found_missing;
    stats.counters[5] += missing.size();
    stats.counters[2] += elapsed_ns(start);
  } catch (...) {
    // The plan only warms pages; nothing it meets may fail the prompt.
  }
}

}  // namespace tembrisol::v2
