// Block-scaled NVFP4 matrix products through cuBLASLt: the plan step with
// its plan cache, the process-wide NVFP4 scratch buffers and their
// preparation, the repack cache, and the two matmul exports. GPU only; the
// callers hold the GPU state mutex around everything that touches the
// shared state.
#pragma once

#include <cstdint>

#include "backend/gpu/gpu_state.h"
#include "backend/gpu/kernel_map.h"

namespace tembrisol::v2 {

// Rows of the scratch state's buffer arrays.
enum Nvfp4ScratchBuffer : int {
  kScratchWeightValues = 0,
  kScratchWeightScales = 1,
  kScratchActivationValues = 2,
  kScratchActivationScales = 3,
  kScratchProjection = 4,
  kScratchPointerTable = 5,
};

// Bytes of the tiled UE4M3 scales of a rows x columns operand: 512-byte
// tiles of 128 rows by 64 columns.
inline uint64_t lt_scale_bytes(uint64_t rows, uint64_t columns) {
  return (rows + 127) / 128 * ((columns + 63) / 64) * 512;
}

// D (M x N, column-major, leading dimension M) = alpha * A^T B + beta * D,
// A holding M rows and B N rows of K FP4 values. A null operand means the
// matching scratch buffer. 0, or -1 plan objects not created, -2 an
// attribute not set, -3 no usable heuristic result, -4 the matmul failed,
// -5 a scale pointer not set.
int lt_matmul_nvfp4(GpuSharedState& state, int k, int m, int n, float alpha, float beta, float* d,
                    void* stream, const void* a_values, const void* a_scales, const void* b_values,
                    const void* b_scales);

// The codes one export gives to the three failures of the preparation.
struct ScratchCodes {
  int join;
  int sync;
  int alloc;
};
// Orders `stream` after the previous scratch stream, grows every buffer
// smaller than required (synchronising the previous stream and dropping
// every plan first), and records `stream`. 0 or one of the codes.
int prepare_nvfp4_scratch(GpuSharedState& state, void* stream, const uint64_t (&required)[kNvfp4ScratchBuffers],
                          const ScratchCodes& codes);

// The repack of an NVFP4 matrix (M rows of K values) into the GEMM's value
// and tiled-scale arrays: grid-stride, block 256. 0 or -1 (launch failed).
int launch_nvfp4_repack(KernelHandle repack, const void* source, const void* values, const void* scales,
                        int rows, int columns, void* stream);

// output[n * M + m] = alpha * sum over k of W[m][k] * X[n][k], X quantized
// to NVFP4 per 16 values. Codes in the header's order (-1 .. -8).
int nvfp4_matmul_cublas(const void* weights, const float* activations, float* output, void* stream, int input_size,
                        int output_size, int tokens, float alpha);
// The same with the repacked weights kept per weights address and shape.
int nvfp4_matmul_cublas_cached(const void* weights, const float* activations, float* output, void* stream,
                               int input_size, int output_size, int tokens, float alpha);

}  // namespace tembrisol::v2
