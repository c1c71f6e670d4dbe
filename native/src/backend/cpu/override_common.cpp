/*
 * Holds the shared kernel helpers: the cached SIMD level, the split of chunk indices into long
 * runs and single chunks, the fixed-order reduction trees, a block-shaped layer norm and
 * per-thread scratch arrays. block_layer_norm_rows hands rows to for_each_chunk, each row builds
 * per-thread partials, and block_tree_sum folds them by two passes of warp_tree_sum, so sum order
 * depends only on width and threads.
 */
#include "backend/cpu/override_common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "quant/cpu_features.h"

namespace tembrisol::v2 {

int q8_dot_level() noexcept {
  // The static initializer probes the CPU features once, on the first call.
  static const int level = [] {
    const std::uint32_t word = cpu_features();
    if ((word & kCpuAvx512) != 0) return 2;
    if ((word & kCpuAvx2) != 0) return 1;
    return 0;
  }();
  return level;
}

ChunkRuns pool_chunk_runs(std::int64_t chunks) {
  ChunkRuns runs;
  if (chunks <= 0) return runs;
  // The machine's hardware threads stand for the pool's participants: asking
  // the pool its size would start it, which a launch made from inside a
  // pool job must not do.
  static const std::int64_t participants = std::max<std::int64_t>(1, std::thread::hardware_concurrency());
  // Example: 64 chunks and 8 participants give run 4 and long_runs 8 (chunks 0..31), then 32
  // single-chunk indices, so indices is 40.
  runs.run = std::max<std::int64_t>(1, chunks / (2 * participants));
  // With run 1 there are no long runs, and indices equals chunks.
  runs.long_runs = runs.run > 1 ? chunks / 2 / runs.run : 0;
  runs.indices = runs.long_runs + (chunks - runs.long_runs * runs.run);
  return runs;
}

float padded_tree_sum(const float* values, int n, float* work) {
  if (n <= 0) return 0.0f;
  // Example: n = 5 gives width 8; work[5..7] are zeroed, then strides 4, 2, 1 fold all eight into
  // work[0].
  const int width = pow2_width(n);
  for (int i = 0; i < n; ++i) work[i] = values[i];
  for (int i = n; i < width; ++i) work[i] = 0.0f;
  for (int stride = width >> 1; stride >= 1; stride >>= 1) {
    for (int i = 0; i < stride; ++i) work[i] += work[i + stride];
  }
  return work[0];
}

namespace {
template <typename T>
T tree_sum_of_32(const T* values) {
  T lanes[32];
  for (int i = 0; i < 32; ++i) lanes[i] = values[i];
  for (int offset = 16; offset >= 1; offset >>= 1) {
    for (int l = 0; l < offset; ++l) lanes[l] += lanes[l + offset];
  }
  return lanes[0];
}
}  // namespace

float warp_tree_sum(const float* values) { return tree_sum_of_32(values); }
double warp_tree_sum(const double* values) { return tree_sum_of_32(values); }

float block_tree_sum(const float* partials, int threads) {
  // warp_sums has 32 slots, so threads must not exceed 1024; unused slots stay zero.
  float warp_sums[32] = {};
  float lanes[32];
  const int warps = (threads + 31) / 32;
  for (int w = 0; w < warps; ++w) {
    // Lanes past threads in the last warp read as zero.
    for (int l = 0; l < 32; ++l) lanes[l] = 32 * w + l < threads ? partials[32 * w + l] : 0.0f;
    warp_sums[w] = warp_tree_sum(lanes);
  }
  return warp_tree_sum(warp_sums);
}

void block_layer_norm_row(const float* x, const float* weights, const float* bias, float* y, int width,
                          float epsilon, int threads, float* partials) {
  // Thread t sums elements t, t + threads, ... in order, like a block's strided loop.
  for (int t = 0; t < threads; ++t) partials[t] = 0.0f;
  for (int base = 0; base < width; base += threads) {
    const int count = std::min(threads, width - base);
    for (int t = 0; t < count; ++t) partials[t] += x[base + t];
  }
  const float mean = block_tree_sum(partials, threads) / static_cast<float>(width);
  for (int t = 0; t < threads; ++t) partials[t] = 0.0f;
  for (int base = 0; base < width; base += threads) {
    const int count = std::min(threads, width - base);
    for (int t = 0; t < count; ++t) {
      const float d = x[base + t] - mean;
      partials[t] += d * d;
    }
  }
  // The variance is taken from centred squares in a second pass.
  const float inverse = 1.0f / std::sqrt(block_tree_sum(partials, threads) / static_cast<float>(width) + epsilon);
  if (weights == nullptr) {
    for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse;
  } else {
    for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * weights[i] + bias[i];
  }
}

void block_layer_norm_rows(const LaunchGeometry* geometry, const float* input, const float* weights,
                           const float* bias, float* output, int width, int rows, float epsilon) {
  // One block per row: rows beyond grid_x are left unwritten.
  rows = std::min(rows, geometry->grid_x);
  const int threads = geometry->block_x;
  if (rows <= 0 || width <= 0 || threads <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    // Each chunk has its own partials, so threads never share them.
    std::vector<float> partials(static_cast<std::size_t>(threads));
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t at = r * width;
      block_layer_norm_row(input + at, weights, bias, output + at, width, epsilon, threads, partials.data());
    }
  }, worth_the_pool(static_cast<std::int64_t>(rows) * width));
}

float* thread_scratch(ScratchSlot slot, std::size_t count) {
  thread_local std::array<std::vector<float>, kScratchSlotCount> arrays;
  std::vector<float>& array = arrays[static_cast<std::size_t>(slot)];
  // Growing may reallocate, invalidating earlier pointers from this slot and thread.
  if (array.size() < count) array.resize(count);
  return array.data();
}

}  // namespace tembrisol::v2
