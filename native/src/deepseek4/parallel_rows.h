// The row loops of the DeepSeek4 host paths: body(i) for i < count, each
// item on one thread, so results do not depend on the team size. Work under
// 65,536 multiply-adds in all stays on the calling thread (waking a team
// costs more than it saves there); larger work runs on the library's worker
// pool in teams of at most capped_thread_count threads. The first exception
// of an item is rethrown on the calling thread.
#pragma once

#include <cstdint>

#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"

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

// Items in contiguous ranges handed out as threads free up.
template <typename Body>
void deepseek4_parallel_rows(int64_t count, uint64_t work_per_item, Body&& body) {
  if (deepseek4_rows_inline(count, work_per_item, body)) return;
  parallel_items(count, body, 0, capped_thread_count());
}

// The same in ranges of 16 items, for items of uneven cost.
template <typename Body>
void deepseek4_parallel_dynamic(int64_t count, uint64_t work_per_item, Body&& body) {
  if (deepseek4_rows_inline(count, work_per_item, body)) return;
  parallel_items(count, body, 16, capped_thread_count());
}

}  // namespace tembrisol::v2
