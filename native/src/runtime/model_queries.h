// Questions a Qwen host asks of a model handle alone: whether it is a Qwen
// checkpoint the runtime can take, a token's vocabulary text, and a token's
// row of the embedding table.
#pragma once

#include <cstdint>

#include "model/model.h"

namespace tembrisol::v2 {

// "invalid model handle", "model architecture is not Qwen" or "Qwen config
// is incomplete".
void validate_qwen_model(const TembrisolV2Model* model);

// The token's text as the vocabulary stores it (the byte-level alphabet of
// BPE vocabularies) and a NUL.
void copy_token_text(const TembrisolV2Model* model, uint32_t token, char* buffer, uint64_t capacity);

// One row of the token-embedding table decoded to f32.
void read_token_embedding(const TembrisolV2Model* model, uint32_t token, float* out, uint64_t capacity);

}  // namespace tembrisol::v2
