// The Z-Image autoencoder: the decoder half of a diffusers AutoencoderKL
// checkpoint (loader, one tile's decode on the device, the tiled decode of a
// whole latent image into RGB bytes), and the two ResNet blocks of the
// decoders (group norm here, per-pixel channel RMS norm in the Qwen-Image
// 2.1 decoder). The autoencoder is never streamed: all of it stays on the
// device.
#pragma once

#include <cstdint>
#include <string>

#include "diffusion/diffusion_ops.h"
#include "diffusion/diffusion_runtime.h"
#include "diffusion/vae_tiling.h"

namespace tembrisol::v2 {

// Fills rt.vae from the runtime's autoencoder model, or throws. Runs after
// the transformer's loader, whose latent channel count it checks.
void load_zimage_vae_weights(DiffusionRuntime& rt);

// One ResNet block under `prefix`; the 1x1 shortcut only when the channel
// counts differ.
VaeResnetBlock load_vae_resnet_block(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                     int32_t input_channels, int32_t output_channels);

// The workspace of one tile decode of h x w latents (eleven slices); creation
// sizes the shared workspace with it too. Symmetric in h and w.
uint64_t zimage_vae_workspace_bytes(const DiffusionRuntime& rt, int32_t h, int32_t w);

// The tiling of the Z-Image decoder: 64-latent tiles every 48, 8 pixels per
// latent, 384 pixels kept, 128 blended, RGB.
VaeTiling zimage_vae_tiling();

// ResNet blocks on channel planes of height x width: output = conv2(norm2
// (conv1(norm1(x)))) + x (or + the shortcut of x, written to scratch). The
// norms apply SiLU and feed a packed convolution channels-last.
void vae_resnet_block_group_norm(const VaeLaunchContext& ctx, const VaeResnetBlock& block, const float* x,
                                 float* scratch, float* output, int32_t height, int32_t width);
void vae_resnet_block_channel_rms(const VaeLaunchContext& ctx, const VaeResnetBlock& block, const float* x,
                                  float* scratch, float* output, int32_t height, int32_t width);

// One tile: latents (C x h x w, host, not yet scaled) to three planes of
// 8h x 8w floats (host).
void decode_vae_tile_zimage(DiffusionRuntime& rt, const float* latents, int32_t h, int32_t w, float* planes);

// A pixel value to its byte: round((v x 0.5 + 0.5) x 255), halves away
// from zero, clamped to 0 .. 255; NaN gives 0.
uint8_t zimage_pixel_byte(float v);

// The whole image: 8 lh rows of 8 lw pixels, R, G, B bytes per pixel, rows
// top to bottom; written only after every tile is decoded.
void decode_latents_zimage(DiffusionRuntime& rt, const float* latents, int32_t lh, int32_t lw, uint8_t* image);

}  // namespace tembrisol::v2
