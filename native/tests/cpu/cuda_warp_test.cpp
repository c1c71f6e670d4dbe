// Shuffles, votes, atomics and the block sort of the CPU prelude inside real
// fiber blocks of 32, 64 and 256 threads, against what a GPU computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"

namespace tembrisol::v2::corpus {

// Per thread: a tree sum by shuffle-down, a butterfly max by shuffle-xor, a
// broadcast from lane 5, and the warp's votes on an odd input.
__global__ void warp_ops_kernel(const int* input, int* sum, float* maximum, int* broadcast,
                                unsigned* ballot, int* any_odd, int* all_odd) {
  // There is one input and one output slot per thread across all blocks.
  const int t = threadIdx.x + blockIdx.x * blockDim.x;
  const int v = input[t];
  int s = v;
  // Offsets run 16, 8, 4, 2, 1. A lane whose source would lie past lane 31 adds its own value, so
  // only lane 0 ends with the warp's total; the test's reference repeats this.
  for (int offset = 16; offset > 0; offset >>= 1) s += __shfl_down_sync(0xffffffffu, s, offset);
  float m = (float)v;
  // After five xor steps every lane holds the maximum of its whole warp.
  for (int mask = 16; mask > 0; mask >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, mask));
  sum[t] = s;
  maximum[t] = m;
  broadcast[t] = __shfl_sync(0xffffffffu, v, 5);
  // Bit l is set when lane l's value is odd, and every lane of the warp receives the same word.
  ballot[t] = __ballot_sync(0xffffffffu, v & 1);
  any_odd[t] = __any_sync(0xffffffffu, v & 1);
  all_odd[t] = __all_sync(0xffffffffu, v & 1);
}

__global__ void atomics_kernel(int* counter, float* total, unsigned long long* wide, unsigned* biggest,
                               unsigned long long* biggest_wide, int* old_values) {
  const unsigned t = threadIdx.x + blockIdx.x * blockDim.x;
  // The returned old values must be a permutation of 0 to n-1 once all blocks finish.
  old_values[t] = atomicAdd(counter, 1);
  atomicAdd(total, 0.5f);
  atomicAdd(wide, 1ull << 33);
  // The test recomputes the maximum of this expression over all t with the same 32-bit wrap,
  // rather than assuming the last thread wins.
  atomicMax(biggest, (t * 2654435761u) >> 8);
  // t fills both the high and the low bits, so the largest t gives (n-1)<<40 | (n-1).
  atomicMax(biggest_wide, ((unsigned long long)t << 40) | t);
}

// 256 threads hold 4 keys each, 1024 keys per block, and each key carries an int value.
typedef cub::BlockRadixSort<unsigned long long, 256, 4, int> TestSort;

__global__ void sort_kernel(const unsigned long long* keys_in, unsigned long long* keys_out, int* values_out) {
  TEMBRISOL_SHARED(TestSort::TempStorage, storage);
  unsigned long long keys[4];
  int values[4];
  for (int i = 0; i < 4; ++i) {
    keys[i] = keys_in[blockIdx.x * 1024 + threadIdx.x * 4 + i];
    // The value is the key's position within its block, so values_out shows the permutation the
    // sort applied.
    values[i] = (int)(threadIdx.x * 4 + i);
  }
  TestSort(storage).SortDescending(keys, values);
  for (int i = 0; i < 4; ++i) {
    keys_out[blockIdx.x * 1024 + threadIdx.x * 4 + i] = keys[i];
    values_out[blockIdx.x * 1024 + threadIdx.x * 4 + i] = values[i];
  }
}

}  // namespace tembrisol::v2::corpus

namespace tv = tembrisol::v2;

namespace {

TEST(CudaWarpOps, ShufflesAndVotesInBlocksOf32_64_256) {
  std::mt19937 rng(21);
  for (unsigned threads : {32u, 64u, 256u}) {
    const unsigned blocks = 3, n = threads * blocks;
    std::vector<int> input(n);
    for (int& v : input) v = static_cast<int>(rng() % 1000);
    // Indices 64-95 are warp 2, made all odd, so the all-vote is true in at least one warp for
    // every block size.
    for (unsigned i = 64; i < 96 && i < n; ++i) input[i] |= 1;  // one warp all odd
    std::vector<int> sum(n), broadcast(n), any(n), all(n);
    std::vector<float> maximum(n);
    std::vector<unsigned> ballot(n);
    const int* in = input.data();
    int* s = sum.data();
    float* m = maximum.data();
    int* b = broadcast.data();
    unsigned* bl = ballot.data();
    int* an = any.data();
    int* al = all.data();
    // The array holds the address of each pointer argument, in the kernel's parameter order.
    void* args[] = {&in, &s, &m, &b, &bl, &an, &al};
    ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&tv::corpus::warp_ops_kernel>, true, blocks, 1,
                                        threads, 0, args),
              0);
    // Warps are 32 consecutive global indices; with 64 or 256 threads a block holds several.
    for (unsigned warp = 0; warp < n / 32; ++warp) {
      const int* w = &input[warp * 32];
      const int max_value = *std::max_element(w, w + 32);
      unsigned votes = 0;
      for (int l = 0; l < 32; ++l) votes |= static_cast<unsigned>(w[l] & 1) << l;
      for (int l = 0; l < 32; ++l) {
        const unsigned t = warp * 32 + l;
        // Shuffle-down tree: lane l holds the sum of lanes l, l+1, ... as the
        // GPU leaves it (lanes at the top keep adding their own values).
        int expected = w[l];
        {
          int lanes[32];
          std::copy(w, w + 32, lanes);
          for (int offset = 16; offset > 0; offset >>= 1) {
            int next[32];
            for (int k = 0; k < 32; ++k) next[k] = lanes[k] + (k + offset < 32 ? lanes[k + offset] : lanes[k]);
            std::copy(next, next + 32, lanes);
          }
          expected = lanes[l];
        }
        EXPECT_EQ(sum[t], expected) << threads << " " << t;
        EXPECT_EQ(maximum[t], static_cast<float>(max_value));
        EXPECT_EQ(broadcast[t], w[5]);
        EXPECT_EQ(ballot[t], votes);
        EXPECT_EQ(any[t], votes != 0 ? 1 : 0);
        EXPECT_EQ(all[t], votes == 0xffffffffu ? 1 : 0);
      }
    }
  }
}

TEST(CudaWarpOps, AtomicsAcrossConcurrentBlocks) {
  // 200 blocks of 64 threads make n = 12800 increments on each shared target.
  const unsigned threads = 64, blocks = 200, n = threads * blocks;
  int counter = 0;
  float total = 0.0f;
  unsigned long long wide = 0, biggest_wide = 0;
  unsigned biggest = 0;
  std::vector<int> old_values(n);
  int* c = &counter;
  float* f = &total;
  unsigned long long* w = &wide;
  unsigned* b = &biggest;
  unsigned long long* bw = &biggest_wide;
  int* o = old_values.data();
  void* args[] = {&c, &f, &w, &b, &bw, &o};
  ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&tv::corpus::atomics_kernel>, false, blocks, 1, threads,
                                      0, args),
            0);
  EXPECT_EQ(counter, static_cast<int>(n));
  EXPECT_EQ(total, 0.5f * n);  // exact: every partial sum is representable
  // 12800·2^33 is about 2^47, so the sum fits in 64 bits without wrapping.
  EXPECT_EQ(wide, static_cast<unsigned long long>(n) << 33);
  unsigned expected_max = 0;
  for (unsigned t = 0; t < n; ++t) expected_max = std::max(expected_max, (t * 2654435761u) >> 8);
  EXPECT_EQ(biggest, expected_max);
  EXPECT_EQ(biggest_wide, (static_cast<unsigned long long>(n - 1) << 40) | (n - 1));
  // atomicAdd returned every old value exactly once.
  std::sort(old_values.begin(), old_values.end());
  // After sorting, each old value 0 to n-1 appears exactly once, so no increment was lost or
  // repeated.
  for (unsigned t = 0; t < n; ++t) ASSERT_EQ(old_values[t], static_cast<int>(t));
}

TEST(CudaWarpOps, BlockSortIsDescendingAndStable) {
  const unsigned blocks = 3;
  std::mt19937_64 rng(22);
  std::vector<unsigned long long> keys(blocks * 1024);
  for (unsigned i = 0; i < keys.size(); ++i) {
    keys[i] = i < 1024 ? rng() : i < 2048 ? (rng() % 7) : 42ull;  // random, many ties, all equal
  }
  std::vector<unsigned long long> sorted(keys.size());
  std::vector<int> positions(keys.size());
  const unsigned long long* in = keys.data();
  unsigned long long* out = sorted.data();
  int* pos = positions.data();
  void* args[] = {&in, &out, &pos};
  ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&tv::corpus::sort_kernel>, true, blocks, 1, 256, 0, args), 0);
  for (unsigned b = 0; b < blocks; ++b) {
    std::vector<int> order(1024);
    std::iota(order.begin(), order.end(), 0);
    // The reference is a stable descending sort of positions. Equal keys keep ascending original
    // positions, so in the all-equal block the output order is unchanged.
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return keys[b * 1024 + x] > keys[b * 1024 + y]; });
    for (int r = 0; r < 1024; ++r) {
      // The positions check descending order and stability together; the keys check the values
      // carried with them.
      ASSERT_EQ(positions[b * 1024 + r], order[r]) << b << " " << r;
      ASSERT_EQ(sorted[b * 1024 + r], keys[b * 1024 + order[r]]);
    }
  }
}

}  // namespace
