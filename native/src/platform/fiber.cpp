#include "platform/fiber.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memory_residency.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

extern "C" void tembrisol_fiber_switch_raw(void** save_sp, void* load_sp);
extern "C" void tembrisol_fiber_start();

namespace tembrisol::v2 {
namespace {

// Linux 6.13's guard regions: the range faults on access like PROT_NONE, but
// the marker lives in the page tables and the mapping is not split. Older
// kernels refuse the advice with EINVAL.
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

#if defined(__SANITIZE_ADDRESS__)
thread_local Fiber* t_switched_from = nullptr;

// Completes the sanitizer's stack switch on the stack we arrived at, and
// remembers the bounds of an adopted OS thread's stack for the way back.
void finish_sanitizer_switch(void* fake_stack) noexcept {
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  Fiber* from = t_switched_from;
  if (from != nullptr && from->stack_size == 0) {
    from->asan_bottom = bottom;
    from->asan_size = size;
  }
}
#endif

// A fiber whose frames reached its guard words may have written over the
// stack below it, which another suspended fiber lives on: nothing can safely
// run on, as with a fault on a guard page.
[[noreturn]] __attribute__((noinline, cold)) void stack_overrun(const Fiber& fiber) noexcept {
  std::fprintf(stderr,
               "[tembrisol] a block fiber overran its %zu-byte stack (its guard words below %p were written); "
               "stopping the process\n",
               fiber.stack_size, fiber.stack_base);
  std::abort();
}

inline void check_guard_words(const Fiber& fiber) noexcept {
  const std::uint64_t* top = fiber.guard_words;
  const std::uint64_t differ = (top[0] ^ kFiberGuardWord) | (top[1 - static_cast<std::ptrdiff_t>(kFiberGuardSpanWords)] ^ kFiberGuardWord);
  if (__builtin_expect(differ != 0, 0)) stack_overrun(fiber);
}

// First code a fresh fiber runs (reached from tembrisol_fiber_start).
void fiber_thunk(void* raw) {
  Fiber* fiber = static_cast<Fiber*>(raw);
#if defined(__SANITIZE_ADDRESS__)
  finish_sanitizer_switch(nullptr);
#endif
  fiber->entry(fiber->argument);
  // entry never returns; falling out would run into ud2 in the trampoline.
}

// Writes the frame that the first switch into the fiber pops: six callee-saved
// registers (r12 = thunk, r13 = fiber) and the trampoline as return address,
// placed so that the thunk is called with the ABI's 16-byte stack alignment.
void prepare_frame(Fiber& fiber) noexcept {
  auto top = reinterpret_cast<std::uintptr_t>(fiber.stack_base) + fiber.stack_size;
  top &= ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<std::uintptr_t*>(top - 72);
  frame[0] = 0;                                              // r15
  frame[1] = 0;                                              // r14
  frame[2] = reinterpret_cast<std::uintptr_t>(&fiber);       // r13
  frame[3] = reinterpret_cast<std::uintptr_t>(&fiber_thunk); // r12
  frame[4] = 0;                                              // rbx
  frame[5] = 0;                                              // rbp
  frame[6] = reinterpret_cast<std::uintptr_t>(&tembrisol_fiber_start);
  frame[7] = 0;
  frame[8] = 0;
  fiber.stack_pointer = frame;
}

// A stack's usable bytes: the request in whole pages.
std::size_t usable_bytes(std::size_t stack_bytes) noexcept {
  const std::size_t page = platform::page_size();
  return (std::max<std::size_t>(stack_bytes, 1) + page - 1) / page * page;
}

}  // namespace

int map_fiber_stacks(FiberStacks& stacks, std::size_t count, std::size_t stack_bytes,
                     bool page_guards) noexcept {
  stacks = FiberStacks{};
  const std::size_t page = platform::page_size();
  const std::size_t usable = usable_bytes(stack_bytes);
  const std::size_t stride = usable + page;
  if (count == 0 || count > SIZE_MAX / stride) return EINVAL;
  const std::size_t total = count * stride;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return errno;
  auto* base = static_cast<std::byte*>(mapping);
  // A fiber touches the top pages of its stack only: huge pages (transparent
  // huge pages set to "always") would back whole runs. Advice only.
  madvise(mapping, total, MADV_NOHUGEPAGE);
  bool installed = false;
  if (page_guards) {
    installed = true;
    for (std::size_t i = 0; i < count && installed; ++i) {
      if (madvise(base + i * stride, page, MADV_GUARD_INSTALL) == 0) continue;
      const int error = errno;
      if (i > 0) {
        munmap(mapping, total);
        return error;
      }
      // A kernel without guard regions (EINVAL), or one that refuses them
      // here (a sandbox, locked memory): guard words instead.
      installed = false;
    }
  }
  if (!installed) {
    for (std::size_t i = 0; i < count; ++i) {
      auto* top = reinterpret_cast<std::uint64_t*>(base + i * stride + page) - 1;
      top[0] = kFiberGuardWord;
      top[1 - static_cast<std::ptrdiff_t>(kFiberGuardSpanWords)] = kFiberGuardWord;
    }
  }
  stacks.mapping = base;
  stacks.mapping_size = total;
  stacks.count = count;
  stacks.stack_bytes = usable;
  stacks.stride = stride;
  stacks.page_guards = installed;
  return 0;
}

std::string fiber_stacks_failure_text(std::size_t count, std::size_t stack_bytes, int error) {
  const std::size_t usable = usable_bytes(stack_bytes);
  const unsigned __int128 total = static_cast<unsigned __int128>(count) * (usable + platform::page_size());
  std::string text = "cannot map " + std::to_string(count) + (count == 1 ? " fiber stack of " : " fiber stacks of ") +
                     std::to_string(usable) + " bytes (" +
                     (total > SIZE_MAX ? std::string("more than ") + std::to_string(SIZE_MAX)
                                       : std::to_string(static_cast<std::size_t>(total))) +
                     " bytes with their guard pages): " + std::strerror(error);
  const std::int64_t held = platform::process_mapping_count();
  const std::int64_t limit = platform::process_mapping_limit();
  if (held >= 0 && limit >= 0) {
    text += "; the process holds " + std::to_string(held) + " mappings, vm.max_map_count is " + std::to_string(limit);
  }
  return text;
}

void unmap_fiber_stacks(FiberStacks& stacks) noexcept {
  if (stacks.mapping != nullptr) {
#if defined(__SANITIZE_ADDRESS__)
    // Frames left on these stacks keep their redzones poisoned; the addresses
    // may come back in a later mapping.
    __asan_unpoison_memory_region(stacks.mapping, stacks.mapping_size);
#endif
    munmap(stacks.mapping, stacks.mapping_size);
  }
  stacks = FiberStacks{};
}

void fiber_create(Fiber& fiber, const FiberStacks& stacks, std::size_t index, void (*entry)(void*),
                  void* argument) noexcept {
  fiber = Fiber{};
  std::byte* base = stacks.mapping + index * stacks.stride + (stacks.stride - stacks.stack_bytes);
  fiber.stack_base = base;
  fiber.stack_size = stacks.stack_bytes;
  if (!stacks.page_guards) fiber.guard_words = reinterpret_cast<const std::uint64_t*>(base) - 1;
  fiber.entry = entry;
  fiber.argument = argument;
#if defined(__SANITIZE_THREAD__)
  fiber.tsan_fiber = __tsan_create_fiber(0);
#endif
  prepare_frame(fiber);
}

void fiber_reset(Fiber& fiber) noexcept {
  if (fiber.stack_size == 0) return;
#if defined(__SANITIZE_ADDRESS__)
  // Frames abandoned on this stack keep their redzones poisoned.
  __asan_unpoison_memory_region(fiber.stack_base, fiber.stack_size);
  fiber.asan_fake_stack = nullptr;
#endif
#if defined(__SANITIZE_THREAD__)
  // The abandoned frames leave with their context.
  if (fiber.tsan_fiber != nullptr) __tsan_destroy_fiber(fiber.tsan_fiber);
  fiber.tsan_fiber = __tsan_create_fiber(0);
#endif
  prepare_frame(fiber);
}

void fiber_destroy(Fiber& fiber) noexcept {
#if defined(__SANITIZE_THREAD__)
  if (fiber.stack_size != 0 && fiber.tsan_fiber != nullptr) __tsan_destroy_fiber(fiber.tsan_fiber);
#endif
#if defined(__SANITIZE_ADDRESS__)
  if (fiber.stack_size != 0) __asan_unpoison_memory_region(fiber.stack_base, fiber.stack_size);
#endif
  fiber = Fiber{};
}

__attribute__((noinline)) void fiber_switch(Fiber& from, Fiber& to) noexcept {
  if (from.guard_words != nullptr) check_guard_words(from);
#if defined(__SANITIZE_ADDRESS__)
  t_switched_from = &from;
  const void* bottom = to.stack_size != 0 ? to.stack_base : to.asan_bottom;
  std::size_t size = to.stack_size != 0 ? to.stack_size : to.asan_size;
  __sanitizer_start_switch_fiber(&from.asan_fake_stack, bottom, size);
#endif
#if defined(__SANITIZE_THREAD__)
  if (from.tsan_fiber == nullptr) from.tsan_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
  tembrisol_fiber_switch_raw(&from.stack_pointer, to.stack_pointer);
  asm volatile("" ::: "memory");
#if defined(__SANITIZE_ADDRESS__)
  finish_sanitizer_switch(from.asan_fake_stack);
#endif
}

}  // namespace tembrisol::v2
