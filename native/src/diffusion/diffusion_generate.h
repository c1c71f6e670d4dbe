// Text to image through a diffusion runtime: the checks every request
// passes, the Z-Image flow-matching Euler loop (a Qwen-Image runtime hands
// over to its own loop after the shared checks), and the single-stage entries
// a host can drive itself (caption encoding, one transformer evaluation, the
// latent decode), each choosing its family's stage.
#pragma once

#include <cstdint>
#include <vector>

#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// Called with (user, step, steps) before the first step and after every
// evaluated one; a non-zero return cancels the generation.
using DiffusionProgress = int (*)(void* user, int32_t step, int32_t steps);

// The Z-Image schedule: steps + 1 sigmas, sigma_i = d k / ((k - 1) d + 1)
// with d = 1 - i / (steps - 1) (d = 1 for one step), in f32, then 0. From two
// steps on the last two sigmas are both 0, so the last step is skipped.
std::vector<float> flow_sigma_schedule(int32_t steps, float shift);

struct DiffusionRequest {
  const uint32_t* tokens = nullptr;
  uint64_t token_count = 0;
  uint32_t caption_drop = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t steps = 0;
  float shift = 0.0f;
  uint64_t seed = 0;
  const float* initial_latents = nullptr;  // replaces the seeded noise when given
  DiffusionProgress progress = nullptr;
  void* user = nullptr;
};

// The host memory an image of width x height takes on the way (latents,
// velocity and decoded planes), counted in 64 bits, saturating.
uint64_t diffusion_image_host_bytes(const DiffusionRuntime& rt, uint64_t width, uint64_t height);

// The whole generation into `image` (width x height pixels of the tower's
// image channels), written only by the final decode. Throws the request
// checks' texts, "cancelled", and the stages' texts.
void generate_diffusion_image(DiffusionRuntime& rt, const DiffusionRequest& request, uint8_t* image);

// The caption encoder, with the output capacity checked (in floats).
void diffusion_encode_text(DiffusionRuntime& rt, const uint32_t* tokens, uint64_t count, float* features,
                           uint64_t capacity);

// One transformer evaluation of the runtime's family: velocity for latents of
// latent_h x latent_w, conditioned on caption_rows feature rows at `timestep`.
void diffusion_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                                const float* caption, uint64_t caption_rows, float timestep, float* velocity);

// The family's decode of latents of latent_h x latent_w into image bytes.
void diffusion_decode_latents(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                              uint8_t* image);

}  // namespace tembrisol::v2
