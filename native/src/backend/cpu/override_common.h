// Shared pieces of the native CPU kernels that replace corpus kernels of the
// same name: the SIMD level they run at, the chunking of their work over the
// worker pool, argument unpacking and the fixed reduction trees. Every
// override repeats bit for bit from run to run and across thread counts: a
// chunk's work never depends on which thread runs it, and every sum is taken
// in an order fixed by the data's shape alone.
#pragma once

#include <atomic>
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

// How pool indices cover the chunks: the first `long_runs` indices take
// runs of `run` consecutive chunks (about half the chunks, one run per
// participant: few hand-outs), every later index one chunk (a short tail
// while the last participants finish).
struct ChunkRuns {
  std::int64_t run = 1;
  std::int64_t long_runs = 0;
  std::int64_t indices = 0;
};
ChunkRuns pool_chunk_runs(std::int64_t chunks);

// Runs fn(begin, end) for every chunk of the native chunking rule over n
// items, on the worker pool. A failing chunk fails the whole call (it throws,
// and the launch reports -3) rather than leaving rows unwritten. With
// `on_pool` false the chunks run in order on the calling thread: for work
// smaller than a pool hand-off costs. The chunks and their results are the
// same either way. `chunks`: how many chunks the items are cut into (the
// native rule's 64 unless given; heavier items want more, so that the last
// chunks to finish are short).
template <typename Fn>
void for_each_chunk(std::int64_t items, Fn&& fn, bool on_pool = true, std::int64_t chunks = 64) {
  const ChunkPlan plan = native_chunk_plan(items, chunks);
  if (plan.chunk_count == 0) return;
  auto chunk = [&](std::int64_t k) {
    const std::int64_t begin = k * plan.chunk_items;
    const std::int64_t end = begin + plan.chunk_items < items ? begin + plan.chunk_items : items;
    fn(begin, end);
  };
  if (!on_pool) {
    for (std::int64_t k = 0; k < plan.chunk_count; ++k) chunk(k);
    return;
  }
  // Each hand-out is an atomic step on a line all threads share, and the
  // launch ends when its last chunk does: long runs first, single chunks last.
  const ChunkRuns runs = pool_chunk_runs(plan.chunk_count);
  parallel_for_each(runs.indices, [&](std::int64_t index) {
    std::int64_t first = index * runs.run, last = first + runs.run;
    if (index >= runs.long_runs) {
      first = runs.long_runs * runs.run + (index - runs.long_runs);
      last = first + 1;
    }
    for (std::int64_t k = first; k < last; ++k) chunk(k);
  });
}

// Raises `best` to `local` when that is larger: the greedy heads fold each
// chunk's winner word in (any order gives the same word).
inline void raise_winner(std::atomic<std::uint64_t>& best, std::uint64_t local) {
  std::uint64_t seen = best.load(std::memory_order_relaxed);
  while (local > seen && !best.compare_exchange_weak(seen, local, std::memory_order_relaxed)) {
  }
}

// Floats a launch touches below which waking the pool costs more than the
// work: such launches run their chunks on the calling thread.
inline constexpr std::int64_t kSerialWorkFloats = 32768;
inline bool worth_the_pool(std::int64_t floats) { return floats > kSerialWorkFloats; }
// The same for products by their multiply-adds: a few narrow rows against a
// batch of vectors take microseconds, less than the pool's hand-off.
inline constexpr std::int64_t kSerialWorkMacs = std::int64_t{1} << 18;
inline bool worth_the_pool_macs(std::int64_t macs) { return macs > kSerialWorkMacs; }
// The same for work that takes an exponential per value (several
// nanoseconds each): a decode's 2-3K gate values already pay for the pool.
inline constexpr std::int64_t kSerialExpValues = 1024;
inline bool worth_the_pool_exp(std::int64_t values) { return values > kSerialExpValues; }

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

// Sum of 32 values by the warp shuffle-down tree (offsets 16, 8, 4, 2, 1);
// lane 0 of a shuffle-xor butterfly over the same offsets holds the same
// sum, every add being commutative.
float warp_tree_sum(const float* values);
double warp_tree_sum(const double* values);

// block_reduce_sum over `threads` per-thread partials: the shuffle-down tree
// of each warp, then the same tree over the warps' sums (missing lanes 0).
float block_tree_sum(const float* partials, int threads);

// One row of the corpus's two-pass layer norm run by a block of `threads`
// (each thread's strided sums, then block_tree_sum: mean, then the centred
// squares): y = (x - mean) x inverse deviation, then x weights + bias when
// given (both or neither). `partials` holds `threads` floats.
void block_layer_norm_row(const float* x, const float* weights, const float* bias, float* y, int width,
                          float epsilon, int threads, float* partials);
// block_layer_norm_row over the rows a launch's grid covers (one block per
// row), on the pool.
void block_layer_norm_rows(const LaunchGeometry* geometry, const float* input, const float* weights,
                           const float* bias, float* output, int width, int rows, float epsilon);

// Per-OS-thread float arrays, grown on demand and never shrunk, released at
// the thread's exit; each user has its own slot.
enum ScratchSlot : int {
  kScratchRoute = 0,
  kScratchRouteRows,
  kScratchRopeHead,
  kScratchRopeTable,
  kScratchDelta,
  kScratchSlotCount,
};
float* thread_scratch(ScratchSlot slot, std::size_t count);

}  // namespace tembrisol::v2
