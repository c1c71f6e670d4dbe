// A prepared CPU runtime over a tiny text model with a tiny projector
// attached, and the pixels the vision tests feed it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/tiny_model.h"
#include "support/tiny_vision.h"
#include "tembrisol.h"

namespace tembrisol::test {

// The tiny prompts' image placeholder token.
constexpr uint32_t kImagePad = 90;

// The tiny Qwen3.5 text model whose token kImagePad is the image
// placeholder <|image_pad|>, as in a Qwen3-VL vocabulary.
inline TinyModelSpec vision_text_spec() {
  TinyModelSpec spec = tiny_qwen35_dense();
  for (uint32_t i = 0; i <= kImagePad; ++i) spec.token_texts.push_back("t" + std::to_string(i));
  spec.token_texts[kImagePad] = "<|image_pad|>";
  return spec;
}

// Prepared on the CPU backend after the attach (no tower when `tower` is
// null); error() holds the first failure.
class VisionRuntime {
 public:
  // `text_path`: a text model written by the caller; "" writes
  // vision_text_spec().
  VisionRuntime(const TinyVisionSpec* tower, const RuntimeOptions& options, const std::string& name,
                const std::string& text_path = "")
      : scope_(1), model_(text_path.empty() ? write_tiny_model(vision_text_spec(), name + ".gguf") : text_path) {
    if (model_.model == nullptr) return;
    if (tower != nullptr) {
      const std::string path = write_tiny_vision(*tower, name + ".mmproj.gguf");
      if (tembrisol_v2_model_attach_vision(model_.model, path.c_str()) != 0) {
        error_ = tembrisol_v2_last_error();
        return;
      }
    }
    error_ = create_runtime(model_.model, &options, rt_);
    if (error_.empty() && tembrisol_v2_qwen_runtime_prepare(rt_.runtime) != 0) error_ = tembrisol_v2_last_error();
  }
  VisionRuntime(const TinyVisionSpec* tower, uint32_t image_max_tokens, const std::string& name)
      : VisionRuntime(tower, options_with(image_max_tokens), name) {}

  const std::string& error() const { return error_; }
  NativeRuntime& rt() { return *rt_; }
  NativeRuntime* runtime() { return rt_.runtime; }
  TembrisolV2Model* model() { return model_.model; }
  const TembrisolV2Model& projector() const { return *model_.model->vision_model; }

  static RuntimeOptions options_with(uint32_t image_max_tokens) {
    RuntimeOptions o = zero_options();
    o.image_max_tokens = image_max_tokens;
    return o;
  }

 private:
  BackendScope scope_;
  OwnedModel model_;
  OwnedRuntime rt_;
  std::string error_;
};

// A smooth field plus a ripple, already in the normalised range.
inline std::vector<float> test_pixels(uint32_t width, uint32_t height, float phase = 0.0f) {
  std::vector<float> pixels(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        pixels[(static_cast<size_t>(y) * width + x) * 3 + c] =
            std::sin(0.37f * x + 0.23f * y + 1.7f * c + phase) * 0.9f + 0.05f * static_cast<float>(c);
      }
    }
  }
  return pixels;
}

}  // namespace tembrisol::test
