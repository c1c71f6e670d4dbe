// The thin wrappers of the diffusion towers: each turns one operation into
// one or a few launches of corpus kernels with a fixed grid rule, through the
// launcher of diffusion_launch.h. Elementwise kernels are grid-stride loops
// of at most 4096 blocks of 256 threads. Rows are row-major; planes are
// channel-major images of `plane` pixels per channel.
#pragma once

#include <cstdint>

#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// What the autoencoder wrappers need beside the runtime: device scratch for
// norm statistics, and for channels-last bf16 activations (the packed
// convolution's input). Built by the decoders over their workspace.
struct VaeLaunchContext {
  DiffusionRuntime* runtime = nullptr;
  void* norm_scratch = nullptr;
  uint16_t* hwc_scratch = nullptr;
};

// x += y over n floats.
void launch_add_rows(DiffusionRuntime& rt, float* x, const float* y, int64_t n);
// x[r][c] += bias[c], in place.
void launch_add_bias_rows(DiffusionRuntime& rt, float* x, const float* bias, int32_t width, int32_t rows);
// x[r][c] *= scale[c].
void launch_scale_columns(DiffusionRuntime& rt, float* x, const float* scale, int32_t width, int32_t rows);
// x[r][c] += gate[c] y[r][c] (gate 1 when null).
void launch_gated_add_rows(DiffusionRuntime& rt, float* x, const float* y, const float* gate, int32_t width,
                           int32_t rows);
// x = silu(x) over n floats.
void launch_silu_rows(DiffusionRuntime& rt, float* x, int64_t n);
// x = GELU(x) in its tanh form over n floats.
void launch_gelu_rows(DiffusionRuntime& rt, float* x, int64_t n);
// An adaLN modulation [scale | gate | scale | gate] of quarters `width`
// wide, in place: scales to 1 + m, gates to tanh(m). One thread per value,
// ceil(count / 256) blocks; below 4 x width values the last block's threads
// may reach into the next quarter, so the buffer holds four quarters.
void launch_modulation_prepare(DiffusionRuntime& rt, float* modulation, int32_t width, int64_t count);
// output[c][r] = input[r][c] for rows x columns floats.
void launch_transpose(DiffusionRuntime& rt, const float* input, float* output, int64_t rows, int64_t columns);
// output = silu(gate) up over n floats.
void launch_silu_mul(DiffusionRuntime& rt, const float* gate, const float* up, float* output, int64_t n);
// One block per row: input x rsqrt(mean of squares + epsilon) x weight.
void launch_rms_norm_rows(DiffusionRuntime& rt, const float* input, const float* weight, float* output, int32_t rows,
                          int32_t width, float epsilon);
// In place over the head_dim values of every (row, head) at row x row_stride
// + offset + head x head_dim; one warp each.
void launch_head_rms_norm(DiffusionRuntime& rt, float* x, const float* weight, int32_t heads, int32_t head_dim,
                          int32_t rows, int32_t row_stride, int32_t offset, float epsilon);
// One block per row, no affine parameters.
void launch_layer_norm_rows(DiffusionRuntime& rt, const float* input, float* output, int32_t width, int32_t rows,
                            float epsilon);

// Stride-1 convolution into f32 planes (with bias). With packed weights the
// input is channels-last bf16 in slot order, else f32 planes.
void launch_vae_conv2d(DiffusionRuntime& rt, const TowerConv& conv, const void* input, float* output, int32_t height,
                       int32_t width);
// The same from f32 planes: with packed weights the planes are first turned
// channels-last bf16 into the context's scratch.
void launch_vae_conv2d_from_planes(const VaeLaunchContext& ctx, const TowerConv& conv, const float* input,
                                   float* output, int32_t height, int32_t width);

// Group norm over the runtime's norm group count in three passes (partial
// sums in double at the norm scratch, then statistics at scratch + groups x
// 1024 bytes), with SiLU when asked. With a channels-last output the planar
// output is not written.
void launch_group_norm(const VaeLaunchContext& ctx, const TowerNorm& norm, const float* input, float* output,
                       uint16_t* output_hwc, int32_t channels, int32_t plane, bool silu);
// Per-pixel RMS over the norm's channels (scales at the norm scratch), times
// gamma, with SiLU when asked; channels-last bf16 only when output_hwc is
// given.
void launch_channel_rms_norm(const VaeLaunchContext& ctx, const TowerNorm& norm, const float* input, float* output,
                             uint16_t* output_hwc, int32_t plane, bool silu);

}  // namespace tembrisol::v2
