// The OpenMP row loop of the DeepSeek4 host paths: body(i) for i < count,
// each item on one thread, so results do not depend on the team size. Work
// under 65,536 multiply-adds in all stays on the calling thread (a team costs
// more than it saves there, and much more on a loaded machine); larger work
// goes to a team of capped_thread_count threads with a static schedule. The
// first exception of an item is rethrown after the region.
#pragma once

#include <cstdint>

#include "backend/cpu/topology.h"
#include "runtime/experts/region_failure.h"

namespace tembrisol::v2 {

inline constexpr uint64_t kDeepseek4SerialWork = 65536;

// Runs the items on the calling thread when their work is small (or there
// are none); false when they should go to a team.
template <typename Body>
bool deepseek4_rows_inline(int64_t count, uint64_t work_per_item, Body& body) {
  if (count <= 0) return true;
  if (static_cast<uint64_t>(count) * work_per_item >= kDeepseek4SerialWork) return false;
  for (int64_t i = 0; i < count; ++i) body(i);
  return true;
}

// One item on a team thread: skipped once an item has failed; its own
// exception is kept for the rethrow after the region.
template <typename Body>
void deepseek4_team_item(RegionFailure& failure, Body& body, int64_t i) {
  if (failure.failed()) return;
  try {
    body(i);
  } catch (...) {
    failure.capture();
  }
}

template <typename Body>
void deepseek4_parallel_rows(int64_t count, uint64_t work_per_item, Body&& body) {
  if (deepseek4_rows_inline(count, work_per_item, body)) return;
  RegionFailure failure;
#pragma omp parallel for num_threads(capped_thread_count()) schedule(static)
  for (int64_t i = 0; i < count; ++i) deepseek4_team_item(failure, body, i);
  failure.rethrow();
}

// The same with a dynamic schedule in chunks of 16 items, for items of
// uneven cost.
template <typename Body>
void deepseek4_parallel_dynamic(int64_t count, uint64_t work_per_item, Body&& body) {
  if (deepseek4_rows_inline(count, work_per_item, body)) return;
  RegionFailure failure;
#pragma omp parallel for num_threads(capped_thread_count()) schedule(dynamic, 16)
  for (int64_t i = 0; i < count; ++i) deepseek4_team_item(failure, body, i);
  failure.rethrow();
}

}  // namespace tembrisol::v2
