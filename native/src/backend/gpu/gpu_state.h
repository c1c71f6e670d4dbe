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
  CUevent order_event = nullptr;
};

struct RepackedWeights {
  CUdeviceptr values = 0;
  CUdeviceptr scales = 0;
};

struct LtMatmulPlan {
  uint64_t key = 0;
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
  std::unordered_map<uint64_t, LtMatmulPlan> plan_cache;
};

GpuSharedState& gpu_shared_state();

// Destroys every cached plan (layouts D, C, B, A, then the descriptor) and
// empties the cache. Caller holds the GPU state mutex.
void release_lt_plans(GpuSharedState& state);

}  // namespace tembrisol::v2
