// Direct expert paging: the mapped pages holding the routed experts are
// registered for device reads by a background thread, so that experts that
// are not resident can be read in place instead of through staged copies.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// [start, end) byte ranges, sorted by start and merged where they overlap or
// touch.
std::vector<std::pair<uint64_t, uint64_t>> merge_page_ranges(
    std::vector<std::pair<uint64_t, uint64_t>> ranges);

// Prepare step: plans the ranges within the registration budget and starts
// the thread. Throws when paging was requested and nothing fits.
void plan_direct_paging(NativeRuntime& rt);

// Called by the forward passes: applies a published registration to the
// layers' flags (and the embedding table's).
void apply_registered_ranges(NativeRuntime& rt);

}  // namespace tembrisol::v2
