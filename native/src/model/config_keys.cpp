/*
 * Maps each ConfigKey to how a model's files spell it, through one table row per key holding its
 * GGUF name, its config.json name and, per format, the ArchConfig count field it fills.
 * is_checkpoint_folder picks the format; names come first from ArchConfig::given_keys, where the
 * readers record each key they met under the table's lookup name with the text the file used, and
 * are built from the prefix or architecture only for a key not given. config_key_given asks the
 * same map, so a key given as 0 still counts, and config_key_count reads a given key's field
 * through its member pointer.
 */
#include "model/config_keys.h"

namespace tembrisol::v2 {

namespace {

using Field = uint32_t ArchConfig::*;

// Rows are found by a linear walk and the first with the key wins; the two formats may fill
// different fields for one value, as SsmStateSize fills ssm_state_size from GGUF but
// linear_value_head_dim from config.json.
struct KeyNames {
  ConfigKey key;
  // A leading dot: a key under "<architecture>"; otherwise the whole key.
  // Null: no key of that kind. Each is also the name the reader looks the
  // key up by (ArchConfig::given_keys).
  const char* gguf;
  // Null for a key no config.json names, such as ExpertCount; a folder's name for it then reads
  // "the configuration" and config_key_given answers false.
  const char* json;
  Field gguf_field;  // the count the key fills; null: not a count
  // Null while json is set, as for RopeDimensionCount, whose config.json value is a fraction of
  // the head: config_key_count then gives nullopt for a folder even when the key is given.
  Field json_field;
};

// One row per value: the GGUF metadata key and the config.json key.
const KeyNames kKeyNames[] = {
    {ConfigKey::HiddenSize, ".embedding_length", "hidden_size", &ArchConfig::embedding_length,
     &ArchConfig::embedding_length},
    {ConfigKey::HeadCount, ".attention.head_count", "num_attention_heads", &ArchConfig::head_count,
     &ArchConfig::head_count},
    {ConfigKey::VocabSize, nullptr, "vocab_size", &ArchConfig::vocab_size, &ArchConfig::vocab_size},
    {ConfigKey::HeadCountKv, ".attention.head_count_kv", "num_key_value_heads", &ArchConfig::head_count_kv,
     &ArchConfig::head_count_kv},
    {ConfigKey::BlockCount, ".block_count", "num_hidden_layers", &ArchConfig::block_count, &ArchConfig::block_count},
    {ConfigKey::KeyLength, ".attention.key_length", "head_dim", &ArchConfig::key_length, &ArchConfig::key_length},
    {ConfigKey::KeyLengthSwa, ".attention.key_length_swa", nullptr, &ArchConfig::key_length_swa, nullptr},
    // config.json gives a fraction of the head; the count is the product.
    {ConfigKey::RopeDimensionCount, ".rope.dimension_count", "partial_rotary_factor",
     &ArchConfig::rope_dimension_count, nullptr},
    {ConfigKey::RopeDimensionCountSwa, ".rope.dimension_count_swa", nullptr, &ArchConfig::rope_dimension_count_swa,
     nullptr},
    {ConfigKey::FeedForwardLength, ".feed_forward_length", "intermediate_size", &ArchConfig::feed_forward_length,
     &ArchConfig::feed_forward_length},
    {ConfigKey::ExpertFeedForwardLength, ".expert_feed_forward_length", nullptr,
     &ArchConfig::expert_feed_forward_length, nullptr},
    {ConfigKey::ExpertSharedFeedForwardLength, ".expert_shared_feed_forward_length", nullptr,
     &ArchConfig::expert_shared_feed_forward_length, nullptr},
    {ConfigKey::ExpertCount, ".expert_count", nullptr, &ArchConfig::expert_count, nullptr},
    {ConfigKey::ExpertUsedCount, ".expert_used_count", nullptr, &ArchConfig::expert_used_count, nullptr},
    {ConfigKey::FullAttentionInterval, ".full_attention_interval", "full_attention_interval",
     &ArchConfig::full_attention_interval, &ArchConfig::full_attention_interval},
    {ConfigKey::LayerTypes, nullptr, "layer_types", nullptr, nullptr},
    {ConfigKey::RmsEpsilon, ".attention.layer_norm_rms_epsilon", "rms_norm_eps", nullptr, nullptr},
    {ConfigKey::RopeFreqBase, ".rope.freq_base", "rope_theta", nullptr, nullptr},
    {ConfigKey::RopeFreqBaseSwa, ".rope.freq_base_swa", nullptr, nullptr, nullptr},
    {ConfigKey::EosTokenId, "tokenizer.ggml.eos_token_id", "eos_token_id", nullptr, nullptr},
    {ConfigKey::SsmConvKernel, ".ssm.conv_kernel", "linear_conv_kernel_dim", &ArchConfig::ssm_conv_kernel,
     &ArchConfig::ssm_conv_kernel},
    {ConfigKey::SsmStateSize, ".ssm.state_size", "linear_value_head_dim", &ArchConfig::ssm_state_size,
     &ArchConfig::linear_value_head_dim},
    {ConfigKey::SsmGroupCount, ".ssm.group_count", "linear_num_key_heads", &ArchConfig::ssm_group_count,
     &ArchConfig::linear_key_head_count},
    {ConfigKey::SsmTimeStepRank, ".ssm.time_step_rank", "linear_num_value_heads", &ArchConfig::ssm_time_step_rank,
     &ArchConfig::linear_value_head_count},
    {ConfigKey::SsmInnerSize, ".ssm.inner_size", nullptr, &ArchConfig::ssm_inner_size, nullptr},
    {ConfigKey::LinearKeyHeadDim, nullptr, "linear_key_head_dim", nullptr, &ArchConfig::linear_key_head_dim},
    {ConfigKey::HyperConnectionCount, ".hyper_connection.count", nullptr, &ArchConfig::hyper_connection_count,
     nullptr},
    {ConfigKey::HyperConnectionLowRank, ".hyper_connection.low_rank", nullptr,
     &ArchConfig::hyper_connection_low_rank, nullptr},
    {ConfigKey::IndexerHeadCount, ".attention.indexer.head_count", nullptr, &ArchConfig::indexer_head_count, nullptr},
    {ConfigKey::IndexerKeyLength, ".attention.indexer.key_length", nullptr, &ArchConfig::indexer_key_length, nullptr},
    {ConfigKey::PerLayerInputWidth, ".embedding_length_per_layer_input", nullptr,
     &ArchConfig::embedding_length_per_layer_input, nullptr},
    {ConfigKey::PleConvKernel, ".ple.conv_kernel", nullptr, &ArchConfig::ple_conv_kernel, nullptr},
    {ConfigKey::PleNgramSize, ".ple.ngram_size", nullptr, &ArchConfig::ple_ngram_size, nullptr},
    {ConfigKey::PleHeadsPerNgram, ".ple.heads_per_ngram", nullptr, &ArchConfig::ple_heads_per_ngram, nullptr},
    {ConfigKey::PleHeadOffsets, ".ple.head_offsets", nullptr, nullptr, nullptr},
    {ConfigKey::PleHeadVocabSizes, ".ple.head_vocab_sizes", nullptr, nullptr, nullptr},
    {ConfigKey::ValueExpertCount, ".attention.value_expert_count", nullptr, &ArchConfig::value_expert_count, nullptr},
};

// Null for a ConfigKey without a row; each public function below turns that into "the
// configuration", false or nullopt.
const KeyNames* row_of(ConfigKey key) {
  for (const KeyNames& row : kKeyNames) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// The name the readers record the key under in this format; null: none.
const char* lookup_name(const KeyNames& row, bool folder) { return folder ? row.json : row.gguf; }

// The folder spelling: the recorded text when the key was given, else the prefix the folder was
// read with in front of the json name.
std::string json_name(const ArchConfig& c, const KeyNames& row) {
  if (row.json == nullptr) return "the configuration";
  const auto given = c.given_keys.find(row.json);
  if (given != c.given_keys.end()) return given->second;
  // Prefix "text_config." and "hidden_size" give "config.json text_config.hidden_size"; an empty
  // prefix gives "config.json hidden_size".
  return "config.json " + c.config_key_prefix + row.json;
}

}  // namespace

// Always the config.json spelling, since there is no built model yet to say which format it came
// from.
std::string config_json_key_name(const ArchConfig& config, ConfigKey key) {
  const KeyNames* row = row_of(key);
  return row != nullptr ? json_name(config, *row) : "the configuration";
}

std::string config_key_name(const TembrisolV2Model& model, ConfigKey key) {
  const ArchConfig& c = model.config;
  const KeyNames* row = row_of(key);
  if (row == nullptr) return "the configuration";
  // A folder's keys are named by their config.json spelling even when the row also has a GGUF
  // name.
  if (is_checkpoint_folder(model)) return json_name(c, *row);
  // VocabSize has no GGUF row name; vocab_size_from_key is set by whichever of
  // tokenizer.ggml.tokens and tokenizer.ggml.vocab_size the reader met last.
  if (key == ConfigKey::VocabSize) {
    // GGUF files give the vocabulary as the token list, or now and then as a
    // count of its own.
    return c.vocab_size_from_key ? "GGUF key tokenizer.ggml.vocab_size"
                                 : "the length of GGUF key tokenizer.ggml.tokens";
  }
  // A config.json-only key, such as LinearKeyHeadDim, has no GGUF spelling.
  if (row->gguf == nullptr) return "the configuration";
  // Given keys are found under the table's name, the ending for architecture keys, and carry the
  // file's full name, such as "GGUF key qwen35.block_count".
  const auto given = c.given_keys.find(row->gguf);
  if (given != c.given_keys.end()) return given->second;
  // Not given: an ending is prefixed by the architecture, so "qwen35" and ".block_count" give
  // "GGUF key qwen35.block_count"; a whole name such as tokenizer.ggml.eos_token_id stands as it
  // is.
  return row->gguf[0] == '.' ? "GGUF key " + c.architecture + row->gguf : std::string("GGUF key ") + row->gguf;
}

bool config_key_given(const TembrisolV2Model& model, ConfigKey key) {
  const KeyNames* row = row_of(key);
  if (row == nullptr) return false;
  const bool folder = is_checkpoint_folder(model);
  // A GGUF vocabulary counts as given through either the token list or the count key, each
  // recorded under its own exact name.
  if (key == ConfigKey::VocabSize && !folder) {
    return model.config.given_keys.count("tokenizer.ggml.tokens") != 0 ||
           model.config.given_keys.count("tokenizer.ggml.vocab_size") != 0;
  }
  // A null name means this format has no such key, so it is never given there.
  const char* name = lookup_name(*row, folder);
  return name != nullptr && model.config.given_keys.count(name) != 0;
}

std::optional<uint64_t> config_key_count(const TembrisolV2Model& model, ConfigKey key) {
  const KeyNames* row = row_of(key);
  if (row == nullptr || !config_key_given(model, key)) return std::nullopt;
  // The field for the model's format, which can differ between formats or be null in one of them.
  const Field field = is_checkpoint_folder(model) ? row->json_field : row->gguf_field;
  if (field == nullptr) return std::nullopt;
  // Reads what ArchConfig holds at the call, widened to 64 bits; for a GGUF model read by
  // read_gguf the completion rules may already have replaced a field such as key_length.
  return model.config.*field;
}

}  // namespace tembrisol::v2
