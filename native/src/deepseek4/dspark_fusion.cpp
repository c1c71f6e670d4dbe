/*
 * Links the target to the drafter. dspark_encode projects the features the target captured at its
 * target layers (one hidden-width row per target layer, concatenated) through fc.weight. It then
 * normalizes the result with enc.output_norm weights into one fused row. dspark_inject projects
 * such a row to a KV row for every drafter layer, normalizes it and rotates its rotary tail at
 * position cached_tokens. It stores the result in half precision in both the runtime's ring and
 * the decoder layer's window cache. Each inject fills one position and moves cached_tokens on by
 * one, so rows land at consecutive positions in call order.
 */
#include "deepseek4/dspark_fusion.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "deepseek4/norm_rope.h"
#include "errors/arguments.h"
#include "errors/last_error.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

void dspark_encode(const TembrisolV2Model* model, const float* features, uint64_t count, float* out,
                   uint64_t capacity) {
  check_arguments("DSpark encoder arguments are required", {{model == nullptr, "the sidecar is null"},
                                                            {features == nullptr, "features is null"},
                                                            {out == nullptr, "output is null"}});
  if (!is_dspark_sidecar(*model)) fail("not a DFlash/DSpark sidecar");
  const uint64_t H = model->config.embedding_length;
  const uint64_t T = model->config.target_layers.size();
  // The projection takes int widths; a count past them cannot be a real shape.
  if (H == 0 || count != H * T || capacity < H || count > INT_MAX || H > INT_MAX) {
    fail("DSpark encoder feature shape is invalid: feature_count " + std::to_string(count) + " (the sidecar takes " +
         std::to_string(T) + " target layers x the width " + std::to_string(H) + " = " + std::to_string(H * T) +
         "), capacity " + std::to_string(capacity) + " (at least " + std::to_string(H) + ")");
  }
  // The matvec writes H floats of out, and the weighted norm then runs in place on them.
  if (tembrisol_v2_matvec(model, "fc.weight", features, static_cast<int>(count), out, static_cast<int>(H)) != 0) {
    rethrow_last_error("DSpark fusion projection failed");
  }
  const TensorRecord* norm = find_tensor(*model, "enc.output_norm.weight");
  if (norm == nullptr) fail("DSpark encoder norm is missing");
  dspark_weighted_rms_norm(out, H, model->config.layer_norm_rms_epsilon, *model, *norm);
}

void dspark_inject(DsparkRuntime* runtime, const float* row, int width) {
  check_arguments("invalid DSpark injection",
                  {{runtime == nullptr, "the runtime is null"}, {row == nullptr, "row is null"}});
  // The sign is checked first, so the unsigned cast cannot turn a negative width into a match.
  if (width < 0 || static_cast<uint32_t>(width) != runtime->model->config.embedding_length) {
    fail("invalid DSpark injection: width " + std::to_string(width) + " is not the sidecar's width " +
         std::to_string(runtime->model->config.embedding_length));
  }
  // Once context positions are injected, no more are accepted until a reset clears cached_tokens.
  if (runtime->cached_tokens >= runtime->context) {
    fail("DSpark cache is past its context limit: " + std::to_string(runtime->cached_tokens) +
         " tokens cached fill the context of " + std::to_string(runtime->context));
  }
  const TembrisolV2Model& model = *runtime->model;
  const uint32_t p = runtime->cached_tokens;
  // Ring slots are reused: with a window of 128, position 130 overwrites slot 2, which held
  // position 2.
  const uint32_t slot = p % runtime->window;
  const uint32_t W = runtime->kv_width;
  // scratch holds one layer's KV row at a time and is overwritten for every layer.
  float* kv = runtime->scratch.data();
  for (uint32_t L = 0; L < model.config.block_count; ++L) {
    const std::string prefix = "blk." + std::to_string(L) + ".";
    if (tembrisol_v2_matvec(&model, (prefix + "attn_kv.weight").c_str(), row, width, kv, static_cast<int>(W)) != 0) {
      rethrow_last_error("DSpark KV projection failed");
    }
    const TensorRecord* norm = find_tensor(model, prefix + "attn_kv_a_norm.weight");
    if (norm == nullptr) fail("DSpark KV norm is missing");
    dspark_weighted_rms_norm(kv, W, runtime->rms_eps, model, *norm);
    // Only the last rope_dims values are rotated, forward, at position p. create_dspark_runtime
    // keeps kv_width >= rope_dims, so the offset is never negative.
    dspark_rotate(kv + (W - runtime->rope_dims), runtime->rope_dims, p, runtime->rope_base, false);
    Deepseek4Layer& layer = runtime->decoder->layers[L];
    // The ring and the decoder layer's window receive the same half-precision bits at the same
    // slot.
    uint16_t* ring = runtime->kv_cache.data() + (static_cast<uint64_t>(L) * runtime->window + slot) * W;
    uint16_t* window_row = layer.window_cache.data() + static_cast<uint64_t>(slot) * W;
    for (uint32_t j = 0; j < W; ++j) {
      const uint16_t h = f32_to_f16_bits(kv[j]);
      ring[j] = h;
      window_row[j] = h;
    }
    // Every layer's position and the runtime's count both end at p + 1.
    layer.position = p + 1;
  }
  runtime->cached_tokens = p + 1;
}

}  // namespace tembrisol::v2
