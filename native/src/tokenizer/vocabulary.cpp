/*
 * Derives the tokenizer's lookup tables from tokens, merges and token_types. Each derived table is
 * cleared first, so running it again replaces the tables rather than adding to them.
 */
#include "tokenizer/vocabulary.h"

#include <algorithm>

#include "tokenizer/bpe.h"

namespace tembrisol::v2 {

void build_vocabulary_index(VocabularyIndex& vocab) {
  vocab.merge_ranks.clear();
  vocab.token_ids.clear();
  vocab.control_tokens.clear();

  vocab.merge_ranks.reserve(vocab.merges.size());
  for (size_t r = 0; r < vocab.merges.size(); ++r) {
    // A rule listed twice ends with the rank of its later position.
    vocab.merge_ranks[vocab.merges[r]] = static_cast<int32_t>(r);
  }

  vocab.token_ids.reserve(vocab.tokens.size());
  for (size_t id = 0; id < vocab.tokens.size(); ++id) {
    // A text listed twice keeps its lowest id.
    vocab.token_ids.emplace(vocab.tokens[id], static_cast<uint32_t>(id));
  }

  // token_types may be shorter than tokens; ids past its end are never treated as control tokens.
  const size_t typed = std::min(vocab.tokens.size(), vocab.token_types.size());
  for (size_t id = 0; id < typed; ++id) {
    const int32_t type = vocab.token_types[id];
    if ((type == kTokenTypeControl || type == kTokenTypeUserDefined) && !vocab.tokens[id].empty()) {
      vocab.control_tokens.push_back({vocab.tokens[id], static_cast<int32_t>(id)});
    }
  }
  // Sorting longest first makes encoding prefer the longer of two control tokens that start at the
  // same byte. The order among tokens of equal length is unspecified.
  std::sort(vocab.control_tokens.begin(), vocab.control_tokens.end(),
            [](const ControlToken& a, const ControlToken& b) {
              return a.text.size() > b.text.size();
            });
  // Runs last because it reads the merge_ranks and token_ids built above.
  vocab.bpe_pairs = build_bpe_merge_table(vocab.merges, vocab.merge_ranks, vocab.token_ids);
}

const std::string& vocabulary_token_text(const VocabularyIndex& vocab, uint64_t id) {
  // A function-local static keeps the returned reference valid after the call.
  static const std::string no_text;
  return id < vocab.tokens.size() ? vocab.tokens[static_cast<size_t>(id)] : no_text;
}

}  // namespace tembrisol::v2
