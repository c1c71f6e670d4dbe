// The caption encoder of both diffusion towers: a Qwen3-style decoder stack
// (a plain Qwen3 text model for Z-Image, the text half of a Qwen3-VL model for
// Qwen-Image 2.1) that turns the prompt's token ids into one feature row per
// token. Its final norm and LM head are never loaded: the features are the
// hidden state after the last layer the tower runs, all tokens in one batch
// per layer on the device.
#pragma once

#include <cstdint>
#include <vector>

#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// Copies the text encoder's geometry into rt.caption, refuses an encoder
// that does not fit the tower, builds its rope table and loads every layer
// but the last `dropped_layers` (Z-Image drops one, Qwen-Image none), each in
// its own staging group. `conditioning_width` is the width the transformer
// expects of a caption row; the encoder's hidden width must equal it.
void load_caption_encoder_weights(DiffusionRuntime& rt, uint32_t dropped_layers, int32_t conditioning_width);

// The rotate-half rope frequencies of a head of `head_dim` values: entry i =
// 1 / theta^(2i / head_dim), in doubles.
std::vector<double> caption_rope_frequencies(int32_t head_dim, float theta);

// The workspace the encoder carves for n tokens (fifteen 256-byte aligned
// slices); creation sizes the shared workspace with it too.
uint64_t caption_workspace_bytes(const DiffusionRuntime& rt, uint64_t tokens);

// Writes n x width floats, one row per token, into `output` (host). Throws
// "empty prompt", the prompt-length and vocabulary texts, and the launch,
// streaming and workspace texts of the stages below; `output` is written
// only by the final download.
void encode_diffusion_caption(DiffusionRuntime& rt, const uint32_t* tokens, uint64_t count, float* output);

}  // namespace tembrisol::v2
