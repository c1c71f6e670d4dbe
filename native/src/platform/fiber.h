// Cooperative fibers for the CPU block executor: a small x86-64 context
// switch (fiber_switch.S) over stacks with a guard region below each. A switch
// saves the callee-saved registers on the old stack and loads the new stack
// pointer; it makes no system call. The calling OS thread takes part as a
// fiber of its own through a default-constructed Fiber that needs no stack.
//
// Stacks come in runs: one mapping holds many stacks, each above a guard
// page. Linux caps the mappings of a process (vm.max_map_count, 65,530 by
// default), and a mapping per stack, split again by an mprotect'ed guard
// page, ran a many-core machine out of them. Where the kernel installs guard
// regions in the page tables (MADV_GUARD_INSTALL, Linux 6.13) the guards cost
// no mapping; on older kernels the guard pages stay ordinary memory holding
// guard words that every switch away from a fiber checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tembrisol::v2 {

struct Fiber {
  void* stack_pointer = nullptr;  // saved while the fiber is switched out
  void* stack_base = nullptr;     // lowest usable byte (above the guard page)
  std::size_t stack_size = 0;     // usable bytes; 0 for an adopted OS thread
  // The top guard word below the stack, when its guard is not in the page
  // tables; the guard words are checked at every switch away from the fiber.
  const std::uint64_t* guard_words = nullptr;
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  void* asan_fake_stack = nullptr;
  const void* asan_bottom = nullptr;  // the OS thread's own stack, learnt at the first switch
  std::size_t asan_size = 0;
#endif
#if defined(__SANITIZE_THREAD__)
  // The race detector's context: made with the fiber, or the adopted OS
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

// Guard words: the top word of the guard page (just below the stack), which
// frames running past the stack write first, and the word 4 KB below the
// stack (the guard page's lowest), which frames that skipped the top of the
// guard write before they reach the stack beneath. Two cache lines a switch.
inline constexpr std::size_t kFiberGuardSpanWords = 4096 / sizeof(std::uint64_t);
inline constexpr std::uint64_t kFiberGuardWord = 0x5f9e3c71a2d4b806ull;

// `count` stacks in one mapping, stack i at guard + i * stride, each above a
// guard page of its own.
struct FiberStacks {
  std::byte* mapping = nullptr;
  std::size_t mapping_size = 0;
  std::size_t count = 0;
  std::size_t stack_bytes = 0;  // usable bytes of each stack (whole pages)
  std::size_t stride = 0;       // guard page and stack
  bool page_guards = false;     // guards in the page tables, else guard words
};

// Maps a run of `count` stacks of at least `stack_bytes` usable bytes. With
// page_guards the guards go into the page tables where the kernel takes them
// (and into guard words where it refuses the first); without, guard words
// are used whatever the kernel (for tests of that form). Returns 0, or the
// errno of the call that failed (nothing stays mapped then).
int map_fiber_stacks(FiberStacks& stacks, std::size_t count, std::size_t stack_bytes = kFiberStackBytes,
                     bool page_guards = true) noexcept;

// What a failed map_fiber_stacks could not do, with the numbers: "cannot
// map C fiber stacks of S bytes (T bytes with their guard pages): <the
// system's error text>", and where they can be read, the mappings the
// process holds against vm.max_map_count.
std::string fiber_stacks_failure_text(std::size_t count, std::size_t stack_bytes, int error);

// Unmaps a run. None of its fibers may be running, and none is used again.
void unmap_fiber_stacks(FiberStacks& stacks) noexcept;

// Prepares the fiber to start in entry(argument), on stack `index` of the
// run, at its first switch. entry must never return. The fiber's address
// must stay put while it lives.
void fiber_create(Fiber& fiber, const FiberStacks& stacks, std::size_t index, void (*entry)(void*),
                  void* argument) noexcept;

// Rewinds a fiber to its start, dropping whatever frames it was suspended in.
// Used for fibers left waiting inside a failed block.
void fiber_reset(Fiber& fiber) noexcept;

// Forgets a fiber that is not running; its stack stays with its run.
void fiber_destroy(Fiber& fiber) noexcept;

// Saves the running context into from and resumes to. from must be the fiber
// that is running now. Opaque to the compiler: memory is re-read afterwards.
// A fiber found to have overrun its stack into its guard words ends the
// process with a message: its frames have reached memory that is not its own.
void fiber_switch(Fiber& from, Fiber& to) noexcept;

}  // namespace tembrisol::v2
