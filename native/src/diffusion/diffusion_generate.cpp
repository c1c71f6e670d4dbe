#include "diffusion/diffusion_generate.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "diffusion/caption_encoder.h"
#include "diffusion/diffusion_noise.h"
#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_generate.h"
#include "diffusion/qwenimage_step.h"
#include "diffusion/zimage_dit.h"
#include "diffusion/zimage_vae.h"
#include "errors/arguments.h"

namespace tembrisol::v2 {

namespace {

// Z-Image decodes 8 pixels per latent; its sides are multiples of 16 (two
// latents per transformer patch), Qwen-Image's of 32.
constexpr uint32_t kZImageLatentScale = 8;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

void report(DiffusionProgress progress, void* user, int32_t step, int32_t steps) {
  if (progress != nullptr && progress(user, step, steps) != 0) fail("cancelled");
}

// The checks both families share, in the order hosts see their texts.
void check_request(const DiffusionRuntime& rt, const DiffusionRequest& q) {
  const std::string size = std::to_string(q.width) + " x " + std::to_string(q.height);
  if (q.caption_drop >= q.token_count) {
    fail("caption_drop covers the whole prompt: caption_drop " + std::to_string(q.caption_drop) + " of " +
         std::to_string(q.token_count) + " tokens");
  }
  const uint32_t multiple = rt.qwen_image ? 32 : 16;
  if (q.width == 0 || q.height == 0 || q.width % multiple != 0 || q.height % multiple != 0) {
    fail("width and height must be positive multiples of " + std::to_string(multiple) + ": " + size + " given");
  }
  if (q.width > rt.max_width || q.height > rt.max_height) {
    fail("image exceeds the tower's " + std::to_string(rt.max_width) + "x" + std::to_string(rt.max_height) +
         " limit (--image-max-size): " + size + " given");
  }
  if (q.steps == 0) fail("steps must be positive");
  // The callback and the schedules count steps in signed 32 bits.
  if (q.steps > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    fail("steps must be at most " + std::to_string(std::numeric_limits<int32_t>::max()));
  }
}

void generate_zimage(DiffusionRuntime& rt, const DiffusionRequest& q, uint8_t* image) {
  const int32_t steps = static_cast<int32_t>(q.steps);
  const uint64_t caption_width = static_cast<uint64_t>(rt.caption.width);
  std::vector<float> caption(q.token_count * caption_width);
  encode_diffusion_caption(rt, q.tokens, q.token_count, caption.data());
  report(q.progress, q.user, 0, steps);

  const int32_t latent_h = static_cast<int32_t>(q.height / kZImageLatentScale);
  const int32_t latent_w = static_cast<int32_t>(q.width / kZImageLatentScale);
  const uint64_t count = static_cast<uint64_t>(rt.dit.latent_channels) * static_cast<uint64_t>(latent_h) *
                         static_cast<uint64_t>(latent_w);
  std::vector<float> latents(count, 0.0f);
  std::vector<float> velocity(count, 0.0f);
  if (q.initial_latents != nullptr) {
    std::memcpy(latents.data(), q.initial_latents, count * sizeof(float));
  } else {
    fill_gaussian_noise(q.seed, latents.data(), count);
  }
  const std::vector<float> sigmas = flow_sigma_schedule(steps, q.shift);
  for (int32_t j = 0; j < steps; ++j) {
    const float s = sigmas[static_cast<size_t>(j)];
    const float next = sigmas[static_cast<size_t>(j) + 1];
    if (s == next) continue;
    zimage_transformer_step(rt, latents.data(), latent_h, latent_w, caption.data(), q.token_count, 1.0f - s,
                            velocity.data());
    const float delta = next - s;
    for (uint64_t i = 0; i < count; ++i) latents[i] = latents[i] - delta * velocity[i];
    report(q.progress, q.user, j + 1, steps);
  }
  decode_latents_zimage(rt, latents.data(), latent_h, latent_w, image);
}

}  // namespace

std::vector<float> flow_sigma_schedule(int32_t steps, float shift) {
  std::vector<float> sigmas;
  sigmas.reserve(static_cast<size_t>(steps) + 1);
  const float k = shift;
  for (int32_t i = 0; i < steps; ++i) {
    const float d = steps < 2 ? 1.0f : 1.0f - static_cast<float>(i) / static_cast<float>(steps - 1);
    sigmas.push_back((d * k) / ((k - 1.0f) * d + 1.0f));
  }
  sigmas.push_back(0.0f);
  return sigmas;
}

void generate_diffusion_image(DiffusionRuntime& rt, const DiffusionRequest& q, uint8_t* image) {
  check_request(rt, q);
  if (rt.qwen_image) {
    // 0 or below asks the schedule for its own shift; an infinite one would
    // make every sigma NaN.
    if (!std::isfinite(q.shift)) fail("shift must be finite: shift is " + float_text(q.shift));
    generate_qwenimage(rt, q.tokens, q.token_count, q.caption_drop, q.width, q.height, static_cast<int32_t>(q.steps),
                       q.shift, q.seed, q.initial_latents, q.progress, q.user, image);
    return;
  }
  if (q.caption_drop != 0) {
    fail("this image model conditions on the whole prompt: caption_drop is " + std::to_string(q.caption_drop));
  }
  // A shift of 0 or below (or not a number) turns the schedule into NaN
  // latents and a blank image.
  if (!(q.shift > 0.0f) || !std::isfinite(q.shift)) fail("shift must be positive: shift is " + float_text(q.shift));
  generate_zimage(rt, q, image);
}

void diffusion_encode_text(DiffusionRuntime& rt, const uint32_t* tokens, uint64_t count, float* features,
                           uint64_t capacity) {
  const uint64_t width = static_cast<uint64_t>(rt.caption.width);
  if (width == 0 || count > capacity / width) {
    fail("diffusion encode output buffer is too small: " + std::to_string(count) + " tokens of " +
         std::to_string(width) + " floats, the buffer holds " + std::to_string(capacity));
  }
  encode_diffusion_caption(rt, tokens, count, features);
}

void diffusion_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                                const float* caption, uint64_t caption_rows, float timestep, float* velocity) {
  if (rt.qwen_image) {
    qwenimage_transformer_step(rt, latents, latent_h, latent_w, caption, static_cast<int64_t>(caption_rows), timestep,
                               velocity);
    return;
  }
  zimage_transformer_step(rt, latents, latent_h, latent_w, caption, caption_rows, timestep, velocity);
}

void diffusion_decode_latents(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                              uint8_t* image) {
  if (rt.qwen_image) {
    decode_latents_qwenimage(rt, latents, latent_h, latent_w, image);
    return;
  }
  decode_latents_zimage(rt, latents, latent_h, latent_w, image);
}

}  // namespace tembrisol::v2
