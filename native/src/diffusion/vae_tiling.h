// Tiled decoding of large latent images, shared by the autoencoders of both
// towers: tiles of at most `tile` x `tile` latents start every `stride`
// latents (cut at the latent edge); each is decoded on its own, blended
// linearly with the tile above and the tile to its left where they overlap,
// and the top-left `keep` pixels of each side are placed into the image.
// The blend keeps the device workspace bounded by one tile whatever the
// image size.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tembrisol::v2 {

struct VaeTiling {
  int32_t tile = 64;       // latents per tile side, at most
  int32_t stride = 48;     // latents between tile starts
  int32_t scale = 8;       // pixels per latent
  int32_t keep = 384;      // pixels kept of each tile side
  int32_t blend = 128;     // pixels blended, at most
  int32_t channels = 3;    // planes of a decoded tile
};

struct VaeTileSpan {
  int32_t start = 0;
  int32_t length = 0;
};

// The tiles along one side of `latents` cells once the image is tiled:
// starts 0, stride, 2 stride, ... below the side, each at most a tile long.
// A side that fits one tile is still cut when the other side is tiled,
// since each tile gives only `keep` pixels of each side to the image.
std::vector<VaeTileSpan> vae_tile_spans(const VaeTiling& tiling, int32_t latents);

// Decodes tile latents (latent_channels x h x w, host) into `channels`
// planes of (h scale) x (w scale) floats (host).
using VaeTileDecoder = std::function<void(const float* latents, int32_t h, int32_t w, float* planes)>;

// The whole image: `channels` planes of (lh scale) x (lw scale) floats.
// Decodes one tile when both sides fit it, else tile by tile, row by row,
// holding the previous tile row for the vertical blends.
void decode_vae_tiles(const VaeTiling& tiling, const float* latents, int32_t latent_channels, int32_t lh, int32_t lw,
                      const VaeTileDecoder& decode, float* planes);

}  // namespace tembrisol::v2
