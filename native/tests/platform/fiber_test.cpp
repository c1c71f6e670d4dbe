#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/fiber.h"
#include "platform/memory_residency.h"

using tembrisol::v2::Fiber;
using tembrisol::v2::fiber_create;
using tembrisol::v2::fiber_destroy;
using tembrisol::v2::fiber_reset;
using tembrisol::v2::fiber_switch;
using tembrisol::v2::FiberStacks;
using tembrisol::v2::kFiberStackBytes;
using tembrisol::v2::map_fiber_stacks;
using tembrisol::v2::unmap_fiber_stacks;

namespace {

// A run of stacks for the length of a test.
struct StackRun {
  FiberStacks stacks;
  explicit StackRun(std::size_t count, bool page_guards = true) {
    EXPECT_EQ(map_fiber_stacks(stacks, count, kFiberStackBytes, page_guards), 0);
  }
  ~StackRun() { unmap_fiber_stacks(stacks); }
};

struct PingPong {
  Fiber main;
  Fiber worker;
  std::vector<int> trace;
};

void ping_pong_entry(void* raw) {
  auto* state = static_cast<PingPong*>(raw);
  // Locals live across switches on the fiber's own stack.
  int counter = 100;
  for (;;) {
    state->trace.push_back(counter++);
    fiber_switch(state->worker, state->main);
  }
}

TEST(Fiber, SwitchesKeepEachSidesStateAndOrder) {
  for (bool page_guards : {true, false}) {
    StackRun run(2, page_guards);
    ASSERT_NE(run.stacks.mapping, nullptr);
    PingPong state;
    fiber_create(state.worker, run.stacks, 1, &ping_pong_entry, &state);
    int local = 7;
    for (int round = 0; round < 5; ++round) {
      state.trace.push_back(local + round);
      fiber_switch(state.main, state.worker);
    }
    EXPECT_EQ(state.trace, (std::vector<int>{7, 100, 8, 101, 9, 102, 10, 103, 11, 104}));
    // A reset fiber starts over from its entry.
    fiber_reset(state.worker);
    state.trace.clear();
    fiber_switch(state.main, state.worker);
    EXPECT_EQ(state.trace, (std::vector<int>{100}));
    fiber_destroy(state.worker);
    EXPECT_EQ(state.worker.stack_base, nullptr);
  }
}

struct Deep {
  Fiber main;
  Fiber worker;
  int depth = 0;
};

int recurse(int n, volatile char* sink);
// Called through a volatile pointer so that the compiler keeps every frame.
int (*volatile g_recurse)(int, volatile char*) = &recurse;

int recurse(int n, volatile char* sink) {
  volatile char frame[512];
  frame[0] = static_cast<char>(n);
  frame[511] = static_cast<char>(n);
  const int below = n == 0 ? 0 : 1 + g_recurse(n - 1, sink);
  *sink = frame[0];
  return below + (frame[511] == static_cast<char>(n) ? 0 : 1000);
}

void deep_entry(void* raw) {
  auto* state = static_cast<Deep*>(raw);
  volatile char sink = 0;
  state->depth = recurse(state->depth, &sink);
  fiber_switch(state->worker, state->main);
  for (;;) fiber_switch(state->worker, state->main);
}

// Every stack of a run holds moderate frames; the guard page below each
// one, the middle of a run included, stops an overflow before it writes
// into the stack beneath.
TEST(Fiber, StackHoldsModerateFramesAndGuardPageStopsOverflow) {
  {
    StackRun run(3);
    for (std::size_t i = 0; i < 3; ++i) {
      Deep state;
      state.depth = 20;  // about 10 KB of frames on a 32 KB stack
      fiber_create(state.worker, run.stacks, i, &deep_entry, &state);
      fiber_switch(state.main, state.worker);
      EXPECT_EQ(state.depth, 20) << i;
      fiber_destroy(state.worker);
    }
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StackRun run(3);
  if (!run.stacks.page_guards) GTEST_SKIP() << "this kernel has no page-table guard regions (MADV_GUARD_INSTALL)";
  // The byte just below the middle stack is its guard, not stack 0's top.
  volatile char* below_middle = reinterpret_cast<char*>(run.stacks.mapping) + 2 * run.stacks.stride -
                                run.stacks.stack_bytes - 1;
  EXPECT_DEATH(*below_middle = 1, "");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH(
      {
        Deep state;
        state.depth = 1000;  // about 500 KB: far past the stack
        fiber_create(state.worker, run.stacks, 1, &deep_entry, &state);
        fiber_switch(state.main, state.worker);
      },
      "");
#endif
}

struct Overrun {
  Fiber main;
  Fiber worker;
  std::size_t skip = 0;
  std::size_t bytes = 0;
};

// Writes `bytes` below its stack, `skip` bytes down from its bottom, as
// frames that ran past it would, then switches away.
void overrun_entry(void* raw) {
  auto* state = static_cast<Overrun*>(raw);
  volatile unsigned char* below = static_cast<unsigned char*>(state->worker.stack_base);
  for (std::size_t i = state->skip + 1; i <= state->skip + state->bytes; ++i) below[-static_cast<std::ptrdiff_t>(i)] = 0;
  for (;;) fiber_switch(state->worker, state->main);
}

// Where the guards are words rather than page-table entries (kernels before
// 6.13), a fiber that wrote into them ends the process at its next switch;
// one that stays on its stack runs on.
TEST(Fiber, GuardWordsStopAFiberThatRanPastItsStack) {
  StackRun run(2, false);
  ASSERT_FALSE(run.stacks.page_guards);
  {
    Overrun state;
    fiber_create(state.worker, run.stacks, 1, &overrun_entry, &state);
    fiber_switch(state.main, state.worker);
    fiber_switch(state.main, state.worker);
    fiber_destroy(state.worker);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Frames that ran on just past the stack, the whole guard page, and a
  // large frame that wrote only the guard's far end.
  const std::pair<std::size_t, std::size_t> overruns[] = {{0, 8}, {0, 4096}, {3968, 128}};
  for (const auto& [skip, bytes] : overruns) {
    EXPECT_DEATH(
        {
          Overrun state;
          state.skip = skip;
          state.bytes = bytes;
          fiber_create(state.worker, run.stacks, 1, &overrun_entry, &state);
          fiber_switch(state.main, state.worker);
        },
        "a block fiber overran its [0-9]+-byte stack")
        << skip << " " << bytes;
  }
}

// A run of 256 stacks is one mapping, however its guards are made (a
// mapping per stack and one more per guard page ran many-core machines out
// of vm.max_map_count).
TEST(Fiber, RunOfStacksTakesOneMapping) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector adds mappings of its own for every mapping and fiber";
#endif
  for (bool page_guards : {true, false}) {
    const std::int64_t before = tembrisol::v2::platform::process_mapping_count();
    ASSERT_GT(before, 0);
    StackRun run(256, page_guards);
    ASSERT_NE(run.stacks.mapping, nullptr);
    const std::int64_t after = tembrisol::v2::platform::process_mapping_count();
    EXPECT_LE(after - before, 1) << (page_guards ? "page guards" : "guard words");
    std::vector<Fiber> fibers(256);
    for (std::size_t i = 0; i < fibers.size(); ++i) fiber_create(fibers[i], run.stacks, i, &ping_pong_entry, nullptr);
    EXPECT_EQ(fibers[255].stack_size, run.stacks.stack_bytes);
    EXPECT_GE(run.stacks.stack_bytes, kFiberStackBytes);
    for (Fiber& fiber : fibers) fiber_destroy(fiber);
  }
}

}  // namespace
