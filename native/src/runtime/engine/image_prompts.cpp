/*
 * Checks image inputs against the prompt and the vision tower, then supplies each image's encoded
 * rows to prefill. submit_vision_task validates sides, spans and placeholder tokens, copies the
 * pixels into the request and hands it to submit_engine_task. At admission, validate_image_spans
 * sorts the images by position, builds one ImageSpan per image, refuses overlaps and resets the
 * per-image device blocks. During prefill, ensure_image_rows and overlay_image_rows work on
 * rt.engine.prompt_owner. An image is encoded and uploaded the first time its span touches a row
 * range, and its pixel copy is then released. The uploaded rows for one level are then copied
 * over, or added onto, the hidden rows.
 */
#include "runtime/engine/image_prompts.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/arguments.h"
#include "runtime/image_positions.h"
#include "runtime/native_runtime.h"
#include "vision/vision_encoder.h"
#include "vision/vision_grid.h"
#include "vision/vision_params.h"

namespace tembrisol::v2 {

namespace {

// Every refusal in this file is a std::runtime_error carrying its text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Null when the runtime, its model or the model's vision model is missing. This tests attachment
// only, not rt.vision.ready.
const ClipVisionParams* attached_tower(const NativeRuntime* rt) {
  if (rt == nullptr || rt->model == nullptr || !rt->model->vision_model) return nullptr;
  return &rt->model->vision_model->vision;
}

// The token whose run holds an image's place in a prompt.
constexpr const char* kImagePlaceholder = "<|image_pad|>";

// Why a runtime has no tower to encode with, for the refusals' texts.
std::string missing_tower_reason(const NativeRuntime& rt) {
  // The checks run in order, so the text names the first missing step: no tower attached, then no
  // prepare, then a prepare made before the attach.
  if (rt.model == nullptr || !rt.model->vision_model) {
    return "the model has none (attach its projector with tembrisol_v2_model_attach_vision, then prepare a runtime)";
  }
  if (rt.phase.prepared == 0) {
    return "the runtime is not prepared yet (tembrisol_v2_qwen_runtime_prepare loads the tower attached before it)";
  }
  return "the runtime was prepared before tembrisol_v2_model_attach_vision (prepare a runtime after the attach)";
}

// Every token of the image's span is the placeholder; else the refusal says
// what the prompt holds there.
void check_placeholders(const TembrisolV2Model& model, const uint32_t* prompt, uint64_t index, uint64_t position,
                        uint64_t tokens) {
  // The placeholder's id comes from the model's vocabulary. A vocabulary without it refuses every
  // image.
  const auto found = model.vocabulary.token_ids.find(kImagePlaceholder);
  if (found == model.vocabulary.token_ids.end()) {
    fail(std::string("the prompt carries images but the model's vocabulary has no ") + kImagePlaceholder +
         " token to hold their places");
  }
  const uint32_t pad = found->second;
  // first_other starts at `tokens`, meaning none found, and keeps the first offset that is not the
  // placeholder for the message. Example: 4 tokens holding pad, pad, X, pad give held 3 and
  // first_other 2.
  uint64_t held = 0, first_other = tokens;
  for (uint64_t j = 0; j < tokens; ++j) {
    if (prompt[position + j] == pad) {
      ++held;
    } else if (first_other == tokens) {
      first_other = j;
    }
  }
  if (held == tokens) return;
  fail("image " + std::to_string(index) + " does not lie on image placeholder tokens: it takes " +
       std::to_string(tokens) + " tokens from position " + std::to_string(position) + ", and the prompt holds " +
       kImagePlaceholder + " (token " + std::to_string(pad) + ") at " + std::to_string(held) + " of them (position " +
       std::to_string(position + first_other) + " holds token " + std::to_string(prompt[position + first_other]) +
       "); put one " + kImagePlaceholder + " per image token there");
}

// The span overlaps positions [first, first + rows).
bool meets(const ImageSpan& span, uint64_t first, uint64_t rows) {
  // Half-open overlap. A span starting at 10 with count 4 meets first 12 rows 5 (10 < 17 and 12 <
  // 14) but not first 14 (14 < 14 fails).
  return span.start < first + rows && first < span.start + span.count;
}

}  // namespace

void encode_image(NativeRuntime& rt, const float* pixels, uint32_t width, uint32_t height, float* out,
                  uint64_t capacity) {
  // Encoding needs a tower loaded into this runtime, not only one attached to the model.
  if (!rt.vision.ready) fail("no vision tower is attached to this runtime: " + missing_tower_reason(rt));
  const TembrisolV2Model* tower = rt.model != nullptr ? rt.model->vision_model.get() : nullptr;
  encode_image(rt.vision, tower, rt.streams.main_stream, pixels, width, height, out, capacity);
}

void vision_encode(NativeRuntime* rt, const float* pixels, uint32_t width, uint32_t height, float* out,
                   uint64_t capacity) {
  check_arguments("invalid vision encode arguments", {{rt == nullptr, "the runtime is null"},
                                                     {pixels == nullptr, "the pixels are null"},
                                                     {out == nullptr, "out is null"}});
  encode_image(*rt, pixels, width, height, out, capacity);
}


uint64_t submit_vision_task(NativeRuntime* rt, TaskRequest request, const ImageInput* images, uint64_t image_count) {
  if (image_count > 0 && images == nullptr) {
    fail("image array is null: image_count is " + std::to_string(image_count));
  }
  if (image_count > 0) {
    const ClipVisionParams* p = attached_tower(rt);
    if (p == nullptr) {
      fail("the prompt carries images but no vision tower is attached" +
           (rt == nullptr ? std::string() : ": " + missing_tower_reason(*rt)));
    }
    const uint64_t u = merge_unit(*p);
    request.images.reserve(image_count);
    for (uint64_t i = 0; i < image_count; ++i) {
      const ImageInput& in = images[i];
      // Each side must be a positive multiple of the merge unit u, so the token count below
      // divides exactly.
      if (in.pixels == nullptr || in.width == 0 || in.height == 0 || in.width % u != 0 || in.height % u != 0) {
        fail("image sides must be positive multiples of " + std::to_string(u) + ": image " + std::to_string(i) +
             (in.pixels == nullptr ? " has no pixels"
                                   : " is " + std::to_string(in.width) + " x " + std::to_string(in.height)));
      }
      // Sides below 2^32 keep the token count within 64 bits; the prompt
      // bound then also bounds the pixel count copied below.
      const uint64_t tokens = (in.width / u) * (in.height / u);
      if (!image_span_fits(in.position, tokens, request.prompt_count)) {
        fail("image tokens run past the end of the prompt: image " + std::to_string(i) + " takes " +
             std::to_string(tokens) + " tokens from position " + std::to_string(in.position) +
             " of a prompt of " + std::to_string(request.prompt_count));
      }
      // A null prompt is refused with the task's other arguments below.
      if (request.prompt != nullptr) check_placeholders(*rt->model, request.prompt, i, in.position, tokens);
      TaskImage image;
      // Three floats per pixel are copied, so the caller's array must hold width x height x 3
      // values.
      image.pixels.assign(in.pixels, in.pixels + static_cast<uint64_t>(in.width) * in.height * 3);
      image.width = in.width;
      image.height = in.height;
      image.position = in.position;
      image.image_id = in.image_id;
      request.images.push_back(std::move(image));
    }
  }
  if (rt == nullptr) fail("invalid native Qwen task arguments: the runtime is null");
  return submit_engine_task(*rt, std::move(request));
}

void validate_image_spans(NativeRuntime& rt, EngineTask& task) {
  // images_checked makes repeat calls return at once, and a task without images is never checked.
  if (task.images_checked || task.images.empty()) return;
  if (!rt.vision.ready) {
    fail("the prompt carries images but no vision tower is attached: " + missing_tower_reason(rt));
  }
  const ClipVisionParams& p = rt.model->vision_model->vision;
  task.embedding_levels = vision_levels(p);
  // Sorting by position lets the overlap test compare each span with its predecessor only. The
  // stable sort keeps submission order among equal positions.
  std::stable_sort(task.images.begin(), task.images.end(),
                   [](const TaskImage& a, const TaskImage& b) { return a.position < b.position; });
  task.image_spans.clear();
  // Blocks of an earlier admission were freed with the device they lived on.
  task.image_embeddings.assign(task.images.size(), nullptr);
  task.image_embedding_bytes.assign(task.images.size(), 0);
  const uint64_t prompt = task.prompt.size();
  for (const TaskImage& image : task.images) {
    const ResizeGrid g = smart_resize_grid(p, image.width, image.height, 1, kMaxImageTokens);
    // A grid that differs from the given sides means the image would need resizing, which is
    // refused rather than done.
    if (g.width != image.width || g.height != image.height) {
      fail("image sides must be multiples of the merged patch");
    }
    ImageSpan span;
    span.start = image.position;
    span.count = g.tokens;
    // Rows and columns are counted in merged patches, that is patch counts divided by
    // spatial_merge_size.
    span.rows = g.patch_rows / p.spatial_merge_size;
    span.columns = g.patch_columns / p.spatial_merge_size;
    span.image_id = image.image_id;
    if (!image_span_fits(span.start, span.count, prompt)) fail("image tokens run past the end of the prompt");
    if (!task.image_spans.empty()) {
      const ImageSpan& previous = task.image_spans.back();
      // A span starting before the previous one ends overlaps it. Equal starts also fail, since
      // count is positive.
      if (span.start < previous.start + previous.count) fail("image token spans overlap");
    }
    task.image_spans.push_back(span);
  }
  task.images_checked = 1;
}

// Encoding is lazy and done once per image. A block already uploaded makes this a no-op.
void upload_image_embeddings(NativeRuntime& rt, EngineTask& task, uint64_t index) {
  if (task.image_embeddings.at(index) != nullptr) return;
  const ClipVisionParams& p = rt.model->vision_model->vision;
  const TaskImage& image = task.images.at(index);
  const ImageSpan& span = task.image_spans.at(index);
  // Pixels are released once the block is uploaded, so a missing block with released pixels cannot
  // be encoded again.
  if (image.pixels.size() != static_cast<uint64_t>(image.width) * image.height * 3) {
    fail("image pixels were released before the image was encoded");
  }
  const uint64_t tokens = span.count, features = features_per_token(p), proj = p.projection_dim;
  std::vector<float> encoded(tokens * features);
  encode_image(rt, image.pixels.data(), image.width, image.height, encoded.data(), encoded.size());

  // Token-major to level-major: level L of token j at (L x tokens + j) x proj.
  const uint32_t levels = task.embedding_levels;
  std::vector<float> rows(encoded.size());
  for (uint32_t level = 0; level < levels; ++level) {
    for (uint64_t j = 0; j < tokens; ++j) {
      // Example with 2 levels and 3 tokens: level 1 of token 2 is read from 2 x features + proj
      // and written at (1 x 3 + 2) x proj = 5 x proj.
      std::copy_n(encoded.data() + j * features + level * proj, proj, rows.data() + (level * tokens + j) * proj);
    }
  }
  const uint64_t bytes = rows.size() * sizeof(float);
  void* block = nullptr;
  if (tembrisol_gpu_alloc(bytes, &block) != 0 || block == nullptr) fail("image embedding device allocation failed");
  if (tembrisol_gpu_upload_sync(block, rows.data(), bytes) != 0) {
    // The block is freed on a failed upload so that no device memory is left unowned.
    tembrisol_gpu_free(block);
    fail("image embedding upload failed");
  }
  // The task now owns the block and its size.
  task.image_embeddings[index] = block;
  task.image_embedding_bytes[index] = bytes;
  // Swapping with an empty vector releases the pixel storage itself, not only its contents.
  std::vector<float>().swap(task.images[index].pixels);
}

// Uploads the embeddings of every span that meets the range ahead of the overlay. It does nothing
// when no task owns the prompt.
void ensure_image_rows(NativeRuntime& rt, uint64_t first, uint64_t rows) {
  EngineTask* task = rt.engine.prompt_owner;
  if (task == nullptr) return;
  for (uint64_t i = 0; i < task->image_spans.size(); ++i) {
    if (meets(task->image_spans[i], first, rows)) upload_image_embeddings(rt, *task, i);
  }
}

// `level` selects which level-major block of the image rows is used. `add` accumulates onto the
// hidden rows instead of overwriting them, both on `stream`.
void overlay_image_rows(NativeRuntime& rt, float* hidden, uint64_t first, uint64_t rows, uint32_t level, bool add,
                        void* stream) {
  EngineTask* task = rt.engine.prompt_owner;
  if (task == nullptr) {
    // Image rows of the live sequence with no task to supply them: running
    // the placeholder token's embedding instead would be silently wrong.
    for (const ImageSpan& span : rt.sequence.slot_images) {
      if (meets(span, first, rows)) fail("image row overlay failed");
    }
    return;
  }
  const uint64_t width = rt.model->config.embedding_length;
  for (uint64_t i = 0; i < task->image_spans.size(); ++i) {
    const ImageSpan& span = task->image_spans[i];
    if (!meets(span, first, rows)) continue;
    upload_image_embeddings(rt, *task, i);
    const uint64_t proj = rt.model->vision_model->vision.projection_dim;  // equals width (checked at the attach)
    // The overlap of the span with the requested rows. Example: span start 10, count 4, with first
    // 12, rows 5 gives from 12 and to 14. The source is then (level x 4 + 2) x proj floats in, the
    // target is hidden row 0, and 2 x width values move.
    const uint64_t from = std::max(first, span.start);
    const uint64_t to = std::min(first + rows, span.start + span.count);
    const float* source = static_cast<const float*>(task->image_embeddings[i]) +
                          (static_cast<uint64_t>(level) * span.count + (from - span.start)) * proj;
    float* target = hidden + (from - first) * width;
    const uint64_t values = (to - from) * width;
    if (add) {
      int32_t n = static_cast<int32_t>(values);
      void* args[] = {&target, &source, &n};
      // 256 threads per block, with the block count rounded up and capped at 4096.
      const uint32_t grid = static_cast<uint32_t>(std::min<uint64_t>((values + 255) / 256, 4096));
      if (tembrisol_gpu_launch_named("vision_add_rows", grid, 1, 256, 0, stream, args) != 0) {
        fail("image row accumulate failed");
      }
    } else if (tembrisol_gpu_copy_device(target, source, values * sizeof(float), stream) != 0) {
      fail("image row overlay failed");
    }
  }
}

}  // namespace tembrisol::v2
