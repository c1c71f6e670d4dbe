// The drafter's token heads. A Markov head adds to each block position's
// base logits (computed by the caller, e.g. with the target's LM head) a
// correction that depends on the previous position's token (the anchor for
// the first), and the position's token is their argmax; a confidence head
// scores each position from its hidden row and its Markov state. Positions
// are decided one after another on the calling thread.
#pragma once

#include <cstdint>

#include "model/model.h"

namespace tembrisol::v2 {

// Width of a Markov state row.
inline constexpr uint32_t kDsparkMarkovWidth = 256;

// base_logits and out_logits: b x vocabulary; hidden: b x hidden; out
// confidences and tokens: b each.
void dspark_heads(const TembrisolV2Model* model, const float* base_logits, const float* hidden, int b, int anchor,
                  float* out_logits, float* out_confidences, int32_t* out_tokens);

}  // namespace tembrisol::v2
