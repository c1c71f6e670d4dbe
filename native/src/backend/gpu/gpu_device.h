// The one GPU of the process: initialisation, the per-thread context rule,
// and the GPU side of the memory and copy exports. Results are GpuStatus
// codes (0 success, negative failure) as the exports return them.
#pragma once

#include <cstdint>
#include <string>

#include "backend/gpu/cuda_api.h"

namespace tembrisol::v2 {

int gpu_init(int device);
// Why gpu_init(device) returned status, for the failure texts of the
// runtimes: the loader's reason for -1, the driver's result for the others.
std::string gpu_init_failure(int status, int device);
// The same followed by the way to the CPU backend, for the creation paths
// that bind the GPU (the default backend) on a host that may have none.
std::string gpu_init_refusal(int status, int device);
// True when the driver is loaded, the primary context exists and it is
// current on the calling thread afterwards.
bool ensure_cuda_context();
// True once a primary context was retained.
bool cuda_context_exists();
int gpu_wddm();

int gpu_alloc(uint64_t bytes, void** out);
int gpu_free(void* pointer);
int gpu_host_alloc(uint64_t bytes, void** out);
int gpu_host_free(void* pointer);
int gpu_host_register(void* pointer, uint64_t bytes);
int gpu_host_unregister(void* pointer);
int gpu_memset(void* pointer, int value, uint64_t bytes, void* stream);
int gpu_upload(void* destination, const void* source, uint64_t bytes, void* stream);
int gpu_upload_sync(void* destination, const void* source, uint64_t bytes);
int gpu_download(void* destination, const void* source, uint64_t bytes, void* stream);
int gpu_copy_device(void* destination, const void* source, uint64_t bytes, void* stream);

inline CUdeviceptr device_address(const void* pointer) {
  return static_cast<CUdeviceptr>(reinterpret_cast<uintptr_t>(pointer));
}
inline CUstream cuda_stream(void* stream) { return static_cast<CUstream>(stream); }

// Forgets the primary context (tests only).
void reset_gpu_device_for_testing();

}  // namespace tembrisol::v2
