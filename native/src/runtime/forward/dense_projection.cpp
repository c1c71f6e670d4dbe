/*
 * Queues the decode matrix-vector products that turn an activation vector into a tensor's output
 * rows, for one sequence, for a batch of sequences, or for a group of tensors that share one
 * input. Each entry checks the tensor's shape against cols and rows, reads its effective type and
 * picks a path: f32 and BF16 kernels directly, a Q8 path that first quantises the input into the
 * context's Q8 buffers, or a per-type matvec. The Q8 buffers carry a one-entry record, q8.cached,
 * of whether they hold b.normed. On the CPU backend, batch forms read the weights once for all
 * sequences, and per-sequence launches take over when they decline.
 */
#include "runtime/forward/dense_projection.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/batch_products.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/grid_blocks.h"
#include "quant/weight_type_kernels.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr int32_t kF32 = static_cast<int32_t>(GgmlType::F32);
constexpr int32_t kBf16 = static_cast<int32_t>(GgmlType::BF16);

// Status 0 passes, kDecodeMatvecUnsupported names the type in the error, and any other nonzero
// status is a plain failure.
void finish_decode_matvec(int status, int32_t type) {
  if (status == 0) return;
  if (status == kDecodeMatvecUnsupported) {
    throw std::runtime_error("native Qwen dense projection type is unsupported: " + ggml_type_id_text(type));
  }
  throw std::runtime_error("native Qwen dense projection failed");
}

// Quantises input into the Q8 buffers unless they already hold `normed`;
// `launch` is the family's wrapper.
template <typename Launch>
void quantize_input(ProjectionContext& ctx, const float* input, int32_t cols, Launch&& launch) {
  // The cache records only the normed buffer: a quantisation of q8.normed that is still marked
  // cached is skipped. Quantising any other vector clears the mark, because the buffers no longer
  // hold normed.
  Q8ActivationState& q8 = ctx.q8;
  if (input == q8.normed && q8.cached == q8.normed) return;
  const float* in = input;
  void* values = q8.values;
  void* scales = q8.scales;
  int32_t n = cols;
  // The kernel arguments are addresses of these locals, so the launch must take them before the
  // function returns.
  void* args[] = {&in, &values, &scales, &n};
  launch("quantize_q8_blocks", blocks_of(cols, 32), 32, args);
  q8.cached = input == q8.normed ? q8.normed : nullptr;
}

// Each sequence's input quantised (through `launch`) into its Q8 buffers,
// which codes[i] and scales[i] then name.
template <typename Launch>
void quantize_inputs(ProjectionContext* const* contexts, const float* const* inputs, uint32_t count, int32_t cols,
                     Launch&& launch, const std::int8_t** codes, const void** scales) {
  for (uint32_t i = 0; i < count; ++i) {
    quantize_input(*contexts[i], inputs[i], cols, launch);
    codes[i] = static_cast<const std::int8_t*>(contexts[i]->q8.values);
    scales[i] = contexts[i]->q8.scales;
  }
}

// Whether every sequence has Q8 buffers.
bool all_q8_buffers(ProjectionContext* const* contexts, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (contexts[i]->q8.values == nullptr || contexts[i]->q8.scales == nullptr) return false;
  }
  return true;
}

// The type's Q8 kernel over the quantised input.
template <typename Launch>
void launch_q8_kernel(ProjectionContext& ctx, const char* kernel, void* weights, float* output, int32_t cols,
                      int32_t rows, Launch&& launch) {
  // The grid has one block per output row, and its width comes from q8_matvec_block_size(cols).
  const void* w = weights;
  const void* values = ctx.q8.values;
  const void* scales = ctx.q8.scales;
  float* out = output;
  int32_t c = cols, r = rows;
  void* args[] = {&w, &values, &scales, &out, &c, &r};
  launch(kernel, rows, q8_matvec_block_size(cols), args);
}

// Few long rows of f32 weights take one 1,024-thread block per row.
bool f32_long_rows(int32_t cols, int32_t rows) { return rows <= 16 && cols >= 2048; }

// A batch product of the CPU backend; a failure inside reads as the
// kernel's launch failure.
template <typename Body>
bool cpu_batch(const char* kernel, Body&& body) {
  // Returns false off the CPU backend or when the body reports no batch form; the caller then
  // launches per sequence.
  if (!backend_is_cpu()) return false;
  try {
    return body();
  } catch (const std::exception& e) {
    throw std::runtime_error(launch_failure_text("native Qwen CUDA kernel failed: ", kernel, e.what()));
  }
}

}  // namespace

// Returns null unless the context enables Q8 activations, cols is a multiple of 256 (4096
// qualifies, 4000 does not) and the type's kernel row has a Q8 warp kernel.
const char* q8_kernel_for(const ProjectionContext& ctx, int32_t type, int32_t cols) {
  if (!ctx.q8.enabled || cols % 256 != 0) return nullptr;
  const WeightTypeKernels* row = find_weight_type_row(type);
  return row != nullptr ? row->q8_matvec_warp : nullptr;
}

// Accepts a tensor whose first dimension equals cols and whose second is at least rows, so a
// projection may read a leading part of the rows. The error lists the dims joined with " x ", as
// in 4096 x 1024.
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

// Returns the launch status, which callers map through finish_decode_matvec.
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
      // The BF16 kernel takes rows before cols.
      void* args[] = {&w, &in, &out, &r, &c};
      return tembrisol_gpu_launch_named("bf16_matvec_warp", static_cast<uint32_t>(blocks_of(rows, 8)), 1, 256, 0,
                                        stream, args);
    }
    case GgmlType::NVFP4: {
      // NVFP4 runs with a unit scale.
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

// The single-sequence path, launched through the context's stream holder.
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
    // With rows <= 16 and cols >= 2048 (for example 16 x 2048), each row gets its own 1,024-thread
    // block; at 17 rows the warp kernel is used again.
    if (!f32_long_rows(cols, rows)) {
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
  // The Q8 path reuses a cached quantisation when the input is the normed buffer.
  if (const char* kernel = q8_kernel_for(ctx, type, cols)) {
    quantize_input(ctx, input, cols, launch);
    launch_q8_kernel(ctx, kernel, weights, output, cols, rows, launch);
    return;
  }
  // Every other type uses its matvec on the holder's stream, and a nonzero status is thrown.
  finish_decode_matvec(launch_decode_matvec(type, weights, input, output, cols, rows, holder.stream), type);
}

// Every sequence's product uses the same weights. Launches go through launch_native_kernel_plain
// and the main stream, not through a context's holder.
void multi_projection(ProjectionContext* const* contexts, const float* const* inputs, float* const* outputs,
                      uint32_t count, int64_t tensor, int32_t cols, int32_t rows) {
  if (count == 0) return;
  // The arrays used below are sized kMaxBatchSequences, so larger batches are refused.
  if (count > kMaxBatchSequences) {
    throw std::runtime_error("native Qwen multi-decode projection of " + std::to_string(count) +
                             " sequences exceeds " + std::to_string(kMaxBatchSequences));
  }
  NativeRuntime& rt = *contexts[0]->rt;
  void* weights = projection_weights(rt, tensor, cols, rows);
  const int32_t type = effective_tensor_type(rt, tensor);
  void* stream = rt.streams.main_stream;
  const int n = static_cast<int>(count);
  const auto plain = [&](const char* name, int32_t grid, int32_t block, void** args) {
    launch_native_kernel_plain(rt, name, grid, 1, block, args, 0);
  };
  if (type == kF32 || type == kBf16) {
    // f32: the kernel the single-token decode takes for this shape, so a
    // sequence's product does not depend on the batch it is in.
    const bool long_rows = type == kF32 && f32_long_rows(cols, rows);
    const char* name = type == kBf16 ? "bf16_matvec_warp" : long_rows ? "qwen_f32_matvec" : "qwen_f32_matvec_warp";
    // Only the f32 warp kernel has a CPU batch form; BF16 and long-row f32 launch per sequence.
    if (type == kF32 && !long_rows && cpu_batch(name, [&] {
          return batch_float_matvec(name, weights, inputs, outputs, n, cols, rows);
        })) {
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const void* w = weights;
      const float* in = inputs[i];
      float* out = outputs[i];
      int32_t c = cols, r = rows;
      void* f32_args[] = {&w, &in, &out, &c, &r};
      void* bf16_args[] = {&w, &in, &out, &r, &c};
      plain(name, long_rows ? rows : blocks_of(rows, 8), long_rows ? 1024 : 256, type == kBf16 ? bf16_args : f32_args);
    }
    return;
  }
  // The Q8 path needs every sequence's buffers, while the enable flag and the kernel come from the
  // first context alone.
  if (const char* kernel = all_q8_buffers(contexts, count) ? q8_kernel_for(*contexts[0], type, cols) : nullptr) {
    const std::int8_t* codes[kMaxBatchSequences];
    const void* scales[kMaxBatchSequences];
    quantize_inputs(contexts, inputs, count, cols, plain, codes, scales);
    if (cpu_batch(kernel, [&] { return batch_q8_matvec(kernel, type, weights, codes, scales, outputs, n, cols, rows); })) {
      return;
    }
    for (uint32_t i = 0; i < count; ++i) launch_q8_kernel(*contexts[i], kernel, weights, outputs[i], cols, rows, plain);
    return;
  }
  // Q8_0 without the Q8-activation path can still batch its float-input product on the CPU
  // backend.
  if (type == static_cast<int32_t>(GgmlType::Q8_0)) {
    constexpr const char* kFloatQ8 = "q8_matvec_transposed_warp";
    if (cpu_batch(kFloatQ8, [&] { return batch_float_matvec(kFloatQ8, weights, inputs, outputs, n, cols, rows); })) {
      return;
    }
  }
  // Remaining types, and batches the CPU declined, are launched one sequence at a time.
  for (uint32_t i = 0; i < count; ++i) {
    finish_decode_matvec(launch_decode_matvec(type, weights, inputs[i], outputs[i], cols, rows, stream), type);
  }
}

namespace {

// The grouped Q8 pass of multi_projection_group, its quantisations through
// `launch`; false, nothing done, where it does not apply (not the CPU
// backend, one tensor, mixed types, no Q8 buffers or kernel, no batch form).
template <typename Launch>
bool grouped_q8_projection(ProjectionContext* const* contexts, const float* const* inputs, uint32_t count,
                           const GroupedTensor* tensors, int tensor_count, int32_t cols, Launch&& launch) {
  if (count == 0 || tensor_count <= 0) return false;
  NativeRuntime& rt = *contexts[0]->rt;
  const int32_t type = effective_tensor_type(rt, tensors[0].tensor);
  // Grouping applies only on the CPU backend, within the batch cap, for two or more tensors that
  // share one type.
  bool together = backend_is_cpu() && count <= kMaxBatchSequences && tensor_count > 1;
  for (int k = 1; together && k < tensor_count; ++k) together = effective_tensor_type(rt, tensors[k].tensor) == type;
  together = together && all_q8_buffers(contexts, count);
  const char* kernel = together ? q8_kernel_for(*contexts[0], type, cols) : nullptr;
  if (kernel == nullptr) return false;
  std::vector<const void*> weights(static_cast<size_t>(tensor_count));
  std::vector<int> rows(static_cast<size_t>(tensor_count));
  std::vector<float* const*> outputs(static_cast<size_t>(tensor_count));
  for (int k = 0; k < tensor_count; ++k) {
    weights[static_cast<size_t>(k)] = projection_weights(rt, tensors[k].tensor, cols, tensors[k].rows);
    rows[static_cast<size_t>(k)] = tensors[k].rows;
    outputs[static_cast<size_t>(k)] = tensors[k].outputs;
  }
  const std::int8_t* codes[kMaxBatchSequences];
  const void* scales[kMaxBatchSequences];
  // The inputs are quantised once, and that quantisation is shared by every tensor in the group.
  quantize_inputs(contexts, inputs, count, cols, launch, codes, scales);
  return cpu_batch(kernel, [&] {
    return batch_q8_matvec_group(kernel, type, weights.data(), rows.data(), outputs.data(), tensor_count, codes,
                                 scales, static_cast<int>(count), cols);
  });
}

}  // namespace

// Tries the grouped Q8 pass first; otherwise each tensor runs as its own multi_projection over the
// same inputs.
void multi_projection_group(ProjectionContext* const* contexts, const float* const* inputs, uint32_t count,
                            const GroupedTensor* tensors, int tensor_count, int32_t cols) {
  if (count == 0 || tensor_count <= 0) return;
  NativeRuntime& rt = *contexts[0]->rt;
  const auto plain = [&](const char* name, int32_t grid, int32_t block, void** args) {
    launch_native_kernel_plain(rt, name, grid, 1, block, args, 0);
  };
  if (grouped_q8_projection(contexts, inputs, count, tensors, tensor_count, cols, plain)) return;
  for (int k = 0; k < tensor_count; ++k) {
    multi_projection(contexts, inputs, tensors[k].outputs, count, tensors[k].tensor, cols, tensors[k].rows);
  }
}

// With a single sequence, this returns true only when the grouped CPU Q8 pass handled every
// tensor.
bool single_projection_group(ProjectionContext& ctx, const float* input, const GroupedTensor* tensors, int tensor_count,
                             int32_t cols) {
  ProjectionContext* contexts[] = {&ctx};
  const float* inputs[] = {input};
  const auto launch = [&](const char* name, int32_t grid, int32_t block, void** args) {
    launch_native_kernel(*ctx.holder, name, grid, 1, block, args, 0);
  };
  return grouped_q8_projection(contexts, inputs, 1, tensors, tensor_count, cols, launch);
}

}  // namespace tembrisol::v2
