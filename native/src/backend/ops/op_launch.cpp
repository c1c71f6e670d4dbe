/*
 * Shared launch helpers for operator exports: a guarded kernel launch that reports every failure
 * as -2, a handle lookup by name in the kernel map, and a prefix test on an environment value.
 */
#include "backend/ops/op_launch.h"

#include <climits>

#include "backend/gpu/gpu_launch.h"
#include "platform/dynamic_library.h"

namespace tembrisol::v2 {

int launch_operator(KernelHandle handle, uint64_t grid_x, uint64_t grid_y, void* stream, void** args,
                    uint32_t block_x, uint32_t shared_bytes) {
  if (handle == 0 || grid_x == 0 || grid_y == 0 || grid_x > INT32_MAX || grid_y > INT32_MAX) return -2;
  return launch_kernel(handle, static_cast<uint32_t>(grid_x), static_cast<uint32_t>(grid_y), block_x, args,
                       shared_bytes, stream) == 0
             ? 0
             : -2;
}

KernelHandle find_kernel(const char* name) {
  KernelHandle handle = 0;
  return kernel_map_find(name, &handle) ? handle : 0;
}

// rfind with start position 0 can only match at index 0, so this is a prefix test: "1" or "10"
// turns the switch on, "01" does not.
bool env_switch_on(const char* name) { return platform::environment_text(name).rfind('1', 0) == 0; }

}  // namespace tembrisol::v2
