// Per-layer readings of a model's configuration: which layers attend through
// a sliding window and how wide, and how many key/value heads a layer has.
#pragma once

#include <cstdint>
#include <string>

#include "model/model.h"

namespace tembrisol::v2 {

// The layer's sliding attention window in tokens, 0 for full attention: the
// model's window when it is non-zero and the layer is marked windowed (or the
// model marks no layers). Throws "attention layer index is out of range" for
// a layer not below block_count.
uint32_t layer_attention_window(const TembrisolV2Model& model, uint32_t layer);

// The key/value heads of layer `layer`: its entry of the per-layer
// attention.head_count_kv array when the model gives one that long, else the
// model's one count.
uint32_t layer_kv_heads(const ArchConfig& config, uint64_t layer);
// Where that count comes from, for refusals: "entry 3 of GGUF key
// qwen35.attention.head_count_kv" ("the missing entry 4 of ..." past a short
// array), or the key itself.
std::string layer_kv_heads_key(const TembrisolV2Model& model, uint64_t layer);

}  // namespace tembrisol::v2
