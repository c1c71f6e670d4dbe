// Text to image with a Qwen-Image 2.1 tower: encode the whole prompt, drop a
// chosen number of leading caption rows, start from seeded Gaussian noise
// (or the caller's latents), run a flow-matching Euler loop over the
// Qwen-Image schedule with one transformer step per step, and decode.
#pragma once

#include <cstdint>
#include <vector>

#include "diffusion/diffusion_generate.h"
#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// steps + 1 sigmas from 1 down to 0. The shift is the given one when above
// 0, else e^mu with mu rising linearly from 0.5 at 256 image tokens to 0.9
// at 8192; the shifted ramp is then stretched so that its last value is
// 0.02 (not with a single step, whose schedule is [1, 0]), and 0 appended.
std::vector<float> qwenimage_sigma_schedule(int32_t steps, float shift, int64_t image_tokens);

// The whole generation into `output`: height rows of width pixels,
// out_channels bytes each. The
// arguments were checked by the caller: caption_drop below n_tokens, sides
// positive multiples of 32 within the tower's limits, steps positive.
// Throws "cancelled" when the callback asks; the output is then untouched.
void generate_qwenimage(DiffusionRuntime& rt, const uint32_t* tokens, uint64_t n_tokens, uint32_t caption_drop,
                        uint32_t width, uint32_t height, int32_t steps, float shift, uint64_t seed,
                        const float* initial_latents, DiffusionProgress progress, void* user, uint8_t* output);

}  // namespace tembrisol::v2
