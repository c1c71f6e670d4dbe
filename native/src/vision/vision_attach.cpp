/*
 * Checks and attaches a CLIP projector as the vision tower of a Qwen model, and reports the
 * attached tower's parameters. check_vision_attach checks the arguments and the model.
 * attach_projector then runs the projector checks, re-throwing any failure with the projector's
 * path added. Only after these checks does it take ownership, so a refused projector leaves the
 * model without a tower.
 */
#include "vision/vision_attach.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "errors/arguments.h"
#include "vision/vision_params.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The projector's refusals; the attach adds the projector's path to them.
void check_projector(const TembrisolV2Model& model, const TembrisolV2Model& projector) {
  if (projector.config.architecture != "clip") {
    fail("mmproj architecture is '" + projector.config.architecture + "', not clip");
  }
  const ClipVisionParams& p = projector.vision;
  validate_clip_vision_params(p);
  if (!p.deepstack_layers.empty()) {
    fail("mmproj uses deepstack layers, which this runtime does not inject into the decoder yet");
  }
  // The projector's output width must equal the model's embedding_length.
  if (p.projection_dim != model.config.embedding_length) {
    fail("mmproj projects to " + std::to_string(p.projection_dim) + " but the model is " +
         std::to_string(model.config.embedding_length) + " wide");
  }
  for (const char* name : {"v.patch_embd.weight", "v.position_embd.weight", "mm.0.weight", "mm.2.weight"}) {
    require_mmproj_tensor(projector, name);
  }
  // One fused QKV tensor is required per block, for indices 0 to block_count - 1.
  for (uint32_t i = 0; i < p.block_count; ++i) {
    require_mmproj_tensor(projector, "v.blk." + std::to_string(i) + ".attn_qkv.weight");
  }
}

}  // namespace

void check_vision_attach(const TembrisolV2Model* model, const char* path) {
  // The empty-path test guards against a null path before reading path[0].
  check_arguments("model and mmproj path are required", {{model == nullptr, "the model is null"},
                                                         {path == nullptr, "the path is null"},
                                                         {path != nullptr && path[0] == '\0', "the path is empty"}});
  if (model->vision_model) fail("a vision tower is already attached");
  const std::string& architecture = model->config.architecture;
  // Checking the size first means the model's architecture must begin with all four letters of
  // "qwen": "qwen2" passes, "qwe" fails.
  if (architecture.size() < 4 || architecture.compare(0, 4, "qwen") != 0) {
    fail("vision towers attach to Qwen checkpoints only");
  }
}

void attach_projector(TembrisolV2Model& model, std::unique_ptr<TembrisolV2Model> projector, const char* path) {
  try {
    check_projector(model, *projector);
  } catch (const std::exception& e) {
    // Only std::exception types are caught and re-thrown as runtime_error with the path.
    fail(naming_file(e.what(), path));
  }
  // The move happens only after every check has passed.
  model.vision_model = std::move(projector);
}

void fill_vision_info(const TembrisolV2Model* model, VisionInfo* out) {
  check_arguments("invalid vision info arguments", {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
  // Zeroing first makes a model without a tower report present = 0 and all fields zero.
  std::memset(out, 0, sizeof *out);
  if (!model->vision_model) return;
  const ClipVisionParams& p = model->vision_model->vision;
  out->present = 1;
  out->patch_size = p.patch_size;
  out->spatial_merge_size = p.spatial_merge_size;
  out->embedding_length = p.embedding_length;
  out->projection_dim = p.projection_dim;
  out->block_count = p.block_count;
  out->deepstack_layers = static_cast<uint32_t>(p.deepstack_layers.size());
  out->features_per_token = features_per_token(p);
  // Copies the per-channel normalisation values for the three channels.
  for (int c = 0; c < 3; ++c) {
    out->image_mean[c] = p.image_mean[c];
    out->image_std[c] = p.image_std[c];
  }
}

}  // namespace tembrisol::v2
