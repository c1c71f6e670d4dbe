/*
 * Validates diffusion requests and runs them. generate_diffusion_image checks a request against
 * the runtime's limits and the host's physical memory, then hands a Qwen-Image runtime to its own
 * loop or runs the Z-Image loop here. The Z-Image loop encodes the caption, seeds or copies the
 * latents, takes flow-matching Euler steps over flow_sigma_schedule and decodes. The single-stage
 * entries check their own arguments and host memory, then pick the family's stage by whether
 * rt.qwen_image is set. Every failure is thrown as std::runtime_error with a text meant for the
 * host.
 */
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
#include "diffusion/qwenimage_tower.h"
#include "diffusion/zimage_dit.h"
#include "diffusion/zimage_vae.h"
#include "errors/arguments.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"

namespace tembrisol::v2 {

namespace {

// Z-Image decodes 8 pixels per latent; its sides are multiples of 16 (two
// latents per transformer patch), Qwen-Image's of 32.
constexpr uint32_t kZImageLatentScale = 8;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A non-zero return from the callback becomes a "cancelled" throw, so generation stops at that
// report point and the final decode that writes the image never runs.
void report(DiffusionProgress progress, void* user, int32_t step, int32_t steps) {
  if (progress != nullptr && progress(user, step, steps) != 0) fail("cancelled");
}

uint64_t latent_scale(const DiffusionRuntime& rt) {
  return rt.qwen_image ? static_cast<uint64_t>(rt.qwen_image->spatial_scale) : kZImageLatentScale;
}

// The host arrays of a request on latent_h x latent_w latents: latents and
// velocity, the latent row order the transformer reads, and the decoded
// float planes.
uint64_t latent_host_bytes(const DiffusionRuntime& rt, uint64_t latent_h, uint64_t latent_w) {
  // The Z-Image family fixes three image channels; Qwen-Image takes both counts from its own
  // runtime.
  const uint64_t channels = rt.qwen_image ? rt.qwen_image->latent_channels : rt.dit.latent_channels;
  const uint64_t image_channels = rt.qwen_image ? rt.qwen_image->image_channels : 3;
  const uint64_t scale = latent_scale(rt);
  const uint64_t latents = bytes_product({channels, latent_h, latent_w, sizeof(float)});
  // Decoded planes are image_channels x (latent_h x scale) x (latent_w x scale) floats; e.g.
  // Z-Image at 128 x 128 latents needs 3 x 1024 x 1024 x 4 = 12,582,912 bytes.
  const uint64_t planes = bytes_product({image_channels, latent_h, scale, latent_w, scale, sizeof(float)});
  // Three equal latent-sized arrays are counted: the latents, the velocity and the transformer's
  // row order.
  return bytes_sum({latents, latents, latents, planes});
}

void check_latent_memory(const DiffusionRuntime& rt, int32_t latent_h, int32_t latent_w, uint64_t caption_rows,
                         const char* request) {
  // A caption row's position triple and its row of the transformer's input
  // order, on the host.
  const uint64_t caption_bytes = bytes_product({caption_rows, 4 * sizeof(int32_t)});
  std::string what = std::string(request) + " of " + std::to_string(latent_w) + " x " + std::to_string(latent_h) +
                     " latents";
  if (caption_rows != 0) what += " and " + std::to_string(caption_rows) + (caption_rows == 1 ? " caption row" : " caption rows");
  // A decode passes 0 caption rows, so only the latent arrays and planes are weighed against
  // physical memory.
  check_memory_need("diffusion runtime", what,
                    bytes_sum({latent_host_bytes(rt, static_cast<uint64_t>(latent_h), static_cast<uint64_t>(latent_w)),
                               caption_bytes}),
                    physical_memory());
}

std::string latent_sides_text(int32_t latent_h, int32_t latent_w) {
  return std::to_string(latent_w) + " x " + std::to_string(latent_h) + " latents (latent_width x latent_height) given";
}

// A prompt past the tower's limit, before anything is sized from it.
void check_prompt_tokens(const DiffusionRuntime& rt, uint64_t tokens) {
  // This runs before anything is sized from the count, so an oversized token count never reaches
  // the caption allocation.
  if (tokens > rt.max_prompt_tokens) {
    fail("prompt has " + std::to_string(tokens) + " tokens; the tower allows " + std::to_string(rt.max_prompt_tokens) +
         " (max_prompt_tokens of tembrisol_v2_diffusion_create)");
  }
}

// The checks both families share, in the order hosts see their texts.
void check_request(const DiffusionRuntime& rt, const DiffusionRequest& q) {
  const std::string size = std::to_string(q.width) + " x " + std::to_string(q.height);
  // This check comes first and also catches an empty prompt: with token_count 0, any caption_drop
  // (even 0) fails here, with the extra hint.
  if (q.caption_drop >= q.token_count) {
    fail("caption_drop covers the whole prompt: caption_drop " + std::to_string(q.caption_drop) + " of " +
         std::to_string(q.token_count) + " tokens" +
         (q.token_count == 0 ? " (the prompt is empty: token_count is 0)" : ""));
  }
  check_prompt_tokens(rt, q.token_count);
  // For example, a width of 1008 passes for Z-Image (63 x 16) but fails for Qwen-Image, since 1008
  // / 32 is not whole.
  const uint32_t multiple = rt.qwen_image ? 32 : 16;
  if (q.width == 0 || q.height == 0 || q.width % multiple != 0 || q.height % multiple != 0) {
    fail("width and height must be positive multiples of " + std::to_string(multiple) + ": " + size + " given");
  }
  if (q.width > rt.max_width || q.height > rt.max_height) {
    fail("image exceeds the tower's " + std::to_string(rt.max_width) + "x" + std::to_string(rt.max_height) +
         " limit (--image-max-size): " + size + " given; the limit is max_width x max_height of "
         "tembrisol_v2_diffusion_create");
  }
  if (q.steps == 0) fail("steps must be positive");
  // The callback and the schedules count steps in signed 32 bits.
  if (q.steps > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    fail("steps must be at most " + std::to_string(std::numeric_limits<int32_t>::max()));
  }
  // This is the last check, made once the sides are known valid; it weighs the image's host arrays
  // against physical memory.
  check_memory_need("diffusion runtime", "an image of " + size, diffusion_image_host_bytes(rt, q.width, q.height),
                    physical_memory());
}

void generate_zimage(DiffusionRuntime& rt, const DiffusionRequest& q, uint8_t* image) {
  // check_request has already capped steps at INT32_MAX, so this cast keeps the value.
  const int32_t steps = static_cast<int32_t>(q.steps);
  const uint64_t caption_width = static_cast<uint64_t>(rt.caption.width);
  // Each token gets one row of caption.width floats; caption_drop is 0 here, so every token
  // becomes a row.
  std::vector<float> caption(q.token_count * caption_width);
  encode_diffusion_caption(rt, q.tokens, q.token_count, caption.data());
  // Step 0 is reported after the caption is encoded and before any transformer call, so a callback
  // can cancel before the loop.
  report(q.progress, q.user, 0, steps);

  // Sides are multiples of 16, so these divisions are exact and the latent sides are even; e.g.
  // 1024 x 768 pixels give 128 x 96 latents.
  const int32_t latent_h = static_cast<int32_t>(q.height / kZImageLatentScale);
  const int32_t latent_w = static_cast<int32_t>(q.width / kZImageLatentScale);
  const uint64_t count = static_cast<uint64_t>(rt.dit.latent_channels) * static_cast<uint64_t>(latent_h) *
                         static_cast<uint64_t>(latent_w);
  std::vector<float> latents(count, 0.0f);
  std::vector<float> velocity(count, 0.0f);
  if (q.initial_latents != nullptr) {
    // Given latents must hold count floats; they replace the seeded noise entirely, and the seed
    // goes unused.
    std::memcpy(latents.data(), q.initial_latents, count * sizeof(float));
  } else {
    fill_gaussian_noise(q.seed, latents.data(), count);
  }
  // The schedule has steps + 1 entries, so the index j + 1 below stays in range.
  const std::vector<float> sigmas = flow_sigma_schedule(steps, q.shift);
  for (int32_t j = 0; j < steps; ++j) {
    const float s = sigmas[static_cast<size_t>(j)];
    const float next = sigmas[static_cast<size_t>(j) + 1];
    // Equal neighbours would give a zero update. From two steps on, the last pair is 0, 0, so the
    // final transformer call is skipped and its step is never reported.
    if (s == next) continue;
    // The transformer takes its timestep as 1 - sigma, so the first step of a schedule that starts
    // at sigma 1 passes 0.
    zimage_transformer_step(rt, latents.data(), latent_h, latent_w, caption.data(), q.token_count, 1.0f - s,
                            velocity.data());
    const float delta = next - s;
    // This is an Euler update on the flow: delta is usually negative because sigmas fall, and each
    // latent moves by -delta times its velocity.
    for (uint64_t i = 0; i < count; ++i) latents[i] = latents[i] - delta * velocity[i];
    report(q.progress, q.user, j + 1, steps);
  }
  decode_latents_zimage(rt, latents.data(), latent_h, latent_w, image);
}

}  // namespace

uint64_t diffusion_image_host_bytes(const DiffusionRuntime& rt, uint64_t width, uint64_t height) {
  const uint64_t scale = latent_scale(rt);
  return latent_host_bytes(rt, height / scale, width / scale);
}

std::vector<float> flow_sigma_schedule(int32_t steps, float shift) {
  std::vector<float> sigmas;
  sigmas.reserve(static_cast<size_t>(steps) + 1);
  const float k = shift;
  for (int32_t i = 0; i < steps; ++i) {
    // Here d runs linearly from 1 at i = 0 to 0 at i = steps - 1, and the steps < 2 case avoids
    // dividing by zero. For example, with steps 3 and shift 3, d = 1, 0.5, 0 give sigmas 1, 0.75,
    // 0, and then the appended 0.
    const float d = steps < 2 ? 1.0f : 1.0f - static_cast<float>(i) / static_cast<float>(steps - 1);
    // The shift map keeps 1 at 1 and 0 at 0 and bends the middle values toward 1 when k > 1.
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
  // Z-Image conditions on every token, so it refuses any drop rather than ignoring it.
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
  // The width-0 test avoids a division by zero, and comparing against capacity / width avoids
  // overflowing count x width. For example, with width 2560 and capacity 10000, 3 tokens pass and
  // 4 fail.
  if (width == 0 || count > capacity / width) {
    fail("diffusion encode output buffer is too small: " + std::to_string(count) + " tokens of " +
         std::to_string(width) + " floats, the buffer holds " + std::to_string(capacity));
  }
  encode_diffusion_caption(rt, tokens, count, features);
}

void diffusion_transformer_step(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                                const float* caption, uint64_t caption_rows, float timestep, float* velocity) {
  if (rt.qwen_image) {
    if (latent_h <= 0 || latent_w <= 0) {
      fail("latent height and width must be positive: " + latent_sides_text(latent_h, latent_w));
    }
  } else {
    const int32_t patch = rt.dit.patch;
    // Z-Image latents are cut into patch x patch tiles, so both sides must divide by the patch;
    // Qwen-Image only needs positive sides.
    if (latent_h <= 0 || latent_w <= 0 || latent_h % patch != 0 || latent_w % patch != 0) {
      fail("latent sides must be multiples of the patch size: " + latent_sides_text(latent_h, latent_w) +
           ", the patch size is " + std::to_string(patch) + " and sides are positive");
    }
  }
  // An empty caption is refused before the memory check and the family's stage run.
  if (caption_rows == 0) fail("empty caption: caption_tokens is 0");
  check_latent_memory(rt, latent_h, latent_w, caption_rows, "a transformer step");
  if (rt.qwen_image) {
    qwenimage_transformer_step(rt, latents, latent_h, latent_w, caption, static_cast<int64_t>(caption_rows), timestep,
                               velocity);
    return;
  }
  zimage_transformer_step(rt, latents, latent_h, latent_w, caption, caption_rows, timestep, velocity);
}

void diffusion_decode_latents(DiffusionRuntime& rt, const float* latents, int32_t latent_h, int32_t latent_w,
                              uint8_t* image) {
  if (latent_h <= 0 || latent_w <= 0) {
    fail(std::string(rt.qwen_image ? "latent height and width must be positive: " : "latent sides must be positive: ") +
         latent_sides_text(latent_h, latent_w));
  }
  check_latent_memory(rt, latent_h, latent_w, 0, "a decode");
  if (rt.qwen_image) {
    decode_latents_qwenimage(rt, latents, latent_h, latent_w, image);
    return;
  }
  decode_latents_zimage(rt, latents, latent_h, latent_w, image);
}

}  // namespace tembrisol::v2
