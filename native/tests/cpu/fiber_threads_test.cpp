// Fiber blocks on many OS threads at once, as a pool on a many-core machine
// runs them: every thread keeps one fiber per GPU thread of its largest
// block, and Linux caps a process's mappings (vm.max_map_count, 65,530 by
// default). A mapping or two per fiber stack ran out of them from about 128
// threads on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/block_executor.h"
#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "backend/cpu/worker_pool.h"
#include "backend/gpu/gpu_launch.h"
#include "platform/memory_residency.h"
#include "support/address_space.h"
#include "support/run_command.h"

namespace tembrisol::v2::corpus {

// Every GPU thread reads its right neighbour's value after a block barrier
// and its lane partner's through a shuffle: wrong without real fibers.
__global__ void ring_shuffle_kernel(int* out) {
  TEMBRISOL_SHARED_ARRAY(int, ring, 1024);
  const int t = threadIdx.x;
  const int n = blockDim.x;
  ring[t] = t * 5 + (int)blockIdx.x;
  __syncthreads();
  out[t] = ring[(t + 1) % n] + 1000 * __shfl_xor_sync(0xffffffffu, t, 1);
}

// The same product without barriers: a plain loop over the GPU threads.
__global__ void plain_kernel(int* out) { out[threadIdx.x] = threadIdx.x; }

}  // namespace tembrisol::v2::corpus

namespace tv = tembrisol::v2;

namespace {

constexpr unsigned kBlock = 256;

// Runs one block of a kernel on the calling OS thread's own executor, as a
// pool worker does; returns the failure text, or "" when the block ran and
// gave the expected values.
std::string run_one_block(bool fibers, unsigned block_index, unsigned threads = kBlock) {
  std::vector<int> out(threads, -1);
  int* p = out.data();
  void* args[] = {&p};
  const tv::KernelEntryFn entry = fibers ? &tv::kernel_entry<&tv::corpus::ring_shuffle_kernel>
                                         : &tv::kernel_entry<&tv::corpus::plain_kernel>;
  try {
    tv::run_block(tv::thread_block_executor(), block_index, entry, fibers, block_index + 1, 1, threads, 0, args);
  } catch (const std::exception& e) {
    return e.what();
  }
  for (unsigned t = 0; t < threads; ++t) {
    const int expected = fibers ? static_cast<int>(((t + 1) % threads) * 5 + block_index + 1000 * (t ^ 1u))
                                : static_cast<int>(t);
    if (out[t] != expected) return "wrong value at thread " + std::to_string(t) + " of " + std::to_string(threads);
  }
  return "";
}

// OS threads that each run a block and then stay (holding their executors
// and fiber stacks) until released; then each runs a second block.
struct HeldThreads {
  std::vector<std::thread> threads;
  std::vector<std::string> failures;
  std::atomic<int> ready{0};
  std::atomic<bool> release{false};
  std::string start_failure;

  HeldThreads(int count, bool fibers) : failures(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      try {
        threads.emplace_back([this, i, fibers] {
          std::string& failure = failures[static_cast<std::size_t>(i)];
          failure = run_one_block(fibers, static_cast<unsigned>(i % 7));
          ready.fetch_add(1);
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (failure.empty()) failure = run_one_block(fibers, static_cast<unsigned>(i % 5));
        });
      } catch (const std::exception& e) {
        start_failure = "thread " + std::to_string(i) + " could not start: " + e.what();
        break;
      }
    }
    while (ready.load() < static_cast<int>(threads.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void join() {
    release.store(true);
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  ~HeldThreads() {
    if (!threads.empty()) join();
  }
};

// Several hundred OS threads (more than twice the count at which a mapping
// per stack and guard ran the process out of mappings) each hold the fibers
// of a 256-thread block at once, and every block still runs with its GPU
// meaning.
TEST(FiberThreads, BlocksRunOnSeveralHundredThreadsAtOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector takes every fiber for a thread and stops at 8,128 of them";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized frames and stacks take several times the memory; 160 threads
  // still hold more stacks than a mapping per stack allowed.
  constexpr int kThreads = 160;
#else
  constexpr int kThreads = 300;
#endif
  HeldThreads held(kThreads, true);
  ASSERT_EQ(held.start_failure, "");
  held.join();
  int failed = 0;
  std::string first;
  for (const std::string& failure : held.failures) {
    if (failure.empty()) continue;
    if (failed++ == 0) first = failure;
  }
  EXPECT_EQ(failed, 0) << "first failure: " << first;
}

// An executor's stacks grow with its blocks, in a few runs: each run holds
// at least as many stacks as those before it together.
TEST(FiberThreads, GrowingBlocksKeepTheirStacksInAFewRuns) {
  std::thread([] {
    for (unsigned threads : {32u, 64u, 96u, 256u, 1024u, 256u, 32u}) {
      EXPECT_EQ(run_one_block(true, 3, threads), "");
    }
    const tv::BlockExecutor& ex = tv::thread_block_executor();
    EXPECT_EQ(ex.fibers, 1024u);
    EXPECT_GE(ex.stack_capacity, 1024u);
    EXPECT_LE(ex.stacks.size(), 4u);
  }).join();
}

constexpr const char* kMappingsChild = "TEMBRISOL_TEST_FIBER_MAPPINGS_CHILD";

// In a child process of its own (no other test's threads come and go): the
// mappings 8 threads add while each holds a 256-thread block's fibers,
// against 8 threads that ran the same block size without fibers. Each
// thread's own stack is a mapping or two, and so may be its heap arena; its
// fibers add one mapping per run of stacks, here one.
TEST(FiberThreads, FibersAddAFewMappingsPerThreadNotOnePerStack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector adds mappings of its own for every fiber";
#endif
  if (std::getenv(kMappingsChild) != nullptr) {
    const std::int64_t start = tv::platform::process_mapping_count();
    HeldThreads plain(8, false);
    const std::int64_t with_plain = tv::platform::process_mapping_count();
    HeldThreads fibers(8, true);
    const std::int64_t with_fibers = tv::platform::process_mapping_count();
    fibers.join();
    plain.join();
    for (const std::string& failure : fibers.failures) EXPECT_EQ(failure, "");
    std::printf("mappings start=%lld plain=%lld fibers=%lld\n", static_cast<long long>(start),
                static_cast<long long>(with_plain), static_cast<long long>(with_fibers));
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string printed = tembrisol::test::run_command(
      std::string(kMappingsChild) + "=1 '" + self + "' --gtest_filter=FiberThreads.FibersAddAFewMappings* 2>&1", status);
  ASSERT_EQ(status, 0) << printed;
  long long start = -1, plain = -1, fibers = -1;
  const std::size_t at = printed.find("mappings start=");
  ASSERT_NE(at, std::string::npos) << printed;
  ASSERT_EQ(std::sscanf(printed.c_str() + at, "mappings start=%lld plain=%lld fibers=%lld", &start, &plain, &fibers), 3);
  const double per_plain_thread = (plain - start) / 8.0;
  const double per_fiber_thread = (fibers - plain) / 8.0;
  EXPECT_LE(per_fiber_thread, per_plain_thread + 2) << printed;
  EXPECT_LE(per_fiber_thread, 8) << printed;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr const char* kNoRoomChild = "TEMBRISOL_TEST_FIBER_NO_ROOM_CHILD";

// Where a block's fibers cannot be made (here: the address space limited to
// 1 MiB more than is mapped, in a child process), the launch fails with -3
// and the caller's failure text says what could not be mapped, how much,
// why, and the mappings held against the cap, after the kernel's name.
TEST(FiberThreads, FibersThatCannotBeMadeSayWhatFailed) {
  if (std::getenv(kNoRoomChild) != nullptr) {
    tv::cpu_pool_size();  // the pool's threads exist before the limit
    int dummy = 0;
    void* p = &dummy;
    void* args[] = {&p, &p, &p, &p, &p, &p};
    rlimit limit{};
    limit.rlim_cur = tembrisol::test::mapped_bytes() + (1u << 20);
    limit.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    const int status = tv::launch_cpu_kernel("f32_lm_head_argmax_warp", 1, 1, 256, 0, nullptr, args);
    const std::string text = tv::launch_failure_text("native Qwen CUDA kernel failed: ", "f32_lm_head_argmax_warp");
    // A later launch that fails otherwise does not carry the old cause.
    const int unknown = tv::launch_cpu_kernel("no_such_kernel", 1, 1, 256, 0, nullptr, args);
    const std::string after = tv::launch_failure_text("native Qwen CUDA kernel failed: ", "f32_lm_head_argmax_warp");
    std::printf("status=%d\ntext=%s\nunknown=%d after=%s\n", status, text.c_str(), unknown, after.c_str());
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string printed = tembrisol::test::run_command(
      std::string(kNoRoomChild) + "=1 '" + self + "' --gtest_filter=FiberThreads.FibersThatCannotBeMade* 2>&1", status);
  ASSERT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("status=-3\n"), std::string::npos) << printed;
  const std::string expected =
      "text=native Qwen CUDA kernel failed: f32_lm_head_argmax_warp: cannot create block fiber for a block of 256 "
      "threads: cannot map 256 fiber stacks of " + std::to_string(tv::kFiberStackBytes) + " bytes (" +
      std::to_string(256 * (tv::kFiberStackBytes + 4096)) +
      " bytes with their guard pages): Cannot allocate memory; the process holds ";
  EXPECT_NE(printed.find(expected), std::string::npos) << printed;
  EXPECT_NE(printed.find(" mappings, vm.max_map_count is "), std::string::npos) << printed;
  EXPECT_NE(printed.find("unknown=-2 after=native Qwen CUDA kernel failed: f32_lm_head_argmax_warp\n"), std::string::npos)
      << printed;
}
#endif

}  // namespace
