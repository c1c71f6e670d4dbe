// Runs one block of an emulated kernel launch on the calling OS thread: the
// thread-position values the kernel body reads, the block's shared memory, and
// either a plain loop over the GPU threads or one cooperative fiber per GPU
// thread when the body synchronises (block and warp barriers, shuffles).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fiber.h"

namespace tembrisol::v2 {

// The CPU entry of a corpus kernel: runs the body for the GPU thread that the
// calling OS thread's context describes, reading parameters from args.
using KernelEntryFn = void (*)(void** args);

struct EmulatedDim {
  unsigned int x;
  unsigned int y;
  unsigned int z;
};

struct BlockExecutor;

// Per-OS-thread state that CPU-compiled kernels read as threadIdx, blockIdx,
// blockDim and gridDim. Fibers share their OS thread's context; the executor
// saves and restores the per-GPU-thread parts around every switch.
struct EmulatedThreadContext {
  BlockExecutor* executor;
  EmulatedDim thread_idx;
  std::uint64_t block_generation;
  // Hand-over written by the scheduler before it starts a GPU thread on a fiber.
  KernelEntryFn handover_body;
  void** handover_argument;
  BlockExecutor* handover_executor;
  unsigned int handover_thread;
  EmulatedDim grid_dim;
  EmulatedDim block_dim;
  EmulatedDim block_idx;
};

// Local-dynamic: kernels reach it from the library's own TLS block, one
// lookup per function rather than per use; unlike initial-exec it keeps
// dlopen of the library safe.
extern constinit thread_local EmulatedThreadContext g_emulated_thread
    __attribute__((visibility("hidden"), tls_model("local-dynamic")));

enum class WaitKind : std::uint8_t { none = 0, block = 1, warp = 2 };

struct ThreadSlot {
  bool active = false;
  bool runnable = false;
  WaitKind wait = WaitKind::none;
  // Warp exchanges (shuffles, votes) this GPU thread has entered in the
  // current block; its parity picks the exchange word.
  std::uint32_t exchanges = 0;
  std::unique_ptr<Fiber> fiber;  // created once, reused by later blocks
};

// One per OS thread, created on first use and destroyed at that thread's exit.
// Its arrays grow to the largest block seen and never shrink.
struct BlockExecutor {
  std::vector<ThreadSlot> slots;
  std::byte* dynamic_shared = nullptr;  // what extern __shared__ arrays address
  std::size_t dynamic_shared_size = 0;
  // Two words per GPU thread for shuffles and votes, used in turn: a thread
  // writes the next exchange into the other word, so one warp barrier per
  // exchange suffices (nobody can still be reading the word it overwrites).
  std::vector<std::uint64_t> exchange;
  std::vector<std::uint32_t> warp_arrivals;
  std::vector<std::uint32_t> warp_live;
  std::uint32_t thread_count = 0;
  std::uint32_t warp_count = 0;
  std::uint32_t block_arrivals = 0;
  std::uint32_t live_threads = 0;
  std::uint32_t current_thread = 0;
  bool start_pass = false;   // threads are still being started in index order
  bool pass_resumed = false; // the current scheduling pass resumed a thread
  bool fiber_mode = false;  // true while run_block_on_fibers runs a block
  bool failed = false;      // a GPU thread of the current block threw
  std::string failure;
  Fiber scheduler;  // the OS thread itself, adopted for good
  // The fibers' stacks, a few runs of many stacks each (a mapping per run,
  // not per stack): slot i's fiber lives on the i-th stack counting through
  // the runs in order. Slots 0 .. fibers - 1 have their fibers.
  std::vector<FiberStacks> stacks;
  std::size_t stack_capacity = 0;
  std::uint32_t fibers = 0;

  BlockExecutor() = default;
  BlockExecutor(const BlockExecutor&) = delete;
  BlockExecutor& operator=(const BlockExecutor&) = delete;
  ~BlockExecutor();

  // Grows the dynamic shared buffer (new bytes zero, old bytes kept) and the
  // exchange slots.
  void reserve(std::uint32_t threads, std::size_t shared_bytes);
};

// The calling OS thread's executor.
BlockExecutor& thread_block_executor();

// Runs block `index` of a launch to completion on the calling OS thread.
void run_block(BlockExecutor& executor, std::uint64_t index, KernelEntryFn entry,
               bool needs_fibers, std::uint32_t grid_x, std::uint32_t grid_y,
               std::uint32_t block_x, std::uint32_t shared_bytes, void** args);

// The fiber scheduler: runs threads 0 .. threads - 1 of the current block as
// fibers, switching only at barriers and thread exit. Throws "CPU kernel
// deadlocked on a divergent block barrier" when a whole pass resumes nothing,
// and rethrows the first failure of a GPU thread.
void run_block_on_fibers(BlockExecutor& executor, std::uint32_t threads,
                         std::size_t shared_bytes, KernelEntryFn body, void** argument);

// __syncthreads and __syncwarp of the CPU build.
void block_barrier(BlockExecutor* executor);
void warp_barrier(BlockExecutor* executor);

// The warp exchange under the shuffles: every live lane of the caller's warp
// stores its word, then each reads the word of lane `source_lane` (the
// caller's own word when that lane is past the end of a short last warp; a
// lane that has returned reads as its last stored word).
std::uint32_t warp_exchange(BlockExecutor* executor, std::uint32_t word, unsigned int source_lane);
// The warp vote under __ballot_sync and friends: bit l set when lane l is live
// and voted true.
std::uint32_t warp_vote(BlockExecutor* executor, bool predicate);

// Zeroes a static shared array the first time a thread of a new block reaches
// its declaration (unless TEMBRISOL_CPU_SHARED_ZERO begins with "0").
// zeroed_generation is the array's own per-OS-thread record of the block it
// was last zeroed in.
void zero_shared_per_block(void* address, std::size_t bytes,
                           std::uint64_t& zeroed_generation) noexcept;

}  // namespace tembrisol::v2
