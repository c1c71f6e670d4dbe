// Where a model's own files hold a configuration value, so that a refusal can
// send the host to it: the GGUF metadata key of a GGUF model, the config.json
// key of a checkpoint folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/model.h"

namespace tembrisol::v2 {

enum class ConfigKey {
  HiddenSize,
  HeadCount,
  VocabSize,
  HeadCountKv,
  BlockCount,
  KeyLength,
  KeyLengthSwa,
  RopeDimensionCount,
  RopeDimensionCountSwa,
  FeedForwardLength,
  ExpertFeedForwardLength,
  ExpertSharedFeedForwardLength,
  ExpertCount,
  ExpertUsedCount,
  FullAttentionInterval,
  LayerTypes,
  RmsEpsilon,
  RopeFreqBase,
  RopeFreqBaseSwa,
  EosTokenId,
  SsmConvKernel,
  SsmStateSize,
  SsmGroupCount,
  SsmTimeStepRank,
  SsmInnerSize,
  LinearKeyHeadDim,
  HyperConnectionCount,
  HyperConnectionLowRank,
  IndexerHeadCount,
  IndexerKeyLength,
  PerLayerInputWidth,
  PleConvKernel,
  PleNgramSize,
  PleHeadsPerNgram,
  PleHeadOffsets,
  PleHeadVocabSizes,
  ValueExpertCount,
};

// "GGUF key qwen35.embedding_length", "the length of GGUF key
// tokenizer.ggml.tokens", "config.json text_config.hidden_size": as the file
// spells the key when it gives it.
std::string config_key_name(const TembrisolV2Model& model, ConfigKey key);
// The same for a config.json the model has not been built from yet.
std::string config_json_key_name(const ArchConfig& config, ConfigKey key);
// Whether the model's files give the key (a key given as 0 is given).
bool config_key_given(const TembrisolV2Model& model, ConfigKey key);
// The count the key gives, when the files give it and it is a count.
std::optional<uint64_t> config_key_count(const TembrisolV2Model& model, ConfigKey key);

}  // namespace tembrisol::v2
