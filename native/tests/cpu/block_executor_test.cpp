// Blocks of hand-written test kernels, compiled through the CPU prelude like
// corpus kernels, run by the block executor and the launch path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "backend/cpu/worker_pool.h"

namespace tembrisol::v2::corpus {

// Each thread publishes its index, waits at the barrier, then reads its right
// neighbour's value (wrapping), which only a real barrier makes visible.
__global__ void neighbour_kernel(int* out) {
  TEMBRISOL_SHARED_ARRAY(int, slots, 1024);
  const int t = threadIdx.x;
  slots[t] = t * 3 + 1;
  __syncthreads();
  const int n = blockDim.x;
  out[blockIdx.x * n + t] = slots[(t + 1) % n];
}

// Threads below `early` return before the barrier; the others still meet.
__global__ void early_return_kernel(int* out, int early) {
  TEMBRISOL_SHARED_ARRAY(int, slots, 1024);
  const int t = threadIdx.x;
  if (t < early) return;
  slots[t] = t;
  __syncthreads();
  int sum = 0;
  for (int i = early; i < (int)blockDim.x; ++i) sum += slots[i];
  out[t] = sum;
}

// A warp barrier in each warp (the last warp may be short).
__global__ void warp_kernel(int* out) {
  TEMBRISOL_SHARED_ARRAY(int, slots, 1024);
  const int t = threadIdx.x;
  slots[t] = t + 1;
  __syncwarp();
  const int first = t & ~31;
  int sum = 0;
  for (int i = first; i < first + 32 && i < (int)blockDim.x; ++i) sum += slots[i];
  out[t] = sum;
}

__global__ void shuffle_kernel(float* down16, int* from_lane10, int* xor1, unsigned* ballot) {
  const int t = threadIdx.x;
  down16[t] = __shfl_down_sync(0xffffffffu, (float)t, 16);
  from_lane10[t] = __shfl_sync(0xffffffffu, t * 10, 10);
  xor1[t] = __shfl_xor_sync(0xffffffffu, t, 1);
  ballot[t] = __ballot_sync(0xffffffffu, (t & 1) == 0);
}

// Lanes from 20 up return after one exchange: the later vote counts only the
// lanes still running, and a shuffle from a returned lane reads its last word.
__global__ void partial_warp_kernel(unsigned* ballot, int* from_returned) {
  const int t = threadIdx.x;
  const int own = __shfl_sync(0xffffffffu, t * 7, t);
  if (t >= 20) return;
  ballot[t] = __ballot_sync(0xffffffffu, 1);
  from_returned[t] = own + __shfl_sync(0xffffffffu, t, 25);
}

__global__ void divergent_kernel(int*) {
  if (threadIdx.x == 0) {
    __syncthreads();
  } else {
    __syncwarp();
  }
}

__global__ void throwing_kernel(int* out) {
  __syncthreads();
  if (threadIdx.x == 7) throw std::runtime_error("thread seven failed");
  __syncthreads();
  out[threadIdx.x] = 1;
}

__global__ void accumulate_kernel(int* out) {
  TEMBRISOL_SHARED(int, total);
  total += 1;  // every thread of the block adds to the block's shared value
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.y * gridDim.x + blockIdx.x] += total;
}

__global__ void dynamic_kernel(unsigned char* out, int bytes, int write) {
  TEMBRISOL_DYNAMIC_SHARED(unsigned char, buffer);
  if (threadIdx.x != 0) return;
  for (int i = 0; i < bytes; ++i) {
    out[i] = buffer[i];
    if (write) buffer[i] = (unsigned char)(i + 1);
  }
}

// Reports the value its shared counter starts the block with, then bumps it.
__global__ void shared_start_kernel(int* start) {
  TEMBRISOL_SHARED(int, counter);
  if (threadIdx.x == 0) {
    start[blockIdx.x] = counter;
    counter += 5;
  }
}

__global__ void empty_kernel(int*) {}

}  // namespace tembrisol::v2::corpus

namespace tv = tembrisol::v2;

namespace {

int launch(tv::KernelEntryFn fn, bool fibers, unsigned gx, unsigned gy, unsigned bx, void** args,
           unsigned shared = 0) {
  return tv::launch_emulated_entry(fn, fibers, gx, gy, bx, shared, args);
}

TEST(BlockExecutor, BarrierGivesEveryBlockSizeItsGpuMeaning) {
  for (unsigned n : {1u, 32u, 40u, 256u, 1024u}) {
    std::vector<int> out(2 * n, -1);
    int* p = out.data();
    void* args[] = {&p};
    ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::neighbour_kernel>, true, 2, 1, n, args), 0) << n;
    for (unsigned b = 0; b < 2; ++b) {
      for (unsigned t = 0; t < n; ++t) EXPECT_EQ(out[b * n + t], static_cast<int>(((t + 1) % n) * 3 + 1)) << n;
    }
  }
}

TEST(BlockExecutor, EarlyReturnsAndShortWarpsDoNotHoldBarriers) {
  for (int early : {0, 16, 63}) {
    std::vector<int> out(64, -1);
    int* p = out.data();
    void* args[] = {&p, &early};
    ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::early_return_kernel>, true, 1, 1, 64, args), 0);
    int expected = 0;
    for (int i = early; i < 64; ++i) expected += i;
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], t < early ? -1 : expected) << early;
  }
  std::vector<int> out(40, 0);
  int* p = out.data();
  void* args[] = {&p};
  ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::warp_kernel>, true, 1, 1, 40, args), 0);
  for (int t = 0; t < 32; ++t) EXPECT_EQ(out[t], 32 * 33 / 2);
  for (int t = 32; t < 40; ++t) EXPECT_EQ(out[t], (33 + 40) * 8 / 2);  // warp 1 has 8 threads
}

TEST(BlockExecutor, ShufflesAndVotesFollowTheWarp) {
  const unsigned n = 40;
  std::vector<float> down(n);
  std::vector<int> lane10(n), xored(n);
  std::vector<unsigned> ballot(n);
  float* a = down.data();
  int* b = lane10.data();
  int* c = xored.data();
  unsigned* d = ballot.data();
  void* args[] = {&a, &b, &c, &d};
  ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::shuffle_kernel>, true, 1, 1, n, args), 0);
  for (unsigned t = 0; t < 32; ++t) {
    EXPECT_EQ(down[t], t < 16 ? static_cast<float>(t + 16) : static_cast<float>(t)) << t;
    EXPECT_EQ(lane10[t], 100);
    EXPECT_EQ(xored[t], static_cast<int>(t ^ 1u));
    EXPECT_EQ(ballot[t], 0x55555555u);
  }
  for (unsigned t = 32; t < n; ++t) {
    // Lane l + 16 does not exist in the 8-thread warp: the own value stays.
    EXPECT_EQ(down[t], static_cast<float>(t));
    // Thread 42 does not exist: the caller's own value.
    EXPECT_EQ(lane10[t], static_cast<int>(t * 10));
    EXPECT_EQ(xored[t], static_cast<int>(t ^ 1u));
    EXPECT_EQ(ballot[t], 0x55u);
  }
}

TEST(BlockExecutor, VotesAndShufflesAfterSomeLanesReturned) {
  std::vector<unsigned> ballot(32, 0);
  std::vector<int> from_returned(32, -1);
  unsigned* b = ballot.data();
  int* f = from_returned.data();
  void* args[] = {&b, &f};
  ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::partial_warp_kernel>, true, 1, 1, 32, args), 0);
  for (int t = 0; t < 20; ++t) {
    EXPECT_EQ(ballot[t], 0x000FFFFFu) << t;
    EXPECT_EQ(from_returned[t], t * 7 + 25 * 7) << t;
  }
}

TEST(BlockExecutor, FailuresFailTheLaunchAndLeaveTheExecutorUsable) {
  int dummy[64] = {};
  int* p = dummy;
  void* args[] = {&p};
  std::string error;
  // Divergent barrier: reported as a deadlock, not a hang.
  struct Job {
    void** args;
  } job{args};
  tv::pool_parallel_for(
      1,
      [](void* user, std::int64_t) {
        tv::run_block(tv::thread_block_executor(), 0, &tv::kernel_entry<&tv::corpus::divergent_kernel>, true, 1,
                      1, 32, 0, static_cast<Job*>(user)->args);
      },
      &job, &error);
  EXPECT_EQ(error, "CPU kernel deadlocked on a divergent block barrier");
  EXPECT_EQ(launch(&tv::kernel_entry<&tv::corpus::divergent_kernel>, true, 4, 1, 64, args), -3);
  // An exception in one GPU thread fails the launch; its fibers are reused.
  EXPECT_EQ(launch(&tv::kernel_entry<&tv::corpus::throwing_kernel>, true, 3, 1, 64, args), -3);
  // A barrier reached without fibers (a wrong flag) fails loudly.
  EXPECT_EQ(launch(&tv::kernel_entry<&tv::corpus::neighbour_kernel>, false, 1, 1, 32, args), -3);
  // Afterwards the same executors run a correct block.
  std::vector<int> out(8 * 256, -1);
  int* q = out.data();
  void* good[] = {&q};
  ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::neighbour_kernel>, true, 8, 1, 256, good), 0);
  for (int t = 0; t < 256; ++t) EXPECT_EQ(out[t], ((t + 1) % 256) * 3 + 1);
}

TEST(BlockExecutor, GridVisitsEachBlockOnceWithZeroedSharedMemory) {
  // A 3 x 2 grid: every block adds its own shared total (block size 64) once.
  for (int round = 0; round < 3; ++round) {
    std::vector<int> out(6, 0);
    int* p = out.data();
    void* args[] = {&p};
    ASSERT_EQ(launch(&tv::kernel_entry<&tv::corpus::accumulate_kernel>, true, 3, 2, 64, args), 0);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(out[b], 64) << b;
  }
}

TEST(BlockExecutor, DynamicSharedMemoryKeepsItsBytesAcrossLaunchesOfOneThread) {
  std::vector<unsigned char> first(8192), second(4096);
  unsigned char* p = first.data();
  int bytes = 8192, write = 1;
  void* args[] = {&p, &bytes, &write};
  tv::BlockExecutor& ex = tv::thread_block_executor();
  tv::run_block(ex, 0, &tv::kernel_entry<&tv::corpus::dynamic_kernel>, false, 1, 1, 1, 8192, args);
  unsigned char* q = second.data();
  int fewer = 4096, keep = 0;
  void* args2[] = {&q, &fewer, &keep};
  tv::run_block(ex, 0, &tv::kernel_entry<&tv::corpus::dynamic_kernel>, false, 1, 1, 1, 4096, args2);
  for (int i = 0; i < 4096; ++i) EXPECT_EQ(second[i], static_cast<unsigned char>(i + 1)) << i;
}

// Blocks run one after another on this thread: a static shared variable
// starts every block at zero, or, with TEMBRISOL_CPU_SHARED_ZERO=0 (a separate
// run, extra.cmake), where the previous block left it.
TEST(BlockExecutorSharedZero, StaticSharedStartOfEachBlock) {
  const char* zero = std::getenv("TEMBRISOL_CPU_SHARED_ZERO");
  const bool zeroing = !(zero != nullptr && zero[0] == '0');
  std::vector<int> start(3, -1);
  int* p = start.data();
  void* args[] = {&p};
  tv::BlockExecutor& ex = tv::thread_block_executor();
  for (std::uint64_t block = 0; block < 3; ++block) {
    tv::run_block(ex, block, &tv::kernel_entry<&tv::corpus::shared_start_kernel>, false, 3, 1, 4, 0, args);
  }
  if (zeroing) {
    EXPECT_EQ(start, (std::vector<int>{0, 0, 0}));
  } else {
    EXPECT_EQ(start[1], start[0] + 5);
    EXPECT_EQ(start[2], start[0] + 10);
  }
}

TEST(CpuLaunch, InvalidRequestsAndUnknownNames) {
  int value = 0;
  int* p = &value;
  void* args[] = {&p};
  EXPECT_EQ(tv::launch_cpu_kernel(nullptr, 1, 1, 32, 0, nullptr, args), -1);
  EXPECT_EQ(tv::launch_cpu_kernel("scaled_add", 1, 1, 32, 0, nullptr, nullptr), -1);
  EXPECT_EQ(tv::launch_cpu_kernel("scaled_add", 0, 1, 32, 0, nullptr, args), -1);
  EXPECT_EQ(tv::launch_cpu_kernel("scaled_add", 1, 0, 32, 0, nullptr, args), -1);
  EXPECT_EQ(tv::launch_cpu_kernel("scaled_add", 1, 1, 0, 0, nullptr, args), -1);
  EXPECT_EQ(tv::launch_cpu_kernel("scaled_add", 1, 1, 1025, 0, nullptr, args), -1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tv::launch_cpu_kernel("no_such_kernel", 1, 1, 32, 0, nullptr, args), -2);
    EXPECT_EQ(tv::launch_cpu_kernel("kv_attention_gqa_mma_f16_128_s4_t256", 1, 1, 32, 0, nullptr, args), -2);
  }
  EXPECT_EQ(launch(&tv::kernel_entry<&tv::corpus::empty_kernel>, false, 64, 1, 1024, args), 0);
}

TEST(CpuLaunch, TableNamesAreUniqueAndIndexed) {
  const std::size_t count = tv::emulated_kernel_count();
  ASSERT_GT(count, 0u);
  EXPECT_EQ(tv::emulated_kernel_name(count), nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = tv::emulated_kernel_name(i);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(tv::emulated_kernel_index(name), static_cast<std::int64_t>(i)) << name;
  }
  EXPECT_EQ(tv::find_emulated_kernel("no_such_kernel"), nullptr);
  tv::KernelEntryFn fn = nullptr;
  std::uint64_t fibers = 7;
  EXPECT_TRUE(tv::find_emulated_kernel("rms_norm", &fn, &fibers));
  EXPECT_NE(fn, nullptr);
  EXPECT_EQ(fibers, 1u);
  EXPECT_TRUE(tv::is_cpu_kernel_handle(tv::kCpuKernelTag | 5));
  EXPECT_FALSE(tv::is_cpu_kernel_handle(0x7f0000001234ULL));
}

}  // namespace
