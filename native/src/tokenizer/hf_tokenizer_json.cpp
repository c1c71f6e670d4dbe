/*
 * Turns a parsed tokenizer.json into token texts, token types, merge strings and a pre-tokenizer
 * kind, and rejects any model that is not BPE. read_hf_tokenizer_json first walks the vocabulary
 * and the added tokens only to find the largest id, throwing on one above kHfMaxTokenId, and sizes
 * the lists from that id. A second walk then fills the lists, so every id it writes to was already
 * checked. Merges given as strings or as two-element arrays both come out as one "left right"
 * string, and the kind comes from fragments of the split regex.
 */
#include "tokenizer/hf_tokenizer_json.h"

#include <algorithm>
#include <stdexcept>

#include "tokenizer/vocabulary.h"

namespace tembrisol::v2 {

namespace {

// Bounding each id here also bounds count, and with it the allocation made before any text is
// stored.
uint64_t checked_token_id(const JsonValue& value) {
  const uint64_t id = json_uint(value, 0);
  if (id > kHfMaxTokenId) {
    throw std::runtime_error("token id " + std::to_string(id) + " in tokenizer.json is out of range");
  }
  return id;
}

// Returns a reference, so the fallback is a function-level static that outlives the call.
const std::string& string_or_empty(const JsonValue& value) {
  static const std::string empty;
  return value.kind == JsonKind::String ? value.string_value : empty;
}

const std::string& regex_of(const JsonValue& step) {
  return string_or_empty(json_member(json_member(step, "pattern"), "Regex"));
}

}  // namespace

HfTokenizerData read_hf_tokenizer_json(const JsonValue& root, int32_t minimum_token_count) {
  const JsonValue& model = json_member(root, "model");
  const std::string& type = string_or_empty(json_member(model, "type"));
  if (type != "BPE") {
    throw std::runtime_error("unsupported HF tokenizer model \"" + type + "\" (only byte-level BPE is supported)");
  }

  const JsonValue& vocab = json_member(model, "vocab");
  const JsonValue& added = json_member(root, "added_tokens");
  // Zero or a negative minimum sets no floor. Example: minimum 10, largest vocab id 5 and an added
  // token with id 12 give count 13.
  uint64_t count = minimum_token_count > 0 ? static_cast<uint64_t>(minimum_token_count) : 0;
  if (count > kHfMaxTokenId + 1) {
    throw std::runtime_error("vocabulary size " + std::to_string(count) + " is out of range");
  }
  if (vocab.kind == JsonKind::Object) {
    for (const auto& [text, id] : vocab.members) count = std::max(count, checked_token_id(id) + 1);
  }
  const uint64_t added_count = added.kind == JsonKind::Array ? added.elements.size() : 0;
  for (uint64_t k = 0; k < added_count; ++k) {
    count = std::max(count, checked_token_id(json_member(added.elements[k], "id")) + 1);
  }

  HfTokenizerData data;
  // Ids named by neither source keep empty text and type 1.
  data.tokens.assign(count, std::string());
  data.token_types.assign(count, 1);
  if (vocab.kind == JsonKind::Object) {
    // Members come in ascending byte order; of two keys with one id the
    // later wins.
    for (const auto& [text, id] : vocab.members) data.tokens[json_uint(id, 0)] = text;
  }
  // An added token with the same id as a vocabulary entry replaces that entry's text and type.
  for (uint64_t k = 0; k < added_count; ++k) {
    const JsonValue& token = added.elements[k];
    const uint64_t id = json_uint(json_member(token, "id"), 0);
    data.tokens[id] = string_or_empty(json_member(token, "content"));
    const JsonValue& special = json_member(token, "special");
    // Added tokens that are not special are user-defined: still matched
    // verbatim in input text, as the tokenizer they come from does.
    data.token_types[id] = (special.kind == JsonKind::Bool && special.bool_value) ? kTokenTypeControl
                                                                                  : kTokenTypeUserDefined;
  }

  const JsonValue& merges = json_member(model, "merges");
  // An empty object is treated like no merges; a non-empty one is rejected.
  if (merges.kind == JsonKind::Object && !merges.members.empty()) {
    throw std::runtime_error("unrecognised merge entry in tokenizer.json");
  }
  if (merges.kind == JsonKind::Array) {
    data.merges.reserve(merges.elements.size());
    for (const JsonValue& entry : merges.elements) {
      if (entry.kind == JsonKind::String) {
        data.merges.push_back(entry.string_value);
      } else if (entry.kind == JsonKind::Array && entry.elements.size() == 2) {
        // Example: ["a", "b"] becomes "a b"; a side that is not a string becomes empty text.
        data.merges.push_back(string_or_empty(entry.elements[0]) + " " + string_or_empty(entry.elements[1]));
      } else {
        throw std::runtime_error("unrecognised merge entry in tokenizer.json");
      }
    }
  }

  data.pre_tokenizer_kind = pretokenizer_from_regex(hf_pretokenizer_pattern(json_member(root, "pre_tokenizer")));
  return data;
}

// The step's own Regex wins; otherwise the first step in a pretokenizers array that has one.
// Anything else yields the empty string.
std::string hf_pretokenizer_pattern(const JsonValue& pre_tokenizer) {
  if (const std::string& own = regex_of(pre_tokenizer); !own.empty()) return own;
  const JsonValue& steps = json_member(pre_tokenizer, "pretokenizers");
  if (steps.kind == JsonKind::Array) {
    for (const JsonValue& step : steps.elements) {
      if (const std::string& pattern = regex_of(step); !pattern.empty()) return pattern;
    }
  }
  return std::string();
}

std::string pretokenizer_from_regex(const std::string& pattern) {
  auto has = [&](const char* part) { return pattern.find(part) != std::string::npos; };
  // Qwen-style patterns are recognised by their case-insensitive contraction group.
  if (has("(?i:'s|'t|'re|'ve|'m|'ll|'d)")) {
    // Words of letters only ("\p{L}+", as in Qwen2 and Qwen3) or of letters
    // and marks ("[\p{L}\p{M}]+"): the two split marked scripts differently.
    return has("\\p{M}") ? "qwen35" : "qwen2";
  }
  // Only the three-digit number class tells llama4 apart from llama-bpe; a pattern matching no
  // fragment gives no kind.
  if (has("(?i:[sdmt]|ll|ve|re)")) return has("\\p{N}{1,3}") ? "llama4" : "llama-bpe";
  return std::string();
}

}  // namespace tembrisol::v2
