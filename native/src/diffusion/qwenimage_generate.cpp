/*
 * Runs text-to-image generation end to end. The caption is encoded once, and the latents are
 * filled from seeded noise or copied from the caller. The sigma schedule comes from the step
 * count, the shift and the latent size. Each step calls the transformer for a velocity and takes
 * an Euler step on the host, and the final latents are decoded into the output bytes. The progress
 * callback is called after encoding and after each step that runs, and can stop the loop by making
 * it throw.
 */
#include "diffusion/qwenimage_generate.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "diffusion/caption_encoder.h"
#include "diffusion/diffusion_noise.h"
#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_step.h"
#include "diffusion/qwenimage_tower.h"

namespace tembrisol::v2 {

namespace {

// A non-zero return from the callback aborts generation by throwing; a null callback is skipped.
void report(DiffusionProgress progress, void* user, int32_t step, int32_t steps) {
  if (progress != nullptr && progress(user, step, steps) != 0) throw std::runtime_error("cancelled");
}

}  // namespace

std::vector<float> qwenimage_sigma_schedule(int32_t steps, float shift, int64_t image_tokens) {
  const int64_t n = steps;
  double k = shift;
  // Written as a negated comparison so that zero, negative and NaN shifts all take the
  // size-dependent value. Example: 64 x 64 latents are 4096 tokens, so mu = 3840 x 0.4 / 7936 +
  // 0.5, about 0.694, and k is about 2.0.
  if (!(shift > 0.0f)) {
    // 0.39999998 is 0.9 - 0.5 in single precision; 7936 = 8192 - 256.
    const float mu = (static_cast<float>(image_tokens) - 256.0f) * 0.39999998f / 7936.0f + 0.5f;
    k = std::exp(static_cast<double>(mu));
  }
  std::vector<double> t(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double dn = static_cast<double>(n);
    // b falls linearly from 1 at i = 0 to 1 / n at the last step, and t = k / (1 / b - 1 + k)
    // shifts it. Example: two steps with shift 1 give t = 1 and 0.5. The stretch (1 - 0.5) / 0.98
    // then turns these into sigmas 1 and 0.02, with 0 appended.
    const double b = n >= 2 ? 1.0 - (1.0 - 1.0 / dn) * static_cast<double>(i) / (dn - 1.0) : 1.0;
    t[static_cast<size_t>(i)] = k / (1.0 / b - 1.0 + k);
  }
  std::vector<float> sigmas(static_cast<size_t>(n) + 1, 0.0f);
  if (n == 1) {
    // One step: the stretch would divide 0 by 0.
    sigmas[0] = static_cast<float>(t[0]);
    return sigmas;
  }
  const double d = 1.0 - static_cast<double>(0.02f);
  const double stretch = (1.0 - t.back()) / d;
  for (int64_t i = 0; i < n; ++i) {
    sigmas[static_cast<size_t>(i)] = static_cast<float>(1.0 - (1.0 - t[static_cast<size_t>(i)]) / stretch);
  }
  return sigmas;
}

void generate_qwenimage(DiffusionRuntime& rt, const uint32_t* tokens, uint64_t n_tokens, uint32_t caption_drop,
                        uint32_t width, uint32_t height, int32_t steps, float shift, uint64_t seed,
                        const float* initial_latents, DiffusionProgress progress, void* user, uint8_t* output) {
  if (!rt.qwen_image) throw std::logic_error("the runtime has no Qwen-Image tower");
  const QwenImage21Tower& tower = *rt.qwen_image;
  const uint64_t caption_width = static_cast<uint64_t>(rt.caption.width);
  std::vector<float> caption(n_tokens * caption_width);
  encode_diffusion_caption(rt, tokens, n_tokens, caption.data());
  report(progress, user, 0, steps);

  const int32_t scale = tower.spatial_scale;
  const int32_t latent_height = static_cast<int32_t>(height) / scale;
  const int32_t latent_width = static_cast<int32_t>(width) / scale;
  const uint64_t count =
      static_cast<uint64_t>(tower.latent_channels) * static_cast<uint64_t>(latent_height) * latent_width;
  std::vector<float> latents(count);
  if (initial_latents != nullptr) {
    std::memcpy(latents.data(), initial_latents, count * sizeof(float));
  } else {
    fill_gaussian_noise(seed, latents.data(), count);
  }
  const std::vector<float> sigmas =
      qwenimage_sigma_schedule(steps, shift, static_cast<int64_t>(latent_height) * latent_width);

  std::vector<float> velocity(count);
  // The first caption_drop encoded rows are skipped; only the remaining n_tokens - caption_drop
  // rows condition the transformer.
  const float* rows = caption.data() + static_cast<uint64_t>(caption_drop) * caption_width;
  const int64_t caption_rows = static_cast<int64_t>(n_tokens - caption_drop);
  for (int32_t i = 0; i < steps; ++i) {
    const float sigma = sigmas[static_cast<size_t>(i)];
    const float next = sigmas[static_cast<size_t>(i) + 1];
    // Equal neighbouring sigmas would give a zero step, so the transformer call is skipped and no
    // progress is reported for that step.
    if (sigma == next) continue;
    qwenimage_transformer_step(rt, latents.data(), latent_height, latent_width, rows, caption_rows, sigma,
                               velocity.data());
    // Euler update latents += (next - sigma) x velocity over all count values. delta is negative
    // because the sigmas fall.
    const float delta = next - sigma;
    for (uint64_t j = 0; j < count; ++j) latents[j] += delta * velocity[j];
    report(progress, user, i + 1, steps);
  }
  decode_latents_qwenimage(rt, latents.data(), latent_height, latent_width, output);
}

}  // namespace tembrisol::v2
