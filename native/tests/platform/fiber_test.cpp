#include <gtest/gtest.h>

#include <vector>

#include "platform/fiber.h"

using tembrisol::v2::Fiber;
using tembrisol::v2::fiber_create;
using tembrisol::v2::fiber_destroy;
using tembrisol::v2::fiber_reset;
using tembrisol::v2::fiber_switch;

namespace {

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
  PingPong state;
  ASSERT_TRUE(fiber_create(state.worker, &ping_pong_entry, &state));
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
  EXPECT_EQ(state.worker.mapping, nullptr);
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

TEST(Fiber, StackHoldsModerateFramesAndGuardPageStopsOverflow) {
  {
    Deep state;
    state.depth = 20;  // about 10 KB of frames on a 32 KB stack
    ASSERT_TRUE(fiber_create(state.worker, &deep_entry, &state));
    fiber_switch(state.main, state.worker);
    EXPECT_EQ(state.depth, 20);
    fiber_destroy(state.worker);
  }
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Deep state;
        state.depth = 1000;  // about 500 KB: far past the stack
        if (fiber_create(state.worker, &deep_entry, &state)) fiber_switch(state.main, state.worker);
      },
      "");
#endif
}

}  // namespace
