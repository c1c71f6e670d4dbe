/*
 * Reads per-layer facts out of a model's architecture config: whether a layer attends through the
 * sliding window, how many key/value heads it has, and which config entry that head count came
 * from, for error messages.
 */
#include "runtime/layer_window.h"

#include <stdexcept>

#include "model/config_keys.h"

namespace tembrisol::v2 {

uint32_t layer_attention_window(const TembrisolV2Model& model, uint32_t layer) {
  const ArchConfig& c = model.config;
  if (layer >= c.block_count) throw std::runtime_error("attention layer index is out of range");
  if (c.sliding_window == 0) return 0;
  const auto& marks = c.sliding_window_layers;
  if (marks.empty()) return c.sliding_window;
  // A layer past a short mark list counts as unmarked.
  return layer < marks.size() && marks[layer] != 0 ? c.sliding_window : 0;
}

uint32_t layer_kv_heads(const ArchConfig& config, uint64_t layer) {
  const auto& per_layer = config.head_count_kv_per_layer;
  return layer < per_layer.size() ? per_layer[layer] : config.head_count_kv;
}

std::string layer_kv_heads_key(const TembrisolV2Model& model, uint64_t layer) {
  const std::string key = config_key_name(model, ConfigKey::HeadCountKv);
  const uint64_t entries = model.config.head_count_kv_per_layer.size();
  // The bare key is named when the model has no per-layer array, or when a layer past a short
  // array falls back to a non-zero head_count_kv. With head_count_kv 0 that fallback yields
  // nothing, so the text names the missing entry instead.
  if (entries == 0 || (layer >= entries && model.config.head_count_kv != 0)) return key;
  return std::string(layer >= entries ? "the missing entry " : "entry ") + std::to_string(layer) + " of " + key;
}

}  // namespace tembrisol::v2
