/*
 * Decodes Z-Image latents into RGB bytes on the device. decode_latents_zimage splits the latents
 * into tiles through decode_vae_tiles and turns the blended float planes into interleaved bytes.
 * For each tile, decode_vae_tile_zimage sizes the shared workspace, carves it into eleven slices
 * and uploads the scaled latents. It then runs conv_in, the mid block (two ResNets and an optional
 * single-head attention), the up blocks with nearest 2x upsampling, and the output norm and conv,
 * and downloads three planes. The activations move between buffers b0 and b2, with b1 as the norm
 * scratch.
 */
#include "diffusion/zimage_vae.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_launch.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

constexpr const char* kExhausted = "diffusion workspace exhausted: the request is larger than the tower was created for";
// Query rows per attention chunk: the scores of a chunk stay at cells x 4 KiB.
constexpr int64_t kQueryChunk = 1024;

enum VaeSlice { kB0, kB1, kB2, kQ, kK, kVTransposed, kVOut, kScores, kNormScratch, kQueryScale, kHwc, kVaeSlices };

// Sizes the slices for an h x w latent tile. For example, with channels {128, 256, 512, 512} and a
// 64 x 64 tile (4096 cells), the candidates are 8.4M, 33.5M, 67.1M and 33.5M floats. The largest,
// 67.1M floats, makes each of b0, b1 and b2 about 268 MB.
std::array<uint64_t, kVaeSlices> vae_slice_bytes(const ZImageVaeWeights& v, int32_t h, int32_t w) {
  const uint64_t cells = static_cast<uint64_t>(h) * static_cast<uint64_t>(w);
  const uint64_t c0 = static_cast<uint64_t>(v.block_channels[0]), c1 = static_cast<uint64_t>(v.block_channels[1]);
  const uint64_t c2 = static_cast<uint64_t>(v.block_channels[2]), c3 = static_cast<uint64_t>(v.block_channels[3]);
  // The largest activation in floats: the outputs of the three upsamplers and
  // of the last up block.
  const uint64_t largest = std::max({4 * cells * c3, 16 * cells * c2, 64 * cells * c1, 64 * cells * c0});
  std::array<uint64_t, kVaeSlices> bytes{};
  bytes[kB0] = bytes[kB1] = bytes[kB2] = 4 * largest;
  bytes[kQ] = bytes[kK] = bytes[kVTransposed] = bytes[kVOut] = 4 * cells * c3;
  // Holds one chunk of 1024 query rows, each as wide as all the cells, at 4 bytes per score: for
  // 4096 cells that is 16 MiB.
  bytes[kScores] = cells * 4 * static_cast<uint64_t>(kQueryChunk);
  bytes[kNormScratch] = 1032 * static_cast<uint64_t>(v.norm_groups);
  bytes[kQueryScale] = 4 * c3;
  // Holds the largest activation again as bf16, at 2 bytes a value, for the packed convolutions
  // that read channels-last input.
  bytes[kHwc] = 2 * largest;
  return bytes;
}

struct VaeWorkspace {
  float *b0, *b1, *b2, *q, *k, *v_transposed, *v_out, *scores;
  void* norm_scratch;
  float* query_scale;
  uint16_t* hwc;
};

// Carves the slices in enum order. The total used is compared with workspace_bytes only after
// every take, and no pointer is used before that check.
VaeWorkspace carve_vae_workspace(DiffusionRuntime& rt, int32_t h, int32_t w) {
  const auto bytes = vae_slice_bytes(rt.vae, h, w);
  DiffusionWorkspaceCarver carver{static_cast<uint8_t*>(rt.workspace)};
  VaeWorkspace ws{};
  ws.b0 = carver.take<float>(bytes[kB0]);
  ws.b1 = carver.take<float>(bytes[kB1]);
  ws.b2 = carver.take<float>(bytes[kB2]);
  ws.q = carver.take<float>(bytes[kQ]);
  ws.k = carver.take<float>(bytes[kK]);
  ws.v_transposed = carver.take<float>(bytes[kVTransposed]);
  ws.v_out = carver.take<float>(bytes[kVOut]);
  ws.scores = carver.take<float>(bytes[kScores]);
  ws.norm_scratch = carver.take<uint8_t>(bytes[kNormScratch]);
  ws.query_scale = carver.take<float>(bytes[kQueryScale]);
  ws.hwc = carver.take<uint16_t>(bytes[kHwc]);
  if (carver.used > rt.workspace_bytes) fail(kExhausted);
  return ws;
}

// An f32 matrix of the workspace as a GEMM weight (no bias).
TowerLinear workspace_matrix(const float* data, int32_t input_width, int32_t output_width) {
  // Gives an activation matrix the F32 type and no bias, so run_diffusion_gemm can use it as the
  // weight operand.
  TowerLinear m;
  m.data = const_cast<float*>(data);
  m.type = static_cast<int32_t>(GgmlType::F32);
  m.input_width = input_width;
  m.output_width = output_width;
  return m;
}

// Single-head attention over the pixels of the mid block, added into x.
void vae_mid_attention(const VaeLaunchContext& ctx, const VaeWorkspace& ws, float* x, int32_t cells) {
  DiffusionRuntime& rt = *ctx.runtime;
  const ZImageVaeWeights& v = rt.vae;
  const int32_t c = v.block_channels[3];
  // The group norm is applied without SiLU (false). The result is transposed so the q, k and v
  // projections read it as cells rows of c values.
  launch_group_norm(ctx, v.mid_attention_norm, x, ws.b1, nullptr, c, cells, false);
  launch_transpose(rt, ws.b1, ws.b2, c, cells);
  run_diffusion_gemm(rt, v.mid_q, ws.b2, ws.q, cells, nullptr, nullptr);
  run_diffusion_gemm(rt, v.mid_k, ws.b2, ws.k, cells, nullptr, nullptr);
  run_diffusion_gemm(rt, v.mid_v, ws.b2, ws.v_out, cells, nullptr, nullptr);
  launch_transpose(rt, ws.v_out, ws.v_transposed, cells, c);
  // Scales the queries by 1 / sqrt(c), so 512 channels give about 0.0442 per column. The vector is
  // uploaded again on every call.
  const std::vector<float> scale(static_cast<size_t>(c), 1.0f / std::sqrt(static_cast<float>(c)));
  if (diffusion_device().upload(ws.query_scale, scale.data(), scale.size() * sizeof(float), rt.stream) != 0) {
    fail("diffusion workspace upload failed");
  }
  launch_scale_columns(rt, ws.q, ws.query_scale, c, cells);
  const TowerLinear keys = workspace_matrix(ws.k, c, cells);
  const TowerLinear values = workspace_matrix(ws.v_transposed, cells, c);
  // Splits the queries into chunks so the score matrix fits the scores slice. For example, 4096
  // cells give four chunks of 1024, and 1500 cells give 1024 and then 476.
  for (int64_t first = 0; first < cells; first += kQueryChunk) {
    const int32_t rows = static_cast<int32_t>(std::min<int64_t>(kQueryChunk, cells - first));
    run_diffusion_gemm(rt, keys, ws.q + first * c, ws.scores, rows, nullptr, nullptr);
    DiffusionKernelArgs softmax;
    softmax.pointer(ws.scores).integer(cells).integer(rows);
    launch_diffusion_kernel(rt, "diff_softmax_rows", static_cast<uint32_t>(rows), 1, 256, softmax.data());
    // The attention output reuses v_out, since the values are already held in v_transposed.
    run_diffusion_gemm(rt, values, ws.scores, ws.v_out + first * c, rows, nullptr, nullptr);
  }
  run_diffusion_gemm(rt, v.mid_out, ws.v_out, ws.b2, cells, nullptr, nullptr);
  launch_transpose(rt, ws.b2, ws.b1, cells, c);
  // The output projection is transposed back to channel planes and added into x as the residual.
  launch_add_rows(rt, x, ws.b1, static_cast<int64_t>(c) * cells);
}

// The ResNet block with either norm; `norm` runs one norm with SiLU from
// planes into planes or, for a packed convolution, channels-last bf16.
template <typename Norm>
void vae_resnet_block(const VaeLaunchContext& ctx, const VaeResnetBlock& block, const float* x, float* scratch,
                      float* output, int32_t height, int32_t width, Norm norm) {
  DiffusionRuntime& rt = *ctx.runtime;
  const int32_t plane = height * width;
  // A packed convolution reads the bf16 channels-last copy that the norm writes to hwc_scratch;
  // any other convolution reads the f32 planes in scratch.
  auto normed_input = [&](const TowerConv& conv) -> const void* {
    return conv.packed != nullptr ? static_cast<const void*>(ctx.hwc_scratch) : static_cast<const void*>(scratch);
  };
  auto hwc_for = [&](const TowerConv& conv) { return conv.packed != nullptr ? ctx.hwc_scratch : nullptr; };
  norm(block.norm1, x, scratch, hwc_for(block.conv1), block.input_channels, plane);
  launch_vae_conv2d(rt, block.conv1, normed_input(block.conv1), output, height, width);
  // norm2 reads output before conv2 overwrites it, so output can serve as both the input and the
  // destination of the second half.
  norm(block.norm2, output, scratch, hwc_for(block.conv2), block.output_channels, plane);
  launch_vae_conv2d(rt, block.conv2, normed_input(block.conv2), output, height, width);
  const float* residual = x;
  if (block.input_channels != block.output_channels) {
    // The shortcut reuses scratch, which conv2 has finished reading by this point.
    launch_vae_conv2d_from_planes(ctx, block.conv_shortcut, x, scratch, height, width);
    residual = scratch;
  }
  launch_add_rows(rt, output, residual, static_cast<int64_t>(plane) * block.output_channels);
}

}  // namespace

uint64_t zimage_vae_workspace_bytes(const DiffusionRuntime& rt, int32_t h, int32_t w) {
  uint64_t total = 0;
  // Rounds each slice up with diffusion_aligned_bytes so the total covers what carve_vae_workspace
  // takes for the same tile size.
  for (uint64_t bytes : vae_slice_bytes(rt.vae, h, w)) total += diffusion_aligned_bytes(bytes);
  return total;
}

VaeTiling zimage_vae_tiling() { return VaeTiling{64, 48, 8, 384, 128, 3}; }

void vae_resnet_block_group_norm(const VaeLaunchContext& ctx, const VaeResnetBlock& block, const float* x,
                                 float* scratch, float* output, int32_t height, int32_t width) {
  vae_resnet_block(ctx, block, x, scratch, output, height, width,
                   [&](const TowerNorm& norm, const float* in, float* out, uint16_t* hwc, int32_t channels,
                       int32_t plane) { launch_group_norm(ctx, norm, in, out, hwc, channels, plane, true); });
}

void vae_resnet_block_channel_rms(const VaeLaunchContext& ctx, const VaeResnetBlock& block, const float* x,
                                  float* scratch, float* output, int32_t height, int32_t width) {
  vae_resnet_block(ctx, block, x, scratch, output, height, width,
                   [&](const TowerNorm& norm, const float* in, float* out, uint16_t* hwc, int32_t, int32_t plane) {
                     launch_channel_rms_norm(ctx, norm, in, out, hwc, plane, true);
                   });
}

void decode_vae_tile_zimage(DiffusionRuntime& rt, const float* latents, int32_t h, int32_t w, float* planes) {
  const ZImageVaeWeights& v = rt.vae;
  // Grows the shared workspace if needed before carving. The carve checks the size again and
  // throws kExhausted if it is still too small.
  ensure_diffusion_workspace(rt, zimage_vae_workspace_bytes(rt, h, w), "image");
  const VaeWorkspace ws = carve_vae_workspace(rt, h, w);
  const VaeLaunchContext ctx{&rt, ws.norm_scratch, ws.hwc};
  const int32_t cells = h * w;
  const DiffusionDeviceCalls& device = diffusion_device();

  std::vector<float> z(static_cast<size_t>(v.latent_channels) * static_cast<size_t>(cells));
  // Undoes the latent scaling: z = latent / scaling_factor + shift_factor. For example, with
  // scaling 0.5 and shift 0.1, a latent of 1.0 becomes 2.1.
  for (size_t i = 0; i < z.size(); ++i) z[i] = latents[i] / v.scaling_factor + v.shift_factor;
  if (device.upload(ws.b0, z.data(), z.size() * sizeof(float), rt.stream) != 0) {
    fail("diffusion workspace upload failed");
  }
  // conv_in writes b2. Resnet 0 then goes from b2 to b0, the attention adds into b0, and resnet 1
  // goes from b0 back to b2, with b1 as scratch throughout.
  launch_vae_conv2d_from_planes(ctx, v.conv_in, ws.b0, ws.b2, h, w);
  vae_resnet_block_group_norm(ctx, v.mid_resnets[0], ws.b2, ws.b1, ws.b0, h, w);
  if (v.has_mid_attention != 0) vae_mid_attention(ctx, ws, ws.b0, cells);
  vae_resnet_block_group_norm(ctx, v.mid_resnets[1], ws.b0, ws.b1, ws.b2, h, w);

  // The running activation is `current`; each block writes `other` and the
  // two swap.
  float* current = ws.b2;
  float* other = ws.b0;
  int32_t height = h, width = w;
  for (size_t b = 0; b < v.up_blocks.size(); ++b) {
    for (const VaeResnetBlock& block : v.up_blocks[b]) {
      vae_resnet_block_group_norm(ctx, block, current, ws.b1, other, height, width);
      std::swap(current, other);
    }
    // Only the up blocks that have an upsampler are doubled; the loader gives the first three
    // blocks one each.
    if (b >= v.upsamplers.size()) continue;
    const TowerConv& conv = v.upsamplers[b];
    // Block b ends with block_channels[3 - b] channels. The launch covers 4 x channels x height x
    // width values; for example, 512 channels on 64 x 64 give 8.4M.
    const int32_t channels = v.block_channels[3 - b];
    const int64_t upsampled = 4LL * channels * height * width;
    DiffusionKernelArgs args;
    // Before a packed convolution, the upsample writes bf16 channels-last into hwc. The
    // convolution then writes back into current, so no swap is needed here.
    args.pointer(current)
        .pointer(conv.packed != nullptr ? static_cast<void*>(ws.hwc) : static_cast<void*>(other))
        .integer(channels)
        .integer(height)
        .integer(width);
    launch_diffusion_kernel(rt, conv.packed != nullptr ? "diff_upsample_nearest_2x_hwc_bf16" : "diff_upsample_nearest_2x",
                            diffusion_grid_stride_blocks(upsampled), 1, 256, args.data());
    height *= 2;
    width *= 2;
    launch_vae_conv2d(rt, conv, conv.packed != nullptr ? static_cast<const void*>(ws.hwc) : other, current, height,
                      width);
  }
  // The last norm applies SiLU into b1, and conv_out writes other, whose first three planes hold
  // R, G and B.
  launch_group_norm(ctx, v.conv_norm_out, current, ws.b1, nullptr, v.block_channels[0], height * width, true);
  launch_vae_conv2d(rt, v.conv_out, ws.b1, other, height, width);
  // R, G and B: the first three planes.
  const uint64_t values = 3 * static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
  // The stream sync makes the host planes complete before the function returns.
  if (device.download(planes, other, values * sizeof(float), rt.stream) != 0 || device.stream_sync(rt.stream) != 0) {
    fail("diffusion workspace download failed");
  }
}

uint8_t zimage_pixel_byte(float v) {
  // For example, v = 0 gives 127.5, which rounds to 128; v = -1 gives 0; and v = 1.2 gives 280.5,
  // which clamps to 255.
  const float x = (v * 0.5f + 0.5f) * 255.0f;
  if (std::isnan(x)) return 0;
  return static_cast<uint8_t>(std::clamp(std::round(x), 0.0f, 255.0f));
}

void decode_latents_zimage(DiffusionRuntime& rt, const float* latents, int32_t lh, int32_t lw, uint8_t* image) {
  if (lh <= 0 || lw <= 0) fail("latent sides must be positive");
  const VaeTiling tiling = zimage_vae_tiling();
  // Each latent covers 8 x 8 pixels, so 128 x 128 latents give 1,048,576 pixels, or 1024 x 1024.
  const size_t pixels = static_cast<size_t>(lh) * static_cast<size_t>(lw) * 64;
  std::vector<float> planes(3 * pixels);
  decode_vae_tiles(tiling, latents, rt.vae.latent_channels, lh, lw,
                   [&](const float* tile, int32_t h, int32_t w, float* out) {
                     decode_vae_tile_zimage(rt, tile, h, w, out);
                   },
                   planes.data());
  for (size_t p = 0; p < pixels; ++p) {
    // Turns the planar R, G and B floats into interleaved bytes.
    for (size_t c = 0; c < 3; ++c) image[3 * p + c] = zimage_pixel_byte(planes[c * pixels + p]);
  }
}

}  // namespace tembrisol::v2
