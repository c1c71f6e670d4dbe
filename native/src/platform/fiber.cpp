#include "platform/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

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

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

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

}  // namespace

bool fiber_create(Fiber& fiber, void (*entry)(void*), void* argument,
                  std::size_t stack_bytes) noexcept {
  const std::size_t page = page_size();
  const std::size_t usable = (stack_bytes + page - 1) / page * page;
  const std::size_t total = usable + page;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The lowest page stays inaccessible: an overflow faults instead of
  // silently writing into a neighbouring stack.
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, total);
    return false;
  }
  fiber.mapping = mapping;
  fiber.mapping_size = total;
  fiber.stack_base = static_cast<char*>(mapping) + page;
  fiber.stack_size = usable;
  fiber.entry = entry;
  fiber.argument = argument;
#if defined(__SANITIZE_THREAD__)
  fiber.tsan_fiber = __tsan_create_fiber(0);
#endif
  prepare_frame(fiber);
  return true;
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
  if (fiber.mapping != nullptr) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(fiber.stack_base, fiber.stack_size);
#endif
    munmap(fiber.mapping, fiber.mapping_size);
  }
  fiber = Fiber{};
}

__attribute__((noinline)) void fiber_switch(Fiber& from, Fiber& to) noexcept {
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
