// A small stand-in for the CUDA driver: device memory is host memory, modules
// are the fake NVRTC's images, and a "function" exists when the image text
// defines a __global__ of that name. Variants leave out entry points:
// FAKE_CUDA_NO_GRAPH_INSTANTIATE (a mandatory one) and FAKE_CUDA_NO_OPTIONAL
// (cuFuncSetAttribute, cuStreamQuery, host registration).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_cuda.h"

// Entry points get C linkage and default visibility, so they keep their plain names and can be
// looked up in the shared library even when a build hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using CUresult = int;
using Ptr = unsigned long long;

// Value-initialisation leaves every result at 0 (success), every counter at 0 and every log empty.
// Only one device of compute capability 8.6, the driver version and one heuristic result are set
// on top.
FakeCudaControl defaults() {
  FakeCudaControl c{};
  c.device_count = 1;
  c.cc_major = 8;
  c.cc_minor = 6;
  c.driver_version = 13000;
  c.lt_heuristic_returned = 1;
  return c;
}

// The one record for the whole library. Tests write it through fake_cuda_control, and the entry
// points read it on every call, so a change applies from the next call on.
FakeCudaControl g_control = defaults();

// One slot per device. A retained context is the address of its device's slot, so retaining device
// 0 twice yields the same pointer.
int g_contexts[8];

// The image text is copied at load. Each kernel name maps to a heap int whose address is the
// function handle, so looking up one name twice in a module gives the same handle.
struct FakeModule {
  std::string image;
  std::map<std::string, std::unique_ptr<int>> functions;
};

// Modules live as long as the library, as real ones do.
std::vector<std::unique_ptr<FakeModule>> g_modules;

// Placeholder for streams, events, graphs, graph execs and the BLAS handle. Only its address
// matters, and each creating entry point pairs with a destroying one that deletes it.
struct Opaque {
  int unused;
};

}  // namespace

FAKE_EXPORT FakeCudaControl* fake_cuda_control() { return &g_control; }
// Copies the defaults over the whole record, logs and counters included. Loaded modules and each
// thread's current context are left as they are.
FAKE_EXPORT void fake_cuda_reset() { g_control = defaults(); }

// The call is counted even when init_result makes it fail.
FAKE_EXPORT CUresult cuInit(unsigned) {
  ++g_control.init_calls;
  return g_control.init_result;
}

FAKE_EXPORT CUresult cuDriverGetVersion(int* version) {
  *version = g_control.driver_version;
  return 0;
}

// Only codes 222 and 200 have names. Any other code returns 1 and leaves *name untouched.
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

// The sleep comes before counting and checking, so two threads doing a first init overlap inside
// this call. The device check runs before retain_result: with device_count 1, device 1 returns 101
// even when retain_result is set.
FAKE_EXPORT CUresult cuDevicePrimaryCtxRetain(void** context, int device) {
  if (g_control.retain_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_control.retain_delay_ms));
  ++g_control.retain_calls;
  if (device < 0 || device >= g_control.device_count || device >= 8) return 101;
  if (g_control.retain_result) return g_control.retain_result;
  *context = &g_contexts[device];
  return 0;
}

// Counted for tests to match against retain_calls; it never fails.
FAKE_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(int) {
  ++g_control.release_calls;
  return 0;
}

// The calling thread's current context, as the real driver keeps it.
thread_local void* t_current_context = nullptr;

// The thread's context changes only on success, so a failed call leaves the earlier one current.
FAKE_EXPORT CUresult cuCtxSetCurrent(void* context) {
  ++g_control.set_current_calls;
  if (g_control.set_current_result == 0) t_current_context = context;
  return g_control.set_current_result;
}

// A thread that never set a context gets null.
FAKE_EXPORT CUresult cuCtxGetCurrent(void** context) {
  *context = t_current_context;
  return 0;
}

// The device is checked against device_count only, without the cap of 8 that retain uses.
// Attribute 75 answers cc_major, 76 answers cc_minor, and any other attribute answers 0.
FAKE_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, int device) {
  if (device < 0 || device >= g_control.device_count) return 101;
  if (g_control.attribute_result) return g_control.attribute_result;
  if (attribute == 75) *value = g_control.cc_major;
  else if (attribute == 76) *value = g_control.cc_minor;
  else *value = 0;
  return 0;
}

// Fixed figures of 3 MiB free out of 8 MiB total, whatever has been allocated.
FAKE_EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  *free_bytes = 3u << 20;
  *total_bytes = 8u << 20;
  return 0;
}

// The image is read as NUL-terminated text and copied, so the caller may free its buffer
// afterwards. A failing load creates no module.
FAKE_EXPORT CUresult cuModuleLoadDataEx(void** module, const void* image, unsigned, int*, void**) {
  ++g_control.module_load_calls;
  if (g_control.module_load_result) return g_control.module_load_result;
  auto* m = g_modules.emplace_back(std::make_unique<FakeModule>()).get();
  m->image = static_cast<const char*>(image);
  // rfind from position 0 is a prefix test: only images that begin with FAKECUBIN count as cubins.
  g_control.last_module_was_cubin = m->image.rfind("FAKECUBIN", 0) == 0;
  *module = m;
  return 0;
}

// The module must come from cuModuleLoadDataEx. The kernel is found only with the exact spacing
// "__global__ void name(", so a name that appears only as a prefix of a longer kernel name is not
// found, and the call returns 500.
FAKE_EXPORT CUresult cuModuleGetFunction(void** function, void* module, const char* name) {
  auto* m = static_cast<FakeModule*>(module);
  const std::string pattern = std::string("__global__ void ") + name + "(";
  if (m->image.find(pattern) == std::string::npos) return 500;
  auto& slot = m->functions[name];
  if (!slot) slot = std::make_unique<int>(0);
  *function = slot.get();
  return 0;
}

// Grid z, block y and z, the parameters and the stream are ignored, and no kernel code runs. Only
// the geometry and the function are recorded.
FAKE_EXPORT CUresult cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned, unsigned bx,
                                    unsigned, unsigned, unsigned shared, void*, void**, void**) {
  ++g_control.launch_calls;
  g_control.last_launch_grid_x = gx;
  g_control.last_launch_grid_y = gy;
  g_control.last_launch_block_x = bx;
  g_control.last_launch_shared = shared;
  // Only the first 64 launches after a reset are logged. Later ones update the last_* fields and
  // the counter alone.
  if (g_control.launch_log_count < 64) {
    const int i = g_control.launch_log_count++;
    g_control.launch_log_function[i] = function;
    g_control.launch_log_geometry[i][0] = gx;
    g_control.launch_log_geometry[i][1] = gy;
    g_control.launch_log_geometry[i][2] = bx;
    g_control.launch_log_geometry[i][3] = shared;
  }
  // With launch_fail_at 3 and launch_result X, launches 1 and 2 return 0, launch 3 returns X and
  // launch 4 returns 0 again. With launch_fail_at 0 every launch returns launch_result, which is 0
  // by default.
  if (g_control.launch_fail_at != 0 && g_control.launch_calls != g_control.launch_fail_at) return 0;
  return g_control.launch_result;
}

#ifndef FAKE_CUDA_NO_OPTIONAL
// The attribute id is ignored; only the value is recorded.
FAKE_EXPORT CUresult cuFuncSetAttribute(void*, int, int value) {
  ++g_control.func_set_attribute_calls;
  g_control.last_func_set_attribute_value = value;
  return g_control.func_set_attribute_result;
}

FAKE_EXPORT CUresult cuStreamQuery(void*) { return g_control.stream_query_result; }

// The flags value is a bit index into the mask. With mask 2, flags 1 gives (2>>1)&1 = 1 and fails,
// while flags 0 succeeds.
FAKE_EXPORT CUresult cuMemHostRegister_v2(void*, size_t, unsigned flags) {
  ++g_control.host_register_calls;
  g_control.host_register_last_flags = flags;
  return (g_control.host_register_reject_mask >> flags) & 1 ? 1 : 0;
}

FAKE_EXPORT CUresult cuMemHostUnregister(void*) { return 0; }
#endif

// Device pointers are host addresses here, so a plain memcpy does the transfer. The call is
// counted before the failure check.
FAKE_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, Ptr src, size_t bytes) {
  ++g_control.memcpy_dtoh_calls;
  if (g_control.memcpy_dtoh_result) return g_control.memcpy_dtoh_result;
  std::memcpy(dst, reinterpret_cast<void*>(src), bytes);
  return 0;
}

FAKE_EXPORT CUresult cuMemcpyHtoD_v2(Ptr dst, const void* src, size_t bytes) {
  ++g_control.memcpy_htod_calls;
  if (g_control.memcpy_htod_result) return g_control.memcpy_htod_result;
  std::memcpy(reinterpret_cast<void*>(dst), src, bytes);
  return 0;
}

// The async copies run at once through the synchronous ones, so they share their counters and
// injected failures.
FAKE_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, Ptr src, size_t bytes, void*) {
  return cuMemcpyDtoH_v2(dst, src, bytes);
}

FAKE_EXPORT CUresult cuMemcpyHtoDAsync_v2(Ptr dst, const void* src, size_t bytes, void*) {
  return cuMemcpyHtoD_v2(dst, src, bytes);
}

// memmove allows overlapping ranges. This copy is neither counted nor able to fail.
FAKE_EXPORT CUresult cuMemcpyDtoDAsync_v2(Ptr dst, Ptr src, size_t bytes, void*) {
  std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<void*>(src), bytes);
  return 0;
}

// calloc makes fresh device memory read as zero. A failed calloc returns 2, apart from any
// injected mem_alloc_result.
FAKE_EXPORT CUresult cuMemAlloc_v2(Ptr* pointer, size_t bytes) {
  ++g_control.mem_alloc_calls;
  if (g_control.mem_alloc_result) return g_control.mem_alloc_result;
  void* block = std::calloc(1, bytes);
  if (!block) return 2;
  *pointer = reinterpret_cast<Ptr>(block);
  return 0;
}

// With mem_free_result set, the block stays allocated.
FAKE_EXPORT CUresult cuMemFree_v2(Ptr pointer) {
  ++g_control.mem_free_calls;
  if (g_control.mem_free_result) return g_control.mem_free_result;
  std::free(reinterpret_cast<void*>(pointer));
  return 0;
}

// Host allocations use the same heap as device ones, with flags ignored and no counter.
FAKE_EXPORT CUresult cuMemHostAlloc(void** pointer, size_t bytes, unsigned) {
  *pointer = std::calloc(1, bytes);
  return *pointer ? 0 : 2;
}

FAKE_EXPORT CUresult cuMemFreeHost(void* pointer) {
  std::free(pointer);
  return 0;
}

// The fill is done right away, as every stream operation here is.
FAKE_EXPORT CUresult cuMemsetD8Async(Ptr pointer, unsigned char value, size_t count, void*) {
  ++g_control.memset_calls;
  std::memset(reinterpret_cast<void*>(pointer), value, count);
  return 0;
}

// The stream is stored as an integer, so a test can compare it with the handle it expects; the
// null stream records 0.
FAKE_EXPORT CUresult cuStreamSynchronize(void* stream) {
  ++g_control.stream_sync_calls;
  g_control.stream_sync_last = reinterpret_cast<unsigned long long>(stream);
  return g_control.stream_sync_result;
}

FAKE_EXPORT CUresult cuStreamCreate(void** stream, unsigned) {
  ++g_control.stream_create_calls;
  if (g_control.stream_create_result) return g_control.stream_create_result;
  *stream = new Opaque();
  return 0;
}

FAKE_EXPORT CUresult cuStreamDestroy_v2(void* stream) {
  delete static_cast<Opaque*>(stream);
  return 0;
}

FAKE_EXPORT CUresult cuEventCreate(void** event, unsigned) {
  ++g_control.event_create_calls;
  if (g_control.event_create_result) return g_control.event_create_result;
  *event = new Opaque();
  return 0;
}

// Events and waits impose no ordering here; they only count and return their configured results.
FAKE_EXPORT CUresult cuEventRecord(void*, void*) {
  ++g_control.event_record_calls;
  return g_control.event_record_result;
}
FAKE_EXPORT CUresult cuStreamWaitEvent(void*, void*, unsigned) {
  ++g_control.stream_wait_calls;
  return g_control.stream_wait_result;
}
FAKE_EXPORT CUresult cuEventSynchronize(void*) { return 0; }

FAKE_EXPORT CUresult cuEventDestroy_v2(void* event) {
  delete static_cast<Opaque*>(event);
  return 0;
}

// A fixed 1.5 ms, so timing code gets a known figure.
FAKE_EXPORT CUresult cuEventElapsedTime(float* milliseconds, void*, void*) {
  *milliseconds = 1.5f;
  return 0;
}

// Only the mode is recorded; nothing is captured.
FAKE_EXPORT CUresult cuStreamBeginCapture_v2(void*, int mode) {
  ++g_control.capture_begin_calls;
  g_control.capture_begin_last_mode = mode;
  return g_control.capture_begin_result;
}

// capture_end_null_graph lets a test see how its caller handles a success that hands back no
// graph.
FAKE_EXPORT CUresult cuStreamEndCapture(void*, void** graph) {
  if (g_control.capture_end_result) return g_control.capture_end_result;
  *graph = g_control.capture_end_null_graph ? nullptr : new Opaque();
  return 0;
}

#ifndef FAKE_CUDA_NO_GRAPH_INSTANTIATE
// Absent from the FAKE_CUDA_NO_GRAPH_INSTANTIATE build, so looking up this symbol fails there.
FAKE_EXPORT CUresult cuGraphInstantiateWithFlags(void** exec, void*, unsigned long long) {
  if (g_control.instantiate_result) return g_control.instantiate_result;
  *exec = new Opaque();
  return 0;
}
#endif

FAKE_EXPORT CUresult cuGraphLaunch(void*, void*) {
  ++g_control.graph_launch_calls;
  return g_control.graph_launch_result;
}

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

// ---- cuBLAS and cuBLASLt ---------------------------------------------------
// Both compute what they are asked on host memory (device memory is host
// memory here), so the operator exports can be checked by their results.
namespace {
// Both cublasCreate_v2 and cublasLtCreate hand out this address, so every BLAS handle compares
// equal, and destroying one does nothing.
Opaque g_blas_handle;

// For h = 0x3C00, exponent 15 and mantissa 0 give ldexp(1024, -10) = 1.0. The sign is OR'd into
// the magnitude's bits, so it also reaches zeros, infinities and NaNs.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const int exponent = (h >> 10) & 31;
  const uint32_t mantissa = h & 0x3FFu;
  float magnitude;
  if (exponent == 0) magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31) magnitude = mantissa ? NAN : INFINITY;
  else magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), exponent - 25);
  uint32_t bits;
  std::memcpy(&bits, &magnitude, 4);
  bits |= sign;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

uint16_t float_to_half(float f) {
  // Through double: exact scaling, then one rounding to nearest even.
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  double a = std::fabs(static_cast<double>(f));
  if (std::isnan(f)) return sign | 0x7E00;
  // Inputs at or above 65520 round up to infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  int exponent;
  std::frexp(a, &exponent);  // a = m * 2^exponent, m in [0.5, 1)
  // The exponent is clamped at -14, so small values share the quantum 2^-24. For 2^-25, a/quantum
  // is 0.5, which rounds to even 0 and returns a signed zero.
  int e = std::max(exponent - 1, -14);
  const double quantum = std::ldexp(1.0, e - 10);
  const double q = std::nearbyint(a / quantum);  // ties to even
  const double rounded = q * quantum;
  if (rounded == 0.0) return sign;
  // The exponent is taken again because rounding can carry into the next binade. 2047.5 has e 10
  // and quantum 1, rounds to 2048, and then has e 11 with a mantissa of 0.
  std::frexp(rounded, &exponent);
  e = exponent - 1;
  // Results below 2^-14 keep a zero exponent field, with the mantissa counted in units of 2^-24.
  if (e < -14) return sign | static_cast<uint16_t>(rounded / std::ldexp(1.0, -24));
  const uint16_t mant = static_cast<uint16_t>(rounded / std::ldexp(1.0, e - 10)) & 0x3FF;
  return sign | static_cast<uint16_t>((e + 15) << 10) | mant;
}

float bf16_to_float(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Any NaN becomes 0x7FC0 with its sign dropped. Adding 0x7FFF plus the kept half's low bit rounds
// to nearest even: 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
uint16_t float_to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FC0;
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// Type 0 is read as float. Type 14 is read as bf16, and any other type as half, as load_element
// and store_element show.
size_t element_bytes(int type) { return type == 0 ? 4 : 2; }

float load_element(const void* base, long long index, int type) {
  if (type == 0) return static_cast<const float*>(base)[index];
  const uint16_t h = static_cast<const uint16_t*>(base)[index];
  return type == 14 ? bf16_to_float(h) : half_to_float(h);
}

void store_element(void* base, long long index, int type, float value) {
  if (type == 0) static_cast<float*>(base)[index] = value;
  else static_cast<uint16_t*>(base)[index] = type == 14 ? float_to_bf16(value) : float_to_half(value);
}

// Only these three types are computed; the GEMM rejects any others with 15.
bool known_type(int type) { return type == 0 || type == 2 || type == 14; }
}  // namespace

FAKE_EXPORT int cublasCreate_v2(void** handle) {
  ++g_control.cublas_create_calls;
  if (g_control.cublas_create_result) return g_control.cublas_create_result;
  *handle = &g_blas_handle;
  return 0;
}
FAKE_EXPORT int cublasDestroy_v2(void*) { return 0; }
// The stream is recorded even when the call is made to fail.
FAKE_EXPORT int cublasSetStream_v2(void*, void* stream) {
  ++g_control.cublas_set_stream_calls;
  g_control.cublas_last_stream = stream;
  return g_control.cublas_set_stream_result;
}

FAKE_EXPORT int cublasGemmStridedBatchedEx(void*, int transa, int transb, int m, int n, int k, const void* alpha,
                                           const void* a, int a_type, int lda, long long stride_a, const void* b,
                                           int b_type, int ldb, long long stride_b, const void* beta, void* c,
                                           int c_type, int ldc, long long stride_c, int batch, int compute,
                                           int algo) {
  // call is 0-based, so cublas_gemm_fail_at n matches call n-1. Each GEMM is logged, first 64
  // only, before any failure or type check.
  const int call = g_control.cublas_gemm_calls++;
  const float al = *static_cast<const float*>(alpha);
  const float be = *static_cast<const float*>(beta);
  if (call < 64) {
    g_control.gemm_log[call] = {transa, transb, m, n, k, al, be, a, a_type, lda, stride_a, b, b_type, ldb, stride_b,
                                c, c_type, ldc, stride_c, batch, compute, algo};
  }
  // With cublas_gemm_fail_at 0 every GEMM fails while cublas_gemm_result is set. Otherwise only
  // the n-th one fails.
  if (g_control.cublas_gemm_result &&
      (g_control.cublas_gemm_fail_at == 0 || g_control.cublas_gemm_fail_at == call + 1))
    return g_control.cublas_gemm_result;
  if (!known_type(a_type) || !known_type(b_type) || !known_type(c_type)) return 15;  // not supported
  for (int entry = 0; entry < batch; ++entry) {
    // Strides count elements, so they are scaled by each operand's element size to give byte
    // offsets.
    const char* ab = static_cast<const char*>(a) + entry * stride_a * static_cast<long long>(element_bytes(a_type));
    const char* bb = static_cast<const char*>(b) + entry * stride_b * static_cast<long long>(element_bytes(b_type));
    char* cb = static_cast<char*>(c) + entry * stride_c * static_cast<long long>(element_bytes(c_type));
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int l = 0; l < k; ++l) {
          // Column-major layout: with m 2 and lda 2, untransposed A(1,2) is element 1+2*2 = 5.
          // Transposing swaps which index is scaled by lda.
          const long long ai = transa ? l + static_cast<long long>(i) * lda : i + static_cast<long long>(l) * lda;
          const long long bi = transb ? j + static_cast<long long>(l) * ldb : l + static_cast<long long>(j) * ldb;
          sum += static_cast<double>(load_element(ab, ai, a_type)) * load_element(bb, bi, b_type);
        }
        const long long ci = i + static_cast<long long>(j) * ldc;
        double value = al * sum;
        // With beta 0, C is not read, so uninitialised output cannot leak into the result. The sum
        // stays in double and is rounded once, on store.
        if (be != 0.0f) value += static_cast<double>(be) * load_element(cb, ci, c_type);
        store_element(cb, ci, c_type, static_cast<float>(value));
      }
    }
  }
  return 0;
}

namespace {
// Holds what cublasLtMatmulDescSetAttribute stores, for cublasLtMatmul to check and compute with.
struct FakeLtDesc {
  int compute = 0, scale = 0;
  int transa = 0, transb = 0, a_mode = 0, b_mode = 0;
  const void* a_scales = nullptr;
  const void* b_scales = nullptr;
};
struct FakeLtLayoutObject {
  int type;
  unsigned long long rows, columns;
  long long ld;
};
struct FakeLtPreference {
  // Unlimited until attribute 1 sets it.
  unsigned long long max_workspace = ~0ull;
};

// Indexed by the 4-bit code; codes 8 to 15 are the negatives of codes 0 to 7.
const float kE2m1[16] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
                         -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// Four exponent bits with bias 7 and three mantissa bits: 0x38 gives e 7 and m 0, which is 1.0.
// Exponent 0 gives m*2^-9, and only 0x7F or 0xFF gives NaN.
float e4m3_value(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  if (e == 15 && m == 7) return NAN;
  const float v = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + m / 8.0f, e - 7);
  return (b & 0x80) ? -v : v;
}

// An FP4 operand of `count` columns (rows of the GEMM) of `inner` values:
// value (inner index, column) with its tiled VEC16 scale.
float fp4_operand_value(const void* values, const void* scales, unsigned long long column, unsigned long long index,
                        unsigned long long inner) {
  // Two codes per byte, with the even index in the low nibble. For column 1, inner 32 and index 5,
  // the flat index is 37, which is the high nibble of byte 18.
  const uint8_t byte = static_cast<const uint8_t*>(values)[(column * inner + index) / 2];
  const uint8_t code = index % 2 ? byte >> 4 : byte & 15;
  const unsigned long long groups = inner / 16, group = index / 16;
  // Each 512-byte tile covers 128 columns by 4 groups of 16. For inner 64, column 130 and index
  // 40, the group is 2 and the tile is 1, r is 2 and g is 2, which gives byte 512+32+0+2 = 546.
  const unsigned long long tile = (column / 128) * ((groups + 3) / 4) + group / 4;
  const unsigned long long r = column % 128, g = group % 4;
  const uint8_t scale = static_cast<const uint8_t*>(scales)[512 * tile + 16 * (r % 32) + 4 * (r / 32) + g];
  return e4m3_value(scale) * kE2m1[code];
}
}  // namespace

FAKE_EXPORT int cublasLtCreate(void** handle) {
  ++g_control.cublaslt_create_calls;
  if (g_control.cublaslt_create_result) return g_control.cublaslt_create_result;
  *handle = &g_blas_handle;
  return 0;
}
FAKE_EXPORT int cublasLtDestroy(void*) { return 0; }

// The compute and scale types are also mirrored into the record, where only the last creation
// stays.
FAKE_EXPORT int cublasLtMatmulDescCreate(void** desc, int compute, int scale) {
  ++g_control.lt_desc_create_calls;
  if (g_control.lt_desc_create_result) return g_control.lt_desc_create_result;
  auto* d = new FakeLtDesc();
  d->compute = compute;
  d->scale = scale;
  g_control.lt_desc_compute_type = compute;
  g_control.lt_desc_scale_type = scale;
  *desc = d;
  return 0;
}
FAKE_EXPORT int cublasLtMatmulDescDestroy(void* desc) {
  ++g_control.lt_desc_destroy_calls;
  delete static_cast<FakeLtDesc*>(desc);
  return 0;
}
// Injected failures are checked before the size check. Attributes 17 and 18 carry an 8-byte
// pointer and all others a 4-byte number, so attribute 3 given 8 bytes returns 7, and so does any
// id not listed.
FAKE_EXPORT int cublasLtMatmulDescSetAttribute(void* desc, int attribute, const void* value, size_t bytes) {
  if (g_control.lt_set_attribute_result &&
      (g_control.lt_set_attribute_fail_id == 0 || g_control.lt_set_attribute_fail_id == attribute))
    return g_control.lt_set_attribute_result;
  auto* d = static_cast<FakeLtDesc*>(desc);
  const bool pointer_attribute = attribute == 17 || attribute == 18;
  if (bytes != (pointer_attribute ? 8u : 4u)) return 7;  // invalid value size
  int32_t number = 0;
  const void* pointer = nullptr;
  if (pointer_attribute) std::memcpy(&pointer, value, 8);
  else std::memcpy(&number, value, 4);
  switch (attribute) {
    case 3: d->transa = number; break;
    case 4: d->transb = number; break;
    case 31: d->a_mode = number; break;
    case 32: d->b_mode = number; break;
    case 17: d->a_scales = pointer; break;
    case 18: d->b_scales = pointer; break;
    default: return 7;
  }
  return 0;
}
FAKE_EXPORT int cublasLtMatrixLayoutCreate(void** layout, int type, unsigned long long rows,
                                           unsigned long long columns, long long ld) {
  // The arguments are logged, first 16 only, even for a creation that is then made to fail by the
  // same n-th rule as the GEMM.
  const int call = g_control.lt_layout_create_calls++;
  if (call < 16) g_control.lt_layouts[call] = {type, rows, columns, ld};
  if (g_control.lt_layout_create_result &&
      (g_control.lt_layout_fail_at == 0 || g_control.lt_layout_fail_at == call + 1))
    return g_control.lt_layout_create_result;
  *layout = new FakeLtLayoutObject{type, rows, columns, ld};
  return 0;
}
FAKE_EXPORT int cublasLtMatrixLayoutDestroy(void* layout) {
  ++g_control.lt_layout_destroy_calls;
  delete static_cast<FakeLtLayoutObject*>(layout);
  return 0;
}
FAKE_EXPORT int cublasLtMatmulPreferenceCreate(void** preference) {
  ++g_control.lt_pref_create_calls;
  if (g_control.lt_pref_create_result) return g_control.lt_pref_create_result;
  *preference = new FakeLtPreference();
  return 0;
}
FAKE_EXPORT int cublasLtMatmulPreferenceDestroy(void* preference) {
  ++g_control.lt_pref_destroy_calls;
  delete static_cast<FakeLtPreference*>(preference);
  return 0;
}
FAKE_EXPORT int cublasLtMatmulPreferenceSetAttribute(void* preference, int attribute, const void* value,
                                                     size_t bytes) {
  if (g_control.lt_pref_set_attribute_result) return g_control.lt_pref_set_attribute_result;
  // Only attribute 1 with 8 bytes is accepted. The value is stored on the object and copied into
  // the record for tests.
  if (attribute != 1 || bytes != 8) return 7;
  std::memcpy(&static_cast<FakeLtPreference*>(preference)->max_workspace, value, 8);
  g_control.lt_pref_max_workspace = static_cast<FakeLtPreference*>(preference)->max_workspace;
  return 0;
}
FAKE_EXPORT int cublasLtMatmulAlgoGetHeuristic(void*, void*, void*, void*, void*, void*, void*, int requested,
                                               void* results, int* returned) {
  ++g_control.lt_heuristic_calls;
  if (g_control.lt_heuristic_result) return g_control.lt_heuristic_result;
  // results must hold 96 bytes, and returned tells the caller how many results count, 1 by
  // default.
  if (requested < 1) return 7;
  // The 96-byte result: 64-byte algorithm, workspace size, state, waves.
  std::memset(results, 0, 96);
  // The 0x5A bytes mark the algorithm that cublasLtMatmul checks for.
  std::memset(results, 0x5A, 64);
  // The state sits at offset 72, after the 64-byte algorithm and the 8-byte workspace size.
  std::memcpy(static_cast<char*>(results) + 72, &g_control.lt_heuristic_state, 4);
  *returned = g_control.lt_heuristic_returned;
  return 0;
}
#ifndef FAKE_CUDA_NO_OPTIONAL
// Absent from the FAKE_CUDA_NO_OPTIONAL build. The log reads the descriptor and all four layouts
// before the failure check, so they must be live objects even when a failure is injected.
FAKE_EXPORT int cublasLtMatmul(void*, void* desc, const void* alpha, const void* a, void* a_layout, const void* b,
                               void* b_layout, const void* beta, const void* c, void* c_layout, void* d,
                               void* d_layout, const void* algo, void* workspace, size_t workspace_bytes,
                               void* stream) {
  const int call = g_control.lt_matmul_calls++;
  const auto* ds = static_cast<const FakeLtDesc*>(desc);
  const auto* la = static_cast<const FakeLtLayoutObject*>(a_layout);
  const auto* lb = static_cast<const FakeLtLayoutObject*>(b_layout);
  const auto* lc = static_cast<const FakeLtLayoutObject*>(c_layout);
  const auto* ld = static_cast<const FakeLtLayoutObject*>(d_layout);
  const float al = *static_cast<const float*>(alpha);
  const float be = *static_cast<const float*>(beta);
  if (call < 32) {
    g_control.lt_log[call] = {ds->transa, ds->transb, ds->a_mode, ds->b_mode, ds->a_scales, ds->b_scales, al, be, a,
                              b, c, d, la->rows, la->columns, lb->columns, workspace == nullptr,
                              static_cast<unsigned long long>(workspace_bytes), stream};
  }
  if (g_control.lt_matmul_result && (g_control.lt_matmul_fail_at == 0 || g_control.lt_matmul_fail_at == call + 1))
    return g_control.lt_matmul_result;
  const uint8_t* algorithm = static_cast<const uint8_t*>(algo);
  // An algorithm that does not start with the heuristic's marker byte returns 7.
  if (!algorithm || algorithm[0] != 0x5A) return 7;  // not a heuristic's algorithm
  // What the exports ask for: D = alpha * A^T B + beta * C, FP4 A and B with
  // VEC16 UE4M3 scales, f32 C and D.
  if (ds->transa != 1 || ds->transb != 0 || ds->a_mode != 1 || ds->b_mode != 1 || la->type != 33 ||
      lb->type != 33 || lc->type != 0 || ld->type != 0 || la->rows != lb->rows || c != d)
    return 15;
  // A's rows are the shared inner dimension and its columns are m, and B's columns are n. This
  // matches the column-major operands that fp4_operand_value reads.
  const unsigned long long inner = la->rows, m = la->columns, n = lb->columns;
  float* out = static_cast<float*>(d);
  for (unsigned long long j = 0; j < n; ++j) {
    for (unsigned long long i = 0; i < m; ++i) {
      double sum = 0.0;
      for (unsigned long long l = 0; l < inner; ++l)
        sum += static_cast<double>(fp4_operand_value(a, ds->a_scales, i, l, inner)) *
               fp4_operand_value(b, ds->b_scales, j, l, inner);
      // D's leading dimension comes from its layout: with ld 4, i 1 and j 2, index 9. C must be
      // the same buffer, so beta scales the value already there.
      const unsigned long long index = i + j * static_cast<unsigned long long>(ld->ld);
      double value = al * sum;
      if (be != 0.0f) value += static_cast<double>(be) * out[index];
      out[index] = static_cast<float>(value);
    }
  }
  return 0;
}
#endif
