/*
 * Finds the CUDA driver, NVRTC, cuBLAS and cuBLASLt shared libraries at run time and fills the
 * function tables declared in cuda_api.h from their exported symbols. All tables sit in one
 * process-wide LoaderState. load_cuda opens and binds the driver and NVRTC together under its
 * mutex, then publishes success through an atomic flag, so cuda_loaded and the table accessors can
 * be read afterwards without taking the lock. cuBLAS and cuBLASLt are bound later and separately,
 * each tried at most once, and bind_nvrtc can bind NVRTC on its own. probe_cuda_device opens its
 * own driver handle to read one device's compute capability and memory without writing the shared
 * tables, and test hooks replace the search with fixed paths or wipe the state.
 */
#include "backend/gpu/cuda_loader.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dynamic_library.h"

namespace tembrisol::v2 {
namespace {

constexpr const char* kDriverSoname = "libcuda.so.1";
// Names are tried in array order, so the newest major version present wins. The bare "libnvrtc.so"
// comes last to catch an unversioned link. For example, with both 12 and 11.2 installed,
// libnvrtc.so.12 is opened.
constexpr const char* kNvrtcNames[] = {"libnvrtc.so.13",   "libnvrtc.so.12",   "libnvrtc.so.11.2",
                                       "libnvrtc.so.11.1", "libnvrtc.so.11.0", "libnvrtc.so"};
// Versioned names only, newest first. load_cublas searches these through the loader's path and
// nowhere else.
constexpr const char* kCublasNames[] = {"libcublas.so.13", "libcublas.so.12", "libcublas.so.11"};
constexpr const char* kCublasLtNames[] = {"libcublasLt.so.13", "libcublasLt.so.12",
                                          "libcublasLt.so.11"};
// Last-resort folder for NVRTC and cuBLASLt, used when neither CUDA_PATH nor the loader's search
// path finds them.
constexpr const char* kDefaultCudaLibFolder = "/usr/local/cuda/lib64";

// One record shared by every function here. The mutex is taken by load_cuda, bind_nvrtc, the text
// getters and the test hooks. loaded is atomic so the fast path of load_cuda and cuda_loaded can
// read it without the mutex.
struct LoaderState {
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  // Makes report_disabled print at most once, until reset_cuda_loader_for_testing clears it.
  bool disabled_reported = false;
  CudaDriverApi driver;
  NvrtcApi nvrtc;
  // True once nvrtc_complete passed, whether through load_cuda or bind_nvrtc. bind_nvrtc returns
  // early when it is set.
  bool nvrtc_bound = false;
  // Path of the bound NVRTC file as reported by dynlib_file. cuda_include_folder derives a toolkit
  // include folder from it.
  std::string nvrtc_file;
  CublasApi cublas;
  CublasLtApi cublaslt;
  // Set only by the test hooks. While present, each lookup uses the fixed path it holds, and an
  // empty path means "not found" instead of falling back to the search.
  std::optional<CudaLibraryOverrides> overrides;
  std::string failure;  // why the last load failed
};

// A function-local static, so it is built on first call and C++ makes that first construction
// thread-safe. Because the object is heap-allocated and kept, other static destructors running at
// exit can still reach the tables.
LoaderState& state() {
  static LoaderState* s = new LoaderState();  // lives until exit; never destroyed
  return *s;
}

// An environment folder counts only when it is absolute and of sane length:
// a relative value would make the loader search the working directory.
std::string cuda_path_folder(const char* variable) {
  std::string value = platform::environment_text(variable);
  // Worked cases: "/opt/cuda//" becomes "/opt/cuda", and "/" stays "/" because the loop keeps one
  // character. "cuda" and "~/cuda" both give an empty result, since only a leading '/' is
  // accepted, and values over 4095 characters are dropped.
  if (value.empty() || value.size() > 4095 || value.front() != '/') return {};
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value;
}

// Joins the folder and each name with '/' and returns the first one that opens. An empty folder
// returns null at once, so callers need not check it.
void* open_first_in_folder(const std::string& folder, const char* const* names, size_t count) {
  if (folder.empty()) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (void* lib = platform::dynlib_open(folder + "/" + names[i])) return lib;
  }
  return nullptr;
}

// Bare sonames go through the dynamic loader's own search path, so whether they are found depends
// on that path and the environment.
void* open_first_by_soname(const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (void* lib = platform::dynlib_open(names[i])) return lib;
  }
  return nullptr;
}

// With a test override the search is replaced by one fixed path.
bool overridden(const std::string CudaLibraryOverrides::*field, void** out) {
  auto& s = state();
  // Returns true whenever overrides exist, even when the chosen path is empty or fails to open.
  // Callers then skip their normal search, and *out is null in those cases.
  if (!s.overrides) return false;
  // The pointer-to-member selects which of the override's paths applies, for example
  // &CudaLibraryOverrides::nvrtc.
  const std::string& path = (*s.overrides).*field;
  *out = path.empty() ? nullptr : platform::dynlib_open(path);
  return true;
}

// Unlike overridden, this fills *error, so load_cuda can quote why the driver was missing.
void* open_driver(std::string* error) {
  auto& s = state();
  if (s.overrides) {
    const std::string& path = s.overrides->driver;
    if (path.empty()) *error = "no driver library given";
    return path.empty() ? nullptr : platform::dynlib_open(path, error);
  }
  // Only the driver's soname: the toolkit's link stub (libcuda.so) is not a
  // driver and fails every call.
  return platform::dynlib_open(kDriverSoname, error);
}

template <typename Fn>
void resolve(void* lib, Fn& slot, const char* name) {
  // A missing symbol leaves slot null instead of failing. Completeness is judged afterwards by the
  // *_complete checks or explicit null tests.
  slot = reinterpret_cast<Fn>(platform::dynlib_symbol(lib, name));
}

void resolve_driver(void* lib, CudaDriverApi& api) {
  resolve(lib, api.cuInit, "cuInit");
  resolve(lib, api.cuDriverGetVersion, "cuDriverGetVersion");
  resolve(lib, api.cuGetErrorName, "cuGetErrorName");
  resolve(lib, api.cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain");
  resolve(lib, api.cuCtxSetCurrent, "cuCtxSetCurrent");
  resolve(lib, api.cuDeviceGetAttribute, "cuDeviceGetAttribute");
  resolve(lib, api.cuModuleLoadDataEx, "cuModuleLoadDataEx");
  resolve(lib, api.cuModuleGetFunction, "cuModuleGetFunction");
  resolve(lib, api.cuLaunchKernel, "cuLaunchKernel");
  resolve(lib, api.cuFuncSetAttribute, "cuFuncSetAttribute");
  // The "_v2" names are the driver's exports of these calls with the size_t and 64-bit pointer
  // signatures declared in cuda_api.h. Binding the plain names here would attach these pointers to
  // other exports.
  resolve(lib, api.cuMemcpyDtoH, "cuMemcpyDtoH_v2");
  resolve(lib, api.cuMemcpyHtoD, "cuMemcpyHtoD_v2");
  resolve(lib, api.cuMemcpyDtoHAsync, "cuMemcpyDtoHAsync_v2");
  resolve(lib, api.cuMemcpyHtoDAsync, "cuMemcpyHtoDAsync_v2");
  resolve(lib, api.cuMemcpyDtoDAsync, "cuMemcpyDtoDAsync_v2");
  resolve(lib, api.cuMemAlloc, "cuMemAlloc_v2");
  resolve(lib, api.cuMemFree, "cuMemFree_v2");
  resolve(lib, api.cuMemHostAlloc, "cuMemHostAlloc");
  resolve(lib, api.cuMemFreeHost, "cuMemFreeHost");
  resolve(lib, api.cuMemHostRegister, "cuMemHostRegister_v2");
  resolve(lib, api.cuMemHostUnregister, "cuMemHostUnregister");
  resolve(lib, api.cuMemsetD8Async, "cuMemsetD8Async");
  resolve(lib, api.cuStreamSynchronize, "cuStreamSynchronize");
  resolve(lib, api.cuStreamQuery, "cuStreamQuery");
  resolve(lib, api.cuStreamCreate, "cuStreamCreate");
  resolve(lib, api.cuStreamDestroy, "cuStreamDestroy_v2");
  resolve(lib, api.cuEventCreate, "cuEventCreate");
  resolve(lib, api.cuEventRecord, "cuEventRecord");
  resolve(lib, api.cuStreamWaitEvent, "cuStreamWaitEvent");
  resolve(lib, api.cuEventSynchronize, "cuEventSynchronize");
  resolve(lib, api.cuEventDestroy, "cuEventDestroy_v2");
  resolve(lib, api.cuEventElapsedTime, "cuEventElapsedTime");
  resolve(lib, api.cuStreamBeginCapture, "cuStreamBeginCapture_v2");
  resolve(lib, api.cuStreamEndCapture, "cuStreamEndCapture");
  resolve(lib, api.cuGraphInstantiateWithFlags, "cuGraphInstantiateWithFlags");
  resolve(lib, api.cuGraphLaunch, "cuGraphLaunch");
  resolve(lib, api.cuGraphDestroy, "cuGraphDestroy");
  resolve(lib, api.cuGraphExecDestroy, "cuGraphExecDestroy");
}

bool driver_complete(const CudaDriverApi& a) {
  // The optional ones (version, error names, function attributes, host
  // registration, stream query) are left out of this test on purpose.
  return a.cuInit && a.cuDevicePrimaryCtxRetain && a.cuCtxSetCurrent && a.cuDeviceGetAttribute &&
         a.cuModuleLoadDataEx && a.cuModuleGetFunction && a.cuLaunchKernel && a.cuMemcpyDtoH &&
         a.cuMemcpyHtoD && a.cuMemcpyDtoHAsync && a.cuMemcpyHtoDAsync && a.cuMemcpyDtoDAsync &&
         a.cuMemAlloc && a.cuMemFree && a.cuMemHostAlloc && a.cuMemFreeHost &&
         a.cuMemsetD8Async && a.cuStreamSynchronize && a.cuStreamCreate && a.cuStreamDestroy &&
         a.cuEventCreate && a.cuEventRecord && a.cuStreamWaitEvent && a.cuEventSynchronize &&
         a.cuEventDestroy && a.cuEventElapsedTime && a.cuStreamBeginCapture &&
         a.cuStreamEndCapture && a.cuGraphInstantiateWithFlags && a.cuGraphLaunch &&
         a.cuGraphDestroy && a.cuGraphExecDestroy;
}

void resolve_nvrtc(void* lib, NvrtcApi& api) {
  resolve(lib, api.nvrtcCreateProgram, "nvrtcCreateProgram");
  resolve(lib, api.nvrtcCompileProgram, "nvrtcCompileProgram");
  resolve(lib, api.nvrtcGetPTXSize, "nvrtcGetPTXSize");
  resolve(lib, api.nvrtcGetPTX, "nvrtcGetPTX");
  resolve(lib, api.nvrtcGetProgramLogSize, "nvrtcGetProgramLogSize");
  resolve(lib, api.nvrtcGetProgramLog, "nvrtcGetProgramLog");
  resolve(lib, api.nvrtcDestroyProgram, "nvrtcDestroyProgram");
  resolve(lib, api.nvrtcGetErrorString, "nvrtcGetErrorString");
  resolve(lib, api.nvrtcGetCUBINSize, "nvrtcGetCUBINSize");
  resolve(lib, api.nvrtcGetCUBIN, "nvrtcGetCUBIN");
  resolve(lib, api.nvrtcGetNumSupportedArchs, "nvrtcGetNumSupportedArchs");
  resolve(lib, api.nvrtcGetSupportedArchs, "nvrtcGetSupportedArchs");
  resolve(lib, api.nvrtcVersion, "nvrtcVersion");
}

bool nvrtc_complete(const NvrtcApi& a) {
  // Only these seven decide whether an NVRTC library is accepted.
  return a.nvrtcCreateProgram && a.nvrtcCompileProgram && a.nvrtcGetPTXSize && a.nvrtcGetPTX &&
         a.nvrtcGetProgramLogSize && a.nvrtcGetProgramLog && a.nvrtcDestroyProgram;
}

// Prints one line to stderr at most once. load_cuda calls it while holding the mutex, which keeps
// the flag from being raced.
void report_disabled(const char* what) {
  auto& s = state();
  if (s.disabled_reported) return;
  s.disabled_reported = true;
  std::fprintf(stderr, "[tembrisol] CUDA disabled: %s not found\n", what);
}

}  // namespace

// The accessors return references into the shared state: read-only for the driver and NVRTC,
// mutable for cuBLAS and cuBLASLt. The contents mean something only after the matching load call
// succeeded.
const CudaDriverApi& cuda_driver() { return state().driver; }
const NvrtcApi& nvrtc_api() { return state().nvrtc; }
CublasApi& cublas_api() { return state().cublas; }
CublasLtApi& cublaslt_api() { return state().cublaslt; }

// The acquire load pairs with the release store at the end of load_cuda, so a thread that sees
// true also sees the filled tables.
bool cuda_loaded() { return state().loaded.load(std::memory_order_acquire); }

std::string cuda_error_name(CUresult code) {
  const CudaDriverApi& cu = cuda_driver();
  const char* name = nullptr;
  // Falls back to the generic text when the optional cuGetErrorName is missing, returns an error,
  // or gives a null name.
  if (cu.cuGetErrorName && cu.cuGetErrorName(code, &name) == kCudaSuccess && name) return name;
  return "CUDA error";
}

// Empty after a successful load_cuda. After a failed attempt it holds that attempt's reason.
std::string cuda_load_failure() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.failure;
}

// Search order is the override, then $CUDA_PATH/lib64, then sonames through the loader's path,
// then /usr/local/cuda/lib64, with names newest first in each place. For example,
// CUDA_PATH=/opt/cuda containing libnvrtc.so.12 opens /opt/cuda/lib64/libnvrtc.so.12 before any
// system copy.
void* find_nvrtc() {
  void* lib = nullptr;
  // With an override set, this returns at once even when the override held null, so no search
  // happens.
  if (overridden(&CudaLibraryOverrides::nvrtc, &lib)) return lib;
  constexpr size_t count = sizeof(kNvrtcNames) / sizeof(kNvrtcNames[0]);
  const std::string cuda_path = cuda_path_folder("CUDA_PATH");
  if (!cuda_path.empty() && (lib = open_first_in_folder(cuda_path + "/lib64", kNvrtcNames, count)))
    return lib;
  if ((lib = open_first_by_soname(kNvrtcNames, count))) return lib;
  return open_first_in_folder(kDefaultCudaLibFolder, kNvrtcNames, count);
}

// Binds the driver and NVRTC together and returns true only when both tables pass their checks.
// cuBLAS and cuBLASLt are left untouched.
bool load_cuda() {
  auto& s = state();
  if (s.loaded.load(std::memory_order_acquire)) return true;
  // Two first calls at once would race on the tables; the lock is cheap.
  std::lock_guard<std::mutex> lock(s.mutex);
  // Checked again under the lock, because a thread that waited on the mutex while another finished
  // loading must see true and skip reopening. A relaxed load suffices here because the mutex
  // already orders it after the other thread's writes.
  if (s.loaded.load(std::memory_order_relaxed)) return true;
  std::string driver_error;
  void* driver = open_driver(&driver_error);
  // NVRTC is searched even when the driver failed to open. The message below names the driver when
  // both are missing.
  void* nvrtc = find_nvrtc();
  if (!driver || !nvrtc) {
    report_disabled(driver ? "the NVRTC library (libnvrtc, CUDA toolkit or nvidia-cuda-nvrtc wheel)"
                           : "the NVIDIA driver library (libcuda)");
    s.failure = driver ? "no NVRTC library found (searched libnvrtc.so.13 down to libnvrtc.so in "
                         "$CUDA_PATH/lib64, the loader's path and " +
                             std::string(kDefaultCudaLibFolder) + ")"
                       : "no NVIDIA driver found (" + driver_error + ")";
    return false;  // the library that did load stays loaded
  }
  // After an incomplete load, loaded stays false, so a later call reaches here again and
  // re-resolves into the same tables.
  resolve_driver(driver, s.driver);
  resolve_nvrtc(nvrtc, s.nvrtc);
  s.nvrtc_bound = nvrtc_complete(s.nvrtc);
  if (s.nvrtc_bound) s.nvrtc_file = platform::dynlib_file(nvrtc);
  const bool driver_ok = driver_complete(s.driver);
  const bool complete = driver_ok && s.nvrtc_bound;
  // Cleared before possibly being set again, so a success leaves the text empty even after earlier
  // failed attempts.
  s.failure.clear();
  if (!complete) {
    // When both tables are incomplete, the driver is the one named.
    s.failure = !driver_ok ? "the NVIDIA driver library " + platform::dynlib_file(driver) +
                                 " lacks entry points this library needs"
                           : "the NVRTC library " + platform::dynlib_file(nvrtc) +
                                 " lacks entry points this library needs";
  }
  // The release store publishes the tables. An incomplete load stores false, so the next call
  // tries again.
  s.loaded.store(complete, std::memory_order_release);
  return complete;
}

// Binds NVRTC without needing the driver. A failed search is repeated on every call until one
// succeeds.
bool bind_nvrtc() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.nvrtc_bound) return true;
  void* nvrtc = find_nvrtc();
  if (!nvrtc) return false;
  resolve_nvrtc(nvrtc, s.nvrtc);
  s.nvrtc_bound = nvrtc_complete(s.nvrtc);
  if (s.nvrtc_bound) s.nvrtc_file = platform::dynlib_file(nvrtc);
  return s.nvrtc_bound;
}

// Empty until NVRTC is bound. It is read under the lock because bind_nvrtc and load_cuda write it
// under the same lock.
std::string nvrtc_library_file() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.nvrtc_file;
}

// Tried at most once: attempted is set before any work, so a missing library, a missing symbol or
// a failed cublasCreate makes every later call return false without searching again.
bool load_cublas() {
  auto& s = state();
  CublasApi& api = s.cublas;
  if (api.handle) return true;
  if (api.attempted) return false;
  api.attempted = true;
  void* lib = nullptr;
  if (!overridden(&CudaLibraryOverrides::cublas, &lib))
    lib = open_first_by_soname(kCublasNames, sizeof(kCublasNames) / sizeof(kCublasNames[0]));
  if (!lib) return false;
  // The create, destroy and set-stream entries are bound to their "_v2" exported names. The
  // batched GEMM is bound under its plain name.
  resolve(lib, api.cublasCreate, "cublasCreate_v2");
  resolve(lib, api.cublasDestroy, "cublasDestroy_v2");
  resolve(lib, api.cublasSetStream, "cublasSetStream_v2");
  resolve(lib, api.cublasGemmStridedBatchedEx, "cublasGemmStridedBatchedEx");
  if (!api.cublasCreate || !api.cublasDestroy || !api.cublasSetStream ||
      !api.cublasGemmStridedBatchedEx)
    return false;
  cublasHandle handle = nullptr;
  // Any nonzero status, or a zero status with a null handle, counts as failure.
  if (api.cublasCreate(&handle) != 0 || !handle) return false;
  api.handle = handle;
  return true;
}

// Follows the same once-only scheme as load_cublas with a wider search: override, sonames,
// $CUDA_PATH/lib64, then /usr/local/cuda/lib64. Here sonames come before CUDA_PATH, the reverse of
// find_nvrtc.
bool load_cublaslt() {
  auto& s = state();
  CublasLtApi& api = s.cublaslt;
  if (api.handle) return true;
  if (api.attempted) return false;
  api.attempted = true;
  void* lib = nullptr;
  if (!overridden(&CudaLibraryOverrides::cublaslt, &lib)) {
    constexpr size_t count = sizeof(kCublasLtNames) / sizeof(kCublasLtNames[0]);
    lib = open_first_by_soname(kCublasLtNames, count);
    const std::string cuda_path = cuda_path_folder("CUDA_PATH");
    if (!lib && !cuda_path.empty())
      lib = open_first_in_folder(cuda_path + "/lib64", kCublasLtNames, count);
    if (!lib) lib = open_first_in_folder(kDefaultCudaLibFolder, kCublasLtNames, count);
  }
  if (!lib) return false;
  resolve(lib, api.cublasLtCreate, "cublasLtCreate");
  resolve(lib, api.cublasLtDestroy, "cublasLtDestroy");
  resolve(lib, api.cublasLtMatmulDescCreate, "cublasLtMatmulDescCreate");
  resolve(lib, api.cublasLtMatmulDescDestroy, "cublasLtMatmulDescDestroy");
  resolve(lib, api.cublasLtMatmulDescSetAttribute, "cublasLtMatmulDescSetAttribute");
  resolve(lib, api.cublasLtMatrixLayoutCreate, "cublasLtMatrixLayoutCreate");
  resolve(lib, api.cublasLtMatrixLayoutDestroy, "cublasLtMatrixLayoutDestroy");
  resolve(lib, api.cublasLtMatmulPreferenceCreate, "cublasLtMatmulPreferenceCreate");
  resolve(lib, api.cublasLtMatmulPreferenceDestroy, "cublasLtMatmulPreferenceDestroy");
  resolve(lib, api.cublasLtMatmulPreferenceSetAttribute, "cublasLtMatmulPreferenceSetAttribute");
  resolve(lib, api.cublasLtMatmulAlgoGetHeuristic, "cublasLtMatmulAlgoGetHeuristic");
  resolve(lib, api.cublasLtMatmul, "cublasLtMatmul");
  if (!api.cublasLtCreate || !api.cublasLtDestroy || !api.cublasLtMatmulDescCreate ||
      !api.cublasLtMatmulDescDestroy || !api.cublasLtMatmulDescSetAttribute ||
      !api.cublasLtMatrixLayoutCreate || !api.cublasLtMatrixLayoutDestroy ||
      !api.cublasLtMatmulPreferenceCreate || !api.cublasLtMatmulPreferenceDestroy ||
      !api.cublasLtMatmulPreferenceSetAttribute || !api.cublasLtMatmulAlgoGetHeuristic ||
      !api.cublasLtMatmul)
    return false;
  cublasLtHandle handle = nullptr;
  if (api.cublasLtCreate(&handle) != 0 || !handle) return false;
  api.handle = handle;
  return true;
}

// Fills the record for one device independently of load_cuda, opening and closing its own driver
// handle. The record is zeroed first, so any failure leaves available at 0 with only device set.
void probe_cuda_device(CudaDeviceProbe* record, int device) {
  if (!record) return;
  std::memset(record, 0, sizeof(*record));
  record->device = device;
  std::string error;
  void* lib = open_driver(&error);
  if (!lib) return;
  PFN_cuInit init = nullptr;
  PFN_cuDevicePrimaryCtxRetain retain = nullptr;
  PFN_cuDevicePrimaryCtxRelease release = nullptr;
  PFN_cuCtxSetCurrent set_current = nullptr;
  PFN_cuCtxGetCurrent get_current = nullptr;
  PFN_cuDeviceGetAttribute attribute = nullptr;
  PFN_cuMemGetInfo mem_info = nullptr;
  resolve(lib, init, "cuInit");
  resolve(lib, retain, "cuDevicePrimaryCtxRetain");
  // Tries the "_v2" release symbol first and falls back to the older name. release is not
  // required, so without either symbol the retain taken below is never released.
  resolve(lib, release, "cuDevicePrimaryCtxRelease_v2");
  if (!release) resolve(lib, release, "cuDevicePrimaryCtxRelease");
  resolve(lib, set_current, "cuCtxSetCurrent");
  resolve(lib, get_current, "cuCtxGetCurrent");
  resolve(lib, attribute, "cuDeviceGetAttribute");
  resolve(lib, mem_info, "cuMemGetInfo_v2");
  // The probe runs only when all four required entries resolved and cuInit, called with the flags
  // zero, succeeds.
  if (init && retain && set_current && attribute && init(0) == kCudaSuccess) {
    // The thread's current context is put back afterwards: left on the
    // probed (and released) context, a thread that already bound the
    // process's device would run its later work in the wrong context.
    CUcontext previous = nullptr;
    // If cuCtxGetCurrent is missing or fails, no context is put back afterwards.
    const bool restore = get_current && get_current(&previous) == kCudaSuccess;
    CUcontext context = nullptr;
    if (retain(&context, device) == kCudaSuccess) {
      int major = 0;
      int minor = 0;
      // available is set only when all three calls succeed. The memory figures are optional and
      // stay zero if cuMemGetInfo_v2 is missing or fails; they are read after set_current because
      // that call reports on the current context.
      if (set_current(context) == kCudaSuccess &&
          attribute(&major, kCuAttrComputeCapabilityMajor, device) == kCudaSuccess &&
          attribute(&minor, kCuAttrComputeCapabilityMinor, device) == kCudaSuccess) {
        record->cc_major = major;
        record->cc_minor = minor;
        record->available = 1;
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        if (mem_info && mem_info(&free_bytes, &total_bytes) == kCudaSuccess) {
          record->free_bytes = free_bytes;
          record->total_bytes = total_bytes;
        }
      }
      // Puts back the previous context, which may be null, before dropping the single retain taken
      // above.
      if (restore) set_current(previous);
      if (release) release(device);
    }
  }
  // Closes only the handle this function opened.
  platform::dynlib_close(lib);
}

// Order is CUDA_PATH, then CUDA_HOME, then the folder beside the bound NVRTC, and the result is
// empty when none applies. The environment branch returns without checking that the include folder
// exists.
std::string cuda_include_folder() {
  namespace fs = std::filesystem;
  for (const char* variable : {"CUDA_PATH", "CUDA_HOME"}) {
    const std::string folder = cuda_path_folder(variable);
    if (!folder.empty()) return folder + "/include";
  }
  // The toolkit that holds the loaded NVRTC: <toolkit>/lib64/libnvrtc.so.N
  // (often a symlink into <toolkit>/targets/<arch>/lib) beside <toolkit>/include.
  const std::string file = nvrtc_library_file();
  // Only absolute paths are used, since a relative one would resolve against the working
  // directory.
  if (file.empty() || file.front() != '/') return {};
  std::error_code error;
  // Worked case: /opt/cuda/lib64/libnvrtc.so.12 gives /opt/cuda/include. If that folder is absent
  // and the file resolves to /opt/cuda/targets/x86_64-linux/lib/libnvrtc.so.12, the canonical path
  // gives /opt/cuda/targets/x86_64-linux/include. canonical with an error_code returns an empty
  // path on failure, and the loop skips it.
  for (fs::path candidate : {fs::path(file), fs::canonical(file, error)}) {
    if (candidate.empty()) continue;
    const fs::path include = candidate.parent_path().parent_path() / "include";
    if (fs::is_directory(include, error)) return include.string();
  }
  return {};
}

// Affects only lookups made after this call. Tables already bound stay bound, so
// reset_cuda_loader_for_testing is needed before a new override reaches the driver, NVRTC, cuBLAS
// or cuBLASLt.
void set_cuda_libraries_for_testing(const CudaLibraryOverrides& overrides) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overrides = overrides;
}

void clear_cuda_libraries_for_testing() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overrides.reset();
}

// Returns every table to null and clears the flags and texts, so the next load_cuda, bind_nvrtc,
// load_cublas and load_cublaslt search again. Overrides are left as they were set.
void reset_cuda_loader_for_testing() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loaded.store(false);
  s.disabled_reported = false;
  s.driver = CudaDriverApi{};
  s.nvrtc = NvrtcApi{};
  s.nvrtc_bound = false;
  s.nvrtc_file.clear();
  s.failure.clear();
  s.cublas = CublasApi{};
  s.cublaslt = CublasLtApi{};
}

}  // namespace tembrisol::v2
