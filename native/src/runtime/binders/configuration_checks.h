// The configuration of a model against itself and its tensor table, checked
// when a runtime is created, before any binder sizes anything from it.
// Refusals name the keys as the model's files spell them and the numbers.
#pragma once

#include "model/config_keys.h"
#include "model/model.h"

namespace tembrisol::v2 {

// The RMS norm epsilon, the rotary base, the expert counts, the vocabulary
// against the tokenizer and the end-of-sequence id, tensors of blocks past
// the block count (the MTP draft block right after the last one is the
// model's) and blocks below it without a tensor.
// `family` leads the refusals ("Qwen" gives "native Qwen ...").
void check_model_configuration(const TembrisolV2Model& model, const char* family);

// Keys of the model's architecture that its GGUF file stores with a type the
// reader does not take (they read as their defaults), named with the type and
// value the file holds.
void check_key_types(const TembrisolV2Model& model, const char* family);

// A rotary base the model gives (`key`, read as `base`): finite and not
// negative; 0 keeps the family's default.
void check_rope_base(const TembrisolV2Model& model, const char* family, ConfigKey key, float base);

// The Qwen hybrids: the layer kinds the configuration states
// (full_attention_interval, config.json layer_types) against the tensors,
// by which a layer with attn_q.weight attends and any other is a gated
// DeltaNet layer.
void check_layer_kinds(const TembrisolV2Model& model, const char* family);

}  // namespace tembrisol::v2
