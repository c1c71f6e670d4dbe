#include "model/config_keys.h"

#include <cstring>

namespace tembrisol::v2 {

namespace {

struct KeyNames {
  ConfigKey key;
  const char* gguf;  // after "<architecture>"; null: a key of its own
  const char* json;
};

// One row per value: the GGUF metadata key and the config.json key.
constexpr KeyNames kKeyNames[] = {
    {ConfigKey::HiddenSize, ".embedding_length", "hidden_size"},
    {ConfigKey::HeadCount, ".attention.head_count", "num_attention_heads"},
    {ConfigKey::VocabSize, nullptr, "vocab_size"},
};

}  // namespace

std::string config_key_name(const TembrisolV2Model& model, ConfigKey key) {
  const ArchConfig& c = model.config;
  for (const KeyNames& row : kKeyNames) {
    if (row.key != key) continue;
    if (std::strcmp(model.format_name(), "safetensors") == 0) {
      return "config.json " + c.config_key_prefix + row.json;
    }
    if (row.gguf != nullptr) return "GGUF key " + c.architecture + row.gguf;
    // GGUF files give the vocabulary as the token list, or now and then as a
    // count of its own.
    return c.vocab_size_from_key ? "GGUF key tokenizer.ggml.vocab_size" : "the length of GGUF key tokenizer.ggml.tokens";
  }
  return "the configuration";
}

}  // namespace tembrisol::v2
