// The Qwen-Image 2.1 autoencoder decode: latents are de-normalised with the
// per-channel statistics, decoded in tiles of at most 32 x 32 latents that
// overlap by 8 and are blended linearly at the seams, and turned into
// interleaved 8-bit pixels of the autoencoder's out_channels.
#pragma once

#include <cstdint>

#include "diffusion/qwenimage_tower.h"
#include "diffusion/vae_tiling.h"

namespace tembrisol::v2 {

// The largest activation (floats) a tile of h x w latents needs: the
// latents themselves, and every up block's output before and after its
// upsampler.
uint64_t qwenimage_vae_max_elements(const DiffusionRuntime& rt, int64_t height, int64_t width);

// The tile decoder's twelve regions for a tile of h x w latents.
uint64_t qwenimage_vae_workspace_bytes(const DiffusionRuntime& rt, int64_t height, int64_t width);

// The decoder over one tile of de-normalised latents (z_dim planes of h x w)
// into out_channels host planes of (h x s) x (w x s) floats.
void decode_vae_tile_qwenimage(DiffusionRuntime& rt, const float* latents, int32_t height, int32_t width,
                               float* planes);

// The Qwen-Image tiling: tiles of at most 32 latents every 24, s pixels
// per latent, (s - 4) x 32 pixels kept of each tile side (its stride), seams
// blended over at most 128 pixels, out_channels planes.
VaeTiling qwenimage_vae_tiling(const DiffusionRuntime& rt);

// The decoded planes (channels x pixel rows x pixel columns) as bytes,
// pixel-major with the channels interleaved: values clamped to [-1, 1] (NaN
// to -1), mapped to (v x 0.5 + 0.5) x 255 and rounded halves away from zero.
void qwenimage_planes_to_bytes(const float* planes, int32_t channels, int64_t pixels, uint8_t* output);

// The whole decode of z_dim planes of H x W normalised latents into H x s
// rows of W x s pixels; `output` is written only after every tile decoded.
void decode_latents_qwenimage(DiffusionRuntime& rt, const float* latents, int32_t height, int32_t width,
                              uint8_t* output);

}  // namespace tembrisol::v2
