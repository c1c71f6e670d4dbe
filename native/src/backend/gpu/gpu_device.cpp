/*
 * Binds the process to one GPU through its primary context and wraps the driver's memory and copy
 * calls behind integer status codes. gpu_init loads and initialises the driver, retains the first
 * requested device's primary context under a mutex and makes it current; a later request for
 * another device gets -5. The other entry points go through ensure_cuda_context, which makes that
 * context current on each thread, calling the driver only when the thread's cached record is
 * stale. The last failing driver result is kept so gpu_init_failure can word the reason.
 */
#include "backend/gpu/gpu_device.h"

#include <atomic>
#include <mutex>
#include <string>

#include "backend/gpu/cuda_loader.h"

namespace tembrisol::v2 {
namespace {

struct DeviceState {
  // Serialises the binding: two first inits at once must not both retain
  // and each believe its own device is the process's.
  std::mutex bind_mutex;
  // Stored with release after device, so a thread that loads a non-null primary with acquire also
  // sees the matching device.
  std::atomic<CUcontext> primary{nullptr};
  std::atomic<int> device{0};
  // Bumped by the test reset so that every thread's cached context is stale.
  std::atomic<uint64_t> generation{1};
  // The driver's result of the last failed initialisation step.
  std::atomic<CUresult> init_result{kCudaSuccess};
};

DeviceState& device_state() {
  // Never deleted, so it survives static destruction at exit.
  static DeviceState* s = new DeviceState();
  return *s;
}

// generation starts at 0 while the shared one starts at 1, so a thread's first ensure_cuda_context
// always calls cuCtxSetCurrent.
struct ThreadContextCache {
  uint64_t generation = 0;
  CUcontext context = nullptr;
};
thread_local ThreadContextCache t_current;

}  // namespace

// Returns 0, or -1 load, -2 cuInit, -3 retain, -4 make current, -5 another device already bound.
// The context is retained at most once; repeat calls for the same device reuse it.
int gpu_init(int device) {
  if (!load_cuda()) return -1;
  const CudaDriverApi& cu = cuda_driver();
  DeviceState& s = device_state();
  CUresult result = cu.cuInit(0);
  if (result != kCudaSuccess) {
    s.init_result.store(result);
    return -2;
  }
  CUcontext context = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.bind_mutex);
    // Checked under the lock, so only one thread retains, and later callers find the stored
    // context.
    context = s.primary.load(std::memory_order_acquire);
    if (!context) {
      result = cu.cuDevicePrimaryCtxRetain(&context, device);
      if (result != kCudaSuccess || !context) {
        s.init_result.store(result);
        return -3;
      }
      s.device.store(device, std::memory_order_relaxed);
      s.primary.store(context, std::memory_order_release);
    } else if (device != s.device.load(std::memory_order_relaxed)) {
      // This refusal leaves init_result untouched.
      return -5;  // the first device stays bound
    }
  }
  // Done outside the lock; it affects only the calling thread.
  result = cu.cuCtxSetCurrent(context);
  if (result != kCudaSuccess) {
    s.init_result.store(result);
    return -4;
  }
  // The thread's cached context is deliberately left alone: the next
  // ensure_cuda_context here calls the driver once more.
  // The WDDM driver model exists only on Windows: nothing to query here.
  return 0;
}

std::string gpu_init_failure(int status, int device) {
  // init_result holds the latest failure from any call, not necessarily the one that produced
  // status. Example: status -3 for device 1 gives "device 1 could not be opened:
  // cuDevicePrimaryCtxRetain failed with NAME (N)".
  const CUresult result = device_state().init_result.load();
  const std::string code = cuda_error_name(result) + " (" + std::to_string(static_cast<int>(result)) + ")";
  switch (status) {
    case 0: return "";
    case -1: {
      const std::string reason = cuda_load_failure();
      return reason.empty() ? "the CUDA driver and NVRTC libraries could not be loaded" : reason;
    }
    case -2: return "the NVIDIA driver was found but cuInit failed with " + code;
    case -3: return "device " + std::to_string(device) + " could not be opened: cuDevicePrimaryCtxRetain failed with " + code;
    case -4: return "the device context could not be made current: cuCtxSetCurrent failed with " + code;
    case -5:
      return "device " + std::to_string(device) + " was asked for, but this process already uses device " +
             std::to_string(device_state().device.load());
    default: return "GPU initialisation failed with status " + std::to_string(status);
  }
}

std::string gpu_init_refusal(int status, int device) {
  return gpu_init_failure(status, device) +
         "; to run on the CPU instead, call tembrisol_backend_select(1) before creating the runtime";
}

bool cuda_context_exists() {
  // Does not make the context current; ensure_cuda_context does that.
  return cuda_loaded() && device_state().primary.load(std::memory_order_acquire) != nullptr;
}

bool ensure_cuda_context() {
  if (!cuda_loaded()) return false;
  DeviceState& s = device_state();
  CUcontext primary = s.primary.load(std::memory_order_acquire);
  if (!primary) return false;
  const uint64_t generation = s.generation.load(std::memory_order_acquire);
  // When cuCtxSetCurrent fails the cache stays as it was, so the next call tries again.
  if (t_current.generation != generation || t_current.context != primary) {
    if (cuda_driver().cuCtxSetCurrent(primary) != kCudaSuccess) return false;
    t_current.generation = generation;
    t_current.context = primary;
  }
  return true;
}

// WDDM is a Windows driver model; Linux devices never run under it.
int gpu_wddm() { return 0; }

// On failure *out is left unchanged. -1 means bad arguments or no context; -2 means the driver
// refused.
int gpu_alloc(uint64_t bytes, void** out) {
  if (!out || bytes == 0 || !ensure_cuda_context()) return -1;
  CUdeviceptr pointer = 0;
  if (cuda_driver().cuMemAlloc(&pointer, bytes) != kCudaSuccess) return -2;
  *out = reinterpret_cast<void*>(static_cast<uintptr_t>(pointer));
  return 0;
}

int gpu_free(void* pointer) {
  // Freeing null succeeds without touching the driver.
  if (!pointer) return 0;
  if (!ensure_cuda_context()) return -1;
  return cuda_driver().cuMemFree(device_address(pointer)) == kCudaSuccess ? 0 : -2;
}

int gpu_host_alloc(uint64_t bytes, void** out) {
  if (!out || bytes == 0 || !ensure_cuda_context()) return -1;
  void* pointer = nullptr;
  if (cuda_driver().cuMemHostAlloc(&pointer, bytes, 0) != kCudaSuccess) return -2;
  *out = pointer;
  return 0;
}

int gpu_host_free(void* pointer) {
  if (!pointer) return 0;
  if (!ensure_cuda_context()) return -1;
  // Here a missing context and a driver failure both return -1.
  return cuda_driver().cuMemFreeHost(pointer) == kCudaSuccess ? 0 : -1;
}

int gpu_host_register(void* pointer, uint64_t bytes) {
  if (!pointer || bytes == 0) return -1;
  // Before the driver is bound the table is empty: report "no context".
  if (!cuda_loaded()) return -1;
  const CudaDriverApi& cu = cuda_driver();
  if (!cu.cuMemHostRegister) return -3;
  if (!ensure_cuda_context()) return -1;
  // Read-only registration is the cheapest, but some memory (and some
  // drivers) refuse it; portable and then plain registration follow.
  for (unsigned flags : {kCuMemHostRegisterReadOnly, kCuMemHostRegisterPortable, 0u}) {
    // The first flag the driver accepts wins; after all three are refused, -2 follows.
    if (cu.cuMemHostRegister(pointer, bytes, flags) == kCudaSuccess) return 0;
  }
  return -2;
}

int gpu_host_unregister(void* pointer) {
  if (!pointer) return 0;
  if (!cuda_loaded()) return -1;
  const CudaDriverApi& cu = cuda_driver();
  if (!cu.cuMemHostUnregister) return -3;
  if (!ensure_cuda_context()) return -1;
  return cu.cuMemHostUnregister(pointer) == kCudaSuccess ? 0 : -1;
}

int gpu_memset(void* pointer, int value, uint64_t bytes, void* stream) {
  if (!pointer || bytes == 0 || !ensure_cuda_context()) return -1;
  // Only the low byte is used: 0x1234 fills the bytes with 0x34.
  return cuda_driver().cuMemsetD8Async(device_address(pointer),
                                       static_cast<unsigned char>(value & 0xFF), bytes,
                                       cuda_stream(stream)) == kCudaSuccess
             ? 0
             : -2;
}

int gpu_upload(void* destination, const void* source, uint64_t bytes, void* stream) {
  if (!destination || !source || bytes == 0 || !ensure_cuda_context()) return -1;
  // Queued on the given stream, where a null stream is the driver's default stream; only the
  // queueing result is reported.
  return cuda_driver().cuMemcpyHtoDAsync(device_address(destination), source, bytes,
                                         cuda_stream(stream)) == kCudaSuccess
             ? 0
             : -2;
}

int gpu_upload_sync(void* destination, const void* source, uint64_t bytes) {
  if (!destination || !source || bytes == 0 || !ensure_cuda_context()) return -1;
  // Synchronous: returns only after the driver's copy call completes.
  return cuda_driver().cuMemcpyHtoD(device_address(destination), source, bytes) == kCudaSuccess
             ? 0
             : -2;
}

int gpu_download(void* destination, const void* source, uint64_t bytes, void* stream) {
  if (!destination || !source || bytes == 0 || !ensure_cuda_context()) return -1;
  return cuda_driver().cuMemcpyDtoHAsync(destination, device_address(source), bytes,
                                         cuda_stream(stream)) == kCudaSuccess
             ? 0
             : -2;
}

int gpu_copy_device(void* destination, const void* source, uint64_t bytes, void* stream) {
  if (!destination || !source || bytes == 0 || !ensure_cuda_context()) return -1;
  return cuda_driver().cuMemcpyDtoDAsync(device_address(destination), device_address(source),
                                         bytes, cuda_stream(stream)) == kCudaSuccess
             ? 0
             : -2;
}

// Drops the context pointer without releasing it in the driver and leaves init_result as it is.
// The generation bump makes every thread's cache stale.
void reset_gpu_device_for_testing() {
  DeviceState& s = device_state();
  s.primary.store(nullptr);
  s.device.store(0);
  s.generation.fetch_add(1);
}

}  // namespace tembrisol::v2
