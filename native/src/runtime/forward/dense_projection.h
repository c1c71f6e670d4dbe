// The one entry every decode projection goes through: a weight tensor of the
// runtime times one activation vector, the kernel chosen by the tensor's
// effective weight type, with the activation quantised to Q8 blocks first
// where the type has a Q8-activation kernel. Nothing is computed on the host.
#pragma once

#include <cstdint>

#include "runtime/forward/launch_wrappers.h"
#include "runtime/native_runtime.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

// Which vector the Q8 buffers hold. Only the decode's `normed` buffer is
// remembered, so projections of one block input quantise it once; every
// block that rewrites `normed` clears `cached`.
struct Q8ActivationState {
  bool enabled = true;  // TEMBRISOL_IQ2_Q8_DECODE not "0", read per call
  const float* normed = nullptr;
  const float* cached = nullptr;
  void* values = nullptr;  // int8, one per input element
  void* scales = nullptr;  // f16, one per 32 inputs
};

struct ProjectionContext {
  NativeRuntime* rt = nullptr;
  StreamHolder* holder = nullptr;  // also the current stream
  Q8ActivationState q8;
};

// The Q8-activation kernel dense_projection takes for a tensor of `type`
// with `cols` inputs under ctx's Q8 state, or null where it takes the
// float-activation product.
const char* q8_kernel_for(const ProjectionContext& ctx, int32_t type, int32_t cols);

// output[r] = sum over c of W[r][c] x input[c] for r < rows. Throws "native
// Qwen dense projection type is unsupported: <type>" for a type no kernel
// serves, "native Qwen dense projection failed" for a failed product, or the
// launch failure text.
void dense_projection(ProjectionContext& ctx, int64_t tensor, const float* input, float* output,
                      int32_t cols, int32_t rows);

// The multi-sequence twin, for every sequence of a batch in one call:
// inputs[i] times the tensor into outputs[i], with sequence i's Q8 state.
// Launches are unprofiled on the main stream, and the Q8 path applies only
// where every sequence has Q8 buffers. Each sequence takes the kernel its
// single-token decode would take, so its output is dense_projection's. On
// the CPU backend, where that kernel has a native batch form, one call reads
// each weight row once for the whole batch; otherwise the sequences'
// launches follow one another.
void multi_projection(ProjectionContext* const* contexts, const float* const* inputs, float* const* outputs,
                      uint32_t count, int64_t tensor, int32_t cols, int32_t rows);

// One tensor of a grouped projection: its rows and where each sequence's
// output goes.
struct GroupedTensor {
  int64_t tensor = -1;
  int32_t rows = 0;
  float* const* outputs = nullptr;
};

// Several tensors on the same inputs (a layer's query, key and value, its
// gate and up, ...): on the CPU backend, where every tensor takes the same
// Q8-activation kernel with a native batch form, one call reads the rows of
// all of them with each input quantised once; otherwise multi_projection
// for each tensor in turn. The results are multi_projection's either way.
void multi_projection_group(ProjectionContext* const* contexts, const float* const* inputs, uint32_t count,
                            const GroupedTensor* tensors, int tensor_count, int32_t cols);

// The same grouped pass for the single-token decode's one input (each
// tensor's outputs[0]), its quantisation launched through the context's
// holder: true when it ran, with dense_projection's bits for every tensor
// (one pool job for all their rows instead of one launch per tensor); false,
// nothing done, where the pass does not apply.
bool single_projection_group(ProjectionContext& ctx, const float* input, const GroupedTensor* tensors, int tensor_count,
                             int32_t cols);

// The device weights of a projection of `cols` inputs to `rows` outputs,
// after checking that the tensor holds that shape (a kernel reads cols x rows
// values whatever the file says); throws naming the tensor and both shapes.
void* projection_weights(const NativeRuntime& rt, int64_t tensor, int32_t cols, int32_t rows);

inline constexpr int kDecodeMatvecUnsupported = kNoMatvecExport;

// The float-activation matrix-vector product of one decode step for the
// quantised and 16-bit types: F16, Q4_0, BF16 and NVFP4 launch their warp
// kernels, the others go through their operator exports. 0,
// kDecodeMatvecUnsupported for a type without either (F32, IQ4_NL, Q2_0,
// MXFP4 among them, nothing launched), or the failed launch's status.
int launch_decode_matvec(int32_t type, const void* weights, const float* input, float* output,
                         int32_t cols, int32_t rows, void* stream);

}  // namespace tembrisol::v2
