// Launch by handle and by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/gpu/kernel_map.h"

namespace tembrisol::v2 {

// Launches a kernel handle: a CPU handle goes to the CPU launcher, a GPU
// handle to cuLaunchKernel (raising the function's dynamic shared-memory
// limit first when the launch asks for more than 48 KiB). 0 on success; -1
// before the launch; otherwise the CPU launcher's status or the driver's
// result code.
int launch_kernel(KernelHandle handle, uint32_t grid_x, uint32_t grid_y, uint32_t block_x,
                  void** arguments, uint32_t shared_bytes, void* stream);

// tembrisol_gpu_launch_named: -1 bad request, -2 name not in the map, -3
// launch failed.
int launch_named(const char* name, uint32_t grid_x, uint32_t grid_y, uint32_t block_x,
                 uint32_t shared_bytes, void* stream, void** arguments);

// The text a caller throws for a launch of `name` that failed: "<failure>
// <name>", followed by ": <cause>" when the calling thread's last CPU launch
// of that kernel failed and kept why (last_cpu_launch_failure), or when the
// caller gives a cause of its own (the exception of a CPU batch product that
// stands in for the kernel).
std::string launch_failure_text(std::string_view failure, std::string_view name);
std::string launch_failure_text(std::string_view failure, std::string_view name, std::string_view cause);

// 1 when the kernel map holds the name, else 0.
int kernel_available(const char* name);

// Forgets the raised shared-memory limits (tests only).
void reset_launch_limits_for_testing();

}  // namespace tembrisol::v2
