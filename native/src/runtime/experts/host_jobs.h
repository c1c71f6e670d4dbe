// Parallel loops of the host expert and FFN jobs, on the library's one
// worker pool, which also runs the CPU backend's kernels and every other
// runtime's host work: a second team of threads spinning between loops would
// fight the pool for the same cores (a tiny MoE decode ran some 70 times
// slower that way on a busy machine). On the CPU backend a loop takes the
// whole pool; otherwise (the pool then runs no kernels) at most the given
// thread count. An exception thrown by an item reaches the calling thread as
// it was thrown; the items of one loop finish before the next loop starts.
#pragma once

#include <cstdint>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/worker_pool.h"

namespace tembrisol::v2 {

// fn(i) for i in [0, count). chunk 0: the native chunk plan's ranges;
// chunk > 0: ranges of that many items handed out as threads free up.
template <typename Fn>
void host_for(int threads, int64_t count, Fn&& fn, int64_t chunk = 0) {
  parallel_items(count, fn, chunk, backend_is_cpu() ? 0 : (threads < 1 ? 1 : threads));
}

}  // namespace tembrisol::v2
