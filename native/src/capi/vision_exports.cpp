// Vision tower exports: attaching a projector to a model, its geometry, the
// grid fit of an image size, and encoding an image on a prepared runtime.
#include <memory>

#include "capi/guard.h"
#include "runtime/engine/image_prompts.h"
#include "tembrisol.h"
#include "vision/vision_attach.h"
#include "vision/vision_grid.h"

using tembrisol::v2::capi_guard;

// Checks the arguments, opens the projector file as a model of its own through the public open
// export, then hands that model to attach_projector.
TEMBRISOL_API int tembrisol_v2_model_attach_vision(TembrisolV2Model* model, const char* mmproj_path) {
  return capi_guard([&] {
    tembrisol::v2::check_vision_attach(model, mmproj_path);
    TembrisolV2Model* opened = nullptr;
    // A nonzero status from the open export is turned back into an exception carrying the last
    // error under this prefix.
    if (tembrisol_v2_model_open(mmproj_path, &opened) != 0) tembrisol::v2::rethrow_last_error("failed to open mmproj");
    // The unique_ptr takes ownership of the opened model, so it is released by whoever holds it
    // after attach_projector, including when attach_projector throws.
    tembrisol::v2::attach_projector(*model, std::unique_ptr<TembrisolV2Model>(opened), mmproj_path);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_vision_info(const TembrisolV2Model* model, VisionInfo* out) {
  return capi_guard([&] {
    tembrisol::v2::fill_vision_info(model, out);
    return 0;
  });
}

// Fills out with the grid fit of a width x height image between min_tokens and max_tokens.
TEMBRISOL_API int tembrisol_v2_vision_resize(const TembrisolV2Model* model, uint32_t width, uint32_t height, uint32_t min_tokens, uint32_t max_tokens, VisionResize* out) {
  return capi_guard([&] {
    tembrisol::v2::vision_resize(model, width, height, min_tokens, max_tokens, out);
    return 0;
  });
}

// Encodes the float pixels of the image on the prepared runtime into out, bounded by capacity.
TEMBRISOL_API int tembrisol_v2_qwen_vision_encode(NativeRuntime* runtime, const float* pixels, uint32_t width, uint32_t height, float* out, uint64_t capacity) {
  return capi_guard([&] {
    tembrisol::v2::vision_encode(runtime, pixels, width, height, out, capacity);
    return 0;
  });
}
