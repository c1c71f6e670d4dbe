#include "backend/cpu/block_executor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/cpu/cpu_launch.h"

namespace tembrisol::v2 {

constinit thread_local EmulatedThreadContext g_emulated_thread{};

namespace {

constexpr std::uint32_t kWarpSize = 32;
constexpr std::size_t kSharedAlignment = 64;

const char kDeadlockText[] = "CPU kernel deadlocked on a divergent block barrier";
const char kFiberText[] = "cannot create block fiber";

bool shared_zeroing_enabled() noexcept {
  static const bool enabled = [] {
    const char* value = std::getenv("TEMBRISOL_CPU_SHARED_ZERO");
    return !(value != nullptr && value[0] == '0');
  }();
  return enabled;
}

void block_fiber_entry(void* raw);
void run_next(BlockExecutor& ex, Fiber& from);

void record_failure(BlockExecutor& executor, const char* text) noexcept {
  if (executor.failed) return;
  executor.failed = true;
  try {
    executor.failure = text;
  } catch (...) {
    executor.failure.clear();
  }
}

// Marks thread i as returned and releases the barriers its exit completes.
void retire_thread(BlockExecutor& ex, std::uint32_t i) {
  ThreadSlot& slot = ex.slots[i];
  // Later exchanges of its warp read a returned lane as its last stored word,
  // whichever of the two words they use.
  const std::uint32_t next = slot.exchanges & 1u;
  ex.exchange[2 * i + next] = ex.exchange[2 * i + (next ^ 1u)];
  slot.active = false;
  slot.runnable = false;
  slot.wait = WaitKind::none;
  if (ex.live_threads > 0) --ex.live_threads;
  const std::uint32_t warp = i / kWarpSize;
  if (warp < ex.warp_count && ex.warp_live[warp] > 0) --ex.warp_live[warp];
  if (ex.live_threads > 0 && ex.block_arrivals >= ex.live_threads) {
    ex.block_arrivals = 0;
    for (std::uint32_t t = 0; t < ex.thread_count; ++t) {
      ThreadSlot& s = ex.slots[t];
      if (s.active && s.wait == WaitKind::block) s.runnable = true;
    }
  }
  // Only the returning thread's own warp has one live thread fewer.
  if (warp < ex.warp_count && ex.warp_live[warp] > 0 && ex.warp_arrivals[warp] >= ex.warp_live[warp]) {
    ex.warp_arrivals[warp] = 0;
    const std::uint32_t end = std::min(ex.thread_count, (warp + 1) * kWarpSize);
    for (std::uint32_t t = warp * kWarpSize; t < end; ++t) {
      ThreadSlot& s = ex.slots[t];
      if (s.active && s.wait == WaitKind::warp) s.runnable = true;
    }
  }
}

// Start routine of every block fiber. Exceptions never leave it: a throwing
// GPU thread marks the block failed and retires like a returning one.
void block_fiber_entry(void* raw) {
  BlockExecutor& ex = *static_cast<BlockExecutor*>(raw);
  for (;;) {
    EmulatedThreadContext& ctx = g_emulated_thread;
    const std::uint32_t i = ctx.handover_thread;
    KernelEntryFn body = ctx.handover_body;
    void** argument = ctx.handover_argument;
    ctx.thread_idx = EmulatedDim{i, 0, 0};
    ctx.executor = ctx.handover_executor;
    try {
      body(argument);
    } catch (const std::exception& e) {
      record_failure(ex, e.what());
    } catch (...) {
      record_failure(ex, "non-standard exception in a CPU kernel block");
    }
    retire_thread(ex, i);
    run_next(ex, *ex.slots[i].fiber);
  }
}

// Writes the hand-over for GPU thread i and marks its slot started.
void start_thread(BlockExecutor& ex, std::uint32_t i, KernelEntryFn body, void** argument) {
  EmulatedThreadContext& ctx = g_emulated_thread;
  ctx.handover_body = body;
  ctx.handover_argument = argument;
  ctx.handover_executor = &ex;
  ctx.handover_thread = i;
  ThreadSlot& slot = ex.slots[i];
  slot.active = true;
  slot.runnable = false;
  slot.wait = WaitKind::none;
  slot.exchanges = 0;
  ex.current_thread = i;
}

// Runs the GPU thread that comes after the current one (which has just
// waited or returned) in the scheduler's order, switching to it directly:
// first every thread in index order, then passes from index 0 over the
// runnable threads. The scheduler fiber gets control back only when the block
// has finished, failed, or a whole pass found nothing to resume (deadlock).
void run_next(BlockExecutor& ex, Fiber& from) {
  const std::uint32_t n = ex.thread_count;
  if (!ex.failed) {
    std::uint32_t first = ex.current_thread + 1;
    if (ex.start_pass) {
      if (first < n) {
        const EmulatedThreadContext& ctx = g_emulated_thread;
        start_thread(ex, first, ctx.handover_body, ctx.handover_argument);
        fiber_switch(from, *ex.slots[first].fiber);
        return;
      }
      ex.start_pass = false;
      ex.pass_resumed = false;
      first = 0;
    }
    while (ex.live_threads > 0) {
      for (std::uint32_t j = first; j < n; ++j) {
        ThreadSlot& slot = ex.slots[j];
        if (!slot.active || !slot.runnable) continue;
        slot.runnable = false;
        slot.wait = WaitKind::none;
        ex.current_thread = j;
        ex.pass_resumed = true;
        fiber_switch(from, *slot.fiber);
        return;
      }
      if (!ex.pass_resumed) break;  // a whole pass resumed nothing
      ex.pass_resumed = false;
      first = 0;
    }
  }
  fiber_switch(from, ex.scheduler);
}

// Ends a block that cannot finish: fibers suspended inside it are rewound so
// that a later block starts them afresh, then the failure is thrown.
[[noreturn]] void abandon_block(BlockExecutor& ex, BlockExecutor* saved, std::string text) {
  for (std::uint32_t t = 0; t < ex.thread_count; ++t) {
    ThreadSlot& s = ex.slots[t];
    if (s.active && s.fiber) fiber_reset(*s.fiber);
    s.active = false;
    s.runnable = false;
    s.wait = WaitKind::none;
  }
  ex.live_threads = 0;
  ex.block_arrivals = 0;
  ex.fiber_mode = false;
  ex.failed = false;
  g_emulated_thread.executor = saved;
  throw std::runtime_error(text);
}

// Stacks in a new run: what the block lacks, and at least as many as the
// executor has already (so that a few runs hold the largest block) and
// kMinStacksPerRun (so that the usual first blocks of 32 to 64 threads and
// the 256-thread ones after them take one or two).
constexpr std::size_t kMinStacksPerRun = 64;

// Gives slots 0 .. n - 1 their fibers, mapping a further run of stacks when
// the runs hold fewer than n.
void make_fibers(BlockExecutor& ex, std::uint32_t n) {
  if (ex.fibers >= n) return;
  if (ex.stack_capacity < n) {
    const std::size_t doubled = std::min<std::size_t>(2 * ex.stack_capacity, kMaxBlockThreads);
    const std::size_t more = std::max<std::size_t>({n, doubled, kMinStacksPerRun}) - ex.stack_capacity;
    ex.stacks.reserve(ex.stacks.size() + 1);
    FiberStacks run;
    if (const int error = map_fiber_stacks(run, more); error != 0) {
      throw std::runtime_error(std::string(kFiberText) + " for a block of " + std::to_string(n) +
                               " threads: " + fiber_stacks_failure_text(more, kFiberStackBytes, error));
    }
    ex.stacks.push_back(run);
    ex.stack_capacity += more;
  }
  std::size_t run = 0;
  std::size_t first = 0;  // the index of the run's first stack among all
  for (std::uint32_t i = ex.fibers; i < n; ++i) {
    while (i - first >= ex.stacks[run].count) first += ex.stacks[run++].count;
    auto fiber = std::make_unique<Fiber>();
    fiber_create(*fiber, ex.stacks[run], i - first, &block_fiber_entry, &ex);
    ex.slots[i].fiber = std::move(fiber);
    ex.fibers = i + 1;
  }
}

}  // namespace

BlockExecutor::~BlockExecutor() {
  for (ThreadSlot& slot : slots) {
    if (slot.fiber) fiber_destroy(*slot.fiber);
  }
  for (FiberStacks& run : stacks) unmap_fiber_stacks(run);
  std::free(dynamic_shared);
}

void BlockExecutor::reserve(std::uint32_t threads, std::size_t shared_bytes) {
  if (shared_bytes > dynamic_shared_size) {
    const std::size_t size = (shared_bytes + kSharedAlignment - 1) / kSharedAlignment * kSharedAlignment;
    auto* grown = static_cast<std::byte*>(std::aligned_alloc(kSharedAlignment, size));
    if (grown == nullptr) throw std::bad_alloc();
    if (dynamic_shared_size > 0) std::memcpy(grown, dynamic_shared, dynamic_shared_size);
    std::memset(grown + dynamic_shared_size, 0, size - dynamic_shared_size);
    std::free(dynamic_shared);
    dynamic_shared = grown;
    dynamic_shared_size = size;
  }
  if (exchange.size() < 2 * static_cast<std::size_t>(threads)) exchange.resize(2 * static_cast<std::size_t>(threads), 0);
}

BlockExecutor& thread_block_executor() {
  thread_local BlockExecutor executor;
  return executor;
}

void run_block(BlockExecutor& executor, std::uint64_t index, KernelEntryFn entry,
               bool needs_fibers, std::uint32_t grid_x, std::uint32_t grid_y,
               std::uint32_t block_x, std::uint32_t shared_bytes, void** args) {
  EmulatedThreadContext& ctx = g_emulated_thread;
  ctx.grid_dim = EmulatedDim{grid_x, grid_y, 1};
  ctx.block_dim = EmulatedDim{block_x, 1, 1};
  ctx.block_idx = EmulatedDim{static_cast<unsigned>(index % grid_x),
                              static_cast<unsigned>(index / grid_x), 0};
  ++ctx.block_generation;
  if (needs_fibers) {
    run_block_on_fibers(executor, block_x, shared_bytes, entry, args);
    return;
  }
  executor.reserve(block_x, shared_bytes);
  executor.thread_count = block_x;
  executor.warp_count = 0;
  executor.live_threads = 0;
  executor.fiber_mode = false;
  BlockExecutor* saved = ctx.executor;
  ctx.executor = &executor;
  for (std::uint32_t i = 0; i < block_x; ++i) {
    ctx.thread_idx = EmulatedDim{i, 0, 0};
    try {
      entry(args);
    } catch (...) {
      ctx.executor = saved;
      throw;
    }
  }
  ctx.executor = saved;
}

void run_block_on_fibers(BlockExecutor& ex, std::uint32_t n, std::size_t shared_bytes,
                         KernelEntryFn body, void** argument) {
  if (n == 0) return;
  ex.reserve(n, shared_bytes);
  ex.thread_count = n;
  ex.warp_count = (n + kWarpSize - 1) / kWarpSize;
  if (ex.warp_arrivals.size() < ex.warp_count) {
    ex.warp_arrivals.resize(ex.warp_count);
    ex.warp_live.resize(ex.warp_count);
  }
  for (std::uint32_t w = 0; w < ex.warp_count; ++w) {
    ex.warp_arrivals[w] = 0;
    ex.warp_live[w] = std::min(kWarpSize, n - w * kWarpSize);
  }
  ex.block_arrivals = 0;
  ex.live_threads = n;
  ex.failed = false;
  if (ex.slots.size() < n) ex.slots.resize(n);

  EmulatedThreadContext& ctx = g_emulated_thread;
  BlockExecutor* saved = ctx.executor;
  ctx.executor = &ex;
  ex.fiber_mode = true;

  for (std::uint32_t i = 0; i < n; ++i) {
    ThreadSlot& slot = ex.slots[i];
    slot.active = false;
    slot.runnable = false;
    slot.wait = WaitKind::none;
  }
  // Every GPU thread gets its fiber before the block starts, so that a
  // failure to create one happens here, where it can be thrown.
  try {
    make_fibers(ex, n);
  } catch (const std::exception& e) {
    abandon_block(ex, saved, e.what());
  }

  // The threads run one after another, handing over to each other directly;
  // control comes back here when the block is over.
  ex.start_pass = true;
  ex.pass_resumed = false;
  start_thread(ex, 0, body, argument);
  fiber_switch(ex.scheduler, *ex.slots[0].fiber);
  ex.start_pass = false;
  if (ex.failed) abandon_block(ex, saved, ex.failure);
  if (ex.live_threads > 0) abandon_block(ex, saved, kDeadlockText);
  ex.fiber_mode = false;
  ctx.executor = saved;
}

namespace {

// A GPU thread waits: it leaves for the scheduler and picks up its own
// position again when resumed.
void suspend_current(BlockExecutor& ex, WaitKind kind) {
  const std::uint32_t me = ex.current_thread;
  ThreadSlot& slot = ex.slots[me];
  slot.runnable = false;
  slot.wait = kind;
  EmulatedThreadContext& ctx = g_emulated_thread;
  const EmulatedDim position = ctx.thread_idx;
  run_next(ex, *slot.fiber);
  EmulatedThreadContext& resumed = g_emulated_thread;
  resumed.thread_idx = position;
  resumed.executor = &ex;
}

// A wrong needs-fibers flag would make every barrier a no-op and the results
// silently wrong; fail the block loudly instead.
[[noreturn]] void barrier_without_fibers(const char* which) {
  throw std::logic_error(std::string("CPU kernel reached ") + which +
                         " outside fiber mode with more than one thread");
}

}  // namespace

void block_barrier(BlockExecutor* executor) {
  if (executor == nullptr) return;
  BlockExecutor& ex = *executor;
  if (!ex.fiber_mode) {
    if (ex.thread_count > 1) barrier_without_fibers("a block barrier");
    return;
  }
  if (ex.live_threads <= 1) return;
  ++ex.block_arrivals;
  if (ex.block_arrivals < ex.live_threads) {
    suspend_current(ex, WaitKind::block);
    return;
  }
  ex.block_arrivals = 0;
  for (std::uint32_t t = 0; t < ex.thread_count; ++t) {
    ThreadSlot& s = ex.slots[t];
    if (s.active && s.wait == WaitKind::block) s.runnable = true;
  }
}

void warp_barrier(BlockExecutor* executor) {
  if (executor == nullptr) return;
  BlockExecutor& ex = *executor;
  if (!ex.fiber_mode) {
    if (ex.thread_count > 1) barrier_without_fibers("a warp barrier or shuffle");
    return;
  }
  const std::uint32_t w = g_emulated_thread.thread_idx.x / kWarpSize;
  if (w >= ex.warp_count || ex.warp_live[w] < 2) return;
  ++ex.warp_arrivals[w];
  if (ex.warp_arrivals[w] < ex.warp_live[w]) {
    suspend_current(ex, WaitKind::warp);
    return;
  }
  ex.warp_arrivals[w] = 0;
  const std::uint32_t end = std::min(ex.thread_count, (w + 1) * kWarpSize);
  for (std::uint32_t t = w * kWarpSize; t < end; ++t) {
    ThreadSlot& s = ex.slots[t];
    if (s.active && s.wait == WaitKind::warp) s.runnable = true;
  }
}

std::uint32_t warp_exchange(BlockExecutor* executor, std::uint32_t word, unsigned int source_lane) {
  BlockExecutor& ex = *executor;
  const std::uint32_t t = g_emulated_thread.thread_idx.x;
  const std::uint32_t src = (t & ~31u) | (source_lane & 31u);
  if (!ex.fiber_mode) {
    warp_barrier(executor);  // refuses blocks of more than one thread
    return word;             // one thread: every other lane is past the end
  }
  const std::uint32_t parity = ex.slots[t].exchanges & 1u;
  ex.exchange[2 * t + parity] = word;
  ++ex.slots[t].exchanges;
  warp_barrier(executor);
  return src < ex.thread_count ? static_cast<std::uint32_t>(ex.exchange[2 * src + parity]) : word;
}

std::uint32_t warp_vote(BlockExecutor* executor, bool predicate) {
  BlockExecutor& ex = *executor;
  const std::uint32_t t = g_emulated_thread.thread_idx.x;
  if (!ex.fiber_mode) {
    warp_barrier(executor);
    return predicate ? 1u << (t & 31u) : 0u;
  }
  const std::uint32_t entered = ex.slots[t].exchanges;
  const std::uint32_t parity = entered & 1u;
  ex.exchange[2 * t + parity] = predicate ? 1u : 0u;
  ex.slots[t].exchanges = entered + 1;
  warp_barrier(executor);
  // A lane took part when it has entered this exchange too (it may have run
  // on and even returned since); a lane that returned before it did not.
  const std::uint32_t first = t & ~31u;
  const std::uint32_t end = std::min(ex.thread_count, first + kWarpSize);
  std::uint32_t ballot = 0;
  for (std::uint32_t lane = first; lane < end; ++lane) {
    if (ex.slots[lane].exchanges > entered && ex.exchange[2 * lane + parity] != 0) ballot |= 1u << (lane - first);
  }
  return ballot;
}

void zero_shared_per_block(void* address, std::size_t bytes,
                           std::uint64_t& zeroed_generation) noexcept {
  if (!shared_zeroing_enabled()) return;
  const std::uint64_t generation = g_emulated_thread.block_generation;
  if (zeroed_generation == generation) return;
  zeroed_generation = generation;
  std::memset(address, 0, bytes);
}

}  // namespace tembrisol::v2
