// Which layers of a model attend through a sliding window, and how wide.
#pragma once

#include <cstdint>

#include "model/model.h"

namespace tembrisol::v2 {

// The layer's sliding attention window in tokens, 0 for full attention: the
// model's window when it is non-zero and the layer is marked windowed (or the
// model marks no layers). Throws "attention layer index is out of range" for
// a layer not below block_count.
uint32_t layer_attention_window(const TembrisolV2Model& model, uint32_t layer);

}  // namespace tembrisol::v2
