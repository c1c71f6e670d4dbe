// Our own declarations of the CUDA driver, NVRTC, cuBLAS and cuBLASLt entry
// points the GPU backend uses, written from their documented signatures. No
// toolkit header is included: the libraries are found and bound at run time,
// so the library builds and loads on machines without any NVIDIA software.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tembrisol::v2 {

// ---- CUDA driver -----------------------------------------------------------
using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_opaque*;
using CUmodule = struct CUmod_opaque*;
using CUfunction = struct CUfunc_opaque*;
using CUstream = struct CUstream_opaque*;
using CUevent = struct CUevent_opaque*;
using CUgraph = struct CUgraph_opaque*;
using CUgraphExec = struct CUgraphExec_opaque*;

// The driver's result codes, written as plain integers because no toolkit header is included. Each
// must equal the driver's own enumerator, since a wrong value still compiles and silently compares
// against something else. Success is zero, so results are tested with == kCudaSuccess.
// kCudaErrorNotReady is what a stream query reports while queued work is still pending, which is
// not a failure.
constexpr CUresult kCudaSuccess = 0;
constexpr CUresult kCudaErrorNotReady = 600;
// Attribute ids for cuDeviceGetAttribute. probe_cuda_device reads both of them to fill the
// compute-capability fields of its record.
constexpr int kCuAttrComputeCapabilityMajor = 75;
constexpr int kCuAttrComputeCapabilityMinor = 76;
// Function attribute id passed through cuFuncSetAttribute, named for the dynamic shared-memory
// limit of a kernel.
constexpr int kCuFuncAttrMaxDynamicSharedBytes = 8;
// Flag bits for cuStreamCreate and cuEventCreate. Because they are flags they combine with |, and
// passing zero asks for the default behaviour.
constexpr unsigned kCuStreamNonBlocking = 1;
constexpr unsigned kCuEventDisableTiming = 2;
// Mode argument for cuStreamBeginCapture. It is an int, not an unsigned, to match the PFN
// signature below.
constexpr int kCuStreamCaptureModeRelaxed = 2;
// Distinct flag bits for cuMemHostRegister, so both can be passed together, as in 1 | 8 = 9.
constexpr unsigned kCuMemHostRegisterPortable = 1;
constexpr unsigned kCuMemHostRegisterReadOnly = 8;

using PFN_cuInit = CUresult (*)(unsigned flags);
using PFN_cuDriverGetVersion = CUresult (*)(int* version);
using PFN_cuGetErrorName = CUresult (*)(CUresult error, const char** name);
using PFN_cuDevicePrimaryCtxRetain = CUresult (*)(CUcontext* context, CUdevice device);
using PFN_cuDevicePrimaryCtxRelease = CUresult (*)(CUdevice device);
using PFN_cuCtxSetCurrent = CUresult (*)(CUcontext context);
using PFN_cuCtxGetCurrent = CUresult (*)(CUcontext* context);
using PFN_cuDeviceGetAttribute = CUresult (*)(int* value, int attribute, CUdevice device);
using PFN_cuMemGetInfo = CUresult (*)(size_t* free_bytes, size_t* total_bytes);
using PFN_cuModuleLoadDataEx = CUresult (*)(CUmodule* module, const void* image, unsigned option_count,
                                            int* options, void** option_values);
using PFN_cuModuleGetFunction = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using PFN_cuLaunchKernel = CUresult (*)(CUfunction function, unsigned grid_x, unsigned grid_y,
                                        unsigned grid_z, unsigned block_x, unsigned block_y,
                                        unsigned block_z, unsigned shared_bytes, CUstream stream,
                                        void** arguments, void** extra);
using PFN_cuFuncSetAttribute = CUresult (*)(CUfunction function, int attribute, int value);
using PFN_cuMemcpyDtoH = CUresult (*)(void* destination, CUdeviceptr source, size_t bytes);
using PFN_cuMemcpyHtoD = CUresult (*)(CUdeviceptr destination, const void* source, size_t bytes);
using PFN_cuMemcpyDtoHAsync = CUresult (*)(void* destination, CUdeviceptr source, size_t bytes,
                                           CUstream stream);
using PFN_cuMemcpyHtoDAsync = CUresult (*)(CUdeviceptr destination, const void* source,
                                           size_t bytes, CUstream stream);
using PFN_cuMemcpyDtoDAsync = CUresult (*)(CUdeviceptr destination, CUdeviceptr source,
                                           size_t bytes, CUstream stream);
using PFN_cuMemAlloc = CUresult (*)(CUdeviceptr* pointer, size_t bytes);
using PFN_cuMemFree = CUresult (*)(CUdeviceptr pointer);
using PFN_cuMemHostAlloc = CUresult (*)(void** pointer, size_t bytes, unsigned flags);
using PFN_cuMemFreeHost = CUresult (*)(void* pointer);
using PFN_cuMemHostRegister = CUresult (*)(void* pointer, size_t bytes, unsigned flags);
using PFN_cuMemHostUnregister = CUresult (*)(void* pointer);
using PFN_cuMemsetD8Async = CUresult (*)(CUdeviceptr pointer, unsigned char value, size_t count,
                                         CUstream stream);
using PFN_cuStreamSynchronize = CUresult (*)(CUstream stream);
using PFN_cuStreamQuery = CUresult (*)(CUstream stream);
using PFN_cuStreamCreate = CUresult (*)(CUstream* stream, unsigned flags);
using PFN_cuStreamDestroy = CUresult (*)(CUstream stream);
using PFN_cuEventCreate = CUresult (*)(CUevent* event, unsigned flags);
using PFN_cuEventRecord = CUresult (*)(CUevent event, CUstream stream);
using PFN_cuStreamWaitEvent = CUresult (*)(CUstream stream, CUevent event, unsigned flags);
using PFN_cuEventSynchronize = CUresult (*)(CUevent event);
using PFN_cuEventDestroy = CUresult (*)(CUevent event);
using PFN_cuEventElapsedTime = CUresult (*)(float* milliseconds, CUevent start, CUevent end);
using PFN_cuStreamBeginCapture = CUresult (*)(CUstream stream, int mode);
using PFN_cuStreamEndCapture = CUresult (*)(CUstream stream, CUgraph* graph);
using PFN_cuGraphInstantiateWithFlags = CUresult (*)(CUgraphExec* exec, CUgraph graph,
                                                     unsigned long long flags);
using PFN_cuGraphLaunch = CUresult (*)(CUgraphExec exec, CUstream stream);
using PFN_cuGraphDestroy = CUresult (*)(CUgraph graph);
using PFN_cuGraphExecDestroy = CUresult (*)(CUgraphExec exec);

// The driver table: 38 entry points, null until resolved.
struct CudaDriverApi {
  // resolve_driver fills each field from the named symbol. A symbol the driver lacks leaves its
  // field null, so every call site must either rely on driver_complete having passed or test the
  // pointer first, as cuda_error_name does for cuGetErrorName.
  PFN_cuInit cuInit = nullptr;
  // Optional: driver_complete does not test it, so it may stay null on a driver that loaded
  // successfully.
  PFN_cuDriverGetVersion cuDriverGetVersion = nullptr;
  PFN_cuGetErrorName cuGetErrorName = nullptr;
  PFN_cuDevicePrimaryCtxRetain cuDevicePrimaryCtxRetain = nullptr;
  PFN_cuCtxSetCurrent cuCtxSetCurrent = nullptr;
  PFN_cuDeviceGetAttribute cuDeviceGetAttribute = nullptr;
  PFN_cuModuleLoadDataEx cuModuleLoadDataEx = nullptr;
  PFN_cuModuleGetFunction cuModuleGetFunction = nullptr;
  PFN_cuLaunchKernel cuLaunchKernel = nullptr;
  // Optional, like cuGetErrorName, so it needs a null check before any call.
  PFN_cuFuncSetAttribute cuFuncSetAttribute = nullptr;
  // The copy, allocation and free fields keep the plain API names, but resolve_driver binds them
  // to the driver's "_v2" exports. Those exports take the size_t counts and 64-bit CUdeviceptr
  // declared here.
  PFN_cuMemcpyDtoH cuMemcpyDtoH = nullptr;
  PFN_cuMemcpyHtoD cuMemcpyHtoD = nullptr;
  PFN_cuMemcpyDtoHAsync cuMemcpyDtoHAsync = nullptr;
  PFN_cuMemcpyHtoDAsync cuMemcpyHtoDAsync = nullptr;
  PFN_cuMemcpyDtoDAsync cuMemcpyDtoDAsync = nullptr;
  PFN_cuMemAlloc cuMemAlloc = nullptr;
  PFN_cuMemFree cuMemFree = nullptr;
  PFN_cuMemHostAlloc cuMemHostAlloc = nullptr;
  PFN_cuMemFreeHost cuMemFreeHost = nullptr;
  // Host registration and unregistration are both optional and may be null on a loaded driver.
  PFN_cuMemHostRegister cuMemHostRegister = nullptr;
  PFN_cuMemHostUnregister cuMemHostUnregister = nullptr;
  PFN_cuMemsetD8Async cuMemsetD8Async = nullptr;
  PFN_cuStreamSynchronize cuStreamSynchronize = nullptr;
  // Optional. A caller must check it for null before polling a stream with it.
  PFN_cuStreamQuery cuStreamQuery = nullptr;
  PFN_cuStreamCreate cuStreamCreate = nullptr;
  PFN_cuStreamDestroy cuStreamDestroy = nullptr;
  PFN_cuEventCreate cuEventCreate = nullptr;
  PFN_cuEventRecord cuEventRecord = nullptr;
  PFN_cuStreamWaitEvent cuStreamWaitEvent = nullptr;
  PFN_cuEventSynchronize cuEventSynchronize = nullptr;
  PFN_cuEventDestroy cuEventDestroy = nullptr;
  PFN_cuEventElapsedTime cuEventElapsedTime = nullptr;
  // Every capture and graph entry is required, so a driver without them fails the whole load
  // rather than running without graphs.
  PFN_cuStreamBeginCapture cuStreamBeginCapture = nullptr;
  PFN_cuStreamEndCapture cuStreamEndCapture = nullptr;
  PFN_cuGraphInstantiateWithFlags cuGraphInstantiateWithFlags = nullptr;
  PFN_cuGraphLaunch cuGraphLaunch = nullptr;
  PFN_cuGraphDestroy cuGraphDestroy = nullptr;
  PFN_cuGraphExecDestroy cuGraphExecDestroy = nullptr;
};

// ---- NVRTC -----------------------------------------------------------------
using nvrtcResult = int;
using nvrtcProgram = struct nvrtcProgram_opaque*;

using PFN_nvrtcCreateProgram = nvrtcResult (*)(nvrtcProgram* program, const char* source,
                                               const char* name, int header_count,
                                               const char* const* headers,
                                               const char* const* include_names);
using PFN_nvrtcCompileProgram = nvrtcResult (*)(nvrtcProgram program, int option_count,
                                                const char* const* options);
using PFN_nvrtcGetSize = nvrtcResult (*)(nvrtcProgram program, size_t* size);
using PFN_nvrtcGetBytes = nvrtcResult (*)(nvrtcProgram program, char* bytes);
using PFN_nvrtcDestroyProgram = nvrtcResult (*)(nvrtcProgram* program);
using PFN_nvrtcGetErrorString = const char* (*)(nvrtcResult result);
using PFN_nvrtcGetNumSupportedArchs = nvrtcResult (*)(int* count);
using PFN_nvrtcGetSupportedArchs = nvrtcResult (*)(int* archs);
using PFN_nvrtcVersion = nvrtcResult (*)(int* major, int* minor);

// The NVRTC table: 13 entry points, 7 of them mandatory.
struct NvrtcApi {
  // resolve_nvrtc fills these fields. nvrtc_complete tests only those through nvrtcDestroyProgram,
  // so nvrtcGetErrorString and every field after it may be null on an accepted library and needs a
  // null check before use.
  PFN_nvrtcCreateProgram nvrtcCreateProgram = nullptr;
  PFN_nvrtcCompileProgram nvrtcCompileProgram = nullptr;
  // Each size/bytes pair shares one signature. The size call reports how many bytes the output
  // needs, and the bytes call then writes exactly that many into the caller's buffer. Both must
  // run in that order on the same compiled program.
  PFN_nvrtcGetSize nvrtcGetPTXSize = nullptr;
  PFN_nvrtcGetBytes nvrtcGetPTX = nullptr;
  PFN_nvrtcGetSize nvrtcGetProgramLogSize = nullptr;
  PFN_nvrtcGetBytes nvrtcGetProgramLog = nullptr;
  PFN_nvrtcDestroyProgram nvrtcDestroyProgram = nullptr;
  PFN_nvrtcGetErrorString nvrtcGetErrorString = nullptr;
  // CUBIN retrieval is optional. When these fields are null, only the PTX pair can be relied on
  // for compiled output.
  PFN_nvrtcGetSize nvrtcGetCUBINSize = nullptr;
  PFN_nvrtcGetBytes nvrtcGetCUBIN = nullptr;
  // Architecture and version queries. These are also outside the required set.
  PFN_nvrtcGetNumSupportedArchs nvrtcGetNumSupportedArchs = nullptr;
  PFN_nvrtcGetSupportedArchs nvrtcGetSupportedArchs = nullptr;
  PFN_nvrtcVersion nvrtcVersion = nullptr;
};

// ---- cuBLAS ----------------------------------------------------------------
using cublasStatus = int;
using cublasHandle = struct cublasContext_opaque*;

using PFN_cublasCreate = cublasStatus (*)(cublasHandle* handle);
using PFN_cublasDestroy = cublasStatus (*)(cublasHandle handle);
using PFN_cublasSetStream = cublasStatus (*)(cublasHandle handle, CUstream stream);
using PFN_cublasGemmStridedBatchedEx = cublasStatus (*)(
    cublasHandle handle, int transa, int transb, int m, int n, int k, const void* alpha,
    const void* a, int a_type, int lda, long long stride_a, const void* b, int b_type, int ldb,
    long long stride_b, const void* beta, void* c, int c_type, int ldc, long long stride_c,
    int batch_count, int compute_type, int algo);

// Enumerator values of the cuBLAS and CUDA library types the GEMMs pass.
constexpr int kCublasOpN = 0;
// The two operation codes go to transa and transb. The type codes go to the a_type, b_type and
// c_type arguments, and the compute and algorithm codes go to the last two parameters of
// cublasGemmStridedBatchedEx. Like the driver constants, each must equal the library's enumerator.
constexpr int kCublasOpT = 1;
constexpr int kCudaR32F = 0;
constexpr int kCudaR16F = 2;
constexpr int kCudaR16BF = 14;
// Element type of the block-scaled FP4 GEMM, used together with the cuBLASLt scale attributes
// below.
constexpr int kCudaR4FE2M1 = 33;
constexpr int kCublasCompute32F = 68;
constexpr int kCublasGemmDefaultTensorOp = 99;

// Function table plus the process's single cuBLAS handle. load_cublas sets attempted before doing
// any work and sets handle only after every entry point resolved and cublasCreate succeeded. A
// non-null handle therefore marks the table as usable.
struct CublasApi {
  PFN_cublasCreate cublasCreate = nullptr;
  PFN_cublasDestroy cublasDestroy = nullptr;
  PFN_cublasSetStream cublasSetStream = nullptr;
  PFN_cublasGemmStridedBatchedEx cublasGemmStridedBatchedEx = nullptr;
  // Non-null only after a fully successful load_cublas. reset_cuda_loader_for_testing clears it by
  // reassigning the whole struct.
  cublasHandle handle = nullptr;
  // Set on the first load_cublas call whether or not that call succeeds. While handle is still
  // null, it makes every later call return false immediately.
  bool attempted = false;
};

// ---- cuBLASLt --------------------------------------------------------------
using cublasLtHandle = struct cublasLtContext_opaque*;
using cublasLtMatmulDesc = struct cublasLtMatmulDesc_opaque*;
using cublasLtMatrixLayout = struct cublasLtMatrixLayout_opaque*;
using cublasLtMatmulPreference = struct cublasLtMatmulPreference_opaque*;

// The 64-byte algorithm record and the heuristic result that carries it.
struct CublasLtMatmulAlgo {
  // Opaque to this code. The library fills the eight words in a heuristic result, and
  // cublasLtMatmul reads them back, so the record is only copied and passed through.
  uint64_t data[8];
};
// The layout must match the library's result struct byte for byte, because
// cublasLtMatmulAlgoGetHeuristic writes an array of them. The sizes add up as 64 (algo) + 8
// (workspace_size) + 4 (state) + 4 (waves_count) + 16 (reserved) = 96, with no padding on a 64-bit
// build.
struct CublasLtHeuristicResult {
  CublasLtMatmulAlgo algo;
  // Scratch bytes the chosen algorithm needs. The matmul call must be given at least this much
  // workspace.
  size_t workspace_size;
  // Per-result status. A result is usable only when this is zero.
  cublasStatus state;
  float waves_count;
  int reserved[4];
};
// Compile-time checks that the hand-written layouts keep the library's sizes. A wrong size would
// shift every returned result after the first.
static_assert(sizeof(CublasLtMatmulAlgo) == 64);
static_assert(sizeof(CublasLtHeuristicResult) == 96);

using PFN_cublasLtCreate = cublasStatus (*)(cublasLtHandle* handle);
using PFN_cublasLtDestroy = cublasStatus (*)(cublasLtHandle handle);
using PFN_cublasLtMatmulDescCreate = cublasStatus (*)(cublasLtMatmulDesc* desc, int compute_type,
                                                      int scale_type);
using PFN_cublasLtMatmulDescDestroy = cublasStatus (*)(cublasLtMatmulDesc desc);
using PFN_cublasLtMatmulDescSetAttribute = cublasStatus (*)(cublasLtMatmulDesc desc, int attribute,
                                                            const void* value, size_t bytes);
using PFN_cublasLtMatrixLayoutCreate = cublasStatus (*)(cublasLtMatrixLayout* layout, int type,
                                                        uint64_t rows, uint64_t columns,
                                                        int64_t leading_dimension);
using PFN_cublasLtMatrixLayoutDestroy = cublasStatus (*)(cublasLtMatrixLayout layout);
using PFN_cublasLtMatmulPreferenceCreate = cublasStatus (*)(cublasLtMatmulPreference* preference);
using PFN_cublasLtMatmulPreferenceDestroy = cublasStatus (*)(cublasLtMatmulPreference preference);
using PFN_cublasLtMatmulPreferenceSetAttribute = cublasStatus (*)(
    cublasLtMatmulPreference preference, int attribute, const void* value, size_t bytes);
using PFN_cublasLtMatmulAlgoGetHeuristic = cublasStatus (*)(
    cublasLtHandle handle, cublasLtMatmulDesc desc, cublasLtMatrixLayout a,
    cublasLtMatrixLayout b, cublasLtMatrixLayout c, cublasLtMatrixLayout d,
    cublasLtMatmulPreference preference, int requested, CublasLtHeuristicResult* results,
    int* returned);
using PFN_cublasLtMatmul = cublasStatus (*)(
    cublasLtHandle handle, cublasLtMatmulDesc desc, const void* alpha, const void* a,
    cublasLtMatrixLayout a_layout, const void* b, cublasLtMatrixLayout b_layout, const void* beta,
    const void* c, cublasLtMatrixLayout c_layout, void* d, cublasLtMatrixLayout d_layout,
    const CublasLtMatmulAlgo* algo, void* workspace, size_t workspace_bytes, CUstream stream);

// cuBLASLt descriptor and preference attributes of the block-scaled FP4 GEMM.
constexpr int kLtMatmulDescTransa = 3;
// Attribute ids for cublasLtMatmulDescSetAttribute. The scale-pointer attributes take device
// pointers to the scale factors of A and B, and the scale-mode attributes take
// kLtMatrixScaleVec16Ue4m3.
constexpr int kLtMatmulDescTransb = 4;
constexpr int kLtMatmulDescAScalePointer = 17;
constexpr int kLtMatmulDescBScalePointer = 18;
constexpr int kLtMatmulDescAScaleMode = 31;
constexpr int kLtMatmulDescBScaleMode = 32;
// The value written to the A and B scale-mode attributes.
constexpr int kLtMatrixScaleVec16Ue4m3 = 1;
// Preference attribute for cublasLtMatmulPreferenceSetAttribute. It caps the workspace the
// heuristic may choose, so the returned workspace_size values stay within that cap.
constexpr int kLtPrefMaxWorkspaceBytes = 1;

// Uses the same once-only scheme as CublasApi. load_cublaslt sets attempted first, and sets handle
// only after all twelve entry points resolved and cublasLtCreate succeeded.
struct CublasLtApi {
  PFN_cublasLtCreate cublasLtCreate = nullptr;
  PFN_cublasLtDestroy cublasLtDestroy = nullptr;
  PFN_cublasLtMatmulDescCreate cublasLtMatmulDescCreate = nullptr;
  PFN_cublasLtMatmulDescDestroy cublasLtMatmulDescDestroy = nullptr;
  PFN_cublasLtMatmulDescSetAttribute cublasLtMatmulDescSetAttribute = nullptr;
  PFN_cublasLtMatrixLayoutCreate cublasLtMatrixLayoutCreate = nullptr;
  PFN_cublasLtMatrixLayoutDestroy cublasLtMatrixLayoutDestroy = nullptr;
  PFN_cublasLtMatmulPreferenceCreate cublasLtMatmulPreferenceCreate = nullptr;
  PFN_cublasLtMatmulPreferenceDestroy cublasLtMatmulPreferenceDestroy = nullptr;
  PFN_cublasLtMatmulPreferenceSetAttribute cublasLtMatmulPreferenceSetAttribute = nullptr;
  PFN_cublasLtMatmulAlgoGetHeuristic cublasLtMatmulAlgoGetHeuristic = nullptr;
  PFN_cublasLtMatmul cublasLtMatmul = nullptr;
  cublasLtHandle handle = nullptr;
  bool attempted = false;
};

}  // namespace tembrisol::v2
