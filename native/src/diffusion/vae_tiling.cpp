/*
 * Decodes a latent image tile by tile through a caller-supplied decoder and stitches the results
 * into one host image. decode_vae_tiles cuts both sides with vae_tile_spans and copies each tile's
 * latents into a host window. It decodes each window into a DecodedTile, blends it with the tile
 * above (held from the previous tile row) and with the tile to its left, and then copies the
 * tile's top-left part into the output. A row's blends run only after the whole row is decoded,
 * left to right, because each blend reads a neighbour that is already blended.
 */
#include "diffusion/vae_tiling.h"

#include <algorithm>

namespace tembrisol::v2 {

namespace {

// One decoded tile: `channels` planes of height x width.
struct DecodedTile {
  int32_t height = 0;
  int32_t width = 0;
  std::vector<float> planes;
  // Planes are channel-major, so element (c, y, x) sits at (c * height + y) * width + x; with
  // height 4 and width 8, element (1, 2, 3) is at 51.
  float& at(int32_t c, int32_t y, int32_t x) {
    return planes[(static_cast<size_t>(c) * static_cast<size_t>(height) + static_cast<size_t>(y)) *
                      static_cast<size_t>(width) +
                  static_cast<size_t>(x)];
  }
};

// tile rows y < e become (1 - y/e) above[height - e + y] + (y/e) tile[y].
void blend_vertical(const VaeTiling& t, DecodedTile& above, DecodedTile& tile) {
  // The band is cut to the shorter tile, so an edge tile of 32 rows blends at most 32 rows. The
  // weight starts at 0 on the top row, which takes above's row height - e, and rises towards 1;
  // with e = 128, row 64 takes half of each. With the defaults, tiles start 48 latents apart and
  // overlap by 16 latents, which is 128 pixels, so above's last e rows cover the same pixels as
  // the tile's first e rows.
  const int32_t e = std::min({t.blend, above.height, tile.height});
  const int32_t width = std::min(above.width, tile.width);
  for (int32_t c = 0; c < t.channels; ++c) {
    for (int32_t y = 0; y < e; ++y) {
      const float w = static_cast<float>(y) / static_cast<float>(e);
      for (int32_t x = 0; x < width; ++x) {
        tile.at(c, y, x) = above.at(c, above.height - e + y, x) * (1.0f - w) + tile.at(c, y, x) * w;
      }
    }
  }
}

void blend_horizontal(const VaeTiling& t, DecodedTile& left, DecodedTile& tile) {
  // The same blend across columns: tile column x < e mixes with the left tile's column left.width
  // - e + x, over every row both tiles have.
  const int32_t e = std::min({t.blend, left.width, tile.width});
  const int32_t height = std::min(left.height, tile.height);
  for (int32_t c = 0; c < t.channels; ++c) {
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < e; ++x) {
        const float w = static_cast<float>(x) / static_cast<float>(e);
        tile.at(c, y, x) = left.at(c, y, left.width - e + x) * (1.0f - w) + tile.at(c, y, x) * w;
      }
    }
  }
}

}  // namespace

// With tile 64 and stride 48, a side of 100 latents gives spans (0, 64), (48, 52) and (96, 4), and
// a side of 50 gives (0, 50) and (48, 2).
std::vector<VaeTileSpan> vae_tile_spans(const VaeTiling& tiling, int32_t latents) {
  std::vector<VaeTileSpan> spans;
  for (int32_t start = 0; start < latents; start += tiling.stride) {
    spans.push_back({start, std::min(tiling.tile, latents - start)});
  }
  return spans;
}

void decode_vae_tiles(const VaeTiling& t, const float* latents, int32_t latent_channels, int32_t lh, int32_t lw,
                      const VaeTileDecoder& decode, float* planes) {
  const size_t image_h = static_cast<size_t>(lh) * static_cast<size_t>(t.scale);
  const size_t image_w = static_cast<size_t>(lw) * static_cast<size_t>(t.scale);
  // A small image skips the window copy and the blends, and the decoder writes straight into the
  // output planes.
  if (lh <= t.tile && lw <= t.tile) {
    decode(latents, lh, lw, planes);
    return;
  }
  const std::vector<VaeTileSpan> rows = vae_tile_spans(t, lh);
  const std::vector<VaeTileSpan> columns = vae_tile_spans(t, lw);
  std::vector<DecodedTile> previous;
  std::vector<float> window;
  size_t written_rows = 0;
  // Rows stop when the spans run out or when written_rows reaches the image height, whichever
  // comes first.
  for (size_t i = 0; i < rows.size() && written_rows < image_h; ++i) {
    std::vector<DecodedTile> current(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) {
      const VaeTileSpan r = rows[i], c = columns[j];
      // The window holds the tile's latents as latent_channels planes of r.length x c.length,
      // copied one row segment at a time from the full latent planes. It is reused and resized for
      // each tile.
      window.resize(static_cast<size_t>(latent_channels) * static_cast<size_t>(r.length) *
                    static_cast<size_t>(c.length));
      for (int32_t ch = 0; ch < latent_channels; ++ch) {
        for (int32_t y = 0; y < r.length; ++y) {
          const float* from = latents + (static_cast<size_t>(ch) * static_cast<size_t>(lh) +
                                         static_cast<size_t>(r.start + y)) *
                                            static_cast<size_t>(lw) +
                              static_cast<size_t>(c.start);
          std::copy(from, from + c.length,
                    window.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(ch) * r.length + y) * c.length));
        }
      }
      DecodedTile& tile = current[j];
      // A decoded tile is scale times its latent span on each side; for example, 52 latents give
      // 416 pixels at scale 8.
      tile.height = r.length * t.scale;
      tile.width = c.length * t.scale;
      tile.planes.resize(static_cast<size_t>(t.channels) * static_cast<size_t>(tile.height) *
                         static_cast<size_t>(tile.width));
      decode(window.data(), r.length, c.length, tile.planes.data());
    }
    // Blended in place, in order: the tile above is already blended both
    // ways, the left one too.
    for (size_t j = 0; j < columns.size(); ++j) {
      // previous[j] is the tile above, because every tile row uses the same column spans and so
      // has the same number of tiles.
      if (i > 0) blend_vertical(t, previous[j], current[j]);
      if (j > 0) blend_horizontal(t, current[j - 1], current[j]);
    }
    // Each tile row gives keep rows, or only what is left of the image. With 100 latent rows (800
    // pixels) and the defaults, the three tile rows give 384, 384 and 32.
    const size_t take_rows = std::min(static_cast<size_t>(t.keep), image_h - written_rows);
    size_t written_columns = 0;
    for (size_t j = 0; j < columns.size() && written_columns < image_w; ++j) {
      DecodedTile& tile = current[j];
      const size_t take_columns = std::min(static_cast<size_t>(t.keep), image_w - written_columns);
      const size_t rows_here = std::min(take_rows, static_cast<size_t>(tile.height));
      const size_t columns_here = std::min(take_columns, static_cast<size_t>(tile.width));
      for (int32_t c = 0; c < t.channels; ++c) {
        for (size_t y = 0; y < rows_here; ++y) {
          const float* from = &tile.at(c, static_cast<int32_t>(y), 0);
          std::copy(from, from + columns_here,
                    planes + (static_cast<size_t>(c) * image_h + written_rows + y) * image_w + written_columns);
        }
      }
      // Columns advance by what was actually copied from this tile, which is less than keep at the
      // right edge.
      written_columns += columns_here;
    }
    written_rows += take_rows;
    // The whole blended row is kept, not just its kept part, because the next row's vertical blend
    // reads its bottom rows.
    previous = std::move(current);
  }
}

}  // namespace tembrisol::v2
