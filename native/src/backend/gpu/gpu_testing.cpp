#include "backend/gpu/gpu_testing.h"

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/gpu_state.h"
#include "backend/gpu/kernel_map.h"

namespace tembrisol::v2 {
namespace {

// The shared state's buffers, event and plans live for the process; a reset
// releases them through the libraries that made them, before the loader
// forgets those libraries.
void release_shared_state(GpuSharedState& shared) {
  const CudaDriverApi& cu = cuda_driver();
  if (cu.cuMemFree) {
    for (CUdeviceptr buffer : shared.scratch.buffers)
      if (buffer) cu.cuMemFree(buffer);
    for (const auto& [address, weights] : shared.repack_cache) {
      if (weights.values) cu.cuMemFree(weights.values);
      if (weights.scales) cu.cuMemFree(weights.scales);
    }
  }
  if (shared.scratch.order_event && cu.cuEventDestroy) cu.cuEventDestroy(shared.scratch.order_event);
  release_lt_plans(shared);
  shared.scratch = Nvfp4Scratch{};
  shared.repack_cache.clear();
}

}  // namespace

void reset_gpu_backend_for_testing() {
  {
    GpuSharedState& shared = gpu_shared_state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    release_shared_state(shared);
  }
  reset_launch_limits_for_testing();
  reset_kernel_map_for_testing();
  reset_module_cache_for_testing();
  reset_gpu_device_for_testing();
  reset_cuda_loader_for_testing();
}

}  // namespace tembrisol::v2
