#include "runtime/forward/dense_projection.h"

#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "quant/weight_type_kernels.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr int32_t kF32 = static_cast<int32_t>(GgmlType::F32);
constexpr int32_t kBf16 = static_cast<int32_t>(GgmlType::BF16);

// The Q8-activation kernel of the type when the path applies, else null.
const char* q8_kernel_for(const ProjectionContext& ctx, int32_t type, int32_t cols) {
  if (!ctx.q8.enabled || cols % 256 != 0) return nullptr;
  const WeightTypeKernels* row = find_weight_type_row(type);
  return row != nullptr ? row->q8_matvec_warp : nullptr;
}

void finish_decode_matvec(int status, int32_t type) {
  if (status == 0) return;
  if (status == kDecodeMatvecUnsupported) {
    throw std::runtime_error("native Qwen dense projection type is unsupported: " + ggml_type_id_text(type));
  }
  throw std::runtime_error("native Qwen dense projection failed");
}

// Quantises input into the Q8 buffers unless they already hold `normed`,
// then runs the type's Q8 kernel; `launch` is the family's wrapper.
template <typename Launch>
void q8_projection(ProjectionContext& ctx, const char* kernel, void* weights, const float* input,
                   float* output, int32_t cols, int32_t rows, Launch&& launch) {
  Q8ActivationState& q8 = ctx.q8;
  if (!(input == q8.normed && q8.cached == q8.normed)) {
    const float* in = input;
    void* values = q8.values;
    void* scales = q8.scales;
    int32_t n = cols;
    void* args[] = {&in, &values, &scales, &n};
    launch("quantize_q8_blocks", blocks_of(cols, 32), 32, args);
    q8.cached = input == q8.normed ? q8.normed : nullptr;
  }
  const void* w = weights;
  const void* values = q8.values;
  const void* scales = q8.scales;
  float* out = output;
  int32_t c = cols, r = rows;
  void* args[] = {&w, &values, &scales, &out, &c, &r};
  launch(kernel, rows, q8_matvec_block_size(cols), args);
}

}  // namespace

void* projection_weights(const NativeRuntime& rt, int64_t tensor, int32_t cols, int32_t rows) {
  const TensorRecord& t = rt.model->tensors.at(static_cast<size_t>(tensor));
  if (cols <= 0 || rows <= 0 || t.dims.size() < 2 || t.dims[0] != static_cast<uint64_t>(cols) ||
      t.dims[1] < static_cast<uint64_t>(rows)) {
    std::string dims;
    for (uint64_t d : t.dims) dims += (dims.empty() ? "" : " x ") + std::to_string(d);
    throw std::runtime_error("native Qwen projection of " + t.name + " (" + dims + ") needs " + std::to_string(cols) +
                             " columns and " + std::to_string(rows) + " rows");
  }
  return rt.weights.device_tensors.at(static_cast<size_t>(tensor));
}

int launch_decode_matvec(int32_t type, const void* weights, const float* input, float* output,
                         int32_t cols, int32_t rows, void* stream) {
  const void* w = weights;
  const float* in = input;
  float* out = output;
  int32_t c = cols, r = rows;
  const auto launch = [&](const char* name, int32_t grid) {
    void* args[] = {&w, &in, &out, &c, &r};
    return tembrisol_gpu_launch_named(name, static_cast<uint32_t>(grid), 1, 256, 0, stream, args);
  };
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::F16:
      return launch("qwen_f16_matvec_warp", blocks_of(rows, 8));
    case GgmlType::Q4_0:
      return launch("q40_matvec_transposed_warp", blocks_of(rows, 8));
    case GgmlType::BF16: {
      void* args[] = {&w, &in, &out, &r, &c};
      return tembrisol_gpu_launch_named("bf16_matvec_warp", static_cast<uint32_t>(blocks_of(rows, 8)), 1, 256, 0,
                                        stream, args);
    }
    case GgmlType::NVFP4: {
      float scale = 1.0f;
      void* args[] = {&w, &in, &out, &c, &r, &scale};
      return tembrisol_gpu_launch_named("nvfp4_matvec_transposed_warp", static_cast<uint32_t>(blocks_of(rows, 8)),
                                        1, 256, 0, stream, args);
    }
    default: {
      // Q8_0, the K-quants and the IQ types through their operator exports
      // (the warp form where the program has it, else a block per row).
      return matvec_transposed_export(type, weights, input, output, cols, rows, stream);
    }
  }
}

void dense_projection(ProjectionContext& ctx, int64_t tensor, const float* input, float* output,
                      int32_t cols, int32_t rows) {
  NativeRuntime& rt = *ctx.rt;
  StreamHolder& holder = *ctx.holder;
  void* weights = projection_weights(rt, tensor, cols, rows);
  const int32_t type = effective_tensor_type(rt, tensor);
  const auto launch = [&](const char* name, int32_t grid, int32_t block, void** args) {
    launch_native_kernel(holder, name, grid, 1, block, args, 0);
  };
  if (type == kF32) {
    const void* w = weights;
    const float* in = input;
    float* out = output;
    int32_t c = cols, r = rows;
    void* args[] = {&w, &in, &out, &c, &r};
    if (rows > 16 || cols < 2048) {
      launch("qwen_f32_matvec_warp", blocks_of(rows, 8), 256, args);
    } else {
      launch("qwen_f32_matvec", rows, 1024, args);
    }
    return;
  }
  if (type == kBf16) {
    const void* w = weights;
    const float* in = input;
    float* out = output;
    int32_t c = cols, r = rows;
    void* args[] = {&w, &in, &out, &r, &c};
    launch("bf16_matvec_warp", blocks_of(rows, 8), 256, args);
    return;
  }
  if (const char* kernel = q8_kernel_for(ctx, type, cols)) {
    q8_projection(ctx, kernel, weights, input, output, cols, rows,
                  [&](const char* name, int32_t grid, int32_t block, void** args) { launch(name, grid, block, args); });
    return;
  }
  finish_decode_matvec(launch_decode_matvec(type, weights, input, output, cols, rows, holder.stream), type);
}

void multi_projection(ProjectionContext& ctx, int64_t tensor, const float* input, float* output,
                      int32_t cols, int32_t rows) {
  NativeRuntime& rt = *ctx.rt;
  void* weights = projection_weights(rt, tensor, cols, rows);
  const int32_t type = effective_tensor_type(rt, tensor);
  void* stream = rt.streams.main_stream;
  if (type == kF32 || type == kBf16) {
    const void* w = weights;
    const float* in = input;
    float* out = output;
    int32_t c = cols, r = rows;
    void* f32_args[] = {&w, &in, &out, &c, &r};
    void* bf16_args[] = {&w, &in, &out, &r, &c};
    const char* name = type == kF32 ? "qwen_f32_matvec_warp" : "bf16_matvec_warp";
    if (tembrisol_gpu_launch_named(name, static_cast<uint32_t>(blocks_of(rows, 8)), 1, 256, 0, stream,
                                   type == kF32 ? f32_args : bf16_args) != 0) {
      throw std::runtime_error(std::string("native Qwen CUDA kernel failed: ") + name);
    }
    return;
  }
  const char* kernel = ctx.q8.values != nullptr && ctx.q8.scales != nullptr ? q8_kernel_for(ctx, type, cols) : nullptr;
  if (kernel != nullptr) {
    q8_projection(ctx, kernel, weights, input, output, cols, rows,
                  [&](const char* name, int32_t grid, int32_t block, void** args) {
                    launch_native_kernel_plain(rt, name, grid, 1, block, args, 0);
                  });
    return;
  }
  finish_decode_matvec(launch_decode_matvec(type, weights, input, output, cols, rows, stream), type);
}

}  // namespace tembrisol::v2
