#include "backend/gpu/gpu_testing.h"

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/gpu_state.h"
#include "backend/gpu/kernel_map.h"

namespace tembrisol::v2 {

void reset_gpu_backend_for_testing() {
  {
    GpuSharedState& shared = gpu_shared_state();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.scratch = Nvfp4Scratch{};
    shared.repack_cache.clear();
    shared.plan_cache.clear();
  }
  reset_launch_limits_for_testing();
  reset_kernel_map_for_testing();
  reset_module_cache_for_testing();
  reset_gpu_device_for_testing();
  reset_cuda_loader_for_testing();
}

}  // namespace tembrisol::v2
