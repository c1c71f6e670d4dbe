// The Z-Image diffusion transformer (a ZImageTransformer2DModel checkpoint):
// its loader, which copies the geometry into the runtime, builds the rope
// frequency table and loads the embedders, the final layer and three lists
// of blocks (noise refiner, context refiner, main layers); and one
// evaluation, latents in and velocity out, conditioned on the caption
// features and a time input.
//
// One evaluation patchifies the latents into image tokens, embeds the time,
// the tokens and the caption rows, runs the noise refiner over the image
// rows, the context refiner over the caption rows and the main blocks over
// the joint sequence, and unpatchifies the final layer's image rows. Image
// and caption rows are each padded to a multiple of 32 with learned pad
// tokens (not masked), so attention and GEMM tiles see whole tiles.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// Fills rt.dit from the runtime's transformer model, or throws.
void load_zimage_dit_weights(DiffusionRuntime& rt);

// One block under `prefix` (e.g. "layers.3"), in its own staging group;
// the adaLN modulation linear only with modulation.
ZImageDitBlock load_zimage_dit_block(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                     bool has_modulation);

// The rope frequencies of the three axes in turn: for axis width w, entries
// 1 / theta^(2k / w) for k below w / 2.
std::vector<double> zimage_rope_frequencies(const std::array<int32_t, 3>& axes, float theta);

// Where the rows of one evaluation sit: I image tokens, padded to Ip rows;
// T caption rows, padded to Tp; R = Ip + Tp rows in all.
struct ZImageSequence {
  int32_t grid_h = 0, grid_w = 0;  // the token grid
  int32_t image = 0, image_padded = 0;
  int32_t caption = 0, caption_padded = 0;
  int32_t rows = 0;
};
ZImageSequence zimage_sequence(const DiffusionRuntime& rt, int32_t latent_h, int32_t latent_w, int32_t caption_rows);

// Three ints per row: image token (Tp + 1, grid row, grid column), caption
// row j, pads included, (j + 1, 0, 0), image pad rows (0, 0, 0).
std::vector<int32_t> zimage_positions(const ZImageSequence& s);

// The sinusoidal time embedding: cos of scale t e^(-ln(10000) i / 128) for i
// below 128, then the sines; computed in doubles.
std::vector<float> zimage_timestep_frequencies(float timestep_scale, float t);

// The device workspace of one evaluation over R rows (twenty 256-byte
// aligned slices); creation sizes the shared workspace with it too.
uint64_t dit_workspace_bytes(const DiffusionRuntime& rt, uint64_t rows);

// Latents (C planes of lh x lw) to image tokens of P x P x C values ordered
// by patch row, patch column, channel; and back.
void patchify_latents(const DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                      float* tokens);
void unpatchify_tokens(const DiffusionRuntime& rt, const float* tokens, int32_t latent_h, int32_t latent_w,
                       float* latents);

// One evaluation: latents and caption features (caption_rows x caption
// width) on the host, velocity out (C x lh x lw, written only by the final
// download). Throws "latent sides must be multiples of the patch size",
// "empty caption" and the texts of the launcher, streaming and workspace.
void zimage_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                             const float* caption, uint64_t caption_rows, float t, float* velocity);

}  // namespace tembrisol::v2
