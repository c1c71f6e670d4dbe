// Text to token ids with a model's vocabulary: control tokens matched
// verbatim, the family's pre-tokenizer, then byte-level BPE per piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/vocabulary.h"

namespace tembrisol::v2 {

// Appends the ids of a text. With a pre-tokenizer kind that selects no
// splitter the whole text is one pre-token and control tokens are not
// looked for.
void encode_text(const VocabularyIndex& vocab, std::string_view text, std::vector<uint32_t>& ids);

// Piece bounds of a text by the vocabulary's kind (no control-token scan):
// the start of every piece, then the text length.
void pretokenize_bounds(const VocabularyIndex& vocab, std::string_view text, std::vector<uint64_t>& bounds);

}  // namespace tembrisol::v2
