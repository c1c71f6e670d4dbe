// Shared pieces of the native CPU kernels that replace corpus kernels of the
// same name: the SIMD level they run at, the chunking of their work over the
// worker pool, argument unpacking and the fixed reduction trees. Every
// override repeats bit for bit from run to run and across thread counts: a
// chunk's work never depends on which thread runs it, and every sum is taken
// in an order fixed by the data's shape alone.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/worker_pool.h"

namespace tembrisol::v2 {

// 2 when the CPU feature word has AVX-512, 1 with AVX2 only, 0 otherwise;
// read once (the word already carries the TEMBRISOL_CPU_BACKEND cap).
int q8_dot_level() noexcept;

// Argument i of a launch's argument array, read as the kernel parameter's type.
template <typename T>
inline T launch_arg(void** args, int i) {
  return *static_cast<T*>(args[i]);
}

// Runs fn(begin, end) for every chunk of the native chunking rule over n
// items, on the worker pool. A failing chunk fails the whole call (it throws,
// and the launch reports -3) rather than leaving rows unwritten.
template <typename Fn>
void for_each_chunk(std::int64_t items, Fn&& fn) {
  const ChunkPlan plan = native_chunk_plan(items);
  if (plan.chunk_count == 0) return;
  parallel_for_each(plan.chunk_count, [&](std::int64_t chunk) {
    const std::int64_t begin = chunk * plan.chunk_items;
    const std::int64_t end = begin + plan.chunk_items < items ? begin + plan.chunk_items : items;
    fn(begin, end);
  });
}

// The smallest power of two >= n (n >= 1).
inline int pow2_width(int n) {
  int width = 1;
  while (width < n) width <<= 1;
  return width;
}

// Pairwise sum of values[0 .. n - 1] padded with zeros to the next power of
// two: for stride W/2, W/4, .., 1 element i + stride is added onto element i.
// `work` is overwritten (it needs pow2_width(n) entries).
float padded_tree_sum(const float* values, int n, float* work);

// Sum of 32 values by the warp shuffle-down tree (offsets 16, 8, 4, 2, 1).
float warp_tree_sum(const float* values);

// Per-OS-thread float arrays, grown on demand and never shrunk, released at
// the thread's exit; each user has its own slot.
enum ScratchSlot : int {
  kScratchRoute = 0,
  kScratchRouteRows,
  kScratchRopeHead,
  kScratchDelta,
  kScratchSlotCount,
};
float* thread_scratch(ScratchSlot slot, std::size_t count);

}  // namespace tembrisol::v2
