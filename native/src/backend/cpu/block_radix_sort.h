// The block radix sort the sampling kernels use, as the CPU build runs it:
// thread 0 stable-sorts all positions of the block's shared storage while the
// other threads wait at barriers. Only the one shape the corpus uses exists;
// any other instantiation fails to compile.
#pragma once

#include <cstdint>

#include "backend/cpu/block_executor.h"

namespace tembrisol::v2 {

// Sorts n keys (n <= 1024) descending, equal keys in ascending position order,
// carrying values along. Allocation-free: scratch is thread-local.
void sort_keys_descending_stable(unsigned long long* keys, int* values, unsigned int n);

}  // namespace tembrisol::v2

namespace tembrisol::v2::corpus::cub {

template <typename Key, int BlockThreads, int ItemsPerThread, typename Value>
class BlockRadixSort;

template <>
class BlockRadixSort<unsigned long long, 256, 4, int> {
 public:
  static constexpr unsigned int kItems = 256 * 4;
  struct TempStorage {
    unsigned long long keys[kItems];
    int values[kItems];
  };

  explicit BlockRadixSort(TempStorage& storage) : storage_(storage) {}

  void SortDescending(unsigned long long (&keys)[4], int (&values)[4]) {
    ::tembrisol::v2::EmulatedThreadContext& ctx = ::tembrisol::v2::g_emulated_thread;
    const unsigned int t = ctx.thread_idx.x;
    for (unsigned int i = 0; i < 4; ++i) {
      storage_.keys[4 * t + i] = keys[i];
      storage_.values[4 * t + i] = values[i];
    }
    ::tembrisol::v2::block_barrier(ctx.executor);
    if (::tembrisol::v2::g_emulated_thread.thread_idx.x == 0) {
      ::tembrisol::v2::sort_keys_descending_stable(storage_.keys, storage_.values, kItems);
    }
    ::tembrisol::v2::block_barrier(::tembrisol::v2::g_emulated_thread.executor);
    const unsigned int me = ::tembrisol::v2::g_emulated_thread.thread_idx.x;
    for (unsigned int i = 0; i < 4; ++i) {
      keys[i] = storage_.keys[4 * me + i];
      values[i] = storage_.values[4 * me + i];
    }
    ::tembrisol::v2::block_barrier(::tembrisol::v2::g_emulated_thread.executor);
  }

 private:
  TempStorage& storage_;
};

}  // namespace tembrisol::v2::corpus::cub
