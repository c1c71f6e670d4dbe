/*
 * Turns text into token ids. When the vocabulary's pre-tokenizer kind selects a splitter and the
 * vocabulary has control tokens, every byte position is checked for a control token. A match emits
 * its id directly, and each stretch between matches goes through pre-tokenization and then
 * byte-level BPE per piece. A first-byte index of the control tokens limits each check to tokens
 * that can start at that byte.
 */
#include "tokenizer/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tokenizer/bpe.h"
#include "tokenizer/pretokenizer.h"

namespace tembrisol::v2 {

namespace {

// Consecutive bounds delimit one piece, so piece k is the bytes from bounds[k] up to bounds[k +
// 1], and each piece is BPE-encoded on its own.
void encode_pieces(const VocabularyIndex& vocab, PreTokenizerSplitter splitter, std::string_view text,
                   std::vector<uint64_t>& bounds, std::vector<uint32_t>& ids) {
  pretokenize_bounds(splitter, text, bounds);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    bpe_encode_piece(vocab, text.substr(bounds[k], bounds[k + 1] - bounds[k]), ids);
  }
}

// The control tokens grouped by first byte, each group in list order
// (longest first), so a position is compared only with tokens that can
// match there.
struct ControlTokensByFirstByte {
  // Counts are stored one slot ahead, so after the prefix sum begin[b] is the first slot of byte b
  // and begin[b + 1] is its end. For example, with "<a", "<b" and "x", begin['<'] = 0, begin['<' +
  // 1] = 2 and begin['x' + 1] = 3.
  std::array<uint32_t, 257> begin{};
  std::vector<const ControlToken*> tokens;

  explicit ControlTokensByFirstByte(const std::vector<ControlToken>& list) {
    // Reads text[0] and so relies on non-empty texts, which build_vocabulary_index keeps.
    for (const ControlToken& t : list) ++begin[static_cast<unsigned char>(t.text[0]) + 1];
    for (std::size_t b = 1; b < begin.size(); ++b) begin[b] += begin[b - 1];
    tokens.resize(list.size());
    std::array<uint32_t, 256> fill;
    std::copy(begin.begin(), begin.begin() + 256, fill.begin());
    // Filling in list order keeps each bucket longest first.
    for (const ControlToken& t : list) tokens[fill[static_cast<unsigned char>(t.text[0])]++] = &t;
  }

  const ControlToken* match(std::string_view text, std::size_t pos) const {
    const auto first = static_cast<unsigned char>(text[pos]);
    for (uint32_t k = begin[first]; k < begin[first + 1]; ++k) {
      const std::string& t = tokens[k]->text;
      // Because buckets are longest first, the first hit is the longest token starting at pos.
      if (text.size() - pos >= t.size() && text.compare(pos, t.size(), t) == 0) return tokens[k];
    }
    return nullptr;
  }
};

}  // namespace

void encode_text(const VocabularyIndex& vocab, std::string_view text, std::vector<uint32_t>& ids) {
  const PreTokenizerSplitter splitter = splitter_for_kind(vocab.pre_tokenizer_kind);
  // Without a splitter no control-token scan is done either.
  if (splitter == PreTokenizerSplitter::kNone) {
    bpe_encode_piece(vocab, text, ids);
    return;
  }
  std::vector<uint64_t> bounds;
  if (vocab.control_tokens.empty()) {
    encode_pieces(vocab, splitter, text, bounds, ids);
    return;
  }
  const ControlTokensByFirstByte controls(vocab.control_tokens);
  std::size_t start = 0;
  std::size_t pos = 0;
  // Control tokens may match at any byte, also inside a multi-byte character.
  while (pos < text.size()) {
    const ControlToken* hit = controls.match(text, pos);
    if (hit == nullptr) {
      ++pos;
      continue;
    }
    // Encoding the stretch before the match on its own keeps pre-tokenizer pieces from spanning a
    // control token.
    if (start < pos) encode_pieces(vocab, splitter, text.substr(start, pos - start), bounds, ids);
    ids.push_back(static_cast<uint32_t>(hit->id));
    pos += hit->text.size();
    start = pos;
  }
  if (start < text.size()) encode_pieces(vocab, splitter, text.substr(start), bounds, ids);
}

void pretokenize_bounds(const VocabularyIndex& vocab, std::string_view text, std::vector<uint64_t>& bounds) {
  pretokenize_bounds(splitter_for_kind(vocab.pre_tokenizer_kind), text, bounds);
}

}  // namespace tembrisol::v2
