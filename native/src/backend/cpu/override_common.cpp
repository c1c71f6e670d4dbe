#include "backend/cpu/override_common.h"

#include <algorithm>
#include <array>
#include <thread>

#include "quant/cpu_features.h"

namespace tembrisol::v2 {

int q8_dot_level() noexcept {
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
  runs.run = std::max<std::int64_t>(1, chunks / (2 * participants));
  runs.long_runs = runs.run > 1 ? chunks / 2 / runs.run : 0;
  runs.indices = runs.long_runs + (chunks - runs.long_runs * runs.run);
  return runs;
}

float padded_tree_sum(const float* values, int n, float* work) {
  if (n <= 0) return 0.0f;
  const int width = pow2_width(n);
  for (int i = 0; i < n; ++i) work[i] = values[i];
  for (int i = n; i < width; ++i) work[i] = 0.0f;
  for (int stride = width >> 1; stride >= 1; stride >>= 1) {
    for (int i = 0; i < stride; ++i) work[i] += work[i + stride];
  }
  return work[0];
}

float warp_tree_sum(const float* values) {
  float lanes[32];
  for (int i = 0; i < 32; ++i) lanes[i] = values[i];
  for (int offset = 16; offset >= 1; offset >>= 1) {
    for (int l = 0; l < offset; ++l) lanes[l] += lanes[l + offset];
  }
  return lanes[0];
}

float* thread_scratch(ScratchSlot slot, std::size_t count) {
  thread_local std::array<std::vector<float>, kScratchSlotCount> arrays;
  std::vector<float>& array = arrays[static_cast<std::size_t>(slot)];
  if (array.size() < count) array.resize(count);
  return array.data();
}

}  // namespace tembrisol::v2
