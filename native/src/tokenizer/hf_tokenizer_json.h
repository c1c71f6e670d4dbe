// Reader of a Hugging Face tokenizer.json: byte-level BPE vocabularies only,
// with the pre-tokenizer kind recognised from the split pattern.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/json.h"

namespace tembrisol::v2 {

struct HfTokenizerData {
  std::vector<std::string> tokens;       // text by id
  std::vector<std::string> merges;       // "left right" in rank order
  std::vector<int32_t> token_types;      // 1 normal, 3 special added, 4 other added
  std::string pre_tokenizer_kind;        // a PreTokenizerKind name or empty
};

// Largest token id a tokenizer.json may use; a higher id is a damaged file
// rather than a vocabulary, and would otherwise size the token list.
inline constexpr uint64_t kHfMaxTokenId = (uint64_t{1} << 24) - 1;

// Reads the parsed tokenizer.json; the token list is at least
// `minimum_token_count` long. Throws std::runtime_error on a model that is
// not BPE, an unreadable merge entry or an id above kHfMaxTokenId.
HfTokenizerData read_hf_tokenizer_json(const JsonValue& root, int32_t minimum_token_count);

// The split pattern's regular expression, or "".
std::string hf_pretokenizer_pattern(const JsonValue& pre_tokenizer);

// The kind whose splitter reproduces the pattern, or "".
std::string pretokenizer_from_regex(const std::string& pattern);

}  // namespace tembrisol::v2
