// A small stand-in for the CUDA driver: device memory is host memory, modules
// are the fake NVRTC's images, and a "function" exists when the image text
// defines a __global__ of that name. Variants leave out entry points:
// FAKE_CUDA_NO_GRAPH_INSTANTIATE (a mandatory one) and FAKE_CUDA_NO_OPTIONAL
// (cuFuncSetAttribute, cuStreamQuery, host registration).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_cuda.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using CUresult = int;
using Ptr = unsigned long long;

FakeCudaControl defaults() {
  FakeCudaControl c{};
  c.device_count = 1;
  c.cc_major = 8;
  c.cc_minor = 6;
  c.driver_version = 13000;
  return c;
}

FakeCudaControl g_control = defaults();

int g_contexts[8];

struct FakeModule {
  std::string image;
  std::map<std::string, std::unique_ptr<int>> functions;
};

// Modules live as long as the library, as real ones do.
std::vector<std::unique_ptr<FakeModule>> g_modules;

struct Opaque {
  int unused;
};

}  // namespace

FAKE_EXPORT FakeCudaControl* fake_cuda_control() { return &g_control; }
FAKE_EXPORT void fake_cuda_reset() { g_control = defaults(); }

FAKE_EXPORT CUresult cuInit(unsigned) {
  ++g_control.init_calls;
  return g_control.init_result;
}

FAKE_EXPORT CUresult cuDriverGetVersion(int* version) {
  *version = g_control.driver_version;
  return 0;
}

FAKE_EXPORT CUresult cuGetErrorName(CUresult error, const char** name) {
  if (error == 222) {
    *name = "CUDA_ERROR_UNSUPPORTED_PTX_VERSION";
    return 0;
  }
  if (error == 200) {
    *name = "CUDA_ERROR_INVALID_IMAGE";
    return 0;
  }
  return 1;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRetain(void** context, int device) {
  if (g_control.retain_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_control.retain_delay_ms));
  ++g_control.retain_calls;
  if (device < 0 || device >= g_control.device_count || device >= 8) return 101;
  if (g_control.retain_result) return g_control.retain_result;
  *context = &g_contexts[device];
  return 0;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(int) {
  ++g_control.release_calls;
  return 0;
}

// The calling thread's current context, as the real driver keeps it.
thread_local void* t_current_context = nullptr;

FAKE_EXPORT CUresult cuCtxSetCurrent(void* context) {
  ++g_control.set_current_calls;
  if (g_control.set_current_result == 0) t_current_context = context;
  return g_control.set_current_result;
}

FAKE_EXPORT CUresult cuCtxGetCurrent(void** context) {
  *context = t_current_context;
  return 0;
}

FAKE_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, int device) {
  if (device < 0 || device >= g_control.device_count) return 101;
  if (g_control.attribute_result) return g_control.attribute_result;
  if (attribute == 75) *value = g_control.cc_major;
  else if (attribute == 76) *value = g_control.cc_minor;
  else *value = 0;
  return 0;
}

FAKE_EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  *free_bytes = 3u << 20;
  *total_bytes = 8u << 20;
  return 0;
}

FAKE_EXPORT CUresult cuModuleLoadDataEx(void** module, const void* image, unsigned, int*, void**) {
  ++g_control.module_load_calls;
  if (g_control.module_load_result) return g_control.module_load_result;
  auto* m = g_modules.emplace_back(std::make_unique<FakeModule>()).get();
  m->image = static_cast<const char*>(image);
  g_control.last_module_was_cubin = m->image.rfind("FAKECUBIN", 0) == 0;
  *module = m;
  return 0;
}

FAKE_EXPORT CUresult cuModuleGetFunction(void** function, void* module, const char* name) {
  auto* m = static_cast<FakeModule*>(module);
  const std::string pattern = std::string("__global__ void ") + name + "(";
  if (m->image.find(pattern) == std::string::npos) return 500;
  auto& slot = m->functions[name];
  if (!slot) slot = std::make_unique<int>(0);
  *function = slot.get();
  return 0;
}

FAKE_EXPORT CUresult cuLaunchKernel(void*, unsigned gx, unsigned gy, unsigned, unsigned bx,
                                    unsigned, unsigned, unsigned shared, void*, void**, void**) {
  ++g_control.launch_calls;
  g_control.last_launch_grid_x = gx;
  g_control.last_launch_grid_y = gy;
  g_control.last_launch_block_x = bx;
  g_control.last_launch_shared = shared;
  return g_control.launch_result;
}

#ifndef FAKE_CUDA_NO_OPTIONAL
FAKE_EXPORT CUresult cuFuncSetAttribute(void*, int, int value) {
  ++g_control.func_set_attribute_calls;
  g_control.last_func_set_attribute_value = value;
  return g_control.func_set_attribute_result;
}

FAKE_EXPORT CUresult cuStreamQuery(void*) { return g_control.stream_query_result; }

FAKE_EXPORT CUresult cuMemHostRegister_v2(void*, size_t, unsigned flags) {
  ++g_control.host_register_calls;
  g_control.host_register_last_flags = flags;
  return (g_control.host_register_reject_mask >> flags) & 1 ? 1 : 0;
}

FAKE_EXPORT CUresult cuMemHostUnregister(void*) { return 0; }
#endif

FAKE_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, Ptr src, size_t bytes) {
  std::memcpy(dst, reinterpret_cast<void*>(src), bytes);
  return 0;
}

FAKE_EXPORT CUresult cuMemcpyHtoD_v2(Ptr dst, const void* src, size_t bytes) {
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return 0;
}

FAKE_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, Ptr src, size_t bytes, void*) {
  return cuMemcpyDtoH_v2(dst, src, bytes);
}

FAKE_EXPORT CUresult cuMemcpyHtoDAsync_v2(Ptr dst, const void* src, size_t bytes, void*) {
  return cuMemcpyHtoD_v2(dst, src, bytes);
}

FAKE_EXPORT CUresult cuMemcpyDtoDAsync_v2(Ptr dst, Ptr src, size_t bytes, void*) {
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<void*>(src), bytes);
  return 0;
}

FAKE_EXPORT CUresult cuMemAlloc_v2(Ptr* pointer, size_t bytes) {
  void* block = std::calloc(1, bytes);
  if (!block) return 2;
  *pointer = reinterpret_cast<Ptr>(block);
  return 0;
}

FAKE_EXPORT CUresult cuMemFree_v2(Ptr pointer) {
  ++g_control.mem_free_calls;
  std::free(reinterpret_cast<void*>(pointer));
  return 0;
}

FAKE_EXPORT CUresult cuMemHostAlloc(void** pointer, size_t bytes, unsigned) {
  *pointer = std::calloc(1, bytes);
  return *pointer ? 0 : 2;
}

FAKE_EXPORT CUresult cuMemFreeHost(void* pointer) {
  std::free(pointer);
  return 0;
}

FAKE_EXPORT CUresult cuMemsetD8Async(Ptr pointer, unsigned char value, size_t count, void*) {
  std::memset(reinterpret_cast<void*>(pointer), value, count);
  return 0;
}

FAKE_EXPORT CUresult cuStreamSynchronize(void*) {
  ++g_control.stream_sync_calls;
  return g_control.stream_sync_result;
}

FAKE_EXPORT CUresult cuStreamCreate(void** stream, unsigned) {
  *stream = new Opaque();
  return 0;
}

FAKE_EXPORT CUresult cuStreamDestroy_v2(void* stream) {
  delete static_cast<Opaque*>(stream);
  return 0;
}

FAKE_EXPORT CUresult cuEventCreate(void** event, unsigned) {
  *event = new Opaque();
  return 0;
}

FAKE_EXPORT CUresult cuEventRecord(void*, void*) { return 0; }
FAKE_EXPORT CUresult cuStreamWaitEvent(void*, void*, unsigned) { return 0; }
FAKE_EXPORT CUresult cuEventSynchronize(void*) { return 0; }

FAKE_EXPORT CUresult cuEventDestroy_v2(void* event) {
  delete static_cast<Opaque*>(event);
  return 0;
}

FAKE_EXPORT CUresult cuEventElapsedTime(float* milliseconds, void*, void*) {
  *milliseconds = 1.5f;
  return 0;
}

FAKE_EXPORT CUresult cuStreamBeginCapture_v2(void*, int) { return 0; }

FAKE_EXPORT CUresult cuStreamEndCapture(void*, void** graph) {
  if (g_control.capture_end_result) return g_control.capture_end_result;
  *graph = g_control.capture_end_null_graph ? nullptr : new Opaque();
  return 0;
}

#ifndef FAKE_CUDA_NO_GRAPH_INSTANTIATE
FAKE_EXPORT CUresult cuGraphInstantiateWithFlags(void** exec, void*, unsigned long long) {
  if (g_control.instantiate_result) return g_control.instantiate_result;
  *exec = new Opaque();
  return 0;
}
#endif

FAKE_EXPORT CUresult cuGraphLaunch(void*, void*) { return 0; }

FAKE_EXPORT CUresult cuGraphDestroy(void* graph) {
  ++g_control.graph_destroy_calls;
  delete static_cast<Opaque*>(graph);
  return 0;
}

FAKE_EXPORT CUresult cuGraphExecDestroy(void* exec) {
  ++g_control.graph_exec_destroy_calls;
  delete static_cast<Opaque*>(exec);
  return 0;
}

// ---- cuBLAS and cuBLASLt: only creation matters to the loader --------------
namespace {
Opaque g_blas_handle;
}

FAKE_EXPORT int cublasCreate_v2(void** handle) {
  ++g_control.cublas_create_calls;
  if (g_control.cublas_create_result) return g_control.cublas_create_result;
  *handle = &g_blas_handle;
  return 0;
}
FAKE_EXPORT int cublasDestroy_v2(void*) { return 0; }
FAKE_EXPORT int cublasSetStream_v2(void*, void*) { return 0; }
FAKE_EXPORT int cublasGemmStridedBatchedEx() { return 0; }

FAKE_EXPORT int cublasLtCreate(void** handle) {
  ++g_control.cublaslt_create_calls;
  if (g_control.cublaslt_create_result) return g_control.cublaslt_create_result;
  *handle = &g_blas_handle;
  return 0;
}
FAKE_EXPORT int cublasLtDestroy(void*) { return 0; }
FAKE_EXPORT int cublasLtMatmulDescCreate() { return 0; }
FAKE_EXPORT int cublasLtMatmulDescDestroy() { return 0; }
FAKE_EXPORT int cublasLtMatmulDescSetAttribute() { return 0; }
FAKE_EXPORT int cublasLtMatrixLayoutCreate() { return 0; }
FAKE_EXPORT int cublasLtMatrixLayoutDestroy() { return 0; }
FAKE_EXPORT int cublasLtMatmulPreferenceCreate() { return 0; }
FAKE_EXPORT int cublasLtMatmulPreferenceDestroy() { return 0; }
FAKE_EXPORT int cublasLtMatmulPreferenceSetAttribute() { return 0; }
FAKE_EXPORT int cublasLtMatmulAlgoGetHeuristic() { return 0; }
#ifndef FAKE_CUDA_NO_OPTIONAL
FAKE_EXPORT int cublasLtMatmul() { return 0; }
#endif
