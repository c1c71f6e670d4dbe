/*
 * Decodes Qwen-Image latents into 8-bit pixels. The latents are de-normalised on the host and
 * split into tiles by the shared tiler. Each tile runs through the GPU decoder: post-quant and
 * input convolutions, middle resnets around a single-head attention, the up blocks, then the
 * output norm and convolution, all inside one carved workspace. lay_out carves the same regions
 * both to measure the workspace and to place them over it, so the size requested and the offsets
 * used agree. Activations ping-pong between the a and d regions with b as scratch, and the planes
 * become bytes only after decode_vae_tiles returns.
 */
#include "diffusion/qwenimage_decode.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/gpu/grid_blocks.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_launch.h"
#include "diffusion/diffusion_ops.h"
#include "diffusion/zimage_vae.h"

namespace tembrisol::v2 {

namespace {

// Every failure here is a std::runtime_error carrying the message.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

constexpr int32_t kTileLatents = 32;
constexpr int32_t kTileStride = 24;
constexpr int32_t kBlendPixels = 128;
// Query rows per score pass. The scores region holds 4096 bytes, which is 1024 floats, per tile
// pixel, so one pass of up to 1024 query rows against every pixel fits in it. A 40 x 40 tile (1600
// pixels) takes two passes, of 1024 and 576 rows.
constexpr int64_t kQueryChunk = 1024;

// Device pointers into the tile workspace, filled by lay_out. a, b and d each hold the largest
// activation counted by qwenimage_vae_max_elements. The attention regions are sized for
// top_channels at latent resolution, where mid_attention runs before any upsampling.
struct VaeRegions {
  float* a = nullptr;
  float* b = nullptr;
  float* d = nullptr;
  float* shortcut = nullptr;      // an up block's input, for its duplicating shortcut
  float* query = nullptr;         // pixel rows of C
  float* key = nullptr;           // pixel rows of C
  float* value_planes = nullptr;  // C planes of pixels
  float* value_rows = nullptr;    // value rows, then attention output rows
  float* scores = nullptr;        // up to 1024 query rows of pixels
  float* scale = nullptr;         // C values
  uint16_t* hwc = nullptr;        // channels-last bf16 input of packed convolutions
  float* norm_scratch = nullptr;  // one scale per pixel
};

// The largest (in channels x height x width) at the input of an up block
// with an upsampler.
uint64_t shortcut_elements(const QwenImage21Tower& tower, int64_t height, int64_t width) {
  // Only blocks with an upsampler change the resolution, so the walk doubles height and width
  // after each of them, as the decode loop does. Example: an upsampling block of 384 input
  // channels at 32 x 32 needs 393,216 floats, and the next upsampling block then starts at 64 x
  // 64.
  uint64_t largest = 0;
  for (const QwenImage21UpBlock& block : tower.up_blocks) {
    if (block.has_upsampler == 0) continue;
    largest = std::max(largest, static_cast<uint64_t>(block.input_channels) * height * width);
    height *= 2;
    width *= 2;
  }
  return largest;
}

// Sizes passed to take are in bytes: 4 per float, 2 per bf16 value. With a carver whose base is
// null the call only adds up the sizes, which is how qwenimage_vae_workspace_bytes measures. With
// the workspace as base, the same order gives the real pointers.
VaeRegions lay_out(const DiffusionRuntime& rt, DiffusionWorkspaceCarver& carver, int64_t height, int64_t width) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  const uint64_t m = qwenimage_vae_max_elements(rt, height, width);
  const uint64_t pixels = static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
  const uint64_t c = static_cast<uint64_t>(tower.top_channels);
  VaeRegions r;
  r.a = carver.take<float>(4 * m);
  r.b = carver.take<float>(4 * m);
  r.d = carver.take<float>(4 * m);
  r.shortcut = carver.take<float>(4 * shortcut_elements(tower, height, width));
  r.query = carver.take<float>(4 * pixels * c);
  r.key = carver.take<float>(4 * pixels * c);
  r.value_planes = carver.take<float>(4 * pixels * c);
  r.value_rows = carver.take<float>(4 * pixels * c);
  // kQueryChunk score rows of pixels floats each: 4096 bytes per pixel is 1024 floats per pixel.
  r.scores = carver.take<float>(4096 * pixels);
  r.scale = carver.take<float>(4 * c);
  // bf16 values of 2 bytes each, so m of them.
  r.hwc = carver.take<uint16_t>(2 * m);
  r.norm_scratch = carver.take<float>(4 * m);
  return r;
}

// output rows (rows x outputs) = input rows (rows x inputs) x matrix^T, the
// matrix stored row per output.
void f32_product(DiffusionRuntime& rt, const float* matrix, const float* input, float* output, int64_t inputs,
                 int64_t outputs, int64_t rows) {
  DiffusionKernelArgs args;
  args.pointer(matrix).pointer(nullptr).pointer(input).pointer(output).integer(inputs).integer(outputs).integer(rows);
  // The grid covers outputs and rows in groups of 64, with 256 threads per block. mid_attention
  // uses this product twice. With the key rows as the matrix, it turns query rows into scores
  // against every pixel. With the value planes (one row per output channel), it turns score rows
  // into attention output rows.
  launch_diffusion_kernel(rt, "vision_f32_gemm_rows", blocks_of(outputs, 64), blocks_of(rows, 64), 256, args.data());
}

// Single-head attention of C channels over the tile's pixels; d is the
// residual stream, a and b scratch.
void mid_attention(DiffusionRuntime& rt, const VaeLaunchContext& ctx, const VaeRegions& r, int32_t height,
                   int32_t width) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  const int32_t c = tower.top_channels;
  const int64_t pixels = static_cast<int64_t>(height) * width;
  // The norm reads the planar residual d (C x pixels) and writes b, leaving d untouched for the
  // add at the end.
  launch_channel_rms_norm(ctx, tower.mid_attention_norm, r.d, r.b, nullptr, static_cast<int32_t>(pixels), false);
  // The GEMMs work on rows, so the planes become one row of C values per pixel in a.
  launch_transpose(rt, r.b, r.a, c, pixels);
  run_diffusion_gemm(rt, tower.mid_q, r.a, r.query, static_cast<int32_t>(pixels), nullptr, nullptr);
  run_diffusion_gemm(rt, tower.mid_k, r.a, r.key, static_cast<int32_t>(pixels), nullptr, nullptr);
  run_diffusion_gemm(rt, tower.mid_v, r.a, r.value_rows, static_cast<int32_t>(pixels), nullptr, nullptr);
  // The values are moved into planes before the score loop because each pass writes its output
  // over value_rows. The planes keep every value intact for the later passes.
  launch_transpose(rt, r.value_rows, r.value_planes, pixels, c);
  // Folding 1/sqrt(C) into the queries scales every score at once; with C = 256 each query column
  // is multiplied by 0.0625. The vector is uploaded into the scale region on every call.
  const std::vector<float> scale(static_cast<size_t>(c), 1.0f / std::sqrt(static_cast<float>(c)));
  if (diffusion_device().upload(r.scale, scale.data(), scale.size() * sizeof(float), rt.stream) != 0) {
    fail("diffusion workspace upload failed");
  }
  launch_scale_columns(rt, r.query, r.scale, c, static_cast<int32_t>(pixels));
  // Each pass takes up to kQueryChunk query rows from first. The n x pixels scores are softmaxed
  // row by row, then multiplied by the values into output rows first to first + n.
  for (int64_t first = 0; first < pixels; first += kQueryChunk) {
    const int64_t n = std::min(kQueryChunk, pixels - first);
    f32_product(rt, r.key, r.query + first * c, r.scores, c, pixels, n);
    DiffusionKernelArgs softmax;
    softmax.pointer(r.scores).integer(pixels).integer(n);
    // One block per score row, each softmaxing pixels values.
    launch_diffusion_kernel(rt, "diff_softmax_rows", static_cast<uint32_t>(n), 1, 256, softmax.data());
    f32_product(rt, r.value_planes, r.scores, r.value_rows + first * c, pixels, c, n);
  }
  // The output projection goes back into a as rows, then into planes in b, so it can be added
  // element by element to the planar residual d.
  run_diffusion_gemm(rt, tower.mid_out, r.value_rows, r.a, static_cast<int32_t>(pixels), nullptr, nullptr);
  launch_transpose(rt, r.a, r.b, pixels, c);
  launch_add_rows(rt, r.d, r.b, c * pixels);
}

// Nearest 2x upsampling of e (channels x height x width), then the block's
// 3x3 convolution back into e, then the duplicating shortcut of the block's
// input; f is free scratch.
void upsample_block(DiffusionRuntime& rt, const VaeRegions& r, const QwenImage21UpBlock& block, float* e, float* f,
                    int32_t height, int32_t width) {
  const int32_t out = block.output_channels;
  // A packed upsampler convolution takes bf16 channels-last input, so the upsampling kernel writes
  // that layout into hwc; otherwise it writes float planes into f.
  const bool packed = block.upsampler.packed != nullptr;
  DiffusionKernelArgs up;
  up.pointer(e).pointer(packed ? static_cast<void*>(r.hwc) : static_cast<void*>(f)).integer(out).integer(height).integer(
      width);
  launch_diffusion_kernel(rt, packed ? "diff_upsample_nearest_2x_hwc_bf16" : "diff_upsample_nearest_2x",
                          diffusion_grid_stride_blocks(4LL * out * height * width), 1, 256, up.data());
  // The convolution writes over e at the doubled size. qwenimage_vae_max_elements counts 4 x h x w
  // x out for every upsampling block, so the regions have room for it.
  launch_vae_conv2d(rt, block.upsampler, packed ? static_cast<const void*>(r.hwc) : f, e, 2 * height, 2 * width);
  DiffusionKernelArgs shortcut;
  shortcut.pointer(r.shortcut)
      .pointer(e)
      .integer(out)
      .integer(block.shortcut_factor)
      .integer(block.repeats)
      .integer(block.kept_time_slot)
      .integer(height)
      .integer(width);
  // Adds the block's input, saved in the shortcut region before its resnets, onto the upsampled
  // convolution output in e. The height and width passed are still the sides before upsampling.
  launch_diffusion_kernel(rt, "qi_dup_up_add", diffusion_grid_stride_blocks(4LL * out * height * width), 1, 256,
                          shortcut.data());
}

}  // namespace

uint64_t qwenimage_vae_max_elements(const DiffusionRuntime& rt, int64_t height, int64_t width) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  const uint64_t pixels = static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
  // The latents and the image planes are counted too, so that a checkpoint
  // with more latent or image channels than decoder channels stays inside
  // the buffers.
  uint64_t largest = pixels * static_cast<uint64_t>(std::max(tower.top_channels, tower.vae_latent_channels));
  // Walks the up blocks like the decode loop: each block's output at its current size, and four
  // times that after an upsampler, whose sides then double. Example: 32 x 32 latents into a block
  // of 256 output channels with an upsampler count 262,144 and then 1,048,576 floats. The image
  // planes are counted at the final size.
  uint64_t hb = static_cast<uint64_t>(height);
  uint64_t wb = static_cast<uint64_t>(width);
  for (const QwenImage21UpBlock& block : tower.up_blocks) {
    const uint64_t out = static_cast<uint64_t>(block.output_channels);
    largest = std::max(largest, hb * wb * out);
    if (block.has_upsampler != 0) {
      largest = std::max(largest, 4 * hb * wb * out);
      hb *= 2;
      wb *= 2;
    }
  }
  return std::max(largest, hb * wb * static_cast<uint64_t>(tower.image_channels));
}

// Measures with a default carver through the same layout the decode carves, so the two sizes
// cannot drift apart.
uint64_t qwenimage_vae_workspace_bytes(const DiffusionRuntime& rt, int64_t height, int64_t width) {
  DiffusionWorkspaceCarver carver;
  lay_out(rt, carver, height, width);
  return carver.used;
}

void decode_vae_tile_qwenimage(DiffusionRuntime& rt, const float* latents, int32_t height, int32_t width,
                               float* planes) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  // Grows the workspace if needed before carving. The check below still fails if the workspace is
  // missing or smaller than the layout.
  ensure_diffusion_workspace(rt, qwenimage_vae_workspace_bytes(rt, height, width), "image");
  DiffusionWorkspaceCarver carver;
  carver.base = static_cast<uint8_t*>(rt.workspace);
  const VaeRegions r = lay_out(rt, carver, height, width);
  if (rt.workspace == nullptr || carver.used > rt.workspace_bytes) {
    fail("diffusion workspace exhausted: the request is larger than the tower was created for");
  }
  const DiffusionDeviceCalls& device = diffusion_device();
  const int64_t pixels = static_cast<int64_t>(height) * width;
  // The tile's latents go into a as z planes of height x width floats.
  if (device.upload(r.a, latents, static_cast<uint64_t>(tower.vae_latent_channels) * pixels * sizeof(float),
                    rt.stream) != 0) {
    fail("diffusion workspace upload failed");
  }
  VaeLaunchContext ctx;
  ctx.runtime = &rt;
  ctx.norm_scratch = r.norm_scratch;
  ctx.hwc_scratch = r.hwc;

  // post_quant_conv goes a to d and conv_in back to a. The first middle resnet goes a to d with b
  // as scratch, attention works in place on d, and the second resnet goes d to a, so the up blocks
  // start from a.
  launch_vae_conv2d_from_planes(ctx, tower.post_quant_conv, r.a, r.d, height, width);
  launch_vae_conv2d_from_planes(ctx, tower.conv_in, r.d, r.a, height, width);
  vae_resnet_block_channel_rms(ctx, tower.mid_resnets[0], r.a, r.b, r.d, height, width);
  mid_attention(rt, ctx, r, height, width);
  vae_resnet_block_channel_rms(ctx, tower.mid_resnets[1], r.d, r.b, r.a, height, width);

  float* e = r.a;  // the current activation
  float* f = r.d;  // the other buffer
  for (const QwenImage21UpBlock& block : tower.up_blocks) {
    if (block.has_upsampler != 0) {
      // The block's input is copied before its resnets run, because they ping-pong through a and d
      // and overwrite it. upsample_block adds it back after the upsampling convolution.
      const uint64_t bytes = static_cast<uint64_t>(block.input_channels) * height * width * sizeof(float);
      if (device.copy_device(r.shortcut, e, bytes, rt.stream) != 0) fail("diffusion up-block copy failed");
    }
    for (const VaeResnetBlock& resnet : block.resnets) {
      vae_resnet_block_channel_rms(ctx, resnet, e, r.b, f, height, width);
      // After the swap, e names the buffer the resnet just wrote.
      std::swap(e, f);
    }
    if (block.has_upsampler != 0) {
      upsample_block(rt, r, block, e, f, height, width);
      // The sides double after each upsampler, so after the loop height and width are the tile's
      // pixel sides.
      height *= 2;
      width *= 2;
    }
  }
  const int32_t plane = height * width;
  // The output norm reads e into b. conv_out then writes the image planes into f, the buffer not
  // holding e.
  launch_channel_rms_norm(ctx, tower.norm_out_gamma, e, r.b, nullptr, plane, true);
  launch_vae_conv2d_from_planes(ctx, tower.conv_out, r.b, f, height, width);
  const uint64_t bytes = static_cast<uint64_t>(tower.image_channels) * plane * sizeof(float);
  // stream_sync makes the host copy in planes complete before the function returns.
  if (device.download(planes, f, bytes, rt.stream) != 0 || device.stream_sync(rt.stream) != 0) {
    fail("diffusion workspace download failed");
  }
}

VaeTiling qwenimage_vae_tiling(const DiffusionRuntime& rt) {
  const QwenImage21Tower& tower = *rt.qwen_image;
  const int32_t scale = tower.spatial_scale;
  // The fourth field is (scale - 4) x 32; with a spatial scale of 8 it is 128.
  return VaeTiling{kTileLatents, kTileStride, scale, (scale - 4) * 32, kBlendPixels, tower.image_channels};
}

void qwenimage_planes_to_bytes(const float* planes, int32_t channels, int64_t pixels, uint8_t* output) {
  // Clamping to [-1, 1] first (a NaN to -1) gives the bytes the shared
  // conversion gives: 0 and 255 at the ends, 0 for a NaN.
  for (int64_t p = 0; p < pixels; ++p) {
    // Reads planes channel-major and writes pixel-major. With 3 channels, channel c of pixel p
    // moves from planes[c x pixels + p] to output[p x 3 + c].
    for (int32_t c = 0; c < channels; ++c) output[p * channels + c] = zimage_pixel_byte(planes[c * pixels + p]);
  }
}

void decode_latents_qwenimage(DiffusionRuntime& rt, const float* latents, int32_t height, int32_t width,
                              uint8_t* output) {
  // A missing tower throws std::logic_error rather than the runtime_error used for bad sizes.
  if (!rt.qwen_image) throw std::logic_error("the runtime has no Qwen-Image tower");
  const QwenImage21Tower& tower = *rt.qwen_image;
  if (height <= 0 || width <= 0) fail("latent height and width must be positive");
  const int32_t z = tower.vae_latent_channels;
  const int32_t scale = tower.spatial_scale;
  const int64_t pixels = static_cast<int64_t>(height) * width;
  // De-normalisation runs on the host over the whole latent grid before tiling, as latent x std +
  // mean per channel. With std 2 and mean 0.5, a latent of 1 becomes 2.5.
  std::vector<float> denormalised(static_cast<size_t>(z * pixels));
  for (int32_t c = 0; c < z; ++c) {
    const float deviation = tower.latents_std[static_cast<size_t>(c)];
    const float mean = tower.latents_mean[static_cast<size_t>(c)];
    for (int64_t p = 0; p < pixels; ++p) {
      denormalised[static_cast<size_t>(c * pixels + p)] = latents[c * pixels + p] * deviation + mean;
    }
  }
  // Each latent covers scale x scale pixels: 64 x 64 latents at scale 8 give 512 x 512 = 262,144
  // pixels.
  const int64_t image_pixels = pixels * scale * scale;
  std::vector<float> planes(static_cast<size_t>(tower.image_channels * image_pixels));
  // The tiler calls the lambda once per tile with that tile's latents and sides. Each call decodes
  // that tile on the device into tile_planes.
  decode_vae_tiles(qwenimage_vae_tiling(rt), denormalised.data(), z, height, width,
                   [&](const float* tile, int32_t h, int32_t w, float* tile_planes) {
                     decode_vae_tile_qwenimage(rt, tile, h, w, tile_planes);
                   },
                   planes.data());
  qwenimage_planes_to_bytes(planes.data(), tower.image_channels, image_pixels, output);
}

}  // namespace tembrisol::v2
