#include "runtime/layer_window.h"

#include <stdexcept>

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

}  // namespace tembrisol::v2
