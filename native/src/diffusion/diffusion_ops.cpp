/*
 * Turns each tower operation into launches of named kernels on the runtime's stream. Every wrapper
 * fills a DiffusionKernelArgs in the kernel's parameter order and calls launch_diffusion_kernel,
 * which does not wait unless the sync switch is on. Grids follow three rules: grid-stride blocks
 * for elementwise work, one block per row for the row norms, and 32-wide tiles from blocks_of for
 * transposes, planes and channels. Group norm, channel RMS norm and the plane-fed convolution
 * chain launches whose later kernels read what earlier ones left in the context's scratch, in
 * stream order.
 */
#include "diffusion/diffusion_ops.h"

#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "diffusion/diffusion_launch.h"

namespace tembrisol::v2 {

namespace {

// Reduction slices per group. It sets the grid height of the stats pass and the number of partials
// the finalize pass sums, so both launches take this one constant. The groups x 1024-byte partial
// area before the statistics is 64 slices of 16 bytes.
constexpr int64_t kGroupNormSlices = 64;

}  // namespace

void launch_add_rows(DiffusionRuntime& rt, float* x, const float* y, int64_t n) {
  DiffusionKernelArgs args;
  args.pointer(x).pointer(y).integer(n);
  // The grid-stride rule caps the grid and lets each thread loop: n = 10,000,000 would want 39,063
  // blocks of 256 and gets 4096.
  launch_diffusion_kernel(rt, "vision_add_rows", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_add_bias_rows(DiffusionRuntime& rt, float* x, const float* bias, int32_t width, int32_t rows) {
  const int64_t n = static_cast<int64_t>(rows) * width;
  DiffusionKernelArgs args;
  // x goes as both source and destination, so the kernel's out-of-place form runs in place.
  args.pointer(x).pointer(bias).pointer(x).integer(width).integer(n);
  launch_diffusion_kernel(rt, "diff_add_bias_rows", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_scale_columns(DiffusionRuntime& rt, float* x, const float* scale, int32_t width, int32_t rows) {
  const int64_t n = static_cast<int64_t>(rows) * width;
  DiffusionKernelArgs args;
  args.pointer(x).pointer(scale).integer(width).integer(n);
  launch_diffusion_kernel(rt, "diff_scale_columns", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_gated_add_rows(DiffusionRuntime& rt, float* x, const float* y, const float* gate, int32_t width,
                           int32_t rows) {
  const int64_t n = static_cast<int64_t>(rows) * width;
  DiffusionKernelArgs args;
  args.pointer(x).pointer(y).pointer(gate).integer(width).integer(n);
  launch_diffusion_kernel(rt, "diff_gated_add_rows", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_silu_rows(DiffusionRuntime& rt, float* x, int64_t n) {
  DiffusionKernelArgs args;
  args.pointer(x).integer(n);
  launch_diffusion_kernel(rt, "diff_silu_rows", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_gelu_rows(DiffusionRuntime& rt, float* x, int64_t n) {
  DiffusionKernelArgs args;
  args.pointer(x).integer(n);
  launch_diffusion_kernel(rt, "vision_gelu_rows", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_modulation_prepare(DiffusionRuntime& rt, float* modulation, int32_t width, int64_t count) {
  DiffusionKernelArgs args;
  args.pointer(modulation).integer(width);
  // count only sizes the grid, since the kernel gets width alone, so every thread of ceil(count /
  // 256) blocks works: count 1000 launches 4 blocks, 1024 threads.
  launch_diffusion_kernel(rt, "diff_modulation_prepare", blocks_of(count, 256), 1, 256, args.data());
}

void launch_transpose(DiffusionRuntime& rt, const float* input, float* output, int64_t rows, int64_t columns) {
  DiffusionKernelArgs args;
  args.pointer(input).pointer(output).integer(rows).integer(columns);
  // One block per 32 x 32 tile, x across columns and y across rows: 100 rows x 70 columns give a 3
  // x 4 grid.
  launch_diffusion_kernel(rt, "diff_transpose", blocks_of(columns, 32), blocks_of(rows, 32), 256, args.data());
}

void launch_silu_mul(DiffusionRuntime& rt, const float* gate, const float* up, float* output, int64_t n) {
  DiffusionKernelArgs args;
  args.pointer(gate).pointer(up).pointer(output).integer(n);
  launch_diffusion_kernel(rt, "diff_silu_mul", diffusion_grid_stride_blocks(n), 1, 256, args.data());
}

void launch_rms_norm_rows(DiffusionRuntime& rt, const float* input, const float* weight, float* output, int32_t rows,
                          int32_t width, float epsilon) {
  DiffusionKernelArgs args;
  // The shared row-norm kernel takes one more integer after epsilon, and this path passes 0 for
  // it.
  args.pointer(input).pointer(weight).pointer(output).integer(rows).integer(width).real(epsilon).integer(0);
  launch_diffusion_kernel(rt, "rms_norm_rows", static_cast<uint32_t>(rows), 1, 256, args.data());
}

void launch_head_rms_norm(DiffusionRuntime& rt, float* x, const float* weight, int32_t heads, int32_t head_dim,
                          int32_t rows, int32_t row_stride, int32_t offset, float epsilon) {
  // Rows and heads are multiplied in 64 bits for the grid: 4096 rows of 24 heads are 98,304 warps,
  // 12,288 blocks of eight.
  DiffusionKernelArgs args;
  args.pointer(x)
      .pointer(weight)
      .integer(heads)
      .integer(head_dim)
      .integer(rows)
      .integer(row_stride)
      .integer(offset)
      .real(epsilon);
  // Eight warps of 256 threads: one per (row, head).
  launch_diffusion_kernel(rt, "diff_head_rms_norm", blocks_of(static_cast<int64_t>(rows) * heads, 8), 1, 256,
                          args.data());
}

void launch_layer_norm_rows(DiffusionRuntime& rt, const float* input, float* output, int32_t width, int32_t rows,
                            float epsilon) {
  DiffusionKernelArgs args;
  args.pointer(input).pointer(output).integer(width).integer(rows).real(epsilon);
  launch_diffusion_kernel(rt, "diff_layer_norm_rows", static_cast<uint32_t>(rows), 1, 256, args.data());
}

void launch_vae_conv2d(DiffusionRuntime& rt, const TowerConv& conv, const void* input, float* output, int32_t height,
                       int32_t width) {
  const int32_t in = conv.input_channels;
  const int32_t out = conv.output_channels;
  DiffusionKernelArgs args;
  if (conv.packed != nullptr) {
    args.pointer(input).pointer(conv.packed).pointer(conv.bias).pointer(output).integer(in).integer(out).integer(
        height).integer(width).integer(conv.kernel);
    // Grid x covers 128 pixels of a row per block; y is height x out / 64 in integer division, so
    // out is taken as a multiple of 64. Height 128 with 512 output channels gives 1024 block rows.
    launch_diffusion_kernel(rt, "diff_conv2d_bf16", blocks_of(width, 128),
                            static_cast<uint32_t>(static_cast<int64_t>(height) * out / 64), 128, args.data());
    return;
  }
  args.pointer(input).pointer(conv.weights).pointer(conv.bias).pointer(output).integer(in).integer(out).integer(
      height).integer(width).integer(conv.kernel);
  // The f32 kernel tiles 32 columns, 32 rows and 4 output channels per block, with channels and
  // rows folded into y: 128 output channels over height 64 give 32 x 2 = 64.
  launch_diffusion_kernel(rt, "diff_conv2d", blocks_of(width, 32),
                          static_cast<uint32_t>(blocks_of(out, 4) * static_cast<int64_t>(blocks_of(height, 32))), 256,
                          args.data());
}

void launch_vae_conv2d_from_planes(const VaeLaunchContext& ctx, const TowerConv& conv, const float* input,
                                   float* output, int32_t height, int32_t width) {
  DiffusionRuntime& rt = *ctx.runtime;
  if (conv.packed == nullptr) {
    launch_vae_conv2d(rt, conv, input, output, height, width);
    return;
  }
  const int64_t plane = static_cast<int64_t>(height) * width;
  DiffusionKernelArgs args;
  // The conversion fills hwc_scratch with plane x input_channels bf16 values before the
  // convolution reads them; stream order makes the second launch see the first's output.
  args.pointer(input).pointer(ctx.hwc_scratch).integer(conv.input_channels).integer(plane);
  launch_diffusion_kernel(rt, "diff_to_hwc_bf16", blocks_of(plane, 32), blocks_of(conv.input_channels, 32), 256,
                          args.data());
  launch_vae_conv2d(rt, conv, ctx.hwc_scratch, output, height, width);
}

void launch_group_norm(const VaeLaunchContext& ctx, const TowerNorm& norm, const float* input, float* output,
                       uint16_t* output_hwc, int32_t channels, int32_t plane, bool silu) {
  DiffusionRuntime& rt = *ctx.runtime;
  const int32_t groups = rt.vae.norm_groups;
  // This check also guards the channels / groups below: 512 channels in 32 groups pass with 16
  // channels each, while 500 channels throw.
  if (groups <= 0 || channels % groups != 0) {
    throw std::runtime_error("diffusion group norm: " + std::to_string(channels) + " channels do not split into " +
                             std::to_string(groups) + " groups");
  }
  void* partials = ctx.norm_scratch;
  // Statistics start after every group's 1024-byte partial area, so norm_scratch needs groups x
  // 1024 bytes plus the statistics.
  void* stats = static_cast<uint8_t*>(ctx.norm_scratch) + static_cast<int64_t>(groups) * 1024;
  DiffusionKernelArgs sums;
  sums.pointer(input).pointer(partials).integer(channels).integer(plane).integer(groups).integer(kGroupNormSlices);
  launch_diffusion_kernel(rt, "diff_group_norm_stats", static_cast<uint32_t>(groups), kGroupNormSlices, 256,
                          sums.data());
  DiffusionKernelArgs finalize;
  finalize.pointer(partials)
      .pointer(stats)
      .integer(groups)
      .integer(kGroupNormSlices)
      .integer(static_cast<int64_t>(plane) * (channels / groups))
      .real(1e-6f);
  launch_diffusion_kernel(rt, "diff_group_norm_finalize", blocks_of(groups, 256), 1, 256, finalize.data());
  DiffusionKernelArgs apply;
  apply.pointer(input)
      .pointer(stats)
      .pointer(norm.weight)
      .pointer(norm.bias)
      .pointer(output)
      .pointer(output_hwc)
      .integer(channels)
      .integer(plane)
      .integer(groups)
      .integer(silu ? 1 : 0);
  // Reads the statistics written by finalize and tiles pixels by channels in 32s; output_hwc is
  // passed as given, null or not.
  launch_diffusion_kernel(rt, "diff_group_norm_apply", blocks_of(plane, 32), blocks_of(channels, 32), 256,
                          apply.data());
}

void launch_channel_rms_norm(const VaeLaunchContext& ctx, const TowerNorm& norm, const float* input, float* output,
                             uint16_t* output_hwc, int32_t plane, bool silu) {
  DiffusionRuntime& rt = *ctx.runtime;
  DiffusionKernelArgs stats;
  // Unlike group norm, this takes its channel count from the norm itself; the per-pixel scales go
  // to the start of norm_scratch.
  stats.pointer(input).pointer(ctx.norm_scratch).integer(norm.channels).integer(plane);
  launch_diffusion_kernel(rt, "qi_channel_rms_stats", diffusion_grid_stride_blocks(plane), 1, 256, stats.data());
  DiffusionKernelArgs apply;
  apply.pointer(input)
      .pointer(ctx.norm_scratch)
      .pointer(norm.weight)
      .pointer(output)
      .pointer(output_hwc)
      .integer(norm.channels)
      .integer(plane)
      .integer(silu ? 1 : 0);
  // Reads the scales the stats launch left in norm_scratch, so the two launches must stay in this
  // order on one stream. No bias is passed.
  launch_diffusion_kernel(rt, "qi_channel_rms_apply", blocks_of(plane, 32), blocks_of(norm.channels, 32), 256,
                          apply.data());
}

}  // namespace tembrisol::v2
