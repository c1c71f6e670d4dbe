// The configuration of a model against itself and its tensor table, checked
// when a runtime is created, before any binder sizes anything from it.
// Refusals name the keys as the model's files spell them and the numbers.
#pragma once

#include "model/model.h"

namespace tembrisol::v2 {

// The RMS norm epsilon, the expert counts, the vocabulary against the
// tokenizer and the end-of-sequence id, and tensors of blocks past the block
// count (the MTP draft block right after the last one is the model's).
// `family` leads the refusals ("Qwen" gives "native Qwen ...").
void check_model_configuration(const TembrisolV2Model& model, const char* family);

// The Qwen hybrids: the layer kinds the configuration states
// (full_attention_interval, config.json layer_types) against the tensors,
// by which a layer with attn_q.weight attends and any other is a gated
// DeltaNet layer.
void check_layer_kinds(const TembrisolV2Model& model, const char* family);

}  // namespace tembrisol::v2
