// Process-wide GPU state shared by the stream exports and the cuBLAS and
// cuBLASLt operators: one mutex over the library handles, the NVFP4 scratch
// buffers, the repack cache and the cuBLASLt plan cache.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "backend/gpu/cuda_api.h"

namespace tembrisol::v2 {

constexpr int kNvfp4ScratchBuffers = 6;

struct Nvfp4Scratch {
  // weight values, weight scales, activation values, activation scales,
  // projection output, expert pointer table
  CUdeviceptr buffers[kNvfp4ScratchBuffers] = {};
  uint64_t capacities[kNvfp4ScratchBuffers] = {};
  CUstream stream = nullptr;  // where the buffers were last used
  bool stream_recorded = false;  // the default stream (null) counts as a recorded stream
  CUevent order_event = nullptr;
};

// One repacked NVFP4 matrix. The cache finds it by the source address and
// serves it only for the same shape: an address that now holds a matrix of
// another shape is a different matrix.
struct RepackedWeights {
  CUdeviceptr values = 0;
  CUdeviceptr scales = 0;
  int32_t rows = 0;     // M
  int32_t columns = 0;  // K
};

// The full shape of a block-scaled GEMM: packing it into fewer bits would
// let two shapes share one plan (and its layouts).
struct LtPlanKey {
  int32_t k = 0;
  int32_t m = 0;
  int32_t n = 0;
  bool operator==(const LtPlanKey&) const = default;
};
struct LtPlanKeyHash {
  size_t operator()(const LtPlanKey& key) const noexcept;
};

struct LtMatmulPlan {
  LtPlanKey key;
  cublasLtMatmulDesc desc = nullptr;
  cublasLtMatrixLayout a = nullptr;
  cublasLtMatrixLayout b = nullptr;
  cublasLtMatrixLayout c = nullptr;
  cublasLtMatrixLayout d = nullptr;
  CublasLtMatmulAlgo algo = {};
};

struct GpuSharedState {
  std::mutex mutex;  // the GPU state mutex
  Nvfp4Scratch scratch;
  std::unordered_map<uint64_t, RepackedWeights> repack_cache;
  std::unordered_map<LtPlanKey, LtMatmulPlan, LtPlanKeyHash> plan_cache;
};

GpuSharedState& gpu_shared_state();

// Destroys every cached plan (layouts D, C, B, A, then the descriptor) and
// empties the cache. Caller holds the GPU state mutex.
void release_lt_plans(GpuSharedState& state);

}  // namespace tembrisol::v2
