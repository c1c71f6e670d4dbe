/*
 * Routes kernel launches either to the CPU emulator or to the CUDA driver, resolving a name
 * through the kernel map first when launching by name. For GPU handles, a process-wide table
 * remembers, per function, the largest dynamic shared-memory size already allowed. The driver
 * attribute is set only when a launch asks for more than 48 KiB and more than any earlier raise.
 * That table sits behind one mutex and is never freed; tests clear it through
 * reset_launch_limits_for_testing. Failure text joins a caller's message, the kernel name and,
 * when it matches, the thread's last CPU launch failure.
 */
#include "backend/gpu/gpu_launch.h"

#include <mutex>
#include <unordered_map>

#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"

namespace tembrisol::v2 {
namespace {

constexpr uint32_t kDefaultDynamicSharedLimit = 49152;  // 48 KiB needs no opt-in

// Per function, the largest dynamic shared size its limit was raised to.
// Launches from several host threads may raise limits at once.
struct LaunchLimits {
  // Serialises the lookup, the driver call and the store, so concurrent launches of one function
  // read and update a consistent size.
  std::mutex mutex;
  // A function not yet seen reads as 0 through operator[], so it compares below any positive
  // request.
  std::unordered_map<CUfunction, uint32_t> raised;
};

LaunchLimits& launch_limits() {
  // Heap-allocated and never deleted, so the table stays usable during static destruction at exit.
  static LaunchLimits* limits = new LaunchLimits();
  return *limits;
}

// True when the function already allows at least shared_bytes, or when the driver accepts the new
// maximum. False when the entry point is absent or the call fails. Example: after a raise to
// 65536, a request for 60000 returns true with no driver call.
bool raise_shared_limit(CUfunction function, uint32_t shared_bytes) {
  LaunchLimits& limits = launch_limits();
  std::lock_guard<std::mutex> lock(limits.mutex);
  uint32_t& stored = limits.raised[function];
  if (stored >= shared_bytes) return true;
  const CudaDriverApi& cu = cuda_driver();
  if (!cu.cuFuncSetAttribute) return false;
  if (cu.cuFuncSetAttribute(function, kCuFuncAttrMaxDynamicSharedBytes,
                            static_cast<int>(shared_bytes)) != kCudaSuccess)
    return false;
  // Stored only after the driver accepted it, so a failed raise is tried again on the next launch.
  stored = shared_bytes;
  return true;
}

}  // namespace

int launch_kernel(KernelHandle handle, uint32_t grid_x, uint32_t grid_y, uint32_t block_x,
                  void** arguments, uint32_t shared_bytes, void* stream) {
  // The masked low bits of a CPU handle index the emulated kernel table; an index with no name
  // fails with -1.
  if (is_cpu_kernel_handle(handle)) {
    const char* name = emulated_kernel_name(handle & kKernelHandleIndexMask);
    if (!name) return -1;
    return launch_cpu_kernel(name, grid_x, grid_y, block_x, shared_bytes, stream, arguments);
  }
  if (!ensure_cuda_context()) return -1;
  // A GPU handle holds the CUfunction pointer value itself; zero means no function.
  auto function = reinterpret_cast<CUfunction>(static_cast<uintptr_t>(handle));
  if (!function) return -1;
  // Requests of 48 KiB or less skip the table and its lock entirely.
  if (shared_bytes > kDefaultDynamicSharedLimit && !raise_shared_limit(function, shared_bytes))
    return -1;
  // Blocks are one-dimensional and the grid two-dimensional; both z extents are 1.
  return cuda_driver().cuLaunchKernel(function, grid_x, grid_y, 1, block_x, 1, 1, shared_bytes,
                                      cuda_stream(stream), arguments, nullptr);
}

int launch_named(const char* name, uint32_t grid_x, uint32_t grid_y, uint32_t block_x,
                 uint32_t shared_bytes, void* stream, void** arguments) {
  // Every launch failure, including a driver error code, collapses to -3 below.
  if (!name || !arguments || grid_x == 0 || grid_y == 0 || block_x == 0) return -1;
  KernelHandle handle = 0;
  if (!kernel_map_find(name, &handle)) return -2;
  return launch_kernel(handle, grid_x, grid_y, block_x, arguments, shared_bytes, stream) == 0 ? 0
                                                                                             : -3;
}

std::string launch_failure_text(std::string_view failure, std::string_view name, std::string_view cause) {
  std::string text;
  // Reserves the exact final length, counting two bytes for ": " only when a cause exists.
  text.reserve(failure.size() + name.size() + (cause.empty() ? 0 : cause.size() + 2));
  text.append(failure).append(name);
  if (!cause.empty()) text.append(": ").append(cause);
  return text;
}

std::string launch_failure_text(std::string_view failure, std::string_view name) {
  const CpuLaunchFailure& cpu = last_cpu_launch_failure();
  // The thread's last CPU failure is attached only when it was recorded for this same kernel name,
  // so another kernel's failure never appears in this text.
  return launch_failure_text(failure, name, cpu.kernel == name ? std::string_view(cpu.text) : std::string_view());
}

// A null handle pointer makes the lookup test membership only; a null name gives 0.
int kernel_available(const char* name) { return kernel_map_find(name, nullptr) ? 1 : 0; }

void reset_launch_limits_for_testing() {
  LaunchLimits& limits = launch_limits();
  std::lock_guard<std::mutex> lock(limits.mutex);
  limits.raised.clear();
}

}  // namespace tembrisol::v2
