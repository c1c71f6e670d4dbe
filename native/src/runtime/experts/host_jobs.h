// Parallel loops of the host expert and FFN jobs. On the CPU backend they run
// on the backend's worker pool, which also runs the step's kernels: a second
// team of OpenMP threads spinning between regions would fight the pool for
// the same cores (a tiny MoE decode ran some 70 times slower that way on a
// busy machine). On a GPU backend the pool is idle and the loops run as
// OpenMP regions of the given thread count. Either way an exception thrown
// by an item is carried to the calling thread and rethrown there; the items
// of one loop finish before the next loop starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/worker_pool.h"
#include "runtime/experts/region_failure.h"

namespace tembrisol::v2 {

// fn(i) for i in [0, count). chunk 0: contiguous ranges (static split);
// chunk > 0: ranges of that many items handed out as threads free up.
template <typename Fn>
void host_for(int threads, int64_t count, Fn&& fn, int64_t chunk = 0) {
  if (count <= 0) return;
  if (backend_is_cpu()) {
    const int64_t per = chunk > 0 ? chunk : native_chunk_plan(count).chunk_items;
    const int64_t chunks = (count + per - 1) / per;
    parallel_for_each(chunks, [&](int64_t c) {
      const int64_t end = std::min(count, (c + 1) * per);
      for (int64_t i = c * per; i < end; ++i) fn(i);
    });
    return;
  }
  RegionFailure failure;
  const int team = std::max(1, threads);
  if (chunk > 0) {
#pragma omp parallel for schedule(dynamic, chunk) num_threads(team)
    for (int64_t i = 0; i < count; ++i) {
      if (failure.failed()) continue;
      try {
        fn(i);
      } catch (...) {
        failure.capture();
      }
    }
  } else {
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t i = 0; i < count; ++i) {
      if (failure.failed()) continue;
      try {
        fn(i);
      } catch (...) {
        failure.capture();
      }
    }
  }
  failure.rethrow();
}

}  // namespace tembrisol::v2
