/*
 * Launches diffusion kernels through the device table and chooses kernels for the GEMM and
 * attention layers. Every launch passes through launch_diffusion_kernel, which runs the call under
 * the CPU exact-arithmetic scope. Two environment switches, read once, can make it synchronise
 * after each launch to time it, or log each launch's offset. run_diffusion_gemm picks a float
 * kernel, a BF16-packed Q8_0 road, an int8 MMQ road or the type's rows kernel, from the weight
 * type and the runtime flags. launch_diffusion_attention picks a packed BF16 flash kernel or a
 * rows kernel.
 */
#include "diffusion/diffusion_launch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/grid_blocks.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_ops.h"
#include "platform/environment.h"
#include "quant/ggml_types.h"
#include "quant/weight_type_kernels.h"
#include "runtime/forward/rows_projection.h"

namespace tembrisol::v2 {

namespace {

// This is the sentinel for "environment not read yet". A read result is an OR of 0, 1 and 2, so it
// lies in 0 to 3 and never equals -1.
constexpr int kSwitchesUnread = -1;
constexpr int kSyncSwitch = 1;
constexpr int kTraceSwitch = 2;

std::atomic<int>& switch_word() {
  static std::atomic<int> word{kSwitchesUnread};
  return word;
}

// Read on first use; two threads that race here read the same environment.
int launch_switches() {
  int word = switch_word().load(std::memory_order_acquire);
  if (word == kSwitchesUnread) {
    word = (env_starts_with("TEMBRISOL_DIFF_SYNC", '1') ? kSyncSwitch : 0) |
           (env_starts_with("TEMBRISOL_DIFF_TRACE", '1') ? kTraceSwitch : 0);
    switch_word().store(word, std::memory_order_release);
  }
  return word;
}

int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's first traced launch; 0 until then.
std::atomic<int64_t>& trace_start() {
  static std::atomic<int64_t> start{0};
  return start;
}

[[noreturn]] void gemm_fail(const std::string& message) { throw std::runtime_error("diffusion GEMM: " + message); }

}  // namespace

void launch_diffusion_kernel(DiffusionRuntime& rt, const char* name, uint32_t grid_x, uint32_t grid_y,
                             uint32_t block_x, void** arguments, uint32_t shared_bytes) {
  const DiffusionDeviceCalls& device = diffusion_device();
  {
    // Exact kernels keep the corpus kernels' arithmetic on the CPU backend
    // too: a native form that fuses multiply-adds gives its twin's bits.
    const CpuExactArithmeticScope exact(rt.exact_kernels != 0);
    if (device.launch_named(name, grid_x, grid_y, block_x, shared_bytes, rt.stream, arguments) != 0) {
      throw std::runtime_error(launch_failure_text("diffusion CUDA kernel failed: ", name));
    }
  }
  const int switches = launch_switches();
  // With the sync switch, a kernel fault surfaces at its own launch, with its name and grid,
  // instead of at some later sync. The trace then prints how long the stream took to drain.
  if ((switches & kSyncSwitch) != 0) {
    const int64_t before = steady_nanoseconds();
    if (device.stream_sync(rt.stream) != 0) {
      throw std::runtime_error(std::string("diffusion CUDA kernel faulted: ") + name + " grid " +
                               std::to_string(grid_x) + "x" + std::to_string(grid_y));
    }
    if ((switches & kTraceSwitch) != 0) {
      const double ms = static_cast<double>(steady_nanoseconds() - before) / 1e6;
      std::fprintf(stderr, "[diff] %s grid %ux%u block %u %.3f ms\n", name, grid_x, grid_y, block_x, ms);
    }
  } else if ((switches & kTraceSwitch) != 0) {
    const int64_t now = steady_nanoseconds();
    int64_t start = 0;
    // Fails, leaving the start in `start`, when an earlier launch fixed it.
    if (trace_start().compare_exchange_strong(start, now)) start = now;
    const double seconds = static_cast<double>(now - start) / 1e9;
    std::fprintf(stderr, "[diff] %s grid %ux%u block %u at %.3f s\n", name, grid_x, grid_y, block_x, seconds);
  }
}

void reset_diffusion_launch_switches_for_testing() {
  // This lets a test change the environment and have it read again, with the trace clock unset.
  switch_word().store(kSwitchesUnread);
  trace_start().store(0);
}

uint32_t diffusion_grid_stride_blocks(int64_t elements) {
  // One 256-thread block per 256 elements, rounded up, capped at 4096 blocks so larger inputs are
  // walked by grid stride. For example, 1,000,000 elements give 3907 blocks and 2,000,000 give
  // 4096.
  return static_cast<uint32_t>(std::min<int64_t>(4096, (elements + 255) / 256));
}

void run_diffusion_gemm(DiffusionRuntime& rt, const TowerLinear& weight, const float* input, float* output,
                        int32_t rows, void* pack_scratch, void* scale_scratch) {
  const int32_t in = weight.input_width;
  const int32_t out = weight.output_width;
  const GgmlType type = static_cast<GgmlType>(weight.type);
  if (type == GgmlType::F32 || type == GgmlType::BF16) {
    // These kernels add the bias themselves.
    DiffusionKernelArgs args;
    // Argument order here must match the kernel's parameters: weight, bias, input, output, then
    // widths and rows.
    args.pointer(weight.data).pointer(weight.bias).pointer(input).pointer(output).integer(in).integer(out).integer(
        rows);
    launch_diffusion_kernel(rt, type == GgmlType::F32 ? "vision_f32_gemm_rows" : "vision_bf16_gemm_rows",
                            blocks_of(out, 64), blocks_of(rows, 64), 256, args.data());
    return;
  }
  const WeightTypeKernels* row = weight_type_kernels(type);
  // Any other type needs a row in the weight-type table; a missing row throws before anything is
  // launched.
  if (row == nullptr) gemm_fail("no kernels for weight type " + ggml_type_id_text(static_cast<int32_t>(weight.type)));
  // The BF16 road needs Q8_0 weights, an input width divisible by 64, a pack scratch and the
  // flash-attention flag. It packs the input rows to BF16 in pack_scratch, then runs one GEMM over
  // 128 x 128 output tiles.
  if (rt.bf16_q8_gemm != 0 && type == GgmlType::Q8_0 && in % 64 == 0 && pack_scratch != nullptr &&
      rt.flash_attention != 0) {
    const int64_t elements = static_cast<int64_t>(rows) * in;
    DiffusionKernelArgs pack;
    pack.pointer(input).pointer(pack_scratch).integer(in).integer(elements);
    launch_diffusion_kernel(rt, "diff_pack_rows_bf16", diffusion_grid_stride_blocks(elements), 1, 256, pack.data());
    DiffusionKernelArgs gemm;
    gemm.pointer(weight.data).pointer(pack_scratch).pointer(output).integer(in).integer(out).integer(rows);
    launch_diffusion_kernel(rt, "diff_q8_bf16_gemm", blocks_of(out, 128), blocks_of(rows, 128), 256, gemm.data());
  } else if (row->q8_mmq != nullptr && rt.mma_capable != 0 && in % 256 == 0 && pack_scratch != nullptr &&
             rt.bf16_q8_gemm == 0 && rt.exact_kernels == 0 && (!backend_is_cpu() || cpu_native_mmq(row))) {
    // On the CPU backend the int8 road runs where the type's MMQ kernel has
    // a native form; the emulated MMQ would be slower than the rows kernel.
    const int64_t scale_stride = 2 * (in / 32);
    DiffusionKernelArgs quantize;
    quantize.pointer(input).pointer(pack_scratch).pointer(scale_scratch).integer(in).integer(scale_stride);
    // Grid y holds one quantized row each, and grid x covers the row in 256-wide pieces.
    launch_diffusion_kernel(rt, "quantize_q8_blocks_rows", blocks_of(in, 256), static_cast<uint32_t>(rows), 256,
                            quantize.data());
    // One launch carries every row: the kernel's grid y walks the row tiles.
    const MmqLaunchPlan plan = plan_mmq_launch(rows, row->mmq_min_shape != 0, row->mmq_single_scale != 0, false);
    DiffusionKernelArgs mmq;
    mmq.pointer(weight.data)
        .pointer(pack_scratch)
        .pointer(scale_scratch)
        .pointer(output)
        .integer(in)
        .integer(out)
        .integer(rows)
        .integer(scale_stride);
    launch_diffusion_kernel(rt, row->q8_mmq, blocks_of(out, plan.row_tile), blocks_of(rows, plan.token_tile),
                            static_cast<uint32_t>(plan.block), mmq.data(), static_cast<uint32_t>(plan.main_shared));
  } else {
    if (row->matmul == nullptr) gemm_fail("weight type " + ggml_type_id_text(static_cast<int32_t>(weight.type)) + " has no rows kernel");
    DiffusionKernelArgs args;
    args.pointer(weight.data).pointer(input).pointer(output).integer(in).integer(out).integer(rows);
    if (row->matmul_kind == 2) {
      launch_diffusion_kernel(rt, row->matmul, blocks_of(out, 32), blocks_of(rows, 32), 256, args.data());
    } else {
      launch_diffusion_kernel(rt, row->matmul, static_cast<uint32_t>(out), blocks_of(rows, 4), 256, args.data());
    }
  }
  // Only the F32 and BF16 branch returns earlier, so every quantized road adds its bias with this
  // separate launch.
  if (weight.bias != nullptr) launch_add_bias_rows(rt, output, weight.bias, out, rows);
}

void launch_diffusion_attention(DiffusionRuntime& rt, const float* q, const float* k, const float* v, float* output,
                                int32_t heads, int32_t kv_heads, int32_t head_dim, int32_t rows, int32_t q_stride,
                                int32_t kv_stride, bool causal, uint16_t* q_plane, uint16_t* k_plane,
                                uint16_t* v_plane, int32_t q_first, int32_t q_rows, int32_t kv_rows,
                                bool planes_packed) {
  // Zero means the default: queries run from q_first to the last row, and keys cover all rows. For
  // example, rows 300 and q_first 100 give q_rows 200 and kv_rows 300.
  if (q_rows == 0) q_rows = rows - q_first;
  if (kv_rows == 0) kv_rows = rows;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  // The flash road needs the flash flag, no exact kernels and a head size of exactly 128; any
  // other case falls to the rows kernel below.
  if (rt.flash_attention != 0 && rt.exact_kernels == 0 && head_dim == 128) {
    // A caller that has already filled the BF16 planes sets planes_packed and skips this pack.
    if (!planes_packed) {
      // For example, 24 heads, 24 kv heads and 1000 rows give (24 + 48) x 1000 x 128 = 9,216,000
      // values to pack.
      const int64_t values = (static_cast<int64_t>(heads) + 2LL * kv_heads) * rows * 128;
      DiffusionKernelArgs pack;
      pack.pointer(q)
          .pointer(k)
          .pointer(v)
          .pointer(q_plane)
          .pointer(k_plane)
          .pointer(v_plane)
          .integer(heads)
          .integer(kv_heads)
          .integer(rows)
          .integer(q_stride)
          .integer(kv_stride)
          .real(scale * 1.442695f);  // the kernel's softmax runs on exp2
      launch_diffusion_kernel(rt, "diff_pack_attention_bf16", diffusion_grid_stride_blocks(values), 1, 256,
                              pack.data());
    }
    DiffusionKernelArgs flash;
    flash.pointer(q_plane)
        .pointer(k_plane)
        .pointer(v_plane)
        .pointer(output)
        .integer(heads)
        .integer(kv_heads)
        .integer(rows)
        .integer(q_first)
        .integer(q_rows)
        .integer(kv_rows)
        .integer(causal ? 1 : 0);
    // Each block takes 64 query rows, and grid y gives one slice per head.
    launch_diffusion_kernel(rt, "diff_flash_attention_bf16", blocks_of(q_rows, 64), static_cast<uint32_t>(heads),
                            128, flash.data());
    return;
  }
  DiffusionKernelArgs args;
  args.pointer(q)
      .pointer(k)
      .pointer(v)
      .pointer(output)
      .integer(heads)
      .integer(kv_heads)
      .integer(head_dim)
      .integer(q_first)
      .integer(q_rows)
      .integer(kv_rows)
      .integer(q_stride)
      .integer(kv_stride)
      .real(scale)
      .integer(causal ? 1 : 0);
  // Each block takes 32 query rows per head; this kernel takes head_dim, the strides and the scale
  // directly, with no packed planes.
  launch_diffusion_kernel(rt, "diff_attention_rows", blocks_of(q_rows, 32), static_cast<uint32_t>(heads), 256,
                          args.data());
}

}  // namespace tembrisol::v2
