// Where a model's own files hold a configuration value, so that a refusal can
// send the host to it: the GGUF metadata key of a GGUF model, the config.json
// key of a checkpoint folder.
#pragma once

#include <string>

#include "model/model.h"

namespace tembrisol::v2 {

enum class ConfigKey { HiddenSize, HeadCount, VocabSize };

// "GGUF key qwen35.embedding_length", "the length of GGUF key
// tokenizer.ggml.tokens", "config.json text_config.hidden_size".
std::string config_key_name(const TembrisolV2Model& model, ConfigKey key);

}  // namespace tembrisol::v2
