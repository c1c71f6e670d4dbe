// The tokenizer tables every opened model carries: token texts by id, merge
// rules by rank, token types and the pre-tokenizer name, plus the lookup
// structures derived from them when the model is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tembrisol::v2 {

// A token recognised verbatim in input text before pre-tokenization.
struct ControlToken {
  std::string text;  // bytes of the token as stored in the vocabulary
  int32_t id = 0;
};

// GGUF token types the tokenizer acts on: tokens of both are recognised
// verbatim in input text (user-defined ones are the non-special added
// tokens of a tokenizer, such as "<think>").
constexpr int32_t kTokenTypeControl = 3;
constexpr int32_t kTokenTypeUserDefined = 4;

struct BpeMergeTable;

struct VocabularyIndex {
  // Token text by id, in the byte-level alphabet. An id past the end of
  // this list has no text: read ids through vocabulary_token_text.
  std::vector<std::string> tokens;
  // Merge rules by rank ("left right"); rank 0 merges first.
  std::vector<std::string> merges;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::unordered_map<std::string, uint32_t> token_ids;
  // Pre-tokenizer name ("qwen35", "llama-bpe", ...); empty selects none.
  std::string pre_tokenizer_kind;
  // GGUF numbering: 1 normal, 2 unknown, 3 control, 4 user-defined,
  // 5 unused, 6 byte. May be shorter than tokens.
  std::vector<int32_t> token_types;
  // Control and user-defined tokens with non-empty text, longest text first.
  std::vector<ControlToken> control_tokens;
  // The merges keyed by the token ids of their sides (see tokenizer/bpe.h).
  std::shared_ptr<const BpeMergeTable> bpe_pairs;
};

// Rebuilds merge_ranks, token_ids, control_tokens and bpe_pairs from tokens,
// merges and token_types. Safe to run again on the same tables.
void build_vocabulary_index(VocabularyIndex& vocab);

// The text of a token id, or an empty text for an id the token list does not
// hold. A model's declared vocab_size may exceed the list (a larger
// tokenizer.ggml.vocab_size, or non-string entries dropped from the list), so
// every id-to-text lookup goes through here rather than indexing tokens.
const std::string& vocabulary_token_text(const VocabularyIndex& vocab, uint64_t id);

}  // namespace tembrisol::v2
