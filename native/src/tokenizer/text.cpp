#include "tokenizer/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "capi/arguments.h"
#include "model/model.h"
#include "tokenizer/bpe.h"
#include "tokenizer/pretokenizer.h"

namespace tembrisol::v2 {

namespace {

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
  std::array<uint32_t, 257> begin{};
  std::vector<const ControlToken*> tokens;

  explicit ControlTokensByFirstByte(const std::vector<ControlToken>& list) {
    for (const ControlToken& t : list) ++begin[static_cast<unsigned char>(t.text[0]) + 1];
    for (std::size_t b = 1; b < begin.size(); ++b) begin[b] += begin[b - 1];
    tokens.resize(list.size());
    std::array<uint32_t, 256> fill;
    std::copy(begin.begin(), begin.begin() + 256, fill.begin());
    for (const ControlToken& t : list) tokens[fill[static_cast<unsigned char>(t.text[0])]++] = &t;
  }

  const ControlToken* match(std::string_view text, std::size_t pos) const {
    const auto first = static_cast<unsigned char>(text[pos]);
    for (uint32_t k = begin[first]; k < begin[first + 1]; ++k) {
      const std::string& t = tokens[k]->text;
      if (text.size() - pos >= t.size() && text.compare(pos, t.size(), t) == 0) return tokens[k];
    }
    return nullptr;
  }
};

}  // namespace

void encode_text(const VocabularyIndex& vocab, std::string_view text, std::vector<uint32_t>& ids) {
  const PreTokenizerSplitter splitter = splitter_for_kind(vocab.pre_tokenizer_kind);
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

std::vector<std::string> pretokenize_by_kind(const TembrisolV2Model& model, std::string_view text) {
  return pretokenize_by_kind(model.vocabulary.pre_tokenizer_kind, text);
}

int tokenize_text(const TembrisolV2Model* model, const char* text, uint32_t* ids, uint64_t capacity,
                  uint64_t* count) {
  check_arguments("invalid tokenize arguments", {{model == nullptr, "the model is null"},
                                                 {text == nullptr, "the text is null"},
                                                 {count == nullptr, "count is null"}});
  std::vector<uint32_t> out;
  encode_text(model->vocabulary, text, out);
  // The count goes out first so that a caller learns the size it needs.
  *count = out.size();
  if (ids == nullptr || capacity < out.size()) {
    throw std::runtime_error("token output buffer is too small: the text gives " + std::to_string(out.size()) +
                             " tokens, the buffer holds " + std::to_string(ids == nullptr ? 0 : capacity));
  }
  std::copy(out.begin(), out.end(), ids);
  return 0;
}

int pretokenize_text(const TembrisolV2Model* model, const char* text, uint64_t* offsets, uint64_t capacity,
                     uint64_t* count) {
  check_arguments("invalid pretokenize arguments", {{model == nullptr, "the model is null"},
                                                    {text == nullptr, "the text is null"},
                                                    {count == nullptr, "count is null"}});
  std::vector<uint64_t> bounds;
  pretokenize_bounds(model->vocabulary, text, bounds);
  *count = bounds.size();
  if (offsets == nullptr) return 0;
  if (capacity < bounds.size()) {
    throw std::runtime_error("pretokenize output buffer is too small: the text gives " +
                             std::to_string(bounds.size()) + " offsets, the buffer holds " + std::to_string(capacity));
  }
  std::copy(bounds.begin(), bounds.end(), offsets);
  return 0;
}

int lookup_token_id(const TembrisolV2Model* model, const char* text, uint32_t* id) {
  check_arguments("invalid token lookup arguments", {{model == nullptr, "the model is null"},
                                                     {text == nullptr, "the text is null"},
                                                     {id == nullptr, "id is null"}});
  const auto& ids = model->vocabulary.token_ids;
  const auto it = ids.find(std::string(text));
  if (it == ids.end()) {
    throw std::runtime_error("token text is not in the GGUF vocabulary: \"" + std::string(text).substr(0, 64) + "\"");
  }
  *id = it->second;
  return 0;
}

}  // namespace tembrisol::v2
