// Run-time binding of the CUDA driver, NVRTC, cuBLAS and cuBLASLt, and the
// self-contained device probe.
#pragma once

#include <string>

#include "backend/gpu/cuda_api.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Process-wide entry-point tables. Filled by the loaders, never cleared
// (except by the test reset below).
const CudaDriverApi& cuda_driver();
const NvrtcApi& nvrtc_api();
CublasApi& cublas_api();
CublasLtApi& cublaslt_api();

// Loads and binds the driver and NVRTC. Prints the one-time "CUDA disabled"
// notice when either library is missing. True once every mandatory entry
// point resolved; a failed attempt is repeated by the next caller.
bool load_cuda();
// True once load_cuda succeeded.
bool cuda_loaded();
// Why the last load_cuda failed, in the loader's own words ("" before a
// failure): which library was missing and the dynamic loader's reason, or
// which entry points it lacked.
std::string cuda_load_failure();

// The driver's name of a result code ("CUDA_ERROR_NO_DEVICE"), or "CUDA
// error" when the driver cannot name it.
std::string cuda_error_name(CUresult code);

// Finds and opens NVRTC (newest first): $CUDA_PATH/lib64, the loader's own
// search, /usr/local/cuda/lib64. Null when none opens.
void* find_nvrtc();

// Binds NVRTC alone, without the driver: the device-less compile path (and
// its test) uses it. True when NVRTC's mandatory entry points resolved.
bool bind_nvrtc();
// The file of the NVRTC library that was bound, "" when none.
std::string nvrtc_library_file();

// Make the cuBLAS / cuBLASLt handle ready; one attempt per process. Callers
// hold the GPU state mutex.
bool load_cublas();
bool load_cublaslt();

// Fills the record for one device through a private load of the driver;
// touches no backend state.
void probe_cuda_device(CudaDeviceProbe* record, int device);

// The toolkit include folder NVRTC needs: $CUDA_PATH/include, else
// $CUDA_HOME/include, else the include folder beside the loaded NVRTC's
// toolkit. "" when none is known.
std::string cuda_include_folder();

// ---- test-only hooks -------------------------------------------------------
// Replaces the library search with fixed absolute paths (an empty path means
// "not found"). Only tests call this.
struct CudaLibraryOverrides {
  std::string driver;
  std::string nvrtc;
  std::string cublas;
  std::string cublaslt;
};
void set_cuda_libraries_for_testing(const CudaLibraryOverrides& overrides);
void clear_cuda_libraries_for_testing();
// Forgets the bound tables and flags so that the next call loads again.
void reset_cuda_loader_for_testing();

}  // namespace tembrisol::v2
