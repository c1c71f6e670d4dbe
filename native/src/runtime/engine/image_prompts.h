// Images inside prompts: a task submitted with images carries their pixels;
// its admission turns them into spans of the prompt; the prefill encodes
// each image the first time its rows are needed, keeps the embeddings on the
// device for the task, and writes them over the hidden rows of the image's
// placeholder tokens. The vision tower itself (vision/) knows nothing of
// runtimes: the runtime hands it its tower state, model and main stream.
#pragma once

#include <cstdint>

#include "runtime/engine/engine_task.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Body of tembrisol_v2_qwen_task_submit_vision: checks and copies the images
// into the request, then submits it as any task.
uint64_t submit_vision_task(NativeRuntime* rt, TaskRequest request, const ImageInput* images, uint64_t image_count);

// At admission, before the prompt meets the slots: sorts the images by
// position and forms their spans (inside the prompt, disjoint). Returns at
// once once checked or without images; a refusal leaves the task unchecked.
void validate_image_spans(NativeRuntime& rt, EngineTask& task);

// The vision encoder on the runtime's tower and main stream.
void encode_image(NativeRuntime& rt, const float* pixels, uint32_t width, uint32_t height, float* out,
                  uint64_t capacity);

// Body of tembrisol_v2_qwen_vision_encode.
void vision_encode(NativeRuntime* rt, const float* pixels, uint32_t width, uint32_t height, float* out,
                   uint64_t capacity);

// Encodes image `index` and keeps its embeddings on the device, level-major;
// nothing when they are there already. The image's pixels are released.
void upload_image_embeddings(NativeRuntime& rt, EngineTask& task, uint64_t index);

// Encodes every image of the task being prefilled whose span meets positions
// [first, first + rows), before the forward pass touches the sequence.
void ensure_image_rows(NativeRuntime& rt, uint64_t first, uint64_t rows);

// Writes (or with `add`, adds) level `level` of the embedding rows of every
// image meeting positions [first, first + rows) over the hidden rows of those
// positions (hidden row 0 is position `first`), on the stream.
void overlay_image_rows(NativeRuntime& rt, float* hidden, uint64_t first, uint64_t rows, uint32_t level, bool add,
                        void* stream);

}  // namespace tembrisol::v2
