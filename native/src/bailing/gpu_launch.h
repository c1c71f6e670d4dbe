// Small helpers of the Bailing device paths: a named launch on the default
// stream with its arguments passed by value, and the integer narrowing the
// kernels' int parameters need.
#pragma once

#include <cstdint>

#include "tembrisol.h"

namespace tembrisol::v2 {

// A kernel's int parameter.
inline int bailing_int(uint64_t value) noexcept { return static_cast<int>(value); }

// Launches `name` on the default stream with no dynamic shared memory; the
// arguments must have the kernel's parameter types exactly (int, float,
// pointers, unsigned long long). Returns the launch status.
template <typename... Args>
int bailing_launch_status(const char* name, uint32_t grid_x, uint32_t grid_y, uint32_t block, Args... values) {
  void* arguments[] = {static_cast<void*>(&values)...};
  return tembrisol_gpu_launch_named(name, grid_x, grid_y, block, 0, nullptr, arguments);
}

inline uint32_t bailing_blocks(uint64_t count, uint64_t per_block) noexcept {
  return static_cast<uint32_t>((count + per_block - 1) / per_block);
}

}  // namespace tembrisol::v2
