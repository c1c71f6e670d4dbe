// Cooperative fibers for the CPU block executor: a small x86-64 context
// switch (fiber_switch.S) over stacks with a guard page. A switch saves the
// callee-saved registers on the old stack and loads the new stack pointer; it
// makes no system call. The calling OS thread takes part as a fiber of its own
// through a default-constructed Fiber that needs no stack.
#pragma once

#include <cstddef>

namespace tembrisol::v2 {

struct Fiber {
  void* stack_pointer = nullptr;  // saved while the fiber is switched out
  void* stack_base = nullptr;     // lowest usable byte (above the guard page)
  std::size_t stack_size = 0;     // usable bytes; 0 for an adopted OS thread
  void* mapping = nullptr;        // guard page plus stack, as mapped
  std::size_t mapping_size = 0;
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  void* asan_fake_stack = nullptr;
  const void* asan_bottom = nullptr;  // the OS thread's own stack, learnt at the first switch
  std::size_t asan_size = 0;
#endif
#if defined(__SANITIZE_THREAD__)
  // The race detector's context: made with the stack, or the adopted OS
  // thread's own, learnt at its first switch.
  void* tsan_fiber = nullptr;
#endif
};

// Usable bytes of a block fiber's stack. Sanitizer builds need more room for
// their redzones.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
inline constexpr std::size_t kFiberStackBytes = 32 * 1024;
#endif

// Maps a stack (with an inaccessible guard page below it) and prepares the
// fiber to start in entry(argument) at its first switch. entry must never
// return. Returns false when the stack cannot be mapped.
bool fiber_create(Fiber& fiber, void (*entry)(void*), void* argument,
                  std::size_t stack_bytes = kFiberStackBytes) noexcept;

// Rewinds a fiber to its start, dropping whatever frames it was suspended in.
// Used for fibers left waiting inside a failed block.
void fiber_reset(Fiber& fiber) noexcept;

// Unmaps the stack. The fiber must not be running.
void fiber_destroy(Fiber& fiber) noexcept;

// Saves the running context into from and resumes to. from must be the fiber
// that is running now. Opaque to the compiler: memory is re-read afterwards.
void fiber_switch(Fiber& from, Fiber& to) noexcept;

}  // namespace tembrisol::v2
