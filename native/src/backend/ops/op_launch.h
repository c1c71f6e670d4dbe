// The launch step every operator export shares: one grid of a kernel handle
// from a required-kernel slot or the kernel map, on whichever backend the
// handle names, with the export's own copies of its arguments.
#pragma once

#include <cstdint>

#include "backend/gpu/kernel_map.h"

namespace tembrisol::v2 {

// Threads per block of every operator launch.
inline constexpr uint32_t kOperatorBlock = 256;

// Launches `handle` with block `block_x` and `shared_bytes` of dynamic shared
// memory: a CPU handle runs synchronously through the CPU launcher, a GPU
// handle is queued with cuLaunchKernel on `stream` after making the primary
// context current. 0 on success, -2 on any failure (a CPU handle without a
// table row, a CPU launcher error, no context, a driver error, a grid
// dimension of 0 or above INT32_MAX).
int launch_operator(KernelHandle handle, uint64_t grid_x, uint64_t grid_y, void* stream, void** args,
                    uint32_t block_x = kOperatorBlock, uint32_t shared_bytes = 0);

// The kernel map's handle of `name`, or 0 when the map does not hold it.
KernelHandle find_kernel(const char* name);

// ceil(count / 8): the blocks of a warp-per-row kernel (eight rows per
// 256-thread block), in 64 bits so that no positive count wraps.
inline uint64_t warp_row_blocks(int64_t count) { return static_cast<uint64_t>((count + 7) / 8); }
inline uint64_t ceil_div(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

// Environment switches that are off unless their value begins with "1",
// read at every call.
bool env_switch_on(const char* name);

}  // namespace tembrisol::v2
