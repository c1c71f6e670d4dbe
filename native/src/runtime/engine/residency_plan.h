// Expert residency plan: at a prompt's begin, when routed experts run on the
// host from the read-only model mapping, the pages of the most used experts
// (within a memory budget) that are not in memory are read once, so that the
// first decode steps do not stall on page faults. Nothing is pinned and no
// data changes.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The plan's budget in bytes for `available` bytes of free memory: 0 (no
// plan) at 2 GiB or less or without a prefetch option; with the automatic
// option available / 64 clamped to [64 MiB, 256 MiB], else the fixed MiB
// option; never more than what stays above 2 GiB.
uint64_t residency_budget(uint64_t available, uint32_t fixed_mib, bool automatic);

// One byte range of a mapping.
struct PageRange {
  uintptr_t address = 0;
  uint64_t bytes = 0;
};

// Adds every page the ranges touch to `planned` and the pages not in memory
// to `missing` (both sorted, without duplicates); false when the kernel
// could not report on a range, whose pages then all count as missing.
bool query_page_residency(const std::vector<PageRange>& ranges, uint64_t page, std::vector<uintptr_t>& planned,
                          std::vector<uintptr_t>& missing);

// The plan against the machine's available memory. Never throws.
void plan_expert_residency(NativeRuntime& rt) noexcept;

// The plan for a given amount of available memory (tests).
void plan_expert_residency_with(NativeRuntime& rt, uint64_t available) noexcept;

}  // namespace tembrisol::v2
