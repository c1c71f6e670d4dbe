// Diffusion exports: creation, information and release of an image tower,
// the whole text-to-image generation and its three stages one by one.
#include <stdexcept>

#include "capi/guard.h"
#include "diffusion/diffusion_create.h"
#include "diffusion/diffusion_generate.h"
#include "errors/arguments.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;
using tembrisol::v2::capi_swallow;
using tembrisol::v2::check_arguments;

// Packs the three model handles, the target device and the size limits into one request; none of
// them is checked here, so any rejection comes from create_diffusion_runtime, and anything it
// throws is left to capi_guard.
TEMBRISOL_API int tembrisol_v2_diffusion_create(const TembrisolV2Model* text_encoder, const TembrisolV2Model* transformer, const TembrisolV2Model* autoencoder, int32_t device, uint32_t max_width, uint32_t max_height, uint32_t max_prompt_tokens, uint32_t flags, DiffusionRuntime** out) {
  return capi_guard([&] {
    tembrisol::v2::DiffusionCreateRequest request;
    request.text_encoder = text_encoder;
    request.transformer = transformer;
    request.autoencoder = autoencoder;
    request.device = device;
    request.max_width = max_width;
    request.max_height = max_height;
    request.max_prompt_tokens = max_prompt_tokens;
    request.flags = flags;
    // The new runtime reaches the caller only through out, and the 0 below is returned only when
    // this call comes back normally.
    tembrisol::v2::create_diffusion_runtime(request, out);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_diffusion_info(const DiffusionRuntime* runtime, DiffusionInfo* out) {
  return capi_guard([&] {
    // Each pair is a condition and its reason under one shared prefix, and both must be false
    // before *runtime is dereferenced on the next line.
    check_arguments("invalid diffusion info arguments",
                    {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
    tembrisol::v2::fill_diffusion_info(*runtime, out);
    return 0;
  });
}

// Deleting a null pointer does nothing in C++, so destroying a null runtime is harmless; the
// function returns void, so the caller gets no status whatever happens inside capi_swallow.
TEMBRISOL_API void tembrisol_v2_diffusion_destroy(DiffusionRuntime* runtime) {
  // The record's destructor releases the device side first.
  capi_swallow([&] { delete runtime; });
}

TEMBRISOL_API int tembrisol_v2_diffusion_generate(DiffusionRuntime* runtime, const uint32_t* tokens, uint64_t token_count, uint32_t caption_drop, uint32_t width, uint32_t height, uint32_t steps, float shift, uint64_t seed, const float* initial_latents, TembrisolDiffusionProgress progress, void* user, uint8_t* image) {
  return capi_guard([&] {
    // Only runtime, tokens and image are checked; initial_latents, progress and user go into the
    // request exactly as given.
    check_arguments("invalid diffusion generate arguments", {{runtime == nullptr, "the runtime is null"},
                                                             {tokens == nullptr, "tokens is null"},
                                                             {image == nullptr, "image is null"}});
    tembrisol::v2::DiffusionRequest request;
    request.tokens = tokens;
    request.token_count = token_count;
    request.caption_drop = caption_drop;
    request.width = width;
    request.height = height;
    request.steps = steps;
    request.shift = shift;
    request.seed = seed;
    request.initial_latents = initial_latents;
    request.progress = progress;
    request.user = user;
    // The whole generation, from tokens to pixels, runs inside this one call, and the 0 is
    // returned only after it comes back.
    tembrisol::v2::generate_diffusion_image(*runtime, request, image);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_diffusion_encode_text(DiffusionRuntime* runtime, const uint32_t* tokens, uint64_t token_count, float* features, uint64_t capacity) {
  return capi_guard([&] {
    check_arguments("invalid diffusion encode arguments", {{runtime == nullptr, "the runtime is null"},
                                                           {tokens == nullptr, "tokens is null"},
                                                           {features == nullptr, "features is null"}});
    // Nothing here compares token_count with capacity; both numbers are passed through as given.
    tembrisol::v2::diffusion_encode_text(*runtime, tokens, token_count, features, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_diffusion_transformer_step(DiffusionRuntime* runtime, const float* latents, int32_t latent_width, int32_t latent_height, const float* caption, uint64_t caption_tokens, float timestep, float* velocity) {
  return capi_guard([&] {
    check_arguments("invalid diffusion step arguments", {{runtime == nullptr, "the runtime is null"},
                                                         {latents == nullptr, "latents is null"},
                                                         {caption == nullptr, "caption is null"},
                                                         {velocity == nullptr, "velocity is null"}});
    // latent_height is passed before latent_width, which is the reverse of this export's own
    // parameter order, so keep the swap when editing either signature.
    tembrisol::v2::diffusion_transformer_step(*runtime, latents, latent_height, latent_width, caption, caption_tokens,
                                              timestep, velocity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_diffusion_decode_latents(DiffusionRuntime* runtime, const float* latents, int32_t latent_width, int32_t latent_height, uint8_t* image) {
  return capi_guard([&] {
    check_arguments("invalid diffusion decode arguments", {{runtime == nullptr, "the runtime is null"},
                                                           {latents == nullptr, "latents is null"},
                                                           {image == nullptr, "image is null"}});
    // Here too, height goes before width, the reverse of the export's parameter list.
    tembrisol::v2::diffusion_decode_latents(*runtime, latents, latent_height, latent_width, image);
    return 0;
  });
}
