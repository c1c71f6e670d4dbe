/*
 * Runs NVFP4 matrix products through cuBLASLt. Each matmul export checks its arguments, brings up
 * the CUDA context and cuBLASLt, and sizes the shared scratch with prepare_nvfp4_scratch. It then
 * repacks the weights into the GEMM's value and tiled-scale layout, quantizes the f32 activations
 * per 16 values, and calls lt_matmul_nvfp4. lt_matmul_nvfp4 looks up or builds one cuBLASLt plan
 * per (k, m, n) in the shared plan cache and points it at this call's scale arrays before each
 * matmul. The cached export keeps each weight matrix's repack per device address, so later calls
 * skip the repack. Exports hold the shared state's mutex throughout, and every step is queued on
 * the caller's stream, which is what orders them.
 */
#include "backend/ops/nvfp4_lt.h"

#include <climits>
#include <cstdint>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/ops/op_launch.h"

namespace tembrisol::v2 {
namespace {

// Skips null handles and nulls each one it destroys, so a plan whose creation stopped partway can
// be passed in, and a second call does nothing.
void destroy_plan(const CublasLtApi& lt, LtMatmulPlan& plan) {
  for (cublasLtMatrixLayout* layout : {&plan.d, &plan.c, &plan.b, &plan.a}) {
    if (*layout) lt.cublasLtMatrixLayoutDestroy(*layout);
    *layout = nullptr;
  }
  if (plan.desc) lt.cublasLtMatmulDescDestroy(plan.desc);
  plan.desc = nullptr;
}

bool set_desc_int(const CublasLtApi& lt, cublasLtMatmulDesc desc, int attribute, int32_t value) {
  return lt.cublasLtMatmulDescSetAttribute(desc, attribute, &value, sizeof value) == 0;
}

// Passes the address of the local so cuBLASLt stores the pointer value itself, which is how device
// scale pointers are set.
bool set_desc_pointer(const CublasLtApi& lt, cublasLtMatmulDesc desc, int attribute, const void* pointer) {
  return lt.cublasLtMatmulDescSetAttribute(desc, attribute, &pointer, sizeof pointer) == 0;
}

// Builds the plan of one shape (steps a to f): 0 or -1, -2, -3.
int create_plan(const CublasLtApi& lt, const LtPlanKey& key, const void* a_scales, const void* b_scales,
                LtMatmulPlan* out) {
  LtMatmulPlan plan;
  plan.key = key;
  cublasLtMatmulPreference preference = nullptr;
  // Every failure path returns through here, so the partial plan and the preference are both
  // destroyed before the code is returned. On success only the preference is destroyed, and the
  // plan's handles pass to *out.
  const auto fail = [&](int code) {
    destroy_plan(lt, plan);
    if (preference) lt.cublasLtMatmulPreferenceDestroy(preference);
    return code;
  };
  const uint64_t k = static_cast<uint32_t>(key.k);
  const uint64_t m = static_cast<uint32_t>(key.m);
  const uint64_t n = static_cast<uint32_t>(key.n);
  // Compute and scale type are both 32-bit float, which is why alpha and beta are passed as float.
  if (lt.cublasLtMatmulDescCreate(&plan.desc, kCublasCompute32F, kCudaR32F) != 0) {
    plan.desc = nullptr;
    return fail(-1);
  }
  // A is stored as k x m FP4 with leading dimension k, so each of the m weight rows holds its k
  // values contiguously; transa = T makes the GEMM use it as m x k. Each later layout is attempted
  // only if the previous one exists, and the single null check below covers all four.
  if (lt.cublasLtMatrixLayoutCreate(&plan.a, kCudaR4FE2M1, k, m, static_cast<int64_t>(k)) != 0) plan.a = nullptr;
  if (plan.a && lt.cublasLtMatrixLayoutCreate(&plan.b, kCudaR4FE2M1, k, n, static_cast<int64_t>(k)) != 0)
    plan.b = nullptr;
  // C and D are f32 m x n column-major (leading dimension m); the matmul passes the same d for
  // both.
  if (plan.b && lt.cublasLtMatrixLayoutCreate(&plan.c, kCudaR32F, m, n, static_cast<int64_t>(m)) != 0)
    plan.c = nullptr;
  if (plan.c && lt.cublasLtMatrixLayoutCreate(&plan.d, kCudaR32F, m, n, static_cast<int64_t>(m)) != 0)
    plan.d = nullptr;
  if (!plan.a || !plan.b || !plan.c || !plan.d) return fail(-1);
  if (lt.cublasLtMatmulPreferenceCreate(&preference) != 0) {
    preference = nullptr;
    return fail(-1);
  }
  // The preference caps the workspace at zero bytes and the matmul passes a null workspace of size
  // 0, so the heuristic must pick an algorithm that needs none.
  const uint64_t no_workspace = 0;
  // A and B both use one UE4M3 scale per 16 FP4 values. The scale pointers set here are set again
  // on every matmul call.
  if (!set_desc_int(lt, plan.desc, kLtMatmulDescTransa, kCublasOpT) ||
      !set_desc_int(lt, plan.desc, kLtMatmulDescTransb, kCublasOpN) ||
      !set_desc_int(lt, plan.desc, kLtMatmulDescAScaleMode, kLtMatrixScaleVec16Ue4m3) ||
      !set_desc_int(lt, plan.desc, kLtMatmulDescBScaleMode, kLtMatrixScaleVec16Ue4m3) ||
      !set_desc_pointer(lt, plan.desc, kLtMatmulDescAScalePointer, a_scales) ||
      !set_desc_pointer(lt, plan.desc, kLtMatmulDescBScalePointer, b_scales) ||
      lt.cublasLtMatmulPreferenceSetAttribute(preference, kLtPrefMaxWorkspaceBytes, &no_workspace,
                                              sizeof no_workspace) != 0)
    return fail(-2);
  CublasLtHeuristicResult result{};
  int returned = 0;
  // Asks for exactly one algorithm; no result, or a result whose state is nonzero, gives -3.
  if (lt.cublasLtMatmulAlgoGetHeuristic(lt.handle, plan.desc, plan.a, plan.b, plan.c, plan.d, preference, 1,
                                        &result, &returned) != 0 ||
      returned != 1 || result.state != 0)
    return fail(-3);
  plan.algo = result.algo;
  lt.cublasLtMatmulPreferenceDestroy(preference);
  *out = plan;
  return 0;
}

// A null operand selects the scratch buffer of the given index, so callers that staged data in
// scratch pass nullptr.
const void* scratch_or(const GpuSharedState& state, const void* operand, int buffer) {
  return operand ? operand : reinterpret_cast<const void*>(state.scratch.buffers[buffer]);
}

// A grid-stride kernel covers any element count; its grid is only kept
// inside what a launch accepts.
uint64_t grid_stride_blocks(uint64_t blocks) {
  // Zero work still launches one block. Above INT32_MAX the grid is clamped, and the stride loop
  // covers the rest.
  if (blocks == 0) return 1;
  return blocks > INT32_MAX ? INT32_MAX : blocks;
}

// Checks shared by both matmul exports (after the backend test).
bool matmul_arguments_valid(const void* weights, const float* activations, const float* output, int k, int m,
                            int n) {
  if (!weights || !activations || !output || k <= 0 || m <= 0 || n <= 0 || k % 64 != 0 || m % 16 != 0)
    return false;
  // The activation quantizer runs one 32-thread block per 16 values.
  return static_cast<uint64_t>(k) * static_cast<uint64_t>(n) / 16 <= INT32_MAX;
}

// What both matmul exports do first, under the shared state's lock: the
// argument checks, the context and cuBLASLt (-1 when any fails), then the
// repack and quantize kernels (-2 when either is missing); 0 when ready.
int begin_nvfp4_matmul(const void* weights, const float* activations, const float* output, int k, int m, int n,
                       KernelHandle& repack, KernelHandle& quantize) {
  // Argument failures return before the context or cuBLASLt is touched.
  if (!matmul_arguments_valid(weights, activations, output, k, m, n)) return -1;
  if (!ensure_cuda_context() || !load_cublaslt()) return -1;
  // A handle of 0 means the name is not bound in the kernel map.
  repack = find_kernel("nvfp4_repack_cublaslt");
  quantize = find_kernel("nvfp4_quantize_cublaslt");
  return repack == 0 || quantize == 0 ? -2 : 0;
}

int launch_nvfp4_quantize(KernelHandle quantize, const float* activations, const void* values,
                          const void* scales, int rows, int columns, void* stream) {
  // The kernel receives the addresses of these locals. Example: 16 tokens x 4096 columns give a
  // grid of 4096 blocks.
  void* args[] = {&activations, &values, &scales, &rows, &columns};
  const uint64_t grid = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) / 16;
  return launch_operator(quantize, grid, 1, stream, args, 32);
}

}  // namespace

int lt_matmul_nvfp4(GpuSharedState& state, int k, int m, int n, float alpha, float beta, float* d,
                    void* stream, const void* a_values, const void* a_scales, const void* b_values,
                    const void* b_scales) {
  const CublasLtApi& lt = cublaslt_api();
  // Null operands resolve to scratch before the plan lookup, so a newly built plan gets real scale
  // addresses.
  a_values = scratch_or(state, a_values, kScratchWeightValues);
  a_scales = scratch_or(state, a_scales, kScratchWeightScales);
  b_values = scratch_or(state, b_values, kScratchActivationValues);
  b_scales = scratch_or(state, b_scales, kScratchActivationScales);
  const LtPlanKey key{k, m, n};
  auto it = state.plan_cache.find(key);
  // On a miss the plan is built. A failure returns create_plan's code and caches nothing, so the
  // next call of that shape tries again.
  if (it == state.plan_cache.end()) {
    LtMatmulPlan plan;
    const int created = create_plan(lt, key, a_scales, b_scales, &plan);
    if (created != 0) return created;
    it = state.plan_cache.emplace(key, plan).first;
  }
  LtMatmulPlan& plan = it->second;
  // One plan serves every matrix of its shape: this call's scale arrays.
  if (!set_desc_pointer(lt, plan.desc, kLtMatmulDescAScalePointer, a_scales) ||
      !set_desc_pointer(lt, plan.desc, kLtMatmulDescBScalePointer, b_scales))
    return -5;
  // d serves as both C and D, so a nonzero beta accumulates into what d already holds.
  if (lt.cublasLtMatmul(lt.handle, plan.desc, &alpha, a_values, plan.a, b_values, plan.b, &beta, d, plan.c, d,
                        plan.d, &plan.algo, nullptr, 0, cuda_stream(stream)) != 0)
    return -4;
  return 0;
}

int prepare_nvfp4_scratch(GpuSharedState& state, void* stream, const uint64_t (&required)[kNvfp4ScratchBuffers],
                          const ScratchCodes& codes) {
  const CudaDriverApi& cu = cuda_driver();
  Nvfp4Scratch& scratch = state.scratch;
  const CUstream target = cuda_stream(stream);
  // A new stream must not start on scratch that the previous stream may still be using. An event
  // recorded on the old stream makes the new one wait, without blocking the host. The event is
  // created once and then kept.
  if (scratch.stream_recorded && scratch.stream != target) {
    if (!scratch.order_event && cu.cuEventCreate(&scratch.order_event, kCuEventDisableTiming) != kCudaSuccess) {
      scratch.order_event = nullptr;
      return codes.join;
    }
    if (cu.cuEventRecord(scratch.order_event, scratch.stream) != kCudaSuccess ||
        cu.cuStreamWaitEvent(target, scratch.order_event, 0) != kCudaSuccess)
      return codes.join;
  }
  bool grow = false;
  // Buffers only grow. A required size of 0 never triggers growth, so an export leaves the buffers
  // it does not use as they are.
  for (int i = 0; i < kNvfp4ScratchBuffers; ++i) grow = grow || scratch.capacities[i] < required[i];
  if (grow) {
    // Nothing is freed under work that may still read it, and no plan keeps
    // pointers into freed memory.
    if (scratch.stream_recorded && cu.cuStreamSynchronize(scratch.stream) != kCudaSuccess) return codes.sync;
    release_lt_plans(state);
    for (int i = 0; i < kNvfp4ScratchBuffers; ++i) {
      if (scratch.capacities[i] >= required[i]) continue;
      if (scratch.buffers[i]) {
        // The slot is cleared even when the free fails, so no freed address stays recorded. The
        // call then returns the alloc code and leaves the later buffers untouched.
        const CUresult freed = cu.cuMemFree(scratch.buffers[i]);
        scratch.buffers[i] = 0;
        scratch.capacities[i] = 0;
        if (freed != kCudaSuccess) return codes.alloc;
      }
      CUdeviceptr buffer = 0;
      // A failed or null allocation leaves the slot empty with capacity 0, so the next call
      // allocates it again.
      if (cu.cuMemAlloc(&buffer, required[i]) != kCudaSuccess || !buffer) return codes.alloc;
      scratch.buffers[i] = buffer;
      scratch.capacities[i] = required[i];
    }
  }
  // The stream is recorded only on success, so a failed preparation keeps the previous stream as
  // the one to wait for.
  scratch.stream = target;
  scratch.stream_recorded = true;
  return 0;
}

int launch_nvfp4_repack(KernelHandle repack, const void* source, const void* values, const void* scales,
                        int rows, int columns, void* stream) {
  void* args[] = {&source, &values, &scales, &rows, &columns};
  // The grid is one item per 64 values, 256 items per block. Example: 4096 x 4096 weights give
  // 262,144 items and 1024 blocks.
  const uint64_t blocks = ceil_div(static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) / 64, 256);
  return launch_operator(repack, grid_stride_blocks(blocks), 1, stream, args) == 0 ? 0 : -1;
}

int nvfp4_matmul_cublas(const void* weights, const float* activations, float* output, void* stream, int input_size,
                        int output_size, int tokens, float alpha) {
  if (backend_is_cpu()) return -1;
  GpuSharedState& state = gpu_shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  // K is the shared dimension, M the weight rows and N the tokens, so the output is M x N
  // column-major: output[n * M + m].
  const int k = input_size, m = output_size, n = tokens;
  KernelHandle repack = 0, quantize = 0;
  const int ready = begin_nvfp4_matmul(weights, activations, output, k, m, n, repack, quantize);
  if (ready != 0) return ready;
  const uint64_t uk = static_cast<uint64_t>(k), um = static_cast<uint64_t>(m), un = static_cast<uint64_t>(n);
  // FP4 values are stored two per byte, and scales come in 512-byte tiles. Example: k = m = 4096
  // needs 8,388,608 weight value bytes and 32 x 64 tiles = 1,048,576 weight scale bytes. The
  // projection and pointer-table buffers are not used here.
  const uint64_t required[kNvfp4ScratchBuffers] = {uk * um / 2, lt_scale_bytes(um, uk), uk * un / 2,
                                                   lt_scale_bytes(un, uk), 0, 0};
  // Join, sync and alloc failures become -3, -4 and -5.
  const int prepared = prepare_nvfp4_scratch(state, stream, required, {-3, -4, -5});
  if (prepared != 0) return prepared;
  const Nvfp4Scratch& s = state.scratch;
  const auto buffer = [&](int i) { return reinterpret_cast<const void*>(s.buffers[i]); };
  // Repack, quantize and matmul are queued in that order on one stream, so each step reads what
  // the previous one wrote. The weights are repacked again on every call.
  if (launch_nvfp4_repack(repack, weights, buffer(kScratchWeightValues), buffer(kScratchWeightScales), m, k,
                          stream) != 0)
    return -6;
  if (launch_nvfp4_quantize(quantize, activations, buffer(kScratchActivationValues),
                            buffer(kScratchActivationScales), n, k, stream) != 0)
    return -7;
  // Null operands send the matmul to the four scratch buffers just filled. Any cuBLASLt failure
  // code becomes -8.
  if (lt_matmul_nvfp4(state, k, m, n, alpha, 0.0f, output, stream, nullptr, nullptr, nullptr, nullptr) != 0)
    return -8;
  return 0;
}

int nvfp4_matmul_cublas_cached(const void* weights, const float* activations, float* output, void* stream,
                               int input_size, int output_size, int tokens, float alpha) {
  if (backend_is_cpu()) return -1;
  GpuSharedState& state = gpu_shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  const int k = input_size, m = output_size, n = tokens;
  KernelHandle repack = 0, quantize = 0;
  const int ready = begin_nvfp4_matmul(weights, activations, output, k, m, n, repack, quantize);
  if (ready != 0) return ready;
  const CudaDriverApi& cu = cuda_driver();
  const uint64_t uk = static_cast<uint64_t>(k), um = static_cast<uint64_t>(m), un = static_cast<uint64_t>(n);

  // The key is the weights' device address, and only rows and columns are stored with it. A hit
  // with the same shape reuses the repack without reading the weights.
  const uint64_t address = device_address(weights);
  auto it = state.repack_cache.find(address);
  if (it != state.repack_cache.end() && (it->second.rows != m || it->second.columns != k)) {
    // The address holds another matrix now: its old repack is stale.
    if (it->second.values) cu.cuMemFree(it->second.values);
    if (it->second.scales) cu.cuMemFree(it->second.scales);
    state.repack_cache.erase(it);
    it = state.repack_cache.end();
  }
  if (it == state.repack_cache.end()) {
    RepackedWeights entry;
    entry.rows = m;
    entry.columns = k;
    const auto release = [&] {
      if (entry.values) cu.cuMemFree(entry.values);
      if (entry.scales) cu.cuMemFree(entry.scales);
    };
    // The entry owns two device allocations of its own, sized like the scratch weight buffers. On
    // any failure both are freed and nothing enters the cache: -5 for allocation, -6 for the
    // repack launch.
    if (cu.cuMemAlloc(&entry.values, um * uk / 2) != kCudaSuccess) entry.values = 0;
    if (entry.values && cu.cuMemAlloc(&entry.scales, lt_scale_bytes(um, uk)) != kCudaSuccess) entry.scales = 0;
    if (!entry.values || !entry.scales) {
      release();
      return -5;
    }
    if (launch_nvfp4_repack(repack, weights, reinterpret_cast<const void*>(entry.values),
                            reinterpret_cast<const void*>(entry.scales), m, k, stream) != 0) {
      release();
      return -6;
    }
    // Inserted only after the repack launch succeeds.
    it = state.repack_cache.emplace(address, entry).first;
  }
  const RepackedWeights cached = it->second;

  // Only the activation buffers are required, because the matmul reads the weights from the cached
  // arrays.
  const uint64_t required[kNvfp4ScratchBuffers] = {0, 0, uk * un / 2, lt_scale_bytes(un, uk), 0, 0};
  const int prepared = prepare_nvfp4_scratch(state, stream, required, {-3, -4, -5});
  if (prepared != 0) return prepared;
  const Nvfp4Scratch& s = state.scratch;
  if (launch_nvfp4_quantize(quantize, activations, reinterpret_cast<const void*>(s.buffers[kScratchActivationValues]),
                            reinterpret_cast<const void*>(s.buffers[kScratchActivationScales]), n, k, stream) != 0)
    return -7;
  // The A operands point at the cached repack; the null B operands resolve to the activation
  // scratch.
  if (lt_matmul_nvfp4(state, k, m, n, alpha, 0.0f, output, stream, reinterpret_cast<const void*>(cached.values),
                      reinterpret_cast<const void*>(cached.scales), nullptr, nullptr) != 0)
    return -8;
  return 0;
}

}  // namespace tembrisol::v2
